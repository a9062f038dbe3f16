"""plotwick against the libraries users would pick instead, on the same data,
in the same run, on this machine.

Writers: tensorboardX's SummaryWriter, TensorBoard's EventFileWriter (the
writer behind torch.utils.tensorboard) and the floor, a Python loop of
os.write of the same record bytes. Readers: TensorBoard's EventFileLoader,
tbparse's SummaryReader to a DataFrame, and two floors: building the same
dicts from constants in Python (R1), and a C program that streams the file
and checks both CRCs of every record without making any Python object (R2).

    python bench/bench_peers.py               # full sizes, prints the table
    python bench/bench_peers.py --smoke       # tiny sizes: checks every workload runs
    python bench/bench_peers.py --markdown bench/RESULTS.md --chart bench/results.png

Each repetition runs the contenders of a workload back to back (the slow
peers in the first few repetitions only); the table holds medians. Ratios are plotwick's time divided by the
other's (below 1 means plotwick is faster) and, for convenience, the speed-up
(the inverse).
"""

import argparse
import datetime
import io
import os
import platform
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave
from importlib import metadata
from pathlib import Path

import numpy as np

import plotwick

ROOT = Path(__file__).resolve().parent.parent

FULL = dict(scalars=200_000, kill_scalars=200_000, clips=200, clip_samples=16_000,
            r1_events=1_000_000, r2_items=120, reps=5, peer_reps=3)
SMOKE = dict(scalars=200, kill_scalars=300, clips=3, clip_samples=1_600,
             r1_events=500, r2_items=2, reps=1, peer_reps=1)

TAGS = ["train/loss", "train/accuracy", "eval/loss", "eval/accuracy"]


# --- helpers -------------------------------------------------------------------

def event_files(logdir):
    return sorted(Path(logdir).rglob("events.out.tfevents.*"))


def count_summary_values(logdir):
    """Summary values in every event file of `logdir`, as TensorBoard's own
    loader reads them (a neutral count, not plotwick's)."""
    from tensorboard.backend.event_processing.event_file_loader import EventFileLoader

    n = 0
    for path in event_files(logdir):
        for ev in EventFileLoader(str(path)).Load():
            if ev.HasField("summary"):
                n += len(ev.summary.value)
    return n


def masked_crc(data):
    from tensorboard.compat.tensorflow_stub.pywrap_tensorflow import masked_crc32c
    return masked_crc32c(data)


def frame(payload):
    length = struct.pack("<Q", len(payload))
    return length + struct.pack("<I", masked_crc(length)) + payload + struct.pack("<I", masked_crc(payload))


def scalar_args(n):
    return [(TAGS[i % 4], 1.0 / (i + 1), i) for i in range(n)]


# --- W1: scalars ---------------------------------------------------------------

def w1_plotwick(logdir, args):
    w = plotwick.EventWriter(str(logdir))
    add = w.add_scalar
    t0 = time.perf_counter()
    for tag, value, step in args:
        add(tag, value, step)
    t1 = time.perf_counter()
    w.flush()
    t2 = time.perf_counter()
    del w
    return t1 - t0, t2 - t0


def w1_tensorboardx(logdir, args):
    from tensorboardX import SummaryWriter

    w = SummaryWriter(str(logdir))
    add = w.add_scalar
    t0 = time.perf_counter()
    for tag, value, step in args:
        add(tag, value, step)
    t1 = time.perf_counter()
    w.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t0


def w1_event_file_writer(logdir, args):
    from tensorboard.compat.proto.event_pb2 import Event
    from tensorboard.compat.proto.summary_pb2 import Summary
    from tensorboard.summary.writer.event_file_writer import EventFileWriter

    w = EventFileWriter(str(logdir))
    add = w.add_event
    Value = Summary.Value
    now = time.time
    t0 = time.perf_counter()
    for tag, value, step in args:
        add(Event(wall_time=now(), step=step, summary=Summary(value=[Value(tag=tag, simple_value=value)])))
    t1 = time.perf_counter()
    w.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t0


def scalar_records(args):
    from tensorboard.compat.proto.event_pb2 import Event
    from tensorboard.compat.proto.summary_pb2 import Summary

    wall = time.time()
    return [frame(Event(wall_time=wall, step=step, summary=Summary(
        value=[Summary.Value(tag=tag, simple_value=value)])).SerializeToString())
        for tag, value, step in args]


