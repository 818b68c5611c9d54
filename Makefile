# make demo  : start the local services and drive every capability end to end
# make test  : build (with the C++ tests) and run every test
# make fuzz  : every decoder under libFuzzer (clang), 10 million runs per target
# make wheel : a self-contained manylinux wheel in build/dist; make test-wheel tests it
# Both set up everything on a fresh machine: system packages, .venv, the build.
SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/pkg
ASAN_BUILD := build/asan
PIP_BUILD_FLAGS := --no-build-isolation -q -Cbuild-dir=$(BUILD) -Ccmake.define.ORVIK_BUILD_TESTS=ON
WHEEL_BUILD := build/wheel
DIST := build/dist
# The wheel's own build: a minimal static libcurl, OpenSSL and zlib linked in.
WHEEL_BUILD_FLAGS := --no-build-isolation -q -Cbuild-dir=$(WHEEL_BUILD) \
  -Ccmake.define.ORVIK_BUNDLED_CURL=ON -Ccmake.define.ORVIK_STATIC_DEPS=ON
export PYTHONPATH := $(CURDIR)/local

.PHONY: setup install demo test test-cpp test-py test-asan bench fuzz wheel test-wheel clean

setup: $(VENV)/.ready

$(VENV)/.ready: scripts/setup-system.sh requirements-dev.txt
	bash scripts/setup-system.sh
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

install: setup
	$(PY) -m pip install $(PIP_BUILD_FLAGS) --disable-pip-version-check .

test: install
	cd $(BUILD) && ctest --output-on-failure -j2
	$(PY) -m pytest -q tests

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) bench/run_all.py

# Same suite under AddressSanitizer and UndefinedBehaviorSanitizer, from a
# separate build tree that the tests import through PYTHONPATH.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON \
	  -DORVIK_BUILD_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j2
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/stage:$(CURDIR)/local $(PY) -m pytest -q -p no:cacheprovider tests

# Each decoder that reads network or file bytes under libFuzzer with ASan and
# UBSan, from a clang-only build tree of its own (fuzz/CMakeLists.txt):
# FUZZ_RUNS executions per target, or at most FUZZ_SECONDS each when set
# (times per target: fuzz/README.md).
FUZZ_BUILD := build/fuzz
FUZZ_RUNS ?= 10000000
FUZZ_SECONDS ?= 0
fuzz: setup
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	cmake --build $(FUZZ_BUILD)
	FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(CURDIR)/$(FUZZ_BUILD) fuzz/run.sh

# The same build as `pip install .`, then auditwheel copies in the shared
# libraries outside the manylinux policy, strips them and points the
# extension's RPATH at them.
wheel: setup
	rm -rf $(DIST) && mkdir -p $(DIST)/raw
	$(PY) -m pip wheel $(WHEEL_BUILD_FLAGS) --no-deps --disable-pip-version-check -w $(DIST)/raw .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --strip -w $(DIST) $(DIST)/raw/*.whl
	$(PY) scripts/wheel_report.py $(DIST)/*.whl

# Installs the repaired wheel into a fresh virtualenv and runs it against the
# local services (minutes: a whole wheel build, so not part of `make test`).
test-wheel: wheel
	ORVIK_WHEEL="$$(ls $(DIST)/*.whl)" $(PY) -m pytest -q --confcutdir=tests/wheel tests/wheel

clean:
	rm -rf build
