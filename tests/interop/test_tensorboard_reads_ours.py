"""TensorBoard's own loaders read what EventWriter writes, and protobuf agrees
with our encoder byte for byte."""

import io
import math
import random
import struct
import time
import wave

import numpy as np
import pytest
from tensorboard.backend.event_processing import event_accumulator as ea
from tensorboard.backend.event_processing import event_file_loader
from tensorboard.compat.proto import event_pb2, summary_pb2

import plotwick
from interop_helpers import parse

F32_MAX = float(np.finfo(np.float32).max)

# (tag, value, step): negative and extreme steps, every special float.
SCALARS = [
    ("loss", 0.1, 0),
    ("loss", 0.05, 1),
    ("loss", -0.0, -1),
    ("loss", float("nan"), 2**63 - 1),
    ("loss", float("inf"), -(2**63)),
    ("loss", float("-inf"), 2**40),
    ("accuracy/top1", 1e40, 7),            # beyond float32: +inf
    ("accuracy/top1", -1e40, 8),           # beyond float32: -inf
    ("accuracy/top1", 1e-45, 9),           # smallest float32 subnormal
    ("accuracy/top1", F32_MAX, 10),
    ("ünïcode ✓ 𝄞", 3.0, -5),
    ("", 2.5, 11),
]

# (tag, samples, sample_rate, step): empty, clipped, NaN, truncation edges.
CLIPS = [
    ("voice", [], 44100, 0),
    ("voice", [0.0, 1.0, -1.0, 2.0, -2.0, float("inf"), float("-inf"), float("nan"),
               0.5, -0.5, 1 / 32767, 0.00003], 8000, -3),
    ("tone", [math.sin(i / 5) for i in range(1000)], 16000, 2**33),
    ("tone", [0.25] * 7, 16777217, 4),     # rate not exact as float32
]


def to_f32(x):
    with np.errstate(over="ignore"):
        return np.float32(x)


def pcm16(samples):
    """Mono 16-bit samples as the WAV encoder must produce them: clip to [-1, 1],
    scale by 32767 in float32, truncate toward zero, NaN to 0."""
    x = np.array(samples, dtype=np.float32)
    with np.errstate(invalid="ignore"):
        x = np.where(x < -1, np.float32(-1), x)
        y = np.where(x > 1, np.float32(32767), x * np.float32(32767))
    y = np.where(np.isnan(y), 0, np.trunc(y))
    return y.astype("<i2")


def wav_bytes(samples, rate):
    """A mono 16-bit PCM WAV with the canonical 44-byte header."""
    data = pcm16(samples).tobytes()
    return (b"RIFF" + struct.pack("<I", (36 + len(data)) % 2**32) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, (2 * rate) % 2**32, 2, 16)
            + b"data" + struct.pack("<I", len(data) % 2**32) + data)


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


@pytest.fixture(scope="module")
def logged_run(tmp_path_factory):
    """One run written by EventWriter: the scalars and clips above, in order."""
    logdir = tmp_path_factory.mktemp("ours") / "run"
    before = time.time()
    w = plotwick.EventWriter(str(logdir))
    for tag, value, step in SCALARS:
        w.add_scalar(tag, value, step)
    for tag, samples, rate, step in CLIPS:
        w.add_audio(tag, samples, rate, step)
    after = time.time()
    return logdir, w.filename, before, after


def test_event_accumulator_reads_scalars_and_audio(logged_run):
    logdir, _, before, after = logged_run
    acc = ea.EventAccumulator(str(logdir), size_guidance={ea.SCALARS: 0, ea.AUDIO: 0})
    acc.Reload()

    tags = acc.Tags()
    assert sorted(tags[ea.SCALARS]) == sorted({t for t, _, _ in SCALARS})
    assert sorted(tags[ea.AUDIO]) == sorted({t for t, _, _, _ in CLIPS})

    for tag in tags[ea.SCALARS]:
        got = acc.Scalars(tag)
        want = [(s, to_f32(v)) for t, v, s in SCALARS if t == tag]
        assert [e.step for e in got] == [s for s, _ in want]
        for e, (_, v) in zip(got, want):
            assert same_float(e.value, float(v)), (tag, e.value, v)
            assert before <= e.wall_time <= after

    for tag in tags[ea.AUDIO]:
        got = acc.Audio(tag)
        want = [(s, r, samples) for t, samples, r, s in CLIPS if t == tag]
        assert [e.step for e in got] == [s for s, _, _ in want]
        for e, (_, rate, samples) in zip(got, want):
            assert before <= e.wall_time <= after
            assert e.content_type == "audio/wav"
            assert e.sample_rate == float(np.float32(rate))
            assert e.length_frames == len(samples)
            assert e.encoded_audio_string == wav_bytes(samples, rate)
            # An independent WAV parser agrees with the header.
            with wave.open(io.BytesIO(e.encoded_audio_string)) as wav:
                assert (wav.getnchannels(), wav.getsampwidth()) == (1, 2)
                assert (wav.getframerate(), wav.getnframes()) == (rate, len(samples))
                assert wav.readframes(len(samples)) == pcm16(samples).tobytes()


