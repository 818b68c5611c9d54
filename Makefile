# make demo  : start the local services and drive every capability end to end
# make test  : build (with the C++ tests) and run every test
# Both set up everything on a fresh machine: system packages, .venv, the build.
SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/pkg
ASAN_BUILD := build/asan
PIP_BUILD_FLAGS := --no-build-isolation -q -Cbuild-dir=$(BUILD) -Ccmake.define.ORVIK_BUILD_TESTS=ON
export PYTHONPATH := $(CURDIR)/local

.PHONY: setup install demo test test-cpp test-py test-asan bench clean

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

clean:
	rm -rf build
