"""Writes the seed corpus of the fuzz targets into fuzz/seeds/.

Payloads come from TensorBoard's own protobuf classes (every kind of event,
every tensor field), records from plotwick's EventWriter when the module is
importable, and damaged variants of both. Run with the project's venv:
    .venv/bin/python fuzz/make_seeds.py
"""

import math
import pathlib
import struct
import sys
import tempfile

from tensorboard.compat.proto import (
    event_pb2,
    resource_handle_pb2,
    summary_pb2,
    tensor_pb2,
    tensor_shape_pb2,
)

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"

# Record framing comes from the tests' independent pure-Python helper.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from eventfile import header, record, split_records  # noqa: E402


def wav(samples) -> bytes:
    data = b"".join(struct.pack("<h", s) for s in samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
            + b"data" + struct.pack("<I", len(data)) + data)


def shape(*dims):
    return tensor_shape_pb2.TensorShapeProto(
        dim=[tensor_shape_pb2.TensorShapeProto.Dim(size=d, name=f"d{i}") for i, d in enumerate(dims)])


def full_tensor():
    t = tensor_pb2.TensorProto(
        dtype=1, tensor_shape=shape(2, -1), version_number=3, tensor_content=b"\x00\x01\xff",
        half_val=[1, 65535], float_val=[0.5, -0.0, math.inf], double_val=[1e300, math.nan],
        int_val=[-1, 2**31 - 1], string_val=[b"a", b"\xff\x00"], scomplex_val=[1.0, 2.0],
        int64_val=[-(2**63), 2**63 - 1], bool_val=[True, False], dcomplex_val=[3.0, 4.0],
        uint32_val=[2**32 - 1], uint64_val=[2**64 - 1], float8_val=b"\x7f")
    t.resource_handle_val.add(
        device="/cpu:0", container="c", name="n", hash_code=2**64 - 1, maybe_type_name="T",
        dtypes_and_shapes=[resource_handle_pb2.ResourceHandleProto.DtypeAndShape(dtype=7, shape=shape(3))])
    inner = t.variant_val.add(type_name="v", metadata=b"m")
    inner.tensors.add(dtype=9, int64_val=[5])
    return t


def nested_tensor(depth):
    t = tensor_pb2.TensorProto()
    cur = t
    for _ in range(depth - 1):
        cur = cur.variant_val.add().tensors.add()
    return t


def events():
    E, S = event_pb2.Event, summary_pb2.Summary
    out = {
        "empty": E(),
        "file_version": E(wall_time=1.5, file_version="brain.Event:2"),
        "graph_def": E(step=1, graph_def=b"\x0a\x03abc"),
        "log_message": E(log_message=event_pb2.LogMessage(level=30, message="warn")),
        "session_log": E(session_log=event_pb2.SessionLog(status=7, checkpoint_path="/ck", msg="m")),
        "tagged_run_metadata": E(tagged_run_metadata=event_pb2.TaggedRunMetadata(tag="t", run_metadata=b"\x01\x02\xff")),
        "meta_graph_def": E(meta_graph_def=b"\x00meta"),
        "source_metadata": E(step=-1, source_metadata=event_pb2.SourceMetadata(writer="tbx")),
        "scalars": E(wall_time=1e9, step=2**63 - 1, summary=S(value=[
            S.Value(tag="loss", simple_value=0.1), S.Value(tag="nan", simple_value=math.nan),
            S.Value(tag="inf", simple_value=-math.inf), S.Value(tag="none", node_name="node")])),
        "image": E(summary=S(value=[S.Value(tag="img", image=S.Image(
            height=1, width=2, colorspace=3, encoded_image_string=b"\x89PNG"))])),
        "histo": E(summary=S(value=[S.Value(tag="h", histo=summary_pb2.HistogramProto(
            min=-1, max=1, num=3, sum=0.5, sum_squares=2, bucket_limit=[0, 1, math.inf], bucket=[1, 0, 2]))])),
        "audio": E(summary=S(value=[S.Value(tag="a", audio=S.Audio(
            sample_rate=16000, num_channels=1, length_frames=4,
            encoded_audio_string=wav([0, 32767, -32767, 5]), content_type="audio/wav"))])),
        "tensor": E(summary=S(value=[S.Value(tag="t", tensor=full_tensor(), metadata=summary_pb2.SummaryMetadata(
            plugin_data=summary_pb2.SummaryMetadata.PluginData(plugin_name="scalars", content=b"\x08\x01"),
            display_name="d", summary_description="s", data_class=1))])),
        "old_histogram": E(summary=S(value=[S.Value(tag="o", obsolete_old_style_histogram=b"x")])),
        "nested_49": E(summary=S(value=[S.Value(tag="n", tensor=nested_tensor(49))])),
    }
    return {name: ev.SerializeToString() for name, ev in out.items()}


