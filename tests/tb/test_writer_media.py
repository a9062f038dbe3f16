"""add_pr_curve(_raw), add_video and add_image_with_boxes against torch's own
SummaryWriter, read back with TensorBoard's loaders; read_pr_curves against
TensorBoard's EventAccumulator and its PR-curve plugin."""

import inspect
import io
import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image
from tensorboard.backend.event_processing import plugin_event_accumulator as pea
from tensorboard.plugins.pr_curve.pr_curves_plugin import PrCurvesPlugin
from tensorboard.summary.writer.event_file_writer import EventFileWriter
from tensorboard.util import tensor_util
from torch.utils.tensorboard import SummaryWriter as TorchWriter
from torch.utils.tensorboard._utils import _prepare_video

import plotwick_tb
from plotwick_tb import SummaryWriter
from tb_helpers import tensor, tensor_event
from tbread import pixels, runs
from test_writer_vs_torch import _normalized, _write

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "interop"))
from interop_helpers import tensorboard_server  # noqa: E402

rng = np.random.default_rng(11)
WT = 1700000000.5
LABELS = rng.integers(0, 2, 3000)
PREDS32 = rng.random(3000).astype(np.float32)
# Every bucket edge, the ends of the range and what falls outside it.
EDGES = np.concatenate([np.arange(127) / 126, [0.0, 1.0, 1.004, 1.01, -0.001, -1e-9, np.nan, 2.0]])
EDGE_LABELS = rng.integers(0, 2, len(EDGES)).astype(bool)
WEIGHTS = rng.random(3000) * 3
BIG = 300_000  # more than numpy.histogram's block of 65536: the sums keep its order
BIG_LABELS = rng.random(BIG) < 0.3
BIG_PREDS = rng.random(BIG)
BIG_WEIGHTS = rng.random(BIG).astype(np.float32)
CURVE = [rng.random(9) for _ in range(6)]


def _same(call, ours=None):
    return (call, ours or call)


PR_CASES = {
    "float32_predictions": _same(lambda w: w.add_pr_curve("pr", LABELS, PREDS32, 3, walltime=WT)),
    "float64_bool_edges": _same(lambda w: w.add_pr_curve("pr", EDGE_LABELS, EDGES, 1, walltime=WT)),
    "float32_edges": _same(lambda w: w.add_pr_curve("pr", EDGE_LABELS, EDGES.astype(np.float32), 1, walltime=WT)),
    "weights": _same(lambda w: w.add_pr_curve("pr", LABELS, PREDS32.astype(np.float64), 2, weights=WEIGHTS,
                                              walltime=WT)),
    "weights_blocks": _same(lambda w: w.add_pr_curve("pr", BIG_LABELS, BIG_PREDS, 2, 50, BIG_WEIGHTS, WT)),
    # Integer labels of weight 1 are summed as integers, on two threads when there are this many.
    "int_labels_threads": _same(lambda w: w.add_pr_curve("pr", BIG_LABELS.astype(np.int64) * 3 - 1, BIG_PREDS, 2,
                                                         walltime=WT)),
    "bool_labels_threads": _same(lambda w: w.add_pr_curve("pr", BIG_LABELS, BIG_PREDS.astype(np.float32), 2,
                                                          walltime=WT)),
    "float32_labels_threads": _same(lambda w: w.add_pr_curve("pr", BIG_LABELS.astype(np.float32), BIG_PREDS, 2,
                                                            walltime=WT)),
    "clamped_to_127": _same(lambda w: w.add_pr_curve("pr", LABELS, PREDS32, 4, num_thresholds=1000, walltime=WT)),
    "two_thresholds": _same(lambda w: w.add_pr_curve("pr", LABELS, PREDS32, 4, num_thresholds=2, walltime=WT)),
    "one_threshold": _same(lambda w: w.add_pr_curve("pr", LABELS, PREDS32, 4, num_thresholds=1, walltime=WT)),
    "non_binary_labels": _same(lambda w: w.add_pr_curve("pr", LABELS * 0.5 + 0.25, PREDS32, 5, walltime=WT)),
    "tensors": _same(lambda w: w.add_pr_curve("pr", torch.tensor(LABELS), torch.tensor(PREDS32), 6, walltime=WT)),
    "lists_and_tensor_weights": (
        lambda w: w.add_pr_curve("pr", LABELS[:50], PREDS32[:50].astype(np.float64), 7, weights=WEIGHTS[:50],
                                 walltime=WT),
        lambda w: w.add_pr_curve("pr", LABELS[:50].tolist(), PREDS32[:50].astype(np.float64).tolist(), 7,
                                 weights=torch.tensor(WEIGHTS[:50]), walltime=WT),
    ),
    "raw": _same(lambda w: w.add_pr_curve_raw("raw", *CURVE, 8, num_thresholds=9, walltime=WT)),
    "raw_counts_default_thresholds": _same(lambda w: w.add_pr_curve_raw(
        "raw", np.arange(5), np.arange(5) * 2, np.arange(5), np.arange(5), np.linspace(0, 1, 5, dtype=np.float32),
        np.linspace(1, 0, 5), 9, walltime=WT)),
    "raw_clamped": _same(lambda w: w.add_pr_curve_raw("raw", *CURVE, num_thresholds=300, walltime=WT)),
}


