"""SummaryWriter at fsspec URLs: events in sealed segments, each stored as one new event file,
read back by plotwick_tb and by TensorBoard's own loader (S3 served by moto on 127.0.0.1)."""

import json
import multiprocessing
import os
import struct
import subprocess
import sys
import time
import warnings
from pathlib import Path

import fsspec
import numpy as np
import pytest

import plotwick
import plotwick_tb

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import eventfile as ef  # noqa: E402


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def log_some(w, steps=range(5)):
    for s in steps:
        w.add_scalar("loss", 1.0 / (s + 1), s)
    w.add_histogram("h", np.linspace(-1, 1, 50), 2)
    w.add_image("img", np.zeros((3, 4, 4), dtype=np.uint8), 2)


def segments(url):
    fs, root = fsspec.core.url_to_fs(url)
    return fs, sorted(p for p in fs.find(root) if "tfevents" in p.rsplit("/", 1)[-1])


def first_event(data: bytes) -> dict:
    """The first record of an event file's bytes, decoded by plotwick.EventReader."""
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".tfevents") as f:
        f.write(data)
        f.flush()
        return next(iter(plotwick.EventReader(f.name)))


@pytest.fixture
def url(request, tmp_path, s3_endpoint_lazy):
    scheme = request.param
    if scheme == "memory":
        yield f"memory://{tmp_path.name}/run"
        fsspec.filesystem("memory").rm(f"/{tmp_path.name}", recursive=True)
    elif scheme == "file":
        yield f"file://{tmp_path}/logs/run"
    else:
        s3_endpoint_lazy()
        fsspec.filesystem("s3").makedirs("bucket", exist_ok=True)
        yield "s3://bucket/logs/run"


@pytest.fixture
def s3_endpoint_lazy(request):
    return lambda: request.getfixturevalue("s3_endpoint")


