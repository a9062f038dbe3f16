"""What a file holds never crashes or hangs a reader: payloads that pass
both checksums but do not hold what their plugin promises, and every form a
source can take."""

import math
import os
import struct
import warnings

import fsspec
import numpy as np
import pytest
from tb_helpers import scalar_event, tensor, tensor_event, version_event, write_events
from tensorboard.plugins.hparams import plugin_data_pb2

import plotwick_tb

DT_STRING = 7


def odd_fmt_wav():
    """A WAV whose "fmt " chunk has an odd size (17) and ends exactly at the end
    of the bytes: its pad byte, and any data chunk, are missing."""
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16) + b"\0"
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    return b"RIFF" + struct.pack("<I", len(body)) + body


def test_audio_clip_whose_last_chunk_runs_to_the_end(logdir):
    wav = odd_fmt_wav()
    path = logdir / "events.out.tfevents.1.host"
    write_events(path, [tensor_event("clip", 3, tensor(DT_STRING, (1, 2), string_val=[wav, b"label"]), plugin="audio")])
    df = plotwick_tb.read_audio(logdir)
    assert len(df) == 1
    row = df.iloc[0]
    assert row["audio"] == wav and row["step"] == 3 and row["content_type"] == "audio/wav"
    assert (row["sample_rate"], row["num_channels"]) == (16000, 1)
    assert math.isnan(row["length_frames"])  # no data chunk


def session_start(hparams):
    data = plugin_data_pb2.HParamsPluginData(version=0)
    for name, value in hparams.items():
        data.session_start_info.hparams[name].number_value = value
    return data.SerializeToString()


def hparams_event(content, step=0):
    return tensor_event("_hparams_/session_start_info", step, tensor(DT_STRING, (), string_val=[b""]),
                        plugin="hparams", content=content)


@pytest.fixture
def hparams_with_bad_session(logdir):
    """Two runs with a session each; run "bad" has a second session record
    whose content (checksums intact) is cut short, after a good one."""
    write_events(logdir / "good" / "events.out.tfevents.1.h",
                 [version_event(), hparams_event(session_start({"lr": 0.5})), scalar_event("loss", 1, 2.0)])
    bad = write_events(logdir / "bad" / "events.out.tfevents.1.h",
                       [version_event(), hparams_event(session_start({"lr": 0.25})[:-3]),
                        hparams_event(session_start({"lr": 0.75})), scalar_event("loss", 1, 3.0)])
    return logdir, bad[1][0]


def test_plugin_content_that_does_not_decode_is_damage(hparams_with_bad_session):
    logdir, offset = hparams_with_bad_session
    name = os.path.join(str(logdir), "bad", "events.out.tfevents.1.h")
    want = {"good": 0.5, "bad": 0.75}  # the damaged record skipped, the one after it read

    got = plotwick_tb.read_hparams(logdir, on_damage="ignore")
    assert dict(zip(got["run"], got["lr"])) == want

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = plotwick_tb.read_hparams(logdir)
    assert dict(zip(got["run"], got["lr"])) == want
    texts = [str(w.message) for w in caught if issubclass(w.category, plotwick_tb.DamagedFileWarning)]
    assert len(texts) == 1 and name in texts[0] and f"byte {offset}" in texts[0] and "HParamsPluginData" in texts[0]

    with pytest.raises(ValueError, match=rf"damaged record in {name} at byte {offset}: .*HParamsPluginData"):
        plotwick_tb.read_hparams(logdir, on_damage="raise")


@pytest.fixture(scope="module")
def one_of_each(tmp_path_factory):
    root = tmp_path_factory.mktemp("kinds")
    with plotwick_tb.SummaryWriter(str(root / "runs" / "a")) as w:
        w.add_scalar("s", 1.5, 1)
        w.add_histogram("h", np.arange(10.0), 1)
        w.add_image("i", np.zeros((3, 4, 5), dtype=np.uint8), 1)
        w.add_audio("a", np.zeros(8, dtype=np.float32), 1, sample_rate=8000)
        w.add_text("t", "words", 1)
        w.add_hparams({"lr": 0.5}, {"m": 1.0}, run_name=".")
        path = w._file_path
    return root, os.path.relpath(path, root)


READERS = ["scalars", "histograms", "images", "audio", "text", "tensors", "hparams"]
FORMS = ["directory", "relative_file", "absolute_file", "list", "url_directory", "url_file"]


@pytest.fixture(scope="module")
def in_memory(one_of_each):
    root, _ = one_of_each
    fs = fsspec.filesystem("memory")
    for dirpath, _dirs, names in os.walk(root / "runs"):
        for n in names:
            local = os.path.join(dirpath, n)
            fs.pipe("/forms/" + os.path.relpath(local, root / "runs"), open(local, "rb").read())
    yield
    fs.rm("/forms", recursive=True)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", READERS)
def test_every_reader_returns_for_every_source_form(one_of_each, in_memory, monkeypatch, kind, form):
    root, rel_file = one_of_each
    monkeypatch.chdir(root)
    source = {
        "directory": "runs",
        "relative_file": rel_file,
        "absolute_file": str(root / rel_file),
        "list": [str(root / rel_file)],
        "url_directory": "memory://forms",
        "url_file": "memory://forms/" + os.path.relpath(rel_file, "runs"),
    }[form]
    df = getattr(plotwick_tb, f"read_{kind}")(source)
    assert len(df) >= 1
    if kind == "hparams":
        assert df["lr"].tolist() == [0.5] and df["m"].tolist() == [1.0]
