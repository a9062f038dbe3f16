"""Speed of the Python module against plain-Python baselines measured side by
side in the same run:

- add_scalar per call vs a Python loop of os.write of the same record bytes;
- add_audio of one second at 16 kHz, from a numpy float32 array and from a list;
- reading scalar events with `for e in EventReader(path)` vs a pure-Python
  loop that only builds the same dicts from constants.

    .venv/bin/python bench/python_bench.py [--events N]
"""

import argparse
import math
import os
import statistics
import tempfile
import time

import numpy as np

import plotwick


def per_call_ns(fn, n, rounds=7):
    """Median over rounds of the mean time of one call, in nanoseconds."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        fn(n)
        times.append((time.perf_counter_ns() - t0) / n)
    return statistics.median(times)


def last_record(path):
    data = open(path, "rb").read()
    pos = last = 0
    while pos < len(data):
        n = int.from_bytes(data[pos : pos + 8], "little")
        last, pos = pos, pos + 16 + n
    return data[last:pos]


def bench_add_scalar(tmp):
    w = plotwick.EventWriter(os.path.join(tmp, "scalar"))
    w.add_scalar("loss", 0.5, 1000)
    rec = last_record(w.filename)
    fd = os.open(os.path.join(tmp, "raw"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)

    def ours(n):
        add = w.add_scalar
        for i in range(n):
            add("loss", 0.5, 1000)

    def raw(n):
        write = os.write
        for i in range(n):
            write(fd, rec)

    n = 200_000
    a, b = per_call_ns(ours, n), per_call_ns(raw, n)
    os.close(fd)
    print(f"add_scalar            {a:8.0f} ns/call   os.write of the same {len(rec)} bytes {b:8.0f} ns/call   ratio {a / b:.2f} (target <= 1.0)")


def bench_add_audio(tmp):
    w = plotwick.EventWriter(os.path.join(tmp, "audio"))
    clip = np.sin(np.arange(16000, dtype=np.float32) * np.float32(2 * math.pi * 440 / 16000)).astype(np.float32)
    as_list = clip.tolist()

    def from_numpy(n):
        for _ in range(n):
            w.add_audio("clip", clip, 16000)

    def from_list(n):
        for _ in range(n):
            w.add_audio("clip", as_list, 16000)

    n = 3000
    a, b = per_call_ns(from_numpy, n), per_call_ns(from_list, n)
    print(f"add_audio 1 s 16 kHz  numpy float32 {a / 1000:6.1f} us (target < 20)   list of floats {b / 1000:6.1f} us (target < 35)")


def bench_read(tmp, events):
    w = plotwick.EventWriter(os.path.join(tmp, "read"))
    for i in range(events):
        w.add_scalar("loss", 0.5, i)
    path = w.filename
    total = events + 1  # and the version record

    def ours(_):
        for e in plotwick.EventReader(path):
            pass

    def constants(_):
        for i in range(total):
            e = {"wall_time": 1.5, "step": i, "source_metadata": None, "kind": "summary",
                 "what": [{"tag": "loss", "node_name": "", "value": 0.5}]}

    a = per_call_ns(ours, 1, rounds=5) / total
    b = per_call_ns(constants, 1, rounds=5) / total
    print(f"read {events} scalar events  EventReader {a:6.0f} ns/event   dicts from constants {b:6.0f} ns/event   ratio {a / b:.2f} (target <= 1.3)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", type=int, default=1_000_000)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bench_add_scalar(tmp)
        bench_add_audio(tmp)
        bench_read(tmp, args.events)


if __name__ == "__main__":
    main()
