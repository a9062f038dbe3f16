"""plotwick_tb's readers side by side with the peers, in one run.

  R3  1,000,000 scalar events in one file -> a pandas DataFrame:
      plotwick_tb.read_scalars against tbparse, TensorBoard's EventAccumulator
      (no downsampling) and a DataFrame built from plotwick.EventReader's dicts.
  R3f the same file against the C++ read floor (bench/read_floor.cpp: the
      records framed and both checksums verified, nothing decoded, on one
      thread; its own timing of each pass), read_scalars with its default
      threads (the file read in parts) and on 1 thread, and against a
      baseline build of plotwick_tb
      (PLOTWICK_BASELINE: a directory holding another build's plotwick_tb
      package, e.g. main's, run in a child process), repetitions interleaved.
  R4  the same events as TensorFlow 2 writes them (one-element float tensors
      with the scalars plugin's metadata), against the simple_value file.
  R5  a sweep of 1,000 runs x 1,000 scalar events: 2 threads against 1,
      beside what plain C work gets from 2 threads in the same repetitions
      (hashlib.sha256 of large buffers, which releases the lock), and what
      writing fresh memory gets (bench/fresh_memory.cpp: every page a page
      fault, as for the columns a read fills).
  M1  peak memory of read_scalars (in a fresh process: the growth of VmHWM
      over VmRSS before the call, which counts native allocations too)
      against the size of the DataFrame it returns, for the one-file and
      the sweep workloads.
  E1  `python -m plotwick_tb export` of that sweep to parquet (its export
      function, without the interpreter's start-up), in MB/s of event files,
      against pandas' to_parquet alone (the DataFrame already in memory).

Every figure is the median of its repetitions; the contenders of a workload
run back to back in each repetition, so load on the machine hits them alike.
The event files are built here (records checksummed with a vectorised
CRC-32C), so no writer's speed is part of any figure.

  python bench/tb_reader_bench.py [--events N] [--runs R --per-run K] [--reps 3] [--markdown bench/RESULTS.md]
"""

import argparse
import datetime
import hashlib
import subprocess
import os
import platform
import shutil
import statistics
import struct
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import plotwick
import plotwick_tb

TAGS = [b"loss", b"accuracy", b"learning_rate", b"grad_norm"]


# ---- Event files, fast ----

def _crc_table():
    table = np.zeros(256, dtype=np.uint32)
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table[n] = c
    return table


_TABLE = _crc_table()


def masked_crcs(rows: np.ndarray) -> np.ndarray:
    """The masked CRC-32C of each row of a uint8 matrix."""
    crc = np.full(rows.shape[0], 0xFFFFFFFF, dtype=np.uint32)
    for j in range(rows.shape[1]):
        crc = _TABLE[(crc ^ rows[:, j]) & 0xFF] ^ (crc >> np.uint32(8))
    crc ^= np.uint32(0xFFFFFFFF)
    return ((crc >> np.uint32(15)) | (crc << np.uint32(17))) + np.uint32(0xA282EAD8)


def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def payloads(n: int, form: str, seed: int = 0):
    """n scalar events over four tags, steps rising; `form` simple or tf2."""
    rng = np.random.default_rng(seed)
    values = rng.random(n).astype(np.float32).tolist()
    out = []
    meta = b"\x4a\x0b\x0a\x09\x0a\x07scalars"  # metadata { plugin_data { plugin_name: "scalars" } }
    for i in range(n):
        tag = TAGS[i % len(TAGS)]
        x = struct.pack("<f", values[i])
        if form == "simple":
            value = b"\x0a" + bytes([len(tag)]) + tag + b"\x15" + x
        else:  # as tf.summary.scalar writes it: DT_FLOAT, shape [], tensor_content
            t = b"\x08\x01\x12\x00\x22\x04" + x
            value = b"\x0a" + bytes([len(tag)]) + tag + b"\x42" + bytes([len(t)]) + t + meta
        summary = b"\x0a" + bytes([len(value)]) + value
        step = i // len(TAGS)
        out.append(b"\x09" + struct.pack("<d", 1.7e9 + i * 1e-3) + (b"\x10" + varint(step) if step else b"")
                   + b"\x2a" + bytes([len(summary)]) + summary)
    return out