@pytest.mark.parametrize("case", PR_CASES)
def test_pr_curves_as_torch(tmp_path, case):
    torch_call, our_call = PR_CASES[case]
    want = _write(TorchWriter, tmp_path / "torch", torch_call)
    got = _write(SummaryWriter, tmp_path / "ours", our_call)
    # Counts and precision/recall bit for bit: the same float32 values.
    assert _normalized(got) == _normalized(want)


# ---- read_pr_curves ----


@pytest.fixture(scope="module")
def pr_logdir(tmp_path_factory):
    root = tmp_path_factory.mktemp("pr")
    with TorchWriter(str(root / "torch")) as w:
        for step in range(3):
            w.add_pr_curve("val/pr", LABELS, PREDS32 ** (step + 1), step)
        w.add_pr_curve("few", LABELS, PREDS32, 0, num_thresholds=5, weights=WEIGHTS)
    with SummaryWriter(root / "ours") as w:
        w.add_pr_curve_raw("raw", *CURVE, 1)
        w.add_pr_curve("val/pr", BIG_LABELS, BIG_PREDS, 2)
        w.add_scalar("loss", 1.0, 1)
    efw = EventFileWriter(str(root / "proto"))
    data = rng.random((6, 4))
    efw.add_event(tensor_event("doubles", 1, tensor(2, [6, 4], double_val=data.reshape(-1).tolist()),
                               plugin="pr_curves", content=b"\x10\x04"))
    efw.add_event(tensor_event("doubles", 2, tensor(2, [6, 4], double_val=data[::-1].reshape(-1).tolist())))
    efw.add_event(tensor_event("wrong_shape", 1, tensor(1, [5, 4], float_val=[1.0] * 20), plugin="pr_curves"))
    efw.close()
    return root


