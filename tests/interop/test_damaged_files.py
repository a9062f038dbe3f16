"""Damaged files are seen the same way by TensorBoard's record reader
(PyRecordReader_New, which checks both checksums) and by EventReader: we never
yield an event from a record it rejects, and we name the damage."""

import random
import struct

import pytest
from google.protobuf.message import DecodeError
from tensorboard.compat.proto import event_pb2, summary_pb2
from tensorboard.compat.tensorflow_stub import pywrap_tensorflow as tb_pywrap

import plotwick
from interop_helpers import (Err, canon, expected_dict, frame, masked_crc, our_outcomes,
                             parse, tb_records)

FILL = "failed to fill whole buffer"
DECODE = "failed to decode Protobuf message: "


def crc_text(stored: bytes, covered: bytes) -> str:
    return f"crc mismatch, file: {struct.unpack('<I', stored)[0]} computed: {masked_crc(covered)}"


def _payloads():
    Value, Summary = summary_pb2.Summary.Value, summary_pb2.Summary
    return [
        event_pb2.Event(wall_time=1.5, file_version="brain.Event:2"),
        event_pb2.Event(wall_time=2.0, step=1, summary=Summary(value=[Value(tag="loss", simple_value=0.5)])),
        event_pb2.Event(),  # encodes to an empty payload
        event_pb2.Event(wall_time=3.0, step=2, summary=Summary(value=[Value(tag="a", audio=Summary.Audio(
            sample_rate=8000, num_channels=1, length_frames=2, encoded_audio_string=bytes(range(48)),
            content_type="audio/wav"))])),
        event_pb2.Event(wall_time=4.0, step=-1, summary=Summary(value=[Value(
            tag="h", histo=summary_pb2.HistogramProto(num=2, bucket_limit=[1.0], bucket=[1.0, 1.0]))])),
        event_pb2.Event(wall_time=5.0, log_message=event_pb2.LogMessage(level=30, message="warn ✓")),
    ]


PAYLOADS = [e.SerializeToString() for e in _payloads()]
RECORDS = [frame(p) for p in PAYLOADS]
STARTS = [sum(map(len, RECORDS[:i])) for i in range(len(RECORDS) + 1)]
CLEAN = b"".join(RECORDS)
EXPECTED = [canon(expected_dict(parse(p))) for p in PAYLOADS]


def record_at(offset):
    return max(i for i in range(len(RECORDS)) if STARTS[i] <= offset)


def test_framing_oracle_matches_published_values():
    # TensorBoard's CRC-32C against the published check values, and the
    # framing of an empty payload written out by hand.
    assert (masked_crc(b""), masked_crc(b"123456789"), masked_crc(b"abc")) == (
        0xA282EAD8, 0xC78AB0E5, 0x21F1576E)
    assert frame(b"") == bytes(8) + bytes.fromhex("29039807") + bytes.fromhex("d8ea82a2")


def test_clean_file_reads_the_same(tmp_path):
    path = tmp_path / "events"
    path.write_bytes(CLEAN)
    theirs, error = tb_records(path)
    assert error is None and theirs == PAYLOADS
    assert [canon(d) for d in our_outcomes(path)] == EXPECTED


def test_bit_flip_in_every_byte(tmp_path):
    path = tmp_path / "events"
    for offset in range(len(CLEAN)):
        damaged = bytearray(CLEAN)
        damaged[offset] ^= 1 << (offset % 8)
        damaged = bytes(damaged)
        path.write_bytes(damaged)
        k = record_at(offset)
        at = offset - STARTS[k]
        n = len(PAYLOADS[k])
        rec = damaged[STARTS[k]:STARTS[k + 1]]

        theirs, error = tb_records(path)
        assert len(theirs) == k and error is not None, offset   # it rejects record k
        ours = our_outcomes(path)
        assert [canon(d) for d in ours[:k]] == EXPECTED[:k], offset
        assert isinstance(ours[k], Err), (offset, ours[k])

        if at < 12:
            # Length or its checksum: the length check fails first.
            assert ours[k].text == crc_text(rec[8:12], rec[:8]), offset
        elif at < 12 + n:
            payload = rec[12:12 + n]
            try:
                parse(payload)
                protobuf_parses = True
            except DecodeError:
                protobuf_parses = False
            if ours[k].text.startswith(DECODE):
                pass   # decoded before the checksum, as documented
            else:
                assert protobuf_parses, offset
                assert ours[k].text == crc_text(rec[12 + n:], payload), offset
        else:
            assert ours[k].text == crc_text(rec[12 + n:], rec[12:12 + n]), offset

        rest = ours[k + 1:]
        if at >= 12:
            # After a payload fault the reader resumes at the next record.
            assert [canon(d) for d in rest] == EXPECTED[k + 1:], offset
        else:
            # After a length fault nothing can be trusted to align, but every
            # event still yielded must be one of the intact records, in order.
            intact = iter(EXPECTED[k + 1:])
            for d in rest:
                if not isinstance(d, Err):
                    assert any(canon(d) == e for e in intact), (offset, d)


def test_truncation_at_every_offset(tmp_path):
    path = tmp_path / "events"
    for cut in range(len(CLEAN)):
        path.write_bytes(CLEAN[:cut])
        k = record_at(cut)
        theirs, _ = tb_records(path)
        assert theirs == PAYLOADS[:k], cut
        ours = our_outcomes(path)
        assert [canon(d) for d in ours[:k]] == EXPECTED[:k], cut
        # Inside the length field the iteration ends silently; later in a
        # record it ends with the error for a short read.
        tail = [o.text if isinstance(o, Err) else o for o in ours[k:]]
        assert tail == ([] if cut - STARTS[k] < 8 else [FILL]), cut


@pytest.mark.parametrize("seed", range(3))
def test_tailing_a_file_written_in_pieces(tmp_path, seed):
    """Both readers poll a file that grows a few bytes at a time; each ends up
    with every record whole, and ours yields nothing else on the way."""
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(CLEAN)), 25)) + [len(CLEAN)]
    path = tmp_path / "events"
    path.write_bytes(b"")
    theirs_reader = tb_pywrap.PyRecordReader_New(str(path))
    ours_iter = iter(plotwick.EventReader(str(path)))
    theirs, ours = [], []
    done = 0
    for cut in cuts:
        with open(path, "ab") as f:
            f.write(CLEAN[done:cut])
        done = cut
        while True:
            try:
                theirs_reader.GetNext()
            except Exception:
                break
            theirs.append(theirs_reader.record())
        while True:
            try:
                ours.append(next(ours_iter))
            except StopIteration:
                break
            except ValueError as e:
                assert str(e) == FILL
                break
    assert theirs == PAYLOADS
    assert [canon(d) for d in ours] == EXPECTED
