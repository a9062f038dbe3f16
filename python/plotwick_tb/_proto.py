"""The protobuf wire form of the few messages the writer builds in Python
(graphs, run metadata, custom-scalar layouts, mesh plugin data, tensors,
raw histograms), so that no protobuf package is needed. Each message is the
concatenation of its fields; field numbers are those of TensorBoard's .proto
files, named where they are used. proto3 rules: a singular scalar at its
default is left out, a oneof member is written whenever it is set.
"""

from __future__ import annotations

import struct
from typing import Iterable, List, Optional, Sequence, Tuple

_LEN = 2  # wire type of length-delimited fields


def varint(n: int) -> bytes:
    """A varint; negative numbers as their 64-bit two's complement (10 bytes)."""
    n &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def key(number: int, wire_type: int) -> bytes:
    return varint(number << 3 | wire_type)


def delimited(number: int, data: bytes) -> bytes:
    """A string, bytes or message field, written even when empty."""
    return key(number, _LEN) + varint(len(data)) + data


def text(number: int, value: str) -> bytes:
    return delimited(number, value.encode("utf-8")) if value else b""


def message(number: int, body: Optional[bytes]) -> bytes:
    """A message field, written when present (None: absent)."""
    return b"" if body is None else delimited(number, body)


def uint(number: int, value: int) -> bytes:
    """An int32/int64/uint32/enum/bool field, left out at zero."""
    return key(number, 0) + varint(value) if value else b""


def double(number: int, value: float) -> bytes:
    return key(number, 1) + struct.pack("<d", value) if value != 0 else b""


def packed(number: int, data: bytes) -> bytes:
    """A packed repeated field from its element bytes, left out when empty."""
    return delimited(number, data) if data else b""


def varints(values: Iterable[int]) -> bytes:
    return b"".join(varint(v) for v in values)


# ---- tensorboard.TensorShapeProto, TensorProto, HistogramProto, Summary, Event ----


def tensor_shape(dims: Sequence[int]) -> bytes:
    return b"".join(delimited(2, uint(1, int(d))) for d in dims)  # dim { size }


def tensor(dtype: int, dims: Sequence[int], values: bytes) -> bytes:
    """A TensorProto: dtype (1), tensor_shape (2), then `values`, the encoded
    value field(s) the caller chose."""
    return uint(1, dtype) + delimited(2, tensor_shape(dims)) + values


def histogram(
    lo: float, hi: float, num: float, total: float, sum_squares: float, limits: bytes, counts: bytes
) -> bytes:
    """A HistogramProto; `limits` and `counts` are the packed little-endian doubles."""
    return (
        double(1, lo) + double(2, hi) + double(3, num) + double(4, total) + double(5, sum_squares)
        + packed(6, limits) + packed(7, counts)
    )


def metadata(plugin_name: str, content: bytes = b"", display_name: str = "", description: str = "") -> bytes:
    """A SummaryMetadata with plugin_data (1: plugin_name 1, content 2)."""
    plugin = text(1, plugin_name) + (delimited(2, content) if content else b"")
    return delimited(1, plugin) + text(2, display_name) + text(3, description)


def summary_value(tag: str, *, tensor_body: Optional[bytes] = None, histo: Optional[bytes] = None,
                  metadata_body: Optional[bytes] = None) -> bytes:
    """A Summary.Value: tag (1), histo (5), tensor (8), metadata (9)."""
    return text(1, tag) + message(5, histo) + message(8, tensor_body) + message(9, metadata_body)


def summary_event(values: Sequence[bytes]) -> bytes:
    """An Event whose summary holds the encoded Summary.Values (field 1 each)."""
    return summary_message_event(b"".join(delimited(1, v) for v in values))


def summary_message_event(summary: bytes) -> bytes:
    """An Event whose summary (5) is an encoded Summary."""
    return delimited(5, summary)


def graph_event(graph_def: bytes) -> bytes:
    return delimited(4, graph_def)


def tagged_run_metadata_event(tag: str, run_metadata: bytes) -> bytes:
    return delimited(8, text(1, tag) + delimited(2, run_metadata))


# ---- tensorboard.GraphDef and what it holds ----

# An AttrValue: one member of its oneof `value`, e.g. ("s", b"..."),
# ("shape", [dims]), ("type", 1), ("list_shapes", [[dims], ...]).
Attr = Tuple[str, object]


def attr_value(attr: Attr) -> bytes:
    kind, value = attr
    if kind == "s":
        return delimited(2, value)  # type: ignore[arg-type]
    if kind == "type":
        return key(6, 0) + varint(value)  # type: ignore[arg-type]
    if kind == "shape":
        return delimited(7, tensor_shape(value))  # type: ignore[arg-type]
    if kind == "list_shapes":  # list (1) { shape (7) ... }
        return delimited(1, b"".join(delimited(7, tensor_shape(s)) for s in value))  # type: ignore[attr-defined]
    raise ValueError(f"unknown AttrValue member {kind!r}")


def node_def(name: str, op: str, inputs: Sequence[str], attrs: Sequence[Tuple[str, Attr]], device: str = "") -> bytes:
    """A NodeDef: name (1), op (2), input (3), device (4), attr (5, a map)."""
    body = [text(1, name), text(2, op)]
    body += [delimited(3, i.encode("utf-8")) for i in inputs]
    body.append(text(4, device))
    body += [delimited(5, text(1, k) + delimited(2, attr_value(v))) for k, v in attrs]
    return b"".join(body)


def graph_def(nodes: List[bytes], producer: int) -> bytes:
    """A GraphDef: node (1) each, versions (4) { producer (1) }."""
    return b"".join(delimited(1, n) for n in nodes) + delimited(4, uint(1, producer))


def run_metadata(device: str) -> bytes:
    """A RunMetadata whose step_stats (1) hold one DeviceStepStats (dev_stats 1) for `device`."""
    return delimited(1, delimited(1, text(1, device)))