def w1_os_write(logdir, records):
    os.makedirs(logdir, exist_ok=True)
    fd = os.open(os.path.join(logdir, "events.out.tfevents.floor"),
                 os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    write = os.write
    t0 = time.perf_counter()
    for rec in records:
        write(fd, rec)
    t1 = time.perf_counter()
    os.close(fd)
    return t1 - t0, t1 - t0


W1_WRITERS = {"plotwick": w1_plotwick, "tensorboardX": w1_tensorboardx,
              "EventFileWriter": w1_event_file_writer}

# Run in a child that kills itself with SIGKILL right after the last call
# returns: what the file holds then is what a crash would leave.
KILL_CHILD = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import bench_peers as b
kind, logdir, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
args = b.scalar_args(n)
if kind == "plotwick":
    w = b.plotwick.EventWriter(logdir)
    for tag, value, step in args:
        w.add_scalar(tag, value, step)
elif kind == "tensorboardX":
    from tensorboardX import SummaryWriter
    w = SummaryWriter(logdir)
    for tag, value, step in args:
        w.add_scalar(tag, value, step)
else:
    from tensorboard.compat.proto.event_pb2 import Event
    from tensorboard.compat.proto.summary_pb2 import Summary
    from tensorboard.summary.writer.event_file_writer import EventFileWriter
    import time
    w = EventFileWriter(logdir)
    for tag, value, step in args:
        w.add_event(Event(wall_time=time.time(), step=step,
                          summary=Summary(value=[Summary.Value(tag=tag, simple_value=value)])))
os.kill(os.getpid(), signal.SIGKILL)
"""


def events_lost_on_kill(kind, logdir, n):
    proc = subprocess.run([sys.executable, "-c", KILL_CHILD, str(Path(__file__).parent), kind, str(logdir), str(n)],
                          capture_output=True, text=True)
    if proc.returncode != -signal.SIGKILL:
        raise RuntimeError(f"kill child for {kind} ended with {proc.returncode}: {proc.stderr}")
    return n - count_summary_values(logdir)


# --- W2: audio -----------------------------------------------------------------

def w2_clips(cfg):
    rng = np.random.default_rng(1)
    return (rng.random((cfg["clips"], cfg["clip_samples"]), dtype=np.float32) * 1.8 - 0.9)


def w2_plotwick(logdir, clips, rate):
    w = plotwick.EventWriter(str(logdir))
    add = w.add_audio
    t0 = time.perf_counter()
    for i, clip in enumerate(clips):
        add("audio", clip, rate, i)
    w.flush()
    return time.perf_counter() - t0


def w2_tensorboardx(logdir, clips, rate):
    from tensorboardX import SummaryWriter

    w = SummaryWriter(str(logdir))
    t0 = time.perf_counter()
    for i, clip in enumerate(clips):
        w.add_audio("audio", clip, i, sample_rate=rate)
    w.close()
    return time.perf_counter() - t0


def wav_bytes(samples, rate):
    """A mono 16-bit WAV with the standard library, as a user of
    EventFileWriter (which takes ready-made events) would write it."""
    pcm = (np.clip(np.asarray(samples, dtype=np.float32), -1.0, 1.0) * 32767.0).astype("<i2")
    with io.BytesIO() as f:
        with wave.open(f, "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(2)
            wav.setframerate(rate)
            wav.writeframes(pcm.tobytes())
        return f.getvalue(), len(pcm)


def w2_event_file_writer(logdir, clips, rate):
    from tensorboard.compat.proto.event_pb2 import Event
    from tensorboard.compat.proto.summary_pb2 import Summary
    from tensorboard.summary.writer.event_file_writer import EventFileWriter

    w = EventFileWriter(str(logdir))
    t0 = time.perf_counter()
    for i, clip in enumerate(clips):
        data, frames = wav_bytes(clip, rate)
        audio = Summary.Audio(sample_rate=rate, num_channels=1, length_frames=frames,
                              encoded_audio_string=data, content_type="audio/wav")
        w.add_event(Event(wall_time=time.time(), step=i, summary=Summary(value=[Summary.Value(tag="audio", audio=audio)])))
    w.close()
    return time.perf_counter() - t0


W2_WRITERS = {"plotwick": w2_plotwick, "tensorboardX": w2_tensorboardx, "EventFileWriter": w2_event_file_writer}


# --- R1: a file of scalars read back ---------------------------------------------

def make_r1_file(directory, n):
    w = plotwick.EventWriter(str(directory))
    add = w.add_scalar
    for i in range(n):
        add(TAGS[i % 4], i * 0.25, i)
    return w.filename


def r1_plotwick(path):
    n = 0
    for _ in plotwick.EventReader(path):
        n += 1
    return n


def r1_dict_floor(n_events):
    # The dicts plotwick yields for this file, built from constants.
    n = 0
    for _ in range(n_events):
        d = {"wall_time": 1.5, "step": 7, "source_metadata": None, "kind": "summary",
             "what": [{"tag": "train/loss", "node_name": "", "value": 0.25}]}
        n += 1
    return n


def r1_event_file_loader(path):
    from tensorboard.backend.event_processing.event_file_loader import EventFileLoader

    n = 0
    for _ in EventFileLoader(path).Load():
        n += 1
    return n


def r1_tbparse(path):
    from tbparse import SummaryReader

    return len(SummaryReader(path).scalars)


# --- R2: a file of histograms, images and audio ----------------------------------

def make_r2_file(directory, items):
    """tensorboardX writes histograms, images and audio clips, as the
    interoperability tests' logs do, only more of them."""
    from tensorboardX import SummaryWriter

    rng = np.random.default_rng(2)
    with SummaryWriter(str(directory)) as w:
        for i in range(items):
            w.add_histogram("weights", rng.normal(size=10_000), i)
            w.add_image("image", rng.integers(0, 255, (3, 256, 256), dtype=np.uint8), i)
            w.add_audio("sound", rng.random(16_000, dtype=np.float32) * 1.8 - 0.9, i, sample_rate=16_000)
    (path,) = event_files(directory)
    return str(path)


def read_floor_exe():
    """The C floor, built by CMake with the project's own flags (into
    build/read-floor unless PLOTWICK_READ_FLOOR names a built one)."""
    if "PLOTWICK_READ_FLOOR" in os.environ:
        return os.environ["PLOTWICK_READ_FLOOR"]
    build = ROOT / "build" / "read-floor"
    # The virtual environment's CMake (requirements-build.txt) when there is one.
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or "cmake"
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DPLOTWICK_TESTS=OFF"], check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build), "--target", "read_floor"], check=True, capture_output=True)
    return str(build / "read_floor")


def r2_read_floor(exe, path):
    out = subprocess.run([exe, path, "1"], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[2])


# --- running and reporting -------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []      # (workload, contender, median seconds, unit value, unit)
        self.ratios = []    # (label, plotwick/other)
        self.notes = []

    def add(self, workload, who, seconds, per=None, unit="s"):
        self.rows.append((workload, who, seconds, per, unit))

    def ratio(self, label, ours, theirs):
        self.ratios.append((label, ours / theirs))


def timed_median(samples):
    return statistics.median(samples)


def run(cfg, workdir, table, with_tbparse):
    work = Path(workdir)
    seq = iter(range(10**9))

    def fresh():
        return work / f"run{next(seq)}"

    # W1
    args = scalar_args(cfg["scalars"])
    records = scalar_records(args)
    w1 = {k: [] for k in [*W1_WRITERS, "os.write floor"]}
    for rep in range(cfg["reps"]):
        for name, fn in W1_WRITERS.items():
            if name != "plotwick" and rep >= cfg["peer_reps"]:
                continue
            d = fresh()
            w1[name].append(fn(d, args))
            assert count_summary_values(d) == len(args), name
        d = fresh()
        w1["os.write floor"].append(w1_os_write(d, records))
        assert count_summary_values(d) == len(args)
    n = len(args)
    caller = {k: timed_median([a for a, _ in v]) for k, v in w1.items()}
    in_os = {k: timed_median([b for _, b in v]) for k, v in w1.items()}
    for k in w1:
        table.add("W1 scalars", f"{k}: caller thread", caller[k], caller[k] / n * 1e9, "ns/call")
        table.add("W1 scalars", f"{k}: all in OS", in_os[k], in_os[k] / n * 1e9, "ns/event")
    for peer in ("tensorboardX", "EventFileWriter"):
        table.ratio(f"W1a caller vs {peer}", caller["plotwick"], caller[peer])
    table.ratio("W1a caller vs os.write floor", caller["plotwick"], caller["os.write floor"])
    for peer in ("tensorboardX", "EventFileWriter"):
        table.ratio(f"W1b in OS vs {peer}", in_os["plotwick"], in_os[peer])

    for name in W1_WRITERS:
        lost = events_lost_on_kill(name, fresh(), cfg["kill_scalars"])
        table.notes.append(f"W1 kill -9 right after call {cfg['kill_scalars']:,}: {name} lost {lost:,} events")
        if name == "plotwick":
            assert lost == 0, lost

    # W2
    clips = w2_clips(cfg)
    lists = [c.tolist() for c in clips]
    rate = 16_000
    w2 = {}
    for rep in range(cfg["reps"]):
        for src_name, src in (("numpy", clips), ("list", lists)):
            for name, fn in W2_WRITERS.items():
                if name != "plotwick" and rep >= cfg["peer_reps"]:
                    continue
                d = fresh()
                w2.setdefault((src_name, name), []).append(fn(d, src, rate))
                assert count_summary_values(d) == len(clips), (src_name, name)
    for src_name in ("numpy", "list"):
        for name in W2_WRITERS:
            t = timed_median(w2[(src_name, name)])
            table.add(f"W2 audio from {src_name}", name, t, t / len(clips) * 1e6, "us/clip")
        for peer in ("tensorboardX", "EventFileWriter"):
            table.ratio(f"W2 {src_name} vs {peer}", timed_median(w2[(src_name, "plotwick")]),
                        timed_median(w2[(src_name, peer)]))

    # R1
    r1_dir = fresh()
    r1_path = make_r1_file(r1_dir, cfg["r1_events"])
    expected = cfg["r1_events"] + 1   # the file-version event too
    r1 = {"plotwick": [], "dict floor": [], "EventFileLoader": []}
    if with_tbparse:
        r1["tbparse"] = []
    r1_plotwick(r1_path)  # warm the page cache
    for rep in range(cfg["reps"]):
        t0 = time.perf_counter(); got = r1_plotwick(r1_path); r1["plotwick"].append(time.perf_counter() - t0)
        assert got == expected, got
        t0 = time.perf_counter(); got = r1_dict_floor(expected); r1["dict floor"].append(time.perf_counter() - t0)
        if rep < cfg["peer_reps"]:
            t0 = time.perf_counter(); got = r1_event_file_loader(r1_path)
            r1["EventFileLoader"].append(time.perf_counter() - t0)
            assert got == expected, got
            if with_tbparse:
                t0 = time.perf_counter(); got = r1_tbparse(r1_path); r1["tbparse"].append(time.perf_counter() - t0)
                assert got == cfg["r1_events"], got
    r1m = {k: timed_median(v) for k, v in r1.items()}
    for k, t in r1m.items():
        table.add(f"R1 read {cfg['r1_events']:,} scalars", k, t, t / expected * 1e9, "ns/event")
    for k in r1m:
        if k != "plotwick":
            table.ratio(f"R1 vs {k}", r1m["plotwick"], r1m[k])

    # R2
    r2_path = make_r2_file(fresh(), cfg["r2_items"])
    size_mb = os.path.getsize(r2_path) / 1e6
    floor_exe = read_floor_exe()
    expected = r1_plotwick(r2_path)  # also warms the page cache
    r2 = {"plotwick": [], "EventFileLoader": [], "C floor": []}
    for rep in range(cfg["reps"]):
        t0 = time.perf_counter(); got = r1_plotwick(r2_path); r2["plotwick"].append(time.perf_counter() - t0)
        assert got == expected
        if rep < cfg["peer_reps"]:
            t0 = time.perf_counter(); got = r1_event_file_loader(r2_path)
            r2["EventFileLoader"].append(time.perf_counter() - t0)
            assert got == expected
        got, secs = r2_read_floor(floor_exe, r2_path)
        r2["C floor"].append(secs)
        assert got == expected
    r2m = {k: timed_median(v) for k, v in r2.items()}
    for k, t in r2m.items():
        table.add(f"R2 read mixed ({size_mb:.0f} MB)", k, t, size_mb / t, "MB/s")
    table.ratio("R2 vs EventFileLoader", r2m["plotwick"], r2m["EventFileLoader"])
    table.ratio("R2 vs C floor", r2m["plotwick"], r2m["C floor"])


def versions():
    names = ["numpy", "protobuf", "tensorboard", "tensorboardX", "tbparse", "pandas", "soundfile", "matplotlib"]
    out = {}
    for n in names:
        try:
            out[n] = metadata.version(n)
        except metadata.PackageNotFoundError:
            out[n] = "not installed"
    return out


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


# The aims: (comparison, limit on plotwick's time / other's time).
TARGETS = [
    ("W1a caller vs tensorboardX", 1 / 10), ("W1a caller vs EventFileWriter", 1 / 10),
    ("W1a caller vs os.write floor", 1.0),
    ("W1b in OS vs tensorboardX", 1 / 5), ("W1b in OS vs EventFileWriter", 1 / 5),
    ("W2 numpy vs tensorboardX", 1 / 10), ("W2 numpy vs EventFileWriter", 1 / 10),
    ("W2 list vs tensorboardX", 1 / 3), ("W2 list vs EventFileWriter", 1 / 3),
    ("R1 vs EventFileLoader", 1 / 20), ("R1 vs tbparse", 1 / 20), ("R1 vs dict floor", 1.3),
    ("R2 vs C floor", 2.0),
]


def format_targets(table):
    got = dict(table.ratios)
    lines = ["| aim | plotwick / other must be | measured | met |", "|---|---:|---:|---|"]
    for label, limit in TARGETS:
        if label in got:
            lines.append(f"| {label} | <= {limit:.3g} | {got[label]:.3f} | {'yes' if got[label] <= limit else 'no'} |")
    return "\n".join(lines)


def format_table(table):
    lines = ["| workload | contender | median time (s) | per unit |", "|---|---|---:|---:|"]
    for workload, who, secs, per, unit in table.rows:
        per_text = f"{per:,.1f} {unit}" if per is not None else ""
        lines.append(f"| {workload} | {who} | {secs:.4f} | {per_text} |")
    lines += ["", "| comparison | plotwick / other (time) | speed-up |", "|---|---:|---:|"]
    for label, r in table.ratios:
        lines.append(f"| {label} | {r:.4g} | {1 / r:.3g}x |")
    if table.notes:
        lines.append("")
        lines += [f"- {n}" for n in table.notes]
    return "\n".join(lines)


def write_markdown(path, table, cfg, command):
    v = versions()
    facts = [
        f"- date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- CPU: {cpu_model()}, {os.cpu_count()} logical cores; load average before the run: "
        f"{table.load_before}",
        f"- Python {platform.python_version()} ({platform.python_implementation()}), {platform.platform()}",
        "- packages: plotwick (this checkout), " + ", ".join(f"{k} {val}" for k, val in v.items()),
        f"- command: `{command}`",
        f"- repetitions: {cfg['reps']} for plotwick and the floors, {cfg['peer_reps']} for the peers "
        "(each peer pass takes seconds to minutes); "
        "every figure is the median; contenders of a workload run back to back in each repetition",
    ]
    text = ("# Benchmark results\n\nplotwick against the peers users would pick instead, measured side by side "
            "in one run by `bench/bench_peers.py` (run `make bench`).\n\n" + "\n".join(facts) + "\n\n"
            + format_table(table) + "\n\n## Aims\n\n" + format_targets(table)
            + "\n\nThe queued peers (tensorboardX, EventFileWriter) hand events to a writer thread through a "
            "queue of 10; once it is full the caller waits for that thread, so their caller-thread time is "
            "close to their time until every event is in the OS. Events lost at kill -9 are counted by "
            "reading the files back with TensorBoard's EventFileLoader.\n\n![speed-ups](results.png)\n")
    Path(path).write_text(text)


def write_chart(path, table):
    from speedup_chart import speedup_chart

    labels = [label for label, _ in table.ratios]
    speedup_chart(path, labels, [1 / r for _, r in table.ratios],
                  ["tab:green" if "floor" in label else "tab:blue" for label in labels],
                  "speed-up of plotwick (other's time / plotwick's time; log scale; >1 = plotwick faster)",
                  "plotwick vs peers (blue) and floors (green), medians, one run")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that every workload runs")
    ap.add_argument("--reps", type=int, help="repetitions (default 5, smoke 1)")
    ap.add_argument("--markdown", help="write the results as Markdown to this file")
    ap.add_argument("--chart", help="write a bar chart of the ratios to this PNG file")
    ap.add_argument("--no-tbparse", action="store_true", help="leave tbparse out (it is not needed by make test)")
    opts = ap.parse_args()
    cfg = dict(SMOKE if opts.smoke else FULL)
    if opts.reps:
        cfg["reps"] = opts.reps
        cfg["peer_reps"] = min(cfg["peer_reps"], opts.reps)
    table = Table()
    table.load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
    with tempfile.TemporaryDirectory(prefix="plotwick-bench-") as workdir:
        run(cfg, workdir, table, with_tbparse=not opts.no_tbparse)
    print(format_table(table))
    print()
    print(format_targets(table))
    command = "python bench/bench_peers.py " + " ".join(sys.argv[1:])
    if opts.markdown:
        write_markdown(opts.markdown, table, cfg, command.strip())
    if opts.chart:
        write_chart(opts.chart, table)


if __name__ == "__main__":
    main()
