# The project's commands. `make test` is the one CI runs.
PYTHON ?= python3.11
VENV   := .venv
VPY    := $(VENV)/bin/python
BUILD  := build
JOBS   ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)/$(BUILD)/tests
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
# pip notes each configured index folder that a package is missing from; that is noise here
QUIET_PIP := 2>&1 | { grep -v '^WARNING: Location ' || true; }

.PHONY: all build test demo bench clean

all: build

$(VPY):
	$(PYTHON) -m venv $(VENV)

$(VENV)/.lock-installed: requirements.lock | $(VPY)
	$(VPY) -m pip install --quiet --upgrade "pip>=24" $(QUIET_PIP)
	$(VPY) -m pip install --quiet -r requirements.lock $(QUIET_PIP)
	$(VPY) -c "import numpy, cirq, qiskit, pennylane, tensorflow, torch"
	touch $@

$(VENV)/.bench-installed: requirements-bench.lock $(VENV)/.lock-installed
	$(VPY) -m pip install --quiet -r requirements-bench.lock $(QUIET_PIP)
	touch $@

$(BUILD)/build.ninja: | $(VENV)/.lock-installed
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DKORVID_BUILD_TESTS=ON

build: $(VENV)/.lock-installed $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test: build
	$(VPY) -m pytest -q tests

demo: build
	$(VPY) examples/demo.py

bench: build $(VENV)/.bench-installed
	$(VPY) benchmarks/run.py

clean:
	rm -rf $(BUILD)
