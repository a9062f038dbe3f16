"""torch's writer surface past the add_* methods: file_writer,
_get_file_writer(), all_writers, default_bins, and FileWriter's methods,
fed the protobuf messages of torch, TensorBoard and tensorboardX (or their
bytes), against torch's own FileWriter; read back with TensorBoard's loader."""

import pathlib
import subprocess
import sys
import textwrap

import pytest
import torch
from tensorboard.compat.proto import event_pb2, summary_pb2
from tensorboardX.proto import summary_pb2 as tbx_summary_pb2
from torch.utils.tensorboard import SummaryWriter as TorchWriter
from torch.utils.tensorboard._pytorch_graph import graph as torch_graph
from torch.utils.tensorboard.summary import hparams, histogram, scalar

from plotwick_tb import FileWriter, SummaryWriter
from tbread import runs

WT = 1700000000.25


def _scalar_summary(tag, value):
    return summary_pb2.Summary(value=[summary_pb2.Summary.Value(tag=tag, simple_value=value)])


def _hparams(fw):  # Lightning's log_hyperparams
    exp, ssi, sei = hparams({"lr": 0.1, "opt": "adam", "layers": 2}, {"hp_metric": -1})
    for message in (exp, ssi, sei):
        fw.add_summary(message, 3, WT)


def _graph(fw):
    model = torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.ReLU())
    fw.add_graph(torch_graph(model, torch.ones(1, 3)), WT)


def _same(call):
    return (call, call)


# (call on torch's FileWriter, the same call on ours)
CASES = {
    "hparams_messages": _same(_hparams),
    "summaries_of_torch": _same(lambda fw: [fw.add_summary(scalar("loss", 0.5), 1, WT),
                                            fw.add_summary(histogram("h", torch.arange(10.0), 4), 2, WT)]),
    "summary_without_step_or_walltime": _same(lambda fw: fw.add_summary(_scalar_summary("x", 2.0))),
    "serialized_summary": (lambda fw: fw.add_summary(_scalar_summary("x", 1.0), 4, WT),
                           lambda fw: fw.add_summary(_scalar_summary("x", 1.0).SerializeToString(), 4, WT)),
    "tensorboardX_summary": (
        lambda fw: fw.add_summary(_scalar_summary("x", 1.5), 5, WT),
        lambda fw: fw.add_summary(tbx_summary_pb2.Summary(value=[tbx_summary_pb2.Summary.Value(tag="x", simple_value=1.5)]), 5, WT),
    ),
    # add_event keeps the event's own step unless given one; walltime is always stamped
    "event_keeps_its_step": _same(lambda fw: fw.add_event(event_pb2.Event(step=7, wall_time=1.0, summary=_scalar_summary("x", 1.0)), walltime=WT)),
    "event_step_given": _same(lambda fw: fw.add_event(event_pb2.Event(step=7, summary=_scalar_summary("x", 1.0)), 9, WT)),
    "serialized_event": (
        lambda fw: fw.add_event(event_pb2.Event(step=2, summary=_scalar_summary("y", 3.0)), None, WT),
        lambda fw: fw.add_event(bytearray(event_pb2.Event(step=2, summary=_scalar_summary("y", 3.0)).SerializeToString()), None, WT),
    ),
    # torch's purge_step events, as SummaryWriter._get_file_writer writes them
    "purge_events": _same(lambda fw: [
        fw.add_event(event_pb2.Event(step=4, file_version="brain.Event:2"), walltime=WT),
        fw.add_event(event_pb2.Event(step=4, session_log=event_pb2.SessionLog(status=event_pb2.SessionLog.START)), walltime=WT),
    ]),
    "graph": _same(_graph),
    "onnx_graph_def": _same(lambda fw: fw.add_onnx_graph(torch_graph(torch.nn.Tanh(), torch.ones(2))[0], WT)),
}


def _events(logdir):
    """The events TensorBoard's loader reads (version records left out), wall times
    of calls that take none cleared."""
    out = []
    for e in runs(logdir)["."]:
        if e.wall_time != WT:
            e.wall_time = 0
        out.append(e)
    return out


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("reach", ["file_writer", "_get_file_writer"])
def test_file_writer_writes_what_torchs_writes(tmp_path, case, reach):
    torch_call, our_call = CASES[case]
    for cls, call, d in ((TorchWriter, torch_call, "torch"), (SummaryWriter, our_call, "ours")):
        w = cls(str(tmp_path / d))
        call(w.file_writer if reach == "file_writer" else w._get_file_writer())
        w.close()
    got, want = _events(tmp_path / "ours"), _events(tmp_path / "torch")
    assert got == want and got


