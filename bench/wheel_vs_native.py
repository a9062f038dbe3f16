"""The portable wheel against a native build, side by side: runs
bench/python_bench.py with two interpreters in turn (rounds interleaved, so
the machine's load falls on both alike) and prints the median of each
figure and the wheel's ratio to the native build.

    python bench/wheel_vs_native.py NATIVE_PYTHON WHEEL_PYTHON [--rounds 5] [--events 300000]

e.g. .venv/bin/python (make install: g++) and build/wheels/venv/cp311/bin/python
(make test-wheels: the Zig-built manylinux2014 wheel), both CPython 3.11.
"""

import argparse
import os
import re
import statistics
import subprocess

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_bench.py")
FIGURES = {
    "add_scalar ns/call": r"add_scalar\s+(\d+) ns/call",
    "add_audio numpy us": r"numpy float32\s+([\d.]+) us",
    "add_audio list us": r"list of floats\s+([\d.]+) us",
    "read ns/event": r"EventReader\s+(\d+) ns/event",
}


def run(python, events):
    out = subprocess.run([python, BENCH, "--events", str(events)], capture_output=True, text=True, check=True).stdout
    return {name: float(re.search(rx, out).group(1)) for name, rx in FIGURES.items()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("native")
    p.add_argument("wheel")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--events", type=int, default=300_000)
    args = p.parse_args()
    runs = {"native": [], "wheel": []}
    for _ in range(args.rounds):
        runs["native"].append(run(args.native, args.events))
        runs["wheel"].append(run(args.wheel, args.events))
    print(f"load average after the runs: {open('/proc/loadavg').read().split()[:3]}; medians of {args.rounds} rounds")
    print(f"{'figure':22} {'native':>9} {'wheel':>9} {'wheel/native':>13}")
    for name in FIGURES:
        n = statistics.median(r[name] for r in runs["native"])
        w = statistics.median(r[name] for r in runs["wheel"])
        print(f"{name:22} {n:9.1f} {w:9.1f} {w / n:13.3f}")


if __name__ == "__main__":
    main()
