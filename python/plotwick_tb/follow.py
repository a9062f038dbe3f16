"""Following a log directory while it is written: each poll gives the records appended since the last."""

from __future__ import annotations

import errno
import os
import re
import time
from typing import Any, Dict, List, Optional, Tuple

from plotwick_tb import _native, readers

__all__ = ["Follower", "follow", "purge_rows"]

_FRAMES = {
    "scalars": readers._scalar_frame,
    "histograms": readers._histogram_frame,
    "images": readers._image_frame,
    "audio": readers._audio_frame,
    "text": readers._text_frame,
    "tensors": readers._tensor_frame,
    "pr_curves": readers._pr_curve_frame,
}


# A directory's mtime need not move for a change made within its file
# system's timestamp granularity (a second or two on some) of the last
# listing, and another machine's clock (NFS) may run behind ours: a tree is
# listed again when a directory of it changed, or had changed within this
# long before the listing, and at least this often whatever they say.
_RELIST_NS = 2_000_000_000


class _Tree:
    """The event files below one directory, listed again only when a directory of it may have changed.

    A poll that finds nothing new then costs a stat per directory instead of a listing.
    """

    def __init__(self, root: str, threads: int):
        self._root = root
        self._threads = threads
        self._files: List[readers.EventFile] = []
        self._dirs: List[Tuple[str, int]] = []  # (path, its mtime after the last listing)
        self._listed_at: Optional[int] = None  # time.time_ns() as the last listing began

    def files(self) -> List[readers.EventFile]:
        if self._stale():
            listed_at = time.time_ns()
            dirs: List[str] = []
            self._files = readers._event_files_local(self._root, self._threads, dirs)
            self._dirs = []
            for d in dirs:
                try:
                    self._dirs.append((d, os.stat(d).st_mtime_ns))
                except OSError:
                    listed_at = None  # gone since: list again next time
            self._listed_at = listed_at
        return self._files

    def _stale(self) -> bool:
        if self._listed_at is None or time.time_ns() - self._listed_at >= _RELIST_NS:
            return True
        recent = self._listed_at - _RELIST_NS
        for path, mtime in self._dirs:
            try:
                now = os.stat(path).st_mtime_ns
            except OSError:
                return True
            if now != mtime or mtime >= recent:
                return True
        return False


class Follower:
    """Reads the records appended to a log directory since its last poll; made by follow()."""

    def __init__(self, source: readers.Source, kind: str = "scalars", *, tags: readers.Names = None,
                 runs: readers.Names = None, on_damage: str = "warn", threads: Optional[int] = None):
        if not isinstance(kind, str) or kind not in _FRAMES:
            raise ValueError(f"kind must be one of {', '.join(map(repr, _FRAMES))}, not {kind!r}")
        if on_damage not in readers._ON_DAMAGE:
            raise ValueError(
                f"on_damage must be one of {', '.join(map(repr, readers._ON_DAMAGE))}, not {on_damage!r}")
        if threads is None:
            threads = os.cpu_count() or 1
        if not isinstance(threads, int) or isinstance(threads, bool) or threads < 1:
            raise ValueError(f"threads must be a positive int or None, not {threads!r}")
        items = [source] if isinstance(source, (str, os.PathLike)) else source if isinstance(source, (list, tuple)) \
            else []
        for item in items:
            if isinstance(item, (str, os.PathLike)) and readers._is_url(str(os.fspath(item))):
                raise ValueError(f"follow reads local files, not URLs: {os.fspath(item)!r}")
        readers.event_files(source)  # the source exists and is of a valid type
        self._source = source
        self._trees: Dict[str, _Tree] = {}  # the source's directories
        self._kind = kind
        self._frame = _FRAMES[kind]
        self._run_ok = readers._matcher(runs, "runs")
        self._tag_ok = readers._matcher(tags, "tags")
        self._on_damage = on_damage
        self._threads = threads
        self._resume: Dict[str, Tuple[int, int]] = {}  # path -> (device and inode key, resume offset)
        self._run_ids: Dict[str, int] = {}  # run -> the index the native reader knows it by
        self._run_names: List[str] = []
        self._known: Dict[Tuple[int, str], str] = {}  # (run index, tag) -> plugin of its first metadata
        self._dtypes: Dict[Tuple[str, ...], Any] = {}  # categories -> CategoricalDtype, for the polls' frames
        self._empty = None  # the frame of a poll that finds nothing
        self._closed = False

    def poll(self):
        """A DataFrame of the records appended since the last poll (the first: everything so far).

        Its columns are those of read_<kind>(source, purge=False). Only the
        bytes each file gained are read; new files and run directories are
        found on each poll (a directory is listed again when its time
        changed, and every directory at least every two seconds: a file
        system whose timestamps are coarse finds them within that). A record cut short at the end of a file comes in
        the poll after it is complete, and no record comes twice. A damaged
        region gives one DamagedFileWarning (on_damage="warn") once an intact
        record follows it: until then it may be a write still in progress.
        A file that shrank or was replaced is read again from its start.
        A tag's rows are taken for a kind by the plugin its first metadata in
        the run names, as TensorBoard takes them; rows polled before any
        metadata of their tag (no writer writes them so) are left out.
        """
        if self._closed:
            raise ValueError("poll() on a closed follower")
        files = self._event_files()
        if self._run_ok is not None:
            files = [f for f in files if self._run_ok(f.run)]
        reading: List[readers.EventFile] = []
        inputs = []
        identity = []
        for f in files:
            try:
                st = os.stat(f.path)
            except FileNotFoundError:
                continue  # gone between listing and reading
            key = (st.st_dev << 64) | st.st_ino
            seen_key, offset = self._resume.get(f.path, (key, 0))
            if seen_key != key or st.st_size < offset:
                offset = 0  # another file under the same name
            if st.st_size == offset:
                continue
            run = self._run_ids.get(f.run)
            if run is None:
                run = self._run_ids[f.run] = len(self._run_names)
                self._run_names.append(f.run)
            reading.append(f)
            inputs.append((run, f.path, offset))
            identity.append(key)
        if not inputs:  # nothing grew: nothing to read or build
            if self._empty is None:
                self._empty = self._read([], [], [])
            return self._empty.copy(deep=False)
        return self._read(reading, inputs, identity)

    def _event_files(self) -> List[readers.EventFile]:
        items = [self._source] if isinstance(self._source, (str, os.PathLike)) else self._source
        files: List[readers.EventFile] = []
        for item in items:
            path = os.fspath(item)
            tree = self._trees.get(path)
            if tree is None and os.path.isdir(path):
                tree = self._trees[path] = _Tree(path, self._threads)
            files.extend(tree.files() if tree is not None else readers.event_files(path, self._threads))
        return files

    def _read(self, reading: List[readers.EventFile], inputs: list, identity: List[int]):
        known = [(run, tag, plugin) for (run, tag), plugin in self._known.items()]
        res = _native.read_columns_at(self._kind, inputs, self._threads, self._on_damage == "raise", known)
        vanished = set()
        for i, (f, report) in enumerate(zip(reading, res["reports"])):
            io_error = report[4]
            if io_error is not None and io_error[0] == errno.ENOENT:
                vanished.add(i)  # deleted after the stat: nothing read from it
        if vanished:
            res["reports"] = [(0, 0, 0, "", None) if i in vanished else r for i, r in enumerate(res["reports"])]
        c = readers._columns(res, reading, self._run_names, self._tag_ok, self._on_damage, stacklevel=4,
                             dtypes=self._dtypes)
        for f, key, resume in zip(reading, identity, res["resume"]):
            self._resume[f.path] = (key, resume)
        for run, tag, plugin in res["learned"]:
            self._known[(run, tag)] = plugin
        return self._frame(c)

    def close(self) -> None:
        """Ends following: later polls raise ValueError."""
        self._closed = True
        self._resume.clear()
        self._known.clear()
        self._trees.clear()

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Follower":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._resume)} files"
        return f"<plotwick_tb.Follower {self._kind} of {self._source!r}, {state}>"