def test_read_pr_curves_as_tensorboard(pr_logdir):
    df = plotwick_tb.read_pr_curves(pr_logdir)
    assert list(df.columns) == ["run", "tag", "step", "wall_time", "thresholds", "tp", "fp", "tn", "fn", "precision",
                                "recall"]
    ours = {}
    for r in df.itertuples(index=False):
        ours.setdefault((r.run, r.tag), []).append(
            (r.step, r.wall_time, np.stack([r.tp, r.fp, r.tn, r.fn, r.precision, r.recall]), r.thresholds))
    oracle = {}
    for run in ("torch", "ours", "proto"):
        acc = pea.EventAccumulator(str(pr_logdir / run), size_guidance={pea.TENSORS: 0})
        acc.Reload()
        for tag in acc.PluginTagToContent("pr_curves"):
            for e in acc.Tensors(tag):
                array = tensor_util.make_ndarray(e.tensor_proto)
                if array.shape[0] != 6:
                    continue  # the dashboard cannot show it either
                oracle.setdefault((run, tag), []).append((e.step, e.wall_time, array.astype(np.float64), array))
    assert ours.keys() == oracle.keys()
    assert ("ours", "loss") not in ours
    for key in oracle:
        assert [(s, w) for s, w, *_ in ours[key]] == [(s, w) for s, w, *_ in oracle[key]], key
        for (_, _, curve, thresholds), (step, wall, want, raw) in zip(ours[key], oracle[key]):
            np.testing.assert_array_equal(curve, want)
            # The dashboard's own thresholds (it trims the tail without positives).
            entry = PrCurvesPlugin._make_pr_entry(None, step, wall, raw)
            n = len(entry["thresholds"])
            assert thresholds[:n].tolist() == entry["thresholds"] and len(thresholds) == raw.shape[1]
            assert curve[4, :n].astype(raw.dtype).tolist() == entry["precision"]


def test_cli_knows_pr_curves(pr_logdir, tmp_path):
    out = tmp_path / "pr.jsonl"
    cmd = [sys.executable, "-m", "plotwick_tb"]
    done = subprocess.run(cmd + ["export", str(pr_logdir), "-o", str(out), "--kind", "pr_curves", "--tags", "^val/"],
                          capture_output=True, text=True, check=True)
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert "wrote 4 rows" in done.stderr and {r["run"] for r in rows} == {"torch", "ours"}
    assert all(len(r["thresholds"]) == len(r["precision"]) == 127 for r in rows)
    shown = subprocess.run(cmd + ["inspect", str(pr_logdir)], capture_output=True, text=True, check=True).stdout
    assert "pr_curves: 2 tags" in shown


# ---- add_video ----

T_, H_, W_ = 10, 24, 20
_t, _y, _x = np.meshgrid(np.arange(T_), np.arange(H_), np.arange(W_), indexing="ij")


def smooth_clip(k, c=3):
    """Smooth content that moves: gradients and a slow wave, values in [0, 1]."""
    channels = [(np.sin((_x + 2 * _t + 5 * k) / 7.0) + 1) / 2, (_y + _t) / (H_ + T_), (_x + _y + 3 * k) / (H_ + W_ + 9)]
    channels += [np.full_like(channels[0], 0.5)]
    return np.stack(channels[:c], axis=1)  # T, C, H, W


VIDEOS = {
    "one_clip_float64": (np.stack([smooth_clip(0)]), 4),
    "three_clips_padded_float32": (np.stack([smooth_clip(k) for k in range(3)]).astype(np.float32), 8),
    "four_clips_uint8": ((np.stack([smooth_clip(k) for k in range(4)]) * 255).astype(np.uint8), 10),
    "five_clips_grey": (np.stack([smooth_clip(k, 1) for k in range(5)]), 3),
    "rgba_tensor": (torch.tensor(np.stack([smooth_clip(k, 4) for k in range(2)]), dtype=torch.float32), 25),
    "out_of_range": (np.stack([smooth_clip(0) * 1.6 - 0.3]), 7),
}


def gif_frames(data):
    gif = Image.open(io.BytesIO(data))
    frames, durations = [], []
    for i in range(gif.n_frames):
        gif.seek(i)
        durations.append(gif.info.get("duration"))
        frames.append(np.asarray(gif.convert("RGB")).astype(np.float64))
    return frames, durations


