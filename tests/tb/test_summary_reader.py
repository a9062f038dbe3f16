"""plotwick_tb.SummaryReader against tbparse itself: equal DataFrames, dtypes checked."""

import io
import itertools
import shutil
import subprocess
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import tbparse
import tbparse.summary_reader as tbp

import plotwick_tb

TF2 = Path(__file__).resolve().parent / "data" / "tf2"

WRITE = r"""
import sys
import numpy as np
which, root = sys.argv[1], sys.argv[2]
if which == "torch":
    from torch.utils.tensorboard import SummaryWriter
elif which == "tensorboardX":
    from tensorboardX import SummaryWriter
else:
    from plotwick_tb import SummaryWriter
rng = np.random.default_rng(0)
for sub in ["run_a", "run_b/inner", "run-b"]:
    with SummaryWriter(f"{root}/{sub}") as w:
        for s in range(6):
            w.add_scalar("loss", 1.0 / (s + 1), s)
            w.add_scalar("acc/x", s * 0.5, s * 2)
            if which != "tensorboardX":  # a tensor, as TensorFlow 2 writes scalars
                w.add_scalar("new", s * 0.25, s, new_style=True)
        w.add_histogram("w", rng.normal(size=100), 3)
        w.add_histogram("w", rng.normal(size=50), 4)
        w.add_text("note", "hello " + sub, 1)
        w.add_image("img", rng.integers(0, 255, size=(3, 4, 5)).astype(np.uint8), 2)
        w.add_image("gray", rng.integers(0, 255, size=(1, 3, 2)).astype(np.uint8), 2)
        w.add_audio("snd", rng.uniform(-1, 1, size=100).astype(np.float32), 2, sample_rate=8000)
        w.add_hparams({"lr": 0.1, "opt": "sgd", "layers": 3}, {"hp/m": 1.0})
"""

WRITERS = ["torch", "tensorboardX", "plotwick", "tf2"]
KINDS = ["scalars", "tensors", "histograms", "images", "audio", "text", "hparams"]
EXTRAS = [
    set(),
    {"wall_time"},
    {"dir_name", "file_name", "wall_time"},
    {"dir_name", "min", "max", "num", "sum", "sum_squares", "width", "height", "content_type", "length_frames",
     "sample_rate"},
]


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    root = tmp_path_factory.mktemp("logs")
    out = {}
    for which in WRITERS[:3]:
        subprocess.run([sys.executable, "-c", WRITE, which, str(root / which)], check=True)
        out[which] = root / which
    shutil.copytree(TF2, root / "tf2")
    out["tf2"] = root / "tf2"
    return out


class _Tensor:
    def __init__(self, a):
        self._a = a

    def numpy(self):
        return self._a


def _decode_image(data):
    from PIL import Image

    a = np.asarray(Image.open(io.BytesIO(bytes(data))))
    return _Tensor(a[:, :, None] if a.ndim == 2 else a)


def _decode_wav(data):
    import soundfile

    samples, rate = soundfile.read(io.BytesIO(bytes(data)), dtype="float32", always_2d=True)
    return _Tensor(samples), _Tensor(np.int32(rate))


@pytest.fixture
def tbparse_decoding(monkeypatch):
    """tbparse builds its image and audio frames with TensorFlow's decoders; here Pillow
    and soundfile decode for it, and tbparse lays out the frame itself."""
    shim = types.SimpleNamespace(image=types.SimpleNamespace(decode_image=_decode_image),
                                 audio=types.SimpleNamespace(decode_wav=_decode_wav))
    monkeypatch.setattr(tbp, "tensorflow", shim)


def _unordered_lists(df):
    return df.map(lambda v: sorted(v, key=lambda x: repr(np.asarray(x).tolist())) if isinstance(v, list) else v)


# Logs tbparse cannot read at all: TensorFlow 2's text summaries hold several strings per tensor.
TBPARSE_FAILS = {("tf2", "text")}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("pivot", [False, True])
@pytest.mark.parametrize("extra", range(len(EXTRAS)))
def test_frames_equal_tbparse(logs, tbparse_decoding, writer, kind, pivot, extra):
    if (writer, kind) in TBPARSE_FAILS:
        pytest.skip("tbparse raises on these logs")
    args = dict(pivot=pivot, extra_columns=EXTRAS[extra], event_types={kind})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = tbparse.SummaryReader(str(logs[writer]), **args).get_events(kind)
    got = plotwick_tb.SummaryReader(str(logs[writer]), **args).get_events(kind)
    if pivot and not EXTRAS[extra] & {"dir_name", "file_name"}:
        # tbparse sorts these rows by step alone with an unstable sort: its lists come in an order
        # that depends on the CPU, ours in the order they were written.
        want, got = _unordered_lists(want), _unordered_lists(got)
    pd.testing.assert_frame_equal(got, want, check_dtype=True)


