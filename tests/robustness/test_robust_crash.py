"""A writer killed with SIGKILL loses nothing whose call returned."""

import os
import random
import select
import signal
import struct
import time

from robust_helpers import assert_version_record, read_outcomes, scalar_of, worker
from workers import scalar

REPETITIONS = 50


def run_and_kill(logdir, delay):
    """Starts a crash_writer, kills it `delay` seconds after it created its file.

    Returns (file name, indices of the calls that returned).
    """
    r, w = os.pipe()
    child = worker("crash_writer", logdir, w, pass_fds=(w,))
    os.close(w)
    data = b""
    deadline = time.monotonic() + 60
    while b"\n" not in data:
        assert time.monotonic() < deadline, "writer did not start"
        select.select([r], [], [], 1)
        chunk = os.read(r, 1 << 16)
        assert chunk, "writer exited before creating its file"
        data += chunk
    kill_at = time.monotonic() + delay
    while (left := kill_at - time.monotonic()) > 0:
        if select.select([r], [], [], left)[0]:
            chunk = os.read(r, 1 << 20)
            assert chunk, "writer died before it was killed"
            data += chunk
    child.send_signal(signal.SIGKILL)
    child.wait()
    while chunk := os.read(r, 1 << 20):
        data += chunk
    os.close(r)
    name, _, reports = data.partition(b"\n")
    # A report cut by the kill is not a report.
    reports = reports[: len(reports) // 8 * 8]
    return name.decode(), [i for (i,) in struct.iter_unpack("<Q", reports)]


def test_sigkill_at_random_moments_loses_no_returned_call(tmp_path):
    seed = int(os.environ.get("PLOTWICK_CRASH_SEED", "20261215"))
    rnd = random.Random(seed)
    totals = []
    for rep in range(REPETITIONS):
        logdir = tmp_path / f"run{rep}"
        path, returned = run_and_kill(str(logdir), rnd.uniform(0.0, 0.25))
        assert returned == list(range(len(returned))), f"seed {seed} rep {rep}: reports out of order"

        outcomes = read_outcomes(path)
        errors = [o for o in outcomes if isinstance(o, tuple)]
        events = [o for o in outcomes if not isinstance(o, tuple)]
        # The file ends cleanly, or with one torn last record as the reader reports it.
        assert errors in ([], [("error", "failed to fill whole buffer")]), f"seed {seed} rep {rep}: {errors}"
        assert not errors or isinstance(outcomes[-1], tuple)
        assert_version_record(events[0])
        written = events[1:]
        # Every returned call is in the file; at most the one call in flight
        # at the kill may have reached the file without being reported.
        assert len(returned) <= len(written) <= len(returned) + 1, f"seed {seed} rep {rep}"
        for i, event in enumerate(written):
            tag, value, step = scalar(i)
            assert scalar_of(event) == (tag, value, step), f"seed {seed} rep {rep} event {i}"
        totals.append(len(returned))
    # The kills landed while the writers were logging, not all before.
    assert sum(1 for n in totals if n > 0) >= REPETITIONS // 2, totals
