# The project's entry points. `make demo` and `make test` set up everything
# they need on a fresh Debian machine with python3, g++ and make: Debian
# packages when missing, and a virtual environment in .venv.
PYTHON3 ?= python3
VENV    := .venv
PY      := $(VENV)/bin/python
# CMake, CTest and Ninja from PyPI, in the virtual environment.
export PATH := $(abspath $(VENV))/bin:$(PATH)
CPP_BUILD := build/cpp
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h')

.PHONY: all demo test test-cpp test-asan test-python test-fuzz install sysdeps-build sysdeps-test \
        venv venv-dev cpp bench bench-abi3 fuzz format clean wheels test-wheels sdist test-sdist \
        wheels-aarch64 test-wheels-aarch64 test-wheel-abi3

all: test

sysdeps-build:
	@PYTHON3=$(PYTHON3) bash scripts/install_sysdeps.sh build

sysdeps-test:
	@PYTHON3=$(PYTHON3) bash scripts/install_sysdeps.sh test

# The build environment: enough for `make demo`.
$(VENV)/.build-stamp: requirements-build.txt | sysdeps-build
	$(PYTHON3) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-build.txt
	touch $@

# The test stack on top of it.
$(VENV)/.dev-stamp: requirements-dev.txt requirements-build.txt $(VENV)/.build-stamp
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.build-stamp
venv-dev: $(VENV)/.dev-stamp

# Builds both packages (plotwick, plotwick_tb) into the virtual environment.
install: venv
	$(PY) -m pip install -q --no-build-isolation .

demo: install
	$(PY) examples/demo.py

cpp: sysdeps-test venv
	cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOTWICK_WERROR=ON
	cmake --build $(CPP_BUILD)

test-cpp: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: sysdeps-test venv
	cmake -S . -B build/cpp-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOTWICK_SANITIZE=ON -DPLOTWICK_WERROR=ON
	cmake --build build/cpp-asan
	ctest --test-dir build/cpp-asan --output-on-failure

test-python: venv-dev install
	$(PY) -m pytest -q

# Short fuzzing runs (the long ones: `make fuzz FUZZ_SECONDS=1800`).
test-fuzz: sysdeps-test venv
	FUZZ_SECONDS=30 scripts/fuzz.sh

fuzz: sysdeps-test venv
	FUZZ_SECONDS=$(or $(FUZZ_SECONDS),1800) scripts/fuzz.sh

# The release toolchain, in every `make test`: the stable-ABI wheel (the one
# that covers the most Pythons) built as `make wheels` builds it (Zig for glibc
# 2.17, auditwheel's manylinux2014 policy, no stray undefined symbol), then
# installed into a fresh venv of CPython 3.11 for the round trip of both
# packages and tests/python. A toolchain break fails here, not at release.
test-wheel-abi3:
	@start=$$(date +%s) && \
	WHEEL_PYTHONS= nice -n 10 bash scripts/build_wheels.sh && \
	WHEEL_PYTHONS= ABI3_TEST_PYTHONS=3.11 nice -n 10 bash scripts/test_wheels.sh && \
	echo "test-wheel-abi3: the stable-ABI wheel built and tested in $$(( $$(date +%s) - start )) s"

test: test-cpp test-asan test-python test-fuzz test-wheel-abi3

# The C++ benchmarks, the Python ones and the comparison with the peers.
bench: sysdeps-test venv-dev install
	scripts/bench.sh

format:
	clang-format -i $(CXX_SOURCES)

# The distribution, apart from `make test`: manylinux2014 wheels for CPython
# 3.9-3.13 (pyenv's), the cp311-abi3 wheel for 3.11 and later, and the sdist,
# in dist/. Their tools come from PyPI into
# build/wheels/tools (requirements-wheels.txt); the log is build/wheels/build.log.
wheels:
	nice -n 10 bash scripts/build_wheels.sh

# Each wheel in a fresh venv of its Python: round trip of both packages, tests/python.
test-wheels: wheels
	nice -n 10 bash scripts/test_wheels.sh

# The cp311-abi3 wheel against the version-specific wheels of 3.11-3.13, side
# by side (timed and in callgrind's instruction counts).
bench-abi3: wheels
	bash scripts/bench_abi3.sh

# aarch64 wheels, cross-built the same way for the Pythons of the arm64 Debian
# roots that run them (3.9 bullseye, 3.11 bookworm, 3.13 trixie); the roots
# are made on first use in build/arm64-roots (debootstrap, qemu-user-static).
wheels-aarch64:
	WHEEL_ARCH=aarch64 nice -n 10 bash scripts/build_wheels.sh

# Each aarch64 wheel in a fresh venv inside its root, under qemu: the CRC-32C
# path taken, round trip of both packages, tests/python.
test-wheels-aarch64: wheels-aarch64
	WHEEL_ARCH=aarch64 nice -n 10 bash scripts/test_wheels.sh

sdist:
	bash scripts/build_sdist.sh

# The sdist built and installed into a fresh venv with libdeflate hidden from
# its build (PNG through Python's zlib module), then the round trips.
test-sdist:
	nice -n 10 bash scripts/build_sdist.sh --test

clean:
	rm -rf build dist
