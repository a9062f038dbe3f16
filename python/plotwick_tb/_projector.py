"""add_embedding's files for TensorBoard's projector, as torch writes them:
<step>/<tag>/tensors.tsv, metadata.tsv and sprite.png under the log
directory, and projector_config.pbtxt listing every embedding. Writers of
one log directory, in one process or several, add their entries to the
config under a lock on the directory, so none is lost."""

from __future__ import annotations

import contextlib
import fcntl
import os
import re
import threading
import warnings
from typing import Any, Iterator, List, Optional, Sequence

CONFIG = "projector_config.pbtxt"

# text_format's escaping of a string field (as_utf8, its default): C escapes,
# other ASCII control characters in octal, the rest as it is.
_ESCAPES = {i: "\\%03o" % i for i in range(128) if not 32 <= i < 127}
_ESCAPES.update({ord("\t"): "\\t", ord("\n"): "\\n", ord("\r"): "\\r", ord('"'): '\\"', ord("'"): "\\'",
                 ord("\\"): "\\\\"})
_TENSOR_NAME = re.compile(r'^\s*tensor_name:\s*"((?:[^"\\]|\\.)*)"', re.MULTILINE)
_UNSAFE = re.compile(r"[\t\n\r]")


def _quoted(text: str) -> str:
    return '"' + text.translate(_ESCAPES) + '"'


def subdir(global_step: int, tag: str) -> str:
    """<step, five digits at least>/<tag with %, / and \\ escaped>."""
    encoded = tag.replace("%", "%25").replace("/", "%2f").replace("\\", "%5c")
    return f"{str(global_step).zfill(5)}/{encoded}"


def metadata_tsv(metadata: Sequence[Any], header: Optional[Sequence[Any]]) -> bytes:
    """metadata.tsv: a label per line, or a header line and a row of columns per
    line. Tabs and newlines inside a label would break the table: they become
    spaces, with one warning."""
    if not header:
        lines = [str(x) for x in metadata]
        cells: List[str] = lines
    else:
        rows = [list(header)]
        for i, row in enumerate(metadata):
            if isinstance(row, (str, bytes)) or not isinstance(row, Sequence):
                raise TypeError(f"argument 'metadata': with metadata_header, each item is a row of columns;"
                                f" item {i} is '{type(row).__name__}'")
            if len(row) != len(rows[0]):
                # torch checks the first row only, with an AssertionError
                error = AssertionError if i == 0 else ValueError
                raise error(f"argument 'metadata': row {i} has {len(row)} columns, metadata_header has {len(rows[0])}")
            rows.append(list(row))
        table = [[str(e) for e in row] for row in rows]
        cells = [c for row in table for c in row]
    if any(_UNSAFE.search(c) for c in cells):
        warnings.warn("add_embedding: metadata holds tabs or newlines, which would break metadata.tsv;"
                      " they were replaced with spaces", UserWarning, stacklevel=3)
        if not header:
            lines = [_UNSAFE.sub(" ", c) for c in lines]
        else:
            table = [[_UNSAFE.sub(" ", c) for c in row] for row in table]
    if header:
        lines = ["\t".join(row) for row in table]
    return ("\n".join(lines) + "\n").encode("utf-8")


def embedding_entry(tag: str, global_step: int, sub: str, has_metadata: bool,
                    sprite_dim: Optional[Sequence[int]]) -> str:
    """The config's `embeddings { ... }` entry, as text_format prints it."""
    lines = ["embeddings {", f"  tensor_name: {_quoted(f'{tag}:{str(global_step).zfill(5)}')}"]
    if has_metadata:
        lines.append(f"  metadata_path: {_quoted(sub + '/metadata.tsv')}")
    if sprite_dim is not None:
        lines += ["  sprite {", f"    image_path: {_quoted(sub + '/sprite.png')}"]
        lines += [f"    single_image_dim: {int(d)}" for d in sprite_dim]
        lines.append("  }")
    lines += [f"  tensor_path: {_quoted(sub + '/tensors.tsv')}", "}"]
    return "\n".join(lines) + "\n"


def _entries(text: str) -> List[str]:
    """The top-level fields of a text-format message, each with its text."""
    out, depth, start, i, quote = [], 0, 0, 0, ""
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = ""
        elif c in "\"'":
            quote = c
        elif c in "{<":
            depth += 1
        elif c in "}>":
            depth -= 1
            if depth == 0:
                out.append(text[start:i + 1].strip() + "\n")
                start = i + 1
        elif c == "\n" and depth == 0:
            if text[start:i].strip():
                out.append(text[start:i].strip() + "\n")
            start = i + 1
        i += 1
    if text[start:].strip():
        out.append(text[start:].strip() + "\n")
    return out


def _tensor_name(entry: str) -> Optional[str]:
    if not entry.startswith("embeddings"):
        return None
    m = _TENSOR_NAME.search(entry)
    return m.group(1) if m else None


@contextlib.contextmanager
def _locked(log_dir: str) -> Iterator[None]:
    # Each call opens the directory anew: flock() then excludes other
    # threads of this process as it excludes other processes.
    fd = os.open(log_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # releases the lock


def add_to_config(log_dir: str, entry: str) -> None:
    """Adds `entry` to log_dir's projector_config.pbtxt, replacing an entry of
    the same tensor name (the same tag and step, whose files were just
    rewritten); written to a new file renamed over the old one, so a reader
    never sees half of it."""
    path = os.path.join(log_dir, CONFIG)
    name = _tensor_name(entry)
    with _locked(log_dir):
        try:
            with open(path, encoding="utf-8") as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        kept = [e for e in _entries(old) if name is None or _tensor_name(e) != name]
        tmp = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write("".join(kept) + entry)
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise


def write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)
