"""TensorBoard log directories as pandas DataFrames.

The files are parsed by the native core on worker threads without the
interpreter lock; each column arrives as a buffer numpy takes over without a
copy. numpy and pandas are imported when a reader runs, fsspec only for URLs.
"""

from __future__ import annotations

import os
import posixpath
import re
import warnings
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

from plotwick_tb import _native

__all__ = [
    "DamagedFileWarning",
    "read_scalars",
    "read_histograms",
    "read_images",
    "read_audio",
    "read_text",
    "read_tensors",
    "read_hparams",
    "read_pr_curves",
]

Source = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]
Names = Union[None, Iterable[str], "re.Pattern[str]"]


class DamagedFileWarning(UserWarning):
    """An event file held damaged records; every intact record was read."""


_ON_DAMAGE = ("raise", "warn", "ignore")


class EventFile(NamedTuple):
    run: str  # its directory relative to the source ("." for the source itself)
    name: str  # the path or URL, as errors and warnings show it
    path: str  # what to open: a local path, or a path within `fs`
    fs: Any  # an fsspec file system, or None for a local file


def _is_url(text: str) -> bool:
    return re.match(r"^[A-Za-z][A-Za-z0-9+.\-]*://", text) is not None


def _event_files_local(root: str, threads: Optional[int], dirs: Optional[List[str]] = None) -> List[EventFile]:
    """The event files of a local file or directory; `dirs`, when given, gets every directory listed."""
    if os.path.isfile(root):
        run = os.path.dirname(root) or "."
        return [EventFile(run, root, root, None)]
    if not os.path.isdir(root):
        raise FileNotFoundError(f"no such file or directory: {root!r}")
    # (path relative to root, path): os.walk's rules, listed natively a level
    # of the tree at a time (listing a sweep's directories is mostly system calls).
    if dirs is None:
        found = _native.find_files(root, "tfevents", threads or os.cpu_count() or 1)
    else:
        found, listed = _native.find_files(root, "tfevents", threads or os.cpu_count() or 1, with_dirs=True)
        dirs.extend(listed)
    found.sort()
    return [EventFile(os.path.dirname(rel) or ".", path, path, None) for rel, path in found]


def _event_files_url(url: str) -> List[EventFile]:
    import fsspec

    fs, root = fsspec.core.url_to_fs(url)
    root = root.rstrip("/") or root
    if fs.isfile(root):
        run = posixpath.dirname(url) or "."
        return [EventFile(run, url, root, fs)]
    if not fs.isdir(root):
        raise FileNotFoundError(f"no such file or directory: {url!r}")
    found = []
    for path in fs.find(root):
        if "tfevents" in posixpath.basename(path):
            rel = posixpath.relpath(path, root)
            found.append((rel, path))
    found.sort()
    base = url.rstrip("/")  # names in warnings and errors: the URL of each file
    return [EventFile(posixpath.dirname(rel) or ".", f"{base}/{rel}", path, fs) for rel, path in found]


def event_files(source: Source, threads: Optional[int] = None) -> List[EventFile]:
    """The event files of `source`, in the order they are read (directories listed on `threads` threads)."""
    if isinstance(source, (str, os.PathLike)):
        text = os.fspath(source)
        if isinstance(text, bytes):
            raise TypeError("source must be a str path, an os.PathLike or a list of them")
        return _event_files_url(text) if _is_url(text) else _event_files_local(text, threads)
    if isinstance(source, Sequence):
        out: List[EventFile] = []
        for item in source:
            if not isinstance(item, (str, os.PathLike)):
                raise TypeError(f"source list items must be paths or URLs, not {type(item).__name__}")
            out.extend(event_files(item, threads))
        return out
    raise TypeError(f"source must be a path, a URL or a list of them, not {type(source).__name__}")