@pytest.mark.parametrize("url", ["memory", "file", "s3"], indirect=True)
def test_segments_at_each_scheme_read_back_by_us_and_tensorboard(url, tmp_path):
    cwd = os.getcwd()
    os.chdir(tmp_path)  # a URL mistaken for a path would make a folder here
    try:
        w = plotwick_tb.SummaryWriter(url, flush_secs=600)
        log_some(w, range(3))
        assert segments(url)[1] == []  # nothing stored before the first seal
        w.flush()
        log_some(w, range(3, 6))
        w.close()
    finally:
        os.chdir(cwd)
    assert sorted(os.listdir(tmp_path)) == (["logs"] if url.startswith("file") else [])
    fs, paths = segments(url)
    assert len(paths) == 2
    for p in paths:  # each a whole event file of its own
        assert first_event(fs.cat_file(p))["file_version"] == "brain.Event:2"
    df = plotwick_tb.read_scalars(url)
    assert set(df["run"]) == {"."}
    assert df["step"].tolist() == list(range(6))
    assert df["value"].tolist() == [f32(1.0 / (s + 1)) for s in range(6)]
    assert len(plotwick_tb.read_histograms(url)) == 2 and len(plotwick_tb.read_images(url)) == 2
    if url.startswith("memory"):
        return  # another process's memory: TensorBoard cannot see it
    # In a process of its own: TensorBoard's file systems read their settings (S3_ENDPOINT) on import.
    got = subprocess.run([sys.executable, "-c", TB_READ, url.replace("file://", "")], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout
    assert json.loads(got) == {"loss": [[s, f32(1.0 / (s + 1))] for s in range(6)], "h": [2, 2], "img": 2}


TB_READ = """
import json, sys
from tensorboard.backend.event_processing.event_accumulator import EventAccumulator
acc = EventAccumulator(sys.argv[1], size_guidance={"scalars": 0, "histograms": 0, "images": 0})
acc.Reload()
print(json.dumps({"loss": [[e.step, e.value] for e in acc.Scalars("loss")],
                  "h": [e.step for e in acc.Histograms("h")], "img": len(acc.Images("img"))}))
"""


def test_sealed_on_size_on_timer_and_in_write_order(tmp_path):
    url = f"file://{tmp_path}/run"
    w = plotwick_tb.SummaryWriter(url, flush_secs=1, segment_bytes=2000)
    for s in range(200):
        w.add_scalar("x", float(s), s)
    fs, by_size = segments(url)
    assert len(by_size) >= 3  # sealed by size while logging, no flush called
    assert all(len(fs.cat_file(p)) < 2000 + 100 for p in by_size)
    w.add_scalar("x", 200.0, 200)
    deadline = time.monotonic() + 10
    while len(segments(url)[1]) == len(by_size) and time.monotonic() < deadline:
        time.sleep(0.1)
    _, timed = segments(url)
    assert len(timed) == len(by_size) + 1  # sealed by the timer, with no call
    steps = []
    for p in timed:  # names sort in write order
        steps += [e["step"] for e in plotwick.EventReader(p.replace("file://", "")) if e["what"]]
    assert steps == list(range(201))
    w.close()
    assert segments(url)[1] == timed  # nothing new: no empty segment stored


@pytest.mark.parametrize("on_error", ["raise", "log"])
def test_a_failed_store_keeps_its_segment_for_the_next_try(tmp_path, on_error):
    root = tmp_path / "run"
    w = plotwick_tb.SummaryWriter(f"file://{root}", flush_secs=600, on_error=on_error)
    w.add_scalar("x", 1.0, 1)
    root.rmdir()
    root.write_bytes(b"")  # the store refuses: its folder is a file now
    if on_error == "raise":
        with pytest.raises(OSError):
            w.flush()
    else:
        with pytest.warns(RuntimeWarning, match="kept and stored with the next segment"):
            w.flush()
    w.add_scalar("x", 2.0, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # warned once only
        if on_error == "raise":
            with pytest.raises(OSError):
                w.flush()
        else:
            w.flush()
    root.unlink()
    root.mkdir()
    w.close()
    df = plotwick_tb.read_scalars(root)
    assert df["step"].tolist() == [1, 2] and len(os.listdir(root)) == 2


def test_urls_without_a_file_system_write_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="nosuch://"):
        plotwick_tb.SummaryWriter("nosuch://bucket/run")
    assert os.listdir(tmp_path) == []
    w = plotwick_tb.SummaryWriter("runs/local")  # a relative path stays a local directory
    w.add_scalar("x", 1.0, 1)
    assert (tmp_path / "runs" / "local").is_dir()
    w.close()
    u = plotwick_tb.SummaryWriter(f"memory://{tmp_path.name}/e")
    with pytest.raises(NotImplementedError, match="local log dir"):
        u.add_embedding(np.zeros((2, 3)))


def _child_logs(url):
    import plotwick_tb as tb  # noqa: F401 - the forked child's own writer

    _FORKED.add_scalar("x", 100.0, 100)
    _FORKED.close()


_FORKED = None


def test_a_forked_child_stores_its_own_segments_only(tmp_path):
    global _FORKED
    url = f"file://{tmp_path}/run"
    _FORKED = w = plotwick_tb.SummaryWriter(url, flush_secs=600)
    w.add_scalar("x", 1.0, 1)  # pending in the parent when it forks
    p = multiprocessing.get_context("fork").Process(target=_child_logs, args=(url,))
    p.start()
    p.join(30)
    assert p.exitcode == 0
    w.add_scalar("x", 2.0, 2)
    w.close()
    df = plotwick_tb.read_scalars(tmp_path / "run")
    assert sorted(df["step"].tolist()) == [1, 2, 100]  # the parent's step 1 stored once
    assert len(segments(url)[1]) == 2


def test_a_writer_never_closed_stores_its_segment_at_exit(s3_endpoint):
    fsspec.filesystem("s3").makedirs("bucket", exist_ok=True)
    child = f"""
import fsspec, plotwick_tb
fsspec.config.conf["s3"] = {{"endpoint_url": "{s3_endpoint}", "key": "testing", "secret": "testing"}}
w = plotwick_tb.SummaryWriter("s3://bucket/never-closed", flush_secs=600)
for i in range(5):
    w.add_scalar("x", float(i), i)
"""
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and "Warning" not in proc.stderr, proc.stderr
    assert plotwick_tb.read_scalars("s3://bucket/never-closed")["step"].tolist() == [0, 1, 2, 3, 4]


def test_a_segmented_run_is_one_run_to_follow_summary_reader_and_the_cli(tmp_path):
    w = plotwick_tb.SummaryWriter(f"file://{tmp_path}/run", flush_secs=600)
    with plotwick_tb.follow(tmp_path) as f:
        polled = []
        for s in range(9):
            w.add_scalar("x", float(s), s)
            if s % 3 == 2:
                w.flush()
                polled += f.poll()["step"].tolist()
    w.close()
    assert len(segments(f"file://{tmp_path}/run")[1]) == 3
    assert polled == list(range(9))
    df = plotwick_tb.SummaryReader(str(tmp_path)).scalars
    assert df["step"].tolist() == list(range(9)) and set(df["tag"]) == {"x"}
    out = subprocess.run([sys.executable, "-m", "plotwick_tb", "inspect", str(tmp_path)], capture_output=True,
                         text=True, check=True).stdout
    assert [line for line in out.splitlines() if line.startswith("run ")] == ["run run"]
    assert "files: 3" in out and "steps: 0 .. 8" in out
