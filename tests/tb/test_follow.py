"""plotwick_tb.follow: polls of a log directory that a child process is writing."""

import json
import os
import re
import select
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import plotwick_tb
from tb_helpers import bits, exact, oracle_series, scalar_of, series

TESTS = Path(__file__).resolve().parent.parent
TF2 = Path(__file__).resolve().parent / "data" / "tf2"

# The writer: appends what the parent sends, one JSON command a line, and
# answers each with a line. "free" writes records to several runs on its own,
# some in two pieces with a pause between them (a torn record for a while).
CHILD = r"""
import json, os, random, sys, time
sys.path.insert(0, sys.argv[1])
import eventfile as ef

def scalar(tag, step, value):
    v = ef.f_bytes(1, tag.encode()) + ef.f_float(2, value)
    return ef.record(ef.event(wall_time=1e9 + step, step=step, what=ef.summary(v)))

def append(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.write(fd, data)
    os.close(fd)

for line in sys.stdin:
    cmd = json.loads(line)
    if cmd["op"] == "append":
        append(cmd["path"], bytes.fromhex(cmd["hex"]))
    elif cmd["op"] == "free":
        rng = random.Random(cmd["seed"])
        for step in range(cmd["steps"]):
            for path in cmd["paths"]:
                rec = scalar("loss", step, step / 7) + scalar("acc", step, 1 - step / 9)
                if rng.random() < 0.1:
                    cut = rng.randrange(1, len(rec))
                    append(path, rec[:cut])
                    time.sleep(0.002)
                    append(path, rec[cut:])
                else:
                    append(path, rec)
            if step % 50 == 0:
                time.sleep(0.001)
    print("ok", flush=True)
"""


class Writer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(TESTS)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def done(self):
        assert self.proc.stdout.readline() == "ok\n"

    def append(self, path, data: bytes):
        self.send(op="append", path=str(path), hex=data.hex())
        self.done()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def writer():
    w = Writer()
    yield w
    w.close()


def scalar(tag, step, value):
    sys.path.insert(0, str(TESTS))
    import eventfile as ef

    v = ef.f_bytes(1, tag.encode()) + ef.f_float(2, value)
    return ef.record(ef.event(wall_time=1e9 + step, step=step, what=ef.summary(v)))


def canonical(df):
    """Rows in one order whatever order the polls brought them in; categories as text."""
    df = df.astype({"run": str, "tag": str}) if len(df) else df.astype({"run": object, "tag": object})
    keys = [c for c in ("run", "tag", "step", "wall_time") if c in df]
    return df.sort_values(keys, kind="stable").reset_index(drop=True)


def assert_same_records(polls, source, kind="scalars"):
    got = pd.concat([p.astype({"run": str, "tag": str}) for p in polls], ignore_index=True)
    want = getattr(plotwick_tb, f"read_{kind}")(source, purge=False, on_damage="ignore")
    assert list(got.columns) == list(want.columns)
    pd.testing.assert_frame_equal(canonical(got), canonical(want), check_categorical=False)


def test_torn_and_damaged_writes_arrive_once_whole(writer, logdir):
    a = logdir / "a" / "events.out.tfevents.1.x"
    b = logdir / "b" / "events.out.tfevents.1.y"
    polls = []
    writer.append(a, b"".join(scalar("loss", s, s / 2) for s in range(3)))
    with plotwick_tb.follow(logdir) as f:

        def poll(expect_rows, expect_warnings=0):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                df = f.poll()
            damaged = [w for w in caught if issubclass(w.category, plotwick_tb.DamagedFileWarning)]
            assert len(damaged) == expect_warnings, [str(w.message) for w in damaged]
            assert len(df) == expect_rows
            polls.append(df)
            return df, damaged

        poll(3)
        poll(0)
        # A record cut in its payload, and a new run whose first record has only part of its header.
        rec_a, rec_b = scalar("loss", 3, 1.5), scalar("acc", 0, 0.25)
        writer.append(a, rec_a[:20])
        writer.append(b, rec_b[:5])
        poll(0)
        writer.append(a, rec_a[20:])
        poll(1)
        writer.append(b, rec_b[5:])
        df, _ = poll(1)
        assert df["run"].tolist() == ["b"] and df["value"].tolist() == [0.25]
        # Garbage at the end may be a write in progress: no rows, no warning, until an intact record follows.
        garbage = bytes(range(1, 41))
        writer.append(a, garbage)
        poll(0)
        poll(0)
        writer.append(a, scalar("loss", 4, 2.0))
        _, damaged = poll(1, expect_warnings=1)
        assert f"{a}: 1 damaged region skipped, the first at byte {a.stat().st_size - 40 - len(scalar('loss', 4, 2.0))}" \
            in str(damaged[0].message)
        poll(0)
        # A new file in a run, a new nested run, and a zero-filled region between intact records.
        writer.append(logdir / "a" / "events.out.tfevents.2.x", scalar("loss", 5, 2.5))
        writer.append(logdir / "c" / "d" / "events.out.tfevents.1.z",
                      scalar("acc", 1, 0.5) + bytes(30) + scalar("acc", 2, 0.75))
        df, _ = poll(3, expect_warnings=1)
        assert sorted(df["run"].astype(str)) == ["a", "c/d", "c/d"]
        empty, _ = poll(0)
    final = plotwick_tb.read_scalars(logdir, purge=False, on_damage="ignore")
    assert {k: v.name for k, v in empty.dtypes.items()} == {k: v.name for k, v in final.dtypes.items()}
    assert_same_records(polls, logdir)
    with pytest.raises(ValueError, match="closed"):
        f.poll()


