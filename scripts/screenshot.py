#!/usr/bin/env python3
"""Regenerates docs/tensorboard.png: the run of examples/torch_training.py (torch's
training loop logging through plotwick_tb.SummaryWriter), opened in the real
TensorBoard server and photographed with headless Chromium.

    .venv/bin/python scripts/screenshot.py [--logdir DIR] [--out docs/tensorboard.png]

Without --logdir the script runs the example (it needs torch) into a temporary log directory. TensorBoard listens
on a free loopback port only and is always stopped. Chromium comes from
Debian's package, installed with apt-get when missing.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def chromium() -> str:
    path = shutil.which("chromium")
    if path is None:
        subprocess.run(["apt-get", "install", "-y", "-q", "chromium"], check=True,
                       env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        path = shutil.which("chromium")
    return path


def write_example_run(logdir: Path) -> None:
    subprocess.run([sys.executable, str(ROOT / "examples" / "torch_training.py"), str(logdir / "linear")],
                   check=True, stdout=subprocess.DEVNULL)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_loaded(base: str, proc: subprocess.Popen, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"tensorboard exited with {proc.returncode}")
        try:
            with urllib.request.urlopen(base + "/data/plugin/scalars/tags", timeout=5) as r:
                if r.read().strip() != b"{}":
                    return
        except OSError:
            pass
        time.sleep(0.5)
    sys.exit("tensorboard did not load the run in time")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--logdir", type=Path)
    ap.add_argument("--out", type=Path, default=ROOT / "docs" / "tensorboard.png")
    ap.add_argument("--tags", default="^(loss|grad_norm)", help="the dashboard's tag filter (a regex)")
    args = ap.parse_args()

    browser = chromium()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        logdir = args.logdir
        if logdir is None:
            logdir = tmp / "runs"
            write_example_run(logdir)
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        tensorboard = Path(sys.executable).with_name("tensorboard")
        proc = subprocess.Popen([str(tensorboard), "--logdir", str(logdir), "--host", "127.0.0.1",
                                 "--port", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        try:
            wait_until_loaded(base, proc)
            args.out.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", f"--user-data-dir={tmp / 'chromium'}",
                            "--hide-scrollbars", "--window-size=1400,680",
                            "--virtual-time-budget=20000", f"--screenshot={args.out}",
                            base + "/#scalars&tagFilter=" + urllib.parse.quote(args.tags, safe="")],
                           check=True, timeout=180,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print(args.out)


if __name__ == "__main__":
    main()
