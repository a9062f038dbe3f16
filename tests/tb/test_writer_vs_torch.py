"""Every SummaryWriter method against torch's own SummaryWriter: the same
calls on both, read back with TensorBoard's EventFileLoader, must give the
same events. Where we deliberately differ (int16 audio, stereo, bool
hparams, lists torch refuses), the expected events come from torch's output
for an equivalent input or from small reference functions that follow
torch's code."""

import io
import math
import wave

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from tensorboard.plugins.hparams import plugin_data_pb2  # noqa: E402
from torch.utils.tensorboard import SummaryWriter as TorchWriter  # noqa: E402

from plotwick_tb import SummaryWriter  # noqa: E402
from tbread import pixels, runs  # noqa: E402

rng = np.random.default_rng(7)
F32 = rng.standard_normal(1000).astype(np.float32)
F64 = rng.standard_normal((3, 50)) * 10
IMG_CHW = rng.random((3, 9, 7))
IMG_HWC_U8 = rng.integers(0, 256, (6, 5, 3), dtype=np.uint8)
RGBA_HCW = rng.random((4, 3, 5))
BATCH = rng.random((10, 3, 4, 5))
BATCH_NHWC_U8 = rng.integers(0, 256, (3, 4, 5, 3), dtype=np.uint8)
BATCH_GREY = rng.random((2, 1, 3, 3))
BATCH_9 = rng.random((9, 3, 2, 2))
AUDIO = np.clip(rng.standard_normal(300) * 0.6, -1.5, 1.5)
WT = 1700000000.25


def _tensorflow_edges():
    """torch's default_bins ("tensorflow"), built as its SummaryWriter builds them."""
    v, pos = 1e-12, []
    while v < 1e20:
        pos.append(v)
        v *= 1.1
    return np.array([-x for x in pos[::-1]] + [0.0] + pos)


def _on_edges(dtype):
    """Every default edge as `dtype`, and the next value of that type below and above it."""
    e = _tensorflow_edges().astype(dtype)
    return np.concatenate([e, np.nextafter(e, dtype(-np.inf)), np.nextafter(e, dtype(np.inf))])


# Zeros of both signs, subnormals, the smallest normals, infinities, NaN and
# values beyond the outer edges, among normal values.
SPECIAL = np.concatenate([[0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-45,
                           -1e-45, 1.1754943508222875e-38, -1e-40, 3e38, -3e38, 1e21, -1e21, 1e300],
                          rng.standard_normal(300) * 10.0 ** rng.integers(-14, 22, 300)])
with np.errstate(over="ignore"):
    SPECIAL32 = SPECIAL.astype(np.float32)  # 1e300 becomes inf
# Enough values that the counts are made in parts on two threads.
MANY = np.concatenate([np.tile(SPECIAL, 200), _on_edges(np.float64), rng.standard_normal(100_000)])
with np.errstate(over="ignore"):
    MANY32 = MANY.astype(np.float32)
NORMAL = rng.standard_normal(150_000)


def _same(torch_call, ours_call=None):
    """A case: the call on torch's writer, and on ours when it differs."""
    return (torch_call, ours_call or torch_call)


