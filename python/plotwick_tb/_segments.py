"""Log dirs at URLs: a writer's events in sealed segments, each stored as one new event file.

A writer whose log dir is an fsspec URL keeps its events in memory, in one
open segment (the native writer builds it as a whole event file). On
flush(), on close(), every flush_secs seconds and when the segment reaches
its size bound, the segment is sealed and stored as a new object: one put,
never rewritten, never read back, so what a run uploads grows with the run
and no faster, and memory holds one segment. A segment that could not be
stored is kept and stored before the next one, in order, as long as the
kept bytes stay within the size bound.

Segment names sort in the order one writer wrote them:
events.out.tfevents.<seconds>.<host>.<pid>.<n>.<sequence>.
"""

from __future__ import annotations

import atexit
import concurrent.futures.thread  # noqa: F401 - its exit hook is registered before ours, so runs after it
import itertools
import os
import socket
import threading
import time
import warnings
import weakref
from typing import Any, List, Optional, Tuple

# A segment is sealed when its events reach this many bytes.
SEGMENT_BYTES = 8 << 20
_TICK_SECONDS = 1.0  # how often the timer looks for segments due
_writer_ids = itertools.count(1)


def file_system(url: str) -> Tuple[Any, str]:
    """The fsspec file system of `url` and the path within it; clear errors naming the scheme."""
    scheme = url.partition("://")[0]
    try:
        import fsspec
    except ImportError:
        raise ImportError(f"log dir {url!r}: a {scheme}:// log dir needs fsspec (pip install fsspec)") from None
    try:
        fs, root = fsspec.core.url_to_fs(url)
    except ImportError as e:
        raise ImportError(f"log dir {url!r}: the {scheme}:// file system is not installed: {e}") from None
    except ValueError as e:
        raise ValueError(f"log dir {url!r}: no file system for the {scheme}:// scheme: {e}") from None
    return fs, root.rstrip("/") or root


class Store:
    """Seals a segmented native writer's segments and stores each as a new event file at its URL."""

    def __init__(self, writer: Any, url: str, filename_suffix: str, on_error: str, flush_secs: float,
                 segment_bytes: int, timed: bool = True):
        self._fs, self._root = file_system(url)
        self._fs.makedirs(self._root, exist_ok=True)  # object stores: nothing; file:// and memory://: the folder
        self._writer = writer
        self._url = url.rstrip("/")
        self._suffix = filename_suffix
        self._on_error = on_error
        self._segment_bytes = segment_bytes
        self._lock = threading.Lock()
        self._pending: List[Tuple[str, bytes]] = []  # sealed, not stored yet (a put failed), in order
        self._warned = False
        self._name_of = _Names(filename_suffix)
        self._flush_secs = max(float(flush_secs), _TICK_SECONDS) if timed else None
        self._due = time.monotonic() + (self._flush_secs or 0.0)
        _stores.add(self)
        if timed:
            _start_timer()

    def seal(self, raise_errors: bool = True) -> None:
        """Seals the open segment (if it holds any event) and stores what is sealed, in order."""
        with self._lock:
            if self._flush_secs is not None:
                self._due = time.monotonic() + self._flush_secs
            data = self._writer._take_segment()
            if data is not None:
                self._pending.append((self._name_of.next(), data))
                self._keep_within_bound()
            while self._pending:
                name, data = self._pending[0]
                try:
                    self._fs.pipe_file(f"{self._root}/{name}", data)
                except Exception as e:  # the store's own errors: OSError, botocore's, ...
                    self._failed(e, name, raise_errors)
                    return
                self._pending.pop(0)

    def _failed(self, error: Exception, name: str, raise_errors: bool) -> None:
        if self._on_error == "raise" and raise_errors:
            raise error
        if not self._warned:
            self._warned = True
            warnings.warn(f"could not store {self._url}/{name}: {error!r}; its events are kept and stored with "
                          f"the next segment", RuntimeWarning, stacklevel=4)

    def _keep_within_bound(self) -> None:
        kept = sum(len(d) for _, d in self._pending)
        while kept > max(self._segment_bytes, len(self._pending[-1][1])) and len(self._pending) > 1:
            name, data = self._pending.pop(0)
            kept -= len(data)
            warnings.warn(f"{self._url}/{name} could not be stored and is dropped ({len(data)} bytes of events): "
                          f"what is kept for the next try may not exceed the segment size", RuntimeWarning,
                          stacklevel=5)

    def __del__(self) -> None:
        # A writer dropped without close(): its last segment is stored all the same.
        try:
            self.seal(raise_errors=False)
        except Exception:  # noqa: BLE001 - nothing can be raised from here
            pass

    def _after_fork(self) -> None:
        # The parent stores what it had sealed; the child's names are its own.
        self._lock = threading.Lock()
        self._pending = []
        self._name_of = _Names(self._suffix)


