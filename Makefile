# `make test` sets up what is missing, builds the extension and the C++ tests in one build
# tree, and runs GoogleTest (through ctest) and pytest against that very build.
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)

.PHONY: all deps build test test-engine test-python demo bench clean

all: build

deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZOR_BUILD_TESTS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-engine: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# pytest's exit code 5 means it collected nothing; that is a failure of the suite here too.
test-python: build
	$(PYENV) $(PYTHON) -m pytest tests/python -q

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYENV) $(PYTHON) -m pytest tests/python -q

demo: build
	@$(PYENV) $(PYTHON) scripts/demo.py

# Benchmarks build in their own tree, optimised, outside the test build.
bench: deps
	@cmake -S . -B build/bench -G Ninja -DZOR_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
