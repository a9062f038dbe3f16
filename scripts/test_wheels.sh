#!/usr/bin/env bash
# `make test-wheels`: installs each wheel in dist/ into a fresh virtual
# environment of its own Python (build/wheels/venv/cpXY), with
# requirements-wheel-test.txt, and checks it there: a round trip of both
# packages from outside the source tree, then the module's tests
# (tests/python, the stub checks among them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wheel_tools.sh

status=0
for v in $WHEEL_PYTHONS; do
  tag=cp${v/./}
  wheel=$(ls dist/plotwick-*-"$tag"-"$tag"-manylinux*.whl 2>/dev/null || true)
  if [ -z "$wheel" ]; then
    echo "no $tag wheel in dist/ (make wheels)" >&2
    exit 1
  fi
  py=$(find_python "$v")
  venv=$WHEELS_DIR/venv/$tag
  echo "== $(basename "$wheel")"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/pip" install -q -r requirements-wheel-test.txt
  "$venv/bin/pip" install -q --no-deps --no-index "$wheel"
  (cd / && "$OLDPWD/$venv/bin/python" "$OLDPWD/scripts/roundtrip.py") || status=1
  # The module's tests. Not the bench smoke test (it checks the benchmark, not
  # the wheel), and not tests/tb, whose oracles (torch, pandas, Dask, moto)
  # are pinned for the development Python only: the round trip above covers
  # plotwick_tb's writer in each wheel.
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/python/test_bench_smoke.py tests/python ||
    status=1
done
[ $status -eq 0 ] && echo "all wheels passed" || echo "FAILED (see above)"
exit $status