def test_concurrent_writer_several_runs(writer, logdir):
    paths = [logdir / "r0" / "events.out.tfevents.1.h", logdir / "r1" / "events.out.tfevents.1.h",
             logdir / "deep" / "r2" / "events.out.tfevents.1.h"]
    writer.append(paths[0], b"")  # the log directory exists before following
    polls = []
    with plotwick_tb.follow(logdir, threads=2) as f:
        writer.send(op="free", seed=7, steps=400, paths=[str(p) for p in paths])
        while True:
            polls.append(f.poll())
            ready, _, _ = select.select([writer.proc.stdout], [], [], 0.005)
            if ready:
                writer.done()
                break
        polls.append(f.poll())
    assert sum(len(p) > 0 for p in polls) > 2  # the rows came over several polls
    assert_same_records(polls, logdir)
    got = pd.concat(polls)
    assert len(got) == 3 * 400 * 2


@pytest.mark.parametrize("kind", ["scalars", "histograms", "images", "audio", "text", "tensors"])
@pytest.mark.parametrize("cuts", [3, 17])
def test_every_kind_in_pieces(tmp_path, kind, cuts):
    """TensorFlow 2 logs (whose tags carry their plugin only in their first record) copied in
    pieces cut anywhere: the polls together hold what reading the final state gives."""
    src = sorted(p for p in TF2.rglob("*tfevents*"))
    dst = tmp_path / "tf2"
    datas = {p: p.read_bytes() for p in src}
    outs = {p: dst / p.relative_to(TF2) for p in src}
    for p in outs.values():
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
    polls = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", plotwick_tb.DamagedFileWarning)
        with plotwick_tb.follow(dst, kind) as f:
            for i in range(1, cuts + 1):
                for p, data in datas.items():
                    a, b = len(data) * (i - 1) // cuts, len(data) * i // cuts
                    with open(outs[p], "ab") as out:
                        out.write(data[a:b])
                polls.append(f.poll())
    assert sum(len(p) for p in polls) > 0
    got = pd.concat([p.astype({"run": str, "tag": str}) for p in polls], ignore_index=True)
    want = getattr(plotwick_tb, f"read_{kind}")(dst, purge=False).astype({"run": str, "tag": str})
    key = ["run", "tag", "step", "wall_time"]
    got = got.sort_values(key, kind="stable").reset_index(drop=True)
    want = want.sort_values(key, kind="stable").reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    for col in got.columns:
        for x, y in zip(got[col], want[col]):
            if isinstance(x, np.ndarray):
                np.testing.assert_array_equal(x, y)
            else:
                assert x == y or (x != x and y != y), col


def test_filters_and_a_single_file(writer, logdir):
    a = logdir / "a" / "events.out.tfevents.1.x"
    writer.append(a, scalar("loss", 0, 1.0) + scalar("acc", 0, 2.0))
    writer.append(logdir / "b" / "events.out.tfevents.1.x", scalar("loss", 0, 3.0))
    with plotwick_tb.follow(logdir, tags=re.compile("^lo"), runs=["a"]) as f:
        assert f.poll()[["run", "tag", "value"]].astype({"run": str, "tag": str}).values.tolist() == [["a", "loss", 1.0]]
    with plotwick_tb.follow(a) as f:
        assert len(f.poll()) == 2
        writer.append(a, scalar("loss", 1, 4.0))
        assert f.poll()["value"].tolist() == [4.0]


def test_purge_rows_as_tensorboard_purges(writer, logdir):
    """A restart in files without a file version: steps go back for every tag."""
    a = logdir / "run" / "events.out.tfevents.1.x"
    logdir.mkdir()
    polls = []
    with plotwick_tb.follow(logdir) as f:
        for steps in (range(0, 8), range(5, 12), range(3, 6)):
            writer.append(a, b"".join(scalar(t, s, s * 0.5) for s in steps for t in ("loss", "acc")))
            polls.append(f.poll())
    kept = plotwick_tb.purge_rows(pd.concat(polls, ignore_index=True))
    want = oracle_series(logdir, "scalars", scalar_of, purge=True)
    assert exact(series(kept.astype({"run": str, "tag": str}), ["value"])) == exact(want)
    assert len(kept) < sum(map(len, polls))


