"""SummaryWriter across processes: pickled to children under every start
method and to DataLoader workers, and unpickled in the same process. Each
copy writes an event file of its own in the same log dir, and the whole dir
is read back by TensorBoard's loaders and by read_scalars, every event once."""

import multiprocessing
import os
import pickle
import shutil
from collections import Counter

import pytest
from tensorboard.backend.event_processing.event_file_loader import LegacyEventFileLoader
from tensorboard.compat.proto import summary_pb2

import plotwick_tb
from plotwick_tb import SummaryWriter
from tb_helpers import oracle_series, scalar_of
from writer_children import LoggingDataset, log_steps, log_steps_to_queue

START_METHODS = [m for m in ("spawn", "forkserver", "fork") if m in multiprocessing.get_all_start_methods()]
PURGE_STEP = 1000  # above every logged step, so its START purges nothing however the files sort


def check_dir(logdir, expected, purged_file=None):
    """The event files under `logdir` are exactly those of `expected`
    ({path: [(tag, step), ...]}, value = step), each holding exactly its
    scalars after its version record; `purged_file` holds the one SessionLog
    START of purge_step (no file holds one when None). TensorBoard's
    EventAccumulator and read_scalars then read every scalar once."""
    found = sorted(os.path.join(d, n) for d, _, names in os.walk(logdir) for n in names if "tfevents" in n)
    assert found == sorted(map(str, expected))
    rows = Counter()
    for path, scalars in expected.items():
        events = list(LegacyEventFileLoader(str(path)).Load())
        assert events[0].HasField("file_version")
        written = [(v.tag, e.step, v.simple_value) for e in events for v in e.summary.value]
        assert Counter(written) == Counter((tag, step, float(step)) for tag, step in scalars), path
        starts = sum(e.HasField("session_log") for e in events)
        assert starts == (1 if str(path) == str(purged_file) else 0), path
        run = os.path.relpath(os.path.dirname(path), logdir)
        rows.update((run, tag, step, float(step)) for tag, step in scalars)

    tensorboard = Counter()
    for (run, tag), points in oracle_series(logdir, "scalars", scalar_of).items():
        tensorboard.update((run, tag, step, value) for step, _, value in points)
    assert tensorboard == rows
    df = plotwick_tb.read_scalars(logdir)
    ours = Counter(zip(df["run"].astype(str), df["tag"].astype(str), df["step"].tolist(), df["value"].tolist()))
    assert ours == rows


def own_files(results):
    """{path: pid} of children's (pid, path) results, each file named after its process."""
    files = {}
    for pid, path in results:
        assert pid != os.getpid()
        assert f".{pid}." in os.path.basename(path)
        files[path] = pid
    return files


@pytest.mark.parametrize("method", START_METHODS)
def test_children_log_into_files_of_their_own(tmp_path, method):
    ctx = multiprocessing.get_context(method)
    logdir = tmp_path / "run"
    w = SummaryWriter(logdir, purge_step=PURGE_STEP, filename_suffix=".w")
    for step in range(3):
        w.add_scalar("parent", float(step), step)

    # A pool's tasks are pickled whatever the start method: each task unpickles a copy of its own.
    tasks = [(w, f"pool/{i}", range(i, i + 4)) for i in range(4)]
    with ctx.Pool(2) as pool:
        pooled = pool.starmap(log_steps, tasks)
    # A Process's arguments are pickled under spawn and forkserver, and inherited under fork.
    queue = ctx.Queue()
    proc = ctx.Process(target=log_steps_to_queue, args=(w, "process", range(5), queue))
    proc.start()
    proc.join()
    assert proc.exitcode == 0
    process = queue.get(timeout=60)

    for step in range(3, 6):
        w.add_scalar("parent", float(step), step)
    parent_file = w._file_path
    w.close()

    expected = {parent_file: [("parent", s) for s in range(6)]}
    for (_, tag, steps), (_, path) in zip(tasks, pooled):
        expected[path] = [(tag, s) for s in steps]
    expected[process[1]] = [("process", s) for s in range(5)]
    assert len(own_files(pooled + [process])) == 5 and len(expected) == 6
    assert all(path.endswith(".w") for path in expected)
    check_dir(logdir, expected, purged_file=parent_file)


@pytest.mark.parametrize("method", [m for m in ("spawn", "fork") if m in START_METHODS])
def test_dataloader_workers_log_into_files_of_their_own(tmp_path, method):
    pytest.importorskip("torch")
    from torch.utils.data import DataLoader

    logdir = tmp_path / "run"
    w = SummaryWriter(logdir, purge_step=PURGE_STEP)
    w.add_scalar("parent", 0.0, 0)
    dataset = LoggingDataset(w, 10)
    loader = DataLoader(dataset, batch_size=None, num_workers=2, multiprocessing_context=method)
    loaded = []
    for epoch in range(2):  # each epoch starts new workers, which get the dataset (and its writer) anew
        dataset.epoch = epoch
        loaded += [(epoch, *item) for item in loader]
    w.add_scalar("parent", 1.0, 1)
    parent_file = w._file_path
    w.close()

    assert sorted((epoch, index) for epoch, index, _, _ in loaded) == [(e, i) for e in range(2) for i in range(10)]
    expected = {parent_file: [("parent", 0), ("parent", 1)]}
    for epoch, index, _, path in loaded:
        expected.setdefault(path, []).append(("item", epoch * 10 + index))
    # Indices go to the workers in turn, so each of the 2 x 2 workers logged, each into a file of its own.
    assert len(own_files({(pid, path) for _, _, pid, path in loaded})) == 4
    check_dir(logdir, expected, purged_file=parent_file)


