"""EventWriter's argument binding and conversion: what each argument accepts,
what it becomes in the file, and the exact error classes and texts."""

import array
import collections
import datetime
import math
import operator
import os
import pathlib
import re
import struct
import types
import wave
import io

import numpy as np
import pytest

import eventfile
import plotwick
from module_helpers import file_size, read_all


class Float:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Raises:
    """__float__ and __index__ raise the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


class Seq:
    """A sequence that is neither list, tuple nor buffer: the general route."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        return self.items[i]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def last(w):
    return read_all(w.filename)[-1]


def wav_samples(w):
    """The 16-bit samples of the last audio event, read with the wave module."""
    data = open(w.filename, "rb").read()
    wav = eventfile.audio_wav(eventfile.split_records(data)[-1])
    with wave.open(io.BytesIO(wav)) as r:
        assert (r.getnchannels(), r.getsampwidth()) == (1, 2)
        return r.getframerate(), list(struct.unpack(f"<{r.getnframes()}h", r.readframes(r.getnframes())))


# ---- binding ----

W = "EventWriter"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda d, w: plotwick.EventWriter(), f"{W}.__new__() missing 1 required positional argument: 'logdir'"),
        (lambda d, w: plotwick.EventWriter(d, "raise", 1), f"{W}.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda d, w: plotwick.EventWriter(d, foo=1), f"{W}.__new__() got an unexpected keyword argument 'foo'"),
        (lambda d, w: plotwick.EventWriter(d, logdir=d), f"{W}.__new__() got multiple values for argument 'logdir'"),
        (lambda d, w: w.add_scalar(), f"{W}.add_scalar() missing 2 required positional arguments: 'tag' and 'scalar_value'"),
        (lambda d, w: w.add_scalar("x", 1, 2, 3), f"{W}.add_scalar() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda d, w: w.add_scalar("x", 1, step=2), f"{W}.add_scalar() got an unexpected keyword argument 'step'"),
        (lambda d, w: w.add_scalar("x", 1, tag="y"), f"{W}.add_scalar() got multiple values for argument 'tag'"),
        (lambda d, w: w.add_audio(), f"{W}.add_audio() missing 3 required positional arguments: 'tag', 'pcm_data', and 'sample_rate'"),
        (lambda d, w: w.add_audio("a", [], 1, 0, 0), f"{W}.add_audio() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda d, w: w.add_audio("a", sample_rate=1), f"{W}.add_audio() missing 1 required positional argument: 'pcm_data'"),
        (lambda d, w: w.flush(1), f"{W}.flush() takes no arguments (1 given)"),
        (lambda d, w: plotwick.EventReader(), "EventReader.__new__() missing 1 required positional argument: 'filename'"),
        (lambda d, w: plotwick.EventReader(d, d), "EventReader.__new__() takes 1 positional argument but 2 were given"),
        (lambda d, w: plotwick.EventReader(path=d), "EventReader.__new__() got an unexpected keyword argument 'path'"),
    ],
)
def test_binding_errors(tmp_path, writer, call, text):
    before = file_size(writer)
    with pytest.raises(TypeError) as e:
        call(str(tmp_path / "other"), writer)
    assert str(e.value) == text
    assert file_size(writer) == before


def test_every_argument_by_keyword(tmp_path):
    d = str(tmp_path / "kw")
    # Keyword names built at run time are not interned: they must match too.
    w = plotwick.EventWriter(**{"".join(["log", "dir"]): d, "on_error": "log"})
    w.add_scalar(global_step=4, scalar_value=0.25, tag="s")
    w.add_audio(global_step=5, sample_rate=8000, pcm_data=[0.5], tag="a")
    events = read_all(w.filename)
    assert [(e["step"], e["what"][0]["tag"]) for e in events[1:]] == [(4, "s"), (5, "a")]
    assert [e["what"] for e in plotwick.EventReader(filename=w.filename)] == [e["what"] for e in events]


# ---- accepted values ----


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, 0.5),
        (0.1, f32(0.1)),
        (2, 2.0),
        (True, 1.0),
        (-0.0, -0.0),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (3.4028235e38, 3.4028234663852886e38),  # rounds down to the largest float32
        (3.4028235677973366e38, math.inf),  # the halfway point rounds to even: infinity
        (Float(0.75), 0.75),
        (Index(3), 3.0),
        (np.float64(0.1), f32(0.1)),
        (np.float32(0.1), f32(0.1)),
        (2**1023, math.inf),
    ],
)
def test_scalar_value_accepted(writer, value, expected):
    writer.add_scalar("x", value)
    got = last(writer)["what"][0]["value"]
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


def test_scalar_value_nan(writer):
    writer.add_scalar("x", math.nan)
    assert math.isnan(last(writer)["what"][0]["value"])


@pytest.mark.parametrize(
    "step, expected",
    [(None, 0), (7, 7), (-5, -5), (True, 1), (Index(9), 9), (np.int64(11), 11), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63))],
)
def test_global_step_accepted(writer, step, expected):
    if step is None:
        writer.add_scalar("x", 1.0)
    else:
        writer.add_scalar("x", 1.0, step)
    assert last(writer)["step"] == expected