def damaged_payloads(payloads):
    tensor = payloads["tensor"]
    return {
        "truncated": tensor[: len(tensor) // 2],
        "long_varint": b"\x10" + b"\xff" * 10 + b"\x01",
        "wrong_wire_type": b"\x11" + b"\x00" * 8,  # step as fixed64
        "bad_utf8": b"\x1a\x02\xc3\x28",  # file_version "\xc3("
        "unknown_group": b"\xfb\x01\xfc\x01",  # unknown group 31, started and ended
        "nested_50": event_pb2.Event(summary=summary_pb2.Summary(value=[
            summary_pb2.Summary.Value(tag="n", tensor=nested_tensor(50))])).SerializeToString(),
        "length_past_end": b"\x1a\x10abc",
    }


def plotwick_file():
    """Records written by our own EventWriter, or None when it is not built."""
    try:
        import plotwick
    except ImportError:
        return None
    with tempfile.TemporaryDirectory() as d:
        w = plotwick.EventWriter(d)
        w.add_scalar("loss", 0.25, 3)
        w.add_scalar("neg", -1e40, -5)
        w.add_audio("clip", [0.0, 0.5, -1.5, math.nan], 8000, 7)
        return pathlib.Path(w.filename).read_bytes()


def flip(data: bytes, index: int) -> bytes:
    return data[:index] + bytes([data[index] ^ 0x01]) + data[index + 1:]


def reader_files(payloads, damaged, ours):
    good = [record(payloads[k]) for k in ("file_version", "scalars", "audio")]
    seq = b"".join(good)
    bad_decode = record(damaged["bad_utf8"])
    files = {
        "all_kinds": b"".join(record(p) for p in payloads.values()),
        "zero_length": record(b"") + good[1],
        "long_then_short": record(payloads["tensor"]) + record(payloads["empty"]),
        "len_bit_flipped": flip(good[0], 0) + seq,
        "len_crc_flipped": flip(good[0], 9) + seq,
        "payload_crc_flipped": good[0] + flip(good[1], len(good[1]) - 2) + good[2],
        "undecodable_between": good[0] + bad_decode + good[2],
        "undecodable_torn_crc": good[0] + bad_decode[:-2],
        "torn_in_length": seq + good[0][:5],
        "torn_in_length_crc": seq + good[0][:10],
        "torn_in_payload": seq + good[1][:20],
        "torn_in_payload_crc": seq + good[1][:-1],
        "huge_length": good[0] + header(2**62) + b"\x00" * 64,
    }
    if ours is not None:
        files["plotwick"] = ours
        files["plotwick_torn"] = ours[:-7]
    return files


def write(directory: pathlib.Path, name: str, data: bytes):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main():
    payloads = events()
    damaged = damaged_payloads(payloads)
    ours = plotwick_file()
    for name, data in {**payloads, **{f"damaged_{k}": v for k, v in damaged.items()}}.items():
        write(SEEDS / "decode", name, data)
    if ours is not None:
        pos = 0
        for payload in split_records(ours):
            write(SEEDS / "decode", f"plotwick_{pos}", payload)
            pos += len(payload) + 16
    # Reader inputs start with two delivery bytes (see reader_fuzz.cpp): whole
    # reads without growth, and one-byte reads with EINTR growing in 3 steps.
    for name, data in reader_files(payloads, damaged, ours).items():
        write(SEEDS / "reader", name, b"\x00\x00" + data)
        write(SEEDS / "reader", f"{name}_tailed", b"\x31\x03" + data)
    write_follow_seeds(reader_files(payloads, damaged, ours))
    write_png_seeds()
    print("plotwick records included" if ours is not None else "plotwick not importable: no records of ours")


def write_follow_seeds(files):
    """Follower inputs start with the kind and where the file is first cut (see follow_fuzz.cpp)."""
    for name, data in files.items():
        for kind in (0, 5, 7):  # scalars, tensors, inventory
            cut = len(data) * (kind + 1) // 9
            write(SEEDS / "follow", f"{name}_{kind}", bytes([kind]) + struct.pack("<H", cut % 65536) + data)



def write_png_seeds():
    """Small PNGs of every colour type the decoder takes, made by Pillow."""
    import io

    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(0)
    for mode, channels in {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}.items():
        for height, width in [(1, 1), (5, 9)]:
            pixels = rng.integers(0, 256, size=(height, width, channels), dtype=np.uint8)
            out = io.BytesIO()
            Image.fromarray(pixels[:, :, 0] if channels == 1 else pixels, mode=mode).save(out, format="PNG")
            write(SEEDS / "png", f"{mode}_{height}x{width}", out.getvalue())


if __name__ == "__main__":
    main()
