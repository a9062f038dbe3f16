"""plotwick_tb.follow and plotwick_tb.SummaryReader side by side with what they replace, in one run.

  F1  a log directory of 300,000 scalar events (3 runs), already polled:
      a poll after 10 new records against read_scalars of the whole directory.
  F2  the same directory: a poll that finds nothing new, against the same read.
  S1  200,000 scalar events (4 runs): SummaryReader(...).scalars against
      tbparse's, without and with pivot.

F1 and F2 take the best of --reps alternating repetitions of each contender
(a poll, then a read), once the directories are older than the follower's
window for directory times (2 s), as in a run that is under way; S1 takes
medians. The event files are built as bench/tb_reader_bench.py builds them.

  python bench/tb_follow_bench.py [--events N] [--summary-events N] [--reps 30] [--markdown bench/RESULTS.md] [--smoke]
"""

import argparse
import datetime
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tb_reader_bench import payloads, write_file  # noqa: E402

import plotwick_tb  # noqa: E402

RUNS = 4
FOLLOW_RUNS = 3


def make_dir(root: str, n: int, runs: int = RUNS) -> list:
    paths = []
    per_run = n // runs
    for r in range(runs):
        path = os.path.join(root, f"run{r}", f"events.out.tfevents.1.bench.{r}")
        write_file(path, payloads(per_run, "simple", seed=r))
        paths.append(path)
    return paths


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bench_follow(root: str, n: int, reps: int):
    """Best times of a poll after 10 new records, of a poll that finds nothing, and of read_scalars."""
    paths = make_dir(root, n, FOLLOW_RUNS)
    tail = os.path.join(root, "tail.tfevents")
    write_file(tail, payloads(10, "simple", seed=100))
    chunk = open(tail, "rb").read()
    os.remove(tail)
    time.sleep(2.1)  # the directories settle, as in a run under way
    polls, empty_polls, reads = [], [], []
    with plotwick_tb.follow(root) as f:
        first = f.poll()
        assert len(first) == n // FOLLOW_RUNS * FOLLOW_RUNS
        for _ in range(reps):
            with open(paths[0], "ab") as out:
                out.write(chunk)
            got = []
            polls.append(timed(lambda: got.append(f.poll())))
            assert len(got[0]) == 10
            empty_polls.append(timed(lambda: got.append(f.poll())))
            assert len(got[1]) == 0
            reads.append(timed(lambda: plotwick_tb.read_scalars(root)))
    return min(polls), min(empty_polls), min(reads)


def bench_summary(root: str, n: int, reps: int, peer_reps: int):
    import tbparse

    make_dir(root, n)
    out = {}
    for pivot in (False, True):
        ours = [timed(lambda: plotwick_tb.SummaryReader(root, pivot=pivot).scalars) for _ in range(reps)]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = [timed(lambda: tbparse.SummaryReader(root, pivot=pivot, event_types={"scalars"}).scalars)
                      for _ in range(peer_reps)]
        out[pivot] = (statistics.median(ours), statistics.median(theirs))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=300_000)
    ap.add_argument("--summary-events", type=int, default=200_000)
    ap.add_argument("--reps", type=int, default=30)
    ap.add_argument("--peer-reps", type=int, default=1)
    ap.add_argument("--markdown", help="append the results to this file")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: checks that every workload runs")
    args = ap.parse_args()
    if args.smoke:
        args.events, args.summary_events, args.reps = 4000, 2000, 2
    load = open("/proc/loadavg").read().split()[:3] if os.path.exists("/proc/loadavg") else ["?"] * 3
    tmp = tempfile.mkdtemp(prefix="tb_follow_bench")
    try:
        poll, empty_poll, read = bench_follow(os.path.join(tmp, "f"), args.events, args.reps)
        summary = bench_summary(os.path.join(tmp, "s"), args.summary_events, min(args.reps, 5), args.peer_reps)
    finally:
        shutil.rmtree(tmp)
    rows = [
        (f"F1 poll after 10 new records, {args.events:,} already polled", poll, "read_scalars of the directory",
         read),
        (f"F2 poll that finds nothing, {args.events:,} already polled", empty_poll, "read_scalars of the directory",
         read),
    ]
    for pivot, (ours, theirs) in summary.items():
        rows.append((f"S1 SummaryReader(...).scalars, {args.summary_events:,} scalars, pivot={pivot}", ours,
                     "tbparse", theirs))
    lines = [
        "",
        "## plotwick_tb.follow and SummaryReader",
        "",
        f"{datetime.date.today()}, {platform.machine()}, {os.cpu_count()} cores, load average before the run "
        f"{' '.join(load)}; `python bench/tb_follow_bench.py` (F: best of {args.reps} alternating; S: medians of "
        f"{min(args.reps, 5)}, tbparse {args.peer_reps}).",
        "",
        "| workload | plotwick_tb | against | its time | ratio |",
        "|---|---|---|---|---|",
    ]
    for name, ours, peer, theirs in rows:
        lines.append(f"| {name} | {ours * 1e3:.3f} ms | {peer} | {theirs * 1e3:.1f} ms | {theirs / ours:.0f}x |")
    aims = [(rows[0], 50), (rows[1], 200), (rows[2], 100), (rows[3], 100)]
    lines += ["", "Against the aims:", ""]
    for (name, ours, peer, theirs), aim in aims:
        ratio = theirs / ours
        lines.append(f"- {name}: at least {aim}x faster than {peer}: {ratio:.0f}x "
                     f"({'met' if ratio >= aim else 'not met'})")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "a") as f:
            f.write(text)


if __name__ == "__main__":
    main()
