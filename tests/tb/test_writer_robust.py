"""Bad input, threads, fork, paths and a killed process."""

import errno
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import plotwick
from plotwick_tb import SummaryWriter
from tbread import runs


class Raises:
    def __float__(self):
        raise ZeroDivisionError("conversion failed")

    def __index__(self):
        raise ZeroDivisionError("conversion failed")


HUGE = np.broadcast_to(np.float64(1), (10**5, 10**5, 10**5))  # no memory behind it

BAD = [
    # (call, exception, text that the message must contain)
    (lambda w: w.add_scalar(1, 1.0), TypeError, "'tag': expected str"),
    (lambda w: w.add_scalar(None, 1.0), TypeError, "'tag'"),
    (lambda w: w.add_scalar("x", "abc"), TypeError, "'scalar_value'"),
    (lambda w: w.add_scalar("x", np.array([1.0, 2.0])), ValueError, "'scalar_value': expected one value"),
    (lambda w: w.add_scalar("x", Raises()), ZeroDivisionError, "conversion failed"),
    (lambda w: w.add_scalar("x", 1.0, "3"), TypeError, "'global_step'"),
    (lambda w: w.add_scalar("x", 1.0, float("nan")), ValueError, "'global_step'"),
    (lambda w: w.add_scalar("x", 1.0, 2**70), ValueError, "'global_step'"),
    (lambda w: w.add_scalar("x", 1.0, Raises()), ZeroDivisionError, "conversion failed"),
    (lambda w: w.add_scalar("x", 1.0, walltime="now"), TypeError, "'walltime'"),
    (lambda w: w.add_scalar("x", 1.0, 1, None, False, False, 7), TypeError, "positional"),
    (lambda w: w.add_scalar("x", 1.0, step=3), TypeError, "unexpected keyword argument 'step'"),
    (lambda w: w.add_histogram("h", []), ValueError, "'values': the input has no element"),
    (lambda w: w.add_histogram("h", np.array([np.nan, 1.0]), bins=10), ValueError, "not finite"),
    (lambda w: w.add_histogram("h", [float("inf")]), ValueError, "histogram is empty"),
    (lambda w: w.add_histogram("h", [1, 2], bins=0), ValueError, "'bins'"),
    # numpy's own refusal (torch raises it too): the range is too narrow for
    # that many distinct double edges, or too wide for their difference.
    (lambda w: w.add_histogram("h", [-3.129951e105, np.nextafter(-3.129951e105, 0)], bins=106), ValueError,
     "'values': Too many bins for data range. Cannot create 106 finite-sized bins."),
    (lambda w: w.add_histogram("h", [-1.7e308, 1.7e308], bins=4), ValueError, "Too many bins"),
    (lambda w: w.add_histogram("h", [1, 2], bins=[3.0, 1.0]), ValueError, "'bins': the edges must increase"),
    (lambda w: w.add_histogram("h", [1, 2], bins="no-such-rule"), ValueError, "'bins'"),
    (lambda w: w.add_histogram("h", [1, 2], max_bins=0), ValueError, "'max_bins'"),
    (lambda w: w.add_histogram("h", [1, 2], max_bins="3"), TypeError, "'max_bins'"),
    (lambda w: w.add_histogram("h", np.array([1 + 2j])), TypeError, "'values': expected real numbers"),
    (lambda w: w.add_histogram("h", np.array(["a"])), TypeError, "'values'"),
    (lambda w: w.add_histogram("h", [[1, 2], [3]]), ValueError, "'values': the nested lists are ragged"),
    (lambda w: w.add_histogram("h", ["a"]), TypeError, "'values': expected numbers in the list"),
    (lambda w: w.add_histogram("h", [Raises()]), ZeroDivisionError, "conversion failed"),
    (lambda w: w.add_histogram("h", HUGE), ValueError, "more memory than this machine has"),
    (lambda w: w.add_histogram("h", "1.0"), TypeError, "'values'"),
    (lambda w: w.add_histogram("h", np.arange(4.0).view(">f8")), TypeError, "'values'"),
    (lambda w: w.add_image("i", np.zeros((3, 4))), ValueError, "'img_tensor': dataformats 'CHW' needs 3 dimensions"),
    (lambda w: w.add_image("i", np.zeros((5, 4, 4))), ValueError, "1 to 4 channels"),
    (lambda w: w.add_image("i", np.zeros((3, 0, 4))), ValueError, "empty dimension"),
    (lambda w: w.add_image("i", np.zeros((3, 4, 4)), dataformats="CHX"), ValueError, "'dataformats'"),
    (lambda w: w.add_image("i", np.zeros((3, 4, 4)), dataformats="CHH"), ValueError, "'dataformats'"),
    (lambda w: w.add_image("i", np.zeros((3, 4, 4)), dataformats=3), TypeError, "'dataformats'"),
    (lambda w: w.add_images("i", np.zeros((2, 4, 4, 4))), ValueError, "1 or 3 channels"),
    (lambda w: w.add_images("i", np.zeros((0, 3, 4, 4))), ValueError, "empty dimension"),
    (lambda w: w.add_image("i", np.broadcast_to(np.uint8(0), (3, 2**31, 1))), ValueError, "larger than PNG allows"),
    (lambda w: w.add_image("i", np.broadcast_to(np.uint8(0), (3, 2**20, 2**20))), ValueError, "more memory"),
    (lambda w: w.add_text("t", 5), TypeError, "'text_string': expected str"),
    (lambda w: w.add_text("t", b"bytes"), TypeError, "'text_string'"),
    (lambda w: w.add_audio("a", np.zeros((3, 10))), ValueError, "'snd_tensor': expected samples of shape"),
    (lambda w: w.add_audio("a", []), ValueError, "'snd_tensor': expected at least one sample"),
    (lambda w: w.add_audio("a", 0.5), ValueError, "'snd_tensor'"),
    (lambda w: w.add_audio("a", [0.1], sample_rate=0), ValueError, "'sample_rate'"),
    (lambda w: w.add_audio("a", [0.1], sample_rate=1.5), TypeError, "'sample_rate'"),
    (lambda w: w.add_scalars("m", [1, 2]), TypeError, "'tag_scalar_dict': expected a dict"),
    (lambda w: w.add_scalars("m", {"a": 1, "b": "x"}), TypeError, "'tag_scalar_dict'"),
    (lambda w: w.add_scalars("m", {1: 1}), TypeError, "'tag_scalar_dict': keys must be str"),
    (lambda w: w.add_scalars(1, {"a": 1}), TypeError, "'main_tag'"),
    (lambda w: w.add_hparams([], {}), TypeError, "'hparam_dict': expected a dict"),
    (lambda w: w.add_hparams({}, None), TypeError, "'metric_dict': expected a dict"),
    (lambda w: w.add_hparams({"a": [1]}, {}), ValueError, "'hparam_dict': the value of 'a'"),
    (lambda w: w.add_hparams({"a": 1}, {"m": "x"}), TypeError, "'metric_dict'"),
    (lambda w: w.add_hparams({"a": 1}, {}, hparam_domain_discrete={"a": ["x"]}), TypeError, "hparam_domain_discrete['a']"),
    (lambda w: w.add_hparams({"a": 1}, {}, hparam_domain_discrete=[1]), TypeError, "'hparam_domain_discrete'"),
    (lambda w: w.add_hparams({1: 1}, {}), TypeError, "'hparam_dict': keys must be str"),
    (lambda w: w.add_figure("f", []), ValueError, "'figure'"),
    # add_tensor, add_histogram_raw
    (lambda w: w.add_tensor(1, np.ones(2)), TypeError, "'tag': expected str"),
    (lambda w: w.add_tensor("t", "abc"), TypeError, "'tensor'"),
    (lambda w: w.add_tensor("t", np.array([{}])), TypeError, "'tensor'"),
    (lambda w: w.add_tensor("t", np.ones(2, np.uint32)), ValueError, "'tensor': t has unsupported tensor dtype"),
    (lambda w: w.add_histogram_raw("h", 0, 1, 2, 1, 1, [1.0, 2.0], [1.0]), ValueError, "len(bucket_limits)"),
    (lambda w: w.add_histogram_raw("h", "x", 1, 2, 1, 1, [1.0], [1.0]), TypeError, "'min'"),
    (lambda w: w.add_histogram_raw("h", 0, 1, 2, 1, 1, [1.0], ["a"]), TypeError, "'bucket_counts'"),
    # custom scalars: torch's AssertionError for a margin chart without three tags
    (lambda w: w.add_custom_scalars([1]), TypeError, "'layout': expected a dict"),
    (lambda w: w.add_custom_scalars({"c": ["t"]}), TypeError, "'layout'"),
    (lambda w: w.add_custom_scalars({"c": {"t": ["Margin", ["a", "b"]]}}), AssertionError, "'layout'"),
    (lambda w: w.add_custom_scalars({"c": {"t": ["Multiline", [1]]}}), TypeError, "'layout'"),
    (lambda w: w.add_custom_scalars_marginchart(["a"]), AssertionError, "'tags': expected 3 tags"),
    (lambda w: w.add_custom_scalars_multilinechart("abc"), TypeError, "'tags'"),
    (lambda w: w.add_custom_scalars_multilinechart(["a"], title=3), TypeError, "'title'"),
    # meshes: torch checks the vertices' rank only
    (lambda w: w.add_mesh("m", np.zeros((3, 3))), ValueError, "'vertices': Tensor shape should be of shape BxNx3"),
    (lambda w: w.add_mesh("m", np.zeros((1, 3, 3)), colors=np.zeros((1, 2, 3))), ValueError, "'colors'"),
    (lambda w: w.add_mesh("m", np.zeros((1, 3, 3)), faces=np.array([[[0, 1, 3]]])), ValueError, "'faces'"),
    (lambda w: w.add_mesh("m", np.zeros((1, 3, 3)), faces=np.zeros((2, 1, 3), int)), ValueError, "'faces'"),
    (lambda w: w.add_mesh("m", np.zeros((1, 3, 3)), config_dict=[1]), TypeError, "'config_dict'"),
    # embeddings: torch's AssertionError for mismatched counts; nothing is written
    (lambda w: w.add_embedding(np.zeros(3)), AssertionError, "'mat': expected a 2-D matrix"),
    (lambda w: w.add_embedding(np.zeros((3, 2)), ["a"]), AssertionError, "'metadata'"),
    (lambda w: w.add_embedding(np.zeros((3, 2)), "abc"), TypeError, "'metadata'"),
    (lambda w: w.add_embedding(np.zeros((2, 2)), [["a"], ["b", "c"]], metadata_header=["h"]), ValueError, "'metadata': row 1"),
    (lambda w: w.add_embedding(np.zeros((2, 2)), [["a", "b"], ["c", "d"]], metadata_header=["h"]), AssertionError, "'metadata'"),
    (lambda w: w.add_embedding(np.zeros((3, 2)), label_img=np.zeros((2, 3, 4, 4))), AssertionError, "'label_img'"),
    (lambda w: w.add_embedding(np.zeros((2, 2)), label_img=np.zeros((2, 4, 4, 4))), ValueError, "'label_img': expected images"),
    (lambda w: w.add_embedding(np.zeros((2, 2)), tag=5), TypeError, "'tag'"),
    (lambda w: w.add_embedding(np.zeros((2, 2)), global_step="1"), TypeError, "'global_step'"),
    (lambda w: w.add_embedding(np.broadcast_to(np.float64(1), (10**7, 10**7))), ValueError, "more memory"),
    (lambda w: w.add_embedding(np.array([["a"]])), TypeError, "'mat'"),
    (lambda w: w.add_graph("not a model", None), TypeError, "'model'"),
]


