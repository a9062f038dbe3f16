"""Child processes of the robustness tests: `python workers.py NAME ARGS...`.

Each worker writes what it did to stdout (or to a pipe given by number), so
that the parent can compare the files against what was reported.
"""

import json
import os
import resource
import signal
import struct
import sys
import time

import plotwick


def scalar(i):
    """Tag, value and step of the i-th scalar a worker logs (a float32 value)."""
    return f"t{i % 7}", struct.unpack("<f", struct.pack("<f", i * 0.37 - 1000.0))[0], i * 3 - 5


def crash_writer(logdir, fd):
    """Logs scalars until killed; reports each call that returned on `fd`."""
    fd = int(fd)
    w = plotwick.EventWriter(logdir)
    os.write(fd, (w.filename + "\n").encode())
    i = 0
    while True:
        tag, value, step = scalar(i)
        w.add_scalar(tag, value, step)
        os.write(fd, struct.pack("<Q", i))
        i += 1


def many_writers(logdir, proc, writers, count, start_at):
    """Creates `writers` writers at `start_at` and logs `count` scalars on each, round robin."""
    proc, writers, count = int(proc), int(writers), int(count)
    time.sleep(max(0.0, float(start_at) - time.time()))
    ws = [plotwick.EventWriter(logdir) for _ in range(writers)]
    for i in range(count):
        for k, w in enumerate(ws):
            w.add_scalar(f"p{proc}w{k}", float(i), i)
    print(json.dumps({"pid": os.getpid(), "files": [w.filename for w in ws]}))


def fill_disk(logdir, policy, limit):
    """Logs audio and scalars until the file system (or RLIMIT_FSIZE) is full.

    Prints one JSON line per call: its index, what it logged, and, under
    "raise", the error text. Under "log" failures go to stderr only.
    """
    limit = int(limit)
    if limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    w = plotwick.EventWriter(logdir, policy)
    print(json.dumps({"file": w.filename}), flush=True)
    failures = 0
    for i in range(400):
        # Big clips overflow the limit in the middle of a record; scalars
        # may still fit after a failure.
        entry = {"i": i, "kind": "audio" if i % 3 == 0 else "scalar"}
        try:
            if entry["kind"] == "audio":
                w.add_audio(f"a{i}", [((i * 7 + k) % 200 - 100) / 100 for k in range(2000 + 97 * i)], 8000, i)
            else:
                w.add_scalar(f"s{i}", float(i), i)
        except ValueError as e:
            entry["error"] = str(e)
            failures += 1
        print(json.dumps(entry), flush=True)
        if failures >= 12:
            break


def fill_disk_tb(logdir, limit):
    """fill_disk through plotwick_tb.SummaryWriter (audio, scalars, and large Summary
    messages through its FileWriter), under "raise": each failed call's
    exception as (class name, errno, filename, text)."""
    from tensorboard.compat.proto import summary_pb2

    import plotwick_tb

    limit = int(limit)
    if limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    w = plotwick_tb.SummaryWriter(logdir)
    print(json.dumps({"file": w._file_path}), flush=True)
    failures = 0
    for i in range(400):
        entry = {"i": i, "kind": ("audio", "scalar", "summary")[i % 3]}
        try:
            if entry["kind"] == "audio":
                w.add_audio(f"a{i}", [((i * 7 + k) % 200 - 100) / 100 for k in range(2000 + 97 * i)], i, 8000)
            elif entry["kind"] == "scalar":
                w.add_scalar(f"s{i}", float(i), i)
            else:
                # As large as the clips, so that these fail too.
                big = summary_pb2.SummaryMetadata(summary_description="d" * (4000 + 194 * i))
                summary = summary_pb2.Summary(value=[summary_pb2.Summary.Value(tag=f"u{i}", simple_value=i, metadata=big)])
                w.file_writer.add_summary(summary, i)
        except OSError as e:
            entry["error"] = [type(e).__name__, e.errno, e.filename, str(e)]
            failures += 1
        print(json.dumps(entry), flush=True)
        if failures >= 12:
            break


