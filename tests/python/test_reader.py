"""EventReader and EventIter: the dict form of every kind of event, the
reader's errors and texts, and where reading resumes after each outcome.
Files are crafted with the pure-Python helper in eventfile.py."""

import os
import struct

import pytest

import plotwick
from module_helpers import read_all
from eventfile import event, f_bytes, f_float, f_varint, masked_crc, record, summary

BASE = [("wall_time", 0.0), ("step", 0), ("source_metadata", None)]


def write(tmp_path, *payloads, name="events"):
    path = tmp_path / name
    path.write_bytes(b"".join(record(p) for p in payloads))
    return str(path)


def value(tag=b"", node=b"", member=b""):
    out = f_bytes(1, tag) if tag else b""
    out += member
    if node:
        out += f_bytes(7, node)
    return out


@pytest.mark.parametrize(
    "payload, items",
    [
        (b"", BASE + [("what", [])]),
        (event(1.5, -3, source_writer="tbx"), [("wall_time", 1.5), ("step", -3), ("source_metadata", "tbx"), ("what", [])]),
        (event(source_writer=""), [("wall_time", 0.0), ("step", 0), ("source_metadata", ""), ("what", [])]),
        (event(what=f_bytes(3, "brain.Event:2")), BASE + [("kind", "file_version"), ("file_version", "brain.Event:2"), ("what", [])]),
        (event(what=f_bytes(4, b"\x00\xff")), BASE + [("kind", "graph_def"), ("graph_def", b"\x00\xff"), ("what", [])]),
        (event(what=f_bytes(9, b"\x01")), BASE + [("kind", "meta_graph_def"), ("meta_graph_def", b"\x01"), ("what", [])]),
        (
            event(what=f_bytes(6, f_varint(1, 30) + f_bytes(2, "hi"))),
            BASE + [("kind", "log_message"), ("level", 30), ("message", "hi"), ("what", [])],
        ),
        (event(what=f_bytes(6, b"")), BASE + [("kind", "log_message"), ("level", 0), ("message", ""), ("what", [])]),
        (
            event(what=f_bytes(7, f_varint(1, 7) + f_bytes(2, "ckpt") + f_bytes(3, "m"))),
            BASE + [("kind", "session_log"), ("status", 7), ("msg", "m"), ("checkpoint_path", "ckpt"), ("what", [])],
        ),
        (
            event(what=f_bytes(8, f_bytes(1, "t") + f_bytes(2, b"\x01\x02\xff"))),
            BASE + [("kind", "tagged_run_metadata"), ("tag", "t"), ("run_metadata", [1, 2, 255]), ("what", [])],
        ),
        (event(what=summary()), BASE + [("kind", "summary"), ("what", [])]),
        (
            event(2.5, 4, what=summary(value(b"x", member=f_float(2, 1.0))), source_writer="tbx"),
            [("wall_time", 2.5), ("step", 4), ("source_metadata", "tbx"), ("kind", "summary"),
             ("what", [{"tag": "x", "node_name": "", "value": 1.0}])],
        ),
        (
            event(what=summary(value(b"loss", member=f_float(2, 0.1)))),
            BASE + [("kind", "summary"), ("what", [{"tag": "loss", "node_name": "", "value": 0.10000000149011612}])],
        ),
    ],
)
def test_event_dicts(tmp_path, payload, items):
    (d,) = read_all(write(tmp_path, payload))
    assert list(d.items()) == items
    assert [type(v) for v in d.values()] == [type(v) for _, v in items]


def test_summary_value_members(tmp_path):
    members = [
        (f_float(2, -2.5), -2.5),
        (b"", None),  # no member: "value" is None
        (f_bytes(3, b"old"), "absent"),
        (f_bytes(4, f_varint(1, 2)), "absent"),  # image
        (f_bytes(5, b""), "absent"),  # histo
        (f_bytes(6, f_bytes(5, "audio/wav")), "absent"),  # audio
        (f_bytes(8, b""), "absent"),  # tensor
    ]
    payload = event(what=summary(*(value(b"t%d" % i, b"n", m) for i, (m, _) in enumerate(members))))
    (d,) = read_all(write(tmp_path, payload))
    assert len(d["what"]) == len(members)
    for i, (got, (_, want)) in enumerate(zip(d["what"], members)):
        expected = {"tag": f"t{i}", "node_name": "n"}
        if want != "absent":
            expected["value"] = want
        assert list(got.items()) == list(expected.items())


