"""Damaged files: every on_damage mode, and every intact record read after any damage."""

import os
import warnings

import plotwick
import pytest

import plotwick_tb
from tb_helpers import frame, scalar_event, version_event, write_events

N = 40


def events(seed):
    return [version_event()] + [scalar_event(f"t{i % 3}", i, float(seed * 1000 + i)) for i in range(1, N)]


def flip(data, at, bit=0):
    b = bytearray(data)
    b[at] ^= 1 << bit
    return bytes(b)


# Each damage: (records) -> (bytes, indices of the records lost, offset of the
# first damage or None when the file is not damaged at all).
def payload_bit(r):
    off, rec = r[10]
    return flip(b"".join(x for _, x in r), off + 12 + 5, 3), {10}, off


def length_bit(r):
    off, rec = r[10]
    return flip(b"".join(x for _, x in r), off + 1, 0), {10}, off


def length_crc_bit(r):
    off, rec = r[10]
    return flip(b"".join(x for _, x in r), off + 9, 7), {10}, off


def payload_crc_bit(r):
    off, rec = r[10]
    return flip(b"".join(x for _, x in r), off + len(rec) - 2, 1), {10}, off


def cut_out_middle(r):
    data = b"".join(x for _, x in r)
    start = r[10][0] + 15
    end = r[13][0] + 7
    return data[:start] + data[end:], {10, 11, 12, 13}, r[10][0]


def zeros_in_middle(r):
    data = b"".join(x for _, x in r)
    start = r[10][0] + 14
    end = r[12][0] + 20
    return data[:start] + bytes(end - start) + data[end:], {10, 11, 12}, r[10][0]


def zero_tail(r):
    data = b"".join(x for _, x in r)
    return data + bytes(64 << 10), set(), len(data)


def short_zero_tail(r):
    data = b"".join(x for _, x in r)
    return data + bytes(5), set(), len(data)


def garbage_between(r):
    data = b"".join(x for _, x in r)
    at = r[6][0]
    junk = bytes((i * 37 + 11) % 256 for i in range(97))
    return data[:at] + junk + data[at:], set(), at


def undecodable_record(r):
    data = b"".join(x for _, x in r)
    at = r[6][0]
    return data[:at] + frame(b"\x0a\xff") + data[at:], set(), at


def invalid_utf8_tag(r):
    # Intact framing, but the decoder refuses the payload: one damaged record.
    data = b"".join(x for _, x in r)
    at = r[6][0]
    e = scalar_event("tX", 3, 1.0)
    payload = e.SerializeToString().replace(b"tX", b"t\xff")
    return data[:at] + frame(payload) + data[at:], set(), at


def two_damages(r):
    data = flip(b"".join(x for _, x in r), r[5][0] + 12 + 3, 2)
    return flip(data, r[30][0] + 2, 5), {5, 30}, r[5][0]


def last_record_cut_short(r):
    data = b"".join(x for _, x in r)
    return data[: r[-1][0] + 12 + 4], {N - 1}, None


def last_header_cut_short(r):
    data = b"".join(x for _, x in r)
    return data[: r[-1][0] + 5], {N - 1}, None


DAMAGES = [payload_bit, length_bit, length_crc_bit, payload_crc_bit, cut_out_middle, zeros_in_middle, zero_tail,
           short_zero_tail, garbage_between, undecodable_record, invalid_utf8_tag, two_damages, last_record_cut_short,
           last_header_cut_short]


def first_reader_error(path):
    """The text plotwick.EventReader gives for the file's first damaged record."""
    try:
        for _ in plotwick.EventReader(str(path)):
            pass
    except ValueError as e:
        return str(e)
    return None


@pytest.fixture(params=DAMAGES, ids=lambda f: f.__name__)
def damaged_dir(request, tmp_path):
    """Three files; the middle one damaged. Returns (dir, damaged path, expected rows, first offset)."""
    expected = []
    damaged_path = first_offset = None
    names = [("run1", "events.out.tfevents.0.a"), ("run1", "events.out.tfevents.1.b"), ("run2", "events.out.tfevents.2.c")]
    for seed, (run, name) in enumerate(names):
        path = tmp_path / run / name
        evs = events(seed)
        recs = write_events(path, evs)
        lost = set()
        if seed == 1:
            data, lost, first_offset = request.param(recs)
            path.write_bytes(data)
            damaged_path = path
        for i, e in enumerate(evs):
            if i not in lost and e.HasField("summary"):
                v = e.summary.value[0]
                expected.append((run, v.tag, e.step, v.simple_value))
    return tmp_path, damaged_path, expected, first_offset


def rows(df):
    return list(zip(df["run"], df["tag"], df["step"], df["value"]))


@pytest.mark.parametrize("mode", ["warn", "ignore"])
def test_every_intact_record_is_read(damaged_dir, mode):
    root, path, expected, first_offset = damaged_dir
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = plotwick_tb.read_scalars(root, on_damage=mode, purge=False)
    assert rows(df) == expected
    ours = [w for w in caught if issubclass(w.category, plotwick_tb.DamagedFileWarning)]
    if mode == "warn" and first_offset is not None:
        assert len(ours) == 1
        assert str(path) in str(ours[0].message) and f"at byte {first_offset}" in str(ours[0].message)
        assert issubclass(plotwick_tb.DamagedFileWarning, UserWarning)
    else:
        assert ours == []


def test_raise_names_file_offset_and_reader_text(damaged_dir):
    root, path, expected, first_offset = damaged_dir
    if first_offset is None:
        df = plotwick_tb.read_scalars(root, on_damage="raise", purge=False)
        assert rows(df) == expected
        return
    with pytest.raises(ValueError) as info:
        plotwick_tb.read_scalars(root, on_damage="raise")
    text = str(info.value)
    assert str(path) in text and f"at byte {first_offset}" in text
    # plotwick.EventReader ends quietly at fewer than 8 zero bytes; the rest
    # it reports with the same text.
    reader_text = first_reader_error(path) or "failed to fill whole buffer"
    assert text.endswith(reader_text)


def test_huge_zero_tail_is_one_damage(tmp_path):
    # A crash can leave megabytes of zeros; they are one damage, read quickly.
    recs = write_events(tmp_path / "events.out.tfevents.0.z", events(0))
    path = tmp_path / "events.out.tfevents.0.z"
    with open(path, "ab") as f:
        f.truncate(os.path.getsize(path) + (64 << 20))
    with pytest.warns(plotwick_tb.DamagedFileWarning, match=r"1 damaged region skipped") as caught:
        df = plotwick_tb.read_scalars(tmp_path)
    assert len(caught) == 1 and len(df) == len(recs) - 1


def test_unreadable_file_raises_oserror(tmp_path):
    write_events(tmp_path / "events.out.tfevents.0.a", events(0))
    gone = tmp_path / "events.out.tfevents.1.b"
    gone.symlink_to(tmp_path / "nowhere")  # listed, but cannot be opened
    with pytest.raises(FileNotFoundError) as info:
        plotwick_tb.read_scalars(tmp_path, on_damage="ignore")
    assert str(gone) in str(info.value)
