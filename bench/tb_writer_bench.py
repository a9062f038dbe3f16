"""plotwick_tb.SummaryWriter against tensorboardX's SummaryWriter (and its
add_scalar against plotwick.EventWriter's), side by side in one run.

    python bench/tb_writer_bench.py                 # full sizes, prints the table
    python bench/tb_writer_bench.py --smoke         # tiny sizes: every workload runs
    python bench/tb_writer_bench.py --markdown bench/RESULTS.md   # also (re)writes its section there

Every timing stops when every event is in the OS (tensorboardX: after
close()). Each repetition runs the contenders of a workload back to back; the
table holds medians and the ratio of the two (speed-up = theirs / ours).
"""

import argparse
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

FULL = dict(scalars=300_000, hist_values=1_000_000, hist_calls=20, images=20, texts=2_000, loop_steps=10_000,
            reps=5, peer_reps=3, settle=0.3)
SMOKE = dict(scalars=300, hist_values=10_000, hist_calls=1, images=1, texts=20, loop_steps=200, reps=1, peer_reps=1,
             settle=0)
SECTION = "## plotwick_tb.SummaryWriter against tensorboardX"


def ours(logdir):
    from plotwick_tb import SummaryWriter

    return SummaryWriter(str(logdir))


def theirs(logdir):
    from tensorboardX import SummaryWriter

    return SummaryWriter(str(logdir))


def timed(make, logdir, body):
    """Seconds from the first call until every event is in the OS."""
    w = make(logdir)
    t0 = time.perf_counter()
    body(w)
    if hasattr(w, "close"):  # plotwick.EventWriter has nothing to close
        w.close()
    return time.perf_counter() - t0


def png_size(logdir):
    from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader

    for path in Path(logdir).rglob("events.out.tfevents.*"):
        for e in LegacyEventFileLoader(str(path)).Load():
            for v in e.summary.value:
                if v.HasField("image"):
                    return len(v.image.encoded_image_string)
    raise RuntimeError("no image written")


# --- the workloads: each returns {contender: body(writer)} ----------------------

def scalar_calls(n):
    def body(w):
        add = w.add_scalar
        for i in range(n):
            add("train/loss", 0.5, i)
    return body


def loop_body(steps):
    rng = np.random.default_rng(0)
    hist = rng.standard_normal(10_000).astype(np.float32)
    img = rng.random((3, 64, 64), dtype=np.float32)

    def body(w):
        for step in range(steps):
            w.add_scalar("loss", 1.0 / (step + 1), step)
            w.add_scalar("accuracy", step / steps, step)
            w.add_scalar("lr", 0.001, step)
            if step % 100 == 0:
                w.add_histogram("weights", hist, step)
                w.add_image("sample", img, step)
    return body