def test_event_file_loader_sees_every_event_in_order(logged_run):
    _, filename, before, after = logged_run
    events = list(event_file_loader.LegacyEventFileLoader(filename).Load())
    assert len(events) == 1 + len(SCALARS) + len(CLIPS)
    assert events[0].file_version == "brain.Event:2" and events[0].step == 0
    times = [e.wall_time for e in events]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    kinds = [(e.summary.value[0].tag, e.summary.value[0].WhichOneof("value")) for e in events[1:]]
    assert kinds == ([(t, "simple_value") for t, _, _ in SCALARS]
                     + [(t, "audio") for t, _, _, _ in CLIPS])


def test_wav_golden_bytes_from_the_format_description():
    # The 44 bytes of an empty clip at 44100 Hz, written out by hand.
    golden = bytes.fromhex("52494646240000005741564566 6d7420100000000100010044ac000088580100020010006461746100000000"
                           .replace(" ", ""))
    assert wav_bytes([], 44100) == golden
    assert wav_bytes([0.0, 1.0, -1.0], 8000)[-6:] == bytes.fromhex("0000ff7f0180")


# --- Byte-for-byte agreement with protobuf ---------------------------------------

def random_scalar(rng):
    tag = rng.choice(["loss", "", "a/b/c", "ü✓𝄞", "x" * rng.randrange(200)])
    value = rng.choice([
        rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10.0 ** rng.randrange(-50, 50),
        0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1e40,
        struct.unpack("<f", struct.pack("<I", rng.getrandbits(32) & 0x7F7FFFFF))[0],
    ])
    step = rng.choice([0, 1, -1, 2**63 - 1, -(2**63), rng.randrange(-(2**63), 2**63),
                       rng.randrange(0, 2**14)])
    return tag, value, step


def random_clip(rng):
    n = rng.choice([0, 1, rng.randrange(2, 300)])
    samples = [rng.choice([rng.uniform(-1.2, 1.2), rng.uniform(-1, 1), float("nan"),
                           float("inf"), -3.0]) for _ in range(n)]
    rate = rng.choice([0, 1, 8000, 44100, 16777217, 2**32 - 1, rng.randrange(2**32)])
    step = rng.choice([0, -7, rng.randrange(-(2**63), 2**63)])
    return "clip" + str(rng.randrange(3)), samples, rate, step


@pytest.mark.parametrize("seed", [1, 2])
def test_payloads_equal_protobuf_serialization(tmp_path, seed):
    rng = random.Random(seed)
    corpus = [("scalar", *random_scalar(rng)) if rng.random() < 0.6 else ("audio", *random_clip(rng))
              for _ in range(150)]
    w = plotwick.EventWriter(str(tmp_path))
    for kind, *args in corpus:
        (w.add_scalar if kind == "scalar" else w.add_audio)(*args)

    # TensorBoard's record reader verifies both checksums of every record.
    payloads = list(event_file_loader.RawEventFileLoader(w.filename).Load())
    assert len(payloads) == 1 + len(corpus)

    def wall_time(payload):
        return parse(payload).wall_time

    first = event_pb2.Event(wall_time=wall_time(payloads[0]), file_version="brain.Event:2")
    assert payloads[0] == first.SerializeToString()

    for payload, (kind, *args) in zip(payloads[1:], corpus):
        if kind == "scalar":
            tag, value, step = args
            value_pb = summary_pb2.Summary.Value(tag=tag, simple_value=float(to_f32(value)))
        else:
            tag, samples, rate, step = args
            value_pb = summary_pb2.Summary.Value(tag=tag, audio=summary_pb2.Summary.Audio(
                sample_rate=float(np.float32(rate)), num_channels=1, length_frames=len(samples),
                encoded_audio_string=wav_bytes(samples, rate), content_type="audio/wav"))
        want = event_pb2.Event(wall_time=wall_time(payload), step=step,
                               summary=summary_pb2.Summary(value=[value_pb]))
        assert payload == want.SerializeToString(), (kind, args)