def write_file(path: str, events) -> int:
    by_len = {}
    for i, p in enumerate(events):
        by_len.setdefault(len(p), []).append(i)
    crcs = [0] * len(events)
    headers = {}
    for length, idx in by_len.items():
        rows = np.frombuffer(b"".join(events[i] for i in idx), dtype=np.uint8).reshape(len(idx), length)
        for i, c in zip(idx, masked_crcs(rows).tolist()):
            crcs[i] = c
        head = struct.pack("<Q", length)
        headers[length] = head + struct.pack("<I", int(masked_crcs(np.frombuffer(head, np.uint8)[None, :])[0]))
    data = b"".join(headers[len(p)] + p + struct.pack("<I", c) for p, c in zip(events, crcs))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


# ---- Peak memory, in a fresh process ----

MEASURE = r"""
import sys
import numpy, pandas, plotwick_tb

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

if len(sys.argv) > 2:  # a small read first: pandas' lazily imported modules, the allocator's arenas
    plotwick_tb.read_scalars(sys.argv[2], threads=2)
base = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from here
df = plotwick_tb.read_scalars(sys.argv[1], threads=2)
print(status("VmHWM") - base, int(df.memory_usage(index=False).sum()))
"""


def peak_memory(source, warm_up=None):
    """(bytes the process grew by while reading, bytes of the DataFrame); with
    `warm_up`, after a read of that (small) source in the same process."""
    import subprocess

    out = subprocess.run([sys.executable, "-c", MEASURE, source] + ([warm_up] if warm_up else []),
                         capture_output=True, text=True, check=True)
    grown, frame = map(int, out.stdout.split())
    return grown, frame


# ---- Contenders ----

def ours(source, threads=None):
    return plotwick_tb.read_scalars(source, threads=threads)


def from_dicts(path):
    """What a user of plotwick 0.1 writes: dicts -> lists -> DataFrame."""
    tags, steps, walls, values = [], [], [], []
    for e in plotwick.EventReader(path):
        if e["kind"] != "summary":
            continue
        for v in e["what"]:
            if "value" in v:
                tags.append(v["tag"])
                steps.append(e["step"])
                walls.append(e["wall_time"])
                values.append(v["value"])
    return pd.DataFrame({"run": pd.Categorical(["."] * len(tags)), "tag": pd.Categorical(tags),
                         "step": np.array(steps, dtype=np.int64), "wall_time": np.array(walls),
                         "value": np.array(values, dtype=np.float64)})


def event_accumulator(path):
    from tensorboard.backend.event_processing import event_accumulator as ea

    acc = ea.EventAccumulator(path, size_guidance={ea.SCALARS: 0})
    acc.Reload()
    frames = []
    for tag in acc.Tags()["scalars"]:
        ev = acc.Scalars(tag)
        frames.append(pd.DataFrame({"tag": tag, "step": [e.step for e in ev], "wall_time": [e.wall_time for e in ev],
                                    "value": [e.value for e in ev]}))
    return pd.concat(frames, ignore_index=True)


def tbparse(directory):
    from tbparse import SummaryReader

    return SummaryReader(directory).scalars


# ---- The floor, a baseline build and the machine's own 2-thread speed-up ----

def read_floor_seconds(path):
    """One pass of the C++ read floor over `path`, as it times itself."""
    exe = os.environ.get("PLOTWICK_READ_FLOOR", "build/bench/read_floor")
    out = subprocess.run([exe, path, "1"], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[2])


BASELINE = r"""
import sys, time
import plotwick_tb
assert plotwick_tb.__file__.startswith(sys.argv[1]), plotwick_tb.__file__
plotwick_tb.read_scalars(sys.argv[2])  # first call: pandas and numpy imported, the file cached, as in this process
for _ in range(int(sys.argv[3])):
    t = time.perf_counter()
    plotwick_tb.read_scalars(sys.argv[2])
    print(time.perf_counter() - t, flush=True)
"""


def baseline_seconds(root, source, reps=1):
    """read_scalars of the plotwick_tb under `root`, timed in a child process (best of reps)."""
    env = dict(os.environ, PYTHONPATH=root)
    out = subprocess.run([sys.executable, "-c", BASELINE, root, source, str(reps)], capture_output=True, text=True,
                         check=True, env=env)
    return min(float(x) for x in out.stdout.split())