@pytest.mark.parametrize("writer", WRITERS)
def test_single_file_tags_and_children(logs, tbparse_decoding, writer):
    files = sorted(p for p in logs[writer].rglob("*tfevents*"))
    one = str(files[0])
    for pivot in (False, True):
        for kind in ("scalars", "tensors", "histograms"):
            want = tbparse.SummaryReader(one, pivot=pivot, extra_columns={"file_name", "wall_time"},
                                         event_types={kind}).get_events(kind)
            got = plotwick_tb.SummaryReader(one, pivot=pivot, extra_columns={"file_name", "wall_time"},
                                            event_types={kind}).get_events(kind)
            pd.testing.assert_frame_equal(got, want, check_dtype=True)
    types_ = {"scalars", "tensors", "histograms", "hparams"}
    want = tbparse.SummaryReader(str(logs[writer]), event_types=types_)
    got = plotwick_tb.SummaryReader(str(logs[writer]), event_types=types_)
    assert repr(got) == repr(want)
    assert got.log_path == want.log_path
    assert list(got.children) == list(want.children)
    for t in ("scalars", "tensors", "histograms"):
        assert got.get_tags(t) == want.get_tags(t)
    assert sorted(got.get_tags("hparams")) == sorted(want.get_tags("hparams"))
    assert set(got.tags) == set(want.tags)


@pytest.mark.parametrize("args, error", [
    (dict(extra_columns=["wall_time"]), ValueError),
    (dict(extra_columns={"colour"}), KeyError),
    (dict(event_types=["scalars"]), ValueError),
    (dict(event_types={"graphs"}), KeyError),
])
def test_bad_arguments_raise_as_tbparse(logs, args, error):
    with pytest.raises(error):
        tbparse.SummaryReader(str(logs["torch"]), **args)
    with pytest.raises(error):
        plotwick_tb.SummaryReader(str(logs["torch"]), **args)


def test_bad_paths_and_event_types(logs, tmp_path):
    for cls in (tbparse.SummaryReader, plotwick_tb.SummaryReader):
        with pytest.raises(ValueError, match="not found"):
            cls(str(tmp_path / "missing"))
        r = cls(str(logs["torch"]), event_types={"scalars"})
        with pytest.raises(ValueError, match="Unknown event_type"):
            r.get_events("graphs")
        with pytest.raises(ValueError, match="ignored by user"):
            r.get_events("tensors")
        with pytest.raises(ValueError, match="Unknown event_type"):
            r.get_tags("graphs")


def test_empty_directory_gives_the_bare_frame(tmp_path):
    (tmp_path / "empty").mkdir()
    for kind in ("scalars", "hparams"):
        want = tbparse.SummaryReader(str(tmp_path / "empty"), event_types={kind}).get_events(kind)
        got = plotwick_tb.SummaryReader(str(tmp_path / "empty"), event_types={kind}).get_events(kind)
        pd.testing.assert_frame_equal(got, want)


def test_kept_nan_and_written_order_in_pivot_merges(tmp_path):
    """Where tbparse loses data: it drops NaN from merged lists. Ours keeps every value, in file order."""
    from tb_helpers import scalar_event, write_events

    write_events(tmp_path / "r" / "events.out.tfevents.1.a",
                 [scalar_event("x", 1, v) for v in (3.0, float("nan"), 1.0, 2.0)])
    want = tbparse.SummaryReader(str(tmp_path), pivot=True).scalars
    got = plotwick_tb.SummaryReader(str(tmp_path), pivot=True).scalars
    assert sorted(want["x"][0]) == [1.0, 2.0, 3.0]  # tbparse: the NaN is gone
    assert got["x"][0][0] == 3.0 and np.isnan(got["x"][0][1]) and got["x"][0][2:] == [1.0, 2.0]


