"""plotwick_tb.SummaryWriter logging to a URL: what a long run uploads and
holds in memory against tensorboardX's S3 writer, and what add_scalar costs
against a local directory, side by side in one run.

    python bench/tb_url_bench.py                 # 1 h and 10 h of simulated logging, prints the tables
    python bench/tb_url_bench.py --smoke         # tiny sizes: every workload runs
    python bench/tb_url_bench.py --markdown bench/RESULTS.md   # also (re)writes its section there

S3 is moto's server, started here on 127.0.0.1 and stopped at the end. Both
writers reach it through a small HTTP proxy of this script's own, which counts
the bytes of every request body it passes on (PUT and POST: whole objects,
multipart parts), so both are measured by the same rule whatever client
library they use. Each writer runs in a fresh process of its own; its peak
memory is the growth of that process's resident set (VmHWM after the run, the
high-water mark reset just before it, minus VmRSS then) and tracemalloc's
peak of the Python allocations made while it logged. The time is simulated:
flush() is called every 60 s of the run's own clock, not the wall's.

add_scalar's cost to memory:// and to s3:// (no upload inside the timed loop)
is set beside its cost to a local directory: best of alternating repetitions
in one process.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

SECTION = "## plotwick_tb.SummaryWriter to S3 against tensorboardX's S3 writer"
BUCKET = "bench"
BINS = 30  # histogram buckets, the same for both writers

# Simulated training: `steps_per_sec` steps a second, `scalars` scalars every
# step, a histogram and an image every `hist_every` steps, flush() every
# `flush_secs` simulated seconds. One step a second (a large model's pace)
# keeps tensorboardX's 10 h run to about two minutes here; the report says so.
FULL = dict(hours=(1, 10), steps_per_sec=1, scalars=1, hist_every=100, flush_secs=60, hist_values=256,
            image=(3, 8, 8), scalar_calls=20_000, reps=15)
SMOKE = dict(hours=(0.02, 0.2), steps_per_sec=1, scalars=1, hist_every=100, flush_secs=60, hist_values=256,
             image=(3, 8, 8), scalar_calls=500, reps=3)


# --- the counting proxy ---------------------------------------------------------

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.body_bytes = 0  # request bodies, as sent on the wire
            self.wire_bytes = 0  # everything the client sent: request lines, headers, bodies
            self.requests = {}  # method -> count

    def add(self, method, body, wire):
        with self.lock:
            self.body_bytes += body
            self.wire_bytes += wire
            self.requests[method] = self.requests.get(method, 0) + 1

    def snapshot(self):
        with self.lock:
            return dict(body_bytes=self.body_bytes, wire_bytes=self.wire_bytes, requests=dict(self.requests))


class _Upstream:
    """Bytes from the client, each passed on to the server as soon as it comes,
    read back here as HTTP/1.1 requests."""

    def __init__(self, client, server):
        self.client, self.server = client, server
        self.buf = bytearray()
        self.pos = 0
        self.seen = 0

    def _more(self):
        data = self.client.recv(1 << 16)
        if not data:
            return False
        self.server.sendall(data)
        if self.pos > (1 << 16):
            del self.buf[: self.pos]
            self.pos = 0
        self.buf += data
        self.seen += len(data)
        return True

    def until(self, mark):
        while True:
            i = self.buf.find(mark, self.pos)
            if i >= 0:
                out = bytes(self.buf[self.pos: i + len(mark)])
                self.pos = i + len(mark)
                return out
            if not self._more():
                return None

    def skip(self, n):
        while len(self.buf) - self.pos < n:
            n -= len(self.buf) - self.pos
            self.pos = len(self.buf)
            if not self._more():
                raise EOFError
        self.pos += n


def _count_requests(up, tally):
    while True:
        start = up.seen - (len(up.buf) - up.pos)
        head = up.until(b"\r\n\r\n")
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        method = lines[0].split(" ", 1)[0]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        body = 0
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                size_line = up.until(b"\r\n")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while up.until(b"\r\n") not in (b"\r\n", None):  # trailers, then the empty line
                        pass
                    break
                up.skip(size + 2)
                body += size
        else:
            body = int(headers.get("content-length", "0"))
            up.skip(body)
        end = up.seen - (len(up.buf) - up.pos)
        tally.add(method, body, end - start)


def _shut(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _pipe(src, dst):
    try:
        while data := src.recv(1 << 16):
            dst.sendall(data)
    except OSError:
        pass
    finally:
        _shut(src, dst)


class CountingProxy:
    """A TCP proxy on 127.0.0.1 in front of `target` that tallies the HTTP
    requests passing through it."""

    def __init__(self, target):
        self.target = target
        self.tally = Tally()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client):
        server = socket.create_connection(self.target)
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=_pipe, args=(server, client), daemon=True).start()
        try:
            _count_requests(_Upstream(client, server), self.tally)
        except (OSError, EOFError, ValueError):
            pass
        finally:
            _shut(client, server)

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the logging run, one contender in a fresh process ---------------------------

def _status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def child_run(spec):
    """Runs in a fresh process: logs the simulated run and prints a JSON line."""
    import tracemalloc

    import numpy as np

    kind, url, endpoint = spec["kind"], spec["url"], spec["endpoint"]
    if kind == "plotwick_tb":
        import fsspec
        import s3fs  # noqa: F401  (imported before the baseline, as boto3 is for tensorboardX)

        fsspec.config.conf["s3"] = {"endpoint_url": endpoint, "key": "testing", "secret": "testing"}
        from plotwick_tb import SummaryWriter
    else:
        os.environ["S3_ENDPOINT"] = endpoint  # tensorboardX's S3 writer reads its endpoint from here
        import boto3
        from tensorboardX import SummaryWriter
    rng = np.random.default_rng(0)
    hist = rng.standard_normal(spec["hist_values"]).astype(np.float32)
    image = rng.random(tuple(spec["image"]), dtype=np.float32)
    tags = [f"train/scalar{i}" for i in range(spec["scalars"])]
    steps, rate = spec["steps"], spec["steps_per_sec"]
    flush_every, hist_every = spec["flush_secs"] * rate, spec["hist_every"]
    t0 = 1.7e9  # simulated wall time of step 0

    # Both client libraries make one request first, so that their one-off set-up
    # (service models, sessions, connection pools) is not counted as the run's.
    if kind == "plotwick_tb":
        fsspec.core.url_to_fs(url)[0].ls(BUCKET)
    else:
        boto3.client("s3", endpoint_url=endpoint).list_objects_v2(Bucket=BUCKET)
    print("ready", flush=True)
    sys.stdin.readline()  # the parent zeroes its counts, then says go

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    rss0 = _status("VmRSS")
    tracemalloc.start()
    started = time.perf_counter()
    # The wall-clock flush timer is set beyond the run: flushes come at the simulated times below.
    w = SummaryWriter(url, flush_secs=100_000)
    flushes = 0
    for step in range(steps):
        t = t0 + step / rate
        for tag in tags:
            w.add_scalar(tag, 1.0 / (step + 1), step, walltime=t)
        if step % hist_every == 0:
            w.add_histogram("weights", hist, step, bins=BINS, walltime=t)
            w.add_image("sample", image, step, walltime=t)
        if (step + 1) % flush_every == 0:
            w.flush()
            flushes += 1
    w.close()
    seconds = time.perf_counter() - started
    py_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    rss_peak = _status("VmHWM") - rss0
    print(json.dumps(dict(seconds=seconds, py_peak=py_peak, rss_growth=rss_peak, flushes=flushes)))


def run_logging(cfg, endpoint, proxy, hours, kind):
    steps = int(round(hours * 3600 * cfg["steps_per_sec"]))
    url = f"s3://{BUCKET}/{kind}-{hours}h"
    spec = dict(kind=kind, url=url, endpoint=f"http://127.0.0.1:{proxy.port}", steps=steps,
                **{k: cfg[k] for k in ("steps_per_sec", "scalars", "hist_every", "flush_secs", "hist_values",
                                       "image")})
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
               AWS_DEFAULT_REGION="us-east-1")
    proc = subprocess.Popen([sys.executable, __file__, "--child", json.dumps(spec)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if proc.stdout.readline().strip() == "ready":
        time.sleep(0.2)  # the warm-up request's counts settle
        proxy.tally.reset()
        proc.stdin.write("go\n")
        proc.stdin.flush()
    stdout, stderr = proc.communicate(timeout=1800)
    if proc.returncode != 0:
        raise RuntimeError(f"{kind} {hours} h ended with {proc.returncode}:\n{stderr}")
    out = json.loads(stdout.strip().splitlines()[-1])
    time.sleep(0.2)  # the proxy's last counts settle after the child's sockets close
    out.update(proxy.tally.snapshot())
    out.update(steps=steps, url=url, read_back=read_back(endpoint, url))
    return out


def read_back(endpoint, url):
    """Scalar events stored under `url`, read through moto directly (not counted)."""
    import fsspec
    import s3fs

    import plotwick_tb

    fsspec.config.conf["s3"] = {"endpoint_url": endpoint, "key": "testing", "secret": "testing"}
    s3fs.S3FileSystem.clear_instance_cache()
    fs = fsspec.filesystem("s3")
    objects = fs.find(url)
    stored = sum(fs.size(p) for p in objects)
    return dict(objects=len(objects), stored_bytes=stored, scalars=len(plotwick_tb.read_scalars(url)))


# --- add_scalar to a URL against a local directory ---------------------------------

def child_scalar_timing(spec):
    """Best of alternating repetitions of n add_scalar calls to each target, as a JSON line."""
    import tempfile

    import fsspec

    fsspec.config.conf["s3"] = {"endpoint_url": spec["endpoint"], "key": "testing", "secret": "testing"}
    from plotwick_tb import SummaryWriter

    n = spec["n"]
    best = {}
    with tempfile.TemporaryDirectory() as tmp:
        for rep in range(spec["reps"]):
            for target in ("local", "memory", "s3"):
                url = {"local": f"{tmp}/run{rep}", "memory": f"memory://bench/run{rep}",
                       "s3": f"s3://{BUCKET}/scalars/run{rep}"}[target]
                w = SummaryWriter(url, flush_secs=100_000)  # no timed flush: nothing is stored in the loop
                add = w.add_scalar
                add("warm", 0.0, 0)
                t = time.perf_counter()
                for i in range(n):
                    add("train/loss", 0.5, i)
                t = time.perf_counter() - t
                w.close()
                best[target] = min(best.get(target, t), t)
    print(json.dumps({k: v / n for k, v in best.items()}))


def run_scalar_timing(cfg, endpoint):
    spec = dict(endpoint=endpoint, n=cfg["scalar_calls"], reps=cfg["reps"])
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
               AWS_DEFAULT_REGION="us-east-1")
    proc = subprocess.run([sys.executable, __file__, "--child-scalars", json.dumps(spec)], capture_output=True,
                          text=True, env=env, timeout=1800)
    if proc.returncode != 0:
        raise RuntimeError(f"add_scalar timing ended with {proc.returncode}:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- the report -------------------------------------------------------------------

def mb(n):
    return f"{n / 1e6:,.2f} MB"


def report(cfg, logging, timing):
    h1, h10 = cfg["hours"]
    rate = cfg["steps_per_sec"]
    pace = f"{rate} step/s" if rate == 1 else f"{rate} steps/s"
    lines = [
        f"Simulated training at {pace}: {cfg['scalars']} scalar(s) every step, a histogram of "
        f"{cfg['hist_values']} float32 and a {'x'.join(map(str, cfg['image']))} float32 image every "
        f"{cfg['hist_every']} steps, flush() every {cfg['flush_secs']} simulated s (every "
        f"{cfg['flush_secs'] * rate} steps), close() at the end; both writers' wall-clock flush timers are set "
        f"beyond the run, so every upload comes from those flushes (tensorboardX's logger thread also flushes "
        f"once on its first event). Bytes uploaded: the request bodies (PUT, POST) passing through a counting "
        f"proxy in front of moto's server; wire: everything the writer sent, headers included. Memory: the "
        f"writer process's resident-set high-water growth over the run, and tracemalloc's peak of its Python "
        f"allocations.",
        "",
        "| run | writer | steps | flushes | bytes uploaded | wire bytes | requests | objects stored (bytes) "
        "| scalars read back | peak RSS growth | tracemalloc peak | wall time |",
        "|---|---|---:|---:|---:|---:|---|---|---:|---:|---:|---:|",
    ]
    for (hours, kind), r in logging.items():
        reqs = ", ".join(f"{m} {c}" for m, c in sorted(r["requests"].items()))
        rb = r["read_back"]
        lines.append(f"| {hours:g} h | {kind} | {r['steps']:,} | {r['flushes']:,} | {r['body_bytes']:,} | "
                     f"{r['wire_bytes']:,} | {reqs} | {rb['objects']} ({rb['stored_bytes']:,}) | "
                     f"{rb['scalars']:,} | {mb(r['rss_growth'])} | {mb(r['py_peak'])} | {r['seconds']:.1f} s |")
    t1 = logging[(h1, "tensorboardX")]["seconds"]
    lines += ["", f"The pace is {pace}, not the 10 steps/s of a small model: tensorboardX took {t1:.1f} s "
                  f"here for the {h1:g} h run ({logging[(h1, 'tensorboardX')]['steps']:,} steps, under tracemalloc), "
                  f"so {h10:g} h at 10 steps/s would take it more than {10 / rate * h10 / h1 * t1 / 60:.0f} minutes. "
                  f"At 10 steps/s each flush would carry 10x the bytes, and both writers' uploads would grow 10x with "
                  f"them: tensorboardX's file, which it holds and uploads whole at each of n flushes (about n^2/2 "
                  f"segments' worth in all), against ours, each segment once."]
    lines += ["", f"Growth from {h1:g} h to {h10:g} h ({h10 / h1:g}x the run; linear is {h10 / h1:g}x, "
                  f"quadratic about {(h10 / h1) ** 2:g}x):", ""]
    verdicts = {}
    for kind in ("plotwick_tb", "tensorboardX"):
        a, b = logging[(h1, kind)], logging[(h10, kind)]
        g = b["body_bytes"] / a["body_bytes"]
        verdicts[kind] = g
        lines.append(f"- {kind}: bytes uploaded {g:.1f}x, peak RSS growth "
                     f"{b['rss_growth'] / max(a['rss_growth'], 1):.1f}x, tracemalloc peak "
                     f"{b['py_peak'] / max(a['py_peak'], 1):.1f}x")
    ours10, theirs10 = logging[(h10, "plotwick_tb")], logging[(h10, "tensorboardX")]
    lines.append(f"- at {h10:g} h tensorboardX uploaded {theirs10['body_bytes'] / ours10['body_bytes']:.1f}x "
                 f"the bytes plotwick_tb did")
    linear = verdicts["plotwick_tb"] <= 1.1 * h10 / h1
    lines.append(f"- aim, plotwick_tb's bytes linear in the run's length (at most 1.1 x {h10 / h1:g}x): "
                 f"{verdicts['plotwick_tb']:.2f}x ({'met' if linear else 'not met'})")
    ratio = {k: timing[k] / timing["local"] for k in ("memory", "s3")}
    lines += [
        "",
        f"add_scalar per call, best of {cfg['reps']} alternating repetitions of {cfg['scalar_calls']:,} calls "
        f"(local directory, memory://, s3:// on moto with no flush inside the loop), one process:",
        "",
        "| log dir | ns/call | against the local directory | aim: within 1.2x | met |",
        "|---|---:|---:|---|---|",
    ]
    for k, label in (("local", "local directory"), ("memory", "memory://"), ("s3", "s3:// (moto)")):
        r = timing[k] / timing["local"]
        met = "" if k == "local" else ("yes" if r <= 1.2 else "NO")
        lines.append(f"| {label} | {timing[k] * 1e9:,.0f} | {r:.2f}x | {'' if k == 'local' else 'at most 1.2x'} "
                     f"| {met} |")
    return "\n".join(lines), linear, ratio


def write_section(path, body):
    path = Path(path)
    text = path.read_text() if path.exists() else ""
    if SECTION in text:
        before, rest = text.split(SECTION, 1)
        nxt = rest.find("\n## ")
        after = rest[nxt + 1:] if nxt >= 0 else ""
        text = before.rstrip() + "\n\n" + SECTION + "\n\n" + body.rstrip() + "\n" + ("\n" + after if after else "")
    else:
        text = (text.rstrip() + "\n\n" if text else "") + SECTION + "\n\n" + body.rstrip() + "\n"
    path.write_text(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes; checks that every workload runs")
    ap.add_argument("--markdown", help="(re)write this benchmark's section in this file")
    ap.add_argument("--json", help="also write the raw figures to this file")
    ap.add_argument("--hours", type=float, nargs=2, help="the two simulated run lengths (default 1 10)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--child-scalars", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child_run(json.loads(args.child))
    if args.child_scalars:
        return child_scalar_timing(json.loads(args.child_scalars))

    cfg = dict(SMOKE if args.smoke else FULL)
    if args.hours:
        cfg["hours"] = tuple(args.hours)
    load = open("/proc/loadavg").read().split()[:3]
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no line per request

    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    proxy = CountingProxy(("127.0.0.1", port))
    try:
        import boto3

        boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="testing", aws_secret_access_key="testing",
                     region_name="us-east-1").create_bucket(Bucket=BUCKET)
        logging = {}
        for hours in cfg["hours"]:
            for kind in ("plotwick_tb", "tensorboardX"):
                logging[(hours, kind)] = r = run_logging(cfg, endpoint, proxy, hours, kind)
                print(f"{hours:g} h {kind}: {r['body_bytes']:,} bytes uploaded, peak RSS growth "
                      f"{mb(r['rss_growth'])}, {r['seconds']:.1f} s", flush=True)
        timing = run_scalar_timing(cfg, endpoint)
    finally:
        proxy.close()
        server.stop()
    body, _, _ = report(cfg, logging, timing)
    cmd = " ".join(["python bench/tb_url_bench.py"] + sys.argv[1:])
    from importlib import metadata

    versions = ", ".join(f"{p} {metadata.version(p)}" for p in ("tensorboardX", "boto3", "s3fs", "fsspec", "moto"))
    head = (f"Measured by `bench/tb_url_bench.py` (run by `make bench`; `{cmd}`) on {os.cpu_count()} cores "
            f"shared with other work: figures move with the load.\n\n"
            f"- date: {date}; load average before the run: {' '.join(load)}\n- packages: {versions}\n")
    print(head)
    print(body)
    if args.markdown:
        write_section(args.markdown, head + "\n" + body)
    if args.json:
        Path(args.json).write_text(json.dumps(dict(
            config=cfg, add_scalar_seconds=timing,
            logging=[dict(hours=h, writer=k, **r) for (h, k), r in logging.items()]), indent=1))


if __name__ == "__main__":
    main()