class _Names:
    """Segment names that sort in the order they are made (seconds never go back)."""

    def __init__(self, suffix: str):
        self._prefix = f"{socket.gethostname()}.{os.getpid()}.{next(_writer_ids)}"
        self._suffix = suffix
        self._seconds = 0
        self._sequence = itertools.count(1)

    def next(self) -> str:
        self._seconds = max(self._seconds, int(time.time()))
        return f"events.out.tfevents.{self._seconds:010d}.{self._prefix}.{next(self._sequence):06d}{self._suffix}"


# ---- the timer: one thread for every store, sealing each every flush_secs ----

_stores: "weakref.WeakSet[Store]" = weakref.WeakSet()
_timer: Optional[threading.Thread] = None
_timer_lock = threading.Lock()


def _start_timer() -> None:
    global _timer
    with _timer_lock:
        if _timer is None:
            _timer = threading.Thread(target=_run_timer, name="plotwick_tb segments", daemon=True)
            _timer.start()


def _run_timer() -> None:
    while True:
        time.sleep(_TICK_SECONDS)
        now = time.monotonic()
        for store in list(_stores):
            if store._flush_secs is not None and now >= store._due:
                try:
                    store.seal(raise_errors=False)
                except Exception as e:  # noqa: BLE001 - the timer must go on for the other writers
                    warnings.warn(f"sealing a segment of {store._url} failed: {e!r}", RuntimeWarning)


def _after_fork_in_child() -> None:
    global _timer, _timer_lock
    _timer = None
    _timer_lock = threading.Lock()
    for store in list(_stores):
        store._after_fork()
    if any(s._flush_secs is not None for s in _stores):
        _start_timer()


def _seal_all_at_exit() -> None:
    for store in list(_stores):
        try:
            store.seal()
        except Exception as e:  # noqa: BLE001 - every other writer is still sealed
            warnings.warn(f"sealing the last segment of {store._url} at exit failed: {e!r}", RuntimeWarning)


os.register_at_fork(after_in_child=_after_fork_in_child)
# At exit, before the thread pools shut down (fsspec's async file systems
# still need theirs): threading's exit hooks run before atexit's, last first.
getattr(threading, "_register_atexit", atexit.register)(_seal_all_at_exit)


from plotwick_tb import _native, readers  # noqa: E402 - after the helpers above, which do not need them


class Writer(_native.Writer):
    """The native writer, at a local log dir or at a URL (then segmented, with a Store)."""

    _store: Optional[Store] = None

    def _open_at(self, logdir: str, filename_suffix: str, on_error: str, purge_step: Any = None,
                 flush_secs: float = 120, segment_bytes: int = SEGMENT_BYTES, timed: bool = True) -> None:
        """Opens at a local log dir as _open does, or at a URL in segments stored there."""
        if not readers._is_url(logdir):
            self._open(logdir, filename_suffix, on_error, purge_step)
            return
        if not isinstance(segment_bytes, int) or not 0 < segment_bytes < 1 << 32:
            raise ValueError(f"segment_bytes must be an int from 1 to 4294967295, not {segment_bytes!r}")
        store = Store(self, logdir, filename_suffix, on_error, flush_secs, segment_bytes, timed)
        self._open(logdir, filename_suffix, on_error, purge_step, segment_bytes=segment_bytes)
        self._store = store

    def _seal(self) -> None:
        """Stores the open segment of a log dir at a URL (called too when it reaches its size)."""
        if self._store is not None:
            self._store.seal()

    def flush(self) -> None:
        """Local log dir: nothing to do, every event is in the OS. URL: stores the open segment."""
        self._seal()

    def _close_file(self) -> None:
        self._seal()
        super()._close_file()