def _matcher(names: Names, what: str):
    if names is None:
        return None
    if isinstance(names, re.Pattern):
        return lambda s: names.search(s) is not None
    if isinstance(names, str):
        raise TypeError(f"{what} must be a list of names or a compiled regular expression, not a str")
    wanted = set(names)
    return lambda s: s in wanted


class _Columns(NamedTuple):
    res: dict
    runs: List[str]  # categories of the run column
    tags: List[str]
    index: Any  # the rows kept by the tags filter (numpy index array) or None
    dtypes: Optional[dict] = None  # categories -> CategoricalDtype, reused across reads (a follower's)


def _read(kind: str, source: Source, *, tags: Names, runs: Names, threads: Optional[int], on_damage: str,
          purge: bool, files: Optional[List[EventFile]] = None) -> _Columns:
    if on_damage not in _ON_DAMAGE:
        raise ValueError(f"on_damage must be one of {', '.join(map(repr, _ON_DAMAGE))}, not {on_damage!r}")
    if threads is None:
        threads = os.cpu_count() or 1
    if not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive int or None, not {threads!r}")
    if files is None:
        files = event_files(source, threads)
    run_ok = _matcher(runs, "runs")
    if run_ok is not None:
        files = [f for f in files if run_ok(f.run)]
    tag_ok = _matcher(tags, "tags")

    run_names: List[str] = []
    run_index: dict = {}
    inputs: List[Tuple[int, Any]] = []
    remote = [f for f in files if f.fs is not None]
    fetched = _fetch(remote) if remote else {}
    for f in files:
        r = run_index.setdefault(f.run, len(run_names))
        if r == len(run_names):
            run_names.append(f.run)
        inputs.append((r, fetched[f.name] if f.fs is not None else f.path))

    res = _native.read_columns(kind, inputs, threads, purge, on_damage == "raise")
    return _columns(res, files, run_names, tag_ok, on_damage, stacklevel=5)


def _columns(res: dict, files: List[EventFile], run_names: List[str], tag_ok, on_damage: str,
             stacklevel: int, dtypes: Optional[dict] = None) -> _Columns:
    """A native result checked (I/O errors raise, damage as on_damage says) and its tags filtered."""
    import numpy as np

    for f, (_records, damages, offset, text, io_error) in zip(files, res["reports"]):
        if io_error is not None:
            code, message = io_error
            if code:
                raise OSError(code, os.strerror(code), f.name)
            raise OSError(f"{message}: {f.name}")
        if damages and on_damage == "raise":
            raise ValueError(f"damaged record in {f.name} at byte {offset}: {text}")
    if on_damage == "warn":
        for f, (_records, damages, offset, text, _io) in zip(files, res["reports"]):
            if damages:
                warnings.warn(
                    DamagedFileWarning(
                        f"{f.name}: {damages} damaged region{'s' if damages > 1 else ''} skipped, the first at byte "
                        f"{offset}: {text}; every intact record was read"
                    ),
                    stacklevel=stacklevel,  # the caller of read_* or poll()
                )

    tag_names = res["tags"]
    index = None
    if tag_ok is not None:
        wanted = [i for i, t in enumerate(tag_names) if tag_ok(t)]
        if len(wanted) < len(tag_names):
            index = np.flatnonzero(np.isin(np.asarray(res["tag"]), wanted))
    return _Columns(res, [run_names[i] for i in res["runs"]], tag_names, index, dtypes)


def _fetch(files: List[EventFile]) -> dict:
    """The bytes of remote files, fetched concurrently where the file system can."""
    out = {}
    by_fs: dict = {}
    for f in files:
        by_fs.setdefault(id(f.fs), (f.fs, []))[1].append(f)
    for fs, group in by_fs.values():
        got = fs.cat([f.path for f in group], on_error="raise")
        if not isinstance(got, dict):
            got = {group[0].path: got}
        for f in group:
            out[f.name] = got[f.path]
    return out


