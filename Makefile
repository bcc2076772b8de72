# The project's commands. CI (.ci/run) runs `make test`, `make demo` and `make bench-quick`.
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

.PHONY: all build test demo bench bench-quick clean sanitize install-check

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
	# mitiq 1.1.0 declares numpy<2.3 and cirq-core<1.7 against the locks' pins; its readout, folding,
	# extrapolation and PEC calls run on them, so it is installed beside the locks without its resolver
	$(VPY) -m pip install --quiet --no-deps mitiq==1.1.0 tabulate $(QUIET_PIP)
	# qiskit-experiments' resolver would pull the IBM runtime client and move python-dateutil past the
	# lock; its LocalReadoutMitigator needs only these beside the locks
	$(VPY) -m pip install --quiet --no-deps qiskit-experiments==0.14.2 lmfit==1.3.4 uncertainties==3.2.3 \
	  asteval==1.0.10 $(QUIET_PIP)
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
	$(VPY) examples/train_demo.py

bench: build $(VENV)/.bench-installed
	$(VPY) benchmarks/run.py

# pip install ".[all]" into a fresh virtual environment, then every module imported and the demo run there
install-check: | $(VPY)
	$(VPY) tests/support/install_check.py

# every benchmark at its smallest size, with its agreement checks: seconds per script
bench-quick: build $(VENV)/.bench-installed
	$(VPY) benchmarks/run.py --quick

# AddressSanitizer + UndefinedBehaviorSanitizer build in its own folder, and the
# whole suite against it. The host is not built with the sanitizers, so their
# runtimes are preloaded; the host's own allocator is bypassed so ASan sees
# every allocation. Leaks are not checked: the host keeps much alive at exit.
# Any report stops the run; abort_on_error lets pytest's faulthandler print the
# test that was running. Stack use after return (coroutines, closures) and the
# order of namespace-scope initialisers are checked too.
SAN_BUILD := build-sanitize
SAN_CC    ?= gcc
SAN_PYTEST_ARGS ?= -q tests
UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1:abort_on_error=1
ASAN_OPTIONS  ?= detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1

$(SAN_BUILD)/build.ninja: | $(VENV)/.lock-installed
	$(VENV)/bin/cmake -S . -B $(SAN_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DKORVID_BUILD_TESTS=ON -DKORVID_SANITIZE=ON

sanitize: $(VENV)/.lock-installed $(SAN_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(SAN_BUILD) -j $(JOBS)
	LD_PRELOAD="$$($(SAN_CC) -print-file-name=libasan.so) $$($(SAN_CC) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS="$(ASAN_OPTIONS)" UBSAN_OPTIONS="$(UBSAN_OPTIONS)" PYTHONMALLOC=malloc KORVID_SANITIZED=1 \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/python:$(CURDIR)/$(SAN_BUILD)/tests \
	  $(VPY) -m pytest $(SAN_PYTEST_ARGS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