@pytest.mark.parametrize("sample_rate", [0, 1, 16000, 2**32 - 1, Index(44100), True])
def test_sample_rate_accepted(writer, sample_rate):
    writer.add_audio("a", [0.0], sample_rate)
    assert wav_samples(writer) == (int(sample_rate) if not isinstance(sample_rate, Index) else 44100, [0])


SAMPLES = [0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0]
PCM16 = [0, 32767, -32767, 16383, -16383, 32767, -32767]


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        lambda s: np.array(s, dtype=np.float32),
        lambda s: np.array(s, dtype=np.float64),
        lambda s: np.repeat(np.array(s, dtype=np.float32), 2)[::2],  # not contiguous: element route
        lambda s: np.array(s, dtype=">f4"),  # not native: element route
        lambda s: array.array("f", s),
        lambda s: array.array("d", s),
        lambda s: memoryview(array.array("f", s)),
        lambda s: Seq(s),
        lambda s: Seq(s, length=ValueError("no length")),  # length error is discarded
        lambda s: Seq(s, length=10**18),  # length only reserves, capped
        lambda s: [Float(x) for x in s],
        lambda s: type("MyList", (list,), {})(s),
    ],
)
def test_pcm_data_accepted(writer, make):
    writer.add_audio("a", make(SAMPLES), 8000)
    assert wav_samples(writer) == (8000, PCM16)


@pytest.mark.parametrize("pcm, pcm16", [(range(-1, 2), [-32767, 0, 32767]), (b"\x00\x01", [0, 32767]), ([], [])])
def test_pcm_data_other_sequences(writer, pcm, pcm16):
    writer.add_audio("a", pcm, 8000)
    assert wav_samples(writer) == (8000, pcm16)


# ---- conversion errors ----

PATH = pathlib.Path("somewhere")
LONE_SURROGATE = "\ud800"