CASES = {
    # scalars
    "scalar_float": _same(lambda w: w.add_scalar("loss", 0.1, 3, WT)),
    "scalar_int_default_step": _same(lambda w: w.add_scalar("n", 7, walltime=WT)),
    "scalar_np_float32": _same(lambda w: w.add_scalar("x", np.float32(1.2345678), 4, WT)),
    "scalar_one_element_array": _same(lambda w: w.add_scalar("x", np.array([[2.5]]), 5, WT)),
    "scalar_tensor": _same(lambda w: w.add_scalar("x", torch.tensor(3.25, requires_grad=True), 6, WT)),
    "scalar_float_step": _same(lambda w: w.add_scalar("x", 1.0, 7.9, WT)),
    "scalar_new_style": _same(lambda w: w.add_scalar("x", 1 / 3, 1, WT, new_style=True)),
    "scalar_new_style_double": _same(lambda w: w.add_scalar("x", 1 / 3, 1, WT, new_style=True, double_precision=True)),
    "scalar_double_without_new_style": _same(lambda w: w.add_scalar("x", 1 / 3, 1, WT, double_precision=True)),
    "scalar_list": (lambda w: w.add_scalar("x", 3.5, 1, WT), lambda w: w.add_scalar("x", [3.5], 1, WT)),
    "scalar_nan": _same(lambda w: w.add_scalar("x", float("nan"), 1, WT)),
    # histograms
    "hist_tensorflow_bins": _same(lambda w: w.add_histogram("h", F32, 1, walltime=WT)),
    "hist_int_bins": _same(lambda w: w.add_histogram("h", F64, 2, bins=10, walltime=WT)),
    "hist_equal_values": _same(lambda w: w.add_histogram("h", np.full(5, 2.0), 2, bins=4, walltime=WT)),
    "hist_max_bins": _same(lambda w: w.add_histogram("h", F32, 3, walltime=WT, max_bins=7)),
    "hist_max_bins_int": _same(lambda w: w.add_histogram("h", F64, 3, bins=30, walltime=WT, max_bins=4)),
    "hist_auto": _same(lambda w: w.add_histogram("h", F64, 4, bins="auto", walltime=WT)),
    "hist_edges": _same(lambda w: w.add_histogram("h", F64, 4, bins=[-20.0, -1.0, 0.0, 0.5, 30.0], walltime=WT)),
    "hist_ints_and_zero": _same(lambda w: w.add_histogram("h", np.array([0, 0, 3, -7, 1000], np.int32), 5, walltime=WT)),
    "hist_beyond_edges": _same(lambda w: w.add_histogram("h", np.array([1e21, -3.0, 5e-13]), 5, walltime=WT)),
    "hist_on_edges_float64": _same(lambda w: w.add_histogram("h", _on_edges(np.float64), 7, walltime=WT)),
    "hist_on_edges_float32": _same(lambda w: w.add_histogram("h", _on_edges(np.float32), 7, walltime=WT)),
    "hist_special_float64": _same(lambda w: w.add_histogram("h", SPECIAL, 8, walltime=WT)),
    "hist_special_float32": _same(lambda w: w.add_histogram("h", SPECIAL32, 8, walltime=WT)),
    "hist_special_on_edges_max_bins": _same(lambda w: w.add_histogram(
        "h", np.concatenate([SPECIAL32, _on_edges(np.float32)]), 8, walltime=WT, max_bins=100)),
    "hist_many_float64": _same(lambda w: w.add_histogram("h", MANY, 9, walltime=WT)),
    "hist_many_float32": _same(lambda w: w.add_histogram("h", MANY32, 9, walltime=WT)),
    "hist_many_int_bins": _same(lambda w: w.add_histogram("h", NORMAL, 9, bins=50, walltime=WT)),
    "hist_tensor": _same(lambda w: w.add_histogram("h", torch.linspace(-3, 3, 101), 6, walltime=WT)),
    "hist_list": (
        lambda w: w.add_histogram("h", np.array([1.0, 2.0, 2.0]), 1, walltime=WT),
        lambda w: w.add_histogram("h", [1.0, 2.0, 2.0], 1, walltime=WT),
    ),
    # images
    "image_chw_float": _same(lambda w: w.add_image("i", IMG_CHW, 1, WT)),
    "image_hwc_uint8": _same(lambda w: w.add_image("i", IMG_HWC_U8, 1, WT, dataformats="HWC")),
    "image_hw": _same(lambda w: w.add_image("i", IMG_CHW[0], 1, WT, dataformats="HW")),
    "image_one_channel": _same(lambda w: w.add_image("i", IMG_CHW[:1], 1, WT)),
    "image_two_channels": _same(lambda w: w.add_image("i", IMG_HWC_U8[:, :, :2], 1, WT, dataformats="HWC")),
    "image_rgba": _same(lambda w: w.add_image("i", RGBA_HCW, 1, WT, dataformats="HCW")),
    "image_out_of_range": _same(lambda w: w.add_image("i", IMG_CHW * 3 - 1, 1, WT)),
    "image_int64": _same(lambda w: w.add_image("i", np.arange(12).reshape(1, 3, 4), 1, WT)),
    "image_float32_rounding": _same(lambda w: w.add_image("i", np.linspace(0, 1, 3 * 64).reshape(3, 8, 8), 1, WT)),
    "image_tensor": _same(lambda w: w.add_image("i", torch.rand(3, 4, 6, generator=torch.Generator().manual_seed(1)), 1, WT)),
    "image_transposed_view": _same(lambda w: w.add_image("i", IMG_HWC_U8.transpose(2, 0, 1), 1, WT)),
    "images_grid": _same(lambda w: w.add_images("b", BATCH, 2, WT)),
    "images_nhwc_uint8": _same(lambda w: w.add_images("b", BATCH_NHWC_U8, 2, WT, dataformats="NHWC")),
    "images_one_channel": _same(lambda w: w.add_images("b", BATCH_GREY, 2, WT)),
    "image_via_add_image_nchw": _same(lambda w: w.add_image("b", BATCH_9, 2, WT, dataformats="NCHW")),
    # text
    "text": _same(lambda w: w.add_text("note", "hello **world**", 1, WT)),
    "text_unicode": _same(lambda w: w.add_text("note", "héllo ✓ 日本", 2, WT)),
    # audio
    "audio_float64": _same(lambda w: w.add_audio("a", AUDIO, 1, 16000, WT)),
    "audio_float32": _same(lambda w: w.add_audio("a", AUDIO.astype(np.float32), 1, walltime=WT)),
    "audio_one_by_l": _same(lambda w: w.add_audio("a", AUDIO[None, :], 1, 8000, WT)),
    "audio_tensor": _same(lambda w: w.add_audio("a", torch.tensor(AUDIO, dtype=torch.float32), 1, 8000, WT)),
    # add_scalars: one run per key
    "scalars": _same(lambda w: w.add_scalars("loss/parts", {"train": 1.5, "val": np.float32(2.5)}, 3, WT)),
    "scalars_twice": _same(
        lambda w: (w.add_scalars("m", {"a": 1}, 1, WT), w.add_scalars("m", {"a": 2, "b": 3}, 2, WT))
    ),
    # hparams
    "hparams": _same(
        lambda w: w.add_hparams({"lr": 0.01, "layers": 3, "opt": "adam", "skip": None}, {"acc": 0.9, "loss": 0.1}, run_name="trial")
    ),
    "hparams_domain_step": _same(
        lambda w: w.add_hparams(
            {"lr": 0.01, "opt": "adam"},
            {"acc": 0.5},
            hparam_domain_discrete={"lr": [0.01, 0.1], "opt": ["adam", "sgd"]},
            run_name="t2",
            global_step=7,
        )
    ),
}


