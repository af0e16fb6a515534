# `make test` sets up what is missing, builds the extension and the C++ tests in one build
# tree, and runs GoogleTest (through ctest) and pytest against that very build.
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
PYENV = PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)

.PHONY: all deps build test test-engine test-python demo bench bench-deps bench-peers tsan-telemetry tsan-processor fuzz clean data data-deps train train-tune eval eval-deps eval-48k wheel test-wheel docs analysis-deps analysis-data train-analysis eval-analysis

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

test: build format-check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYENV) $(PYTHON) -m pytest tests/python -q

demo: build
	@$(PYENV) $(PYTHON) scripts/demo.py

# The wheel users get: built in an isolated environment from pyproject.toml's build requirements
# (release build, no test hooks, build tree in a temporary directory), then repaired by auditwheel
# so that it carries the shared libraries it links. CMAKE_ARGS reaches CMake as usual.
WHEEL_DIR ?= build/wheel
wheel: deps
	rm -rf $(WHEEL_DIR)
	CMAKE_ARGS="$(CMAKE_ARGS)" $(PYTHON) -m build --wheel --outdir $(WHEEL_DIR)/raw .
	$(PYTHON) -m auditwheel repair --wheel-dir $(WHEEL_DIR) $(WHEEL_DIR)/raw/*.whl
	rm -rf $(WHEEL_DIR)/raw

# That wheel in a fresh virtual environment, and the user-facing tests against it, run from a
# directory outside the source tree so that nothing of the checkout can be imported.
WHEEL_VENV ?= build/wheel-venv
test-wheel: wheel
	rm -rf $(WHEEL_VENV)
	$(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install -q --disable-pip-version-check $(WHEEL_DIR)/*.whl pytest mypy
	cd "$$(mktemp -d)" && $(CURDIR)/$(WHEEL_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	  -c $(CURDIR)/tests/installed/pytest.ini --rootdir . $(CURDIR)/tests/installed

# The API reference (pdoc) from the docstrings and the stubs, into build/docs; warnings fail.
docs: build
	$(PYENV) $(PYTHON) scripts/docs.py build/docs

# Benchmarks build in their own tree, optimised, outside the test build.
bench-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --bench

bench: bench-deps
	@cmake -S . -B build/bench -G Ninja -DZOR_BUILD_BENCH=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/bench -j $(JOBS)

# The engine against ONNX Runtime per frame on the same weights, with the default kernels and
# with the AVX2 ones; PEERS_ARGS passes options (--preset, --rounds, --callgrind FRAMES).
PEERS_ARGS ?= --callgrind 20
bench-peers: bench
	PYTHONPATH=$(CURDIR) $(PYTHON) bench/onnx_peers.py $(PEERS_ARGS)
	ZOR_RAVLET_MAX_ISA=avx2 PYTHONPATH=$(CURDIR) $(PYTHON) bench/onnx_peers.py $(PEERS_ARGS)

# Training and evaluation data, made here from packaged voices, recordings and sounds; never
# committed. The synthetic voices are rendered once into $(DATA_DIR)/tts; training mixes speech,
# rooms, noise and devices afresh at every step from them and the recorded pools, and the two
# held-out sets are written once: heldout (all held-out speakers, synthetic and recorded) and
# heldout-real (recorded speech only). See docs/data.md.
DATA_DIR ?= build/data
DATA_SEED ?= 1
DATA_RATE ?= 16000
DATA_TTS_TRAIN ?= 2000
DATA_TTS_EVAL ?= 200
DATA_HELDOUT_COUNT ?= 200
DATA_JOBS ?= $(JOBS)
DATAGEN = PYTHONPATH=$(CURDIR) $(PYTHON) -m modelkit.datagen

data-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --data

$(DATA_DIR)/tts/train/manifest.json:
	$(DATAGEN) --out $(DATA_DIR)/tts --split train --count $(DATA_TTS_TRAIN) --seed 11 --rate $(DATA_RATE) --noise-types white --jobs $(DATA_JOBS) --overwrite
$(DATA_DIR)/tts/eval/manifest.json:
	$(DATAGEN) --out $(DATA_DIR)/tts --split eval --count $(DATA_TTS_EVAL) --seed 11 --rate $(DATA_RATE) --noise-types white --jobs $(DATA_JOBS) --overwrite
$(DATA_DIR)/heldout/manifest.json: $(DATA_DIR)/tts/eval/manifest.json
	$(DATAGEN) mix --out $(DATA_DIR)/heldout --split eval --count $(DATA_HELDOUT_COUNT) --seed $(DATA_SEED) --rate $(DATA_RATE) --tts $(DATA_DIR)/tts --cache $(DATA_DIR)/cache
$(DATA_DIR)/heldout-real/manifest.json:
	$(DATAGEN) mix --out $(DATA_DIR)/heldout-real --split eval --count $(DATA_HELDOUT_COUNT) --seed $(DATA_SEED) --rate $(DATA_RATE) --real-only --name real --cache $(DATA_DIR)/cache

# Full-band material for the 48 kHz check: recorded speech only (the recordings are 44.1 kHz).
$(DATA_DIR)/heldout-real-48k/manifest.json:
	$(DATAGEN) mix --out $(DATA_DIR)/heldout-real-48k --split eval --count 50 --seed $(DATA_SEED) --rate 48000 --real-only --name real48 --cache $(DATA_DIR)/cache

data: data-deps $(DATA_DIR)/tts/train/manifest.json $(DATA_DIR)/tts/eval/manifest.json $(DATA_DIR)/heldout/manifest.json $(DATA_DIR)/heldout-real/manifest.json

# Training of the default model (CPU, one PyTorch thread; never run by CI). Each call resumes
# from TRAIN_CHECKPOINT (committed, a few MB) and stops cleanly after TRAIN_MINUTES, writing the
# checkpoint back and exporting the best weights to $(TRAIN_DIR); copy that file to
# zor_enhance/models/ to ship it.
TRAIN_DIR ?= build/train
TRAIN_MINUTES ?= 60
TRAIN_SIZE ?= B
TRAIN_CHECKPOINT ?= modelkit/checkpoints/fastenhancer-$(shell echo $(TRAIN_SIZE) | tr A-Z a-z).pt
TRAIN_ARGS ?=
train: data
	PYTHONPATH=$(CURDIR) $(PYTHON) -m modelkit.train --data $(DATA_DIR) --out $(TRAIN_DIR) --size $(TRAIN_SIZE) --checkpoint $(TRAIN_CHECKPOINT) --minutes $(TRAIN_MINUTES) $(TRAIN_ARGS)

# The shipped weights: a 1200-step fine-tune that begins from TRAIN_CHECKPOINT's latest weights
# (when TUNE_CHECKPOINT does not exist yet) with residual noise weighed four times in the
# magnitude loss, drawing its own mixtures (seed 2). Resumable like `train`; exports the last
# weights to $(TUNE_DIR).
TUNE_DIR ?= build/train-tune
TUNE_CHECKPOINT ?= modelkit/checkpoints/fastenhancer-b-tune.pt
TUNE_ARGS ?= --seed 2 --overshoot 4 --lr 1e-3 --warmup-steps 50 --total-steps 1200 --steps 1200 --validate-every 300 --last
train-tune: data
	PYTHONPATH=$(CURDIR) $(PYTHON) -m modelkit.train --data $(DATA_DIR) --out $(TUNE_DIR) --size B --checkpoint $(TUNE_CHECKPOINT) --start-from $(TRAIN_CHECKPOINT) --minutes $(TRAIN_MINUTES) $(TUNE_ARGS)

# A model against RNNoise on both held-out sets: PESQ, STOI, SI-SDR, DNSMOS P.835, CPU time;
# per noise category and SNR band, paired differences, spectrogram pictures. EVAL_MODEL
# defaults to the bundled model.
EVAL_MODEL ?=
EVAL_OUT ?= build/quality
# EVAL_ARGS passes options on, e.g. --limit 30 on a busy machine.
EVAL_ARGS ?=
eval-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --eval

eval: build eval-deps
	@test -f $(DATA_DIR)/heldout/manifest.json -a -f $(DATA_DIR)/heldout-real/manifest.json || $(MAKE) data
	$(PYENV) $(PYTHON) bench/quality_eval.py --data $(DATA_DIR)/heldout --out $(EVAL_OUT)/heldout $(if $(EVAL_MODEL),--model $(EVAL_MODEL)) $(EVAL_ARGS)
	$(PYENV) $(PYTHON) bench/quality_eval.py --data $(DATA_DIR)/heldout-real --out $(EVAL_OUT)/heldout-real $(if $(EVAL_MODEL),--model $(EVAL_MODEL)) $(EVAL_ARGS)

# What a 16 kHz model costs on 48 kHz input: the same comparison on full-band recordings, with
# the energy above 8 kHz against the clean target.
eval-48k: build eval-deps
	@test -f $(DATA_DIR)/heldout-real-48k/manifest.json || $(MAKE) $(DATA_DIR)/heldout-real-48k/manifest.json
	$(PYENV) $(PYTHON) bench/quality_eval.py --data $(DATA_DIR)/heldout-real-48k --out $(EVAL_OUT)/heldout-real-48k $(if $(EVAL_MODEL),--model $(EVAL_MODEL)) $(EVAL_ARGS)

# The bundled analysis model: generated speech (train and held-out splits), image-source rooms and
# codec renderings per split, then ObservabilityUnet trained on fresh degradations with known
# labels in every epoch for ANALYSIS_MINUTES per run, resuming from the committed checkpoint, one
# PyTorch thread plus one process that degrades, niced. The model file goes to zor_enhance/models/.
ANALYSIS_DIR ?= build/analysis
ANALYSIS_SEED ?= 21
ANALYSIS_TRAIN_COUNT ?= 3000
ANALYSIS_EVAL_COUNT ?= 480
ANALYSIS_MINUTES ?= 30
ANALYSIS_LR ?= 1e-3
ANALYSIS_WORKERS ?= 1
ANALYSIS_CHECKPOINT ?= modelkit/checkpoints/analysis-unet.pt
ANALYSIS_MODEL ?= zor_enhance/models/observability-unet-analysis.zormodel
ANALYSIS = PYTHONPATH=$(CURDIR) nice -n 5 $(PYTHON) -m modelkit.train_analysis

analysis-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --analysis

$(ANALYSIS_DIR)/speech/%/manifest.json:
	$(MAKE) analysis-deps
	PYTHONPATH=$(CURDIR) nice -n 10 $(PYTHON) -m modelkit.datagen --out $(ANALYSIS_DIR)/speech --split $* --count $(if $(filter eval,$*),$(ANALYSIS_EVAL_COUNT),$(ANALYSIS_TRAIN_COUNT)) --seed $(ANALYSIS_SEED) --seconds 5 --jobs 1 --overwrite --quiet

$(ANALYSIS_DIR)/cache/%.npz: $(ANALYSIS_DIR)/speech/%/manifest.json
	$(ANALYSIS) cache --speech $(ANALYSIS_DIR)/speech --split $* --out $(ANALYSIS_DIR)/cache --seed $(ANALYSIS_SEED) --jobs $(JOBS)

analysis-data: $(ANALYSIS_DIR)/cache/train.npz $(ANALYSIS_DIR)/cache/eval.npz

train-analysis: analysis-data
	$(ANALYSIS) train --cache $(ANALYSIS_DIR)/cache --checkpoint $(ANALYSIS_CHECKPOINT) --out $(ANALYSIS_MODEL) --minutes $(ANALYSIS_MINUTES) --lr $(ANALYSIS_LR) --workers $(ANALYSIS_WORKERS)

# The bundled analysis model on the held-out split beside DNSMOS and PLCMOS (docs/quality.md).
eval-analysis: build analysis-data
	$(PYENV) nice -n 10 $(PYTHON) bench/analysis_eval.py --cache $(ANALYSIS_DIR)/cache/eval.npz --peers-cache $(ANALYSIS_DIR)/peers.json --out build/analysis-quality.json

# The telemetry hand-over under ThreadSanitizer: a writer publishing tens of millions of records
# while a reader collects. Its own build tree and test binary.
TSAN_FLAGS = -fsanitize=thread -g -O1
tsan-telemetry: deps
	@cmake -S . -B build/tsan -G Ninja -DZOR_TELEMETRY_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/tsan -j $(JOBS) --target zor_telemetry_tsan_tests
	ZOR_TELEMETRY_STRESS_RECORDS=$${ZOR_TELEMETRY_STRESS_RECORDS:-20000000} TSAN_OPTIONS=halt_on_error=1 \
	  build/tsan/telemetry/zor_telemetry_tsan_tests

# The processing path under ThreadSanitizer: a million process calls while another thread
# changes parameters and requests resets through the contexts, and a million collector calls
# while another thread analyses. Its own build tree.
tsan-processor: deps
	@cmake -S . -B build/tsan-processor -G Ninja -DZOR_PROCESSOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build build/tsan-processor -j $(JOBS) --target zor_processor_tsan_tests
	ZOR_PROCESSOR_STRESS_CALLS=$${ZOR_PROCESSOR_STRESS_CALLS:-1000000} ZOR_ANALYSIS_STRESS_CALLS=$${ZOR_ANALYSIS_STRESS_CALLS:-1000000} TSAN_OPTIONS=halt_on_error=1 \
	  build/tsan-processor/engine/processor/zor_processor_tsan_tests

# Style: clang-format (.clang-format) for C++, ruff (pyproject.toml) for Python, over the files
# git tracks. `make format` rewrites them; `make format-check` only checks, in seconds, no build.
CXX_SOURCES = git ls-files -z '*.cpp' '*.h'
.PHONY: format format-check format-deps

format-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --format

format: format-deps
	$(CXX_SOURCES) | xargs -0 clang-format -i --style=file
	$(PYTHON) -m ruff format .
	$(PYTHON) -m ruff check --fix .

format-check: format-deps
	$(CXX_SOURCES) | xargs -0 clang-format --dry-run --Werror --style=file
	$(PYTHON) -m ruff format --check .
	$(PYTHON) -m ruff check .

# The model fuzz target (clang libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# its own build tree: model images through load, processor creation and a few audio blocks,
# with the checksums kept right by the mutator. `make fuzz` runs niced for FUZZ_SECONDS; the
# corpus stays in build/fuzz/corpus, a crashing input lands in build/fuzz/crashes (keep it in
# tests/fuzz/regressions, which every test build replays). `make fuzz-smoke` is the short run
# of CI: the regression files through the fuzz build, then FUZZ_SMOKE_SECONDS of fuzzing from
# the seeds alone; any crash, leak, timeout or sanitizer report fails it and leaves the input in
# build/fuzz/smoke/crashes (also printed, compressed, to the log).
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 90
FUZZ_JOBS ?= 1
FUZZ_NICE ?= 19
FUZZ_ARGS ?=
FUZZ_DIR ?= build/fuzz
FUZZ_SMOKE = $(FUZZ_DIR)/smoke
# Optimised as a release build (the sanitizers check the same at -O2) with line tables only: file
# and line in every report, and a build from scratch that CI can afford.
FUZZ_OPT = -O2 -gline-tables-only
# clang 14 compiles C++20 coroutines but does not announce them, so Asio's awaitables (the
# telemetry client, linked but not run here) are switched on by hand.
FUZZ_COROUTINES = -D__cpp_impl_coroutine=201902L -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
FUZZ_FLAGS = -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer $(FUZZ_COROUTINES)
FUZZ_BIN = $(FUZZ_DIR)/tests/fuzz/zor_model_fuzz
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_LIMITS = -rss_limit_mb=3072 -malloc_limit_mb=1024 -timeout=60
.PHONY: fuzz-build fuzz-smoke
fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZOR_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(FUZZ_OPT)" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(FUZZ_OPT)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_ARGS) >/dev/null
	nice -n $(FUZZ_NICE) cmake --build $(FUZZ_DIR) -j $(JOBS) --target zor_model_fuzz
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	@PYTHONPATH=$(CURDIR) $(PYTHON) tests/fuzz/make_seeds.py $(FUZZ_DIR)/seeds

fuzz: fuzz-build
	$(FUZZ_ENV) nice -n $(FUZZ_NICE) $(FUZZ_BIN) $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds \
	  tests/fuzz/regressions -max_total_time=$(FUZZ_SECONDS) $(FUZZ_LIMITS) \
	  -artifact_prefix=$(FUZZ_DIR)/crashes/ -print_final_stats=1 \
	  $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS)) $(FUZZ_ARGS)

fuzz-smoke: FUZZ_NICE = 0
fuzz-smoke: fuzz-build
	@rm -rf $(FUZZ_SMOKE) && mkdir -p $(FUZZ_SMOKE)/corpus $(FUZZ_SMOKE)/crashes
	$(FUZZ_ENV) $(FUZZ_BIN) $(FUZZ_LIMITS) -artifact_prefix=$(FUZZ_SMOKE)/crashes/ tests/fuzz/regressions/* \
	  || { bash tests/fuzz/show_crashes.sh $(FUZZ_SMOKE)/crashes; exit 1; }
	$(FUZZ_ENV) $(FUZZ_BIN) $(FUZZ_SMOKE)/corpus $(FUZZ_DIR)/seeds tests/fuzz/regressions \
	  -max_total_time=$(FUZZ_SMOKE_SECONDS) $(FUZZ_LIMITS) -artifact_prefix=$(FUZZ_SMOKE)/crashes/ \
	  -print_final_stats=1 $(FUZZ_ARGS) || { bash tests/fuzz/show_crashes.sh $(FUZZ_SMOKE)/crashes; exit 1; }

clean:
	rm -rf build

# The voice-activity detector: trained here on one thread from the same pools as the enhancement
# model (tts clips, recorded speech and noise; docs/data.md), resuming from VAD_CHECKPOINT until
# its step horizon or VAD_MINUTES; the export tunes the decision defaults on validation mixtures
# and the model is copied into the package, the tuning's record beside the checkpoint. eval-vad
# sets it beside Silero VAD and WebRTC VAD on the held-out speakers and noises and measures its
# segment boundaries (docs/quality.md).
VAD_CHECKPOINT ?= modelkit/checkpoints/dfn-vad-small.pt
VAD_MINUTES ?= 60
VAD_OUT ?= build/train-vad
VAD_MODEL ?=
VAD_EVAL_OUT ?= build/vad-eval
.PHONY: train-vad eval-vad vad-deps

vad-deps:
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --data
	@PYTHON=$(PYTHON) bash scripts/setup-deps.sh --vad

train-vad: data-deps $(DATA_DIR)/tts/train/manifest.json
	PYTHONPATH=$(CURDIR) nice -n 10 $(PYTHON) -m modelkit.train_vad --data $(DATA_DIR) --checkpoint $(VAD_CHECKPOINT) --out $(VAD_OUT) --minutes $(VAD_MINUTES) --threads 1 $(VAD_ARGS)
	cp $(VAD_OUT)/dfn-vad-small.zormodel zor_enhance/models/dfn-vad-small.zormodel
	cp $(VAD_OUT)/defaults.json $(VAD_CHECKPOINT:.pt=.defaults.json)

eval-vad: build vad-deps $(DATA_DIR)/tts/eval/manifest.json
	$(PYENV) $(PYTHON) bench/vad_eval.py --data $(DATA_DIR) --out $(VAD_EVAL_OUT) $(if $(VAD_MODEL),--model $(VAD_MODEL))
	$(PYENV) $(PYTHON) bench/vad_boundaries.py --data $(DATA_DIR) --out $(VAD_EVAL_OUT)/boundaries.json $(if $(VAD_MODEL),--model $(VAD_MODEL))
