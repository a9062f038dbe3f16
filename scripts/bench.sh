#!/usr/bin/env bash
# `make bench`: installs the benchmark's peers into .venv, runs the peer
# benchmark at full size and keeps its table in bench/RESULTS.md and its chart
# in bench/results.png. Expects the module installed (`make install`).
# Extra arguments go to bench_peers.py (e.g. --reps 3).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
"$PY" -m pip install -q -r requirements-bench.txt
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) (figures are only fair on an idle machine)"
"$PY" bench/bench_peers.py --markdown bench/RESULTS.md --chart bench/results.png "$@"
echo "wrote bench/RESULTS.md and bench/results.png"