@pytest.mark.parametrize("call, exc, text", BAD, ids=[f"bad{i}" for i in range(len(BAD))])
def test_bad_input_is_refused_and_nothing_written(tmp_path, call, exc, text):
    w = SummaryWriter(tmp_path)
    with pytest.raises(exc) as info:
        call(w)
    assert text in str(info.value)
    w.add_scalar("after", 1.0)  # the writer still works
    w.close()
    got = runs(tmp_path)
    assert list(got) == ["."]
    assert [v.tag for e in got["."] for v in e.summary.value] == ["after"]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"log_dir": 5}, TypeError, "'log_dir'"),
        ({"on_error": "ignore"}, ValueError, "on_error can only be 'raise' or 'log'"),
        ({"filename_suffix": "a/b"}, ValueError, "contains '/'"),
        ({"filename_suffix": 3}, TypeError, "'filename_suffix'"),
        ({"purge_step": "x"}, TypeError, "'purge_step'"),
    ],
)
def test_bad_constructor_arguments(tmp_path, kwargs, exc, text):
    kwargs.setdefault("log_dir", tmp_path)
    with pytest.raises(exc, match=None) as info:
        SummaryWriter(**kwargs)
    assert text in str(info.value)


def test_log_dir_that_is_a_file(tmp_path):
    # As Python's open() below a file (torch raises FileExistsError from os.makedirs).
    (tmp_path / "f").write_text("")
    with pytest.raises(NotADirectoryError) as info:
        SummaryWriter(tmp_path / "f")
    assert (info.value.errno, info.value.filename) == (errno.ENOTDIR, str(tmp_path / "f"))


