"""EventReader reads every kind of event that others write: a seeded corpus of
random protobuf events covering every message and field of the schema, and the
log directories that tensorboardX and TensorBoard's own writer produce."""

import random
import struct
from pathlib import Path

import numpy as np
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from tensorboard.backend.event_processing import event_file_loader
from tensorboard.compat.proto import event_pb2

from interop_helpers import canon, event_file, expected_dict, our_outcomes, parse

FD = descriptor_pb2.FieldDescriptorProto
NUMERIC = {FD.TYPE_DOUBLE, FD.TYPE_FLOAT, FD.TYPE_INT32, FD.TYPE_INT64, FD.TYPE_UINT32,
           FD.TYPE_UINT64, FD.TYPE_BOOL, FD.TYPE_ENUM}


def _unpacked_event_class():
    """TensorBoard's Event schema with every repeated number field unpacked:
    protobuf then writes one field per value instead of the packed form."""
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def unpack(messages):
        for m in messages:
            for f in m.field:
                if f.label == FD.LABEL_REPEATED and f.type in NUMERIC:
                    f.options.packed = False
            unpack(m.nested_type)

    def add(fd):
        if fd.name in added:
            return
        for dep in fd.dependencies:
            add(dep)
        proto = descriptor_pb2.FileDescriptorProto()
        fd.CopyToProto(proto)
        unpack(proto.message_type)
        pool.Add(proto)
        added.add(fd.name)

    add(event_pb2.DESCRIPTOR)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("tensorboard.Event"))


UnpackedEvent = _unpacked_event_class()


# --- A seeded generator of random events --------------------------------------

