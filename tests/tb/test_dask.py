"""plotwick_tb.dask.read_scalars on a LocalCluster of two worker processes on loopback."""

import pandas as pd
import pytest
from tensorboardX import SummaryWriter

import plotwick_tb
from tb_helpers import scalar_event, start_event, version_event, write_events

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import plotwick_tb.dask  # noqa: E402


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    root = tmp_path_factory.mktemp("dask_sweep")
    for r in range(7):
        with SummaryWriter(str(root / f"lr{r}")) as w:
            for step in range(40):
                w.add_scalar("loss", (r + 1) / (step + 1), step)
                w.add_scalar("acc", step / 40 + r, step)
    # A run of two files whose restart purges across them: it must stay in
    # one partition to be read right.
    write_events(root / "restarted" / "events.out.tfevents.1.a",
                 [version_event(), start_event(0)] + [scalar_event("loss", i, i) for i in range(10)])
    write_events(root / "restarted" / "events.out.tfevents.2.b",
                 [version_event(), start_event(5)] + [scalar_event("loss", i, -i) for i in range(5, 8)])
    return root


def plain(df):
    return df.assign(run=df["run"].astype(str), tag=df["tag"].astype(str)).reset_index(drop=True)


@pytest.mark.parametrize("files_per_partition, partitions", [(1, 8), (3, 3)])
def test_cluster_reads_what_read_scalars_reads(sweep, files_per_partition, partitions):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        ddf = plotwick_tb.dask.read_scalars(str(sweep), files_per_partition=files_per_partition)
        assert ddf.npartitions == partitions
        assert list(ddf.columns) == ["run", "tag", "step", "wall_time", "value"]
        got = ddf.compute()
    want = plotwick_tb.read_scalars(sweep)
    pd.testing.assert_frame_equal(plain(got), plain(want))
    assert len(want[want["run"] == "restarted"]) == 8  # 0..4, then 5..7 after the restart


def test_filters_and_bad_arguments(sweep):
    import re

    ddf = plotwick_tb.dask.read_scalars(sweep, tags=["acc"], runs=re.compile(r"lr[12]"))
    got = ddf.compute(scheduler="sync")
    want = plotwick_tb.read_scalars(sweep, tags=["acc"], runs=re.compile(r"lr[12]"))
    pd.testing.assert_frame_equal(plain(got), plain(want))
    with pytest.raises(ValueError, match="files_per_partition"):
        plotwick_tb.dask.read_scalars(sweep, files_per_partition=0)
