import inspect
import os
import pathlib
import threading

import numpy as np
import pytest
import zor_sdk
from zor_sdk import Model, ProcessorConfig

import modelkit
from modelkit import examples as E
from modelkit import records as R
from modelkit.broken import all_cases

try:
    import zor_sdk_testing as hooks
except ImportError:  # a build without the test hooks
    hooks = None
needs_hooks = pytest.mark.skipif(hooks is None, reason="needs a test build of zor_sdk")

EXCEPTIONS = {
    100: (
        zor_sdk.ModelInvalidError,
        "The model file is invalid or corrupted. Verify the file is correct.",
    ),
    101: (
        zor_sdk.ModelVersionUnsupportedError,
        "The model file version is not compatible with this SDK version.",
    ),
    103: (
        zor_sdk.FileSystemError,
        "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    ),
}


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    files = {}
    for name, (status, kind, build) in all_cases().items():
        path = root / f"{name}.zormodel"
        path.write_bytes(build())
        files[name] = (path, status, kind)
    return files


def expect_load_error(path, status):
    cls, message = EXCEPTIONS[status]
    with pytest.raises(cls) as info:
        Model.from_file(path)
    assert info.value.message == message and str(info.value) == message


@pytest.mark.parametrize("name", list(all_cases()))
def test_load_outcome(model_files, name):
    path, status, _ = model_files[name]
    live = hooks.live_mappings() if hooks else None
    if status == 0:
        assert isinstance(Model.from_file(path), Model)
    else:
        expect_load_error(path, status)
    if hooks:
        # A failed load leaves nothing mapped; a successful one is gone with its Model.
        assert hooks.live_mappings() == live


def test_modelkit_reader_agrees_with_the_table(model_files):
    for name, (path, status, kind) in model_files.items():
        try:
            modelkit.read_container(path.read_bytes())
            got = None
        except modelkit.ContainerError as e:
            got = e.kind
        assert got == kind, name


def test_path_forms(model_files, tmp_path):
    path = model_files["fast-enhancer"][0]
    assert Model.from_file(pathlib.Path(path)).get_id() == Model.from_file(str(path)).get_id()
    with pytest.raises(TypeError, match="path"):
        Model.from_file(os.fsencode(path))
    with pytest.raises(TypeError, match="path"):
        Model.from_file(17)
    expect_load_error(tmp_path / "missing.zormodel", 103)
    expect_load_error(tmp_path, 103)  # a directory cannot be mapped
    # Undecodable file-name bytes reach the engine as U+FFFD, so the file is not found.
    odd = tmp_path / os.fsdecode(b"model-\xff.zormodel")
    odd.write_bytes(path.read_bytes())
    expect_load_error(odd, 103)
    (tmp_path / "model-\ufffd.zormodel").write_bytes(path.read_bytes())
    assert Model.from_file(odd).get_id() == "test-model"


def test_nul_in_path_is_an_internal_fault(tmp_path):
    with pytest.raises(BaseException) as info:
        Model.from_file(str(tmp_path) + "/a\0b")
    assert not isinstance(info.value, Exception)
    assert "NUL" in str(info.value)


def test_model_is_not_instantiable():
    with pytest.raises(TypeError):
        Model()


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("rates")

    def load(name, metadata):
        path = root / f"{name}.zormodel"
        modelkit.save(E.model(R.Passthrough(), metadata, model_id=name), path)
        return Model.from_file(path)

    return {
        "48k": load("48k", E.enhancement(E.stft(48000, 960, 480))),
        "16k": load("16k", E.enhancement(E.stft(16000, 320, 160))),
        "legacy": load("legacy", R.LegacyEnhancement()),
    }


@pytest.mark.parametrize(
    "model,rate,expected",
    [
        ("48k", 48000, 480),
        ("48k", 16000, 160),
        ("48k", 44100, 441),
        ("48k", 22050, 220),
        ("48k", 0, 0),
        ("16k", 48000, 480),
        ("16k", 44100, 441),
        ("16k", 16000, 160),
        ("legacy", 48000, 480),
        ("legacy", 16000, 160),
        ("legacy", 4294967295, 42949672),
    ],
)
def test_optimal_block_size(models, model, rate, expected):
    assert models[model].get_optimal_block_size(rate) == expected
    assert models[model].get_optimal_block_size(sample_rate=rate) == expected


def test_model_queries(models):
    assert models["legacy"].get_optimal_sample_rate() == 48000
    assert models["16k"].get_optimal_sample_rate() == 16000
    assert models["16k"].get_id() == "16k"
    with pytest.raises(OverflowError, match="sample_rate"):
        models["16k"].get_optimal_block_size(-1)
    with pytest.raises(OverflowError, match="sample_rate"):
        models["16k"].get_optimal_block_size(2**32)
    with pytest.raises(TypeError, match="sample_rate"):
        models["16k"].get_optimal_block_size(16000.0)


def test_models_are_shared_across_threads(models):
    m = models["48k"]
    results = []

    def worker():
        for _ in range(200):
            results.append((m.get_optimal_block_size(16000), m.get_id()))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) == {(160, "48k")}