class SlowFloat:
    """A value whose conversion releases the interpreter lock, as torch's tensors do."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        time.sleep(0)
        return float(self.v)


def test_threads_share_one_writer(tmp_path):
    w = SummaryWriter(tmp_path)
    big = np.random.default_rng(0).standard_normal(200_000)  # built without the interpreter lock
    errors = []

    def work(t):
        try:
            for i in range(300):
                w.add_scalar(f"t{t}", SlowFloat(i), i)
                if i % 50 == 0:
                    w.add_histogram(f"h{t}", big, i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.close()
    assert errors == []
    events = runs(tmp_path)["."]  # the loader checks every record's checksums
    scalars = sorted((v.tag, e.step, v.simple_value) for e in events for v in e.summary.value if v.tag[0] == "t")
    assert scalars == sorted((f"t{t}", i, float(i)) for t in range(4) for i in range(300))
    assert sum(1 for e in events for v in e.summary.value if v.HasField("histo")) == 4 * 6


def test_plotwick_event_writer_refuses_what_summary_writer_takes(tmp_path):
    # The contrast that motivates the mutex: plotwick.EventWriter's borrow guard
    # refuses an overlapping call.
    w = plotwick.EventWriter(str(tmp_path / "pw"))
    failures = []

    def work():
        for i in range(200):
            try:
                w.add_scalar("x", SlowFloat(i), i)
            except RuntimeError:
                failures.append(i)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures  # and SummaryWriter lost none above


def test_path_like_everywhere(tmp_path):
    root = pathlib.Path(tmp_path) / "run"
    w = SummaryWriter(root)
    assert w.log_dir == root and w.get_logdir() == root
    w.add_scalar("a", 1.0, 1)
    w.add_scalars("m", {"k": 1.0}, 1)
    w.add_hparams({"x": 1}, {"y": 2}, run_name="hp")
    w.close()
    assert sorted(runs(root)) == [".", "hp", "m_k"]
    w2 = SummaryWriter(logdir=root / "other")  # tensorboardX's keyword
    w2.close()
    assert (root / "other").is_dir()


def test_fork_child_gets_its_own_file(tmp_path):
    w = SummaryWriter(tmp_path)
    w.add_scalar("x", 1.0, 1)
    # A write from another thread, without the interpreter lock, before the fork.
    big = np.zeros(100_000)
    t = threading.Thread(target=w.add_histogram, args=("h", big, 0))
    t.start()
    t.join()
    pid = os.fork()
    if pid == 0:
        try:
            w.add_scalar("x", 2.0, 2)
            w.close()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    w.add_scalar("x", 3.0, 3)
    parent_file = w._file_path
    w.close()
    files = sorted(os.listdir(tmp_path))
    assert len(files) == 2
    child_file = [f for f in files if f != os.path.basename(parent_file)][0]
    assert f".{pid}." in child_file
    from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader

    def steps(name):
        return [e.step for e in LegacyEventFileLoader(str(tmp_path / name)).Load() for v in e.summary.value if v.tag == "x"]

    assert steps(os.path.basename(parent_file)) == [1, 3]
    assert steps(child_file) == [2]


def test_kill_9_loses_no_returned_call(tmp_path):
    script = textwrap.dedent(
        f"""
        import sys
        import numpy as np
        from plotwick_tb import SummaryWriter
        w = SummaryWriter({str(tmp_path)!r})
        img = np.zeros((3, 16, 16))
        i = 0
        while True:
            w.add_scalar("loss", float(i), i)
            if i % 10 == 0:
                w.add_image("img", img, i)
            sys.stdout.write(f"{{i}}\\n")
            sys.stdout.flush()
            i += 1
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    returned = -1
    for line in proc.stdout:
        returned = int(line)
        if returned >= 300:
            break
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    steps = [e.step for e in runs(tmp_path)["."] for v in e.summary.value if v.tag == "loss"]
    assert steps[: returned + 1] == list(range(returned + 1))


@pytest.mark.parametrize("on_error", ["raise", "log"])
def test_on_error_policy_for_a_failed_write(tmp_path, capfd, on_error):
    # After close(), the next write opens a new file; make that fail by
    # putting a plain file where the directory was.
    run = tmp_path / "run"
    w = SummaryWriter(run, on_error=on_error)
    w.close()
    for f in run.iterdir():
        f.unlink()
    run.rmdir()
    run.write_text("")
    if on_error == "raise":
        with pytest.raises(NotADirectoryError) as info:
            w.add_scalar("x", 1.0)
        assert (info.value.errno, info.value.filename) == (errno.ENOTDIR, str(run))
    else:
        assert w.add_scalar("x", 1.0) is None
        assert "error logging to" in capfd.readouterr().err
