"""Resident memory stays flat over a million calls of each entry point, and an
untrusted length field never sizes an allocation."""

import json
import os

import plotwick
import pytest

from robust_helpers import run_worker

import eventfile

CALLS = int(os.environ.get("PLOTWICK_MEMORY_CALLS", "1000000"))
# A leak of a single byte per call would show as about 1 MiB.
GROWTH_LIMIT_KIB = 1024

ENTRY_POINTS = [
    "add_scalar", "add_audio", "flush", "logdir", "filename", "next",
    # failing calls: a conversion error, a write refused by the OS under each
    # policy, a constructor that fails, records that fail their checksum
    "add_scalar_bad_type", "write_failure_raise", "write_failure_log", "create_failure", "next_crc_error",
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_resident_memory_stays_flat(tmp_path, entry):
    r = run_worker("memory", entry, CALLS, tmp_path)
    assert r.returncode == 0, r.stderr
    figures = json.loads(r.stdout)
    print(figures)
    assert figures["rss_after_kib"] - figures["rss_before_kib"] < GROWTH_LIMIT_KIB, figures


@pytest.mark.parametrize("length", [2**62, 2**40, 2**31 + 7, 10**9])
def test_length_field_is_not_trusted_for_memory(tmp_path, length):
    # A length that passes its checksum, in a file far shorter than it.
    w = plotwick.EventWriter(str(tmp_path))
    with open(w.filename, "ab") as f:
        f.write(eventfile.header(length) + bytes(range(100)))
    r = run_worker("huge_length", w.filename)
    assert r.returncode == 0, r.stderr
    figures = json.loads(r.stdout)
    print(figures)
    assert figures["outcomes"] == ["file_version", "ValueError: failed to fill whole buffer",
                                   "StopIteration", "StopIteration"]
    assert figures["peak_kib"] - figures["rss_before_kib"] < 4096, figures