@pytest.mark.parametrize("args, error, text", [
    (dict(kind="hparams"), ValueError, "kind must be one of"),
    (dict(kind=3), ValueError, "kind must be one of"),
    (dict(on_damage="skip"), ValueError, "on_damage must be one of"),
    (dict(threads=0), ValueError, "threads must be a positive int"),
    (dict(tags="loss"), TypeError, "tags must be a list of names or a compiled"),
])
def test_bad_arguments(logdir, args, error, text):
    logdir.mkdir()
    with pytest.raises(error, match=text):
        plotwick_tb.follow(logdir, **args)


def test_missing_source_and_urls(tmp_path):
    with pytest.raises(FileNotFoundError):
        plotwick_tb.follow(tmp_path / "nothing")
    with pytest.raises(ValueError, match="local files"):
        plotwick_tb.follow("memory://x")


def test_a_list_of_sources_and_bad_types(writer, tmp_path):
    a = tmp_path / "one" / "events.out.tfevents.1.x"
    b = tmp_path / "two" / "events.out.tfevents.1.x"
    writer.append(a, scalar("loss", 0, 1.0))
    writer.append(b, scalar("loss", 0, 2.0))
    with plotwick_tb.follow([a.parent, str(b)]) as f:
        assert sorted(f.poll()["value"].tolist()) == [1.0, 2.0]
    with pytest.raises(ValueError, match="local files"):
        plotwick_tb.follow([a.parent, "s3://bucket/run"])
    with pytest.raises(TypeError, match="source must be"):
        plotwick_tb.follow(3)


def _settle(root, seconds_ago=60):
    """Dates every directory below root (root too) seconds_ago, as in a run long under way."""
    old = int((__import__("time").time() - seconds_ago) * 1e9)
    for d in [root] + [p for p in Path(root).rglob("*") if p.is_dir()]:
        os.utime(d, ns=(old, old))
    return old


def test_new_files_and_runs_found_in_a_settled_tree(tmp_path):
    """Polls stat the tree's directories instead of listing them: whatever a
    directory gains changes its time, and the next poll finds it."""
    def put(rel, step):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "ab") as f:
            f.write(scalar("loss", step, float(step)))

    put("a/events.out.tfevents.1.x", 0)
    (tmp_path / "group").mkdir()
    _settle(tmp_path)
    with plotwick_tb.follow(tmp_path) as f:
        assert f.poll()["step"].tolist() == [0]
        assert len(f.poll()) == 0
        for rel, step in [("a/events.out.tfevents.2.x", 1),  # a new file of a run
                          ("b/events.out.tfevents.1.x", 2),  # a new run
                          ("group/c/events.out.tfevents.1.x", 3)]:  # a new run deeper down
            put(rel, step)
            got = f.poll()
            assert got["step"].tolist() == [step], rel
            assert got["run"].astype(str).tolist() == [str(Path(rel).parent)]
            _settle(tmp_path)


def test_a_file_whose_directory_time_did_not_move_is_found_within_two_seconds(tmp_path):
    """A file system with coarse timestamps (or a server whose clock runs
    behind) may leave a directory's time as it was: the tree is listed again
    at least every two seconds."""
    import time

    (tmp_path / "a").mkdir()
    old = _settle(tmp_path)
    with plotwick_tb.follow(tmp_path) as f:
        assert len(f.poll()) == 0
        with open(tmp_path / "a" / "events.out.tfevents.1.x", "ab") as out:
            out.write(scalar("loss", 7, 1.0))
        os.utime(tmp_path / "a", ns=(old, old))
        deadline = time.monotonic() + 2.5
        steps = []
        while not steps and time.monotonic() < deadline:
            steps = f.poll()["step"].tolist()
            time.sleep(0.05)
        assert steps == [7]


def test_pr_curves_polled_as_written(tmp_path):
    rng = np.random.default_rng(5)
    w = plotwick_tb.SummaryWriter(tmp_path / "run")
    polls = []
    with plotwick_tb.follow(tmp_path, "pr_curves") as f:
        for step in range(4):
            w.add_pr_curve("pr", rng.integers(0, 2, 50), rng.random(50), step, num_thresholds=7)
            polls.append(f.poll())
    w.close()
    assert [len(p) for p in polls] == [1, 1, 1, 1]
    got = pd.concat(polls, ignore_index=True)
    want = plotwick_tb.read_pr_curves(tmp_path, purge=False)
    assert got["step"].tolist() == want["step"].tolist() == [0, 1, 2, 3]
    for col in ("precision", "recall", "tp", "thresholds"):
        for x, y in zip(got[col], want[col]):
            np.testing.assert_array_equal(x, y)