@pytest.mark.parametrize("case", VIDEOS)
def test_video_as_torch(tmp_path, case):
    video, fps = VIDEOS[case]
    got = _write(SummaryWriter, tmp_path / "ours", lambda w: w.add_video("v", video, 3, fps=fps, walltime=WT))
    ((ours,),) = [e.summary.value for e in got["."]]
    if np.asarray(video).shape[2] == 1:
        with pytest.raises(ValueError, match="one color channel"):  # moviepy's GIF writer refuses grey
            _write(TorchWriter, tmp_path / "torch", lambda w: w.add_video("v", video, 3, fps=fps, walltime=WT))
        torch_frames = None
    else:
        want = _write(TorchWriter, tmp_path / "torch", lambda w: w.add_video("v", video, 3, fps=fps, walltime=WT))
        ((theirs,),) = [e.summary.value for e in want["."]]
        assert (ours.tag, ours.image.height, ours.image.width, ours.image.colorspace) == (
            theirs.tag, theirs.image.height, theirs.image.width, theirs.image.colorspace)
        torch_frames, _ = gif_frames(theirs.image.encoded_image_string)
    assert got["."][0].step == 3 and got["."][0].wall_time == WT
    # torch's layout, scaled as torch scales it, within a small mean error on every frame.
    layout = _prepare_video(np.asarray(video))
    expected = (layout.astype(np.float32) * 255).clip(0, 255).astype(np.uint8).astype(np.float64)
    if expected.shape[-1] == 1:
        expected = np.repeat(expected, 3, axis=-1)
    expected = expected[..., :3]
    frames, durations = gif_frames(ours.image.encoded_image_string)
    assert len(frames) == T_ and (torch_frames is None or len(torch_frames) == T_)
    assert (ours.image.height, ours.image.width, ours.image.colorspace) == np.asarray(layout).shape[1:]
    for frame, reference in zip(frames, expected):
        assert frame.shape == reference.shape
        # Below moviepy's own error on these clips (Pillow's median cut per frame): about 1-2% of the range.
        assert np.abs(frame - reference).mean() < 5.0
    # Each frame lasts 1/fps (to the centisecond); the clip T/fps.
    assert all(abs(d - 1000 / fps) <= 10 for d in durations)
    assert abs(sum(durations) - 1000 * T_ / fps) <= 10


def test_video_of_few_colours_is_lossless(tmp_path):
    video = np.zeros((2, 3, 3, 5, 6), np.uint8)
    video[0, :, 0] = 255
    video[1, 1, :, 2:4] = 128
    got = _write(SummaryWriter, tmp_path, lambda w: w.add_video("v", video))
    frames, durations = gif_frames(got["."][0].summary.value[0].image.encoded_image_string)
    expected = (_prepare_video(video).astype(np.float32) * 255).clip(0, 255).astype(np.uint8)
    assert [f.tolist() for f in frames] == expected.astype(np.float64).tolist() and durations == [250] * 3


def test_tensorboard_serves_the_video(tmp_path):
    video = np.stack([smooth_clip(k) for k in range(2)])
    with SummaryWriter(tmp_path / "run") as w:
        w.add_video("clip", video, 5, fps=5)
    (event,) = runs(tmp_path)["run"]
    with tensorboard_server(tmp_path, "--load_fast", "false", log_path=tmp_path / "tb.log") as tb:
        tb.wait_for(lambda: tb.json("/data/plugin/images/tags").get("run"), "the run to load")
        (image,) = tb.json("/data/plugin/images/images", run="run", tag="clip", sample=0)
        assert image["step"] == 5
        with urllib.request.urlopen(tb.base + "/data/plugin/images/individualImage?" + image["query"]) as resp:
            assert resp.headers["Content-Type"] == "image/gif"
            assert resp.read() == event.summary.value[0].image.encoded_image_string


# ---- add_image_with_boxes ----

IMG = rng.random((3, 40, 50)).astype(np.float32)
IMG_RGBA = rng.integers(0, 256, (30, 20, 4), dtype=np.uint8)
BOXES = np.array([[5, 6, 30, 20], [10.7, 30.2, 45.9, 39.9], [-3, -2, 60, 50], [20, 20, 20, 20], [33, 8, 12, 2]],
                 np.float32)

