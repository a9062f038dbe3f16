#!/usr/bin/env bash
# `make bench`: the C++ benchmarks (CRC, codec, record reader, writer), the
# Python module against plain-Python floors, and the comparison with the
# peers at full size, whose table is kept in bench/RESULTS.md and its chart in
# bench/results.png. Expects the packages installed (`make install`).
# Extra arguments go to bench_peers.py (e.g. --reps 3).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
"$PY" -m pip install -q -r requirements-bench.txt
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPLOTWICK_BENCH=ON -DPLOTWICK_TESTS=OFF >/dev/null
cmake --build build/bench -j2
cmake --build build/bench -j2 --target read_floor fresh_memory
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) (figures are only fair on an idle machine)"
for b in crc32c_bench proto_bench reader_bench writer_bench; do
  echo "== $b"
  build/bench/$b --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
echo "== python_bench"
"$PY" bench/python_bench.py
echo "== peers"
PLOTWICK_READ_FLOOR=build/bench/read_floor "$PY" bench/bench_peers.py --markdown bench/RESULTS.md --chart bench/results.png "$@"
echo "== plotwick_tb readers"
PLOTWICK_READ_FLOOR=build/bench/read_floor PLOTWICK_FRESH_MEMORY=build/bench/fresh_memory "$PY" bench/tb_reader_bench.py --markdown bench/RESULTS.md
echo "== plotwick_tb.SummaryWriter against tensorboardX"
"$PY" bench/tb_writer_bench.py --markdown bench/RESULTS.md
echo "== plotwick_tb.SummaryWriter.add_embedding against torch's"
"$PY" bench/tb_embedding_bench.py --markdown bench/RESULTS.md
echo "== plotwick_tb.follow and SummaryReader"
"$PY" bench/tb_follow_bench.py --markdown bench/RESULTS.md
echo "== plotwick_tb.SummaryWriter's PR curves and video against torch and Pillow"
"$PY" bench/tb_media_bench.py --markdown bench/RESULTS.md
echo "== plotwick_tb.SummaryWriter to S3 (moto) against tensorboardX's, and add_scalar to a URL"
"$PY" bench/tb_url_bench.py --markdown bench/RESULTS.md
if [ -x build/wheels/venv/sdist/bin/python ]; then
  echo "== PNG with libdeflate against the zlib-module fallback (make test-sdist's build)"
  "$PY" bench/png_deflate_bench.py "$PY" build/wheels/venv/sdist/bin/python
fi
echo "== the drop-ins' chart, from the tables above"
"$PY" bench/dropins_chart.py bench/RESULTS.md bench/dropins.png
echo "wrote bench/RESULTS.md, bench/results.png and bench/dropins.png"
