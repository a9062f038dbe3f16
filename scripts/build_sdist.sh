#!/usr/bin/env bash
# `make sdist`: the source distribution in dist/ (what goes in: pyproject.toml,
# sdist.exclude). `make test-sdist`: builds it, installs it into a fresh venv
# (compiled here with the system's C++ compiler) as a machine without
# libdeflate would: every directory of this machine that holds libdeflate's
# header or library is hidden from CMake, so the build must say it did not
# find it and fall back to Python's zlib module. Then the round trips: both
# packages (scripts/roundtrip.py), every kind read back by TensorBoard with
# PNGs decoded by Pillow (scripts/roundtrip_kinds.py), and the PNG decoder's
# tests (tests/tb/test_png_decode.py). The build's output is kept in
# build/wheels/sdist-build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wheel_tools.sh
tools_venv
mkdir -p dist
rm -f dist/plotwick-*.tar.gz
"$TOOLS/bin/python" -m build -q --sdist --outdir dist .
sdist=$(ls dist/plotwick-*.tar.gz)
echo "$sdist: $(tar tzf "$sdist" | grep -vc '/$') files, $(du -k "$sdist" | cut -f1) KiB"
if [ "${1:-}" = --test ]; then
  venv=$WHEELS_DIR/venv/sdist
  log=$WHEELS_DIR/sdist-build.log
  rm -rf "$venv"
  python3 -m venv "$venv"
  # numpy, TensorBoard, Pillow for the round trips; pandas for the decoder's tests.
  "$venv/bin/pip" install -q -r requirements-wheel-test.txt "$(grep '^pandas==' requirements-dev.txt)"
  hidden=$(find -H /usr /lib /lib64 /usr/local -maxdepth 4 \( -name 'libdeflate.h' -o -name 'libdeflate.a' -o -name 'libdeflate.so*' \) \
    -printf '%h\n' 2>/dev/null | sort -u | paste -sd ';')
  echo "hidden from CMake: ${hidden:-nothing (no libdeflate on this machine)}"
  CMAKE_ARGS="-DCMAKE_IGNORE_PATH=$hidden" CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
    "$venv/bin/pip" install -v "$sdist" >"$log" 2>&1 || { tail -40 "$log"; exit 1; }
  if ! grep -o 'libdeflate not found: .*' "$log"; then
    echo "FAILED: the build did not report building without libdeflate (see $log)" >&2
    exit 1
  fi
  (cd / && "$OLDPWD/$venv/bin/python" "$OLDPWD/scripts/roundtrip.py")
  (cd / && "$OLDPWD/$venv/bin/python" "$OLDPWD/scripts/roundtrip_kinds.py" --deflate "zlib module")
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/tb/test_png_decode.py
fi