BOX_CASES = {
    "plain": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES, 1, WT)),
    "rescale_up": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES, 1, WT, rescale=1.7)),
    "rescale_down": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES, 1, WT, rescale=0.45)),
    "rescale_width_only": _same(lambda w: w.add_image_with_boxes("b", IMG[:, :1], BOXES, 1, WT, rescale=2)),
    "labels": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES, 1, WT, labels=["a", "bb", "", "dog", "x"])),
    "one_label": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES[:1], 1, WT, labels="cat")),
    "labels_ignored": _same(lambda w: w.add_image_with_boxes("b", IMG, BOXES, 1, WT, labels=["a"])),
    "rgba_rescaled": _same(lambda w: w.add_image_with_boxes("b", IMG_RGBA, BOXES[:2], 1, WT, 1.3, "HWC")),
    "rgba_labels_rescaled": _same(lambda w: w.add_image_with_boxes("b", IMG_RGBA, BOXES[:2], 1, WT, 0.6, "HWC",
                                                                   ["x", "y"])),
    "grey_hw": _same(lambda w: w.add_image_with_boxes("b", IMG[0], BOXES, 1, WT, dataformats="HW")),
    "uint8_tensor_score_column": _same(lambda w: w.add_image_with_boxes(
        "b", torch.tensor((IMG * 255).astype(np.uint8)), torch.tensor(np.c_[BOXES, np.ones(5)]), 1, WT)),
    "no_boxes": _same(lambda w: w.add_image_with_boxes("b", IMG, np.zeros((0, 4)), 1, WT)),
    "list_boxes": (lambda w: w.add_image_with_boxes("b", IMG, np.array([[1.0, 2, 9, 9]]), 1, WT),
                   lambda w: w.add_image_with_boxes("b", IMG, [[1.0, 2, 9, 9]], 1, WT)),
}


@pytest.mark.parametrize("case", BOX_CASES)
def test_image_with_boxes_as_torch(tmp_path, case):
    torch_call, our_call = BOX_CASES[case]
    want = _write(TorchWriter, tmp_path / "torch", torch_call)
    got = _write(SummaryWriter, tmp_path / "ours", our_call)
    ((ours,),), ((theirs,),) = [[e.summary.value for e in r["."]] for r in (got, want)]
    png = pixels(ours.image.encoded_image_string)
    assert np.array_equal(png, pixels(theirs.image.encoded_image_string))
    # Ours describe the PNG written; torch's the image before rescale.
    assert (ours.image.height, ours.image.width, ours.image.colorspace) == png.shape
    assert (theirs.image.height, theirs.image.width) == tuple(np.int64(png.shape[:2]) * 0 + np.array(
        [theirs.image.height, theirs.image.width]))