def _base_frame(c: _Columns, extra: dict):
    """run, tag, step, wall_time and the kind's own columns as one DataFrame."""
    import numpy as np
    import pandas as pd

    res = c.res
    cols = {
        "run": np.asarray(res["run"]),  # codes as pandas keeps them (int8, int16 or int32)
        "tag": np.asarray(res["tag"]),
        "step": np.frombuffer(res["step"], dtype=np.int64),
        "wall_time": np.frombuffer(res["wall_time"], dtype=np.float64),
    }
    cols.update(extra)
    if c.index is not None:
        cols = {k: (v[c.index] if isinstance(v, np.ndarray) else [v[i] for i in c.index]) for k, v in cols.items()}
    run = _categorical(cols["run"], c.runs, c.dtypes)
    tag = _categorical(cols["tag"], c.tags, c.dtypes)
    if c.index is not None:
        run = run.remove_unused_categories()
        tag = tag.remove_unused_categories()
    cols["run"] = run
    cols["tag"] = tag
    return pd.DataFrame(cols, copy=False)


def _categorical(codes, names: List[str], dtypes: Optional[dict]):
    """A Categorical of `names`; its dtype from `dtypes` when there, where a follower's polls meet the same names
    again (checking the categories costs more than a small poll's whole read)."""
    import pandas as pd

    if dtypes is None:
        return pd.Categorical.from_codes(codes, categories=names)
    key = tuple(names)
    dtype = dtypes.get(key)
    if dtype is None:
        if len(dtypes) >= 256:  # names that keep changing: keep the cache small
            dtypes.clear()
        dtype = dtypes[key] = pd.CategoricalDtype(names)
    return pd.Categorical.from_codes(codes, dtype=dtype)


def _items(res: dict, per_row: int) -> List[List[bytes]]:
    """Each row's byte items (per_row of them, or all when 0)."""
    import numpy as np

    data = memoryview(res["bytes"]).cast("B")
    start = np.frombuffer(res["item_start"], dtype=np.uint64).tolist()
    offsets = np.frombuffer(res["item_offsets"], dtype=np.uint64).tolist()
    rows = []
    for i in range(len(start) - 1):
        rows.append([bytes(data[offsets[j]:offsets[j + 1]]) for j in range(start[i], start[i + 1])])
    return rows


def _nums(res: dict):
    import numpy as np

    return [np.frombuffer(col, dtype=np.float64) for col in res["nums"]]


def read_scalars(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
                 on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Scalars of every run as a long DataFrame: run, tag (categories), step, wall_time, value.

    Scalars are read from simple_value and from one-element numeric tensors
    of the "scalars" plugin (TensorFlow 2), as TensorBoard reads them. Rows
    come in file order; files in the order of their paths relative to
    `source`. `purge` drops what a restart orphaned, by TensorBoard's
    current rule: in a file of version 2 a run's second and later SessionLog
    STARTs drop the run's rows at their step or later (the first START is
    the session's start), in a file without a version a step that goes back
    drops its tags' later steps. (SummaryReader purges as tbparse does, at
    the first START too.)

    source: an event file, a directory (every file whose name holds
    "tfevents" below it, links to directories not followed, as os.walk), a
    list of these, or an fsspec URL (whose files are fetched into memory
    first). tags, runs: a list of names or a compiled regular expression
    (re.search). threads: directories listed and files parsed at once (None:
    the machine's cores). on_damage: "warn" (one DamagedFileWarning per damaged
    file), "raise" (ValueError naming the file, the offset and the error) or
    "ignore"; every intact record is read either way. progress: True for a
    tqdm bar, or a callable given the number of files each step read.
    The other read_* functions take the same arguments.
    """
    return _with_progress("scalars", source, tags, runs, threads, on_damage, purge, progress, _scalar_frame)


def _scalar_frame(c: _Columns):
    (value,) = _nums(c.res)
    return _base_frame(c, {"value": value})


def read_histograms(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
                    on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Histograms: run, tag, step, wall_time, limits and counts (float64 arrays), min, max, num, sum, sum_squares.

    From HistogramProto values as stored, and from the histograms plugin's
    [k, 3] tensors: their right edges as limits, min and max the outer edges,
    num the total count, and sum and sum_squares NaN (not in such files).
    """
    return _with_progress("histograms", source, tags, runs, threads, on_damage, purge, progress, _histogram_frame)