def follow(source: readers.Source, kind: str = "scalars", *, tags: readers.Names = None, runs: readers.Names = None,
           on_damage: str = "warn", threads: Optional[int] = None) -> Follower:
    """Follows a log directory (or event file, or a list of them) while it is written.

    Each poll() of the returned Follower gives a DataFrame of the records
    appended since the previous poll, with the columns of
    read_<kind>(source, purge=False); the first poll gives everything so far.
    kind: "scalars", "histograms", "images", "audio", "text", "tensors" or "pr_curves".
    tags, runs, on_damage, threads: as for read_scalars. The concatenation
    of all polls holds, record for record, what read_<kind>(source,
    purge=False) reads from the final state. close() or a with block ends it.

    Restarts: polls drop nothing (purge=False). A job restarted from a
    checkpoint writes a new event file in the same run, whose rows come
    with steps at or below steps already polled, so a run's steps go back.
    purge_rows(pd.concat(polls)) applies TensorBoard's rule for such steps.

        with plotwick_tb.follow("runs/", tags=re.compile("^loss")) as f:
            while training:
                new = f.poll()
                ...
    """
    return Follower(source, kind, tags=tags, runs=runs, on_damage=on_damage, threads=threads)


def purge_rows(df):
    """The rows of polled frames that TensorBoard would still show after a restart.

    TensorBoard's rule for event files without a file version: when a
    run's steps go back (a row's step below the step of the run's row before
    it), every earlier row of that run and tag at or after the new step is
    dropped. Rows are taken in the order they came (the concatenated polls),
    and the index is kept. Files of version 2 (what torch, tensorboardX,
    TensorFlow 2 and plotwick write) TensorBoard purges only at a SessionLog
    START, which those writers do not write: read_<kind>(purge=True) keeps
    all their rows, and this rule is the one to apply when restarts should
    hide what they replaced.
    """
    import numpy as np
    import pandas as pd

    if len(df) == 0:
        return df
    run = pd.Series(df["run"].astype(str).to_numpy())
    tag = pd.Series(pd.MultiIndex.from_arrays([run.to_numpy(), df["tag"].astype(str).to_numpy()]).factorize()[0])
    step = pd.Series(df["step"].to_numpy(dtype=np.int64))
    goes_back = step < step.groupby(run).shift(1)  # NaN (a run's first row) compares False
    # The smallest step among the later rows of its run and tag that go back.
    back = step.astype(np.float64).where(goes_back, np.inf).iloc[::-1]
    rtag = tag.iloc[::-1]
    limit = back.groupby(rtag).cummin().groupby(rtag).shift(1).fillna(np.inf).iloc[::-1]
    return df[~(step >= limit).to_numpy()]
