"""Out of memory is a MemoryError, and the interpreter goes on: a child
process under RLIMIT_AS reads a large directory, or builds a large
histogram (part of it without the interpreter lock), with too little room."""

import subprocess
import sys
import textwrap

import pytest

from eventfile import record
from tb_helpers import scalar_event

# After its imports and its input, the child lowers its address-space limit
# to what it uses plus HEADROOM megabytes, then makes the call.
CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import pandas
    import plotwick_tb

    def used():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    {setup}
    limit = used() + int(sys.argv[1]) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        {call}
        outcome = "done"
    except MemoryError:
        outcome = "MemoryError"
    # The interpreter still works: allocate and compute a little.
    assert sum(range(1000)) == 499500 and len([0] * 10000) == 10000
    print(outcome)
""")

CASES = {
    "read_scalars": ("path = sys.argv[2]", "plotwick_tb.read_scalars(path, threads=2)"),
    # 100,000 values (built without the interpreter lock) into 4,000,000
    # bins: the edges, the counts and the limits are each 32 MB.
    "add_histogram": ("values = np.random.default_rng(0).random(100_000, dtype=np.float32)\n"
                      "w = plotwick_tb.SummaryWriter(sys.argv[2])",
                      "w.add_histogram('h', values, 1, bins=4_000_000)"),
}


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """About 1,000,000 scalar records (40 MB) in one file."""
    d = tmp_path_factory.mktemp("big")
    rec = record(scalar_event("loss", 1, 0.5).SerializeToString())
    with open(d / "events.out.tfevents.1.h", "wb") as f:
        for _ in range(100):
            f.write(rec * 10_000)
    return d


@pytest.mark.parametrize("case", list(CASES))
def test_too_little_memory_raises_memory_error(case, big_log, tmp_path):
    setup, call = CASES[case]
    script = CHILD.format(setup=setup, call=call)
    target = str(big_log) if case == "read_scalars" else str(tmp_path)
    outcomes = []
    for headroom in (8, 24, 48, 72, 110, 400):
        r = subprocess.run([sys.executable, "-c", script, str(headroom), target], capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, (headroom, r.returncode, r.stderr[-2000:])
        outcomes.append(r.stdout.strip())
    print(case, outcomes)
    assert set(outcomes) <= {"done", "MemoryError"}, outcomes
    # Too little room fails cleanly; enough room succeeds.
    assert outcomes[0] == "MemoryError" and outcomes[-1] == "done", outcomes


def test_a_guess_at_the_result_size_never_fails_a_read_that_fits(tmp_path):
    # The first batch of files is large and every later one holds a record:
    # the result's size guessed from the first batch is far too big for the
    # limit, the result itself is not.
    rec = record(scalar_event("loss", 1, 0.5).SerializeToString())
    for i in range(64):
        (tmp_path / f"run{i:04d}").mkdir()
        (tmp_path / f"run{i:04d}" / "events.out.tfevents.1.h").write_bytes(rec * 5_000)
    for i in range(64, 2_064):
        (tmp_path / f"run{i:04d}").mkdir()
        (tmp_path / f"run{i:04d}" / "events.out.tfevents.1.h").write_bytes(rec)
    call = "df = plotwick_tb.read_scalars(path, threads=2); assert len(df) == 322_000"
    script = CHILD.format(setup="path = sys.argv[2]", call=call)
    r = subprocess.run([sys.executable, "-c", script, "150", str(tmp_path)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "done"
