#!/usr/bin/env bash
# `make wheels`: one wheel per CPython in $WHEEL_PYTHONS, and the stable-ABI
# wheel (cp311-abi3: the Limited API of 3.11, for CPython 3.11 and every later
# one) built with CPython $ABI3_PYTHON; all built with Zig for glibc 2.17 and
# libc++ linked in, checked and tagged manylinux2014 by auditwheel, into
# dist/. Everything it prints is also kept in build/wheels/build.log
# (auditwheel's report of each wheel included). Which versions get a wheel of
# their own is set in scripts/wheel_tools.sh.
#
# WHEEL_ARCH=aarch64 (`make wheels-aarch64`) cross-builds the aarch64 wheels
# the same way, into build/wheels/aarch64 and dist/, for the Pythons of the
# arm64 Debian roots that `make test-wheels-aarch64` runs them in: each is
# compiled against its root's own headers and named by its root's extension
# suffix (scripts/arm64_root.sh makes the roots on first use).
#
# Static C dependencies are built the same way, from the PyPI sdist that
# vendors their source, into build/wheels/deps, which CMake searches first
# (CMAKE_PREFIX_PATH): $WHEEL_STATIC_DEPS names them (libdeflate, zlib);
# by default, those CMakeLists.txt asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wheel_tools.sh
# This architecture's build files; the native one's directly in build/wheels.
OUT=$WHEELS_DIR${CROSS:+/$CROSS}
mkdir -p "$OUT" dist
exec > >(tee "$OUT/build.log") 2>&1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

tools_venv
zig_wrappers
DEPS=$PWD/$OUT/deps
SRC=$WHEELS_DIR/src

# deflate's sdist carries libdeflate; zlib-ng's carries zlib-ng, which
# builds as a drop-in libz with ZLIB_COMPAT.
dep_sdist() {  # $1 = PyPI name==version; prints the unpacked folder
  local dir=$SRC/${1%%==*}
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    "$TOOLS/bin/pip" download -q --no-deps --no-binary "${1%%==*}" -d "$SRC" "$1" >&2
    tar xzf "$SRC/$(tr - _ <<<"${1%%==*}")-${1##*==}.tar.gz" -C "$dir" --strip-components=1 2>/dev/null ||
      tar xzf "$SRC/${1%%==*}-${1##*==}.tar.gz" -C "$dir" --strip-components=1
  fi
  echo "$dir"
}

build_dep() {  # $1 = source folder, then CMake options
  local src=$1
  shift
  cmake -S "$src" -B "$OUT/deps-build/$(basename "$src")" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$PWD/$ZIG_BIN/cc" -DCMAKE_AR="$PWD/$ZIG_BIN/ar" -DCMAKE_RANLIB="$PWD/$ZIG_BIN/ranlib" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$DEPS" \
    -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
  cmake --build "$OUT/deps-build/$(basename "$src")" >/dev/null
  cmake --install "$OUT/deps-build/$(basename "$src")" >/dev/null
}

if [ -z "${WHEEL_STATIC_DEPS+set}" ]; then
  WHEEL_STATIC_DEPS=""
  grep -qi 'libdeflate' CMakeLists.txt && WHEEL_STATIC_DEPS+=" libdeflate"
  grep -q 'ZLIB' CMakeLists.txt && WHEEL_STATIC_DEPS+=" zlib"
fi
rm -rf "$DEPS" "$OUT/deps-build"
for dep in $WHEEL_STATIC_DEPS; do
  echo "== static $dep for glibc $GLIBC"
  case $dep in
    libdeflate)
      build_dep "$(dep_sdist deflate==0.9.0)/libdeflate" -DLIBDEFLATE_BUILD_SHARED_LIB=OFF \
        -DLIBDEFLATE_BUILD_GZIP=OFF ;;
    zlib)
      build_dep "$(dep_sdist zlib-ng==1.1.0)/src/zlib_ng/zlib-ng" -DZLIB_COMPAT=ON -DZLIB_ENABLE_TESTS=OFF \
        -DZLIBNG_ENABLE_TESTS=OFF -DWITH_GTEST=OFF ;;
    *) echo "unknown static dependency: $dep" >&2; exit 1 ;;
  esac
  ls "$DEPS/lib"
done

CMAKE_ARGS_ALL="-DCMAKE_C_COMPILER=$PWD/$ZIG_BIN/cc -DCMAKE_CXX_COMPILER=$PWD/$ZIG_BIN/c++ \
-DCMAKE_AR=$PWD/$ZIG_BIN/ar -DCMAKE_RANLIB=$PWD/$ZIG_BIN/ranlib -DCMAKE_PREFIX_PATH=$DEPS"
# The wheels always link libdeflate: CMake fails rather than build without it.
CMAKE_ARGS_ALL+=" -DPLOTWICK_LIBDEFLATE=ON"
if [ -n "$CROSS" ]; then
  source scripts/arm64_root.sh
  # CMAKE_SYSTEM_NAME makes it a cross build: FindPython then asks the build
  # machine's interpreter nothing about the target.
  CMAKE_ARGS_ALL+=" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$ARCH"
  # The wheel's platform tag (scikit-build-core reads it as sysconfig would).
  export _PYTHON_HOST_PLATFORM=linux-$ARCH
fi
export CMAKE_ARGS=$CMAKE_ARGS_ALL

