"""add_graph, add_onnx_graph, add_embedding, add_mesh, the custom-scalar
layouts, add_tensor and add_histogram_raw against torch's own SummaryWriter:
the same calls on both writers, read back with TensorBoard's loaders, give
the same events (plugin data and graphs compared as decoded protobufs), and
add_embedding the same files. Where we deliberately differ, TensorBoard's
own readers are the oracle."""

import inspect
import io
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import ml_dtypes
import numpy as np
import pytest
import torch
from google.protobuf import text_format
from PIL import Image
from tensorboard.backend.event_processing import plugin_event_accumulator as pea
from tensorboard.compat.proto import config_pb2, graph_pb2, types_pb2
from tensorboard.plugins.custom_scalar import layout_pb2
from tensorboard.plugins.mesh import plugin_data_pb2 as mesh_pb2
from tensorboard.plugins.projector import projector_config_pb2
from tensorboard.util import tensor_util
from torch.utils.tensorboard import SummaryWriter as TorchWriter

from plotwick_tb import SummaryWriter, read_tensors
from tbread import runs

WT = 1700000000.5
gen = torch.Generator().manual_seed(5)
rng = np.random.default_rng(5)
VERTS = torch.rand(1, 5, 3, generator=gen)
COLORS = torch.randint(0, 256, (1, 5, 3), generator=gen, dtype=torch.int32)
FACES = torch.tensor([[[0, 1, 2], [1, 2, 3], [2, 3, 4]]], dtype=torch.int32)
LIMITS = np.arange(1.0, 6.0)
COUNTS = np.array([0.0, 3, 1, 0, 7])


class Tiny(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.body = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.ReLU(), torch.nn.Flatten())
        self.head = torch.nn.Linear(8, 3)

    def forward(self, x):
        return torch.softmax(self.head(self.body(x)), -1)


