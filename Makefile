# The project's entry points: `make demo` and `make test` set up everything
# they need (Debian packages, a virtual environment in .venv) on a fresh machine.
PYTHON3 ?= python3
VENV    := .venv
PY      := $(VENV)/bin/python
CPP_BUILD := build/cpp

.PHONY: all demo test test-cpp test-asan test-python test-fuzz install sysdeps cpp bench fuzz clean \
        wheels test-wheels sdist test-sdist

all: test

sysdeps:
	@bash scripts/install_sysdeps.sh

$(VENV)/.stamp: requirements-dev.txt
	$(PYTHON3) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

# Builds the extension and installs it into the virtual environment.
install: venv
	$(PY) -m pip install -q --no-build-isolation .

cpp: sysdeps
	cmake -S . -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(CPP_BUILD) -j2

test-cpp: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: sysdeps
	cmake -S . -B build/cpp-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOTWICK_SANITIZE=ON
	cmake --build build/cpp-asan -j2
	ctest --test-dir build/cpp-asan --output-on-failure

PYTEST_DIRS := $(wildcard tests/python tests/interop tests/robustness tests/tb)
test-python: install
	$(PY) -m pytest -q $(PYTEST_DIRS)

# Short fuzzing runs (the long ones: `make fuzz FUZZ_SECONDS=1800`).
FUZZ_SECONDS ?= 30
test-fuzz:
	@if [ -x scripts/fuzz.sh ]; then FUZZ_SECONDS=30 scripts/fuzz.sh; fi

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

bench: install
	@if [ -x scripts/bench.sh ]; then scripts/bench.sh; fi

test: test-cpp test-asan test-python test-fuzz

demo: install
	@if [ -f examples/demo.py ]; then $(PY) examples/demo.py; else echo "the demo arrives with the Python module"; fi

# The distribution, apart from `make test`: manylinux2014 wheels for CPython
# 3.9-3.13 (pyenv's) and the sdist, in dist/. Their tools come from PyPI into
# build/wheels/tools (requirements-wheels.txt); the log is build/wheels/build.log.
wheels:
	nice -n 10 bash scripts/build_wheels.sh

# Each wheel in a fresh venv of its Python: round trip, tests/python, tests/tb.
test-wheels: wheels
	nice -n 10 bash scripts/test_wheels.sh

sdist:
	bash scripts/build_sdist.sh

# The sdist built and installed into a fresh venv, then a round trip.
test-sdist:
	nice -n 10 bash scripts/build_sdist.sh --test

clean:
	rm -rf build dist
