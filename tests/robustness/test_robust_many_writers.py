"""Many processes, each with several writers, in one log directory at once."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from robust_helpers import WORKERS, assert_version_record, read_outcomes, scalar_of

PROCESSES, WRITERS, COUNT = 8, 4, 10_000


def can_unshare_pid():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("pid_namespaces", [False, True], ids=["plain", "own-pid-namespace"])
def test_writers_started_together_get_distinct_whole_files(tmp_path, pid_namespaces):
    # In their own PID namespaces all processes run as pid 1: with the same
    # host name and second, every one of them computes the same file names,
    # as containers sharing a log directory do.
    if pid_namespaces and not can_unshare_pid():
        pytest.skip("PID namespaces are not available here (needs root or user namespaces)")
    prefix = ["unshare", "--pid", "--fork"] if pid_namespaces else []
    start_at = time.time() + 1.5
    procs = [
        subprocess.Popen(prefix + [sys.executable, WORKERS, "many_writers",
                                   *map(str, (tmp_path, p, WRITERS, COUNT, start_at))],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for p in range(PROCESSES)
    ]
    reports = []
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        reports.append(json.loads(out))
    if pid_namespaces:
        assert {r["pid"] for r in reports} == {1}

    files = sorted(os.listdir(tmp_path))
    assert len(files) == PROCESSES * WRITERS
    assert sorted(os.path.basename(f) for r in reports for f in r["files"]) == files

    for proc, report in enumerate(reports):
        for k, path in enumerate(report["files"]):
            outcomes = read_outcomes(path)
            assert not [o for o in outcomes if isinstance(o, tuple)], path
            assert_version_record(outcomes[0])
            assert [scalar_of(e) for e in outcomes[1:]] == [(f"p{proc}w{k}", float(i), i) for i in range(COUNT)]