class TwoInOut(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a = torch.nn.Linear(4, 2)
        self.unused = torch.nn.Linear(1, 1)

    def forward(self, x, y):
        return self.a(x) + y, x.sum()


def _same(call):
    return (call, call)


CASES = {
    # add_tensor: every dtype torch writes in a field TensorBoard reads
    "tensor_float32": _same(lambda w: w.add_tensor("t", torch.linspace(-1, 1, 7).reshape(7, 1), 3, WT)),
    "tensor_float64": _same(lambda w: w.add_tensor("t", torch.tensor([[0.1, 1e300], [-2.5, 0.0]], dtype=torch.float64), 1, WT)),
    "tensor_int8": _same(lambda w: w.add_tensor("t", torch.tensor([-128, 0, 127], dtype=torch.int8), 1, WT)),
    "tensor_int16": _same(lambda w: w.add_tensor("t", torch.tensor([-32768, 5, 32767], dtype=torch.int16), 1, WT)),
    "tensor_int32": _same(lambda w: w.add_tensor("t", torch.tensor([[-(2**31), 1], [2**31 - 1, -1]], dtype=torch.int32), 1, WT)),
    "tensor_int64": _same(lambda w: w.add_tensor("t", torch.tensor([-(2**63), 2**63 - 1, 0], dtype=torch.int64), 1, WT)),
    "tensor_bool": _same(lambda w: w.add_tensor("t", torch.tensor([True, False, True]), 1, WT)),
    "tensor_complex64": _same(lambda w: w.add_tensor("t", torch.tensor([1 + 2j, -3j]), 1, WT)),
    "tensor_complex128": _same(lambda w: w.add_tensor("t", torch.tensor([1 + 2j, -3j], dtype=torch.complex128), 1, WT)),
    "tensor_scalar": _same(lambda w: w.add_tensor("t", torch.tensor(2.5), 9, WT)),
    "tensor_empty": _same(lambda w: w.add_tensor("t", torch.zeros(0, 3), 1, WT)),
    "tensor_default_step": _same(lambda w: w.add_tensor("t", torch.ones(2), walltime=WT)),
    # add_histogram_raw
    "histogram_raw": _same(lambda w: w.add_histogram_raw("h", -1.5, 4.0, 11, 20.25, 77.0, LIMITS, COUNTS, 2, WT)),
    "histogram_raw_lists": _same(
        lambda w: w.add_histogram_raw("h", 0, 3, 3, 3, 5, [1.0, 2.0, 3.0], [1, 1, 1], walltime=WT)
    ),
    # custom scalars: each call writes a whole layout
    "custom_scalars": _same(lambda w: w.add_custom_scalars(
        {"Taiwan": {"twse": ["Multiline", ["twse/0050", "twse/2330"]]},
         "USA": {"dow": ["Margin", ["dow/a", "dow/b", "dow/c"]], "nasdaq": ["Multiline", []]}})),
    "custom_scalars_shorthands": _same(lambda w: (
        w.add_custom_scalars_multilinechart(["a", "b/c"]),
        w.add_custom_scalars_marginchart(["v", "lo", "hi"], category="cat", title="Margins"),
    )),
    # meshes
    "mesh_full": _same(lambda w: w.add_mesh("m", VERTS, colors=COLORS, faces=FACES, global_step=4, walltime=WT)),
    "mesh_points": _same(lambda w: w.add_mesh("pc", VERTS.double(), walltime=WT)),
    "mesh_config": _same(lambda w: w.add_mesh(
        "m", VERTS, faces=FACES, config_dict={"camera": {"cls": "PerspectiveCamera", "fov": 75}}, walltime=WT)),
}


def _write(writer_cls, logdir, call):
    w = writer_cls(str(logdir))
    call(w)
    w.close()
    return runs(logdir)


def _normalize(event):
    """The event with its plugin contents, layouts, graphs and images decoded,
    histogram sums to 12 digits, and the wall time of events whose call takes
    none cleared."""
    e = type(event)()
    e.CopyFrom(event)
    decoded = []
    kind = e.WhichOneof("what")
    if kind == "graph_def":
        decoded.append(graph_pb2.GraphDef.FromString(e.graph_def))
        e.graph_def = b""
    if kind == "tagged_run_metadata":
        decoded.append(config_pb2.RunMetadata.FromString(e.tagged_run_metadata.run_metadata))
        e.tagged_run_metadata.run_metadata = b""
    for v in e.summary.value:
        if v.HasField("histo"):  # numpy's float sums and add_histogram's may differ in the last bits
            decoded += [float(f"{v.histo.sum:.12g}"), float(f"{v.histo.sum_squares:.12g}")]
            v.histo.sum = v.histo.sum_squares = 0
        if v.HasField("image"):
            decoded.append(np.asarray(Image.open(io.BytesIO(v.image.encoded_image_string))).tolist())
            v.image.encoded_image_string = b""
        plugin = v.metadata.plugin_data
        if plugin.plugin_name == "mesh":
            decoded.append(mesh_pb2.MeshPluginData.FromString(plugin.content))
            plugin.content = b""
        if plugin.plugin_name == "custom_scalars":
            decoded.append([layout_pb2.Layout.FromString(s) for s in v.tensor.string_val])
            del v.tensor.string_val[:]
    if kind != "summary" or e.summary.value[0].tag == "custom_scalars__config__":
        e.wall_time = 0
    return e, decoded


@pytest.mark.parametrize("case", CASES)
def test_same_events_as_torch(tmp_path, case):
    torch_call, our_call = CASES[case]
    want = _write(TorchWriter, tmp_path / "torch", torch_call)
    got = _write(SummaryWriter, tmp_path / "ours", our_call)
    assert list(got) == list(want) == ["."]
    assert [_normalize(e) for e in got["."]] == [_normalize(e) for e in want["."]]


def test_mesh_reads_back_with_read_tensors(tmp_path):
    w = SummaryWriter(tmp_path)
    w.add_mesh("m", VERTS, colors=COLORS, faces=FACES, global_step=3)
    w.close()
    df = read_tensors(tmp_path)
    got = dict(zip(df["tag"], df["value"]))
    assert sorted(got) == ["m_COLOR", "m_FACE", "m_VERTEX"] and set(df["step"]) == {3}
    for tag, want in (("m_VERTEX", VERTS), ("m_COLOR", COLORS), ("m_FACE", FACES)):
        assert np.array_equal(got[tag], want.numpy().astype(np.float32))


# ---- add_tensor where torch's values cannot be read back ----


@pytest.mark.parametrize(
    "tensor",
    [
        torch.tensor([[0.1, -65504.0], [6.1e-5, float("inf")]], dtype=torch.float16),
        torch.tensor([1.5, -3.0e38, 1e-40, 0.1], dtype=torch.bfloat16),
        torch.tensor([0, 1, 200, 255], dtype=torch.uint8),
        np.array([0.25, -7.0], np.float16),
        np.array([[3, 250]], np.uint8),
    ],
    ids=["float16", "bfloat16", "uint8", "numpy_float16", "numpy_uint8"],
)
def test_tensor_reads_back_in_tensorboard(tmp_path, tensor):
    w = SummaryWriter(tmp_path)
    w.add_tensor("t", tensor, 5)
    w.close()
    acc = pea.EventAccumulator(str(tmp_path), size_guidance={pea.TENSORS: 0})
    acc.Reload()
    (event,) = acc.Tensors("t")
    proto = event.tensor_proto
    if proto.dtype == types_pb2.DT_BFLOAT16:
        # TensorBoard without TensorFlow has no bfloat16 type: TensorFlow's
        # make_ndarray rule (half_val holds the 16-bit patterns) with ml_dtypes'.
        got = np.fromiter(proto.half_val, np.uint16).view(ml_dtypes.bfloat16).reshape([d.size for d in proto.tensor_shape.dim])
    else:
        got = tensor_util.make_ndarray(proto)
    want = tensor.float().numpy() if isinstance(tensor, torch.Tensor) else tensor.astype(np.float32)
    assert event.step == 5 and got.shape == want.shape
    assert np.array_equal(got.astype(np.float32), want)
    assert acc.PluginTagToContent("tensor") == {"t": b""}
    (ours,) = read_tensors(tmp_path)["value"]
    if ours.dtype == np.uint16:  # bfloat16 as its 16-bit patterns
        ours = ours.view(ml_dtypes.bfloat16)
    assert np.array_equal(ours.astype(np.float32), want)


# ---- add_graph ----


GRAPHS = {
    "nested_modules": (Tiny, lambda: torch.rand(2, 1, 4, 4, generator=gen)),
    "two_inputs_two_outputs": (TwoInOut, lambda: (torch.rand(3, 4, generator=gen), torch.rand(3, 2, generator=gen))),
    "functional": (lambda: torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Tanh()).train(), lambda: torch.ones(1, 2)),
}


