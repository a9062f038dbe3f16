"""Shared helpers for the interoperability tests.

Every oracle here comes from a peer, never from plotwick itself: record
framing and checksums from TensorBoard's pure-Python record code, message
bytes from TensorBoard's compiled protos, the expected dictionary form from
the parsed protobuf message.
"""

import contextlib
import json
import math
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import plotwick
from tensorboard.compat.proto import event_pb2
from tensorboard.compat.tensorflow_stub import errors as tb_errors
from tensorboard.compat.tensorflow_stub import pywrap_tensorflow as tb_pywrap

masked_crc = tb_pywrap.masked_crc32c


def frame(payload: bytes) -> bytes:
    """One record in TFRecord framing, checksummed by TensorBoard's CRC-32C."""
    length = struct.pack("<Q", len(payload))
    return (length + struct.pack("<I", masked_crc(length)) + payload
            + struct.pack("<I", masked_crc(payload)))


def event_file(directory: Path, payloads, name="events.out.tfevents.0.peer") -> Path:
    path = directory / name
    path.write_bytes(b"".join(frame(p) for p in payloads))
    return path


def expected_dict(ev: event_pb2.Event) -> dict:
    """The dictionary form that EventReader must yield for a parsed event."""
    d = {
        "wall_time": ev.wall_time,
        "step": ev.step,
        "source_metadata": ev.source_metadata.writer if ev.HasField("source_metadata") else None,
    }
    kind = ev.WhichOneof("what")
    what = []
    if kind is not None:
        d["kind"] = kind
    if kind in ("file_version", "graph_def", "meta_graph_def"):
        d[kind] = getattr(ev, kind)
    elif kind == "log_message":
        d["level"] = ev.log_message.level
        d["message"] = ev.log_message.message
    elif kind == "session_log":
        d["status"] = ev.session_log.status
        d["msg"] = ev.session_log.msg
        d["checkpoint_path"] = ev.session_log.checkpoint_path
    elif kind == "tagged_run_metadata":
        d["tag"] = ev.tagged_run_metadata.tag
        d["run_metadata"] = list(ev.tagged_run_metadata.run_metadata)
    elif kind == "summary":
        for v in ev.summary.value:
            vd = {"tag": v.tag, "node_name": v.node_name}
            member = v.WhichOneof("value")
            if member is None:
                vd["value"] = None
            elif member == "simple_value":
                vd["value"] = v.simple_value
            what.append(vd)
    d["what"] = what
    return d


def canon(x):
    """A comparable form that keeps key order and types and treats NaN == NaN."""
    if isinstance(x, dict):
        return ("dict", [(k, canon(v)) for k, v in x.items()])
    if isinstance(x, list):
        return ("list", [canon(v) for v in x])
    if isinstance(x, float):
        return ("float", "nan" if math.isnan(x) else x.hex())
    return (type(x).__name__, x)


class Err:
    """A ValueError raised by EventIter.__next__, kept as an outcome."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return f"Err({self.text!r})"


def our_outcomes(path, limit=100_000):
    """Every outcome of iterating our reader until StopIteration."""
    it = iter(plotwick.EventReader(str(path)))
    out = []
    for _ in range(limit):
        try:
            out.append(next(it))
        except StopIteration:
            return out
        except ValueError as e:
            out.append(Err(str(e)))
    raise AssertionError(f"reader of {path} did not end within {limit} calls")


def tb_records(path):
    """TensorBoard's record reader: the payloads it accepts, then how it stopped."""
    reader = tb_pywrap.PyRecordReader_New(str(path))
    payloads = []
    while True:
        try:
            reader.GetNext()
        except tb_errors.OutOfRangeError:
            return payloads, None
        except tb_errors.DataLossError as e:
            return payloads, e
        payloads.append(reader.record())


def parse(payload: bytes) -> event_pb2.Event:
    ev = event_pb2.Event()
    ev.ParseFromString(payload)
    return ev


# --- The real TensorBoard server -------------------------------------------------

def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TensorBoardServer:
    def __init__(self, base, proc):
        self.base = base
        self.proc = proc

    def get(self, route, **params):
        url = self.base + route + ("?" + urllib.parse.urlencode(params) if params else "")
        with urllib.request.urlopen(url, timeout=30) as resp:
            return resp.read()

    def json(self, route, **params):
        return json.loads(self.get(route, **params))

    def wait_for(self, predicate, what, timeout=90):
        """Polls until predicate() is truthy (TensorBoard loads runs in the background)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"tensorboard exited with {self.proc.returncode}")
            try:
                last = predicate()
                if last:
                    return last
            except (urllib.error.URLError, ConnectionError, ValueError, KeyError) as e:
                last = e
            time.sleep(0.5)
        raise AssertionError(f"timed out waiting for {what}; last: {last!r}")


@contextlib.contextmanager
def tensorboard_server(logdir, *extra_args, log_path=None):
    """Runs `tensorboard --logdir` on a free loopback port; always stops it."""
    port = _free_port()
    exe = Path(sys.executable).with_name("tensorboard")
    cmd = [str(exe), "--logdir", str(logdir), "--host", "127.0.0.1", "--port", str(port),
           "--reload_interval", "1", *extra_args]
    log = open(log_path or os.devnull, "wb")
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        server = TensorBoardServer(f"http://127.0.0.1:{port}", proc)
        server.wait_for(lambda: server.get("/data/runs") is not None, "the server to answer", timeout=60)
        yield server
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