def test_tags_repeated_across_many_events(tmp_path):
    # More distinct tags than the reader keeps str objects for, long ones,
    # non-ASCII ones and prefixes of each other, each seen several times.
    tags = [f"t{i}" for i in range(300)] + ["", "t", "é/ü", "x" * 129, "x" * 128, "x" * 130]
    order = tags * 3 + tags[::-1]
    payloads = [event(step=i, what=summary(value(t.encode(), member=f_float(2, 1.0)))) for i, t in enumerate(order)]
    got = read_all(write(tmp_path, *payloads))
    assert [d["what"][0]["tag"] for d in got] == order


def test_metadata_is_not_rendered(tmp_path):
    meta = f_bytes(9, f_bytes(1, f_bytes(1, "scalars")) + f_bytes(2, "shown"))
    (d,) = read_all(write(tmp_path, event(what=summary(value(b"x", member=f_float(2, 1.0)) + meta))))
    assert d["what"] == [{"tag": "x", "node_name": "", "value": 1.0}]


def test_written_events_read_back(writer):
    writer.add_scalar("loss", 0.1, 5)
    writer.add_scalar("neg", -2.0, -7)
    writer.add_audio("clip", [0.0, 0.5], 16000, 9)
    version, loss, neg, clip = read_all(writer.filename)
    assert [(k, v) for k, v in version.items() if k != "wall_time"] == [
        ("step", 0), ("source_metadata", None), ("kind", "file_version"), ("file_version", "brain.Event:2"), ("what", [])
    ]
    assert (loss["step"], loss["kind"], loss["what"]) == (5, "summary", [{"tag": "loss", "node_name": "", "value": 0.10000000149011612}])
    assert (neg["step"], neg["what"][0]["value"]) == (-7, -2.0)
    assert (clip["step"], clip["what"]) == (9, [{"tag": "clip", "node_name": ""}])
    times = [e["wall_time"] for e in (version, loss, neg, clip)]
    assert times == sorted(times) and times[0] > 1e9


def test_iteration_is_repeatable_and_iterators_independent(tmp_path):
    path = write(tmp_path, event(step=1), event(step=2), event(step=3))
    reader = plotwick.EventReader(path)
    assert read_all(path) == list(reader) == list(reader)
    a, b = iter(reader), iter(reader)
    assert iter(a) is a
    assert [next(a)["step"], next(a)["step"], next(b)["step"], next(a)["step"]] == [1, 2, 1, 3]


def test_empty_file_yields_nothing(tmp_path):
    assert read_all(write(tmp_path)) == []


def test_long_record_then_short(tmp_path):
    big = event(step=1, what=f_bytes(4, os.urandom(1 << 20)))
    path = write(tmp_path, big, event(step=2), big)
    assert [e["step"] for e in read_all(path)] == [1, 2, 1]


# ---- the regular-file check and opening ----


