"""EventWriter construction, its attributes, and the two error policies
against real write failures."""

import os
import re
import socket
import subprocess
import sys
import textwrap

import pytest

import plotwick
from module_helpers import file_size, read_all


def test_new_logdir_is_created_with_one_event_file(tmp_path):
    d = str(tmp_path / "a" / "b" / "c")
    w = plotwick.EventWriter(d)
    assert w.logdir == d
    assert os.listdir(d) == [os.path.basename(w.filename)]
    assert os.path.dirname(w.filename) == d
    name = os.path.basename(w.filename)
    m = re.fullmatch(r"events\.out\.tfevents\.(\d{10,})\.(.+)\.(\d+)\.(\d+)", name)
    assert m and m.group(2) == socket.gethostname() and int(m.group(3)) == os.getpid()
    (first,) = read_all(w.filename)
    assert first["kind"] == "file_version" and first["file_version"] == "brain.Event:2"


def test_writers_in_one_process_get_increasing_counters(tmp_path):
    names = [os.path.basename(plotwick.EventWriter(str(tmp_path)).filename) for _ in range(3)]
    counters = [int(n.rsplit(".", 1)[1]) for n in names]
    assert counters == sorted(counters) and len(set(counters)) == 3


@pytest.mark.parametrize("logdir", ["rel/dir/", "rel/dir", "./x/../y", ""])
def test_logdir_is_kept_as_passed(tmp_path, monkeypatch, logdir):
    monkeypatch.chdir(tmp_path)
    w = plotwick.EventWriter(logdir)
    assert w.logdir == logdir
    assert os.path.dirname(w.filename) == logdir.rstrip("/")
    assert "//" not in w.filename and os.path.isfile(w.filename)


def test_flush_does_nothing_observable(writer):
    writer.add_scalar("x", 1.0)
    before = file_size(writer)
    assert writer.flush() is None
    assert file_size(writer) == before


@pytest.mark.parametrize("on_error", ["Log", "RAISE", " raise", "raise ", "", "warn"])
def test_invalid_on_error_leaves_a_version_only_file(tmp_path, capfd, on_error):
    d = tmp_path / "run"
    with pytest.raises(ValueError) as e:
        plotwick.EventWriter(str(d), on_error)
    assert str(e.value) == f"on_error can only be 'raise' or 'log', got '{on_error}'"
    (name,) = os.listdir(d)
    assert [ev["kind"] for ev in read_all(str(d / name))] == ["file_version"]
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("on_error", ["raise", "log", "invalid"])
def test_create_failure_is_raised_under_every_policy(tmp_path, capfd, on_error):
    f = tmp_path / "plain"
    f.write_bytes(b"")
    with pytest.raises(ValueError) as e:
        plotwick.EventWriter(str(f), on_error=on_error)
    assert str(e.value) == f'"{os.path.realpath(f)}" is not a directory'
    with pytest.raises(ValueError, match="^file name contained an unexpected NUL byte$"):
        plotwick.EventWriter(str(tmp_path / "a\0b"), on_error)
    assert capfd.readouterr() == ("", "")
    assert sorted(os.listdir(tmp_path)) == ["plain"]


# A child process whose file size limit makes every further write fail with
# EFBIG (SIGXFSZ ignored), writing through sys.stderr replaced so that the
# log line can only have gone to descriptor 2 directly.
CHILD = textwrap.dedent(
    """
    import io, os, resource, signal, sys
    import plotwick

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    logdir, policy, by_keyword = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    w = plotwick.EventWriter(logdir=logdir, on_error=policy) if by_keyword else plotwick.EventWriter(logdir, policy)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(w.filename), hard))
    sys.stderr = io.StringIO()
    for call in (lambda: w.add_scalar("x", 1.0, 3), lambda: w.add_audio("a", [0.5] * 100, 8000)):
        try:
            print("returned", call())
        except ValueError as e:
            print("ValueError", e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    w.add_scalar("after", 2.0)
    print([e["what"][0]["tag"] for e in plotwick.EventReader(w.filename) if e["what"]])
    print(w.filename)
    print(repr(sys.stderr.getvalue()))
    """
)


def run_child(tmp_path, policy, by_keyword):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "run"), policy, "1" if by_keyword else "0"],
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout.splitlines(), out.stderr


def test_raise_policy_raises_the_display_text(tmp_path):
    lines, stderr = run_child(tmp_path, "raise", by_keyword=False)
    text = f"ValueError {os.strerror(27)} (os error 27)"
    assert lines[:3] == [text, text, "['after']"]
    assert stderr == "" and lines[4] == "''"


@pytest.mark.parametrize("by_keyword", [False, True])
def test_log_policy_prints_one_line_per_failure_and_returns_none(tmp_path, by_keyword):
    lines, stderr = run_child(tmp_path, "log", by_keyword)
    assert lines[:3] == ["returned None", "returned None", "['after']"]
    filename = lines[3]
    line = f'error logging to Some("{filename}"): Io(Os {{ code: 27, kind: FileTooLarge, message: "{os.strerror(27)}" }})\n'
    assert stderr == line * 2
    assert lines[4] == "''"  # nothing went through sys.stderr
