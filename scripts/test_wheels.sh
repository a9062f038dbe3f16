#!/usr/bin/env bash
# `make test-wheels`: installs each wheel in dist/ into a fresh virtual
# environment of its own Python (build/wheels/venv/cpXY), and the cp311-abi3
# wheel into one of each CPython in $ABI3_TEST_PYTHONS
# (build/wheels/venv/abi3-cpXY), with requirements-wheel-test.txt, and checks
# it there: a round trip of both packages from outside the source tree, then
# the module's tests (tests/python, the stub checks among them).
#
# WHEEL_ARCH=aarch64 (`make test-wheels-aarch64`) does the same for the
# aarch64 wheels inside the arm64 Debian root of each Python, under
# qemu-user-static (scripts/arm64_root.sh), and reports which CRC-32C path
# the wheel took there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wheel_tools.sh
[ -z "$CROSS" ] || source scripts/arm64_root.sh

# The checks below, in a fresh venv inside root $1 of CPython $2 for wheel $3:
# the wheel, the tests and the requirements are copied in, the test stack
# comes from PyPI as aarch64 wheels. The CRC-32C path the CPU offers, then
# the portable one, with HWCAP_CRC32 hidden (scripts/hide_crc32_hwcap.c).
test_in_root() {
  local root=$1 v=$2 wheel=$3 dir=/plotwick-test
  rm -rf "${root:?}$dir"
  mkdir -p "$root$dir/scripts"
  cp -r tests pyproject.toml requirements-wheel-test.txt "$wheel" "$root$dir/"
  cp scripts/roundtrip.py scripts/crc_path.py "$root$dir/scripts/"
  "$ZIG_BIN/cc" -shared -fPIC -O2 -o "$root$dir/hide_crc32_hwcap.so" scripts/hide_crc32_hwcap.c -ldl
  in_root "$root" sh -euc "
    cd $dir
    python$v -m venv venv
    venv/bin/pip install -q --disable-pip-version-check -r requirements-wheel-test.txt
    venv/bin/pip install -q --no-deps --no-index $(basename "$wheel")
    status=0
    venv/bin/python scripts/crc_path.py || status=1
    (cd / && $dir/venv/bin/python $dir/scripts/roundtrip.py) || status=1
    venv/bin/python -m pytest -q -p no:cacheprovider --ignore=tests/python/test_bench_smoke.py tests/python || status=1
    export LD_PRELOAD=$dir/hide_crc32_hwcap.so
    venv/bin/python scripts/crc_path.py || status=1
    (cd / && $dir/venv/bin/python $dir/scripts/roundtrip.py) || status=1
    exit \$status"
}

status=0
# test_wheel VERSION WHEEL VENV: WHEEL installed into a fresh venv of CPython
# VERSION at VENV, the round trip and tests/python there.
test_wheel() {
  local py venv=$3
  py=$(find_python "$1")
  echo "== $(basename "$2") on $("$py" -V 2>&1)"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/pip" install -q -r requirements-wheel-test.txt
  # pip refuses a wheel whose tag the interpreter does not accept.
  "$venv/bin/pip" install -q --no-deps --no-index "$2" || { status=1; return; }
  (cd / && "$OLDPWD/$venv/bin/python" "$OLDPWD/scripts/roundtrip.py") || status=1
  # The module's tests. Not the bench smoke test (it checks the benchmark, not
  # the wheel), and not tests/tb, whose oracles (torch, pandas, Dask, moto)
  # are pinned for the development Python only: the round trip above covers
  # plotwick_tb's writer in each wheel.
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/python/test_bench_smoke.py tests/python ||
    status=1
}

for v in $WHEEL_PYTHONS; do
  tag=cp${v/./}
  wheel=$(ls dist/plotwick-*-"$tag"-"$tag"-manylinux*_"$ARCH".whl 2>/dev/null || true)
  if [ -z "$wheel" ]; then
    echo "no $tag wheel in dist/ (make wheels)" >&2
    exit 1
  fi
  if [ -n "$CROSS" ]; then
    echo "== $(basename "$wheel")"
    test_in_root "$(arm64_root "$v")" "$v" "$wheel" || status=1
  else
    test_wheel "$v" "$wheel" "$WHEELS_DIR/venv/$tag"
  fi
done

if [ -n "$ABI3_PYTHON" ]; then
  wheel=$(ls dist/plotwick-*-cp311-abi3-manylinux*_"$ARCH".whl 2>/dev/null || true)
  if [ -z "$wheel" ]; then
    echo "no cp311-abi3 wheel in dist/ (make wheels)" >&2
    exit 1
  fi
  for v in $ABI3_TEST_PYTHONS; do
    venv=$WHEELS_DIR/venv/abi3-cp${v/./}
    test_wheel "$v" "$wheel" "$venv"
    # What was installed is the stable-ABI build: both modules load from their
    # .abi3.so files.
    (cd / && "$OLDPWD/$venv/bin/python" -c '
import plotwick, plotwick_tb._native as n
for m in (plotwick, n):
    assert m.__file__.endswith(".abi3.so"), m.__file__
print("stable-ABI modules:", plotwick.__file__.rsplit("/", 1)[1], n.__file__.rsplit("/", 1)[1])') || status=1
  done
fi
[ $status -eq 0 ] && echo "all wheels passed" || echo "FAILED (see above)"
exit $status
