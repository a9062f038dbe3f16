"""plotwick_tb's add_embedding against torch's, side by side in one run:
10,000 points of 128 dimensions with a label each and 10,000 label images
of 3 x 28 x 28 (random, the PNG's worst case; and smooth, photo-like).

    python bench/tb_embedding_bench.py                 # full size, prints the table
    python bench/tb_embedding_bench.py --smoke         # tiny sizes: every workload runs
    python bench/tb_embedding_bench.py --markdown bench/RESULTS.md   # also (re)writes its section there

Each timing runs from the call until close() returns, with every file
written; each repetition runs both writers back to back, alternating which
goes first. The table holds medians and their ratio (speed-up = torch / ours).
"""

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

FULL = dict(points=10_000, dims=128, reps=5)
SMOKE = dict(points=100, dims=8, reps=1)
SECTION = "## plotwick_tb.SummaryWriter.add_embedding against torch's"
TARGET = 5.0


def writers():
    from torch.utils.tensorboard import SummaryWriter as TorchWriter

    from plotwick_tb import SummaryWriter

    return {"plotwick_tb": SummaryWriter, "torch": TorchWriter}


def timed(make, logdir, mat, metadata, label_img):
    w = make(str(logdir))
    t0 = time.perf_counter()
    w.add_embedding(mat, metadata, label_img)
    w.close()
    return time.perf_counter() - t0


def run(cfg):
    import torch

    gen = torch.Generator().manual_seed(0)
    n = cfg["points"]
    mat = torch.randn(n, cfg["dims"], generator=gen)
    metadata = [f"class {i % 10}" for i in range(n)]
    noise = torch.rand(n, 3, 28, 28, generator=gen)
    yy, xx = torch.meshgrid(torch.arange(28.0), torch.arange(28.0), indexing="ij")
    blob = torch.exp(-((xx - 14) ** 2 + (yy - 14) ** 2) / 60)
    smooth = (blob * torch.rand(n, 3, 1, 1, generator=gen)).contiguous()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, images in ((f"{n:,} x {cfg['dims']} with {n:,} label images 3x28x28 (noise)", noise),
                             (f"{n:,} x {cfg['dims']} with {n:,} label images 3x28x28 (smooth)", smooth)):
            contenders = writers()
            times = {who: [] for who in contenders}
            sizes = {}
            for rep in range(cfg["reps"]):
                order = list(contenders) if rep % 2 == 0 else list(contenders)[::-1]
                for who in order:
                    d = Path(tmp) / f"{who}-{rep}-{len(rows)}"
                    times[who].append(timed(contenders[who], d, mat, metadata, images))
                    sizes[who] = os.path.getsize(d / "00000" / "default" / "sprite.png")
            med = {who: statistics.median(t) for who, t in times.items()}
            ratio = med["torch"] / med["plotwick_tb"]
            rows.append((name, med, ratio, sizes))
    return rows


def format_rows(rows):
    lines = ["| add_embedding of | plotwick_tb (s) | torch (s) | speed-up | sprite.png bytes (ours / torch) | target | met |",
             "|---|---:|---:|---:|---|---|---|"]
    for name, med, ratio, sizes in rows:
        lines.append(f"| {name} | {med['plotwick_tb']:.3f} | {med['torch']:.3f} | {ratio:.1f}x | "
                     f"{sizes['plotwick_tb']:,} / {sizes['torch']:,} | at least {TARGET:g}x | "
                     f"{'yes' if ratio >= TARGET else 'NO'} |")
    return "\n".join(lines)


def write_section(path, body):
    """Replaces this benchmark's section of `path` (up to the next "## " heading), or appends it."""
    text = path.read_text() if path.exists() else ""
    if SECTION in text:
        start = text.index(SECTION)
        end = text.find("\n## ", start + len(SECTION))
        rest = "" if end < 0 else text[end + 1:]
        text = text[:start].rstrip() + "\n\n" + body + ("\n" + rest if rest else "")
    else:
        text = text.rstrip() + "\n\n" + body
    path.write_text(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that every workload runs")
    ap.add_argument("--markdown", help="(re)write this benchmark's section in this file")
    args = ap.parse_args()
    cfg = SMOKE if args.smoke else FULL
    load = open("/proc/loadavg").read().split()[:3]
    rows = run(cfg)
    table = format_rows(rows)
    print(f"load average before the run: {' '.join(load)}")
    print(table)
    if args.markdown:
        from importlib import metadata

        versions = ", ".join(f"{p} {metadata.version(p)}" for p in ("torch", "numpy", "pillow", "tensorboard"))
        body = (f"{SECTION}\n\nMeasured by `bench/tb_embedding_bench.py` (run by `make bench`): medians of "
                f"{cfg['reps']} repetitions, both writers back to back in each, from the call until close() "
                f"returns with every file written (tensors.tsv, metadata.tsv, sprite.png, "
                f"projector_config.pbtxt).\n\n"
                f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; load average before the run: "
                f"{' '.join(load)}\n- packages: {versions}\n\n{table}\n")
        write_section(Path(args.markdown), body)


if __name__ == "__main__":
    main()