@pytest.mark.parametrize("case", GRAPHS)
def test_graph_as_torch(tmp_path, case):
    make_model, make_input = GRAPHS[case]
    model, x = make_model(), make_input()
    was_training = model.training
    want = _write(TorchWriter, tmp_path / "torch", lambda w: w.add_graph(model, x))
    got = _write(SummaryWriter, tmp_path / "ours", lambda w: w.add_graph(model, x))
    assert [e.WhichOneof("what") for e in got["."]] == ["graph_def", "tagged_run_metadata"]
    assert [_normalize(e) for e in got["."]] == [_normalize(e) for e in want["."]]
    assert model.training == was_training
    # TensorBoard's accumulator finds the graph, and the run metadata as a tensor "step1".
    acc = pea.EventAccumulator(str(tmp_path / "ours"))
    acc.Reload()
    assert acc.Tags()["graph"] and "step1" in acc.Tags()["tensors"]
    names = {n.name for n in acc.Graph().node}
    assert names == {n.name for n in graph_pb2.GraphDef.FromString(want["."][0].graph_def).node}


def test_graph_without_protobuf_or_tensorboard(tmp_path):
    script = textwrap.dedent(f"""
        import sys
        for name in ("google.protobuf", "tensorboard"):
            sys.modules[name] = None  # an import of either fails
        import torch
        from plotwick_tb import SummaryWriter, read_tensors
        w = SummaryWriter({str(tmp_path)!r})
        w.add_graph(torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.ReLU()), torch.ones(1, 3))
        w.add_tensor("t", torch.ones(2))
        w.add_custom_scalars_multilinechart(["a"])
        w.close()
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    kinds = [e.WhichOneof("what") for e in runs(tmp_path)["."]]
    assert kinds == ["graph_def", "tagged_run_metadata", "summary", "summary"]


# ---- add_onnx_graph ----


def _onnx_model(path):
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    conv = helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], name="conv")
    relu = helper.make_node("Relu", ["c"], ["y"])
    graph = helper.make_graph(
        [conv, relu],
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 5, 5]),
         helper.make_tensor_value_info("w", TensorProto.FLOAT, [2, 1, 3, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 5, 5])],
    )
    onnx.save(helper.make_model(graph), str(path))
    return str(path)


def test_onnx_graph_as_torch(tmp_path):
    model = _onnx_model(tmp_path / "m.onnx")
    want = _write(TorchWriter, tmp_path / "torch", lambda w: w.add_onnx_graph(model))
    got = _write(SummaryWriter, tmp_path / "ours", lambda w: w.add_onnx_graph(model))
    assert [_normalize(e) for e in got["."]] == [_normalize(e) for e in want["."]]
    assert len(graph_pb2.GraphDef.FromString(got["."][0].graph_def).node) == 5


def test_onnx_graph_needs_onnx(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnx", None)  # as if it were not installed
    w = SummaryWriter(tmp_path)
    with pytest.raises(ImportError, match="onnx"):
        w.add_onnx_graph(str(tmp_path / "m.onnx"))
    w.close()


# ---- add_embedding ----


def _files(logdir):
    """{path under logdir: content} of everything but the event files; PNGs as pixels."""
    out = {}
    for root, _dirs, names in os.walk(logdir):
        for name in names:
            if "tfevents" in name:
                continue
            path = os.path.join(root, name)
            data = open(path, "rb").read()
            if name.endswith(".png"):
                data = np.asarray(Image.open(io.BytesIO(data))).tolist()
            out[os.path.relpath(path, logdir)] = data
    return out


MAT = torch.randn(9, 5, generator=gen)
LABEL_IMG = torch.rand(9, 3, 4, 6, generator=gen)
GREY_IMG = torch.rand(9, 1, 5, 5, generator=gen) * 1.2 - 0.1  # beyond 0..1 too
META = [f"w{i}" for i in range(9)]

EMBEDDINGS = {
    "mat_only": lambda w: w.add_embedding(MAT),
    "labels_images_step_tag": lambda w: w.add_embedding(MAT, META, LABEL_IMG, 3, "emb/x%y"),
    "header": lambda w: w.add_embedding(MAT.double(), [[i, f"c{i % 2}"] for i in range(9)], metadata_header=["n", "c"]),
    "grey_images_numpy_mat": lambda w: w.add_embedding(MAT.numpy(), label_img=GREY_IMG),
    "one_image": lambda w: w.add_embedding(MAT[:1], ["only"], LABEL_IMG[:1], 1),
    "int_and_special_values": lambda w: w.add_embedding(
        torch.tensor([[1e16, 1e-5, -0.0, float("inf")], [123456789.0, float("nan"), 1e-300, 2.0]], dtype=torch.float64)),
    "int_mat": lambda w: w.add_embedding(torch.arange(-6, 6).reshape(4, 3)),
    "several": lambda w: (w.add_embedding(MAT, META, global_step=1), w.add_embedding(MAT * 2, tag="b", global_step=1),
                          w.add_embedding(MAT[:4], global_step=2)),
    "unicode_tag_and_labels": lambda w: w.add_embedding(MAT[:2], ["é", "日本"], tag='t"ü'),
}


@pytest.mark.parametrize("case", EMBEDDINGS)
def test_embedding_files_as_torch(tmp_path, case):
    for cls, d in ((TorchWriter, "torch"), (SummaryWriter, "ours")):
        w = cls(str(tmp_path / d))
        EMBEDDINGS[case](w)
        w.close()
    got, want = _files(tmp_path / "ours"), _files(tmp_path / "torch")
    assert got == want
    config = projector_config_pb2.ProjectorConfig()
    text_format.Parse(got["projector_config.pbtxt"].decode(), config)
    assert len(config.embeddings) >= 1


def test_embedding_writers_share_the_config(tmp_path):
    script = textwrap.dedent(f"""
        import numpy as np
        from plotwick_tb import SummaryWriter, read_tensors
        w = SummaryWriter({str(tmp_path)!r})
        w.add_embedding(np.eye(3), tag="other_process")
        w.close()
    """)
    first, second = SummaryWriter(tmp_path), SummaryWriter(tmp_path)
    first.add_embedding(np.ones((2, 2)), tag="first")
    second.add_embedding(np.ones((2, 2)), tag="second")
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    first.add_embedding(np.ones((2, 2)), tag="first", global_step=1)
    first.add_embedding(np.zeros((2, 2)), tag="first")  # the same tag and step again: replaces its entry
    config = projector_config_pb2.ProjectorConfig()
    text_format.Parse((tmp_path / "projector_config.pbtxt").read_text(), config)
    names = [e.tensor_name for e in config.embeddings]
    assert sorted(names) == ["first:00000", "first:00001", "other_process:00000", "second:00000"]
    assert [p for p in os.listdir(tmp_path) if p.endswith(".tmp")] == []


def test_embedding_threads_of_one_writer_keep_every_entry(tmp_path):
    w = SummaryWriter(tmp_path)
    threads = [threading.Thread(target=w.add_embedding, args=(np.full((3, 2), i),), kwargs={"tag": f"t{i}"})
               for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.close()
    config = projector_config_pb2.ProjectorConfig()
    text_format.Parse((tmp_path / "projector_config.pbtxt").read_text(), config)
    assert sorted(e.tensor_name for e in config.embeddings) == [f"t{i}:00000" for i in range(8)]


@pytest.mark.parametrize("n, h, w", [(10, 4, 6), (2, 9, 2), (3, 30, 1)])
def test_embedding_sprite_of_tall_images(tmp_path, n, h, w):
    # torch fails when the rows of images are taller than the grid is wide;
    # the sprite is made tall enough, the columns kept as the projector counts them.
    images = rng.random((n, 3, h, w))
    writer = SummaryWriter(tmp_path)
    writer.add_embedding(np.zeros((n, 2)), label_img=images)
    writer.close()
    sprite = np.asarray(Image.open(tmp_path / "00000" / "default" / "sprite.png"))
    cols = int(np.ceil(n ** 0.5))
    rows = -(-n // cols)
    assert sprite.shape == (max(cols * w, rows * h), cols * w, 3)
    for i in range(n):
        y, x = (i // cols) * h, (i % cols) * w
        tile = sprite[y:y + h, x:x + w]
        assert np.array_equal(tile, np.clip(images[i].transpose(1, 2, 0) * 255, 0, 255).astype(np.uint8))


def test_embedding_numpy_label_img_equals_torch_tensor(tmp_path):
    for label_img, d in ((LABEL_IMG.numpy(), "ours"), (LABEL_IMG, "torch")):
        w = (SummaryWriter if d == "ours" else TorchWriter)(str(tmp_path / d))
        w.add_embedding(MAT, label_img=label_img)
        w.close()
    assert _files(tmp_path / "ours") == _files(tmp_path / "torch")


def test_embedding_tensor_labels_are_numbers(tmp_path):
    w = SummaryWriter(tmp_path)
    w.add_embedding(np.zeros((3, 1)), torch.tensor([3, 0, 7]))
    w.close()
    assert (tmp_path / "00000" / "default" / "metadata.tsv").read_bytes() == b"3\n0\n7\n"


def test_embedding_uint8_label_img_is_0_to_255(tmp_path):
    images = rng.integers(0, 256, (4, 3, 2, 2), dtype=np.uint8)
    w = SummaryWriter(tmp_path)
    w.add_embedding(np.zeros((4, 1)), label_img=images)
    w.close()
    sprite = np.asarray(Image.open(tmp_path / "00000" / "default" / "sprite.png"))
    assert np.array_equal(sprite[:2, :2], images[0].transpose(1, 2, 0))


@pytest.mark.parametrize(
    "metadata, header, want",
    [
        (["a\tb", "c\nd", "e\r"], None, b"a b\nc d\ne \n"),
        ([["x\ty", 1], ["z", "w\n"], ["q", 2]], ["h\t1", "h2"], b"h 1\th2\nx y\t1\nz\tw \nq\t2\n"),
    ],
    ids=["labels", "columns"],
)
def test_embedding_metadata_tabs_and_newlines(tmp_path, metadata, header, want):
    w = SummaryWriter(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w.add_embedding(np.zeros((3, 2)), metadata, metadata_header=header)
    w.close()
    assert (tmp_path / "00000" / "default" / "metadata.tsv").read_bytes() == want
    assert [str(c.message) for c in caught if "tabs or newlines" in str(c.message)] != []
    assert len(caught) == 1


# ---- signatures ----


@pytest.mark.parametrize(
    "name",
    ["add_graph", "add_onnx_graph", "add_embedding", "add_mesh", "add_custom_scalars",
     "add_custom_scalars_multilinechart", "add_custom_scalars_marginchart", "add_tensor", "add_histogram_raw"],
)
def test_signature_as_torch(name):
    def positional(f):
        return [(p.name, p.default) for p in inspect.signature(f).parameters.values()
                if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]

    assert positional(getattr(SummaryWriter, name)) == positional(getattr(TorchWriter, name))


# ---- the flow of PyTorch's TensorBoard tutorial ----


class TutorialNet(torch.nn.Module):
    """The tutorial's classifier of 28 x 28 grey images."""

    def __init__(self):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(1, 6, 5)
        self.pool = torch.nn.MaxPool2d(2, 2)
        self.conv2 = torch.nn.Conv2d(6, 16, 5)
        self.fc1 = torch.nn.Linear(16 * 4 * 4, 120)
        self.fc2 = torch.nn.Linear(120, 84)
        self.fc3 = torch.nn.Linear(84, 10)

    def forward(self, x):
        x = self.pool(torch.relu(self.conv1(x)))
        x = self.pool(torch.relu(self.conv2(x)))
        x = x.view(-1, 16 * 4 * 4)
        return self.fc3(torch.relu(self.fc2(torch.relu(self.fc1(x)))))


def test_tutorial_flow_as_torch(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    torch.manual_seed(0)
    net = TutorialNet()
    classes = ("T-shirt/top", "Trouser", "Pullover", "Dress", "Coat", "Sandal", "Shirt", "Sneaker", "Bag", "Ankle Boot")
    images = torch.rand(100, 28, 28, generator=gen)  # stands in for FashionMNIST
    labels = torch.randint(0, 10, (100,), generator=gen)
    batch = images[:4].unsqueeze(1)
    grid = torch.cat([batch[i].expand(3, 28, 28) for i in range(4)], 2)  # torchvision's make_grid of four
    losses = [2.3, 1.7, 0.9]

    def predictions_figure():
        fig = plt.figure(figsize=(4, 1), dpi=40)
        for i in range(4):
            ax = fig.add_subplot(1, 4, i + 1, xticks=[], yticks=[])
            ax.imshow(batch[i, 0].numpy(), cmap="Greys")
        return fig

    def flow(w):
        w.add_image("four_fashion_mnist_images", grid)
        w.add_graph(net, batch)
        w.add_embedding(images.view(-1, 28 * 28), metadata=[classes[i] for i in labels], label_img=images.unsqueeze(1))
        for step, loss in enumerate(losses):
            w.add_scalar("training loss", loss, step * 1000, walltime=WT + step)
            w.add_histogram("fc3.weight", net.fc3.weight, step, walltime=WT + step)
        w.add_figure("predictions vs. actuals", predictions_figure(), global_step=2, walltime=WT)
        w.add_text("note", "the tutorial's calls", 2, WT)
        w.add_tensor("logits", net(batch).detach(), 2, WT)
        w.add_mesh("points", VERTS, colors=COLORS, global_step=2, walltime=WT)
        w.add_custom_scalars_multilinechart(["training loss"])
        probs = torch.softmax(net(images.unsqueeze(1)), 1).detach()
        w.add_pr_curve(classes[0], labels == 0, probs[:, 0], global_step=0, walltime=WT)
        w.add_image_with_boxes("boxed", grid, torch.tensor([[1.0, 2.0, 20.0, 24.0]]), 2, WT, labels=["coat"])
        w.add_video("clip", images[:8].view(1, 8, 1, 28, 28).expand(1, 8, 3, 28, 28), 2, fps=4, walltime=WT)
        w.flush()

    def events(logdir):
        # add_image without walltime: stamped at the call, cleared here. The
        # video's GIF comes from another encoder: its frames and size are
        # compared, not its bytes.
        out, clips = [], []
        for e in runs(logdir)["."]:
            if e.HasField("summary") and e.summary.value[0].tag == "four_fashion_mnist_images":
                e.wall_time = 0
            if e.HasField("summary") and e.summary.value[0].tag == "clip":
                gif = Image.open(io.BytesIO(e.summary.value[0].image.encoded_image_string))
                clips.append((e.step, e.wall_time, gif.format, gif.n_frames, gif.size))
                continue
            out.append(_normalize(e))
        return out, clips

    for cls, d in ((TorchWriter, "torch"), (SummaryWriter, "ours")):
        w = cls(str(tmp_path / d))
        flow(w)
        w.close()
    (got, got_clips), (want, want_clips) = events(tmp_path / "ours"), events(tmp_path / "torch")
    assert len(got) + len(got_clips) == len(want) + len(want_clips) == 17
    assert got == want
    assert got_clips == want_clips == [(2, WT, "GIF", 8, (28, 28))]
    assert _files(tmp_path / "ours") == _files(tmp_path / "torch")
