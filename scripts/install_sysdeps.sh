#!/usr/bin/env bash
# Installs the Debian packages a target needs, when missing.
#   install_sysdeps.sh build   the Python build: a C++ compiler, Python's headers, venv
#   install_sysdeps.sh test    the build, plus GoogleTest, Google Benchmark and clang
#                              with its libFuzzer and sanitizer runtimes
# CMake and Ninja come from PyPI into the virtual environment (requirements-build.txt).
set -euo pipefail
what=${1:-test}
PYTHON3=${PYTHON3:-python3}
need=()
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
"$PYTHON3" - <<'PY' || need+=(python3-dev)
import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)
PY
"$PYTHON3" -c "import ensurepip, venv" 2>/dev/null || need+=(python3-venv)
if [ "$what" = test ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  command -v clang++ >/dev/null || need+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null || need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
