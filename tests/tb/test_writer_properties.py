"""Whatever array a caller passes, SummaryWriter either writes one event that
TensorBoard's loader reads back whole, or raises TypeError or ValueError
naming the argument, and writes nothing. Arrays of every numpy dtype
(float16, bool, int64 extremes, complex), every rank and shape (zero-size
too), NaN and Inf, views that are not contiguous, and torch tensors."""

import io
import itertools
import os

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from PIL import Image
from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader

import plotwick_tb

# Examples per method; PLOTWICK_PROPERTY_EXAMPLES raises it for a longer,
# randomised search. The default run is derandomised: the same examples on
# every run, so a test run's verdict does not depend on luck.
EXAMPLES = int(os.environ.get("PLOTWICK_PROPERTY_EXAMPLES", "150"))
DERANDOMIZE = "PLOTWICK_PROPERTY_EXAMPLES" not in os.environ

DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
          np.float16, np.float32, np.float64, np.complex64]


@st.composite
def arrays(draw, min_dims=0, max_dims=4, max_side=6):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    shape = draw(hnp.array_shapes(min_dims=min_dims, max_dims=max_dims, min_side=0, max_side=max_side))
    a = draw(hnp.arrays(dtype, shape, elements=hnp.from_dtype(dtype, allow_nan=True, allow_infinity=True)
                        if dtype.kind in "fc" else None))
    view = draw(st.sampled_from(["as_is", "transposed", "strided", "torch"]))
    if view == "transposed":
        a = a.T
    elif view == "strided" and a.ndim:
        a = a[::-1][::2]
    elif view == "torch" and dtype not in (np.uint16, np.uint32, np.uint64):  # torch lacks these
        a = torch.from_numpy(np.ascontiguousarray(a))
    return a


def permutations(*letters):
    return ["".join(p) for word in letters for p in itertools.permutations(word)]


CALLS = {
    "add_scalar": (st.tuples(arrays(max_dims=2, max_side=2)), lambda w, a: w.add_scalar("t", a[0], 1), "scalar_value"),
    "add_histogram": (
        # numpy's named rules ("auto", "fd") are left out: on extreme ranges
        # numpy itself asks for billions of edges, as it does under torch.
        st.tuples(arrays(), st.sampled_from(["tensorflow", 1, 3, 30, [0.0, 0.5, 1.0]]),
                  st.sampled_from([None, 1, 4])),
        lambda w, a: w.add_histogram("t", a[0], 1, bins=a[1], max_bins=a[2]),
        ("values", "bins"),
    ),
    "add_image": (
        st.tuples(arrays(min_dims=2, max_dims=3), st.sampled_from(permutations("CHW", "HW"))),
        lambda w, a: w.add_image("t", a[0], 1, dataformats=a[1]),
        ("img_tensor", "dataformats"),
    ),
    "add_images": (
        st.tuples(arrays(min_dims=4, max_dims=4, max_side=4), st.sampled_from(permutations("NCHW"))),
        lambda w, a: w.add_images("t", a[0], 1, dataformats=a[1]),
        ("img_tensor", "dataformats"),
    ),
    "add_audio": (
        st.tuples(arrays(max_dims=3, max_side=8), st.sampled_from([1, 8000, 44100])),
        lambda w, a: w.add_audio("t", a[0], 1, sample_rate=a[1]),
        "snd_tensor",
    ),
}


def events(path):
    return [e for e in LegacyEventFileLoader(path).Load() if e.HasField("summary")]


def check_value(method, value):
    field = value.WhichOneof("value")
    if method == "add_scalar":
        assert field == "simple_value"
    elif method == "add_histogram":
        h = value.histo
        assert field == "histo" and len(h.bucket) == len(h.bucket_limit) and sum(h.bucket) <= h.num
    elif method in ("add_image", "add_images"):
        im = Image.open(io.BytesIO(value.image.encoded_image_string))
        im.load()  # the PNG decodes whole
        assert field == "image" and im.size == (value.image.width, value.image.height)
    else:
        assert field == "audio" and value.audio.encoded_audio_string[:4] == b"RIFF"


@pytest.mark.parametrize("method", list(CALLS))
def test_any_array_writes_a_readable_event_or_names_the_argument(tmp_path_factory, method):
    strategy, call, names = CALLS[method]
    names = (names,) if isinstance(names, str) else names
    outcomes = {"written": 0, "refused": 0}

    @settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=DERANDOMIZE,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(strategy)
    def check(args):
        logdir = str(tmp_path_factory.mktemp("w"))
        with plotwick_tb.SummaryWriter(logdir) as w:
            try:
                call(w, args)
                written = True
            except (TypeError, ValueError) as e:
                assert any(f"'{n}'" in str(e) for n in names), repr(e)
                written = False
            path = w._file_path
        got = events(path)
        assert len(got) == (1 if written else 0)
        if written:
            assert len(got[0].summary.value) == 1
            check_value(method, got[0].summary.value[0])
        outcomes["written" if written else "refused"] += 1
        os.remove(path)

    check()
    print(f"{method}: {outcomes}")  # the examples run (pytest -s shows them)
    # Both outcomes were reached: the strategies are not all refusals.
    assert outcomes["written"] > 0 and outcomes["refused"] > 0, outcomes
