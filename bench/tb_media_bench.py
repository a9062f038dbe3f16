"""plotwick_tb.SummaryWriter's add_pr_curve of 1,000,000 predictions against
torch's SummaryWriter, its add_video of 3 x 16 x 3 x 64 x 64 against
Pillow's GIF encoder on the same frames (torch's layout), and its add_image
against Pillow's default PNG encoding of the same pixels (what torch and
tensorboardX write) on each kind of image in bench/png_images.py, side by
side.

    python bench/tb_media_bench.py                 # full sizes, prints the table
    python bench/tb_media_bench.py --smoke         # tiny sizes: every workload runs
    python bench/tb_media_bench.py --markdown bench/RESULTS.md   # also (re)writes its section there
    python bench/tb_media_bench.py --images --reps 41   # add_image against Pillow only, best of 41 each


Each repetition runs the contenders back to back; the table holds medians
and their ratio (speed-up = theirs / ours). A writer's time runs from the
call until its event is in the OS (torch: until close() returns); the writer
is made beforehand.
"""

import argparse
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

FULL = dict(predictions=1_000_000, clips=3, frames=16, side=64, image_side=512, reps=9)
SMOKE = dict(predictions=10_000, clips=3, frames=4, side=16, image_side=64, reps=1)
SECTION = "## plotwick_tb.SummaryWriter's PR curves and video against torch and Pillow"


def writer_time(cls, body):
    with tempfile.TemporaryDirectory() as d:
        w = cls(d)
        t0 = time.perf_counter()
        body(w)
        w.close()
        return time.perf_counter() - t0


def side_by_side(contenders, reps, stat=statistics.median):
    """{name: stat of its seconds (the median, or min for the best)}, the
    contenders run back to back in each repetition, so that the machine's
    load falls on both alike."""
    times = {name: [] for name in contenders}
    for _ in range(reps):
        for name, run in contenders.items():
            times[name].append(run())
    return {name: stat(t) for name, t in times.items()}


def smooth_video(clips, frames, side):
    t, y, x = np.meshgrid(np.arange(frames), np.arange(side), np.arange(side), indexing="ij")
    return np.stack([np.stack([(np.sin((x + 2 * t + 7 * k) / 9.0) + 1) / 2, (y + t) / (side + frames),
                               (x + y + 3 * k) / (2 * side + 12)], axis=1) for k in range(clips)]).astype(np.float32)


def run(cfg):
    from PIL import Image
    from torch.utils.tensorboard import SummaryWriter as TorchWriter
    from torch.utils.tensorboard._utils import _prepare_video

    from plotwick_tb import SummaryWriter

    rows = []
    rng = np.random.default_rng(0)
    n = cfg["predictions"]
    labels = rng.integers(0, 2, n)
    predictions = rng.random(n).astype(np.float32)

    for what, label_values in (("int64", labels), ("bool", labels.astype(bool))):
        def pr(w, label_values=label_values):
            w.add_pr_curve("pr", label_values, predictions, 1)

        t = side_by_side({"ours": lambda: writer_time(SummaryWriter, pr),
                          "torch": lambda: writer_time(TorchWriter, pr)}, cfg["reps"])
        rows.append((f"add_pr_curve, {n:,} predictions ({what} labels, float32 predictions)",
                     "torch's SummaryWriter", t["ours"], t["torch"], ""))

    video = smooth_video(cfg["clips"], cfg["frames"], cfg["side"])
    frames = [Image.fromarray(f) for f in (_prepare_video(video) * 255).clip(0, 255).astype(np.uint8)]
    sizes = {}

    def pillow():
        t0 = time.perf_counter()
        out = io.BytesIO()
        frames[0].save(out, format="GIF", save_all=True, append_images=frames[1:], duration=250, loop=0)
        sizes["pillow"] = len(out.getvalue())
        return time.perf_counter() - t0

    def ours_video(w):
        w.add_video("v", video, 1, fps=4)
        sizes["ours"] = os.path.getsize(w._file_path)

    t = side_by_side({"ours": lambda: writer_time(SummaryWriter, ours_video), "pillow": pillow}, cfg["reps"])
    shape = f"{cfg['clips']}x{cfg['frames']}x3x{cfg['side']}x{cfg['side']}"
    rows.append((f"add_video, {shape} (smooth, float32)", "Pillow's GIF encoder (same frames)", t["ours"],
                 t["pillow"], f"ours {sizes['ours']:,} B (whole event file), Pillow {sizes['pillow']:,} B"))

    rows.extend(image_rows(cfg, Image, SummaryWriter))
    return rows


