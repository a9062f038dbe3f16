"""read_scalars against TensorBoard's EventAccumulator over what several writers write."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import plotwick
import pytest
from tensorboard.summary.writer.event_file_writer import EventFileWriter
from tensorboardX import SummaryWriter

import plotwick_tb
from plotwick_tb import readers
from tb_helpers import (exact, oracle_series, scalar_event, scalar_of, series, start_event, tensor, tensor_event,
                        version_event, write_events)

DT_FLOAT, DT_DOUBLE, DT_INT32, DT_UINT8, DT_INT64, DT_BOOL, DT_HALF = 1, 2, 3, 4, 9, 10, 19


def tf2_events():
    """Scalars in TensorFlow 2's tensor form: metadata on a tag's first value only."""
    out = []
    for step in range(6):
        first = step == 0
        meta = "scalars" if first else None
        out.append(tensor_event("f32", step, tensor(DT_FLOAT, float_val=[0.1 * step + 1e-7]), plugin=meta))
        out.append(tensor_event("f64", step, tensor(DT_DOUBLE, tensor_content=struct.pack("<d", 1 / 3 + step)),
                                plugin=meta))
        # Metadata on every value, as TensorFlow 2 writes it, with content or a display name.
        out.append(tensor_event("f64v", step, tensor(DT_DOUBLE, double_val=[step / 7]), content=b"\x08\x01"))
        out.append(tensor_event("f32shaped", step, tensor(DT_FLOAT, [1, 1], float_val=[step / 3]),
                                display_name="shaped"))
        out.append(tensor_event("f16", step, tensor(DT_HALF, half_val=[0x3C00 + step]), plugin=meta))
        out.append(tensor_event("i64", step, tensor(DT_INT64, int64_val=[-(2 ** 40) + step]), plugin=meta))
        out.append(tensor_event("i32c", step, tensor(DT_INT32, [1], tensor_content=struct.pack("<i", -step)),
                                plugin=meta))
        out.append(tensor_event("u8", step, tensor(DT_UINT8, int_val=[200 + step]), plugin=meta))
        out.append(tensor_event("b", step, tensor(DT_BOOL, bool_val=[step % 2 == 1]), plugin=meta))
        # Not scalars: another plugin, no plugin name, never described, two elements.
        out.append(tensor_event("hist", step, tensor(DT_FLOAT, [1, 3], float_val=[0, 1, 2]),
                                plugin="histograms" if first else None))
        out.append(tensor_event("noname", step, tensor(DT_FLOAT, float_val=[1.0]), plugin="" if first else None))
        out.append(tensor_event("undescribed", step, tensor(DT_FLOAT, float_val=[2.0]), plugin=None))
        out.append(tensor_event("pair", step, tensor(DT_FLOAT, [2], float_val=[1.0, 2.0]), plugin=meta))
        # A simple_value under a tag the histograms plugin claimed first stays out.
        out.append(scalar_event("hist", step, 5.0))
    return out


@pytest.fixture
def mixed_logdir(tmp_path):
    root = tmp_path / "logs"
    with SummaryWriter(str(root / "tbx" / "a")) as w:
        for step in range(20):
            w.add_scalar("loss", 1.0 / (step + 1), step)
            w.add_scalar("acc", step * 0.05, step)
            if step % 5 == 0:
                w.add_histogram("weights", np.arange(10.0) * step, step)
        w.add_scalars("group", {"x": 1.5, "y": -2.5}, 3)
    efw = EventFileWriter(str(root / "tf2"))
    for e in tf2_events():
        efw.add_event(e)
    efw.close()
    pw = plotwick.EventWriter(str(root / "pw"))
    for step in range(10):
        pw.add_scalar("plotwick/x", step * 1.25, step)
    pw.flush()
    del pw
    write_events(root / "events.out.tfevents.1.top", [version_event(), scalar_event("top", 1, 7.0)])
    return root


def test_every_writer_matches_event_accumulator(mixed_logdir):
    df = plotwick_tb.read_scalars(mixed_logdir, threads=2)
    assert exact(series(df, ["value"])) == exact(oracle_series(mixed_logdir, "scalars", scalar_of))
    assert list(df.dtypes.astype(str)) == ["category", "category", "int64", "float64", "float64"]
    assert list(df.columns) == ["run", "tag", "step", "wall_time", "value"]


def test_rows_in_file_order_and_categories_by_first_appearance(mixed_logdir):
    df = plotwick_tb.read_scalars(mixed_logdir, threads=2)
    # Files sorted by their relative paths: the top-level file ("events...")
    # sorts before "pw/", "tbx/" and "tf2/".
    assert list(df["run"].cat.categories) == list(dict.fromkeys(df["run"]))
    assert list(df["tag"].cat.categories) == list(dict.fromkeys(df["tag"]))
    assert list(df["run"].cat.categories) == [".", "pw", "tbx/a", "tbx/a/group/x", "tbx/a/group/y", "tf2"]
    a = df[df["run"] == "tbx/a"]
    assert list(a["tag"][:4]) == ["loss", "acc", "loss", "acc"]
    assert list(a["step"][:4]) == [0, 0, 1, 1]
    # The tf2 run holds the tensor dtypes the scalars plugin reads, nothing else.
    assert list(df[df["run"] == "tf2"]["tag"].unique()) == ["f32", "f64", "f64v", "f32shaped", "f16", "i64", "i32c", "u8", "b"]


def test_threads_and_progress_do_not_change_the_result(mixed_logdir):
    one = plotwick_tb.read_scalars(mixed_logdir, threads=1)
    pd.testing.assert_frame_equal(one, plotwick_tb.read_scalars(mixed_logdir, threads=4))
    done = []  # read run by run, in batches that never split a run
    pd.testing.assert_frame_equal(one, plotwick_tb.read_scalars(mixed_logdir, threads=1, progress=done.append))
    assert sum(done) == 6 and len(done) == 2


def test_sources_file_list_and_pathlike(mixed_logdir):
    tf2_file = next((mixed_logdir / "tf2").iterdir())
    top = mixed_logdir / "events.out.tfevents.1.top"
    df = plotwick_tb.read_scalars([str(top), tf2_file])
    # A file given directly is in the run of its directory as given.
    assert list(df["run"].cat.categories) == [str(mixed_logdir), str(mixed_logdir / "tf2")]
    alone = plotwick_tb.read_scalars(tf2_file)
    assert set(alone["run"]) == {str(mixed_logdir / "tf2")}
    whole = plotwick_tb.read_scalars(mixed_logdir / "tf2")
    assert list(whole["run"].cat.categories) == ["."]
    np.testing.assert_array_equal(whole["value"].to_numpy(), alone["value"].to_numpy())


@pytest.mark.parametrize(
    "kwargs, keep",
    [
        ({"tags": ["loss", "top"]}, lambda d: d["tag"].isin(["loss", "top"])),
        ({"tags": re.compile(r"^f\d")}, lambda d: d["tag"].str.contains(r"^f\d")),
        ({"runs": ["tf2", "."]}, lambda d: d["run"].isin(["tf2", "."])),
        ({"runs": re.compile("group")}, lambda d: d["run"].str.contains("group")),
        ({"runs": re.compile("tbx"), "tags": ["acc"]}, lambda d: d["run"].str.contains("tbx") & (d["tag"] == "acc")),
    ],
)
def test_filters(mixed_logdir, kwargs, keep):
    full = plotwick_tb.read_scalars(mixed_logdir)
    got = plotwick_tb.read_scalars(mixed_logdir, **kwargs)
    want = full[keep(full)].reset_index(drop=True)
    want["run"] = want["run"].cat.remove_unused_categories()
    want["tag"] = want["tag"].cat.remove_unused_categories()
    assert len(got) > 0
    pd.testing.assert_frame_equal(got, want)


def test_bad_arguments(tmp_path):
    with pytest.raises(FileNotFoundError):
        plotwick_tb.read_scalars(tmp_path / "missing")
    with pytest.raises(ValueError, match="on_damage"):
        plotwick_tb.read_scalars(tmp_path, on_damage="explode")
    with pytest.raises(TypeError, match="tags"):
        plotwick_tb.read_scalars(tmp_path, tags="loss")
    with pytest.raises(ValueError, match="threads"):
        plotwick_tb.read_scalars(tmp_path, threads=0)


def test_empty_directory_gives_empty_frame(tmp_path):
    df = plotwick_tb.read_scalars(tmp_path)
    assert len(df) == 0 and list(df.columns) == ["run", "tag", "step", "wall_time", "value"]


def s(tag, step, value=None):
    return scalar_event(tag, step, float(step if value is None else value))


# Each case: the files of one run (each a list of events), as TensorBoard's
# purge rules see them.
PURGE_CASES = {
    "restart after a second START (v2)": [
        [version_event(), start_event(0)] + [s("a", i) for i in range(10)] + [s("b", i) for i in range(10)]
        + [start_event(5)] + [s("a", i, 100 + i) for i in range(5, 8)],
    ],
    "restart in the next file": [
        [version_event(), start_event(0)] + [s("a", i) for i in range(10)],
        [version_event(), start_event(4)] + [s("a", i, -i) for i in range(4, 6)],
    ],
    "first START only (v2)": [[version_event(), start_event(3)] + [s("a", i) for i in range(5)]],
    "steps going back without START (v2) keep everything": [
        [version_event()] + [s("a", i) for i in range(5)] + [s("a", 2, 9.0)],
    ],
    "steps going back purge their own tags (v1)": [
        [version_event(version="brain.Event:1")] + [e for i in range(8) for e in (s("a", i), s("b", i))]
        + [s("a", 3, 33.0)] + [s("b", 9)],
    ],
    "steps going back across files (no version)": [
        [s("a", i) for i in range(6)] + [s("c", 6)],
        [s("a", 2, 22.0), s("c", 7)],
    ],
    "an unparsable version counts as old": [
        [version_event(version="brain.Event:x"), start_event(0)] + [s("a", i) for i in range(4)]
        + [start_event(1), s("a", 1, 5.0)],
    ],
    "version set late switches the rules": [
        [s("a", i) for i in range(4)] + [version_event(), start_event(0), s("a", 2, 1.0), start_event(1)],
    ],
}


@pytest.mark.parametrize("purge", [True, False])
@pytest.mark.parametrize("case", list(PURGE_CASES))
def test_purge_matches_event_accumulator(tmp_path, case, purge):
    for i, events in enumerate(PURGE_CASES[case]):
        write_events(tmp_path / "run" / f"events.out.tfevents.{i}.x", events)
    df = plotwick_tb.read_scalars(tmp_path, purge=purge)
    assert exact(series(df, ["value"])) == exact(oracle_series(tmp_path, "scalars", scalar_of, purge=purge))


def test_purge_drops_rows(tmp_path):
    # The oracle comparison above would pass if neither side purged: make
    # sure the restart case really loses rows.
    for i, events in enumerate(PURGE_CASES["restart after a second START (v2)"]):
        write_events(tmp_path / "run" / f"events.out.tfevents.{i}.x", events)
    kept = plotwick_tb.read_scalars(tmp_path)
    every = plotwick_tb.read_scalars(tmp_path, purge=False)
    assert len(every) == 23
    a = kept[kept["tag"] == "a"]
    assert list(a["step"]) == [0, 1, 2, 3, 4, 5, 6, 7] and list(a["value"][-3:]) == [105.0, 106.0, 107.0]
    assert list(kept[kept["tag"] == "b"]["step"]) == [0, 1, 2, 3, 4]


def test_purge_spans_a_runs_files_around_another_runs_files(tmp_path):
    # Sorted by path, run "r"'s files have run "r/m"'s file between them: the
    # steps going back in r's second file still purge r's first, and r/m is
    # its own run.
    write_events(tmp_path / "r" / "events.out.tfevents.1.a",
                 [version_event(version="brain.Event:1")] + [s("a", i) for i in range(10)])
    write_events(tmp_path / "r" / "m" / "events.out.tfevents.1.b", [s("a", i) for i in range(4)])
    write_events(tmp_path / "r" / "zz.tfevents.2.c", [s("a", 3, 30.0), s("a", 4, 40.0)])
    df = plotwick_tb.read_scalars(tmp_path, threads=3)
    assert exact(series(df, ["value"])) == exact(oracle_series(tmp_path, "scalars", scalar_of))
    assert list(df["run"]) == ["r"] * 3 + ["r/m"] * 4 + ["r"] * 2
    assert list(df[df["run"] == "r"]["value"]) == [0.0, 1.0, 2.0, 30.0, 40.0]


@pytest.mark.parametrize("n_tags, runs, codes", [(126, 1, np.int8), (127, 1, np.int16), (32_767, 2, np.int32)])
def test_many_categories_take_wider_codes(tmp_path, n_tags, runs, codes):
    # The codes come as pandas keeps them for that many categories; every
    # row still names its own tag and run, across the width boundaries.
    for r in range(runs):
        w = plotwick.EventWriter(str(tmp_path / f"run{r}"))
        for t in range(n_tags):
            w.add_scalar(f"tag{t}", float(t), r)
    df = plotwick_tb.read_scalars(str(tmp_path), threads=2)
    assert df["tag"].cat.codes.dtype == codes
    assert len(df) == n_tags * runs
    assert (df["tag"].astype(str) == "tag" + df["value"].astype(int).astype(str)).all()
    assert (df["run"].astype(str) == "run" + df["step"].astype(str)).all()
    assert df["tag"].cat.categories.tolist() == [f"tag{t}" for t in range(n_tags)]


def test_many_runs_read_in_batches_keep_their_rows(tmp_path):
    # 200 runs: the files are read a batch at a time and the run codes widen
    # to int16 partway; a run whose files lie far apart stays one run.
    for r in range(200):
        write_events(tmp_path / f"run{r:03d}" / "events.out.tfevents.1.a", [s("x", r, float(r)), s("x", r + 1, -r)])
    write_events(tmp_path / "run001" / "zz" / "events.out.tfevents.2.b", [s("x", 7, 1.0)])
    write_events(tmp_path / "run001" / "zzz.tfevents.3.c", [s("x", 1, 99.0)])  # after run001/zz's: purges run001
    df = plotwick_tb.read_scalars(tmp_path, threads=2)
    assert exact(series(df, ["value"])) == exact(oracle_series(tmp_path, "scalars", scalar_of))
    assert df["run"].cat.codes.dtype == np.int16
    rest = df[~df["run"].isin(["run001", "run001/zz"])]
    assert len(rest) == 398
    assert (rest["run"].astype(str) == "run" + rest["value"].abs().astype(int).map("{:03d}".format)).all()
    assert list(df["run"][2:5]) == ["run001/zz", "run001", "run002"]
    assert list(df[df["run"] == "run001"]["value"]) == [99.0]


def _walk_oracle(root):
    """(relative path, path) of every file whose name holds "tfevents", by os.walk."""
    found = []
    for directory, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            path = os.path.join(directory, name)
            if "tfevents" in name and not os.path.isdir(path):
                found.append((os.path.relpath(path, root), path))
    return sorted(found)


def test_event_files_list_a_tree_as_os_walk_does(tmp_path, monkeypatch):
    root = tmp_path / "logs"
    for d in ("a/b/c", "a/d", "e", "f.tfevents.dir/g"):
        (root / d).mkdir(parents=True)
    for f in ("events.out.tfevents.1", "a/x.tfevents.2", "a/b/c/events.out.tfevents.3", "a/d/notes.txt",
              "f.tfevents.dir/g/events.out.tfevents.4", "e/tfevents"):
        (root / f).write_bytes(b"")
    (root / "e" / "link_dir.tfevents").symlink_to(root / "a")  # a link to a directory: not entered, not a file
    (root / "e" / "link_file.tfevents.5").symlink_to(root / "a" / "x.tfevents.2")
    (root / "e" / "dangling.tfevents.6").symlink_to(root / "missing")
    os.mkdir(os.path.join(bytes(root), b"\xff\xfe.dir"))
    open(os.path.join(bytes(root), b"\xff\xfe.dir", b"events.out.tfevents.\xe9"), "wb").close()
    want = _walk_oracle(str(root))
    assert len(want) == 8
    for source in (str(root), str(root) + "/"):
        for threads in (1, 2, 5):
            got = readers.event_files(source, threads)
            assert [(os.path.relpath(f.path, source), f.path) for f in got] == _walk_oracle(source)
            assert [f.run for f in got] == [os.path.dirname(rel) or "." for rel, _ in _walk_oracle(source)]
    monkeypatch.chdir(root)
    assert [f.path for f in readers.event_files(".")] == [os.path.join(".", rel) for rel, _ in want]


UNLISTABLE = """
import os, sys
import numpy, pandas, plotwick_tb  # before dropping to nobody, who may not read them
if os.geteuid() == 0:  # root lists every directory: read as nobody
    os.setgid(65534)
    os.setuid(65534)
