"""A file system that fills up while logging: clear errors, nothing lost, nothing torn."""

import contextlib
import errno
import json
import os
import subprocess

import pytest

from robust_helpers import assert_version_record, read_outcomes, run_worker

FSIZE_LIMIT = 200_000
TMPFS_BYTES = 256 * 1024


@contextlib.contextmanager
def small_disk(tmp_path, kind):
    """Yields (log directory, RLIMIT_FSIZE for the writer or 0, the errno expected)."""
    if kind == "rlimit":
        yield tmp_path / "logs", FSIZE_LIMIT, errno.EFBIG
        return
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_BYTES}", "tmpfs", str(mnt)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    try:
        yield mnt / "logs", 0, errno.ENOSPC
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def expected_event(entry):
    """(kind of record, tag, step, value or None) of a logged entry."""
    i = entry["i"]
    if entry["kind"] == "audio":
        return ("summary", f"a{i}", i, None)
    return ("summary", {"scalar": "s", "summary": "u"}[entry["kind"]] + str(i), i, float(i))


def read_back(path):
    outcomes = read_outcomes(path)
    assert not [o for o in outcomes if isinstance(o, tuple)], "the file must read cleanly to its end"
    assert_version_record(outcomes[0])
    return [(e["kind"], e["what"][0]["tag"], e["step"], e["what"][0].get("value")) for e in outcomes[1:]]


@pytest.mark.parametrize("kind", ["rlimit", "tmpfs"])
def test_raise_policy_reports_os_error_and_keeps_every_written_record(tmp_path, kind):
    with small_disk(tmp_path, kind) as (logdir, limit, code):
        r = run_worker("fill_disk", logdir, "raise", limit)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        header, *entries = map(json.loads, r.stdout.splitlines())
        failed = [e for e in entries if "error" in e]
        written = [e for e in entries if "error" not in e]
        assert len(failed) == 12, "the disk never filled up"
        assert {e["error"] for e in failed} == {f"{os.strerror(code)} (os error {code})"}
        assert read_back(header["file"]) == [expected_event(e) for e in written]


@pytest.mark.parametrize("kind", ["rlimit", "tmpfs"])
def test_log_policy_prints_one_line_per_failed_call(tmp_path, kind):
    with small_disk(tmp_path, kind) as (logdir, limit, code):
        r = run_worker("fill_disk", logdir, "log", limit)
        assert r.returncode == 0, r.stderr
        header, *entries = map(json.loads, r.stdout.splitlines())
        assert not [e for e in entries if "error" in e]
        events = read_back(header["file"])
        # The records that made it are the attempted ones, in order, minus the failed calls.
        attempted = iter(expected_event(e) for e in entries)
        assert all(any(ev == a for a in attempted) for ev in events), "records out of order or altered"
        lines = r.stderr.splitlines(keepends=True)
        assert len(lines) == len(entries) - len(events) > 0
        kind_name = {errno.EFBIG: "FileTooLarge", errno.ENOSPC: "StorageFull"}[code]
        expected = (f'error logging to Some("{header["file"]}"): Io(Os {{ code: {code}, kind: {kind_name}, '
                    f'message: "{os.strerror(code)}" }})\n')
        assert set(lines) == {expected}


@pytest.mark.parametrize("kind", ["rlimit", "tmpfs"])
def test_summary_writer_raises_os_error_naming_the_file(tmp_path, kind):
    # plotwick_tb raises what torch's writer and Python's files raise; plotwick's ValueError is above.
    with small_disk(tmp_path, kind) as (logdir, limit, code):
        r = run_worker("fill_disk_tb", logdir, limit)
        assert r.returncode == 0, r.stderr
        header, *entries = map(json.loads, r.stdout.splitlines())
        failed = [e for e in entries if "error" in e]
        written = [e for e in entries if "error" not in e]
        assert len(failed) == 12, "the disk never filled up"
        assert {"audio", "summary"} <= {e["kind"] for e in failed}  # a native add_* and a FileWriter call
        path = header["file"]
        assert {tuple(e["error"]) for e in failed} == {
            ("OSError", code, path, f"[Errno {code}] {os.strerror(code)}: {path!r}")
        }
        assert read_back(path) == [expected_event(e) for e in written]
