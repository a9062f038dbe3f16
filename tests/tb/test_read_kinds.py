"""read_histograms, read_images, read_audio, read_text, read_tensors and read_hparams
against TensorBoard's EventAccumulator (with data_compat) over logs of several writers."""

import io
import os
import shutil
import struct
import wave
from pathlib import Path

import numpy as np
import pytest
from tensorboard.plugins.hparams import plugin_data_pb2
from tensorboard.summary.writer.event_file_writer import EventFileWriter
from tensorboard.util import tensor_util
from tensorboardX import SummaryWriter

import plotwick_tb
from tb_helpers import accumulators, exact, oracle_series, series, tensor, tensor_event

DATA = Path(__file__).parent / "data"
DT_FLOAT, DT_DOUBLE, DT_STRING = 1, 2, 7


def wav_bytes(n, rate=8000):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(range(256)) * (n // 64))
    return buf.getvalue()


@pytest.fixture(scope="module")
def logdir(tmp_path_factory):
    root = tmp_path_factory.mktemp("kinds")
    shutil.copytree(DATA / "tf2", root / "tf2")  # written by TensorFlow 2.22 (tf.summary, Keras, hparams)
    with SummaryWriter(str(root / "tbx")) as w:
        rng = np.random.default_rng(5)
        for step in range(3):
            w.add_histogram("h", rng.normal(size=200) * (step + 1), step)
            w.add_image("img", rng.integers(0, 255, size=(3, 4, 5), dtype=np.uint8), step)
            w.add_audio("snd", np.sin(np.arange(800) / 9.0).astype(np.float32) * 0.5, step, sample_rate=16000)
            w.add_text("txt", f"tbx text {step} é", step)
    efw = EventFileWriter(str(root / "proto"))
    for step in range(3):
        first = "histograms" if step == 0 else None
        efw.add_event(tensor_event("hist32", step, tensor(DT_FLOAT, [2, 3], float_val=[0, 1, 2 + step, 1, 3, 4]),
                                   plugin=first))
        efw.add_event(tensor_event("hist_empty", step, tensor(DT_DOUBLE, [0, 3]), plugin=first))
        efw.add_event(tensor_event("pics", step, tensor(DT_STRING, [4], string_val=[b"7", b"9", b"a" * step, b"b"]),
                                   plugin="images" if step == 0 else None))
        efw.add_event(tensor_event("say", step, tensor(DT_STRING, [2, 2], string_val=[wav_bytes(64 * (step + 1)), b"l",
                                                                                      b"not wav", b"m"]),
                                   plugin="audio" if step == 0 else None))
        efw.add_event(tensor_event("words", step, tensor(DT_STRING, [], string_val=[f"w{step}".encode()]),
                                   plugin="text" if step == 0 else None))
        efw.add_event(tensor_event("raw", step, tensor(DT_DOUBLE, [2, 2], double_val=[step]), plugin="custom"))
    efw.close()
    return root


def test_histograms(logdir):
    df = plotwick_tb.read_histograms(logdir)
    ours = {}
    for r in df.itertuples(index=False):
        # The [k, 3] form TensorBoard holds (data_compat migrates HistogramProto
        # to it: empty outer buckets dropped, outer edges from min and max).
        limits, counts = r.limits, r.counts
        if np.isnan(r.sum):  # stored as a [k, 3] tensor
            lefts = np.concatenate([[r.min], limits[:-1]]) if len(limits) else limits
            k3 = np.stack([lefts, limits, counts], axis=1).reshape(-1, 3)
        else:  # stored as a HistogramProto
            nz = np.flatnonzero(counts > 0)
            if len(nz) == 0:
                k3 = np.zeros((0, 3))
            else:
                s, e = nz[0], nz[-1]
                inner = list(limits[s:e])
                k3 = np.array([[r.min] + inner, inner + [r.max], list(counts[s:e + 1])], dtype=np.float32).T
        ours.setdefault((r.run, r.tag), []).append((r.step, r.wall_time, k3.tolist()))
    oracle = oracle_series(logdir, "histograms", lambda t: (tensor_util.make_ndarray(t).astype(np.float64).tolist(),))
    assert {"tf2/summaries", "tf2/keras/train", "tbx", "proto"} <= {run for run, _ in oracle}
    assert ours.keys() == oracle.keys()
    for key in oracle:
        assert [(s, w) for s, w, _ in ours[key]] == [(s, w) for s, w, _ in oracle[key]], key
        for (_, _, a), (_, _, b) in zip(ours[key], oracle[key]):
            np.testing.assert_array_equal(np.asarray(a, dtype=np.float32).reshape(-1, 3),
                                          np.asarray(b, dtype=np.float32).reshape(-1, 3))
    # HistogramProto's own numbers come through as written.
    h = df[df["tag"] == "h"].iloc[0]
    assert h["num"] == 200 and h["sum_squares"] > 0 and len(h["limits"]) == len(h["counts"])


def strings_of(t):
    return [bytes(x) for x in tensor_util.make_ndarray(t).reshape(-1)]


def test_images(logdir):
    df = plotwick_tb.read_images(logdir)
    ours = series(df, ["width", "height", "image"])
    oracle = {}
    for key, rows in oracle_series(logdir, "images", lambda t: (strings_of(t),)).items():
        oracle[key] = [(s, w, int(a[0]), int(a[1]), img) for s, w, a in rows for img in a[2:]]
    assert {("tbx", "img"), ("proto", "pics"), ("tf2/summaries", "pictures")} <= oracle.keys()
    assert exact(ours) == exact(oracle)


def test_audio(logdir):
    df = plotwick_tb.read_audio(logdir)
    ours = series(df, ["audio"])
    oracle = {}
    # After dataclass_compat: one string per clip (labels dropped).
    for key, rows in oracle_series(logdir, "audio", lambda t: (strings_of(t),)).items():
        oracle[key] = [(s, w, clip) for s, w, clips in rows for clip in clips]
    assert {("tbx", "snd"), ("proto", "say"), ("tf2/summaries", "tones")} <= oracle.keys()
    assert exact(ours) == exact(oracle)
    for r in df.itertuples(index=False):
        if r.audio[:4] == b"RIFF":
            with wave.open(io.BytesIO(r.audio)) as w:
                assert (r.sample_rate, r.num_channels, r.length_frames) == (w.getframerate(), w.getnchannels(),
                                                                            w.getnframes())
            assert r.content_type == "audio/wav"
        else:
            assert np.isnan(r.sample_rate) and r.content_type == ""


def test_text(logdir):
    df = plotwick_tb.read_text(logdir)
    ours = series(df, ["text"])
    oracle = {}
    for key, rows in oracle_series(logdir, "text", lambda t: (strings_of(t),)).items():
        oracle[key] = [(s, w, x.decode()) for s, w, xs in rows for x in xs]
    assert {("tbx", "txt/text_summary"), ("proto", "words"), ("tf2/summaries", "table")} <= oracle.keys()
    assert exact(ours) == exact(oracle)


def test_tensors(logdir):
    df = plotwick_tb.read_tensors(logdir)
    ours = {}
    for r in df.itertuples(index=False):
        assert r.value.shape == r.shape
        ours.setdefault((r.run, r.tag), []).append((r.step, r.wall_time, r.dtype, r.value))
    # Every value stored as a tensor; the oracle's tensors of the same tags
    # (but audio, whose label column dataclass_compat drops on loading).
    checked = 0
    for run, acc in accumulators(logdir).items():
        for tag in acc.Tags()["tensors"]:
            if (run, tag) not in ours or acc.SummaryMetadata(tag).plugin_data.plugin_name == "audio":
                continue
            events = acc.Tensors(tag)
            assert len(events) == len(ours[(run, tag)])
            for e, (step, wall, dtype, value) in zip(events, ours[(run, tag)]):
                want = tensor_util.make_ndarray(e.tensor_proto)
                assert (step, wall) == (e.step, e.wall_time)
                assert dtype == ("object" if want.dtype.kind in "SO" else str(want.dtype))
                if want.dtype.kind in "SO":
                    assert value.tolist() == want.tolist()
                else:
                    np.testing.assert_array_equal(value, want)
                    assert value.dtype == want.dtype
                checked += 1
    assert checked == len(df) - df["tag"].isin(["say", "tones"]).sum() and ("proto", "raw") in ours and ("tf2/summaries", "weights") in ours


def test_hparams(logdir):
    df = plotwick_tb.read_hparams(logdir / "tf2")
    # Oracle: the plugin's own messages parsed by TensorBoard's protobuf
    # classes, and the last scalar of each metric's sub-run.
    accs = accumulators(logdir / "tf2")
    want = {}
    exp = None
    for run, acc in accs.items():
        if "hparams" not in acc.ActivePlugins():
            continue
        content = acc.PluginTagToContent("hparams")
        if "_hparams_/experiment" in content:
            exp = plugin_data_pb2.HParamsPluginData.FromString(content["_hparams_/experiment"]).experiment
        if "_hparams_/session_start_info" in content:
            info = plugin_data_pb2.HParamsPluginData.FromString(content["_hparams_/session_start_info"])
            want[run] = {k: v.WhichOneof("kind") and getattr(v, v.WhichOneof("kind"))
                         for k, v in info.session_start_info.hparams.items()}
    assert exp is not None and len(want) == 2
    for run in want:
        for m in exp.metric_infos:
            sub = accs[os.path.join(run, m.name.group)]
            last = sub.Tensors(m.name.tag)[-1]
            want[run][f"{m.name.group}/{m.name.tag}"] = float(tensor_util.make_ndarray(last.tensor_proto).item())
    got = {r["run"]: {k: v for k, v in r.items() if k != "run"} for r in df.to_dict("records")}
    assert got == want
    assert list(df.columns) == ["run", "lr", "opt", "layers", "dropout", "validation/accuracy", "train/loss"]


def test_decode_hparams_plugin_data():
    # Messages written by TensorBoard's protobuf classes: every Value kind,
    # both domains, a default bool that is still the member set.
    from google.protobuf import struct_pb2
    from tensorboard.plugins.hparams import api_pb2

    decode = plotwick_tb._native.decode_hparams_plugin_data
    start = plugin_data_pb2.HParamsPluginData(version=1)
    hp = start.session_start_info.hparams
    hp["n"].null_value = 0
    hp["x"].number_value = -2.5
    hp["b"].bool_value = False
    hp["s"].struct_value.fields["k"].list_value.values.add().string_value = "\u00e9"
    got = decode(start.SerializeToString())
    assert got["version"] == 1 and got["session_start_info"]["hparams"] == {"n": None, "x": -2.5, "b": False, "s": {"k": ["\u00e9"]}}
    assert got["session_start_info"]["hparams"]["b"] is False
    exp = plugin_data_pb2.HParamsPluginData(experiment=api_pb2.Experiment(
        hparam_infos=[api_pb2.HParamInfo(name="opt", type=api_pb2.DATA_TYPE_STRING,
                                         domain_discrete=struct_pb2.ListValue(values=[struct_pb2.Value(string_value="sgd")])),
                      api_pb2.HParamInfo(name="lr", domain_interval=api_pb2.Interval(min_value=0.5, max_value=2.0))],
        metric_infos=[api_pb2.MetricInfo(name=api_pb2.MetricName(group="train", tag="loss"))]))
    e = decode(memoryview(exp.SerializeToString()))["experiment"]
    assert [(h["name"], h["type"], h["domain_discrete"], h["domain_interval"]) for h in e["hparam_infos"]] == [
        ("opt", api_pb2.DATA_TYPE_STRING, ["sgd"], None), ("lr", 0, None, (0.5, 2.0))]
    assert [(m["group"], m["tag"]) for m in e["metric_infos"]] == [("train", "loss")]
    end = plugin_data_pb2.HParamsPluginData(session_end_info=plugin_data_pb2.SessionEndInfo(status=api_pb2.STATUS_FAILURE))
    assert decode(end.SerializeToString()) == {"version": 0, "session_end_info": {"status": 2, "end_time_secs": 0.0}}
    with pytest.raises(ValueError, match="HParamsPluginData"):
        decode(start.SerializeToString()[:-3])


def test_hparams_of_tensorboardx(tmp_path):
    w = SummaryWriter(str(tmp_path))
    for i in range(3):
        w.add_hparams({"lr": 0.5 * i, "name": f"n{i}", "flag": i == 1}, {"hp/acc": 0.25 + i}, name=f"trial{i}")
    w.close()
    df = plotwick_tb.read_hparams(tmp_path)
    assert df.to_dict("records") == [
        {"run": f"trial{i}", "flag": i == 1, "lr": 0.5 * i, "name": f"n{i}", "hp/acc": 0.25 + i} for i in range(3)
    ]
