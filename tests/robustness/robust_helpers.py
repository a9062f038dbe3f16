import os
import subprocess
import sys

import pytest

WORKERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workers.py")


def worker(*args, **kwargs):
    """Starts `workers.py` with `args` (as text) in a new process."""
    return subprocess.Popen([sys.executable, WORKERS, *map(str, args)], **kwargs)


def run_worker(*args, timeout=600, **kwargs):
    """Runs `workers.py` with `args` to the end; returns the CompletedProcess."""
    return subprocess.run([sys.executable, WORKERS, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def read_outcomes(path):
    """Every outcome of one pass over an event file: event dicts, and ValueError texts as ("error", text)."""
    import plotwick

    out = []
    it = iter(plotwick.EventReader(path))
    for _ in range(10_000_000):
        try:
            out.append(next(it))
        except StopIteration:
            return out
        except ValueError as e:
            out.append(("error", str(e)))
    pytest.fail("iteration did not end")


def scalar_of(event):
    """(tag, value, step) of a scalar event dict."""
    assert event["kind"] == "summary", event
    (value,) = event["what"]
    return value["tag"], value["value"], event["step"]


def assert_version_record(event):
    assert event["kind"] == "file_version" and event["file_version"] == "brain.Event:2", event