FRESH_MIB = 64


def fresh_memory_seconds(threads):
    """bench/fresh_memory.cpp: FRESH_MIB of newly mapped memory written once, on `threads` threads."""
    exe = os.environ.get("PLOTWICK_FRESH_MEMORY", "build/bench/fresh_memory")
    out = subprocess.run([exe, str(FRESH_MIB), str(threads)], capture_output=True, text=True, check=True)
    return float(out.stdout)


_BLOCKS = [os.urandom(1 << 20) * 64 for _ in range(2)]  # 2 x 64 MiB


def hash_blocks(threads):
    """sha256 of two large buffers on `threads` threads (hashlib releases the lock for them)."""
    import threading

    if threads == 1:
        for b in _BLOCKS:
            hashlib.sha256(b).digest()
        return
    workers = [threading.Thread(target=lambda b=b: hashlib.sha256(b).digest()) for b in _BLOCKS]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def timed(fn, *args, **kw):
    t0 = time.perf_counter()
    out = fn(*args, **kw)
    return time.perf_counter() - t0, out


def median_times(contenders, reps):
    """contenders: name -> (callable, reps or None). Runs them back to back per repetition."""
    times = {name: [] for name in contenders}
    for r in range(reps):
        for name, (fn, limit) in contenders.items():
            if limit is not None and r >= limit:
                continue
            t, _ = timed(fn)
            times[name].append(t)
    return {name: statistics.median(ts) for name, ts in times.items() if ts}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--per-run", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--peer-reps", type=int, default=1, help="repetitions of tbparse and EventAccumulator (0: skip them)")
    ap.add_argument("--markdown", help="append the results to this file")
    args = ap.parse_args()

    load = " ".join(open("/proc/loadavg").read().split()[:3])
    tmp = tempfile.mkdtemp(prefix="tb_reader_bench_")
    rows = []  # (workload, contender, seconds, per-unit text, ratio text)
    targets = []  # (aim, figure, met)
    try:
        simple_dir, tf2_dir, sweep_dir = (os.path.join(tmp, d) for d in ("simple", "tf2", "sweep"))
        simple = os.path.join(simple_dir, "events.out.tfevents.1.bench")
        tf2 = os.path.join(tf2_dir, "events.out.tfevents.1.bench")
        size_simple = write_file(simple, payloads(args.events, "simple"))
        size_tf2 = write_file(tf2, payloads(args.events, "tf2"))
        sweep_bytes = 0
        for r in range(args.runs):
            sweep_bytes += write_file(os.path.join(sweep_dir, f"run{r:04d}", "events.out.tfevents.1.bench"),
                                      payloads(args.per_run, "simple", seed=r))
        small_dir = os.path.join(tmp, "small")
        write_file(os.path.join(small_dir, "events.out.tfevents.1.bench"), payloads(10, "simple"))
        print(f"files written: {size_simple / 1e6:.1f} MB simple, {size_tf2 / 1e6:.1f} MB TF2, "
              f"sweep {sweep_bytes / 1e6:.1f} MB", flush=True)

        # Every contender reads the same rows (checked once, outside the timing).
        want = ours(simple_dir)
        assert len(want) == args.events
        assert np.array_equal(from_dicts(simple)["value"].to_numpy(), want["value"].to_numpy())
        assert np.array_equal(ours(tf2_dir)["value"].to_numpy(), want["value"].to_numpy())

        n = args.events
        r3 = median_times({
            "plotwick_tb.read_scalars": (lambda: ours(simple_dir), None),
            "plotwick.EventReader dicts -> DataFrame": (lambda: from_dicts(simple), None),
            "EventAccumulator -> DataFrame": (lambda: event_accumulator(simple), args.peer_reps),
            "tbparse SummaryReader.scalars": (lambda: tbparse(simple_dir), args.peer_reps),
        }, args.reps)
        base = r3["plotwick_tb.read_scalars"]
        for peer, aim in (("tbparse SummaryReader.scalars", 200), ("EventAccumulator -> DataFrame", 50),
                          ("plotwick.EventReader dicts -> DataFrame", 8)):
            if peer in r3:
                targets.append((f"R3 at least {aim}x faster than {peer}", f"{r3[peer] / base:,.1f}x",
                                r3[peer] / base >= aim))
        for name, t in r3.items():
            rows.append((f"R3 {n:,} scalars, one file", name, t, f"{t / n * 1e9:,.1f} ns/event",
                         "1.0x" if name.startswith("plotwick_tb") else f"{t / base:,.1f}x slower"))
        print("R3 done", flush=True)

        baseline = os.environ.get("PLOTWICK_BASELINE")
        contenders = {
            "plotwick_tb.read_scalars": (lambda: ours(simple_dir), None),
            "plotwick_tb.read_scalars, 1 thread": (lambda: ours(simple_dir, threads=1), None),
            "C++ read floor (frame + both CRCs)": (lambda: read_floor_seconds(simple), None),
        }
        if baseline:
            contenders[f"baseline build's read_scalars ({baseline})"] = (lambda: baseline_seconds(baseline, simple_dir),
                                                                         None)
        r3f = {}
        for r in range(max(args.reps, 7)):
            for name, (fn, _) in contenders.items():
                if name.startswith("plotwick_tb"):
                    t, _ = timed(fn)
                else:
                    t = fn()
                r3f.setdefault(name, []).append(t)
        r3f = {name: statistics.median(ts) for name, ts in r3f.items()}
        floor = r3f["C++ read floor (frame + both CRCs)"]
        ours_t = r3f["plotwick_tb.read_scalars"]
        for name, t in r3f.items():
            rows.append((f"R3f {n:,} scalars, one file, against the floor", name, t, f"{t / n * 1e9:,.1f} ns/event",
                         f"{t / floor:.2f}x the floor"))
        targets.append((f"R3f read_scalars ({os.cpu_count()} threads: the file read in parts) within 1.5x of the "
                        "C++ read floor (1 thread)", f"{ours_t / floor:.2f}x", ours_t / floor <= 1.5))
        one_t = r3f["plotwick_tb.read_scalars, 1 thread"]
        targets.append(("R3f read_scalars on 1 thread within 1.5x of the C++ read floor", f"{one_t / floor:.2f}x",
                        one_t / floor <= 1.5))
        if baseline:
            base_t = r3f[f"baseline build's read_scalars ({baseline})"]
            targets.append(("R3f read_scalars at least 3x faster than the baseline build",
                            f"{base_t / ours_t:.2f}x", base_t / ours_t >= 3))
        print("R3f done", flush=True)

        r4 = median_times({
            "simple_value file": (lambda: ours(simple_dir), None),
            "TF2 tensor file": (lambda: ours(tf2_dir), None),
        }, max(args.reps, 9))  # cheap, and a ratio of two fast runs needs more of them on a noisy machine
        for name, t in r4.items():
            rows.append((f"R4 {n:,} scalars, simple_value vs TF2 tensors", f"plotwick_tb.read_scalars: {name}", t,
                         f"{t / n * 1e9:,.1f} ns/event", f"{t / r4['simple_value file']:.2f}x the simple_value file"))
        targets.append(("R4 TF2 tensor file within 1.15x of the simple_value file",
                        f"{r4['TF2 tensor file'] / r4['simple_value file']:.2f}x",
                        r4["TF2 tensor file"] / r4["simple_value file"] <= 1.15))
        print("R4 done", flush=True)

        total = args.runs * args.per_run
        r5 = median_times({
            "1 thread": (lambda: ours(sweep_dir, threads=1), None),
            "2 threads": (lambda: ours(sweep_dir, threads=2), None),
            "sha256 calibration, 1 thread": (lambda: hash_blocks(1), None),
            "sha256 calibration, 2 threads": (lambda: hash_blocks(2), None),
            "fresh memory, 1 thread": (lambda: fresh_memory_seconds(1), None),
            "fresh memory, 2 threads": (lambda: fresh_memory_seconds(2), None),
        }, max(args.reps, 9))
        for name in ("1 thread", "2 threads"):
            t = r5[name]
            rows.append((f"R5 sweep {args.runs:,} runs x {args.per_run:,}", f"plotwick_tb.read_scalars: {name}", t,
                         f"{t / total * 1e9:,.1f} ns/event", f"{r5['1 thread'] / t:.2f}x the speed of 1 thread"))
        calib = r5["sha256 calibration, 1 thread"] / r5["sha256 calibration, 2 threads"]
        for name in ("sha256 calibration, 1 thread", "sha256 calibration, 2 threads"):
            t = r5[name]
            rows.append(("R5 calibration: plain C work (sha256 of 2 x 64 MiB, lock released)", name, t, "",
                         f"{r5['sha256 calibration, 1 thread'] / t:.2f}x the speed of 1 thread"))
        for name in ("fresh memory, 1 thread", "fresh memory, 2 threads"):
            t = r5[name]
            rows.append((f"R5 beside it: plain C work writing fresh memory ({FRESH_MIB} MiB, every page a fault)", name,
                         t, "", f"{r5['fresh memory, 1 thread'] / t:.2f}x the speed of 1 thread"))
        aim = min(1.7, 0.9 * calib)
        speedup = r5["1 thread"] / r5["2 threads"]
        targets.append((f"R5 2 threads at least min(1.7, 0.9 x the calibration's {calib:.2f}x) = {aim:.2f}x faster "
                        f"than 1 (writing fresh memory got {r5['fresh memory, 1 thread'] / r5['fresh memory, 2 threads']:.2f}x "
                        "from 2 threads)", f"{speedup:.2f}x", speedup >= aim))
        print("R5 done", flush=True)

        for name, source in (("one file", simple_dir), ("sweep", sweep_dir)):
            grown, frame_bytes = peak_memory(source)
            rows.append((f"M1 peak memory, {name}", "plotwick_tb.read_scalars (2 threads)", float("nan"),
                         f"{grown / 1e6:,.1f} MB peak growth, DataFrame {frame_bytes / 1e6:,.1f} MB",
                         f"{grown / frame_bytes:.2f}x the DataFrame"))
            targets.append((f"M1 peak memory within 1.3x of the DataFrame ({name})", f"{grown / frame_bytes:.2f}x",
                            grown / frame_bytes <= 1.3))
            # The same after a 10-record read: what the data itself costs,
            # without the first call's one-time imports.
            grown, frame_bytes = peak_memory(source, warm_up=small_dir)
            rows.append((f"M1 peak memory, {name}, after a small read", "plotwick_tb.read_scalars (2 threads)",
                         float("nan"), f"{grown / 1e6:,.1f} MB peak growth, DataFrame {frame_bytes / 1e6:,.1f} MB",
                         f"{grown / frame_bytes:.2f}x the DataFrame"))
        print("M1 done", flush=True)

        out = os.path.join(tmp, "sweep.parquet")
        frame = ours(sweep_dir)

        from plotwick_tb.__main__ import export  # what `python -m plotwick_tb export` runs, less start-up

        e1 = median_times({
            "plotwick_tb export (read + write)": (lambda: export(sweep_dir, out), None),
            "pandas to_parquet alone": (lambda: frame.to_parquet(out, index=False), None),
        }, args.reps)
        for name, t in e1.items():
            rows.append((f"E1 export sweep to parquet ({sweep_bytes / 1e6:.0f} MB of event files)", name, t,
                         f"{sweep_bytes / 1e6 / t:,.0f} MB/s", f"{t / e1['pandas to_parquet alone']:.2f}x the time"))
        print("E1 done", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    lines = [
        "",
        "## plotwick_tb readers",
        "",
        "`bench/tb_reader_bench.py` (run by `make bench`): DataFrames from event files, side by side in one run.",
        "",
        f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; load average before the run: {load}"
        f" ({os.cpu_count()} logical cores)",
        f"- Python {platform.python_version()}, pandas {pd.__version__}, numpy {np.__version__}",
        f"- command: `python bench/tb_reader_bench.py {' '.join(sys.argv[1:])}`",
        f"- repetitions: {args.reps}, at least 9 for R4 and R5 (tbparse and EventAccumulator: {args.peer_reps}); "
        "medians",
        "",
        "| workload | contender | median time (s) | per unit | ratio |",
        "|---|---|---:|---:|---:|",
    ]
    lines += [f"| {w} | {c} | {'' if t != t else f'{t:.4f}'} | {u} | {r} |" for w, c, t, u, r in rows]
    lines += ["", "Against the aims (a loaded machine lowers the thread speed-up first: the second core is not free):", ""]
    lines += [f"- {aim}: {value} ({'met' if ok else 'not met'})" for aim, value, ok in targets]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write(text)


if __name__ == "__main__":
    main()
