"""add_pr_curve of 1,000,000 predictions against torch's SummaryWriter, and
add_video of 3 x 16 x 3 x 64 x 64 against Pillow's GIF encoder on the same
frames (torch's layout), side by side in one run.

    python bench/tb_media_bench.py            # full sizes
    python bench/tb_media_bench.py --smoke    # tiny sizes

Each timing ends when the event is in the OS (torch: after close()). Medians
of the repetitions; speed-up = theirs / ours.
"""

import argparse
import io
import os
import statistics
import tempfile
import time

import numpy as np


def timed(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def timed_writer(cls, body, reps):
    """Seconds from the call until its event is in the OS (the writer made beforehand)."""
    times = []
    for _ in range(reps):
        with tempfile.TemporaryDirectory() as d:
            w = cls(d)
            t0 = time.perf_counter()
            body(w)
            w.close()
            times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    n, reps = (10_000, 1) if args.smoke else (1_000_000, 7)
    from PIL import Image
    from torch.utils.tensorboard import SummaryWriter as TorchWriter
    from torch.utils.tensorboard._utils import _prepare_video

    from plotwick_tb import SummaryWriter

    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    rng = np.random.default_rng(0)
    labels = rng.integers(0, 2, n)
    preds = rng.random(n).astype(np.float32)
    body = lambda w: w.add_pr_curve("pr", labels, preds, 1)  # noqa: E731
    ours = timed_writer(SummaryWriter, body, reps)
    theirs = timed_writer(TorchWriter, body, reps)
    print(f"add_pr_curve, {n:,} predictions: plotwick_tb {ours * 1e3:.2f} ms, torch {theirs * 1e3:.2f} ms, "
          f"speed-up {theirs / ours:.1f}x")

    t, y, x = np.meshgrid(np.arange(16), np.arange(64), np.arange(64), indexing="ij")
    video = np.stack([np.stack([(np.sin((x + 2 * t + 7 * k) / 9.0) + 1) / 2, (y + t) / 80.0, (x + y + 3 * k) / 140.0],
                               axis=1) for k in range(3)]).astype(np.float32)  # 3 x 16 x 3 x 64 x 64, smooth
    frames = [Image.fromarray(f) for f in (_prepare_video(video) * 255).clip(0, 255).astype(np.uint8)]
    sizes = {}

    def pillow():
        out = io.BytesIO()
        frames[0].save(out, format="GIF", save_all=True, append_images=frames[1:], duration=250, loop=0)
        sizes["pillow"] = len(out.getvalue())

    def plotwick(w):
        w.add_video("v", video, 1, fps=4)
        path = w._file_path
        w.close()
        sizes["plotwick_tb"] = os.path.getsize(path)

    ours = timed_writer(SummaryWriter, plotwick, reps)
    theirs = timed(pillow, reps)
    print(f"add_video, 3x16x3x64x64: plotwick_tb {ours * 1e3:.2f} ms (event file {sizes['plotwick_tb']:,} bytes), "
          f"Pillow's GIF encoder {theirs * 1e3:.2f} ms (GIF {sizes['pillow']:,} bytes), speed-up {theirs / ours:.1f}x")


if __name__ == "__main__":
    main()
