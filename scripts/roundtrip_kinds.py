"""Every kind both packages write, read back by TensorBoard's own loader (the
plugin event accumulator its server uses, legacy summaries migrated) and each
PNG decoded by Pillow: plotwick's scalars and audio; plotwick_tb's scalars,
histograms, images, audio, text, PR curves, video, meshes, hparams,
custom-scalar layouts, raw tensors and embeddings. Then plotwick_tb's own PNG
decoder against Pillow, and PNGs written and decoded from several threads at
once. Run with the interpreter of the venv under test, from outside the
source tree (`make test-sdist`); `--deflate NAME` also requires that PNG's
deflate ran on NAME ("libdeflate" or "zlib module").
"""

import argparse
import concurrent.futures
import glob
import io
import math
import os
import sys
import tempfile
import wave

import numpy as np
from PIL import Image
from tensorboard.backend.event_processing import plugin_event_accumulator
from tensorboard.compat.proto import summary_pb2
from tensorboard.plugins.custom_scalar import layout_pb2
from tensorboard.plugins.hparams import plugin_data_pb2
from tensorboard.plugins.projector import projector_config_pb2
from tensorboard.util import tensor_util
from google.protobuf import text_format

import plotwick
import plotwick_tb
from plotwick_tb import _native


def load(logdir):
    acc = plugin_event_accumulator.EventAccumulator(logdir, size_guidance={"tensors": 0})
    acc.Reload()
    return acc


def values(acc, tag):
    return [tensor_util.make_ndarray(e.tensor_proto) for e in acc.Tensors(tag)]


def plugin_of(acc, tag):
    return acc.SummaryMetadata(tag).plugin_data.plugin_name


def pixels(png):
    a = np.asarray(Image.open(io.BytesIO(png)))
    return a[:, :, None] if a.ndim == 2 else a


def wav_frames(data):
    with wave.open(io.BytesIO(data)) as w:
        return w.getframerate(), w.getnchannels(), np.frombuffer(w.readframes(w.getnframes()), "<i2")


def pcm16(samples):
    """What a 16-bit WAV of float samples holds: clipped, times 32767, truncated."""
    return np.trunc(np.clip(np.asarray(samples, np.float32), -1, 1) * np.float32(32767)).astype("<i2")


def check_plotwick(tmp):
    tone = [0.5 * math.sin(2 * math.pi * 440 * i / 8000) for i in range(800)]
    writer = plotwick.EventWriter(tmp)
    for step in range(10):
        writer.add_scalar("loss", 1.0 / (step + 1), step)
    writer.add_audio("voice", tone, 8000, 3)
    writer.flush()
    acc = load(tmp)
    got = [(e.step, float(v)) for e, v in zip(acc.Tensors("loss"), values(acc, "loss"))]
    assert got == [(s, float(np.float32(1.0 / (s + 1)))) for s in range(10)], got
    assert plugin_of(acc, "voice") == "audio"
    (clip,) = values(acc, "voice")
    rate, channels, frames = wav_frames(clip.flat[0])
    assert (rate, channels) == (8000, 1) and np.array_equal(frames, pcm16(tone))
    return ["scalars", "audio"]