def _write(writer_cls, logdir, call):
    w = writer_cls(str(logdir))
    call(w)
    w.close()
    return runs(logdir)


def _normalize(event, hparams_wall_time=True):
    """The event as a comparable tuple: images as decoded pixels, histogram
    sums rounded to 12 significant digits, hparams content decoded."""
    e = type(event)()
    e.CopyFrom(event)
    extra = []
    if not hparams_wall_time:
        e.wall_time = 0
    for v in e.summary.value:
        if v.HasField("image"):
            extra.append(pixels(v.image.encoded_image_string).tolist())
            v.image.encoded_image_string = b""
        if v.HasField("histo"):
            for name in ("min", "max"):
                if math.isnan(getattr(v.histo, name)):
                    extra.append(f"{name} nan")
                    setattr(v.histo, name, 0)
            for name in ("sum", "sum_squares"):
                x = getattr(v.histo, name)
                extra.append(float(f"{x:.12g}") if math.isfinite(x) else str(x))
                setattr(v.histo, name, 0)
        if v.metadata.plugin_data.plugin_name == "hparams":
            extra.append(plugin_data_pb2.HParamsPluginData.FromString(v.metadata.plugin_data.content))
            v.metadata.plugin_data.content = b""
    return (e, extra)


def _normalized(runs_):
    return {run: [_normalize(e, not run.startswith(("trial", "t2"))) for e in events] for run, events in runs_.items()}


@pytest.mark.parametrize("case", CASES)
def test_same_events_as_torch(tmp_path, case):
    torch_call, our_call = CASES[case]
    want = _write(TorchWriter, tmp_path / "torch", torch_call)
    got = _write(SummaryWriter, tmp_path / "ours", our_call)
    assert sorted(got) == sorted(want)
    assert _normalized(got) == _normalized(want)


def test_figures_as_torch(tmp_path):
    def figure(seed):
        fig = plt.figure(figsize=(2, 1.5), dpi=50)
        plt.plot(np.random.default_rng(seed).random(10))
        return fig

    got = _write(SummaryWriter, tmp_path / "ours", lambda w: (
        w.add_figure("f", figure(1), 1, walltime=WT), w.add_figure("g", [figure(2), figure(3)], 2, walltime=WT)))
    want = _write(TorchWriter, tmp_path / "torch", lambda w: (
        w.add_figure("f", figure(1), 1, walltime=WT), w.add_figure("g", [figure(2), figure(3)], 2, walltime=WT)))
    assert _normalized(got) == _normalized(want)
    assert plt.get_fignums() == []  # close=True closed them all


def _wav(samples, channels, rate):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, "<i2").tobytes())
    return out.getvalue()