@pytest.mark.parametrize("dtype, fields, dims", [
    (3, dict(int_val=[1, -2, 3]), (3,)),        # DT_INT32
    (9, dict(int64_val=[2**40]), ()),           # DT_INT64, 0-d: a number, as tbparse makes 0-d tensors
    (10, dict(bool_val=[True, False]), (2,)),   # DT_BOOL
    (8, dict(scomplex_val=[1.0, 2.0]), (1,)),   # DT_COMPLEX64
    (1, dict(float_val=[0.5, 1.5]), (2,)),      # DT_FLOAT, which tbparse reads too
])
def test_tensors_of_every_dtype_as_tensorboard_reads_them(tmp_path, dtype, fields, dims):
    """Where tbparse raises (its make_ndarray with tensorboard 2.22): TensorBoard's own
    tensor_util gives the values."""
    from tb_helpers import tensor, tensor_event, write_events
    from tensorboard.util import tensor_util

    t = tensor(dtype, dims, **fields)
    write_events(tmp_path / "r" / "events.out.tfevents.1.a", [tensor_event("t", 1, t, plugin=None)])
    got = plotwick_tb.SummaryReader(str(tmp_path), event_types={"tensors"}).tensors
    want = tensor_util.make_ndarray(t)
    value = got["value"][0]
    if want.shape == ():
        assert value == want.item()
    else:
        assert value.dtype == want.dtype and value.shape == want.shape
        np.testing.assert_array_equal(value, want)
    if dtype != 1:
        with pytest.raises(Exception):
            tbparse.SummaryReader(str(tmp_path), event_types={"tensors"}).tensors


def test_hparams_tags_in_the_order_the_file_stores_them(logs):
    """tbparse's order of hparams tags changes from one interpreter to the next; ours is the file's."""
    code = ("import sys, plotwick_tb, tbparse; r = (plotwick_tb if sys.argv[2] == 'ours' else tbparse)"
            ".SummaryReader(sys.argv[1], event_types={'hparams'}); print(r.get_tags('hparams'))")
    outs = {}
    for who in ("ours", "tbparse"):
        outs[who] = {subprocess.run([sys.executable, "-c", code, str(logs["plotwick"]), who], capture_output=True,
                                    text=True, env={**__import__("os").environ, "PYTHONHASHSEED": str(seed)},
                                    check=True).stdout for seed in range(6)}
    assert len(outs["ours"]) == 1
    assert outs["ours"] == {"['lr', 'opt', 'layers']\n"}  # as add_hparams was given them


@pytest.mark.parametrize("seed", range(4))
def test_histogram_helpers_equal_tbparse(seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(2, 12))
    limits = np.cumsum(rng.uniform(0.1, 2.0, size=k)) - 3
    counts = np.r_[0, rng.integers(0, 9, size=k - 1)].astype(float)
    counts[1] += 1
    x = np.sort(rng.uniform(-5, 15, size=20))
    ours, theirs = plotwick_tb.SummaryReader, tbparse.SummaryReader
    np.testing.assert_array_equal(ours.histogram_to_cdf(counts, limits, x), theirs.histogram_to_cdf(counts, limits, x))
    for a, b in zip(ours.histogram_to_pdf(counts, limits, x), theirs.histogram_to_pdf(counts, limits, x)):
        np.testing.assert_array_equal(a, b)
    for bounds in [(None, None), (-2.0, 4.0), (1.0, 1.0)]:
        assert ours.histogram_to_bins(counts, limits, *bounds, n_bins=7) == \
            theirs.histogram_to_bins(counts, limits, *bounds, n_bins=7)
    t = np.stack([limits[:-1], limits[1:], counts[1:]], axis=1)
    a, b = ours.tensor_to_histogram(t), theirs.tensor_to_histogram(t)
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


def test_image_and_audio_tensors_as_tbparse_lays_them_out(tbparse_decoding):
    from PIL import Image
    import soundfile

    png = io.BytesIO()
    Image.fromarray(np.arange(24, dtype=np.uint8).reshape(2, 4, 3)).save(png, format="PNG")
    image = np.array([b"4", b"2", png.getvalue(), png.getvalue()], dtype=object)
    wav = io.BytesIO()
    soundfile.write(wav, np.linspace(-1, 1, 50).reshape(25, 2), 8000, subtype="PCM_16", format="WAV")
    audio = np.array([[wav.getvalue(), b""]], dtype=object)
    for got, want in [(plotwick_tb.SummaryReader.tensor_to_image(image), tbparse.SummaryReader.tensor_to_image(image)),
                      (plotwick_tb.SummaryReader.tensor_to_audio(audio), tbparse.SummaryReader.tensor_to_audio(audio))]:
        assert got.keys() == want.keys()
        for key in got:
            np.testing.assert_array_equal(got[key], want[key])
            assert np.asarray(got[key]).dtype == np.asarray(want[key]).dtype, key


