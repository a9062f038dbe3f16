"""The stable-ABI build against the version-specific one, side by side: for
each CPython given, the same figures with an interpreter that has the
cpXY-cpXY wheel and one that has the cp311-abi3 wheel, rounds interleaved so
that the machine's load falls on both alike; prints the medians and the
abi3/version-specific ratio of each.

    python bench/abi3_bench.py --pair 3.11 VERSION_SPECIFIC_PYTHON ABI3_PYTHON [--pair ...]
                               [--rounds 5] [--instructions] [--markdown FILE]

With --instructions the figures are instructions per call counted by
valgrind's callgrind instead of times: each figure is run twice, with n and
with 2n calls after the same set-up, and the difference is divided by n. They
do not depend on the load, which a shared machine makes too noisy for a 5 %
threshold. `make bench-abi3` (scripts/bench_abi3.sh) runs both.

The figures: plotwick.EventWriter.add_scalar, plotwick_tb's
SummaryWriter.add_scalar and add_audio (from a list of floats, where every
sample goes through the C API, and from a numpy array) and
plotwick_tb.read_scalars (per event, one thread).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

FIGURES = {  # name: (unit, calls in a timed run)
    "plotwick add_scalar": ("ns/call", 200_000),
    "SummaryWriter.add_scalar": ("ns/call", 100_000),
    "SummaryWriter.add_audio list": ("us/call", 400),
    "SummaryWriter.add_audio numpy": ("us/call", 2_000),
    "read_scalars": ("ns/event", 3),
}
READ_EVENTS = 200_000
AUDIO_SAMPLES = 16_000  # one second at 16 kHz


# ---- the worker: one figure in this interpreter ----

def setup(figure, tmp):
    """The function that makes call i, and how many units (calls or events) a call is."""
    if figure == "plotwick add_scalar":
        import plotwick
        w = plotwick.EventWriter(tmp)
        return lambda i: w.add_scalar("loss", 0.25, i), 1
    import plotwick_tb
    if figure == "SummaryWriter.add_scalar":
        w = plotwick_tb.SummaryWriter(tmp)
        return lambda i: w.add_scalar("loss", 0.25, i), 1
    if figure == "SummaryWriter.add_audio list":
        w = plotwick_tb.SummaryWriter(tmp)
        samples = [((k * 37) % 200 - 100) / 100.0 for k in range(AUDIO_SAMPLES)]
        return lambda i: w.add_audio("a", samples, i, sample_rate=16_000), 1
    if figure == "SummaryWriter.add_audio numpy":
        import numpy as np
        w = plotwick_tb.SummaryWriter(tmp)
        samples = np.linspace(-1, 1, AUDIO_SAMPLES, dtype=np.float32)
        return lambda i: w.add_audio("a", samples, i, sample_rate=16_000), 1
    if figure == "read_scalars":
        import plotwick
        w = plotwick.EventWriter(os.path.join(tmp, "run"))
        for i in range(READ_EVENTS):
            w.add_scalar(("loss", "acc", "lr")[i % 3], i * 0.001, i)
        path = w.filename
        del w
        return lambda i: plotwick_tb.read_scalars(path, threads=1), READ_EVENTS + 1  # and the version record
    raise SystemExit(f"unknown figure {figure!r}")


def worker(figure, calls, timed):
    with tempfile.TemporaryDirectory() as tmp:
        call, units = setup(figure, tmp)
        # Warm (caches, interned names, the file open), the same whatever `calls` is.
        for i in range(max(1, FIGURES[figure][1] // 10)):
            call(i)
        if not timed:
            for i in range(calls):
                call(i)
            return
        scale = 1e3 if FIGURES[figure][0].startswith("us") else 1
        best = float("inf")
        for _ in range(3):
            t = time.perf_counter_ns()
            for i in range(calls):
                call(i)
            best = min(best, (time.perf_counter_ns() - t) / calls / units / scale)
        print(f"{best:.6g}")


# ---- the driver ----

def timed(python, figure):
    calls = FIGURES[figure][1]
    out = subprocess.run([python, __file__, "--worker", figure, str(calls)], capture_output=True, text=True,
                         check=True).stdout
    return float(out.split()[-1])


def instructions(python, figure):
    calls = FIGURES[figure][1]
    calls = max(1, calls // (50 if figure != "read_scalars" else 3))  # callgrind runs some 50 times slower
    counts = []
    for n in (calls, 2 * calls):
        # One BLAS thread: idle OpenBLAS threads spin, and callgrind counts that too.
        env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        err = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                              "--trace-children=yes", python, __file__,
                              "--worker", figure, str(n), "--untimed"], capture_output=True, text=True, env=env,
                             check=True).stderr
        counts.append(int(re.search(r"Collected : (\d+)", err).group(1)))
    units = READ_EVENTS + 1 if figure == "read_scalars" else 1
    return (counts[1] - counts[0]) / calls / units


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pair", nargs=3, action="append", metavar=("VERSION", "SPECIFIC", "ABI3"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--instructions", action="store_true")
    p.add_argument("--figures", nargs="*", default=list(FIGURES))
    p.add_argument("--markdown", help="append the table to this file")
    p.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    p.add_argument("--untimed", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        return worker(args.worker[0], int(args.worker[1]), not args.untimed)

    measure = instructions if args.instructions else timed
    rounds = 1 if args.instructions else args.rounds
    load_before = open("/proc/loadavg").read().split()[:3]
    rows = []
    for version, specific, abi3 in args.pair:
        for figure in args.figures:
            runs = {"specific": [], "abi3": []}
            for _ in range(rounds):
                runs["specific"].append(measure(specific, figure))
                runs["abi3"].append(measure(abi3, figure))
            s = statistics.median(runs["specific"])
            a = statistics.median(runs["abi3"])
            unit = "instructions/" + FIGURES[figure][0].split("/")[1] if args.instructions else FIGURES[figure][0]
            rows.append((version, figure, unit, s, a, a / s))
            print(f"{version:5} {figure:30} {unit:22} {s:12.1f} {a:12.1f} {a / s:7.3f}", flush=True)
    load_after = open("/proc/loadavg").read().split()[:3]
    what = "callgrind instruction counts" if args.instructions else f"medians of {rounds} interleaved rounds"
    note = f"{what}; load average before {' '.join(load_before)}, after {' '.join(load_after)}"
    print(note)
    worst = max(r[5] for r in rows)
    print(f"largest abi3/version-specific ratio: {worst:.3f}")
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write(f"\n### Stable ABI (cp311-abi3) against the version-specific wheels ({what})\n\n")
            f.write(f"`{' '.join(os.path.relpath(a) if os.path.exists(a) else a for a in sys.argv)}`; {note}.\n\n")
            f.write("| Python | figure | unit | cpXY-cpXY | cp311-abi3 | abi3 / cpXY |\n|---|---|---|---:|---:|---:|\n")
            for version, figure, unit, s, a, r in rows:
                f.write(f"| {version} | {figure} | {unit} | {s:.1f} | {a:.1f} | {r:.3f} |\n")


if __name__ == "__main__":
    main()