@pytest.mark.parametrize(
    "samples, channels, frames",
    [
        # int16 PCM as it is (torch would clip it to +-1 first).
        (np.array([0, 1, -1, 32767, -32768, 1234], np.int16), 1, [0, 1, -1, 32767, -32768, 1234]),
        # Stereo (2, L): channels interleaved, each converted as torch converts mono float32.
        (
            np.array([[0.5, -0.25, 2.0], [1.0, 0.1, -3.0]], np.float32),
            2,
            (np.clip(np.array([[0.5, -0.25, 2.0], [1.0, 0.1, -3.0]], np.float32), -1, 1) * 32767)
            .astype("<i2")
            .T.reshape(-1)
            .tolist(),
        ),
    ],
    ids=["int16_pcm", "stereo"],
)
def test_audio_beyond_torch(tmp_path, samples, channels, frames):
    got = _write(SummaryWriter, tmp_path, lambda w: w.add_audio("a", samples, 1, 22050, WT))
    (event,) = got["."]
    audio = event.summary.value[0].audio
    assert (audio.num_channels, audio.length_frames, audio.sample_rate) == (channels, len(frames) // channels, 22050)
    assert audio.encoded_audio_string == _wav(frames, channels, 22050)


def test_hparams_bool_is_a_bool(tmp_path):
    got = _write(SummaryWriter, tmp_path, lambda w: w.add_hparams(
        {"aug": True, "n": 2}, {"m": 1.0}, hparam_domain_discrete={"aug": [True, False]}, run_name="r"))
    contents = [plugin_data_pb2.HParamsPluginData.FromString(e.summary.value[0].metadata.plugin_data.content)
                for e in got["r"][:3]]
    experiment, start = contents[0].experiment, contents[1].session_start_info
    aug = experiment.hparam_infos[0]
    assert aug.name == "aug" and aug.type == 2  # DATA_TYPE_BOOL
    assert [v.bool_value for v in aug.domain_discrete.values] == [True, False]
    assert start.hparams["aug"].WhichOneof("kind") == "bool_value" and start.hparams["aug"].bool_value is True
    assert start.hparams["n"].number_value == 2.0


def test_default_names_as_torch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ours = SummaryWriter(comment="_x")
    theirs = TorchWriter(comment="_x")
    ours.add_hparams({"a": 1}, {"m": 2})
    assert ours.get_logdir() == theirs.get_logdir() or ours.get_logdir()[:-2] == theirs.get_logdir()[:-2]
    (hp_run,) = [r for r in runs(ours.get_logdir()) if r != "."]
    assert abs(float(hp_run) - __import__("time").time()) < 60
    ours.close()
    theirs.close()


def test_purge_step_as_torch(tmp_path):
    def call(w):
        w.add_scalar("x", 1.0, 5, WT)

    def make(cls, d):
        w = cls(str(d), purge_step=4)
        call(w)
        w.close()
        return runs(d)

    want, got = make(TorchWriter, tmp_path / "t"), make(SummaryWriter, tmp_path / "o")
    strip = lambda rs: [(e.step, e.WhichOneof("what"), e.session_log.status, list(e.summary.value)) for e in rs["."]]  # noqa: E731
    assert strip(got) == strip(want)
    assert [e.step for e in got["."]][:2] == [4, 4]


def test_filename_suffix_and_reopen_after_close(tmp_path):
    w = SummaryWriter(tmp_path, filename_suffix=".v1")
    first = w._file_path
    w.add_scalar("a", 1.0, 1)
    w.close()
    w.close()  # idempotent
    assert w._file_path is None
    w.add_scalar("a", 2.0, 2)  # as torch: a new file in the same directory
    second = w._file_path
    w.close()
    assert first != second and first.endswith(".v1") and second.endswith(".v1")
    values = [(e.step, e.summary.value[0].simple_value) for e in runs(tmp_path)["."]]
    assert values == [(1, 1.0), (2, 2.0)]


@pytest.mark.parametrize("channels", [2, 3, 4])
@pytest.mark.parametrize("width", [1, 5, 6, 11, 17, 64, 131])
def test_png_pixels_round_trip(tmp_path, channels, width):
    # Every filter is chosen somewhere: noise, smooth ramps, flat and repeated rows.
    rng = np.random.default_rng(width * 10 + channels)
    h = 12
    ramp = (np.arange(width * channels) * 7 % 256).astype(np.uint8).reshape(width, channels)
    img = np.empty((h, width, channels), np.uint8)
    img[0:3] = rng.integers(0, 256, (3, width, channels))
    img[3:6] = ramp
    img[6:9] = 200
    img[9:] = ramp[::-1] // 2 + rng.integers(0, 3, (3, width, channels), dtype=np.uint8)
    got = _write(SummaryWriter, tmp_path, lambda w: w.add_image("i", img, 1, WT, dataformats="HWC"))
    png = got["."][0].summary.value[0].image.encoded_image_string
    assert np.array_equal(pixels(png), img)
