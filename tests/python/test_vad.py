import ctypes
import gc
import inspect
import math
import threading

import numpy as np
import pytest

import zor_sdk as z
import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R

V = z.VadParameter
RATE, HOP = 16000, 160  # the pt16 model: 10 ms hops, one hop of delay at its optimal block


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("vad-models")
    made = {}

    def load(name, container):
        path = d / f"{name}.zormodel"
        C.save(container, path)
        made[name] = z.Model.from_file(path)

    load("pt16", E.model(R.Passthrough(), E.enhancement(E.stft(RATE, 320, HOP))))
    load("pt48", E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480))))
    # Detector defaults from the model's VadConfig, and a look-ahead that adds to the delay.
    load("pt16-tuned", E.model(R.Passthrough(), E.enhancement(
        E.stft(RATE, 320, HOP), lookahead_frames=2, vad=E.vad_config(4.5, 0.02, 0.1))))
    for name, container in E.every_variant().items():
        load(name, container)
    # Ending the last session of a process waits for its final usage report: one processor is
    # kept (and leaked) for the whole run.
    keep = z.Processor(made["pt16"])
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(keep))
    return made


def tone(blocks, amplitude=0.5, freq=440.0):
    t = np.arange(blocks * HOP) / RATE
    return (amplitude * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def silence(blocks):
    return np.zeros(blocks * HOP, np.float32)


def decisions(processor, ctx, signal):
    """The energy decision after each block of `signal`."""
    out = []
    for k in range(0, len(signal), HOP):
        processor.process(signal[k:k + HOP])
        out.append(ctx.is_speech_detected())
    return out


def energy_vad(models, **params):
    p = z.Processor(models["pt16"], z.ProcessorConfig(RATE, HOP))
    ctx = p.get_energy_vad_context()
    for name, value in params.items():
        ctx.set_parameter(getattr(V, name), value)
    return p, ctx


# ---- Parameters ---------------------------------------------------------------------------------

# (parameter, value, accepted) for an energy detector at 16 kHz with 10 ms hops; the longest hold
# is 300 hops = 3 s.
ENERGY_RANGES = [
    (V.Sensitivity, 1.0, True), (V.Sensitivity, 1.2, True), (V.Sensitivity, 15.0, True),
    (V.Sensitivity, 0.5, False), (V.Sensitivity, 15.01, False), (V.Sensitivity, math.nan, False),
    (V.MinimumSpeechDuration, 0.0, True), (V.MinimumSpeechDuration, 1.0, True),
    (V.MinimumSpeechDuration, 1.01, False), (V.MinimumSpeechDuration, -0.01, False),
    (V.SpeechHoldDuration, 0.0, True), (V.SpeechHoldDuration, 3.0, True),
    (V.SpeechHoldDuration, 3.01, False), (V.SpeechHoldDuration, -0.01, False),
    (V.SpeechHoldDuration, math.inf, False),
]


@pytest.mark.parametrize("parameter,value,accepted", ENERGY_RANGES)
def test_energy_parameter_ranges(models, parameter, value, accepted):
    ctx = z.Processor(models["pt16"]).get_energy_vad_context()
    before = ctx.get_parameter(parameter)
    if accepted:
        ctx.set_parameter(parameter, value)
        assert ctx.get_parameter(parameter) == np.float32(value)
    else:
        with pytest.raises(z.ParameterOutOfRangeError):
            ctx.set_parameter(parameter, value)
        assert ctx.get_parameter(parameter) == before


@pytest.mark.parametrize("model,defaults", [
    # Without a VadConfig: sensitivity 6, hold 0.03 s, minimum 0 s.
    ("pt16", (np.float32(0.03), 6.0, 0.0)),
    ("pt16-tuned", (np.float32(0.1), 4.5, np.float32(0.02))),
])
def test_energy_defaults_and_read_back(models, model, defaults):
    ctx = z.Processor(models[model]).get_energy_vad_context()
    params = (V.SpeechHoldDuration, V.Sensitivity, V.MinimumSpeechDuration)
    assert tuple(ctx.get_parameter(p) for p in params) == defaults
    # Stored as set (narrowed to float32), not as the whole hops it acts as.
    ctx.set_parameter(V.MinimumSpeechDuration, 0.013)
    assert ctx.get_parameter(V.MinimumSpeechDuration) == float(np.float32(0.013))
    ctx.set_parameter(V.Sensitivity, 7)  # an int is a number
    assert ctx.get_parameter(V.Sensitivity) == 7.0


def test_parameter_arguments_are_checked(models):
    ctx = z.Processor(models["pt16"]).get_energy_vad_context()
    for bad in (z.ProcessorParameter.Bypass, 1, "Sensitivity"):
        with pytest.raises(TypeError, match="parameter"):
            ctx.get_parameter(bad)
        with pytest.raises(TypeError, match="parameter"):
            ctx.set_parameter(bad, 1.0)
    with pytest.raises(TypeError, match="value"):
        ctx.set_parameter(V.Sensitivity, "6")
    with pytest.raises(TypeError, match="value"):
        ctx.set_parameter(V.Sensitivity, None)


def test_vad_parameter_enumeration():
    members = (V.SpeechHoldDuration, V.Sensitivity, V.MinimumSpeechDuration)
    assert [repr(m) for m in members] == [
        "VadParameter.SpeechHoldDuration", "VadParameter.Sensitivity",
        "VadParameter.MinimumSpeechDuration"]
    assert [int(m) for m in members] == [0, 1, 2]
    assert V.Sensitivity == 1 and V.Sensitivity == V.Sensitivity and V.Sensitivity != 0
    # Members of the two enumerations with the same value are different things.
    assert V.SpeechHoldDuration != z.ProcessorParameter.Bypass
    assert len({V.Sensitivity, V.Sensitivity, V.MinimumSpeechDuration}) == 2
    with pytest.raises(TypeError):
        V.Sensitivity < V.MinimumSpeechDuration
    with pytest.raises(TypeError):
        V()
    with pytest.raises(TypeError):
        V.Sensitivity = V.SpeechHoldDuration
    assert V.__doc__ == "Configurable parameters for voice activity detection."


# ---- Energy detection on synthetic audio --------------------------------------------------------


@pytest.mark.parametrize("sensitivity", [1.0, 6.0, 10.0, 15.0])
def test_silence_and_low_noise_are_never_speech(models, sensitivity):
    # The gate opens above -35 dBFS (0.017782794); below it the gated energy is exactly 0.
    rng = np.random.default_rng(3)
    signals = [silence(50), rng.uniform(-0.017, 0.017, 100 * HOP).astype(np.float32),
               tone(100, amplitude=0.0175)]
    p, ctx = energy_vad(models, Sensitivity=sensitivity, SpeechHoldDuration=0.0)
    for signal in signals:
        assert not any(decisions(p, ctx, signal))


# (sensitivity, minimum speech s, hold s): a loud burst is reported after the processor's delay
# (one hop) plus N = round(minimum / 10 ms) hops above the threshold (at least one), and released
# M / 2 hops after the last hop above it, with M = 2 * round(hold / 10 ms).
BURSTS = [
    (6.0, 0.0, 0.0), (6.0, 0.0, 0.1), (6.0, 0.03, 0.1), (1.0, 0.05, 0.03), (10.0, 0.0, 0.25),
    (6.0, 0.013, 0.014),  # 1.3 and 1.4 hops act as 1
]


@pytest.mark.parametrize("sensitivity,minimum,hold", BURSTS)
def test_tone_burst_onset_and_release(models, sensitivity, minimum, hold):
    p, ctx = energy_vad(models, Sensitivity=sensitivity, MinimumSpeechDuration=minimum,
                        SpeechHoldDuration=hold)
    lead, burst, tail = 10, 40, 60
    got = decisions(p, ctx, np.concatenate([silence(lead), tone(burst), silence(tail)]))
    n = max(round(minimum * 100), 1)
    release = round(hold * 100)  # M / 2
    delay_hops = ctx.get_prediction_delay() // HOP
    first = lead + delay_hops + n - 1
    last = lead + burst - 1 + delay_hops + release
    want = [first <= k <= last for k in range(lead + burst + tail)]
    assert got == want


def test_fresh_and_reset_state(models):
    p, ctx = energy_vad(models, SpeechHoldDuration=0.5)  # holds for 50 hops
    assert ctx.is_speech_detected() is False
    assert any(decisions(p, ctx, tone(20)))
    assert ctx.is_speech_detected()
    # The decision falls at once, and the cleared history does not hold speech afterwards: only
    # the last tone hop, still one hop of delay away, is reported.
    ctx.reset()
    assert ctx.is_speech_detected() is False
    assert decisions(p, ctx, silence(5)) == [True, False, False, False, False]
    assert ctx.get_parameter(V.SpeechHoldDuration) == np.float32(0.5)
    # A processor reset clears the energy detector as well (and the delayed audio with it).
    assert decisions(p, ctx, tone(20))[-1]
    p.get_context().reset()
    assert decisions(p, ctx, silence(5)) == [False] * 5


def test_contexts_share_one_detector_and_outlive_the_processor(models):
    p, a = energy_vad(models, SpeechHoldDuration=0.0)
    b = p.get_energy_vad_context()
    b.set_parameter(V.Sensitivity, 3.5)
    assert a.get_parameter(V.Sensitivity) == 3.5
    decisions(p, a, tone(5))
    assert a.is_speech_detected() and b.is_speech_detected()
    delay = a.get_prediction_delay()
    del p
    gc.collect()
    # The last values stay readable; writes are accepted and have no effect anywhere.
    assert a.is_speech_detected() and b.get_prediction_delay() == delay
    a.set_parameter(V.Sensitivity, 9.0)
    assert b.get_parameter(V.Sensitivity) == 9.0
    a.reset()
    assert not b.is_speech_detected()


def test_dropping_every_context_keeps_detection_on(models):
    p, ctx = energy_vad(models, SpeechHoldDuration=0.0)
    control = p.get_context()
    del ctx
    gc.collect()
    # Bypassed, the model would stop running, and with it the detector, unless detection had
    # been switched on for good.
    control.set_parameter(z.ProcessorParameter.Bypass, 1.0)
    for k in range(0, 10 * HOP, HOP):
        p.process(tone(10)[k:k + HOP])
    later = p.get_energy_vad_context()
    assert later.is_speech_detected()
    assert later.get_parameter(V.SpeechHoldDuration) == 0.0
    assert not decisions(p, later, silence(3))[-1]


@pytest.mark.parametrize("model,config", [
    ("pt16", None), ("pt16", (RATE, HOP, False)), ("pt16", (RATE, 100, False)),
    ("pt16", (44100, 441, True)), ("pt48", None), ("pt48", (48000, 512, False)),
    ("pt16-tuned", None), ("pt16-tuned", (48000, 480, False)), ("pt16-tuned", (8000, 64, True)),
])
def test_prediction_delay_is_the_audio_delay(models, model, config):
    p = z.Processor(models[model])
    ctx, control = p.get_energy_vad_context(), p.get_context()
    before = ctx.get_prediction_delay()
    assert before == control.get_audio_delay()
    if config is not None:
        p.initialize(z.ProcessorConfig(*config))
        assert ctx.get_prediction_delay() == control.get_audio_delay()
        if config[1] == models[model].get_optimal_block_size(config[0]) and not config[2]:
            assert ctx.get_prediction_delay() * models[model].get_optimal_sample_rate() == \
                before * config[0]


# ---- Concurrency --------------------------------------------------------------------------------


def test_contexts_read_and_written_while_processing(models):
    p, _ = energy_vad(models)
    delay = p.get_context().get_audio_delay()
    sensitivities = {2.0, 6.0, 9.5}
    holds = {float(np.float32(h)) for h in (0.0, 0.05, 0.1)}
    stop = threading.Event()
    failures = []

    def control(seed):
        ctx = p.get_energy_vad_context()
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                ctx.set_parameter(V.Sensitivity, float(rng.choice(sorted(sensitivities))))
                ctx.set_parameter(V.SpeechHoldDuration, float(rng.choice(sorted(holds))))
                assert ctx.get_parameter(V.Sensitivity) in sensitivities
                assert ctx.get_parameter(V.SpeechHoldDuration) in holds
                assert ctx.is_speech_detected() in (True, False)
                assert ctx.get_prediction_delay() == delay
                if rng.random() < 0.05:
                    ctx.reset()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=control, args=(s,)) for s in range(2)]
    for t in threads:
        t.start()
    signal = np.concatenate([tone(7), silence(5)])
    try:
        for k in range(600):
            block = signal[(k % 12) * HOP:(k % 12 + 1) * HOP]
            assert p.process(block).shape == (HOP,)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures


