"""plotwick_tb on Dask: a sweep too large for one machine, read on a cluster.

    import plotwick_tb.dask
    ddf = plotwick_tb.dask.read_scalars("s3://bucket/sweep", files_per_partition=8)

Needs dask[dataframe] (and distributed for a cluster).
"""

from __future__ import annotations

from typing import Any, List, Optional

from plotwick_tb import readers

__all__ = ["read_scalars"]


def _partitions(files: List[readers.EventFile], files_per_partition: int) -> List[List[readers.EventFile]]:
    """Consecutive groups of about `files_per_partition` files, in order; a
    run's files stay together, since a restart's purge spans them."""
    last = {f.run: i for i, f in enumerate(files)}
    parts: List[List[readers.EventFile]] = []
    current: List[readers.EventFile] = []
    open_until = -1  # the last file of any run begun in `current`
    for i, f in enumerate(files):
        if len(current) >= files_per_partition and open_until < i:
            parts.append(current)
            current = []
        current.append(f)
        open_until = max(open_until, last[f.run])
    if current:
        parts.append(current)
    return parts


def _read_partition(files, tags, threads, on_damage, purge):
    return readers._scalar_frame(readers._read("scalars", None, tags=tags, runs=None, threads=threads,
                                               on_damage=on_damage, purge=purge, files=files))


def read_scalars(urlpath: Any, *, tags: readers.Names = None, runs: readers.Names = None, threads: Optional[int] = 1,
                 on_damage: str = "warn", purge: bool = True, files_per_partition: int = 1):
    """read_scalars as a dask.dataframe.DataFrame: the same columns, one
    partition per `files_per_partition` files in the same order (a run's
    files are never split). run and tag are categories whose values each
    partition knows."""
    import dask.dataframe as dd
    import pandas as pd
    from dask.dataframe.utils import clear_known_categories

    if not isinstance(files_per_partition, int) or files_per_partition < 1:
        raise ValueError(f"files_per_partition must be a positive int, not {files_per_partition!r}")
    files = readers.event_files(urlpath)
    run_ok = readers._matcher(runs, "runs")
    if run_ok is not None:
        files = [f for f in files if run_ok(f.run)]
    readers._matcher(tags, "tags")  # a bad filter fails here, not on a worker
    meta = pd.DataFrame({
        "run": pd.Categorical([]), "tag": pd.Categorical([]), "step": pd.Series([], dtype="int64"),
        "wall_time": pd.Series([], dtype="float64"), "value": pd.Series([], dtype="float64"),
    })
    parts = _partitions(files, files_per_partition) or [[]]
    return dd.from_map(_read_partition, parts, tags=tags, threads=threads, on_damage=on_damage, purge=purge,
                       meta=clear_known_categories(meta), enforce_metadata=False,
                       label="plotwick_tb-read-scalars")