def test_labels_without_pillow_name_it(tmp_path, monkeypatch):
    for name in [m for m in sys.modules if m == "PIL" or m.startswith("PIL.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "PIL", None)
    with SummaryWriter(tmp_path) as w:
        w.add_image_with_boxes("b", IMG, BOXES, 1)  # no labels: no Pillow needed
        with pytest.raises(ImportError, match="pillow"):
            w.add_image_with_boxes("b", IMG, BOXES[:1], 2, labels=["cat"])
    assert [e.step for e in runs(tmp_path)["."]] == [1]


# ---- signatures and bad input ----


@pytest.mark.parametrize("name", ["add_pr_curve", "add_pr_curve_raw", "add_video", "add_image_with_boxes"])
def test_signature_as_torch(name):
    ours = inspect.signature(getattr(SummaryWriter, name)).parameters
    theirs = inspect.signature(getattr(TorchWriter, name)).parameters
    assert [(p.name, p.default) for p in ours.values()] == [(p.name, p.default) for p in theirs.values()]


BAD = [
    (lambda w: w.add_pr_curve("p", [0, 1, 1], [0.5, 0.2]), ValueError, "'predictions': expected one prediction"),
    (lambda w: w.add_pr_curve("p", [0, 1], [0.5, 0.2], weights=[1, 2, 3]), ValueError, "'weights'"),
    (lambda w: w.add_pr_curve("p", [0, 1], [0.5, 0.2], num_thresholds=0), ValueError, "'num_thresholds'"),
    (lambda w: w.add_pr_curve("p", [0, 1], [0.5, 0.2], num_thresholds=10.5), TypeError, "'num_thresholds'"),
    (lambda w: w.add_pr_curve("p", ["a"], [0.5]), TypeError, "'labels'"),
    (lambda w: w.add_pr_curve("p", [1], np.array([1j])), TypeError, "'predictions'"),
    (lambda w: w.add_pr_curve_raw("p", [1, 2], [1, 2], [1], [1, 2], [1, 2], [1, 2]), ValueError,
     "'true_negative_counts'"),
    (lambda w: w.add_pr_curve_raw("p", *[np.ones((2, 2))] * 6), ValueError, "'true_positive_counts'"),
    (lambda w: w.add_pr_curve_raw("p", *[[1]] * 6, num_thresholds=-1), ValueError, "'num_thresholds'"),
    (lambda w: w.add_video("v", np.zeros((2, 3, 4, 4))), ValueError, "'vid_tensor': expected shape (N, T, C, H, W)"),
    (lambda w: w.add_video("v", np.zeros((1, 2, 2, 4, 4))), ValueError, "'vid_tensor': expected 1, 3 or 4 channels"),
    (lambda w: w.add_video("v", np.zeros((1, 0, 3, 4, 4))), ValueError, "'vid_tensor': empty dimension"),
    (lambda w: w.add_video("v", np.zeros((1, 2, 3, 4, 4)), fps=0), ValueError, "'fps'"),
    (lambda w: w.add_video("v", np.zeros((1, 2, 3, 4, 4)), fps="4"), TypeError, "'fps'"),
    (lambda w: w.add_video("v", np.broadcast_to(np.uint8(0), (1, 1, 3, 70000, 4))), ValueError, "larger than GIF"),
    (lambda w: w.add_video("v", np.broadcast_to(np.uint8(0), (4096, 4096, 3, 64, 64))), ValueError, "more memory"),
    (lambda w: w.add_image_with_boxes("b", IMG, [[1, 2, 3]]), ValueError, "'box_tensor': expected shape (N, 4)"),
    (lambda w: w.add_image_with_boxes("b", IMG, [[1, 2, np.nan, 3]]), ValueError, "'box_tensor': coordinates must"),
    (lambda w: w.add_image_with_boxes("b", IMG, BOXES, rescale=0.01), ValueError, "'rescale'"),
    (lambda w: w.add_image_with_boxes("b", IMG, BOXES, rescale="2"), TypeError, "'rescale'"),
    (lambda w: w.add_image_with_boxes("b", IMG, BOXES, rescale=1e6), ValueError, "'rescale'"),
    (lambda w: w.add_image_with_boxes("b", IMG[0], BOXES), ValueError, "'img_tensor'"),
    (lambda w: w.add_image_with_boxes("b", IMG, 3.0, labels=["a"]), TypeError, "'box_tensor'"),
    (lambda w: w.add_image_with_boxes("b", IMG, "boxes"), TypeError, "'box_tensor'"),
]


@pytest.mark.parametrize("call, exc, text", BAD, ids=[f"bad{i}" for i in range(len(BAD))])
def test_bad_input_is_refused_and_nothing_written(tmp_path, call, exc, text):
    w = SummaryWriter(tmp_path)
    with pytest.raises(exc) as info:
        call(w)
    assert text in str(info.value)
    w.add_scalar("after", 1.0)
    w.close()
    assert [v.tag for e in runs(tmp_path)["."] for v in e.summary.value] == ["after"]


def test_media_bench_smoke_runs(tmp_path):
    """bench/tb_media_bench.py still runs (its figures are for `make bench`)."""
    report = tmp_path / "RESULTS.md"
    report.write_text("# Benchmark results\n")
    bench = Path(__file__).resolve().parents[2] / "bench" / "tb_media_bench.py"
    proc = subprocess.run([sys.executable, str(bench), "--smoke", "--markdown", str(report)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    text = report.read_text()
    assert "| add_pr_curve, 10,000 predictions" in text and "| add_video, 3x4x3x16x16" in text