# ---- Vad without a VAD network ------------------------------------------------------------------


@pytest.mark.parametrize("name", ["pt16", "passthrough-legacy", "fast-enhancer", "dfn-tse",
                                  "audio-insight-crnn", "observability-unet", "titanet"])
def test_vad_refuses_other_model_types(models, name):
    with pytest.raises(z.ModelTypeUnsupportedError):
        z.Vad(models[name])


def test_vad_argument_types(models):
    with pytest.raises(TypeError, match="model"):
        z.Vad("vad.zormodel")
    with pytest.raises(TypeError, match="config"):
        z.Vad(models["pt16"], config=16000)
    with pytest.raises(TypeError, match="otel_config"):
        z.Vad(models["pt16"], otel_config=True)


def test_signatures_and_docs():
    assert str(inspect.signature(z.Vad)) == "(model, config=None, otel_config=None)"
    assert str(inspect.signature(z.Vad.process)) == "(self, /, audio)"
    assert str(inspect.signature(z.VadContext.set_parameter)) == "(self, /, parameter, value)"
    assert str(inspect.signature(z.EnergyVadContext.get_prediction_delay)) == "(self, /)"
    assert str(inspect.signature(z.Processor.get_energy_vad_context)) == "(self, /)"
    assert z.Vad.__doc__.startswith("Voice activity detector backed by a dedicated VAD model.")
    assert z.VadContext.__doc__ == (
        "Thread-safe context for a Vad.\n\nContexts created by the same Vad reference the same "
        "detector. They can be used from any\nthread while audio is being processed elsewhere.")
    assert z.EnergyVadContext.__doc__.startswith(
        "Context for an enhancement processor's energy-based voice activity detector.")
    assert z.VadContext.parameter.__doc__.endswith("Deprecated: Use get_parameter instead.")
    assert z.VadContext.get_parameter.__doc__.endswith(
        "Retrieves the current value of a VAD parameter.")
    for cls in (z.VadContext, z.EnergyVadContext):
        with pytest.raises(TypeError):
            cls()
    names = z.__all__
    assert names.index("Processor") < names.index("EnergyVadContext") < \
        names.index("VadParameter") < names.index("VadContext") < names.index("Vad")