# For a cross build: the target's headers and extension suffix, from CPython
# $2 in root $1 (pyconfig.h differs per architecture; Debian keeps the
# target's apart, under /usr/include/<triplet>/).
cross_python() {
  local root=$1 v=$2 inc=$PWD/$OUT/include/python$2
  rm -rf "$inc"
  mkdir -p "$inc"
  cp -r "$root/usr/include/python$v/." "$inc"
  cp "$root/usr/include/$ARCH-linux-gnu/python$v/pyconfig.h" "$inc/pyconfig.h"
  # 3.9's Python.h includes libcrypt's header, which Zig's glibc lacks.
  ! grep -q '<crypt.h>' "$inc/Python.h" || cp "$root/usr/include/crypt.h" "$inc/"
  ext=$(in_root "$root" "python$v" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  echo "target CPython $v: $(in_root "$root" "python$v" -VV | head -1), modules *$ext"
  # scikit-build-core's SKBUILD_SOABI, which CMakeLists.txt names the modules by.
  export SETUPTOOLS_EXT_SUFFIX=$ext
  export CMAKE_ARGS="$CMAKE_ARGS_ALL -DPython_INCLUDE_DIR=$inc"
}

version=$("$TOOLS/bin/python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])' 2>/dev/null ||
  sed -n 's/^version = "\(.*\)"/\1/p' pyproject.toml)
# build_wheel VERSION TAG [pip options]: the wheel of CPython VERSION tagged
# TAG-$PLAT (TAG: cp310-cp310, or cp311-abi3), repaired into dist/ and checked.
build_wheel() {
  local v=$1 tag=$2 py wheel so exported root
  shift 2
  py=$(find_python "$v")
  echo "== $tag $ARCH: $py ($("$py" -V 2>&1))"
  if [ -n "$CROSS" ]; then
    root=$(arm64_root "$v")
    cross_python "$root" "$v"
  fi
  rm -rf "$OUT/raw/$tag" dist/plotwick-"$version"-"$tag"-*_"$ARCH".whl
  # Build isolation: each Python gets scikit-build-core from PyPI itself.
  SKBUILD_BUILD_DIR=$OUT/build/$tag "$py" -m pip wheel -q --no-deps -w "$OUT/raw/$tag" "$@" .
  # auditwheel's --plat offers this machine's architecture only; for a cross
  # build "auto" tags the wheel with the oldest policy it meets, which must
  # then be $PLAT (checked below).
  "$TOOLS/bin/auditwheel" repair --plat "$([ -n "$CROSS" ] && echo auto || echo "$PLAT")" -w dist "$OUT/raw/$tag"/*.whl
  wheel=$(ls dist/plotwick-"$version"-"$tag"-*_"$ARCH".whl)
  "$TOOLS/bin/auditwheel" show "$wheel"
  # The tag pip matches.
  if [[ $(basename "$wheel") != plotwick-"$version"-"$tag"-*"$PLAT"*.whl ]]; then
    echo "FAILED: $(basename "$wheel") is not tagged $tag-$PLAT" >&2
    exit 1
  fi

  # The modules export their init functions and nothing else.
  rm -rf "$OUT/unpacked/$tag"
  "$TOOLS/bin/python" -m zipfile -e "$wheel" "$OUT/unpacked/$tag"
  for so in $(find "$OUT/unpacked/$tag" -name '*.so'); do
    if [ -n "$CROSS" ] && [[ $so != *"$SETUPTOOLS_EXT_SUFFIX" ]]; then
      echo "FAILED: $so is not named *$SETUPTOOLS_EXT_SUFFIX" >&2
      exit 1
    fi
    # What the modules take from outside is the interpreter's (Py*, _Py*) or
    # versioned in a library that auditwheel, above, held to $PLAT's policy:
    # an unversioned symbol of any other name (the compiler runtime's
    # __cpu_model, say) would not be found where the wheel is installed.
    stray=$(nm -D --undefined-only "$so" | awk '$1 == "U" && $2 !~ /@/ && $2 !~ /^_?Py/ {print $2}')
    if [ -n "$stray" ]; then
      echo "FAILED: $so needs symbols outside the $PLAT policy: $stray" >&2
      exit 1
    fi
    exported=$(nm -D --defined-only "$so" | awk '{print $3}')
    echo "$(basename "$so") exports: $exported"
    if grep -qv '^PyInit_' <<<"$exported"; then
      echo "FAILED: $so exports more than its init function" >&2
      exit 1
    fi
  done
}

for v in $WHEEL_PYTHONS; do
  build_wheel "$v" "cp${v/./}-cp${v/./}"
done
if [ -n "$ABI3_PYTHON" ]; then
  # scikit-build-core passes SKBUILD_SABI_VERSION=3.11 to CMake (CMakeLists.txt).
  build_wheel "$ABI3_PYTHON" cp311-abi3 -Cwheel.py-api=cp311
  if ! ls "$OUT/unpacked/cp311-abi3"/*.abi3.so "$OUT/unpacked/cp311-abi3"/plotwick_tb/*.abi3.so >/dev/null; then
    echo "FAILED: the cp311-abi3 wheel's modules are not built for the stable ABI" >&2
    exit 1
  fi
fi
echo "== wheels in dist/:"
ls -l dist/*_"$ARCH".whl
