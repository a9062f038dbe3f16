"""fsspec sources: memory://, and S3 served on 127.0.0.1 by moto's server."""

import warnings

import numpy as np
import pandas as pd
import pytest
from tensorboardX import SummaryWriter

import plotwick_tb
from tb_helpers import scalar_event, version_event, write_events

fsspec = pytest.importorskip("fsspec")


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    root = tmp_path_factory.mktemp("sweep")
    for r in range(3):
        with SummaryWriter(str(root / f"run{r}")) as w:
            for step in range(30):
                w.add_scalar("loss", 1.0 / (step + r + 1), step)
                if step % 10 == 0:
                    w.add_histogram("w", np.arange(5.0) * step, step)
    recs = write_events(root / "run1" / "sub" / "events.out.tfevents.9.x",
                        [version_event()] + [scalar_event("acc", i, i / 10) for i in range(1, 8)])
    data = bytearray((root / "run1" / "sub" / "events.out.tfevents.9.x").read_bytes())
    data[recs[3][0] + 14] ^= 4  # one damaged payload
    (root / "run1" / "sub" / "events.out.tfevents.9.x").write_bytes(bytes(data))
    return root


def upload(fs, root, prefix):
    for path in sorted(root.rglob("*")):
        if path.is_file():
            fs.pipe(f"{prefix}/{path.relative_to(root).as_posix()}", path.read_bytes())


def read_quietly(source, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = plotwick_tb.read_scalars(source, **kw)
    return df, [str(w.message) for w in caught if issubclass(w.category, plotwick_tb.DamagedFileWarning)]


def test_memory_url_reads_like_the_local_directory(sweep):
    fs = fsspec.filesystem("memory")
    upload(fs, sweep, "/sweep")
    try:
        local, local_warn = read_quietly(sweep)
        remote, remote_warn = read_quietly("memory://sweep")
        pd.testing.assert_frame_equal(remote, local)
        assert len(remote_warn) == len(local_warn) == 1
        assert "memory://sweep/run1/sub/events.out.tfevents.9.x" in remote_warn[0]
        pd.testing.assert_frame_equal(plotwick_tb.read_histograms("memory://sweep", on_damage="ignore"),
                                      plotwick_tb.read_histograms(sweep, on_damage="ignore"),
                                      check_exact=True)
        one = fs.find("/sweep/run2")[0]
        single = plotwick_tb.read_scalars(f"memory://{one.lstrip('/')}")
        assert set(single["run"]) == {"memory://sweep/run2"}
        with pytest.raises(FileNotFoundError):
            plotwick_tb.read_scalars("memory://nothing/here")
    finally:
        fs.rm("/sweep", recursive=True)


def test_s3_served_by_moto(sweep, s3_endpoint):
    fs = fsspec.filesystem("s3")
    fs.mkdir("logs")
    upload(fs, sweep, "logs/sweep")
    local, _ = read_quietly(sweep)
    remote, warned = read_quietly("s3://logs/sweep", threads=2)
    pd.testing.assert_frame_equal(remote, local)
    assert len(warned) == 1 and "s3://logs/sweep/run1/sub/" in warned[0]
    only = plotwick_tb.read_scalars("s3://logs/sweep", runs=["run0"], on_damage="ignore")
    pd.testing.assert_frame_equal(only, plotwick_tb.read_scalars(sweep / "run0").assign(
        run=pd.Categorical(["run0"] * 30)))
