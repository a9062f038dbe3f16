# The project's entry points: `make demo` and `make test` set up everything
# they need (Debian packages, a virtual environment in .venv) on a fresh machine.
PYTHON3 ?= python3
VENV    := .venv
PY      := $(VENV)/bin/python
CPP_BUILD := build/cpp

.PHONY: all demo test test-cpp test-python install sysdeps cpp bench clean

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

test-python: install
	@if ls tests/python/test_*.py >/dev/null 2>&1; then $(PY) -m pytest -q tests/python; fi

test: test-cpp test-python

demo: install
	@if [ -f examples/demo.py ]; then $(PY) examples/demo.py; else echo "the demo arrives with the Python module"; fi

clean:
	rm -rf build
