import ctypes
import inspect
import math
import os
import threading

import numpy as np
import pytest

# Sessions report to a closed loopback port; read when the telemetry backend starts.
os.environ.setdefault("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk")
os.environ.setdefault("ZOR_TELEMETRY_EVENTS_URL", "http://127.0.0.1:9/e")
os.environ.setdefault("DO_NOT_TRACK", "1")

import zor_sdk as z  # noqa: E402

import modelkit.container as C  # noqa: E402
import modelkit.examples as E  # noqa: E402
import modelkit.records as R  # noqa: E402

P = z.ProcessorParameter


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("processor-models")
    made = {}

    def load(name, container):
        if name not in made:
            path = d / f"{name}.zormodel"
            C.save(container, path)
            made[name] = z.Model.from_file(path)
        return made[name]

    pt48 = load("pt48", E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480))))
    # Ending the last session of a process waits for its final usage report, which retries for
    # seconds against the closed port: one processor is kept (and leaked) for the whole run.
    keep = z.Processor(pt48)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(keep))
    load("pt16", E.model(R.Passthrough(), E.enhancement(E.stft(16000, 320, 160))))
    for name, container in E.every_variant().items():
        load(name, container)
    return made


def stream(processor, signal, sizes):
    out, pos, k = [], 0, 0
    while pos < len(signal):
        n = min(sizes[k % len(sizes)], len(signal) - pos)
        out.append(processor.process(signal[pos : pos + n]))
        pos += n
        k += 1
    return np.concatenate(out)


def expect_delayed(signal, out, delay):
    want = np.concatenate([np.zeros(delay, np.float32), signal[: len(signal) - delay]])
    np.testing.assert_allclose(out, want, atol=2e-5)


@pytest.mark.parametrize(
    "model,rate,block,variable,delay",
    [
        ("pt48", 48000, 480, False, 480),
        ("pt48", 48000, 512, False, 928),
        ("pt48", 16000, 160, False, 160),
        ("pt48", 44100, 441, True, 440 + 441),
        ("pt16", 16000, 160, False, 160),
        ("pt16", 8000, 100, False, 140),
    ],
)
def test_passthrough_output_is_input_delayed(models, model, rate, block, variable, delay):
    m = models[model]
    p = z.Processor(
        m,
        z.ProcessorConfig.optimal(
            m, sample_rate=rate, block_size=block, variable_block_size=variable
        ),
    )
    ctx = p.get_context()
    assert ctx.get_audio_delay() == delay
    rng = np.random.default_rng(1)
    signal = rng.uniform(-0.5, 0.5, rate // 4 // block * block).astype(np.float32)
    sizes = [block, block // 3, 0, block] if variable else [block]
    expect_delayed(signal, stream(p, signal, sizes), delay)
    # After a reset the stream restarts with the same delay.
    ctx.reset()
    expect_delayed(signal, stream(p, signal, sizes), delay)


def test_audio_buffer_convention(models):
    m = models["pt48"]
    p = z.Processor(m, z.ProcessorConfig.optimal(m))
    for bad in (
        [0.0] * 480,
        np.zeros((1, 480), np.float32),
        np.zeros(480, np.float64),
        np.zeros(480, np.dtype(">f4")),
    ):
        with pytest.raises(TypeError, match="audio"):
            p.process(bad)
    # Any stride, read-only, in logical order; the caller's array is never written.
    base = np.arange(960 * 2, dtype=np.float32) / 2000.0
    views = [base[::-1][:480], base[::4], base[480:960]]
    views[2].flags.writeable = False
    ref = z.Processor(m, z.ProcessorConfig.optimal(m))
    for v in views:
        before = v.copy()
        out = p.process(v)
        assert out is not v and out.dtype == np.float32 and out.shape == (480,)
        np.testing.assert_array_equal(v, before)
        np.testing.assert_array_equal(out, ref.process(np.ascontiguousarray(v)))
    var = z.Processor(m, z.ProcessorConfig(48000, 480, True))
    assert var.process(np.zeros(0, np.float32)).shape == (0,)


def test_parameters(models):
    ctx = z.Processor(models["pt48"]).get_context()
    ctx.set_parameter(P.Bypass, 0.3)
    assert ctx.get_parameter(P.Bypass) == 1.0
    ctx.set_parameter(P.Bypass, 0)
    assert ctx.get_parameter(P.Bypass) == 0.0
    ctx.set_parameter(P.EnhancementLevel, 0.8)
    assert ctx.get_parameter(P.EnhancementLevel) == 0.800000011920929
    for good in (0.0, 1.0, 1):
        ctx.set_parameter(P.EnhancementLevel, good)
    for bad in (1.5, -0.1, math.nan, math.inf):
        with pytest.raises(z.ParameterOutOfRangeError):
            ctx.set_parameter(P.EnhancementLevel, bad)
    assert ctx.get_parameter(P.EnhancementLevel) == 1.0
    with pytest.raises(TypeError, match="parameter"):
        ctx.get_parameter(1)
    with pytest.raises(TypeError, match="value"):
        ctx.set_parameter(P.Bypass, "on")
    with pytest.warns(DeprecationWarning, match="VoiceGain is deprecated"):
        ctx.set_parameter(P.VoiceGain, 100.0)
    with pytest.warns(DeprecationWarning, match="VoiceGain is deprecated"):
        assert ctx.get_parameter(P.VoiceGain) == 1.0
    with pytest.warns(DeprecationWarning, match=r"parameter\(\) is deprecated"):
        assert ctx.parameter(P.Bypass) == 0.0
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            ctx.get_parameter(P.VoiceGain)


def test_processor_parameter_enumeration():
    assert [repr(p) for p in (P.Bypass, P.EnhancementLevel, P.VoiceGain)] == [
        "ProcessorParameter.Bypass",
        "ProcessorParameter.EnhancementLevel",
        "ProcessorParameter.VoiceGain",
    ]
    assert P.Bypass == 0 and P.EnhancementLevel == 1 and int(P.VoiceGain) == 2
    assert P.Bypass != P.EnhancementLevel and P.Bypass != 1 and P.Bypass != "Bypass"
    with pytest.raises(TypeError):
        P.Bypass < P.VoiceGain
    with pytest.raises(TypeError):
        P()
    assert P.__doc__ == "Configurable parameters for audio enhancement."


def test_lifecycle_errors(models):
    m = models["pt48"]
    p = z.Processor(m)
    with pytest.raises(z.NotInitializedError, match="Handle must be initialized"):
        p.process(np.zeros(480, np.float32))
    for rate, ok in ((7999, False), (8000, True), (192000, True), (192001, False)):
        if ok:
            p.initialize(z.ProcessorConfig(rate, 256))
        else:
            with pytest.raises(z.AudioConfigUnsupportedError):
                p.initialize(z.ProcessorConfig(rate, 256))
    with pytest.raises(z.AudioConfigUnsupportedError):
        p.initialize(z.ProcessorConfig(48000, 0))
    # The engine marks the processor uninitialized before checking.
    with pytest.raises(z.NotInitializedError):
        p.process(np.zeros(256, np.float32))
    p.initialize(z.ProcessorConfig(48000, 480))
    for n in (479, 481):
        with pytest.raises(z.AudioConfigMismatchError):
            p.process(np.zeros(n, np.float32))
    assert p.process(np.zeros(480, np.float32)).shape == (480,)
    with pytest.raises(z.AudioConfigUnsupportedError):
        z.Processor(m, z.ProcessorConfig(7999, 480))
    with pytest.raises(TypeError, match="config"):
        z.Processor(m, config=48000)
    with pytest.raises(TypeError, match="model"):
        z.Processor("model.zormodel")


@pytest.mark.parametrize("name", ["dfn-vad", "dfn-tse", "audio-insight-crnn", "titanet"])
def test_model_types_refused(models, name):
    # Vad, TseEnhancement, Analysis and Enrollment models never make a processor.
    with pytest.raises(z.ModelTypeUnsupportedError):
        z.Processor(models[name])


def test_context_outlives_processor_and_model(models, tmp_path):
    path = tmp_path / "m.zormodel"
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(16000, 320, 160))), path)
    m = z.Model.from_file(path)
    p = z.Processor(m, z.ProcessorConfig(16000, 160))
    del m
    ctx = p.get_context()
    p.process(np.zeros(160, np.float32))
    del p
    assert ctx.get_audio_delay() == 160
    ctx.set_parameter(P.EnhancementLevel, 0.5)
    assert ctx.get_parameter(P.EnhancementLevel) == 0.5
    ctx.reset()