def check_plotwick_tb(tmp):
    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, size=(3, 17, 29), dtype=np.uint8)
    grey = np.tile(np.arange(40, dtype=np.uint8)[None, :] * 6, (25, 1))[None]
    clip = rng.random(4000).astype(np.float32) * 2 - 1
    hist = rng.normal(size=1000)
    labels = rng.integers(0, 2, 500)
    preds = rng.random(500)
    raw_counts = [np.arange(5, dtype=np.float32) + k for k in range(6)]
    # Four colours: the GIF's palette holds them exactly (N, T, C, H, W).
    video = (rng.integers(0, 2, size=(1, 3, 3, 8, 8)) * 255).astype(np.uint8)
    vertices = rng.random((1, 4, 3)).astype(np.float32)
    faces = np.array([[[0, 1, 2], [1, 2, 3]]], dtype=np.int32)
    with plotwick_tb.SummaryWriter(tmp) as w:
        w.add_scalar("scalar", 0.25, 1)
        w.add_histogram("histogram", hist, 1)
        w.add_image("image/rgb", image, 1)
        w.add_image("image/grey", grey, 1)
        w.add_audio("audio", clip, 1, sample_rate=16000)
        w.add_text("text", "hello *markdown*", 1)
        w.add_pr_curve("pr", labels, preds, 1, num_thresholds=11)
        w.add_pr_curve_raw("pr_raw", *raw_counts, global_step=1, num_thresholds=5)
        w.add_video("video", video, 1, fps=2)
        w.add_mesh("mesh", vertices, faces=faces, global_step=1)
        w.add_hparams({"lr": 0.1, "opt": "sgd"}, {"hparam/acc": 0.9}, run_name="hp")
        w.add_custom_scalars({"group": {"chart": ["Multiline", ["scalar"]]}})
        w.add_embedding(rng.random((6, 3)), metadata=list("abcdef"),
                        label_img=rng.integers(0, 256, size=(6, 3, 5, 5), dtype=np.uint8), global_step=2)
    acc = load(tmp)
    kinds = []

    assert [float(v) for v in values(acc, "scalar")] == [0.25]
    kinds.append("scalar")

    (h,) = values(acc, "histogram")
    assert plugin_of(acc, "histogram") == "histograms" and h.shape[1] == 3 and h[:, 2].sum() == 1000
    assert np.isclose(h[0, 0], hist.min()) and np.isclose(h[-1, 1], hist.max())
    kinds.append("histogram")

    # A one-channel image is written as RGB, as torch's writer does.
    for tag, want in [("image/rgb", image.transpose(1, 2, 0)), ("image/grey", np.repeat(grey, 3, 0).transpose(1, 2, 0))]:
        (img,) = values(acc, tag)
        assert plugin_of(acc, tag) == "images"
        assert [int(img[0]), int(img[1])] == [want.shape[1], want.shape[0]]
        assert np.array_equal(pixels(img[2]), want), tag
    kinds.append("image")

    (a,) = values(acc, "audio")
    rate, channels, frames = wav_frames(a.flat[0])
    assert (rate, channels) == (16000, 1) and np.array_equal(frames, pcm16(clip))
    kinds.append("audio")

    (t,) = values(acc, "text/text_summary")
    assert plugin_of(acc, "text/text_summary") == "text" and t.flat[0] == b"hello *markdown*"
    kinds.append("text")

    (pr,) = values(acc, "pr")
    assert plugin_of(acc, "pr") == "pr_curves" and pr.shape == (6, 11)
    assert pr[0, 0] == labels.sum() and pr[1, 0] == len(labels) - labels.sum()  # at threshold 0 all are positive
    (raw,) = values(acc, "pr_raw")
    assert np.array_equal(raw, np.stack(raw_counts))
    kinds.append("PR curve")

    (v,) = values(acc, "video")
    assert plugin_of(acc, "video") == "images"
    gif = Image.open(io.BytesIO(v[2]))
    frames = []
    for k in range(gif.n_frames):
        gif.seek(k)
        frames.append(np.asarray(gif.convert("RGB")))
    assert np.array_equal(np.stack(frames), video[0].transpose(0, 2, 3, 1))
    kinds.append("video")

    assert plugin_of(acc, "mesh_VERTEX") == "mesh"
    assert np.allclose(values(acc, "mesh_VERTEX")[0], vertices) and np.array_equal(values(acc, "mesh_FACE")[0], faces)
    kinds.append("mesh")

    layout = layout_pb2.Layout.FromString(values(acc, "custom_scalars__config__")[0].flat[0])
    assert layout.category[0].title == "group" and list(layout.category[0].chart[0].multiline.tag) == ["scalar"]
    kinds.append("custom scalars")

    (hp_dir,) = [d for d in glob.glob(os.path.join(tmp, "hp*")) if os.path.isdir(d)]
    hp = load(hp_dir)
    start = plugin_data_pb2.HParamsPluginData.FromString(
        hp.SummaryMetadata("_hparams_/session_start_info").plugin_data.content).session_start_info
    assert start.hparams["lr"].number_value == 0.1 and start.hparams["opt"].string_value == "sgd"
    assert [float(x) for x in values(hp, "hparam/acc")] == [np.float32(0.9)]
    kinds.append("hparams")

    config = text_format.Parse(open(os.path.join(tmp, "projector_config.pbtxt")).read(),
                               projector_config_pb2.ProjectorConfig())
    (emb,) = config.embeddings
    sub = os.path.join(tmp, os.path.dirname(emb.tensor_path))
    assert np.loadtxt(os.path.join(tmp, emb.tensor_path), delimiter="\t").shape == (6, 3)
    assert open(os.path.join(tmp, emb.metadata_path)).read().split() == list("abcdef")
    sprite = pixels(open(os.path.join(tmp, emb.sprite.image_path), "rb").read())
    assert list(emb.sprite.single_image_dim) == [5, 5] and sprite.shape[2] == 3 and sprite.shape[0] % 5 == 0
    assert os.path.isdir(sub)
    kinds.append("embedding")
    return kinds