def live_writer(path_out, count, seed):
    """Appends `count` events of mixed sizes, pausing now and then."""
    import random

    rnd = random.Random(int(seed))
    w = plotwick.EventWriter(os.path.dirname(path_out))
    with open(path_out + ".tmp", "w") as f:
        f.write(w.filename)
    os.replace(path_out + ".tmp", path_out)
    for i in range(int(count)):
        if i % 5 == 0:
            w.add_audio(f"a{i}", [0.25] * rnd.choice([10, 5000, 60000, 300000]), 16000, i)
        else:
            w.add_scalar(f"s{i}", float(i), i)
        if rnd.random() < 0.1:
            time.sleep(rnd.random() * 0.002)


def rss_kib():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def memory(entry, calls, workdir):
    """Calls one entry point `calls` times; prints RSS after a tenth and at the end."""
    calls = int(calls)
    step = _entry_points(entry, workdir)
    warm = calls // 10
    for i in range(warm):
        step(i)
    before, _ = rss_kib()
    for i in range(warm, calls):
        step(i)
    after, peak = rss_kib()
    print(json.dumps({"entry": entry, "calls": calls, "rss_before_kib": before, "rss_after_kib": after,
                      "peak_kib": peak}))


def _records_file(path, count, damaged):
    w = plotwick.EventWriter(os.path.dirname(path))
    for i in range(count):
        w.add_scalar("x", float(i), i)
    data = open(w.filename, "rb").read()
    os.unlink(w.filename)
    if damaged:
        # Flip a payload byte of every scalar record so that each still
        # decodes but fails its payload checksum.
        data = bytearray(data)
        pos = 0
        while pos < len(data):
            (n,) = struct.unpack_from("<Q", data, pos)
            data[pos + 12 + n - 1] ^= 0x01  # last payload byte: the float's top byte
            pos += n + 16
        data = bytes(data)
    with open(path, "wb") as f:
        f.write(data)


def _entry_points(entry, workdir):
    """One call of `entry` as a function of the call index."""
    if entry in ("add_scalar", "add_audio", "logdir", "filename", "add_scalar_bad_type", "flush"):
        w = plotwick.EventWriter(workdir)
        clip = [0.1, -0.2, 0.3, 0.0] * 4
        return {
            "add_scalar": lambda i: w.add_scalar("loss", i * 0.5, i),
            "add_audio": lambda i: w.add_audio("clip", clip, 16000, i),
            "logdir": lambda i: w.logdir,
            "filename": lambda i: w.filename,
            "flush": lambda i: w.flush(),
            "add_scalar_bad_type": lambda i: _expect(TypeError, w.add_scalar, "loss", "x", i),
        }[entry]
    if entry in ("write_failure_raise", "write_failure_log"):
        # Every write fails: the file cannot grow past its version record.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        w = plotwick.EventWriter(workdir, "raise" if entry.endswith("raise") else "log")
        size = os.path.getsize(w.filename)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        if entry.endswith("raise"):
            return lambda i: _expect(ValueError, w.add_scalar, "loss", 1.0, i)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        return lambda i: w.add_scalar("loss", 1.0, i)
    if entry == "create_failure":
        blocker = os.path.join(workdir, "a_file")
        open(blocker, "w").close()
        return lambda i: _expect(ValueError, plotwick.EventWriter, blocker)
    if entry in ("next", "next_crc_error"):
        path = os.path.join(workdir, "events")
        _records_file(path, 100_000, damaged=entry == "next_crc_error")
        reader = plotwick.EventReader(path)
        state = {"it": iter(reader)}

        def step(i):
            try:
                next(state["it"])
            except StopIteration:
                state["it"] = iter(reader)
            except ValueError:
                pass

        return step
    raise SystemExit(f"unknown entry point {entry}")


def _expect(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError(f"{fn} did not raise {exc}")


def huge_length(path):
    """Reads a file whose second record claims 2^62 (or argv) bytes; prints the outcome and memory."""
    before, _ = rss_kib()
    it = iter(plotwick.EventReader(path))
    outcomes = []
    for _ in range(4):
        try:
            outcomes.append(next(it).get("kind"))
        except StopIteration:
            outcomes.append("StopIteration")
        except ValueError as e:
            outcomes.append(f"ValueError: {e}")
    _, peak = rss_kib()
    print(json.dumps({"outcomes": outcomes, "rss_before_kib": before, "peak_kib": peak}))


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