def test_contexts_work_while_another_thread_processes(models):
    m = models["pt48"]
    p = z.Processor(m, z.ProcessorConfig.optimal(m))
    ctx = p.get_context()
    stop = threading.Event()

    def control():
        k = 0
        while not stop.is_set():
            ctx.set_parameter(P.Bypass, k % 2)
            ctx.set_parameter(P.EnhancementLevel, (k % 10) / 10)
            if k % 7 == 0:
                ctx.reset()
            k += 1

    t = threading.Thread(target=control)
    t.start()
    try:
        for _ in range(300):
            assert p.process(np.ones(480, np.float32)).shape == (480,)
    finally:
        stop.set()
        t.join()


def test_terminated_session_refuses_processing(models):
    m = models["pt48"]
    p = z.Processor(m, z.ProcessorConfig.optimal(m))
    p.terminate_session()
    p.terminate_session()
    # Refused once the telemetry thread has handled the termination.
    for _ in range(10000):
        try:
            p.process(np.zeros(480, np.float32))
        except z.ProcessingNotAllowedError:
            break
        threading.Event().wait(0.001)
    else:
        pytest.fail("processing stayed permitted after terminate_session")


def test_signatures_and_docs():
    assert str(inspect.signature(z.Processor)) == "(model, config=None, otel_config=None)"
    assert str(inspect.signature(z.Processor.process)) == "(self, /, audio)"
    assert str(inspect.signature(z.Processor.initialize)) == "(self, /, config)"
    assert str(inspect.signature(z.ProcessorContext.set_parameter)) == "(self, /, parameter, value)"
    assert z.Processor.__doc__.startswith("High-level wrapper for the Velmora audio enhancement")
    assert z.ProcessorContext.__doc__ == (
        "Context for managing processor state and parameters."
        "\n\nCreated via Processor.get_context()."
    )
    with pytest.raises(TypeError):
        z.ProcessorContext()
