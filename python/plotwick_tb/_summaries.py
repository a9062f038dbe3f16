"""The summary values of add_tensor, add_histogram_raw, add_mesh and the
custom-scalar layouts, encoded with _proto. numpy is imported by the
functions that take arrays, when they run."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

from plotwick_tb import _native, _proto

# tensorboard.DataType
_DT = {name: value for value, name in _native.DATA_TYPES.items()}  # TensorFlow's DataType, by numpy name
DT_FLOAT, DT_DOUBLE, DT_INT32, DT_UINT8, DT_INT16, DT_INT8, DT_STRING = (
    _DT[n] for n in ("float32", "float64", "int32", "uint8", "int16", "int8", "object"))
DT_COMPLEX64, DT_INT64, DT_BOOL, DT_BFLOAT16, DT_COMPLEX128, DT_HALF = (
    _DT[n] for n in ("complex64", "int64", "bool", "bfloat16", "complex128", "float16"))


def type_name(value: Any) -> str:
    return type(value).__name__


def check_tag(tag: Any, name: str = "tag") -> str:
    if not isinstance(tag, str):
        raise TypeError(f"argument '{name}': expected str, got '{type_name(tag)}'")
    return tag


def to_numpy(value: Any, name: str) -> Any:
    """A torch tensor, numpy array, list or number as a numpy array (a
    bfloat16 tensor as float32, which holds each of its values exactly)."""
    import numpy as np

    if hasattr(value, "detach") and hasattr(value, "cpu"):  # a torch tensor
        value = value.detach().cpu()
        if str(value.dtype) == "torch.bfloat16":
            value = value.float()
        return value.numpy()
    try:
        a = np.asarray(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"argument '{name}': expected an array, got '{type_name(value)}' ({e})") from None
    if a.dtype == object or a.dtype.kind in "USV":
        raise TypeError(f"argument '{name}': expected numbers, got an array of {a.dtype}")
    return a


def _packed_varints(values: Any) -> bytes:
    """The varints of an integer array (as int64, negatives in 10 bytes), vectorised."""
    import numpy as np

    u = np.ascontiguousarray(values, dtype=np.int64).reshape(-1).view(np.uint64)
    if u.size == 0:
        return b""
    nbytes = np.ones(u.shape, np.int64)
    for k in range(1, 10):
        nbytes += (u >> np.uint64(7 * k)) != 0
    ends = np.cumsum(nbytes)
    starts = ends - nbytes
    out = np.empty(int(ends[-1]), np.uint8)
    for k in range(10):
        live = nbytes > k
        if not live.any():
            break
        byte = ((u[live] >> np.uint64(7 * k)) & np.uint64(0x7F)).astype(np.uint8)
        byte |= (nbytes[live] > k + 1).astype(np.uint8) << np.uint8(7)
        out[starts[live] + k] = byte
    return out.tobytes()


def tensor_value(tag: str, tensor: Any) -> bytes:
    """add_tensor's value: the tensor in the TensorProto field TensorBoard
    reads for its dtype, plugin "tensor"."""
    import numpy as np

    check_tag(tag)
    if hasattr(tensor, "detach") and str(getattr(tensor, "dtype", "")) == "torch.bfloat16":
        import torch

        bits = tensor.detach().cpu().contiguous().view(torch.int16).numpy().view(np.uint16)
        dtype, field, values = DT_BFLOAT16, 13, _packed_varints(bits)
        shape = bits.shape
    else:
        a = to_numpy(tensor, "tensor")
        shape = a.shape
        kind, size = a.dtype.kind, a.dtype.itemsize
        if kind == "f" and size == 2:
            dtype, field, values = DT_HALF, 13, _packed_varints(a.view(np.uint16))
        elif kind == "f" and size == 4:
            dtype, field, values = DT_FLOAT, 5, a.astype("<f4").tobytes()
        elif kind == "f" and size == 8:
            dtype, field, values = DT_DOUBLE, 6, a.astype("<f8").tobytes()
        elif kind == "c" and size == 8:
            dtype, field, values = DT_COMPLEX64, 9, a.astype("<c8").tobytes()
        elif kind == "c" and size == 16:
            dtype, field, values = DT_COMPLEX128, 12, a.astype("<c16").tobytes()
        elif kind == "b":
            dtype, field, values = DT_BOOL, 11, a.astype(np.uint8).tobytes()
        elif (kind, size) in (("i", 1), ("u", 1), ("i", 2), ("i", 4)):
            dtype = {("i", 1): DT_INT8, ("u", 1): DT_UINT8, ("i", 2): DT_INT16, ("i", 4): DT_INT32}[(kind, size)]
            field, values = 7, _packed_varints(a)
        elif kind == "i" and size == 8:
            dtype, field, values = DT_INT64, 10, _packed_varints(a)
        else:
            raise ValueError(f"argument 'tensor': {tag} has unsupported tensor dtype {a.dtype}")
    if len(values) >= 1 << 31:
        raise ValueError("argument 'tensor': tensor is bigger than protocol buffer's hard limit of 2GB in size")
    body = _proto.tensor(dtype, [int(d) for d in shape], _proto.packed(field, values))
    return _proto.summary_value(tag, tensor_body=body, metadata_body=_proto.metadata("tensor"))


def _number(value: Any, name: str) -> float:
    from plotwick_tb import _native

    return _native._to_number(value, name)


def histogram_raw_value(
    tag: str, lo: Any, hi: Any, num: Any, total: Any, sum_squares: Any, bucket_limits: Any, bucket_counts: Any
) -> bytes:
    import numpy as np

    check_tag(tag)
    stats = [_number(v, n) for v, n in ((lo, "min"), (hi, "max"), (num, "num"), (total, "sum"),
                                          (sum_squares, "sum_squares"))]
    limits = to_numpy(bucket_limits, "bucket_limits").astype("<f8").reshape(-1)
    counts = to_numpy(bucket_counts, "bucket_counts").astype("<f8").reshape(-1)
    if len(limits) != len(counts):
        raise ValueError("len(bucket_limits) != len(bucket_counts), see the document.")
    histo = _proto.histogram(stats[0], stats[1], stats[2], stats[3], stats[4], limits.tobytes(), counts.tobytes())
    return _proto.summary_value(tag, histo=histo)


# ---- custom scalars ----

def _tags(tags: Any, name: str) -> List[str]:
    if isinstance(tags, str) or not isinstance(tags, Sequence):
        raise TypeError(f"argument '{name}': expected a list of tags, got '{type_name(tags)}'")
    for t in tags:
        check_tag(t, name)
    return list(tags)


def custom_scalars_value(layout: Any) -> bytes:
    """The custom-scalars plugin's layout: {category: {title: [kind, tags]}},
    kind "Margin" (three tags: value, lower, upper) or any other for Multiline."""
    if not isinstance(layout, dict):
        raise TypeError(f"argument 'layout': expected a dict, got '{type_name(layout)}'")
    categories = []
    for category, charts in layout.items():
        check_tag(category, "layout")
        if not isinstance(charts, dict):
            raise TypeError(f"argument 'layout': the charts of {category!r} must be a dict, got '{type_name(charts)}'")
        body = []
        for title, chart in charts.items():
            check_tag(title, "layout")
            if not isinstance(chart, (list, tuple)) or len(chart) < 2:
                raise TypeError(f"argument 'layout': chart {title!r} must be [kind, tags]")
            tags = _tags(chart[1], "layout")
            if chart[0] == "Margin":
                if len(tags) != 3:
                    raise AssertionError(f"argument 'layout': the Margin chart {title!r} needs 3 tags, got {len(tags)}")
                series = _proto.text(1, tags[0]) + _proto.text(2, tags[1]) + _proto.text(3, tags[2])
                content = _proto.delimited(3, _proto.delimited(1, series))
            else:
                content = _proto.delimited(2, b"".join(_proto.delimited(1, t.encode("utf-8")) for t in tags))
            body.append(_proto.delimited(2, _proto.text(1, title) + content))
        categories.append(_proto.delimited(2, _proto.text(1, category) + b"".join(body)))
    layout_bytes = b"".join(categories)
    tensor = _proto.tensor(DT_STRING, [], _proto.delimited(8, layout_bytes))
    return _proto.summary_value("custom_scalars__config__", tensor_body=tensor,
                                metadata_body=_proto.metadata("custom_scalars"))


def chart_layout(tags: Any, category: Any, title: Any, kind: str) -> Dict[str, Any]:
    tags = _tags(tags, "tags")
    if kind == "Margin" and len(tags) != 3:
        raise AssertionError(f"argument 'tags': expected 3 tags, got {len(tags)}.")
    return {check_tag(category, "category"): {check_tag(title, "title"): [kind, tags]}}


# ---- meshes ----

_VERTEX, _FACE, _COLOR = 1, 2, 3
_CONTENT_NAMES = {_VERTEX: "VERTEX", _FACE: "FACE", _COLOR: "COLOR"}


def mesh_values(tag: str, vertices: Any, colors: Any, faces: Any, config_dict: Optional[Dict[str, Any]]) -> List[bytes]:
    """The mesh plugin's values, one per part given (vertices, faces, colors),
    each a float32 tensor of shape (B, N, 3) tagged "<tag>_<PART>"."""
    import numpy as np

    check_tag(tag)
    if config_dict is not None and not isinstance(config_dict, dict):
        raise TypeError(f"argument 'config_dict': expected a dict or None, got '{type_name(config_dict)}'")
    json_config = "{}" if config_dict is None else json.dumps(config_dict, sort_keys=True)
    parts: List[Tuple[Any, int, str]] = [(vertices, _VERTEX, "vertices")]
    if faces is not None:
        parts.append((faces, _FACE, "faces"))
    if colors is not None:
        parts.append((colors, _COLOR, "colors"))
    arrays = []
    for value, content, name in parts:
        a = to_numpy(value, name)
        if a.ndim != 3 or a.shape[2] != 3:
            raise ValueError(f"argument '{name}': Tensor shape should be of shape BxNx3, but got {a.shape}")
        arrays.append(a)
    v = arrays[0]
    for a, (_, content, name) in zip(arrays[1:], parts[1:]):
        if content == _COLOR and a.shape != v.shape:
            raise ValueError(f"argument 'colors': expected a color per vertex, shape {v.shape}, got {a.shape}")
        if content == _FACE:
            if a.shape[0] != v.shape[0]:
                raise ValueError(f"argument 'faces': expected {v.shape[0]} batches as vertices has, got {a.shape[0]}")
            if a.size and (a.min() < 0 or a.max() >= v.shape[1]):
                raise ValueError(f"argument 'faces': vertex indices must lie in 0 .. {v.shape[1] - 1}")
    components = 0
    for _, content, _ in parts:
        components |= 1 << content
    values = []
    for a, (_, content, _) in zip(arrays, parts):
        plugin = (
            _proto.text(2, tag) + _proto.uint(3, content) + _proto.text(5, json_config)
            + _proto.packed(6, _proto.varints(int(d) for d in a.shape)) + _proto.uint(7, components)
        )
        tensor = _proto.tensor(DT_FLOAT, [int(d) for d in a.shape], _proto.packed(5, a.astype("<f4").tobytes()))
        values.append(_proto.summary_value(f"{tag}_{_CONTENT_NAMES[content]}", tensor_body=tensor,
                                           metadata_body=_proto.metadata("mesh", plugin)))
    return values

