"""read_hparams: sessions and their hyperparameters and metrics, found where
TensorBoard's hparams dashboard finds them.

The hparams plugin's messages are decoded natively, by the same schemas the
writer encodes them with.
"""

from __future__ import annotations

import os
from typing import Dict, List, Tuple

from plotwick_tb import _native, readers

EXPERIMENT_TAG = "_hparams_/experiment"
SESSION_START_INFO_TAG = "_hparams_/session_start_info"


def _session_hparams(content: bytes) -> Dict[str, object]:
    start = _native.decode_hparams_plugin_data(content).get("session_start_info")
    return start["hparams"] if start is not None else {}


def _experiment(content: bytes):
    """(hparam names, [(group, tag)] metrics) of an Experiment."""
    exp = _native.decode_hparams_plugin_data(content).get("experiment")
    if exp is None:
        return [], []
    names = [h["name"] for h in exp["hparam_infos"]]
    metrics = [(m["group"], m["tag"]) for m in exp["metric_infos"]]
    return names, metrics


def _longest_session(sessions, run):
    """The session `run` belongs to: itself or its nearest ancestor that is one."""
    while run not in sessions:
        if not run or run == ".":
            return None
        parent = os.path.dirname(run)
        if parent == run:  # a root ("/") is its own parent
            return None
        run = parent or ("." if "." in sessions else "")
    return run


def _metric_run(session: str, group: str) -> str:
    if session == ".":
        return group or "."
    return f"{session}/{group}" if group else session


def read_hparams(source, *, runs=None, threads=None, on_damage="warn"):
    import numpy as np
    import pandas as pd

    files = readers.event_files(source)
    run_ok = readers._matcher(runs, "runs")
    c = readers._read("plugin_data", source, tags=None, runs=None, threads=threads, on_damage=on_damage,
                      purge=False, files=files)
    items = readers._items(c.res, 2)
    run_codes = np.asarray(c.res["run"]).tolist()
    tag_codes = np.asarray(c.res["tag"]).tolist()
    # A tag's plugin content is the one its first metadata in the run gives.
    first: Dict[Tuple[str, str], Tuple[str, bytes]] = {}
    for r, t, (plugin, content) in zip(run_codes, tag_codes, items):
        first.setdefault((c.runs[r], c.tags[t]), (plugin.decode("utf-8", "replace"), content))
    hp = {key: content for key, (plugin, content) in first.items() if plugin == "hparams"}

    sessions = [run for (run, tag) in hp if tag == SESSION_START_INFO_TAG]
    experiments = [content for (run, tag), content in hp.items() if tag == EXPERIMENT_TAG]
    scalars = readers.read_scalars(source, threads=threads, on_damage="ignore")
    if experiments:
        hparam_order, metrics = _experiment(experiments[0])
    else:
        hparam_order = []
        names = set()
        for run, tag in scalars[["run", "tag"]].drop_duplicates().itertuples(index=False):
            session = _longest_session(set(sessions), run)
            if session is None:
                continue
            group = "" if run == session else os.path.relpath(run, session)
            names.add((group, tag))
        metrics = sorted(names, key=lambda gt: (gt[1], gt[0]))
    last = scalars.groupby(["run", "tag"], observed=True, sort=False)["value"].last().to_dict()

    rows: List[dict] = []
    for session in sessions:
        if run_ok is not None and not run_ok(session):
            continue
        row = {"run": session}
        values = _session_hparams(hp[(session, SESSION_START_INFO_TAG)])
        for name in hparam_order + sorted(set(values) - set(hparam_order)):
            if name in values:
                row[name] = values[name]
        for group, tag in metrics:
            row[f"{group}/{tag}" if group else tag] = last.get((_metric_run(session, group), tag), np.nan)
        rows.append(row)
    df = pd.DataFrame(rows)
    if df.empty:
        df = pd.DataFrame({"run": pd.Series([], dtype=object)})
    return df