def test_not_a_file(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    for path in [tmp_path / "missing", tmp_path, fifo, tmp_path / "dangling"]:
        with pytest.raises(ValueError) as e:
            plotwick.EventReader(str(path))
        assert str(e.value) == f'"{path}" is not a file'


@pytest.mark.parametrize(
    "name, shown",
    [("a\0b", "a\\0b"), ("q\"'\\", "q\\\"\\'\\\\"), ("tab\tnl\n", "tab\\tnl\\n"), ("ü", "ü")],
)
def test_not_a_file_text_shows_the_path_debug_form(tmp_path, name, shown):
    with pytest.raises(ValueError) as e:
        plotwick.EventReader(f"{tmp_path}/{name}")
    assert str(e.value) == f'"{tmp_path}/{shown}" is not a file'


def test_symlink_to_event_file_is_read_through(tmp_path):
    path = write(tmp_path, event(step=4))
    link = tmp_path / "link"
    link.symlink_to(path)
    assert [e["step"] for e in plotwick.EventReader(str(link))] == [4]


def test_file_deleted_after_construction(tmp_path):
    path = write(tmp_path, event())
    reader = plotwick.EventReader(path)
    os.remove(path)
    with pytest.raises(FileNotFoundError) as e:
        iter(reader)
    assert str(e.value) == f"{os.strerror(2)} (os error 2)"
    assert (e.value.errno, e.value.strerror, e.value.filename) == (None, None, None)


def test_other_open_errors_are_plain_oserror(tmp_path):
    path = write(tmp_path, event())
    reader = plotwick.EventReader(path)
    os.remove(path)
    os.symlink(path, path)  # a link to itself: ELOOP
    with pytest.raises(OSError) as e:
        iter(reader)
    assert type(e.value) is OSError and str(e.value) == f"{os.strerror(40)} (os error 40)"


def test_relative_path_resolves_at_each_iteration(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    write(tmp_path / "a", event(step=1), name="ev")
    write(tmp_path / "b", event(step=2), name="ev")
    monkeypatch.chdir(tmp_path / "a")
    reader = plotwick.EventReader("ev")
    monkeypatch.chdir(tmp_path / "b")
    assert [e["step"] for e in reader] == [2]


def test_read_error_after_open(tmp_path):
    path = write(tmp_path, event())
    reader = plotwick.EventReader(path)
    os.remove(path)
    os.mkdir(path)  # opening a directory read-only succeeds; reading it fails
    it = iter(reader)
    with pytest.raises(ValueError) as e:
        next(it)
    assert str(e.value) == f"{os.strerror(21)} (os error 21)"


# ---- damaged records and resuming ----

A, B, C = event(step=1, what=summary(value(b"loss", member=f_float(2, 1.0)))), event(step=2), event(step=3)


def outcomes(it, n):
    """The next n outcomes: a step number, an error text, or "end"."""
    out = []
    for _ in range(n):
        try:
            out.append(next(it)["step"])
        except StopIteration as stop:
            assert stop.value is None
            out.append("end")
        except ValueError as e:
            out.append(str(e))
    return out


def test_payload_checksum_mismatch_then_next_record(tmp_path):
    bad = bytearray(record(A))
    tag_at = 12 + A.index(b"loss")
    bad[tag_at + 1] ^= 0x1F  # "loss" -> "lpss": still decodes
    stored = struct.unpack_from("<I", bad, len(bad) - 4)[0]
    computed = masked_crc(bytes(bad[12:-4]))
    path = tmp_path / "f"
    path.write_bytes(record(C) + bytes(bad) + record(B))
    it = iter(plotwick.EventReader(str(path)))
    assert outcomes(it, 4) == [3, f"crc mismatch, file: {stored} computed: {computed}", 2, "end"]


def test_length_checksum_mismatch_text(tmp_path):
    bad = bytearray(record(A))
    bad[0] ^= 0x01
    stored = struct.unpack_from("<I", bad, 8)[0]
    path = tmp_path / "f"
    path.write_bytes(record(B) + bytes(bad))
    it = iter(plotwick.EventReader(str(path)))
    assert outcomes(it, 2) == [2, f"crc mismatch, file: {stored} computed: {masked_crc(bytes(bad[:8]))}"]


@pytest.mark.parametrize(
    "payload, text",
    [
        (b"\x0a\x00", "failed to decode Protobuf message: Event.wall_time: invalid wire type: LengthDelimited (expected SixtyFourBit)"),
        (
            event(what=summary(f_bytes(6, b"\x0d\x00\x00"))),
            "failed to decode Protobuf message: Audio.sample_rate: Value.value: Summary.value: Event.what: buffer underflow",
        ),
        (event(what=f_bytes(3, b"\xff")), "failed to decode Protobuf message: Event.what: invalid string value: data is not UTF-8 encoded"),
    ],
)
def test_undecodable_payload_text(tmp_path, payload, text):
    it = iter(plotwick.EventReader(write(tmp_path, B, payload)))
    assert outcomes(it, 2) == [2, text]


FULL = record(A) + record(B)
SECOND = len(record(A))


@pytest.mark.parametrize(
    "cut, expected",
    [
        (SECOND, [1, "end", "end"]),
        (SECOND + 1, [1, "end", "end"]),  # inside the length field: a silent end
        (SECOND + 7, [1, "end", "end"]),
        (SECOND + 8, [1, "failed to fill whole buffer", "end"]),  # the length checksum
        (SECOND + 13, [1, "failed to fill whole buffer", "end"]),  # the payload
        (len(FULL) - 1, [1, "failed to fill whole buffer", "end"]),  # the payload checksum
    ],
)
def test_truncated_last_record(tmp_path, cut, expected):
    path = tmp_path / "f"
    path.write_bytes(FULL[:cut])
    assert outcomes(iter(plotwick.EventReader(str(path))), 3) == expected


def test_iterator_reads_on_after_the_file_grows(writer):
    it = iter(plotwick.EventReader(writer.filename))
    assert outcomes(it, 3)[1:] == ["end", "end"]
    writer.add_scalar("x", 1.0, 10)
    writer.add_scalar("y", 2.0, 11)
    assert outcomes(it, 4) == [10, 11, "end", "end"]