def image_rows(cfg, Image, SummaryWriter, stat=statistics.median):
    """add_image (from the call until the event is in the OS) against Pillow's
    fromarray and save(format="PNG") of the pixels torch would hand it."""
    from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from png_images import dataformats, image_kinds

    rows = []
    for kind, image in image_kinds(cfg["image_side"]).items():
        hwc = np.stack([image] * 3, axis=2) if image.ndim == 2 else image
        with tempfile.TemporaryDirectory() as d:
            w = SummaryWriter(d)

            def ours(image=image, w=w):
                t0 = time.perf_counter()
                w.add_image("i", image, 1, dataformats=dataformats(image))
                return time.perf_counter() - t0

            def pillow(hwc=hwc):
                t0 = time.perf_counter()
                Image.fromarray(hwc).save(io.BytesIO(), format="PNG")
                return time.perf_counter() - t0

            t = side_by_side({"ours": ours, "pillow": pillow}, cfg["reps"], stat)
            path = w._file_path
            w.close()
            ours_png = next(v.image.encoded_image_string for e in LegacyEventFileLoader(path).Load()
                            for v in e.summary.value if v.HasField("image"))
        theirs_png = io.BytesIO()
        Image.fromarray(hwc).save(theirs_png, format="PNG")
        rows.append((f"add_image {'x'.join(map(str, image.shape))} uint8, {kind}", "Pillow's PNG (same pixels)",
                     t["ours"], t["pillow"], f"PNG: ours {len(ours_png):,} B, Pillow {len(theirs_png.getvalue()):,} B"))
    return rows


def format_rows(rows):
    lines = ["| workload | against | plotwick_tb | theirs | speed-up | size |", "|---|---|---:|---:|---:|---|"]
    for what, against, ours, theirs, size in rows:
        lines.append(f"| {what} | {against} | {ours * 1e3:.2f} ms | {theirs * 1e3:.2f} ms | {theirs / ours:.1f}x | "
                     f"{size} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that every workload runs")
    ap.add_argument("--markdown", help="(re)write this benchmark's section in this file")
    ap.add_argument("--images", action="store_true",
                    help="only add_image against Pillow, each time the best of --reps alternating runs")
    ap.add_argument("--reps", type=int, help="repetitions (default 9, 1 with --smoke)")
    args = ap.parse_args()
    cfg = dict(SMOKE if args.smoke else FULL)
    if args.reps:
        cfg["reps"] = args.reps
    load = open("/proc/loadavg").read().split()[:3]
    if args.images:
        from PIL import Image

        from plotwick_tb import SummaryWriter

        table = format_rows(image_rows(cfg, Image, SummaryWriter, stat=min))
        print(f"load average before the run: {' '.join(load)}; after: "
              f"{' '.join(open('/proc/loadavg').read().split()[:3])}; best of {cfg['reps']} alternating runs")
        print(table)
        return
    table = format_rows(run(cfg))
    print(f"load average before the run: {' '.join(load)}")
    print(table)
    if args.markdown:
        from importlib import metadata

        path = Path(args.markdown)
        text = path.read_text() if path.exists() else ""
        if SECTION in text:
            text = text[: text.index(SECTION)].rstrip() + "\n"
        versions = ", ".join(f"{p} {metadata.version(p)}" for p in ("numpy", "torch", "pillow"))
        text += (f"\n{SECTION}\n\nMeasured by `bench/tb_media_bench.py` (run by `make bench`): medians of "
                 f"{cfg['reps']} repetitions, contenders back to back in each; a writer's time runs from the call "
                 f"until its event is in the OS (torch: until close() returns).\n\n"
                 f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; load average before the run: "
                 f"{' '.join(load)}\n- packages: {versions}\n\n{table}\n")
        path.write_text(text)


if __name__ == "__main__":
    main()