def test_signatures_and_docs(models):
    assert str(inspect.signature(Model.from_file)) == "(path)"
    assert str(inspect.signature(models["16k"].get_optimal_block_size)) == "(sample_rate)"
    assert str(inspect.signature(models["16k"].get_id)) == "()"
    assert (
        str(inspect.signature(ProcessorConfig))
        == "(sample_rate, block_size, variable_block_size=False)"
    )
    assert (
        str(inspect.signature(ProcessorConfig.optimal))
        == "(model, sample_rate=None, block_size=None, variable_block_size=False)"
    )
    assert ProcessorConfig.__doc__ == (
        "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
        "and Collector.initialize().\n\n"
        "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
        "to match your audio stream."
    )
    assert ProcessorConfig.sample_rate.__doc__ == "Sample rate in Hz (8000 - 192000)"
    assert ProcessorConfig.block_size.__doc__ == (
        "Number of samples provided to each processing call.\n"
        "Note that using a non-optimal block size increases latency."
    )
    assert Model.__doc__.startswith("High-level wrapper for a Velmora model.")


# ---- ProcessorConfig --------------------------------------------------------------------------


def test_config_construction():
    c = ProcessorConfig(48000, 480)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (48000, 480, False)
    c = ProcessorConfig(sample_rate=7, block_size=0, variable_block_size=True)  # no range check
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (7, 0, True)
    assert ProcessorConfig(4294967295, 2**64 - 1).block_size == 2**64 - 1


@pytest.mark.parametrize(
    "args,error,arg",
    [
        ((48000, 480, 1), TypeError, "variable_block_size"),
        ((-1, 480), OverflowError, "sample_rate"),
        ((2**32, 480), OverflowError, "sample_rate"),
        ((48000, -1), OverflowError, "block_size"),
        ((48000, 2**64), OverflowError, "block_size"),
        ((48000.0, 480), TypeError, "sample_rate"),
        (("48000", 480), TypeError, "sample_rate"),
    ],
)
def test_config_conversion_errors(args, error, arg):
    with pytest.raises(error, match=arg):
        ProcessorConfig(*args)


def test_config_assignment():
    c = ProcessorConfig(48000, 480)
    c.sample_rate, c.block_size, c.variable_block_size = 16000, 2**64 - 1, True
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (16000, 2**64 - 1, True)
    for attr, value, error in [
        ("sample_rate", 2**32, OverflowError),
        ("block_size", -1, OverflowError),
        ("variable_block_size", 0, TypeError),
        ("sample_rate", None, TypeError),
    ]:
        with pytest.raises(error, match=attr):
            setattr(c, attr, value)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (16000, 2**64 - 1, True)
    for attr in ("sample_rate", "block_size", "variable_block_size"):
        with pytest.raises(AttributeError):
            delattr(c, attr)
    with pytest.raises(AttributeError):
        c.channels = 1


