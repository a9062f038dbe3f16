"""The end-to-end path a user takes: the real `tensorboard` server, started on a
loopback port, shows through its HTTP data API what EventWriter logged."""

import math

import numpy as np
import pytest

import plotwick
from interop_helpers import tensorboard_server

RUNS = {
    "train": {
        # Steps ascend within a tag: the data server drops points whose step
        # is above a later one (it takes that for a restarted job).
        "loss": [(-2, 1.5), (0, 0.75), (1, float("nan")), (3, float("-inf")), (2**40, float("inf"))],
        "lr": [(0, 0.001), (2**62, 1e-8)],
    },
    "eval": {"loss": [(5, 0.25)]},
}
CLIPS = {"train": [("voice", [0.0, 0.5, -0.5, 2.0], 8000, 7), ("voice", [], 22050, 8)]}


def json_float(x):
    # TensorBoard's JSON encoder writes non-finite numbers as strings.
    return float(x) if isinstance(x, str) else x


@pytest.fixture(scope="module")
def logdir(tmp_path_factory):
    root = tmp_path_factory.mktemp("tb_server")
    for run, tags in RUNS.items():
        w = plotwick.EventWriter(str(root / run))
        for tag, points in tags.items():
            for step, value in points:
                w.add_scalar(tag, value, step)
        for tag, samples, rate, step in CLIPS.get(run, []):
            w.add_audio(tag, samples, rate, step)
    return root


# load_fast=false reads with TensorBoard's Python loader; true with its
# separate data server (a second, independent reader).
@pytest.mark.parametrize("load_fast", ["false", "true"])
def test_server_shows_runs_scalars_and_audio(logdir, tmp_path, load_fast):
    with tensorboard_server(logdir, "--load_fast", load_fast,
                            log_path=tmp_path / "tensorboard.log") as tb:
        def loaded():
            tags = tb.json("/data/plugin/scalars/tags")
            complete = all(set(tags.get(run, {})) == set(t) for run, t in RUNS.items())
            audio = tb.json("/data/plugin/audio/tags")
            return complete and audio.get("train", {}).get("voice", {}).get("samples") == 1
        tb.wait_for(loaded, "every run and tag to load")

        assert sorted(tb.json("/data/runs")) == sorted(RUNS)

        for run, tags in RUNS.items():
            for tag, points in tags.items():
                series = tb.json("/data/plugin/scalars/scalars", run=run, tag=tag)
                assert [s for _, s, _ in series] == [s for s, _ in points]
                for (_, _, got), (_, want) in zip(series, points):
                    got, want = json_float(got), float(np.float32(want))
                    assert got == want or (math.isnan(got) and math.isnan(want)), (run, tag)
                assert all(w > 1e9 for w, _, _ in series)

        for run, clips in CLIPS.items():
            entries = tb.json("/data/plugin/audio/audio", run=run, tag="voice", sample=0)
            assert [e["step"] for e in entries] == [step for _, _, _, step in clips]
            for entry, (_, samples, rate, _) in zip(entries, clips):
                if load_fast == "false":
                    # The data server does not carry the content type of
                    # legacy audio summaries: it serves every clip as
                    # application/octet-stream.
                    assert entry["contentType"] == "audio/wav"
                wav = tb.get("/data/plugin/audio/individualAudio?" + entry["query"])
                assert wav[:4] == b"RIFF" and wav[8:12] == b"WAVE"
                assert int.from_bytes(wav[24:28], "little") == rate
                assert len(wav) == 44 + 2 * len(samples)