def test_a_writer_at_a_url_pickles_without_its_unstored_segment(tmp_path):
    logdir = tmp_path / "run"
    w = SummaryWriter(logdir.as_uri(), purge_step=PURGE_STEP, flush_secs=3600)  # file://: segments, stored at close
    w.add_scalar("parent", 0.0, 0)  # in the open segment, not stored yet
    with multiprocessing.get_context(START_METHODS[0]).Pool(1) as pool:
        [(pid, _)] = pool.starmap(log_steps, [(w, "child", range(2))])
    copy = pickle.loads(pickle.dumps(w))
    copy.add_scalar("copy", 1.0, 1)
    copy.close()
    w.add_scalar("parent", 1.0, 1)
    w.close()

    # One segment per writer, each holding only its own writer's events.
    def first_tag(name):
        return next(v.tag for e in LegacyEventFileLoader(str(logdir / name)).Load() for v in e.summary.value)

    names = os.listdir(logdir)
    by_tag = {first_tag(name): name for name in names}
    assert sorted(by_tag) == ["child", "copy", "parent"] and len(names) == 3
    assert f".{pid}." in by_tag["child"] and f".{os.getpid()}." in by_tag["copy"]
    expected = {"parent": [("parent", 0), ("parent", 1)], "child": [("child", 0), ("child", 1)], "copy": [("copy", 1)]}
    check_dir(logdir, {logdir / by_tag[t]: expected[t] for t in by_tag}, purged_file=logdir / by_tag["parent"])


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_unpickled_in_the_same_process_is_a_second_writer(tmp_path, protocol, closed):
    logdir = tmp_path / "run"
    w = SummaryWriter(logdir, purge_step=PURGE_STEP, max_queue=7, flush_secs=30, filename_suffix=".w")
    w.add_scalar("original", 0.0, 0)
    first = w._file_path
    if closed:
        w.close()
    copy = pickle.loads(pickle.dumps(w, protocol))
    assert type(copy) is SummaryWriter and copy.get_logdir() == str(logdir)
    assert (copy.filename_suffix, copy.max_queue, copy.flush_secs, copy.purge_step) == (".w", 7, 30, None)
    assert os.listdir(logdir) == [os.path.basename(first)]  # the copy's file comes with its first event

    copy.add_scalar("copy", 1.0, 1)
    w.add_scalar("original", 2.0, 2)  # the original goes on: after close, in a new file
    expected = {copy._file_path: [("copy", 1)]}
    if closed:
        expected[first] = [("original", 0)]
        expected[w._file_path] = [("original", 2)]
    else:
        expected[first] = [("original", 0), ("original", 2)]
    copy.close()
    w.close()
    assert len(set(expected)) == len(expected) == (3 if closed else 2)
    assert all(path.endswith(".w") for path in expected)
    check_dir(logdir, expected, purged_file=first)


def test_a_default_log_dir_stays_where_it_was(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = SummaryWriter(comment="_c")  # runs/<time>_<host>_c, relative to the working directory
    data = pickle.dumps(w)
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    copy = pickle.loads(data)
    copy.add_scalar("x", 1.0, 1)
    assert os.path.dirname(copy._file_path) == str(tmp_path / w.get_logdir())
    assert os.listdir(tmp_path / "elsewhere") == []
    copy.close()
    w.close()


@pytest.mark.parametrize("on_error", ["raise", "log"])
def test_the_copy_keeps_on_error_and_opens_at_its_first_event(tmp_path, capfd, on_error):
    logdir = tmp_path / "run"
    w = SummaryWriter(logdir, on_error=on_error)
    data = pickle.dumps(w)
    w.close()
    shutil.rmtree(logdir)
    logdir.write_text("")  # the log dir is a file now
    copy = pickle.loads(data)  # opens nothing yet, so nothing fails
    if on_error == "raise":
        with pytest.raises(NotADirectoryError):
            copy.add_scalar("x", 1.0, 1)
    else:
        copy.add_scalar("x", 1.0, 1)
        assert str(logdir) in capfd.readouterr().err


def test_file_writers_pickle_with_their_writer(tmp_path):
    logdir = tmp_path / "run"
    w = SummaryWriter(logdir)
    w.add_scalars("m", {"a": 0.0}, 0)
    run_dir = w._dir + "/m_a"
    expected = {w._file_path: [], w.all_writers[run_dir]._native._file_path: [("m", 0)]}
    writer, own, runs = pickle.loads(pickle.dumps((w, w.file_writer, w.all_writers)))

    def summary(tag, step):
        return summary_pb2.Summary(value=[summary_pb2.Summary.Value(tag=tag, simple_value=float(step))])

    # The writer's own FileWriter, pickled beside it, writes into the unpickled writer's one file.
    writer.add_scalar("writer", 1.0, 1)
    own.add_summary(summary("own", 2), 2)
    runs[w._dir].add_summary(summary("all", 3), 3)
    assert own.get_logdir() == str(logdir)
    # add_scalars' run: a new FileWriter on the run's dir, with a file of its own.
    runs[run_dir].add_summary(summary("m", 4), 4)
    run_file = runs[run_dir]._native._file_path

    expected[writer._file_path] = [("writer", 1), ("own", 2), ("all", 3)]
    expected[run_file] = [("m", 4)]
    assert len(expected) == 4
    writer.close()
    w.close()
    check_dir(logdir, expected)