KILL_CHILD = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    kind, logdir, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "plotwick_tb":
        from plotwick_tb import SummaryWriter
    else:
        from tensorboardX import SummaryWriter
    w = SummaryWriter(logdir)
    hist = np.zeros(10_000, np.float32)
    img = np.zeros((3, 64, 64), np.float32)
    for step in range(steps):
        for tag in ("loss", "accuracy", "lr"):
            w.add_scalar(tag, 0.5, step)
        if step % 100 == 0:
            w.add_histogram("weights", hist, step)
            w.add_image("sample", img, step)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def lost_on_kill(kind, logdir, steps):
    from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader

    proc = subprocess.run([sys.executable, "-c", KILL_CHILD, kind, str(logdir), str(steps)], capture_output=True)
    if proc.returncode != -signal.SIGKILL:
        raise RuntimeError(f"kill child for {kind} ended with {proc.returncode}: {proc.stderr!r}")
    found = sum(len(e.summary.value) for p in Path(logdir).rglob("events.out.tfevents.*")
                for e in LegacyEventFileLoader(str(p)).Load())
    return 3 * steps + 2 * ((steps + 99) // 100) - found


def run(cfg):
    import plotwick

    rng = np.random.default_rng(1)
    hist = rng.standard_normal(cfg["hist_values"]).astype(np.float32)
    image = rng.integers(0, 256, (512, 512, 3), dtype=np.uint8)
    # A photo-like image (smooth gradients and noise) so that the PNG sizes mean something.
    yy, xx = np.mgrid[0:512, 0:512]
    photo = np.stack([(xx / 2) % 256, (yy / 2) % 256, ((xx + yy) / 4) % 256], axis=2)
    photo = np.clip(photo + rng.normal(0, 4, photo.shape), 0, 255).astype(np.uint8)
    text = "epoch summary: " + "loss went down, " * 20

    workloads = {
        "add_scalar (vs plotwick.EventWriter)": dict(
            contenders={"plotwick_tb": ours, "plotwick.EventWriter": lambda d: plotwick.EventWriter(str(d))},
            body=scalar_calls(cfg["scalars"]), per=cfg["scalars"], unit="ns/call", scale=1e9, target=("<=", 1.15)),
        f"add_histogram of {cfg['hist_values']:,} float32": dict(
            contenders={"plotwick_tb": ours, "tensorboardX": theirs},
            body=lambda w: [w.add_histogram("h", hist, i) for i in range(cfg["hist_calls"])],
            per=cfg["hist_calls"], unit="ms/call", scale=1e3, target=(">=", 12)),
        "add_image 512x512x3 uint8 HWC (noise)": dict(
            contenders={"plotwick_tb": ours, "tensorboardX": theirs},
            body=lambda w: [w.add_image("i", image, i, dataformats="HWC") for i in range(cfg["images"])],
            per=cfg["images"], unit="ms/call", scale=1e3, target=(">=", 3), png=True),
        "add_image 512x512x3 uint8 HWC (photo-like)": dict(
            contenders={"plotwick_tb": ours, "tensorboardX": theirs},
            body=lambda w: [w.add_image("i", photo, i, dataformats="HWC") for i in range(cfg["images"])],
            per=cfg["images"], unit="ms/call", scale=1e3, target=(">=", 3), png=True),
        "add_text": dict(
            contenders={"plotwick_tb": ours, "tensorboardX": theirs},
            body=lambda w: [w.add_text("t", text, i) for i in range(cfg["texts"])],
            per=cfg["texts"], unit="us/call", scale=1e6, target=(">=", 20)),
        f"training loop, {cfg['loop_steps']:,} steps": dict(
            contenders={"plotwick_tb": ours, "tensorboardX": theirs},
            body=loop_body(cfg["loop_steps"]), per=1, unit="s", scale=1, target=(">=", 10)),
    }
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        counter = 0
        for name, wl in workloads.items():
            times = {c: [] for c in wl["contenders"]}
            sizes = {}
            for rep in range(cfg["reps"]):
                for who, make in wl["contenders"].items():
                    if who == "tensorboardX" and rep >= cfg["peer_reps"]:
                        continue
                    counter += 1
                    d = Path(tmp) / f"run{counter}"
                    # Each contender starts with the machine at rest: OpenBLAS's
                    # threads, which numpy's dot wakes in tensorboardX's
                    # add_histogram, spin on for a while after a call and would
                    # take the second core from whoever runs next.
                    time.sleep(cfg["settle"])  # seconds
                    times[who].append(timed(make, d, wl["body"]))
                    if wl.get("png"):
                        sizes[who] = png_size(d)
            med = {who: statistics.median(t) for who, t in times.items()}
            a, b = list(wl["contenders"])
            ratio = med[b] / med[a]  # their time over ours: the speed-up
            op, want = wl["target"]
            shown = f"{med[a] / med[b]:.3f}x the cost" if op == "<=" else f"{ratio:.1f}x faster"
            met = (med[a] / med[b] <= want) if op == "<=" else (ratio >= want)
            extra = ""
            if sizes:
                extra = f"; PNG {sizes[a]:,} vs {sizes[b]:,} bytes"
                met = met and sizes[a] <= sizes[b]
            rows.append((name, {w: med[w] / wl["per"] * wl["scale"] for w in med}, wl["unit"], shown + extra,
                         f"{'at most' if op == '<=' else 'at least'} {want}x", met))
        steps = cfg["loop_steps"]
        lost = {k: lost_on_kill(k, Path(tmp) / f"kill_{k}", steps) for k in ("plotwick_tb", "tensorboardX")}
        rows.append((f"training loop killed (-9) after the last call, {steps:,} steps", lost, "events lost",
                     f"{lost['plotwick_tb']} vs {lost['tensorboardX']} lost", "none lost", lost["plotwick_tb"] == 0))
    return rows


def format_rows(rows):
    lines = ["| workload | plotwick_tb | other | unit | result | target | met |", "|---|---:|---:|---|---|---|---|"]
    for name, med, unit, shown, target, met in rows:
        (a, va), (b, vb) = list(med.items())
        fmt = (lambda v: f"{v:,.1f}") if unit != "events lost" else (lambda v: f"{v}")
        lines.append(f"| {name} | {fmt(va)} | {b}: {fmt(vb)} | {unit} | {shown} | {target} | {'yes' if met else 'NO'} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that every workload runs")
    ap.add_argument("--markdown", help="(re)write this benchmark's section in this file")
    args = ap.parse_args()
    cfg = SMOKE if args.smoke else FULL
    load = open("/proc/loadavg").read().split()[:3]
    rows = run(cfg)
    table = format_rows(rows)
    print(table)
    if args.markdown:
        from importlib import metadata

        path = Path(args.markdown)
        text = path.read_text() if path.exists() else ""
        if SECTION in text:
            text = text[: text.index(SECTION)].rstrip() + "\n"
        versions = ", ".join(f"{p} {metadata.version(p)}" for p in ("numpy", "tensorboardX", "protobuf", "pillow"))
        text += (f"\n{SECTION}\n\nMeasured by `bench/tb_writer_bench.py` (run by `make bench`): medians of "
                 f"{cfg['reps']} repetitions ({cfg['peer_reps']} for tensorboardX), contenders back to back in each; "
                 f"every time runs until every event is in the OS (tensorboardX: until close() returns).\n\n"
                 f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; load average before the run: "
                 f"{' '.join(load)}\n- packages: {versions}\n\n{table}\n")
        path.write_text(text)


if __name__ == "__main__":
    main()
