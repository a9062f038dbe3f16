"""A reader following a file that another process is still writing."""

import os
import random
import time

import plotwick
import pytest

from robust_helpers import assert_version_record, read_outcomes, worker

TORN = "failed to fill whole buffer"


def follow(it, writer_done):
    """Reads until the writer is done and the file is drained.

    Calls next() again after StopIteration and after a torn record; returns
    (events, number of StopIterations, number of torn records met).
    """
    events, stops, torn = [], 0, 0
    while True:
        done = writer_done()
        try:
            events.append(next(it))
        except StopIteration:
            stops += 1
            if done:
                return events, stops, torn
        except ValueError as e:
            assert str(e) == TORN, f"after {len(events)} events"
            torn += 1


def check_sequence(events, count):
    assert_version_record(events[0])
    got = [(e["step"], e["what"][0]["tag"], e["what"][0].get("value")) for e in events[1:]]
    assert got == [(i, f"a{i}", None) if i % 5 == 0 else (i, f"s{i}", float(i)) for i in range(count)]


@pytest.mark.parametrize("seed", [1, 2])
def test_reader_follows_a_live_writer_process(tmp_path, seed):
    count = 1500
    name_file = str(tmp_path / "name")
    child = worker("live_writer", name_file, count, seed)
    deadline = time.monotonic() + 60
    while not os.path.exists(name_file):
        assert child.poll() is None and time.monotonic() < deadline, "writer did not start"
        time.sleep(0.001)
    it = iter(plotwick.EventReader(open(name_file).read()))

    events, stops, torn = follow(it, lambda: child.poll() is not None)
    assert child.returncode == 0
    check_sequence(events, count)
    assert stops > 1, "the reader never caught up with the writer"
    print(f"seed {seed}: {len(events)} events, {stops} StopIterations, {torn} torn records met")


def test_file_copied_in_pieces_reads_each_record_once(tmp_path):
    # The same as above, made deterministic: a finished file is appended to a
    # new one in random small pieces, with the reader asked after each piece.
    w = plotwick.EventWriter(str(tmp_path / "src"))
    for i in range(60):
        if i % 5 == 0:
            w.add_audio(f"a{i}", [0.5] * (i * 13), 8000, i)
        else:
            w.add_scalar(f"s{i}", float(i), i)
    data = open(w.filename, "rb").read()
    rnd = random.Random(7)
    dst = tmp_path / "copy"
    dst.write_bytes(b"")
    it = iter(plotwick.EventReader(str(dst)))
    events, torn, pos = [], 0, 0
    with open(dst, "ab", buffering=0) as f:
        while pos < len(data):
            piece = rnd.choice([1, 2, 3, 5, 8, 13, 40, 200])
            f.write(data[pos:pos + piece])
            pos += piece
            while True:
                try:
                    events.append(next(it))
                except StopIteration:
                    break
                except ValueError as e:
                    assert str(e) == TORN
                    torn += 1
    with pytest.raises(StopIteration):
        next(it)
    check_sequence(events, 60)
    assert events == read_outcomes(w.filename)
    assert torn > 0