def gen():
    yield 1.0


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # str arguments: no bytes, no path objects, no None
        (lambda w, d: plotwick.EventWriter(PATH), TypeError, "argument 'logdir': 'PosixPath' object cannot be converted to 'str'"),
        (lambda w, d: plotwick.EventWriter(d.encode()), TypeError, "argument 'logdir': 'bytes' object cannot be converted to 'str'"),
        (lambda w, d: plotwick.EventWriter(d, None), TypeError, "argument 'on_error': 'NoneType' object cannot be converted to 'str'"),
        (lambda w, d: plotwick.EventReader(PATH), TypeError, "argument 'filename': 'PosixPath' object cannot be converted to 'str'"),
        (lambda w, d: w.add_scalar(b"x", 1.0), TypeError, "argument 'tag': 'bytes' object cannot be converted to 'str'"),
        # conversion runs in signature order: the first bad argument is reported
        (lambda w, d: w.add_scalar(1, None, None), TypeError, "argument 'tag': 'int' object cannot be converted to 'str'"),
        (lambda w, d: w.add_scalar("x", None, None), TypeError, "argument 'scalar_value': must be real number, not NoneType"),
        (lambda w, d: w.add_scalar("x", "1.0"), TypeError, "argument 'scalar_value': must be real number, not str"),
        (lambda w, d: w.add_scalar("x", Raises(TypeError("inner"))), TypeError, "argument 'scalar_value': inner"),
        (lambda w, d: w.add_scalar("x", Raises(ValueError("inner"))), ValueError, "inner"),
        (lambda w, d: w.add_scalar("x", 1.0, None), TypeError, "argument 'global_step': 'NoneType' object cannot be interpreted as an integer"),
        (lambda w, d: w.add_scalar("x", 1.0, 1.5), TypeError, "argument 'global_step': 'float' object cannot be interpreted as an integer"),
        (lambda w, d: w.add_scalar("x", 1.0, "3"), TypeError, "argument 'global_step': 'str' object cannot be interpreted as an integer"),
        (lambda w, d: w.add_scalar("x", 1.0, Raises(KeyError("k"))), KeyError, "'k'"),
        (lambda w, d: w.add_audio("a", "abc", 16000), TypeError, "argument 'pcm_data': Can't extract `str` to `Vec`"),
        (lambda w, d: w.add_audio("a", gen(), 16000), TypeError, "argument 'pcm_data': 'generator' object cannot be converted to 'Sequence'"),
        (lambda w, d: w.add_audio("a", {0: 1.0}, 16000), TypeError, "argument 'pcm_data': 'dict' object cannot be converted to 'Sequence'"),
        (lambda w, d: w.add_audio("a", 5, 16000), TypeError, "argument 'pcm_data': 'int' object cannot be converted to 'Sequence'"),
        (lambda w, d: w.add_audio("a", [1.0, "x"], 16000), TypeError, "argument 'pcm_data': must be real number, not str"),
        (lambda w, d: w.add_audio("a", (1.0, None), 16000), TypeError, "argument 'pcm_data': must be real number, not NoneType"),
        (lambda w, d: w.add_audio("a", Seq([1.0, "x"]), 16000), TypeError, "argument 'pcm_data': must be real number, not str"),
        (lambda w, d: w.add_audio("a", np.zeros(()), 16000), TypeError, "argument 'pcm_data': iteration over a 0-d array"),
        (lambda w, d: w.add_audio("a", [0.0], -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda w, d: w.add_audio("a", [0.0], 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda w, d: w.add_audio("a", [0.0], -(2**63)), OverflowError, "out of range integral type conversion attempted"),
        (lambda w, d: w.add_audio("a", [0.0], 16000.0), TypeError, "argument 'sample_rate': 'float' object cannot be interpreted as an integer"),
        (lambda w, d: w.add_audio("a", [0.0], None), TypeError, "argument 'sample_rate': 'NoneType' object cannot be interpreted as an integer"),
        (lambda w, d: w.add_audio("a", [0.0], 1, None), TypeError, "argument 'global_step': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_conversion_errors(tmp_path, writer, call, exc, text):
    before = file_size(writer)
    with pytest.raises(exc) as e:
        call(writer, str(tmp_path / "other"))
    assert type(e.value) is exc
    assert str(e.value) == text
    assert file_size(writer) == before  # nothing written
    writer.add_scalar("still", 1.0)  # and the instance stays usable


class Plain:
    pass


# Types named with their module by the interpreter (static types, and types
# made from a spec: re.Pattern, array.array) and without it (classes).
@pytest.mark.parametrize(
    "obj",
    [collections.OrderedDict(), types.SimpleNamespace(), datetime.date(2000, 1, 1), re.compile("x"),
     array.array("d"), Plain(), object()],
    ids=lambda obj: type(obj).__name__,
)
def test_type_names_as_the_interpreter_gives_them(writer, obj):
    with pytest.raises(TypeError) as own:
        operator.index(obj)
    name = re.fullmatch(r"'(.*)' object cannot be interpreted as an integer", str(own.value)).group(1)
    with pytest.raises(TypeError) as e:
        writer.add_scalar(obj, 1.0)
    assert str(e.value) == f"argument 'tag': '{name}' object cannot be converted to 'str'"
    if not isinstance(obj, array.array):  # a sequence
        with pytest.raises(TypeError) as e:
            writer.add_audio("a", obj, 16000)
        assert str(e.value) == f"argument 'pcm_data': '{name}' object cannot be converted to 'Sequence'"


@pytest.mark.parametrize(
    "call",
    [
        lambda w, d: w.add_scalar("x", 1.0, 2**63),
        lambda w, d: w.add_scalar("x", 1.0, -(2**63) - 1),
        lambda w, d: w.add_audio("a", [0.0], 2**63),
        lambda w, d: w.add_audio("a", [0.0], 1, 2**64),
    ],
)
def test_interpreters_overflow_errors_pass_unprefixed(tmp_path, writer, call):
    with pytest.raises(OverflowError) as e:
        call(writer, str(tmp_path))
    assert type(e.value) is OverflowError
    assert not str(e.value).startswith("argument ") and str(e.value) != "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "call",
    [
        lambda w, d: plotwick.EventWriter(d + LONE_SURROGATE),
        lambda w, d: plotwick.EventWriter(d, LONE_SURROGATE),
        lambda w, d: plotwick.EventReader(d + LONE_SURROGATE),
        lambda w, d: w.add_scalar(LONE_SURROGATE, 1.0),
        lambda w, d: w.add_audio(LONE_SURROGATE, [], 1),
    ],
)
def test_unencodable_str_raises_unicode_encode_error(tmp_path, writer, call):
    with pytest.raises(UnicodeEncodeError):
        call(writer, str(tmp_path / "d"))
    assert not (tmp_path / ("d" + LONE_SURROGATE)).exists()


def test_str_subclass_and_non_ascii_texts(tmp_path):
    class S(str):
        pass

    d = str(tmp_path / "ränder ✓")
    w = plotwick.EventWriter(S(d), S("log"))
    w.add_scalar(S("tag/é"), 1.0)
    assert w.logdir == d and type(w.logdir) is str
    assert os.path.dirname(w.filename) == d
    assert last(w)["what"][0]["tag"] == "tag/é"
    assert read_all(S(w.filename)) == read_all(w.filename)


class Mutates:
    """An element whose conversion changes the list it sits in."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        self.change()
        return 0.0


@pytest.mark.parametrize(
    "build, pcm16",
    [
        (lambda pcm: pcm.append(1.0), [0, 16383, 32767]),  # grows: the new element is read
        (lambda pcm: pcm.clear(), [0]),  # shrinks: reading stops, as a list iterator does
        (lambda pcm: pcm.__setitem__(1, -1.0), [0, -32767]),
    ],
)
def test_list_changed_during_conversion(writer, build, pcm16):
    pcm = []
    pcm += [Mutates(lambda: build(pcm)), 0.5]
    writer.add_audio("a", pcm, 8000)
    assert wav_samples(writer) == (8000, pcm16)