def test_surface_as_torch(tmp_path):
    theirs, ours = TorchWriter(tmp_path / "t"), SummaryWriter(tmp_path / "o")
    try:
        assert ours.default_bins == theirs.default_bins
        for w in (theirs, ours):
            w.add_scalars("main/tag", {"a": 1.0, "b": 2.0}, 1)
        for w, d in ((theirs, "t"), (ours, "o")):
            assert list(w.all_writers) == [str(tmp_path / d / k) if k else str(tmp_path / d)
                                           for k in ("", "main_tag_a", "main_tag_b")]
        assert ours.all_writers[str(tmp_path / "o")].get_logdir() == ours.file_writer.get_logdir() == str(tmp_path / "o")
        assert isinstance(ours.file_writer.get_logdir(), str) and isinstance(ours.get_logdir(), pathlib.Path)
        child = ours.all_writers[str(tmp_path / "o" / "main_tag_a")]
        child.add_summary(_scalar_summary("extra", 5.0), 2, WT)  # into add_scalars' run
    finally:
        theirs.close()
        ours.close()
    assert [(v.tag, e.step) for e in runs(tmp_path / "o")["main_tag_a"] for v in e.summary.value] == [
        ("main/tag", 1), ("extra", 2)]
    assert list(ours.all_writers) == [str(tmp_path / "o")]  # add_scalars' runs are closed and let go


def test_each_event_is_in_the_file_when_its_call_returns(tmp_path):
    w = SummaryWriter(tmp_path)  # never flushed: torch's would still hold the events in its queue
    fw = w.file_writer
    for i in range(4):
        if i % 2:
            fw.add_summary(_scalar_summary("x", i), i)
        else:
            fw.add_event(event_pb2.Event(summary=_scalar_summary("x", i)), i)
        assert [e.step for e in runs(tmp_path)["."]] == list(range(i + 1))
    w.close()


def test_file_writer_of_its_own_and_after_close(tmp_path):
    fw = FileWriter(tmp_path, filename_suffix=".x")
    assert fw.get_logdir() == str(tmp_path)
    fw.add_summary(_scalar_summary("a", 1.0), 1)
    fw.flush()
    fw.close()
    fw.reopen()
    fw.add_summary(_scalar_summary("a", 2.0), 2)  # into a new event file, as after SummaryWriter.close()
    fw.close()
    files = sorted(p.name for p in tmp_path.iterdir())
    assert len(files) == 2 and all(f.endswith(".x") for f in files)
    assert [(e.step, e.summary.value[0].simple_value) for e in runs(tmp_path)["."]] == [(1, 1.0), (2, 2.0)]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda fw: fw.add_event(_scalar_summary("x", 1.0)), TypeError, "expected the protobuf message Event, got Summary"),
        (lambda fw: fw.add_summary(event_pb2.Event()), TypeError, "expected the protobuf message Summary, got Event"),
        (lambda fw: fw.add_summary(5), TypeError, "got 'int'"),
        (lambda fw: fw.add_summary("text"), TypeError, "got 'str'"),
        (lambda fw: fw.add_summary(b"\x0a\x05\x0a"), ValueError, "the event does not decode"),
        (lambda fw: fw.add_event(b"\xff"), ValueError, "the event does not decode"),
        (lambda fw: fw.add_summary(_scalar_summary("x", 1.0), "3"), TypeError, "'global_step'"),
        (lambda fw: fw.add_graph(None), TypeError, "not subscriptable"),
    ],
)
def test_bad_messages_are_refused_and_nothing_written(tmp_path, call, exc, text):
    w = SummaryWriter(tmp_path)
    with pytest.raises(exc, match=None) as info:
        call(w.file_writer)
    assert text in str(info.value)
    w.close()
    assert runs(tmp_path)["."] == []


def test_file_writer_needs_no_protobuf(tmp_path):
    summary = _scalar_summary("x", 4.0).SerializeToString()
    script = textwrap.dedent(f"""
        import sys
        for name in ("google.protobuf", "tensorboard"):
            sys.modules[name] = None  # an import of either fails
        from plotwick_tb import SummaryWriter
        with SummaryWriter({str(tmp_path)!r}) as w:
            w._get_file_writer().add_summary({summary!r}, 6)
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    assert [(e.step, e.summary.value[0].simple_value) for e in runs(tmp_path)["."]] == [(6, 4.0)]

