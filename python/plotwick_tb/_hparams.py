"""read_hparams: sessions and their hyperparameters and metrics, found where
TensorBoard's hparams dashboard finds them.

The hparams plugin's messages are a few per run, so they are taken apart
here with a small protobuf wire reader (field numbers of TensorBoard's
plugin_data.proto and api.proto) rather than in native code.
"""

from __future__ import annotations

import os
import struct
from typing import Dict, List, Tuple

from plotwick_tb import readers

EXPERIMENT_TAG = "_hparams_/experiment"
SESSION_START_INFO_TAG = "_hparams_/session_start_info"


def _varint(data: bytes, pos: int) -> Tuple[int, int]:
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("hparams plugin data: invalid varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def _fields(data: bytes) -> Dict[int, list]:
    """Field number -> the values of that field (ints, floats as raw ints, bytes)."""
    out: Dict[int, list] = {}
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(data, pos)
        elif wire == 1:
            if len(data) - pos < 8:
                raise ValueError("hparams plugin data: truncated fixed64")
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            n, pos = _varint(data, pos)
            if n > len(data) - pos:
                raise ValueError("hparams plugin data: length past the end")
            value, pos = data[pos:pos + n], pos + n
        elif wire == 5:
            if len(data) - pos < 4:
                raise ValueError("hparams plugin data: truncated fixed32")
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"hparams plugin data: unsupported wire type {wire}")
        out.setdefault(number, []).append(value)
    return out


def _last(fields: Dict[int, list], number: int, default=None):
    values = fields.get(number)
    return values[-1] if values else default


def _value(data: bytes):
    """A google.protobuf.Value as Python: float, str, bool or None."""
    f = _fields(data)
    if 2 in f:
        return struct.unpack("<d", f[2][-1])[0]
    if 3 in f:
        return f[3][-1].decode("utf-8", "replace")
    if 4 in f:
        return bool(f[4][-1])
    return None


def _session_hparams(content: bytes) -> Dict[str, object]:
    start = _fields(_last(_fields(content), 3, b""))
    out = {}
    for entry in start.get(1, []):
        e = _fields(entry)
        out[_last(e, 1, b"").decode("utf-8", "replace")] = _value(_last(e, 2, b""))
    return out


def _experiment(content: bytes):
    """(hparam names, [(group, tag)] metrics) of an Experiment."""
    exp = _fields(_last(_fields(content), 2, b""))
    names = [_last(_fields(h), 1, b"").decode("utf-8", "replace") for h in exp.get(4, [])]
    metrics = []
    for info in exp.get(5, []):
        name = _fields(_last(_fields(info), 1, b""))
        metrics.append((_last(name, 1, b"").decode("utf-8", "replace"), _last(name, 2, b"").decode("utf-8", "replace")))
    return names, metrics


def _longest_session(sessions, run):
    while run not in sessions:
        if not run or run == ".":
            return None
        run = os.path.dirname(run) or ("." if "." in sessions else "")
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
    run_codes = np.frombuffer(c.res["run"], dtype=np.uint32).tolist()
    tag_codes = np.frombuffer(c.res["tag"], dtype=np.uint32).tolist()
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