class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def maybe(self, p=0.5):
        return self.r.random() < p

    def text(self):
        alphabet = "ab/_ .é✓𝄞\x00\n"
        return "".join(self.r.choice(alphabet) for _ in range(self.r.choice([0, 1, 5, 20])))

    def blob(self):
        return bytes(self.r.getrandbits(8) for _ in range(self.r.choice([0, 1, 7, 40])))

    def i32(self):
        return self.r.choice([0, 1, -1, 2**31 - 1, -(2**31), self.r.randrange(-(2**31), 2**31)])

    def i64(self):
        return self.r.choice([0, 1, -1, 2**63 - 1, -(2**63), self.r.randrange(-(2**63), 2**63)])

    def u32(self):
        return self.r.choice([0, 2**32 - 1, self.r.randrange(2**32)])

    def u64(self):
        return self.r.choice([0, 2**64 - 1, self.r.randrange(2**64)])

    def f64(self):
        return self.r.choice([0.0, -0.0, 1.5, float("nan"), float("inf"), float("-inf"), 5e-324,
                              self.r.uniform(-1e300, 1e300), self.r.uniform(-1, 1)])

    def f32(self):
        return struct.unpack("<f", struct.pack("<I", self.r.getrandbits(32)))[0]

    def many(self, make, most=3):
        return [make() for _ in range(self.r.randrange(most + 1))]

    def shape(self, s):
        s.SetInParent()
        for _ in range(self.r.randrange(3)):
            d = s.dim.add()
            d.size, d.name = self.i64(), self.text()
        s.unknown_rank = self.maybe(0.2)

    def tensor(self, t, depth):
        t.SetInParent()
        t.dtype = self.i32()
        if self.maybe():
            self.shape(t.tensor_shape)
        t.version_number = self.i32()
        t.tensor_content = self.blob()
        t.float_val.extend(self.many(self.f32))
        t.double_val.extend(self.many(self.f64))
        t.int_val.extend(self.many(self.i32))
        t.string_val.extend(self.many(self.blob))
        t.scomplex_val.extend(self.many(self.f32, 4))
        t.int64_val.extend(self.many(self.i64))
        t.bool_val.extend(self.many(self.maybe))
        t.dcomplex_val.extend(self.many(self.f64, 4))
        t.half_val.extend(self.many(lambda: self.r.randrange(2**16)))
        for _ in range(self.r.randrange(3)):
            h = t.resource_handle_val.add()
            h.device, h.container, h.name = self.text(), self.text(), self.text()
            h.hash_code, h.maybe_type_name = self.u64(), self.text()
            for _ in range(self.r.randrange(3)):
                ds = h.dtypes_and_shapes.add()
                ds.dtype = self.i32()
                if self.maybe():
                    self.shape(ds.shape)
        if depth > 0:
            for _ in range(self.r.randrange(3)):
                v = t.variant_val.add()
                v.type_name, v.metadata = self.text(), self.blob()
                for _ in range(self.r.randrange(3)):
                    self.tensor(v.tensors.add(), depth - 1)
        t.uint32_val.extend(self.many(self.u32))
        t.uint64_val.extend(self.many(self.u64))
        t.float8_val = self.blob()

    def value(self, v):
        v.tag, v.node_name = self.text(), self.text()
        if self.maybe(0.3):
            m = v.metadata
            m.SetInParent()
            if self.maybe():
                m.plugin_data.SetInParent()
                m.plugin_data.plugin_name, m.plugin_data.content = self.text(), self.blob()
            m.display_name, m.summary_description, m.data_class = self.text(), self.text(), self.i32()
        member = self.r.choice([None, "simple_value", "obsolete_old_style_histogram", "image",
                                "histo", "audio", "tensor"])
        if member == "simple_value":
            v.simple_value = self.f32()
        elif member == "obsolete_old_style_histogram":
            v.obsolete_old_style_histogram = self.blob()
        elif member == "image":
            v.image.SetInParent()
            v.image.height, v.image.width, v.image.colorspace = self.i32(), self.i32(), self.i32()
            v.image.encoded_image_string = self.blob()
        elif member == "histo":
            h = v.histo
            h.SetInParent()
            h.min, h.max, h.num, h.sum, h.sum_squares = (self.f64() for _ in range(5))
            h.bucket_limit.extend(self.many(self.f64, 5))
            h.bucket.extend(self.many(self.f64, 5))
        elif member == "audio":
            a = v.audio
            a.SetInParent()
            a.sample_rate, a.num_channels, a.length_frames = self.f32(), self.i64(), self.i64()
            a.encoded_audio_string, a.content_type = self.blob(), self.text()
        elif member == "tensor":
            self.tensor(v.tensor, depth=3)

    def event(self):
        e = event_pb2.Event(wall_time=self.f64(), step=self.i64())
        if self.maybe(0.3):
            e.source_metadata.SetInParent()
            e.source_metadata.writer = self.text()
        kind = self.r.choice([None, "file_version", "graph_def", "summary", "summary", "summary",
                              "log_message", "session_log", "tagged_run_metadata", "meta_graph_def"])
        if kind == "file_version":
            e.file_version = self.text()
        elif kind in ("graph_def", "meta_graph_def"):
            setattr(e, kind, self.blob())
        elif kind == "summary":
            e.summary.SetInParent()
            for _ in range(self.r.randrange(4)):
                self.value(e.summary.value.add())
        elif kind == "log_message":
            e.log_message.SetInParent()
            e.log_message.level, e.log_message.message = self.i32(), self.text()
        elif kind == "session_log":
            e.session_log.SetInParent()
            e.session_log.status = self.i32()
            e.session_log.checkpoint_path, e.session_log.msg = self.text(), self.text()
        elif kind == "tagged_run_metadata":
            e.tagged_run_metadata.SetInParent()
            e.tagged_run_metadata.tag, e.tagged_run_metadata.run_metadata = self.text(), self.blob()
        return e

    def unknown_field(self):
        """A field of a number the schema does not know, hand-encoded."""
        def varint(n):
            out = bytearray()
            while True:
                out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
                n >>= 7
                if not n:
                    return bytes(out)
        number, wire = self.r.randrange(11, 2000), self.r.choice([0, 1, 2, 5])
        body = {0: varint(self.r.getrandbits(64)), 1: bytes(8), 5: bytes(4)}.get(wire)
        if body is None:
            data = self.blob()
            body = varint(len(data)) + data
        return varint(number << 3 | wire) + body

    def payload(self):
        """Protobuf's own bytes for one or two random events (two concatenated
        encodings are one message that merges them), packed or unpacked."""
        parts = []
        for _ in range(self.r.choice([1, 1, 1, 2])):
            data = self.event().SerializeToString()
            if self.maybe():
                data = UnpackedEvent.FromString(data).SerializeToString()
            parts.append(data)
            if self.maybe(0.2):
                parts.append(self.unknown_field())
        return b"".join(parts)


@pytest.mark.parametrize("seed", range(4))
def test_random_protobuf_events_read_as_protobuf_parses_them(tmp_path, seed):
    gen = Gen(seed)
    payloads = [gen.payload() for _ in range(150)]
    path = event_file(tmp_path, payloads)

    got = our_outcomes(path)

    assert len(got) == len(payloads)
    for i, (ours, payload) in enumerate(zip(got, payloads)):
        assert canon(ours) == canon(expected_dict(parse(payload))), (seed, i, payload.hex())


