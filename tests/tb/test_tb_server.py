"""TensorBoard's own server, on a loopback port, shows every kind that
SummaryWriter logs through its HTTP data API."""

import json
import sys
import urllib.request
from pathlib import Path

import numpy as np
import pytest

from plotwick_tb import SummaryWriter
from tbread import pixels

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "interop"))
from interop_helpers import tensorboard_server  # noqa: E402

IMAGE = np.random.default_rng(3).integers(0, 256, (5, 4, 3), dtype=np.uint8)
AUDIO = np.linspace(-1, 1, 400, dtype=np.float32)
TRIALS = [({"lr": 0.1, "opt": "sgd", "aug": True}, {"acc": 0.5}), ({"lr": 0.01, "opt": "adam", "aug": False}, {"acc": 0.75})]


def post(tb, route, body):
    req = urllib.request.Request(tb.base + route, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "X-XSRF-Protected": "1"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read())


@pytest.fixture(scope="module")
def logdir(tmp_path_factory):
    root = tmp_path_factory.mktemp("tb_writer_server")
    with SummaryWriter(root / "main") as w:
        for step in range(3):
            w.add_scalar("loss", 1.0 / (step + 1), step)
        w.add_histogram("weights", np.arange(100.0), 1)
        w.add_image("picture", IMAGE, 2, dataformats="HWC")
        w.add_audio("sound", AUDIO, 3, sample_rate=8000)
        w.add_text("notes", "hello *world*", 4)
    for i, (hp, metrics) in enumerate(TRIALS):
        with SummaryWriter(root / f"trial{i}") as w:
            w.add_hparams(hp, metrics, run_name=".")
    return root


def test_server_shows_every_kind(logdir, tmp_path):
    with tensorboard_server(logdir, "--load_fast", "false", log_path=tmp_path / "tb.log") as tb:
        def loaded():
            return (tb.json("/data/plugin/scalars/tags").get("main", {}).get("loss")
                    and tb.json("/data/plugin/text/tags").get("main")
                    and "trial1" in tb.json("/data/plugin/scalars/tags"))
        tb.wait_for(loaded, "the runs to load")

        assert [(s, v) for _, s, v in tb.json("/data/plugin/scalars/scalars", run="main", tag="loss")] == [
            (0, 1.0), (1, 0.5), (2, float(np.float32(1 / 3)))]

        ((_, step, buckets),) = tb.json("/data/plugin/histograms/histograms", run="main", tag="weights")
        assert step == 1 and sum(count for _, _, count in buckets) == 100

        (image,) = tb.json("/data/plugin/images/images", run="main", tag="picture", sample=0)
        assert image["step"] == 2
        png = tb.get("/data/plugin/images/individualImage?" + image["query"])
        assert np.array_equal(pixels(png), IMAGE)

        (clip,) = tb.json("/data/plugin/audio/audio", run="main", tag="sound", sample=0)
        wav = tb.get("/data/plugin/audio/individualAudio?" + clip["query"])
        assert clip["step"] == 3 and wav[:4] == b"RIFF" and len(wav) == 44 + 2 * len(AUDIO)
        assert np.array_equal(np.frombuffer(wav[44:], "<i2"), (AUDIO * 32767).astype("<i2"))

        (text,) = tb.json("/data/plugin/text/text", run="main", tag="notes/text_summary")
        assert text["step"] == 4 and "<em>world</em>" in text["text"]

        experiment = post(tb, "/data/plugin/hparams/experiment", {"experimentName": ""})
        infos = {h["name"]: h for h in experiment["hparamInfos"]}
        assert {k: infos[k]["type"] for k in infos} == {"lr": "DATA_TYPE_FLOAT64", "opt": "DATA_TYPE_STRING", "aug": "DATA_TYPE_BOOL"}
        assert [m["name"]["tag"] for m in experiment["metricInfos"]] == ["acc"]
        groups = post(tb, "/data/plugin/hparams/session_groups", {
            "experimentName": "",
            "allowedStatuses": ["STATUS_UNKNOWN", "STATUS_SUCCESS", "STATUS_FAILURE", "STATUS_RUNNING"],
            "colParams": [{"hparam": name} for name in ("lr", "opt", "aug")] + [{"metric": {"tag": "acc"}}],
            "startIndex": 0, "sliceSize": 10})
        sessions = sorted((g["hparams"]["lr"], g["hparams"]["opt"], g["hparams"]["aug"], g["metricValues"][0]["value"])
                          for g in groups["sessionGroups"])
        assert sessions == [(0.01, "adam", False, 0.75), (0.1, "sgd", True, 0.5)]
