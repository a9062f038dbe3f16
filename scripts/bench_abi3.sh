#!/usr/bin/env bash
# `make bench-abi3`: the cp311-abi3 wheel against the version-specific wheel
# of each CPython in $ABI3_BENCH_PYTHONS (3.11 3.12 3.13), both from dist/
# (`make wheels`), each installed with numpy and pandas into a venv of its
# own under build/wheels/bench/. bench/abi3_bench.py runs them side by side,
# timed (medians of interleaved rounds) and in instructions (callgrind).
# The log is build/wheels/bench-abi3.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wheel_tools.sh
ABI3_BENCH_PYTHONS=${ABI3_BENCH_PYTHONS:-3.11 3.12 3.13}
mkdir -p "$WHEELS_DIR/bench"
exec > >(tee "$WHEELS_DIR/bench-abi3.log") 2>&1

numpy=$(sed -n 's/^\(numpy==[^;]*\); python_version >= "3.11"$/\1/p' requirements-wheel-test.txt)
pandas=$(grep -o '^pandas==[^ ]*' requirements-bench.txt)
abi3=$(ls dist/plotwick-*-cp311-abi3-manylinux*.whl)

# bench_venv VERSION NAME WHEEL: prints the interpreter of a venv holding WHEEL.
bench_venv() {
  local venv=$WHEELS_DIR/bench/$2
  if [ ! -x "$venv/bin/python" ]; then
    "$(find_python "$1")" -m venv "$venv"
    "$venv/bin/pip" install -q "$numpy" "$pandas" >&2
  fi
  "$venv/bin/pip" install -q --no-deps --no-index --force-reinstall "$3" >&2
  echo "$venv/bin/python"
}

pairs=()
for v in $ABI3_BENCH_PYTHONS; do
  tag=cp${v/./}
  specific=$(ls dist/plotwick-*-"$tag"-"$tag"-manylinux*.whl)
  pairs+=(--pair "$v" "$(bench_venv "$v" "$tag" "$specific")" "$(bench_venv "$v" "abi3-$tag" "$abi3")")
done
echo "== timed"
nice -n 10 python3 bench/abi3_bench.py "${pairs[@]}" --rounds "${ROUNDS:-5}"
echo "== instructions (callgrind)"
nice -n 10 python3 bench/abi3_bench.py "${pairs[@]}" --instructions