def check_png_decoder():
    """plotwick_tb's PNG decoder against Pillow on Pillow's PNGs (every
    compression level's kind of deflate stream), and garbage refused."""
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:40, 0:70]
    smooth = np.stack([(x * 3 + y * 5 + 40 * k) % 256 for k in range(3)], axis=-1).astype(np.uint8)
    noise = rng.integers(0, 256, size=(40, 70, 3), dtype=np.uint8)
    for image in (smooth, noise):
        for level in (0, 1, 6, 9):
            out = io.BytesIO()
            Image.fromarray(image).save(out, format="PNG", compress_level=level)
            h, w, c, data = _native.decode_png(out.getvalue())
            assert np.array_equal(np.frombuffer(data, np.uint8).reshape(h, w, c), image), level
    good = io.BytesIO()
    Image.fromarray(smooth).save(good, format="PNG")
    damaged = bytearray(good.getvalue())
    damaged[60] ^= 0xFF
    for data, text in [(bytes(damaged), "CRC mismatch"), (b"\x89PNG\r\n\x1a\n" + b"\x00" * 20, "PNG chunk")]:
        try:
            _native.decode_png(data)
        except ValueError as e:
            assert text in str(e), e
        else:
            raise AssertionError("a damaged PNG decoded")


def check_threads(tmp):
    """Large images (encoded without the interpreter lock) written by several
    threads at once, and decoded by several at once, all equal to Pillow's pixels."""
    rng = np.random.default_rng(5)
    images = [rng.integers(0, 256, size=(3, 300, 200), dtype=np.uint8) for _ in range(6)]
    with plotwick_tb.SummaryWriter(tmp) as w, concurrent.futures.ThreadPoolExecutor(3) as pool:
        list(pool.map(lambda k: w.add_image(f"t/{k}", images[k], k), range(6)))
    acc = load(tmp)
    pngs = {k: values(acc, f"t/{k}")[0][2] for k in range(6)}
    for k, png in pngs.items():
        assert np.array_equal(pixels(png), images[k].transpose(1, 2, 0)), k

    def decode(k):
        h, w_, c, data = _native.decode_png(pngs[k])
        return np.array_equal(np.frombuffer(data, np.uint8).reshape(h, w_, c), images[k].transpose(1, 2, 0))

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        assert all(pool.map(decode, list(range(6)) * 3))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--deflate", help="the backend PNG's deflate must have run on")
    args = p.parse_args()
    assert plotwick.__file__.startswith(sys.prefix), f"plotwick imported from {plotwick.__file__}"
    if args.deflate is not None:
        assert _native._deflate == args.deflate, f"PNG's deflate runs on {_native._deflate!r}, not {args.deflate!r}"
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, tempfile.TemporaryDirectory() as c:
        kinds = check_plotwick(a)
        tb_kinds = check_plotwick_tb(b)
        check_png_decoder()
        check_threads(c)
    print(f"TensorBoard read back plotwick's {', '.join(kinds)} and plotwick_tb's {', '.join(tb_kinds)};"
          f" PNGs decoded by Pillow and by plotwick_tb, from threads too; PNG's deflate: {_native._deflate}")


if __name__ == "__main__":
    main()