def test_config_repr():
    assert (
        repr(ProcessorConfig(48000, 480))
        == "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    )
    assert repr(ProcessorConfig(16000, 160, True)).endswith("variable_block_size=true)")


def test_config_has_identity_equality_only():
    assert ProcessorConfig(48000, 480) != ProcessorConfig(48000, 480)


def test_optimal(models):
    m = models["48k"]
    assert (
        repr(ProcessorConfig.optimal(m))
        == "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    )
    c = ProcessorConfig.optimal(m, sample_rate=44100)
    assert (c.sample_rate, c.block_size) == (44100, 441)
    c = ProcessorConfig.optimal(m, block_size=512)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (48000, 512, False)
    c = ProcessorConfig.optimal(m, None, None, True)
    assert (c.sample_rate, c.block_size, c.variable_block_size) == (48000, 480, True)
    assert ProcessorConfig.optimal(models["legacy"], sample_rate=16000).block_size == 160
    with pytest.raises(TypeError, match="model"):
        ProcessorConfig.optimal("model.zormodel")
    with pytest.raises(TypeError, match="variable_block_size"):
        ProcessorConfig.optimal(m, variable_block_size=1)
    with pytest.raises(OverflowError, match="sample_rate"):
        ProcessorConfig.optimal(m, sample_rate=-1)


# ---- The engine's decoding against modelkit's ---------------------------------------------------


def modelkit_view(data: bytes) -> tuple[list, R.ModelContainer]:
    model = modelkit.read_container(data)
    base = np.frombuffer(data, np.uint8).__array_interface__["data"][0]
    tensors = []
    for t in modelkit.iter_tensors(model):
        offset = t.__array_interface__["data"][0] - base
        count = t.size  # the writer stores tensors contiguously
        tensors.append((offset, count, t.shape, tuple(s // 4 for s in t.strides)))
    return tensors, model


def secs(d):
    return None if d is None else d.total()


def vad_fields(v):
    return (
        None
        if v is None
        else (v.sensitivity, secs(v.minimum_speech_duration), secs(v.speech_hold_duration))
    )


def expected_fields(md):
    if isinstance(md, R.Enhancement) or isinstance(md, R.TseEnhancement):
        oa = md.dynamic_oa
        oa = (
            None
            if oa is None
            else (
                secs(oa.smoothing_time),
                secs(oa.minimum_speech_duration),
                secs(oa.speech_hold_duration),
                oa.vad_threshold_low_clip,
                oa.vad_threshold_max,
                oa.max_dry_wet,
                oa.routing_threshold,
                secs(oa.routing_delay),
            )
        )
        extra = (md.max_enrollment_frames,) if isinstance(md, R.TseEnhancement) else ()
        return (
            md.lookahead_frames,
            *extra,
            md.default_enhancement_level,
            md.enhancement_level_scale,
            vad_fields(md.vad),
            oa,
        )
    if isinstance(md, R.Vad):
        return (md.lookahead_frames, vad_fields(md.vad))
    if isinstance(md, R.Analysis):
        s = md.streaming
        return (
            md.window_frames,
            md.min_frames,
            tuple(md.risk_weights),
            None if s is None else (s.hop_frames, s.history_frames),
        )
    if isinstance(md, R.Enrollment):
        return tuple(md.sizes)
    return ()


def approx(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(approx(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return a == pytest.approx(b, rel=1e-6, abs=1e-9)
    return a == b


@needs_hooks
@pytest.mark.parametrize("name", list(E.every_variant()))
def test_engine_decodes_what_modelkit_wrote(model_files, name):
    path = model_files[name][0]
    data = path.read_bytes()
    tensors, model = modelkit_view(data)
    got = hooks.decode_model(str(path))
    assert got["id"] == model.id
    assert (got["persistent_bytes"], got["stack_bytes"], got["heap_bytes"]) == (
        model.persistent_bytes,
        model.stack_bytes,
        model.heap_bytes,
    )
    assert got["network"] == R.NETWORKS.index(type(model.network))
    assert got["metadata"] == R.METADATA.index(type(model.metadata))
    assert got["tensors"] == tensors
    assert approx(got["fields"], expected_fields(model.metadata))
    if isinstance(model.metadata, R.LegacyEnhancement):
        assert got["stft"] == (48000, 960, 960, 0, 0, 480)
    else:
        s = model.metadata.stft
        assert got["stft"] == (
            s.sample_rate,
            s.fft_size,
            s.window_size,
            s.window_type,
            s.window_symmetry,
            s.hop_size,
        )


def test_damaged_metadata_with_valid_checksums_is_refused_or_loaded(tmp_path):
    # Every byte of a real metadata section replaced, the checksums made right again: the engine
    # must load the file or refuse it as invalid, and never accept what modelkit cannot read.
    from modelkit.container import assemble, encode_metadata

    metadata, region = encode_metadata(
        E.model(
            E.dfn_vad(), R.Vad(stft=E.stft(16000, 32, 16), lookahead_frames=1, vad=E.vad_config())
        )
    )
    path = tmp_path / "damaged.zormodel"
    outcomes = {"loaded": 0, "refused": 0}
    for i in range(len(metadata)):
        for value in (metadata[i] ^ 0xFF, 0xFD):
            data = assemble(metadata[:i] + bytes([value]) + metadata[i + 1 :], region)
            path.write_bytes(data)
            try:
                Model.from_file(path)
            except zor_sdk.ModelInvalidError:
                outcomes["refused"] += 1
                continue
            outcomes["loaded"] += 1
            modelkit.read_container(data)
    assert outcomes["refused"] > 0 and outcomes["loaded"] > 0
