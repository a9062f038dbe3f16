"""Reference and memory hygiene: every entry point, on its success and its
error paths, run many times, leaves the reference counts of its arguments
and of the types unchanged, and Python heap, resident memory and open file
descriptors stable."""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import plotwick
from eventfile import event, record


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class Env:
    def __init__(self, tmp_path):
        self.dir = str(tmp_path / "run")
        self.writer = plotwick.EventWriter(self.dir)
        self.tag = "".join(["t", "ag"])  # not interned, not shared with constants
        self.value = 1234.5
        self.step = 10**12
        self.pcm_list = [0.25] * 4000
        self.pcm_tuple = tuple(self.pcm_list)
        self.pcm_array = np.full(4000, 0.25, dtype=np.float32)
        self.bad_pcm = [0.0, "x"]
        good = tmp_path / "good"
        good.write_bytes(record(event(1.5, 10**12)) * 3)  # a step outside the small-int cache
        self.good = str(good)
        bad = tmp_path / "bad"
        bad.write_bytes(record(b"\x0a\x00") + record(event(step=1))[:-1])
        self.bad = str(bad)
        self.missing = str(tmp_path / "missing")
        self.plain = self.good

    def args(self):
        return [self.tag, self.value, self.step, self.pcm_list, self.pcm_tuple, self.pcm_array, self.bad_pcm,
                self.dir, self.good, plotwick.EventWriter, plotwick.EventReader, type(iter(plotwick.EventReader(self.good)))]


def swallow(fn, exc):
    def run(e):
        try:
            fn(e)
        except exc:
            pass

    return run


def drain(path):
    for _ in plotwick.EventReader(path):
        pass


def read_damaged(e):
    it = iter(plotwick.EventReader(e.bad))
    for _ in range(3):  # decode error, torn record, end
        try:
            next(it)
        except (ValueError, StopIteration):
            pass


class Reenter:
    def __init__(self, w):
        self.w = w

    def __float__(self):
        self.w.flush()
        return 0.0


ENTRY_POINTS = [
    ("new", lambda e: plotwick.EventWriter(e.dir)),
    ("new-kw", lambda e: plotwick.EventWriter(logdir=e.dir, on_error="log")),
    ("new-bad-policy", swallow(lambda e: plotwick.EventWriter(e.dir, "bad"), ValueError)),
    ("new-create-fails", swallow(lambda e: plotwick.EventWriter(e.plain), ValueError)),
    ("new-type-error", swallow(lambda e: plotwick.EventWriter(b"x"), TypeError)),
    ("add_scalar", lambda e: e.writer.add_scalar(e.tag, e.value, e.step)),
    ("add_scalar-kw", lambda e: e.writer.add_scalar(tag=e.tag, scalar_value=e.value, global_step=e.step)),
    ("add_scalar-bad", swallow(lambda e: e.writer.add_scalar(e.tag, e.value, None), TypeError)),
    ("add_scalar-binding", swallow(lambda e: e.writer.add_scalar(e.tag, e.value, e.step, x=1), TypeError)),
    ("add_scalar-reentrant", swallow(lambda e: e.writer.add_scalar(e.tag, Reenter(e.writer)), RuntimeError)),
    ("add_audio-list", lambda e: e.writer.add_audio(e.tag, e.pcm_list, 16000, e.step)),
    ("add_audio-tuple", lambda e: e.writer.add_audio(e.tag, e.pcm_tuple, 16000)),
    ("add_audio-numpy", lambda e: e.writer.add_audio(e.tag, e.pcm_array, 16000)),
    ("add_audio-bad", swallow(lambda e: e.writer.add_audio(e.tag, e.bad_pcm, 16000), TypeError)),
    ("add_audio-rate", swallow(lambda e: e.writer.add_audio(e.tag, e.pcm_array, -1), OverflowError)),
    ("flush", lambda e: e.writer.flush()),
    ("attributes", lambda e: (e.writer.logdir, e.writer.filename)),
    ("reader", lambda e: drain(e.good)),
    ("reader-damaged", read_damaged),
    ("reader-not-a-file", swallow(lambda e: plotwick.EventReader(e.missing), ValueError)),
    ("reader-open-fails", None),  # set up below: needs a file deleted after construction
]


@pytest.mark.parametrize("name, fn", ENTRY_POINTS, ids=[n for n, _ in ENTRY_POINTS])
def test_entry_point_is_leak_free(tmp_path, name, fn):
    e = Env(tmp_path)
    if fn is None:
        doomed = tmp_path / "doomed"
        doomed.write_bytes(b"")
        reader = plotwick.EventReader(str(doomed))
        doomed.unlink()
        fn = swallow(lambda e: iter(reader), FileNotFoundError)
    rounds = 300 if name.startswith("new") else 3000

    for _ in range(100):
        fn(e)
    gc.collect()
    args = e.args()
    refs = [sys.getrefcount(a) for a in args]
    fds, rss = open_fds(), rss_bytes()
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    for _ in range(rounds):
        fn(e)
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()

    assert [sys.getrefcount(a) for a in args] == refs
    assert grown < 64 * 1024, f"Python heap grew by {grown} bytes"
    assert open_fds() == fds
    assert rss_bytes() - rss < 8 * 1024 * 1024
