"""Writers and oracles for the plotwick_tb reader tests.

Expected values always come from peers: event bytes from TensorBoard's
protobuf classes and its record checksum, or from tensorboardX; what a log
directory holds from TensorBoard's own EventAccumulator (no downsampling,
with its data_compat conversion) and its tensor_util.
"""

import os
import struct
from pathlib import Path

import numpy as np
from tensorboard.backend.event_processing import plugin_event_accumulator as pea
from tensorboard.compat.proto import event_pb2, summary_pb2, tensor_pb2, tensor_shape_pb2
from tensorboard.compat.tensorflow_stub import pywrap_tensorflow as tb_pywrap
from tensorboard.util import tensor_util

masked_crc = tb_pywrap.masked_crc32c


def frame(payload: bytes) -> bytes:
    length = struct.pack("<Q", len(payload))
    return length + struct.pack("<I", masked_crc(length)) + payload + struct.pack("<I", masked_crc(payload))


def write_events(path: Path, events) -> list:
    """Writes the events as records; returns each record's (offset, bytes)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    out, pos = [], 0
    for e in events:
        rec = frame(e.SerializeToString())
        out.append((pos, rec))
        pos += len(rec)
    path.write_bytes(b"".join(r for _, r in out))
    return out


def version_event(wall_time=1.0, version="brain.Event:2"):
    return event_pb2.Event(wall_time=wall_time, file_version=version)


def start_event(step, wall_time=1.0):
    return event_pb2.Event(wall_time=wall_time, step=step,
                           session_log=event_pb2.SessionLog(status=event_pb2.SessionLog.START))


def scalar_event(tag, step, value, wall_time=None):
    e = event_pb2.Event(wall_time=float(step) + 0.5 if wall_time is None else wall_time, step=step)
    e.summary.value.add(tag=tag, simple_value=value)
    return e


def tensor_event(tag, step, tensor, plugin="scalars", wall_time=None, content=b"", display_name=""):
    """A value in the TensorFlow 2 form; metadata only when `plugin` is not None."""
    e = event_pb2.Event(wall_time=float(step) + 0.25 if wall_time is None else wall_time, step=step)
    v = e.summary.value.add(tag=tag, tensor=tensor)
    if plugin is not None:
        v.metadata.CopyFrom(summary_pb2.SummaryMetadata(
            display_name=display_name,
            plugin_data=summary_pb2.SummaryMetadata.PluginData(plugin_name=plugin, content=content)))
    return e


def shape(*dims):
    return tensor_shape_pb2.TensorShapeProto(dim=[tensor_shape_pb2.TensorShapeProto.Dim(size=d) for d in dims])


def tensor(dtype, dims=(), **fields):
    return tensor_pb2.TensorProto(dtype=dtype, tensor_shape=shape(*dims), **fields)


# ---- The oracle ----


def accumulators(logdir, purge=True):
    """run (directory relative to logdir) -> loaded EventAccumulator."""
    runs = {}
    for dirpath, _dirs, names in os.walk(logdir):
        if any("tfevents" in n for n in names):
            acc = pea.EventAccumulator(dirpath, size_guidance={pea.TENSORS: 0}, purge_orphaned_data=purge)
            acc.Reload()
            runs[os.path.relpath(dirpath, logdir)] = acc
    return runs


def oracle_series(logdir, plugin, convert, purge=True):
    """{(run, tag): [(step, wall_time, *convert(tensor_proto))]} for the tags of `plugin`
    (a value that `convert` gives None for is one the plugin cannot show)."""
    out = {}
    for run, acc in accumulators(logdir, purge).items():
        if plugin not in acc.ActivePlugins():
            continue
        for tag in acc.PluginTagToContent(plugin):
            rows = [(e.step, e.wall_time, *c) for e in acc.Tensors(tag) if (c := convert(e.tensor_proto)) is not None]
            if rows:
                out[(run, tag)] = rows
    return out


def scalar_of(t):
    a = tensor_util.make_ndarray(t)
    return (float(a.item()),) if a.size == 1 else None


def series(df, columns):
    """{(run, tag): [(step, wall_time, *columns)]} of a reader's DataFrame, in row order."""
    out = {}
    for row in df.itertuples(index=False):
        d = row._asdict()
        out.setdefault((d["run"], d["tag"]), []).append((d["step"], d["wall_time"], *(d[c] for c in columns)))
    return out


def bits(x):
    """A float's exact bits, so that comparisons are bit-exact (and NaN equals itself)."""
    return struct.pack("<d", x)


def exact(table):
    return {k: [tuple(bits(v) if isinstance(v, float) else v for v in row) for row in rows] for k, rows in table.items()}
