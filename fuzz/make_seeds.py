"""Writes the seed corpus of the fuzz targets into fuzz/seeds/.

Payloads come from TensorBoard's own protobuf classes (every kind of event,
every tensor field), records from plotwick's EventWriter, plotwick_tb's
SummaryWriter and tensorboardX when importable, the logs TensorFlow 2 wrote
(tests/tb/data/tf2), and damaged variants of these. Run with the project's venv:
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


# ---- columns_fuzz, hparams_fuzz, tensor_values_fuzz, summaries_fuzz ----

ROOT = pathlib.Path(__file__).resolve().parent.parent
KINDS = ["scalars", "histograms", "images", "audio", "text", "tensors", "plugin_data", "inventory", "pr_curves"]


def columns_input(kind, files, purge=True, raw=False):
    """A columns_fuzz input: config, file count, then each file's records as
    [file][length, 2 bytes][payload] (framed by the target), or raw bytes."""
    k = KINDS.index(kind)
    cfg = (k & 7) | (0x08 if purge else 0) | (0x40 if raw else 0)
    out = bytes([cfg, (len(files) - 1) | (0x30 if k == 8 else 0)])
    if raw:
        return out + b"".join(files)  # the target cuts them into equal parts
    for f, payloads in enumerate(files):
        for p in payloads:
            if len(p) < 1 << 16:
                out += bytes([f]) + struct.pack("<H", len(p)) + p
    return out


def writer_payloads():
    """{writer: payloads} of every kind as plotwick_tb and tensorboardX write
    them, when they are importable."""
    import numpy as np

    out = {}

    def log_everything(w):
        w.add_scalar("loss", 0.5, 1)
        w.add_histogram("w", np.linspace(-1, 1, 50), 1)
        w.add_image("img", np.linspace(0, 1, 3 * 4 * 5).reshape(3, 4, 5), 1)
        w.add_audio("clip", np.sin(np.arange(64) / 4.0), 1, sample_rate=8000)
        w.add_text("note", "hello", 1)
        w.add_pr_curve("pr", np.array([0, 1, 1, 0]), np.array([0.1, 0.9, 0.6, 0.4]), 1, num_thresholds=5)
        w.add_hparams({"lr": 0.1, "opt": "sgd", "flag": True}, {"hp/acc": 0.9}, run_name=".") \
            if w.__class__.__module__.startswith("plotwick") else w.add_hparams({"lr": 0.1}, {"hp/acc": 0.9})

    for name, module in (("plotwick_tb", "plotwick_tb"), ("tensorboardx", "tensorboardX")):
        try:
            writer_class = __import__(module).SummaryWriter
        except ImportError:
            continue
        with tempfile.TemporaryDirectory() as d:
            w = writer_class(d)
            log_everything(w)
            if name == "plotwick_tb":
                w.add_scalar("tf2_style", 0.25, 2, new_style=True)
            w.close()
            out[name] = [p for f in sorted(pathlib.Path(d).rglob("*tfevents*")) for p in split_records(f.read_bytes())]
    return out


def tf2_payloads():
    """Payloads of the logs TensorFlow 2 wrote, kept with the reader tests."""
    files = sorted((ROOT / "tests" / "tb" / "data" / "tf2").rglob("*tfevents*"))
    return {f"tf2_{f.parent.name}_{i}": split_records(f.read_bytes()) for i, f in enumerate(files)}


def hostile_payloads():
    """Records that once broke a reader, and the forms around them."""
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16) + b"\0"
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    odd_wav = b"RIFF" + struct.pack("<I", len(body)) + body
    S = summary_pb2.Summary
    audio = event_pb2.Event(step=3, summary=S(value=[S.Value(
        tag="clip", tensor=tensor_pb2.TensorProto(dtype=7, tensor_shape=shape(1, 2), string_val=[odd_wav, b"l"]),
        metadata=summary_pb2.SummaryMetadata(plugin_data=summary_pb2.SummaryMetadata.PluginData(plugin_name="audio")))]))
    bad_hparams = event_pb2.Event(summary=S(value=[S.Value(
        tag="_hparams_/session_start_info", tensor=tensor_pb2.TensorProto(dtype=7, string_val=[b""]),
        metadata=summary_pb2.SummaryMetadata(plugin_data=summary_pb2.SummaryMetadata.PluginData(
            plugin_name="hparams", content=b"\x1a\x10\x12\x05")))]))
    # A single value filling a shape of 2^31 doubles.
    repeated = event_pb2.Event(summary=S(value=[S.Value(tag="big", tensor=tensor_pb2.TensorProto(
        dtype=2, tensor_shape=shape(2**31), double_val=[1.0]))]))
    return {"odd_wav": [audio.SerializeToString()], "bad_hparams": [bad_hparams.SerializeToString()],
            "repeated_fill": [repeated.SerializeToString()]}


def restart_files():
    """Two files of one run: a restart (second SessionLog START) and steps
    going back, for the purge rules."""
    E = event_pb2.Event
    start = event_pb2.SessionLog(status=event_pb2.SessionLog.START)
    scalar = lambda step: E(step=step, wall_time=step, summary=summary_pb2.Summary(  # noqa: E731
        value=[summary_pb2.Summary.Value(tag="loss", simple_value=step)])).SerializeToString()
    first = [E(file_version="brain.Event:2").SerializeToString(), E(session_log=start).SerializeToString()]
    first += [scalar(s) for s in range(5)]
    second = [E(step=2, session_log=start).SerializeToString(), scalar(2), scalar(3), scalar(1)]
    return [first, second]


def columns_seeds(payloads, damaged, reader):
    seeds = {}
    sources = {"proto": list(payloads.values()) + list(damaged.values()), **tf2_payloads(), **hostile_payloads(),
               **writer_payloads()}
    for name, records in sources.items():
        for kind in KINDS:
            seeds[f"{name}_{kind}"] = columns_input(kind, [records])
    for kind in KINDS:
        seeds[f"restart_{kind}"] = columns_input(kind, restart_files())
        seeds[f"restart_nopurge_{kind}"] = columns_input(kind, restart_files(), purge=False)
    for name, data in reader.items():
        seeds[f"raw_{name}"] = columns_input("scalars", [data], raw=True)
    return seeds


def scalar_fast_path_seeds():
    """Scalar events in every form the fast path matches, and near misses."""
    E, S, M = event_pb2.Event, summary_pb2.Summary, summary_pb2.SummaryMetadata
    T = tensor_pb2.TensorProto
    scalars = M(plugin_data=M.PluginData(plugin_name="scalars"))

    def value(step, tag="loss", wall=1.7e9, **kw):
        return E(wall_time=wall, step=step, summary=S(value=[S.Value(tag=tag, **kw)])).SerializeToString()

    seeds = {f"simple_step_{s}": value(s, simple_value=0.25) for s in (0, 1, 127, 128, 2**14, 2**21 - 1, 2**21, -1)}
    seeds.update({
        "simple_long_tag": value(3, tag="t" * 140, simple_value=1.0),
        "simple_no_wall_time": value(3, wall=0, simple_value=1.0),
        "simple_nan": value(3, simple_value=math.nan),
        "tf2_float": value(5, tensor=T(dtype=1, tensor_shape=shape(), tensor_content=struct.pack("<f", 0.5)),
                           metadata=scalars),
        "tf2_double": value(5, tensor=T(dtype=2, tensor_shape=shape(), tensor_content=struct.pack("<d", 0.5)),
                            metadata=scalars),
        "tf2_content": value(5, tensor=T(dtype=1, tensor_shape=shape(), tensor_content=struct.pack("<f", 0.5)),
                             metadata=M(plugin_data=M.PluginData(plugin_name="scalars", content=b"\x08\x01"))),
        "tf2_float_val": value(5, tensor=T(dtype=1, float_val=[0.5]), metadata=scalars),
        "tf2_no_metadata": value(5, tensor=T(dtype=2, tensor_shape=shape(), double_val=[0.5])),
        "tf2_int": value(5, tensor=T(dtype=3, tensor_shape=shape(), int_val=[7]), metadata=scalars),
        "tf2_two_elements": value(5, tensor=T(dtype=1, tensor_shape=shape(2), float_val=[1, 2]), metadata=scalars),
    })
    # A tag that is not UTF-8, as raw bytes (the protobuf classes refuse it).
    seeds["simple_bad_utf8"] = seeds["simple_step_1"].replace(b"loss", b"lo\xffs")
    for name, payloads in tf2_payloads().items():
        for i, payload in enumerate(payloads[:4]):
            seeds[f"{name}_{i}"] = payload
    return seeds


def hparams_seeds():
    from tensorboard.plugins.hparams import api_pb2, plugin_data_pb2
    from google.protobuf import struct_pb2

    start = plugin_data_pb2.HParamsPluginData(version=0)
    hp = start.session_start_info.hparams
    hp["lr"].number_value = 0.5
    hp["opt"].string_value = "sgd"
    hp["flag"].bool_value = True
    hp["nested"].struct_value.fields["k"].list_value.values.add().null_value = 0
    start.session_start_info.group_name = "g"
    start.session_start_info.start_time_secs = 3.5
    exp = plugin_data_pb2.HParamsPluginData(experiment=api_pb2.Experiment(
        name="e", time_created_secs=1.0,
        hparam_infos=[api_pb2.HParamInfo(name="opt", type=api_pb2.DATA_TYPE_STRING, domain_discrete=struct_pb2.ListValue(
            values=[struct_pb2.Value(string_value="sgd"), struct_pb2.Value(string_value="adam")])),
            api_pb2.HParamInfo(name="lr", type=api_pb2.DATA_TYPE_FLOAT64,
                               domain_interval=api_pb2.Interval(min_value=0.0, max_value=1.0))],
        metric_infos=[api_pb2.MetricInfo(name=api_pb2.MetricName(group="train", tag="loss"), display_name="L")]))
    end = plugin_data_pb2.HParamsPluginData(session_end_info=plugin_data_pb2.SessionEndInfo(
        status=api_pb2.STATUS_SUCCESS, end_time_secs=9.0))
    seeds = {n: m.SerializeToString() for n, m in (("start", start), ("experiment", exp), ("end", end))}
    seeds["start_cut"] = seeds["start"][:-3]
    return seeds


def tensor_value_seeds():
    T = tensor_pb2.TensorProto
    seeds = {"full": full_tensor().SerializeToString()}
    forms = {
        "float_content": T(dtype=1, tensor_shape=shape(2), tensor_content=struct.pack("<2f", 1.5, -2)),
        "float_repeated": T(dtype=1, tensor_shape=shape(3, 2), float_val=[0.5]),
        "double_vals": T(dtype=2, tensor_shape=shape(2), double_val=[1.0, 2.0]),
        "half": T(dtype=19, tensor_shape=shape(2), half_val=[0x3C00, 0x7C00]),
        "bfloat16": T(dtype=14, tensor_shape=shape(1), half_val=[0x3F80]),
        "int8": T(dtype=6, tensor_shape=shape(2), int_val=[-1, 127]),
        "uint8_content": T(dtype=4, tensor_shape=shape(4), tensor_content=b"\x00\x01\xfe\xff"),
        "int64": T(dtype=9, tensor_shape=shape(1), int64_val=[-(2**63)]),
        "uint64": T(dtype=23, tensor_shape=shape(1), uint64_val=[2**64 - 1]),
        "uint32": T(dtype=22, tensor_shape=shape(1), uint32_val=[7]),
        "bool": T(dtype=10, tensor_shape=shape(3), bool_val=[True, False, True]),
        "complex64": T(dtype=8, tensor_shape=shape(1), scomplex_val=[1.0, -1.0]),
        "complex128": T(dtype=18, tensor_shape=shape(2), dcomplex_val=[1.0, 2.0, 3.0, 4.0]),
        "strings": T(dtype=7, tensor_shape=shape(2), string_val=[b"a", b"bc"]),
        "shape_mismatch": T(dtype=1, tensor_shape=shape(3), float_val=[1.0, 2.0]),
        "huge_repeated": T(dtype=2, tensor_shape=shape(2**31), double_val=[1.0]),
        "scalar": T(dtype=1, float_val=[0.25]),
    }
    seeds.update({n: t.SerializeToString() for n, t in forms.items()})
    return seeds


def summaries_seeds():
    """summaries_fuzz inputs: builder byte, options, element bytes."""
    seeds = {}
    doubles = struct.pack("<6d", -1.5, 0.0, 2.5, 1e-300, 7.0, -0.0)
    floats = struct.pack("<6f", -1.5, 0.0, 2.5, 1e-30, 7.0, math.nan)
    for mode in range(3):
        seeds[f"histogram_float_{mode}"] = bytes([0, mode, 10, 0]) + floats
        seeds[f"histogram_double_{mode}"] = bytes([0, 0x80 | (mode + 3), 10, 5]) + doubles
    # Values a few ulps apart (too many bins for their range), and a range
    # whose width overflows a double.
    narrow = struct.pack("<d", -3.129951e105) * 7 + struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", -3.129951e105))[0] - 1)
    seeds["histogram_too_many_bins"] = bytes([0, 0x82, 105, 0]) + narrow
    seeds["histogram_overflowing_range"] = bytes([0, 0x82, 3, 0]) + struct.pack("<3d", -1.7e308, 0.0, 1.7e308)
    pixels = bytes(range(256))
    # storage, dataformats (index into the target's list), rank - 1, sizes,
    # "shape matches the data" byte, elements
    for storage in range(11):
        seeds[f"image_chw_{storage}"] = bytes([1, storage, 2, 2, 3, 4, 5, 0]) + pixels
        seeds[f"image_grid_{storage}"] = bytes([1, storage, 6, 3, 10, 1, 3, 4, 0]) + pixels
        # storage, rank, sizes, rate byte, elements: stereo (2, 20)
        seeds[f"audio_{storage}"] = bytes([2, storage, 2, 2, 20, 16]) + pixels
    seeds["image_hwc_rgba"] = bytes([1, 5, 3, 2, 3, 4, 4, 0]) + pixels
    seeds["image_hw"] = bytes([1, 9, 0, 1, 6, 7, 0]) + pixels
    return seeds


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
    for name, data in columns_seeds(payloads, damaged, reader_files(payloads, damaged, ours)).items():
        write(SEEDS / "columns", name, data)
    for name, data in hparams_seeds().items():
        write(SEEDS / "hparams", name, data)
    for name, data in scalar_fast_path_seeds().items():
        write(SEEDS / "scalar_fast_path", name, data)
    for name, data in tensor_value_seeds().items():
        write(SEEDS / "tensor_values", name, data)
    for name, data in summaries_seeds().items():
        write(SEEDS / "summaries", name, data)
    # Builder inputs of embedding_fuzz.cpp: a selector byte, then its numbers.
    special = [0.0, -0.0, 0.1, 1e16, 1e15, 1e-5, 1e-4, 123.0, 1.5e300, 5e-324, math.inf, -math.inf, math.nan, -2.5]
    write(SEEDS / "embedding", "floats", b"\x00" + struct.pack(f"<{len(special)}d", *special))
    write(SEEDS / "embedding", "tsv", b"\x01\x02" + struct.pack("<6q", 0, -1, 2**63 - 1, -(2**63), 42, 7))
    write(SEEDS / "embedding", "sprite_grey", b"\x02\x89\x01\x05\x03" + struct.pack("<4f", 0.0, 0.5, 1.5, -1.0))
    write(SEEDS / "embedding", "sprite_rgb_tall", b"\x02\x02\x03\x0b\x01" + struct.pack("<3f", 0.25, 0.75, 1.0))
    write_follow_seeds(reader_files(payloads, damaged, ours))
    write_png_seeds()
    write_zlib_stream_seeds()
    write_find_files_seeds()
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


def write_zlib_stream_seeds():
    """zlib_stream_fuzz inputs: the size to inflate to (2 bytes), then a stream of Python's zlib."""
    import zlib

    for name, data in {"empty": b"", "text": b"plotwick " * 40, "bytes": bytes(range(256)) * 3}.items():
        for level in (0, 6):
            write(SEEDS / "zlib_stream", f"{name}_{level}", struct.pack("<H", len(data)) + zlib.compress(data, level))


def write_find_files_seeds():
    """find_files_fuzz inputs: operations, each a byte and a name of 1-4 bytes (see find_files_fuzz.cpp)."""

    def op(kind, name):
        return bytes([kind, len(name) - 1]) + name

    def into(directory):  # the index of a directory made before, the root 0
        return bytes([5, directory])

    sweep = b"".join(op(0, b"r%d" % i) + into(i + 1) + op(1, b"tfev") + into(0) for i in range(3))
    links = (op(0, b"a") + into(1) + op(0, b"b") + op(1, b"x.tf") + into(0) + op(2, b"tf_d") + op(3, b"tf_f")
             + op(4, b"tf_x") + op(1, b"\xff\xfetf"))
    write(SEEDS / "find_files", "sweep", sweep)
    write(SEEDS / "find_files", "links", links)


if __name__ == "__main__":
    main()