def test_generator_reaches_every_field():
    """The corpus is only a proof if it sets every field of every message."""
    seen = set()

    def visit(msg):
        for field, value in msg.ListFields():
            seen.add(field.full_name)
            if field.message_type is not None:
                for sub in (value if field.is_repeated else [value]):
                    visit(sub)

    gen = Gen(0)
    for _ in range(600):
        visit(gen.event())

    every = set()

    def walk(desc, done=set()):
        if desc.full_name in done:
            return
        done.add(desc.full_name)
        for f in desc.fields:
            every.add(f.full_name)
            if f.message_type is not None:
                walk(f.message_type)

    walk(event_pb2.Event.DESCRIPTOR)
    assert every - seen == set()

    # ... and both encodings of the repeated numbers really differ on the wire.
    t = event_pb2.Event()
    t.summary.value.add().tensor.float_val.extend([1.0, 2.0])
    assert UnpackedEvent.FromString(t.SerializeToString()).SerializeToString() != t.SerializeToString()


# --- Log directories written by other writers ----------------------------------

def write_tensorboardx(logdir: Path):
    from tensorboardX import SummaryWriter

    rng = np.random.default_rng(7)
    with SummaryWriter(str(logdir)) as w:
        for step in range(-2, 5):
            w.add_scalar("loss", 1.0 / (step + 3), step)
            w.add_scalars("multi", {"a": step * 0.5, "b": -step}, step)
        w.add_scalar("special", float("nan"), 10)
        w.add_scalar("special", float("inf"), 11)
        w.add_scalar("big_step", 1.0, 2**40)
        w.add_histogram("weights", rng.normal(size=1000), 1)
        w.add_image("image", rng.integers(0, 255, (3, 8, 8), dtype=np.uint8), 1)
        w.add_text("note", "hello **world** ✓", 1)
        w.add_audio("sound", np.sin(np.arange(800, dtype=np.float32) / 10), 2, sample_rate=8000)
        w.add_hparams({"lr": 0.1, "opt": "adam"}, {"hparam/acc": 0.9})
        w.add_pr_curve("pr", rng.integers(0, 2, 50), rng.random(50), 3)
        w.add_embedding(rng.normal(size=(10, 4)), metadata=[str(i) for i in range(10)], global_step=3)


def write_tensorboard(logdir: Path):
    from tensorboard.plugins.histogram import summary_v2 as histogram
    from tensorboard.plugins.hparams import summary_v2 as hparams
    from tensorboard.plugins.scalar import summary_v2 as scalar
    from tensorboard.plugins.text import summary_v2 as text
    from tensorboard.summary import Writer
    from tensorboard.summary.writer.event_file_writer import EventFileWriter

    w = Writer(str(logdir / "writer"))
    for step in (-1, 0, 3, 2**50):
        w.add_scalar("loss", 0.5 * step, step)
    w.add_scalar("loss", float("nan"), 2**50 + 1)
    w.close()

    ew = EventFileWriter(str(logdir / "plugins"))
    summaries = [scalar.scalar_pb("acc", 0.75), histogram.histogram_pb("h", np.arange(100.0)),
                 text.text_pb("t", "text ✓"), hparams.hparams_pb({"lr": 0.01, "deep": True})]
    for step, summary in enumerate(summaries):
        ew.add_event(event_pb2.Event(wall_time=1e9 + step, step=step, summary=summary))
    ew.close()


@pytest.mark.parametrize("writer", [write_tensorboardx, write_tensorboard],
                         ids=["tensorboardX", "tensorboard"])
def test_every_record_of_other_writers_reads(tmp_path, writer):
    writer(tmp_path)
    files = sorted(p for p in tmp_path.rglob("events.out.tfevents.*"))
    assert files
    scalars = 0
    for path in files:
        theirs = list(event_file_loader.LegacyEventFileLoader(str(path)).Load())
        ours = our_outcomes(path)
        assert [canon(d) for d in ours] == [canon(expected_dict(e)) for e in theirs], path
        scalars += sum("value" in v and v["value"] is not None for d in ours for v in d["what"])
    if writer is write_tensorboardx:
        assert scalars > 10   # tensorboardX writes scalars as simple values