try:
    plotwick_tb.read_scalars(sys.argv[1])
except PermissionError as e:
    print(e.errno, e.filename)
"""


def test_a_directory_that_cannot_be_listed_raises_naming_it():
    top = Path(tempfile.mkdtemp())  # not under pytest's tmp_path, which only its owner may enter
    locked = top / "run" / "locked"
    try:
        locked.mkdir(parents=True)
        for d in (top, top / "run"):
            d.chmod(0o755)
        write_events(top / "run" / "events.out.tfevents.1.a", [s("x", 1)])
        locked.chmod(0)
        out = subprocess.run([sys.executable, "-c", UNLISTABLE, str(top)], capture_output=True, text=True, check=True)
        assert out.stdout.split() == ["13", str(locked)]
    finally:
        locked.chmod(0o755)
        shutil.rmtree(top)


def test_one_large_file_read_on_several_threads_gives_the_same_frame(tmp_path):
    # Over 8 MiB, so that several threads read it in parts. Its steps go back
    # every 20,000 events (version 1: each going back purges its tag's later
    # rows), so purges cross the cuts between the parts.
    events = [version_event(version="brain.Event:1")]
    events += [scalar_event("ab"[i % 2], i // 2 - (i // 20_000) * 3_000, float(i)) for i in range(240_000)]
    write_events(tmp_path / "run" / "events.out.tfevents.1.x", events)
    assert (tmp_path / "run" / "events.out.tfevents.1.x").stat().st_size > 8 << 20
    one = plotwick_tb.read_scalars(tmp_path, threads=1)
    assert 0 < len(one) < 240_000
    for threads in (2, 4):
        pd.testing.assert_frame_equal(one, plotwick_tb.read_scalars(tmp_path, threads=threads))
    unpurged = plotwick_tb.read_scalars(tmp_path, purge=False, threads=4)
    assert len(unpurged) == 240_000 and list(unpurged["value"]) == [float(i) for i in range(240_000)]