def _histogram_frame(c: _Columns):
    import numpy as np

    nums = _nums(c.res)
    items = _items(c.res, 2)
    extra = {
        "limits": [np.frombuffer(r[0], dtype=np.float64) for r in items],
        "counts": [np.frombuffer(r[1], dtype=np.float64) for r in items],
    }
    for name, col in zip(("min", "max", "num", "sum", "sum_squares"), nums):
        extra[name] = col
    return _base_frame(c, extra)


def read_images(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
                on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Images, one row each: run, tag, step, wall_time, width, height, image (the encoded bytes)."""
    return _with_progress("images", source, tags, runs, threads, on_damage, purge, progress, _image_frame)


def _image_frame(c: _Columns):
    import numpy as np

    width, height = _nums(c.res)
    items = _items(c.res, 1)
    return _base_frame(c, {"width": width.astype(np.int64), "height": height.astype(np.int64),
                           "image": [r[0] for r in items]})


def read_audio(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
               on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Audio clips, one row each: sample_rate, num_channels, length_frames, content_type, audio (encoded bytes).

    For clips stored as tensors (TensorFlow 2) the numbers come from the WAV
    header, NaN when the clip is not WAV.
    """
    return _with_progress("audio", source, tags, runs, threads, on_damage, purge, progress, _audio_frame)


def _audio_frame(c: _Columns):
    rate, channels, frames = _nums(c.res)
    items = _items(c.res, 2)
    return _base_frame(c, {"sample_rate": rate, "num_channels": channels, "length_frames": frames,
                           "content_type": [r[1].decode("utf-8", "replace") for r in items],
                           "audio": [r[0] for r in items]})


def read_text(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
              on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Text of the text plugin: run, tag, step, wall_time, text (one row per string of the tensor)."""
    return _with_progress("text", source, tags, runs, threads, on_damage, purge, progress, _text_frame)


def _text_frame(c: _Columns):
    items = _items(c.res, 1)
    return _base_frame(c, {"text": [r[0].decode("utf-8", "replace") for r in items]})


_DTYPES = _native.DATA_TYPES


def read_tensors(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
                 on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """Every value stored as a tensor: run, tag, step, wall_time, dtype, shape and value (a numpy array).

    bfloat16 tensors come as their raw 16-bit patterns (uint16); strings as
    an object array of bytes.
    """
    return _with_progress("tensors", source, tags, runs, threads, on_damage, purge, progress, _tensor_frame)


def _tensor_frame(c: _Columns):
    import numpy as np

    (dtype_codes,) = _nums(c.res)
    items = _items(c.res, 0)
    dtypes, shapes, values = [], [], []
    for code, row in zip(dtype_codes.tolist(), items):
        name = _DTYPES[int(code)]
        shape = tuple(np.frombuffer(row[0], dtype="<i8").tolist())
        if name == "object":
            value = np.empty(len(row) - 1, dtype=object)
            value[:] = row[1:]
            value = value.reshape(shape)
        else:
            value = np.frombuffer(row[1], dtype="<u2" if name == "bfloat16" else np.dtype(name).newbyteorder("<"))
            value = value.reshape(shape)
        dtypes.append(name)
        shapes.append(shape)
        values.append(value)
    return _base_frame(c, {"dtype": dtypes, "shape": shapes, "value": values})


def read_pr_curves(source: Source, *, tags: Names = None, runs: Names = None, threads: Optional[int] = None,
                   on_damage: str = "warn", purge: bool = True, progress: Any = None):
    """PR curves of the pr_curves plugin, one row per curve: run, tag, step, wall_time and float64 arrays
    thresholds, tp, fp, tn, fn, precision, recall (one value per threshold).

    From the plugin's [6, k] tensors, whole: the thresholds are numpy.linspace(0, 1, k), as TensorBoard's
    PR-curve dashboard computes them, and counts stay as stored (weighted counts are not whole numbers);
    the dashboard also trims the thresholds past the last one with any positive prediction.
    """
    return _with_progress("pr_curves", source, tags, runs, threads, on_damage, purge, progress, _pr_curve_frame)


_PR_COLUMNS = ("tp", "fp", "tn", "fn", "precision", "recall")


def _pr_curve_frame(c: _Columns):
    import numpy as np

    curves = [np.frombuffer(r[0], dtype="<f8").reshape(6, -1) for r in _items(c.res, 1)]
    extra = {"thresholds": [np.linspace(0.0, 1.0, curve.shape[1]) for curve in curves]}
    for i, name in enumerate(_PR_COLUMNS):
        extra[name] = [curve[i] for curve in curves]
    return _base_frame(c, extra)


def _with_progress(kind, source, tags, runs, threads, on_damage, purge, progress, frame):
    """Reads in one go, or run by run with a progress bar (tqdm, or a callable given the files done)."""
    if not progress:
        return frame(_read(kind, source, tags=tags, runs=runs, threads=threads, on_damage=on_damage, purge=purge))
    import pandas as pd

    files = event_files(source)
    bar, update = _progress_bar(progress, len(files))
    parts = []
    try:
        # Batches big enough to keep the threads busy, small enough for the bar to move.
        for batch in _run_batches(files, max(4 * (threads or os.cpu_count() or 1), -(-len(files) // 20))):
            c = _read(kind, source, tags=tags, runs=runs, threads=threads, on_damage=on_damage, purge=purge,
                      files=batch)
            parts.append(frame(c))
            update(len(batch))
    finally:
        if bar is not None:
            bar.close()
    if not parts:
        return frame(_read(kind, source, tags=tags, runs=runs, threads=threads, on_damage=on_damage, purge=purge,
                           files=[]))
    return _concat(pd, parts)


def _progress_bar(progress, total):
    if callable(progress):
        return None, progress
    from tqdm import tqdm

    bar = tqdm(total=total, unit="file")
    return bar, bar.update


def _run_batches(files: List[EventFile], size: int):
    """Batches of about `size` files that never split a run (a run's purge needs all its files)."""
    position = {id(f): i for i, f in enumerate(files)}
    by_run: dict = {}  # in order of each run's first file
    for f in files:
        by_run.setdefault(f.run, []).append(f)
    batch: List[EventFile] = []
    for run_files in by_run.values():
        batch.extend(run_files)
        if len(batch) >= size:
            yield sorted(batch, key=lambda f: position[id(f)])
            batch = []
    if batch:
        yield sorted(batch, key=lambda f: position[id(f)])


def _concat(pd, parts):
    from pandas.api.types import union_categoricals

    cats = {}
    for col in ("run", "tag"):
        cats[col] = union_categoricals([p[col] for p in parts]).categories
    fixed = [p.assign(run=p["run"].cat.set_categories(cats["run"]), tag=p["tag"].cat.set_categories(cats["tag"]))
             for p in parts]
    return pd.concat(fixed, ignore_index=True)


def read_hparams(source: Source, *, runs: Names = None, threads: Optional[int] = None, on_damage: str = "warn"):
    """One row per run that holds an hparams session start: run, one column per
    hyperparameter, and one per metric with its last value.

    The metrics are those the hparams dashboard shows: listed in the
    experiment summary when there is one (a metric's group names the sub-run
    that logs it), else every scalar tag of the session's runs.
    """
    from plotwick_tb import _hparams

    return _hparams.read_hparams(source, runs=runs, threads=threads, on_damage=on_damage)
