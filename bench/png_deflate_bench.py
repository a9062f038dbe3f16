"""PNG with libdeflate against the fallback of a build without it (Python's
zlib module), side by side: runs its own worker with two interpreters in turn
(rounds interleaved, so the machine's load falls on both alike) and prints
the median of each figure and the fallback's ratio.

    python bench/png_deflate_bench.py LIBDEFLATE_PYTHON FALLBACK_PYTHON [--rounds 5]

e.g. .venv/bin/python (make install, with Debian's libdeflate) and
build/wheels/venv/sdist/bin/python (make test-sdist: built with libdeflate
hidden). Figures: SummaryWriter.add_image (filter, deflate, event write) of a
smooth and a noisy image, and plotwick_tb's decode_png of the same PNG bytes
(Pillow's, zlib level 6) in both; the size of the PNG each build writes.
"""

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

IMAGES = {"smooth 512x512 RGB": "smooth", "noise 256x256 RGB": "noise", "smooth 64x64 RGB": "small"}


def image(kind):
    import numpy as np

    if kind == "noise":
        return np.random.default_rng(1).integers(0, 256, size=(3, 256, 256), dtype=np.uint8)
    side = 64 if kind == "small" else 512
    y, x = np.mgrid[0:side, 0:side]
    return np.stack([(np.sin((x + 3 * k) / 17.0) * np.cos(y / 23.0) + 1) * 127 for k in range(3)]).astype(np.uint8)


def median_us(fn, reps):
    """Median of `reps` timings of fn(), in microseconds."""
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


def worker():
    from PIL import Image

    import plotwick_tb
    from plotwick_tb import _native

    out = {"backend": _native._deflate}
    with tempfile.TemporaryDirectory() as d:
        w = plotwick_tb.SummaryWriter(d)
        for name, kind in IMAGES.items():
            img = image(kind)
            reps = 200 if kind == "small" else 20
            out[f"add_image {name} us"] = median_us(lambda: w.add_image("img", img, 0), reps)
            png = io.BytesIO()
            Image.fromarray(img.transpose(1, 2, 0)).save(png, format="PNG", compress_level=6)
            data = png.getvalue()
            out[f"decode_png {name} us"] = median_us(lambda: _native.decode_png(data), reps)
        w.close()
        sizes = {}
        for name, kind in IMAGES.items():
            with tempfile.TemporaryDirectory() as d2:
                with plotwick_tb.SummaryWriter(d2) as w2:
                    w2.add_image("img", image(kind), 0)
                sizes[name] = sum(os.path.getsize(os.path.join(d2, f)) for f in os.listdir(d2))
        for name, size in sizes.items():
            out[f"event file {name} bytes"] = size
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("libdeflate", nargs="?")
    p.add_argument("fallback", nargs="?")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--worker", action="store_true")
    args = p.parse_args()
    if args.worker:
        return worker()
    runs = {"libdeflate": [], "fallback": []}
    for _ in range(args.rounds):
        for name in runs:
            python = getattr(args, name)
            out = subprocess.run([python, os.path.abspath(__file__), "--worker"], capture_output=True, text=True,
                                 check=True).stdout
            runs[name].append(json.loads(out))
    backends = {name: r[0]["backend"] for name, r in runs.items()}
    assert backends == {"libdeflate": "libdeflate", "fallback": "zlib module"}, backends
    print(f"load average after the runs: {open('/proc/loadavg').read().split()[:3]}; medians of {args.rounds} rounds")
    print(f"{'figure':44} {'libdeflate':>11} {'zlib module':>11} {'ratio':>7}")
    for figure in runs["libdeflate"][0]:
        if figure == "backend":
            continue
        a = statistics.median(r[figure] for r in runs["libdeflate"])
        b = statistics.median(r[figure] for r in runs["fallback"])
        print(f"{figure:44} {a:11.1f} {b:11.1f} {b / a:7.2f}")


if __name__ == "__main__":
    sys.exit(main())
