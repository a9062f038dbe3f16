"""python -m plotwick_tb inspect / export."""

import fcntl
import json
import os
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pandas as pd
import pytest

import plotwick_tb
from tb_helpers import frame, scalar_event, tensor, tensor_event, version_event, write_events


@pytest.fixture
def logdir(tmp_path):
    root = tmp_path / "logs"
    write_events(root / "a" / "events.out.tfevents.1.x",
                 [version_event(wall_time=1e9)] + [scalar_event("loss", s, s / 4, wall_time=1e9 + s) for s in range(3)]
                 + [tensor_event("words", 2, tensor(7, string_val=[b"hi"]), plugin="text", wall_time=1e9 + 2.5)])
    recs = write_events(root / "b" / "events.out.tfevents.2.y",
                        [scalar_event("acc", s, s * 2.0, wall_time=2e9 + s) for s in range(5, 9)])
    path = root / "b" / "events.out.tfevents.2.y"
    data = bytearray(path.read_bytes())
    data[recs[1][0] + 3] ^= 1
    path.write_bytes(bytes(data))
    return root


def run(*args, **kw):
    return subprocess.run([sys.executable, "-m", "plotwick_tb", *map(str, args)], capture_output=True, text=True,
                          **kw)


def test_inspect(logdir):
    out = run("inspect", logdir)
    assert out.returncode == 0, out.stderr
    b = logdir / "b" / "events.out.tfevents.2.y"
    second = len(frame(scalar_event("acc", 5, 10.0, wall_time=2e9 + 5).SerializeToString()))
    assert out.stdout.splitlines() == [
        "run a",
        "  files: 1  records: 5  summary values: 4",
        "  steps: 0 .. 2",
        "  wall time: 2001-09-09T01:46:40.000+00:00 .. 2001-09-09T01:46:42.500+00:00",
        "  scalars: 1 tag",
        "    loss  (3 values)",
        "  text: 1 tag",
        "    words  (1 value)",
        "  damaged: 0 files",
        "run b",
        "  files: 1  records: 3  summary values: 3",
        "  steps: 5 .. 8",
        "  wall time: 2033-05-18T03:33:25.000+00:00 .. 2033-05-18T03:33:28.000+00:00",
        "  scalars: 1 tag",
        "    acc  (3 values)",
        "  damaged: 1 file",
        f"    {b}: 1 damaged region, the first at byte {second}: crc mismatch, file: "
        + out.stdout.split("crc mismatch, file: ")[1].splitlines()[0],
    ]


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".jsonl"])
def test_export_round_trips_and_shows_no_bar_off_a_terminal(logdir, tmp_path, suffix):
    target = tmp_path / f"out{suffix}"
    out = run("export", logdir, "-o", target, "--tags", "^(loss|acc)$")
    assert out.returncode == 0
    # No progress bar: stderr is a pipe. The damaged file is reported in one line.
    lines = out.stderr.splitlines()
    assert len(lines) == 2 and lines[1] == f"wrote 6 rows to {target}"
    assert lines[0].startswith(f"warning: {logdir / 'b' / 'events.out.tfevents.2.y'}: 1 damaged region skipped")
    want = plotwick_tb.read_scalars(logdir, on_damage="ignore")
    if suffix == ".parquet":
        got = pd.read_parquet(target)
        pd.testing.assert_frame_equal(got, want)
    else:
        got = pd.read_csv(target) if suffix == ".csv" else pd.read_json(target, lines=True, precise_float=True, dtype=False)
        assert got["tag"].tolist() == want["tag"].tolist() and got["run"].tolist() == want["run"].tolist()
        np.testing.assert_array_equal(got["step"], want["step"])
        np.testing.assert_array_equal(got["value"], want["value"])
        np.testing.assert_array_equal(got["wall_time"], want["wall_time"])


def test_export_other_kinds_and_bad_output(logdir, tmp_path):
    out = run("export", logdir, "--kind", "text", "-o", tmp_path / "t.jsonl")
    assert out.returncode == 0
    rows = [json.loads(line) for line in (tmp_path / "t.jsonl").read_text().splitlines()]
    assert [(r["run"], r["tag"], r["step"], r["text"]) for r in rows] == [("a", "words", 2, "hi")]
    out = run("export", logdir, "-o", tmp_path / "t.xlsx")
    assert out.returncode != 0 and ".csv, .parquet or .jsonl" in out.stderr
    out = run("inspect", tmp_path / "missing")
    assert out.returncode == 1 and "missing" in out.stderr


def test_export_shows_a_bar_on_a_terminal(logdir, tmp_path):
    primary, secondary = pty.openpty()
    # A terminal 80 columns wide (a new pty has none, and tqdm would draw nothing).
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        proc = subprocess.run([sys.executable, "-m", "plotwick_tb", "export", str(logdir), "-o",
                               str(tmp_path / "o.csv")], stdout=subprocess.PIPE, stderr=secondary, timeout=120)
        os.close(secondary)
        secondary = None
        chunks = []
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        if secondary is not None:
            os.close(secondary)
        os.close(primary)
    text = b"".join(chunks).decode(errors="replace")
    assert proc.returncode == 0
    assert "2/2" in text and "file" in text  # tqdm's bar over the two files


def test_tail_prints_new_rows_until_ctrl_c(tmp_path):
    """In a terminal, as a user runs it: rows written after it started appear, filtered; Ctrl-C ends it."""
    import select
    import signal
    import time

    from tb_helpers import frame as record

    root = tmp_path / "logs"
    a = root / "a" / "events.out.tfevents.1.x"
    write_events(a, [scalar_event("loss", 0, 0.5), scalar_event("acc", 0, 0.1)])
    write_events(root / "b" / "events.out.tfevents.1.y", [scalar_event("loss", 0, 9.0)])
    primary, secondary = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "plotwick_tb", "tail", str(root), "--tags", "^loss$",
                             "--runs", "a", "--interval", "0.05"],
                            stdin=secondary, stdout=secondary, stderr=secondary, start_new_session=True,
                            # as in a terminal, whatever this process was started with (a job run in
                            # the background by a shell ignores SIGINT, and its children inherit that)
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    os.close(secondary)
    seen = b""

    def read_until(text, timeout=20.0):
        nonlocal seen
        end = time.monotonic() + timeout
        while text not in seen and time.monotonic() < end:
            ready, _, _ = select.select([primary], [], [], 0.1)
            if ready:
                seen += os.read(primary, 4096)
        assert text in seen, seen

    try:
        read_until(b"a\tloss\t0\t0.5")
        with open(a, "ab") as f:
            f.write(record(scalar_event("acc", 1, 0.2).SerializeToString()))
            f.write(record(scalar_event("loss", 1, 0.25).SerializeToString()))
        read_until(b"a\tloss\t1\t0.25")
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C sends to the terminal's foreground group
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(primary)
    lines = [line for line in seen.decode().splitlines() if line.strip()]
    assert lines == ["a\tloss\t0\t0.5", "a\tloss\t1\t0.25"], lines