def test_records_after_damage_are_read(tmp_path):
    """Where tbparse loses data: it stops at a file's first damaged record."""
    from tb_helpers import scalar_event, write_events

    path = tmp_path / "r" / "events.out.tfevents.1.a"
    recs = write_events(path, [scalar_event("x", s, s * 1.0) for s in range(10)])
    data = bytearray(path.read_bytes())
    data[recs[4][0] + 14] ^= 1  # inside the fifth record's payload
    path.write_bytes(bytes(data))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = tbparse.SummaryReader(str(tmp_path)).scalars["step"].tolist()
    with pytest.warns(plotwick_tb.DamagedFileWarning, match="1 damaged region"):
        ours = plotwick_tb.SummaryReader(str(tmp_path)).scalars["step"].tolist()
    assert theirs == [0, 1, 2, 3]
    assert ours == [0, 1, 2, 3, 5, 6, 7, 8, 9]


def test_restarts_purged_as_tbparse_purges_them(tmp_path):
    """A job restarted from a checkpoint: the file's first START (at step 10)
    follows steps 0-14. tbparse's accumulator purges at that START; TensorBoard's
    current rule, which read_scalars keeps, takes it for the session's start."""
    from tb_helpers import scalar_event, start_event, version_event, write_events

    events = [version_event()] + [scalar_event("x", s, float(s)) for s in range(15)]
    events += [start_event(10)] + [scalar_event("x", s, -float(s)) for s in range(10, 15)]
    events += [start_event(12)] + [scalar_event("y", 12, 1.0)]
    write_events(tmp_path / "run" / "events.out.tfevents.1.a", events)
    for pivot in (True, False):
        want = tbparse.SummaryReader(str(tmp_path), pivot=pivot, extra_columns={"dir_name"}).scalars
        got = plotwick_tb.SummaryReader(str(tmp_path), pivot=pivot, extra_columns={"dir_name"}).scalars
        pd.testing.assert_frame_equal(got, want, check_dtype=True)
    # x 0-9 before the first START, x 10-11 of the rerun, y.
    assert sorted(zip(got["tag"], got["step"])) == [("x", s) for s in range(12)] + [("y", 12)]
    # The current rule: only the second START purges (steps 12-14, of both runs).
    assert len(plotwick_tb.read_scalars(str(tmp_path))) == 12 + 2 + 1


@pytest.mark.parametrize("writer", WRITERS)
def test_raw_tags_and_events_equal_tbparse(logs, writer):
    one = str(sorted(logs[writer].rglob("*tfevents*"))[0])
    want, got = tbparse.SummaryReader(one), plotwick_tb.SummaryReader(one)
    assert got.raw_tags == want.raw_tags
    assert got.raw_events == want.raw_events
    for t in ("images", "audio", "histograms", "scalars", "tensors", "graph", "meta_graph", "run_metadata",
              "hparams", "text"):
        assert got.get_raw_tags(t) == want.get_raw_tags(t), t
    for t, tags in want.get_raw_events().items():
        assert got.get_raw_events(t) == tags, t
        for tag in list(tags)[:1]:
            assert got.get_raw_events(t, tag) == want.get_raw_events(t, tag)


def test_raw_surface_errors_as_tbparse(logs):
    one = str(sorted(logs["torch"].rglob("*tfevents*"))[0])
    calls = [
        (str(logs["torch"]), lambda r: r.raw_tags, ValueError),
        (str(logs["torch"]), lambda r: r.raw_events, ValueError),
        (str(logs["torch"]), lambda r: r.get_raw_events("scalars", "loss"), ValueError),
        (one, lambda r: r.get_raw_tags("graphs"), ValueError),
        (one, lambda r: r.get_raw_events("graphs"), KeyError),
        (one, lambda r: r.get_raw_events(None, "loss"), ValueError),
        (one, lambda r: r.get_raw_events("scalars", "no such tag"), KeyError),
    ]
    for path, call, error in calls:
        for cls in (tbparse.SummaryReader, plotwick_tb.SummaryReader):
            with pytest.raises(error) as info:
                call(cls(path))
            if cls is tbparse.SummaryReader:
                theirs = str(info.value)
            else:
                assert str(info.value) == theirs
