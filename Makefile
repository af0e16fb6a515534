# `make test` sets up what is missing, builds the extension and the C++ tests in one build
# tree, and runs GoogleTest (through ctest) and pytest against that very build.
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)

.PHONY: all deps build test test-engine test-python demo clean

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

clean:
	rm -rf build
