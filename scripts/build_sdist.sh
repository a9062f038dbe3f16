#!/usr/bin/env bash
# `make sdist`: the source distribution in dist/ (what goes in: pyproject.toml,
# sdist.exclude). `make test-sdist`: builds it, installs it into a fresh venv
# (compiled here with the system's C++ compiler) and runs the round trip.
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
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q -r requirements-wheel-test.txt  # numpy, for the round trip
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} "$venv/bin/pip" install -q "$sdist"
  (cd / && "$OLDPWD/$venv/bin/python" "$OLDPWD/scripts/roundtrip.py")
fi
