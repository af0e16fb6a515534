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
from modelkit import export, presets
from modelkit.reference import DfnVadConfig, VadHeadConfig, build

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
    load(
        "pt16-tuned",
        E.model(
            R.Passthrough(),
            E.enhancement(
                E.stft(RATE, 320, HOP), lookahead_frames=2, vad=E.vad_config(4.5, 0.02, 0.1)
            ),
        ),
    )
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
        processor.process(signal[k : k + HOP])
        out.append(ctx.is_speech_detected())
    return out


def energy_vad(models, **params):
    p = z.Processor(models["pt16"], z.ProcessorConfig(RATE, HOP))
    ctx = p.get_energy_vad_context()
    for name, value in params.items():
        ctx.set_parameter(getattr(V, name), value)
    return p, ctx


VAD_RATE, VAD_HOP = 16000, 16  # the detector of `vad_model`: 1 ms hops


def vad_signal(blocks, seed=0):
    """Noise, tones and silence of varying levels, so the probabilities move both ways."""
    rng = np.random.default_rng(seed)
    parts, n = [], 0
    while n < blocks * VAD_HOP:
        length = int(rng.integers(20, 200)) * VAD_HOP
        level = float(rng.choice([0.0, 0.01, 0.1, 0.5]))
        t = np.arange(length) / VAD_RATE
        kind = rng.integers(3)
        if kind == 0:
            part = rng.standard_normal(length) * level
        elif kind == 1:
            part = level * np.sin(2 * np.pi * float(rng.uniform(100, 4000)) * t)
        else:
            part = np.zeros(length)
        parts.append(part)
        n += length
    return np.concatenate(parts)[: blocks * VAD_HOP].astype(np.float32)


def vad_stream(vad, ctx, signal, block=VAD_HOP):
    """(raw probability, decision) after each block."""
    out = []
    for k in range(0, len(signal), block):
        assert vad.process(signal[k : k + block]) is None
        out.append((ctx.raw_vad_probability(), ctx.is_speech_detected()))
    return out


def hops(seconds, rate, hop):
    """Seconds -> whole hops as the detectors count them: through whole nanoseconds, float32
    arithmetic, round half away from zero."""
    s = np.float32(seconds)
    ns = math.floor(float(s) * 1e9 + 0.5) if s > 0 else 0
    s = np.float32(ns // 10**9) + np.float32(ns % 10**9) / np.float32(1e9)
    x = s * np.float32(rate) / np.float32(hop)
    return math.floor(float(x) + 0.5) if x > 0 else 0


def model_decisions(probabilities, threshold, hold, minimum, rate=VAD_RATE, hop=VAD_HOP):
    """The post-processor's decision window, hop by hop."""
    half = hops(hold, rate, hop)
    m = 600 if half >= 300 else 2 * half
    k, n = max(m // 2, 1), hops(minimum, rate, hop)
    history, pos, count, consecutive, out = [0] * max(m, 1), 0, 0, 0, []
    for p in probabilities:
        above = int(np.float32(p) > np.float32(threshold))
        if m:
            pos = (pos + 1) % m
            count += above - history[pos]
            history[pos] = above
        if above:
            consecutive += 1
            out.append(consecutive >= n)
        else:
            consecutive = 0
            out.append(count >= k)
    return out


@pytest.fixture(scope="module")
def vad_model(tmp_path_factory):
    # The reference detector exported by modelkit. Random heads often sit at one probability
    # (every channel behind a dead ReLU); this seed's moves with the input.
    cfg = DfnVadConfig(
        **{**presets.DFN_TINY_GEOMETRY, "sample_rate": VAD_RATE, "hop_size": VAD_HOP},
        vad=VadHeadConfig(channels=2, kernel=(1, 3)),
    )
    path = tmp_path_factory.mktemp("dfn-vad") / "detector.zormodel"
    export.save(build(cfg, seed=5), path, vad=E.vad_config(0.5, 0.1, 0.2))
    m = z.Model.from_file(path)
    assert (m.get_optimal_sample_rate(), m.get_optimal_block_size(VAD_RATE)) == (VAD_RATE, VAD_HOP)
    return m


def new_vad(model, **params):
    vad = z.Vad(model, z.ProcessorConfig.optimal(model))
    ctx = vad.get_context()
    for name, value in params.items():
        ctx.set_parameter(getattr(V, name), value)
    return vad, ctx


# ---- Parameters ---------------------------------------------------------------------------------

# (detector, parameter, value, accepted). The energy detector runs at 16 kHz with 10 ms hops, the
# model detector with 1 ms hops; both allow a hold of at most 300 hops (3 s and 0.3 s).
RANGES = [
    ("energy", V.Sensitivity, 1.0, True),
    ("energy", V.Sensitivity, 1.2, True),
    ("energy", V.Sensitivity, 15.0, True),
    ("energy", V.Sensitivity, 0.5, False),
    ("energy", V.Sensitivity, 15.01, False),
    ("energy", V.Sensitivity, math.nan, False),
    ("energy", V.MinimumSpeechDuration, 0.0, True),
    ("energy", V.MinimumSpeechDuration, 1.0, True),
    ("energy", V.MinimumSpeechDuration, 1.01, False),
    ("energy", V.MinimumSpeechDuration, -0.01, False),
    ("energy", V.SpeechHoldDuration, 0.0, True),
    ("energy", V.SpeechHoldDuration, 3.0, True),
    ("energy", V.SpeechHoldDuration, 3.01, False),
    ("energy", V.SpeechHoldDuration, -0.01, False),
    ("energy", V.SpeechHoldDuration, math.inf, False),
    ("vad", V.Sensitivity, 0.0, True),
    ("vad", V.Sensitivity, 1.0, True),
    ("vad", V.Sensitivity, 1.01, False),
    ("vad", V.Sensitivity, 1.2, False),
    ("vad", V.Sensitivity, -0.1, False),
    ("vad", V.Sensitivity, math.nan, False),
    ("vad", V.MinimumSpeechDuration, 1.0, True),
    ("vad", V.MinimumSpeechDuration, 1.01, False),
    ("vad", V.SpeechHoldDuration, 0.3, True),
    ("vad", V.SpeechHoldDuration, 0.31, False),
    ("vad", V.SpeechHoldDuration, -0.01, False),
]


def new_context(kind, models, vad_model):
    if kind == "energy":
        return z.Processor(models["pt16"]).get_energy_vad_context()
    return z.Vad(vad_model).get_context()


@pytest.mark.parametrize("kind,parameter,value,accepted", RANGES)
def test_parameter_ranges(models, vad_model, kind, parameter, value, accepted):
    ctx = new_context(kind, models, vad_model)
    before = ctx.get_parameter(parameter)
    if accepted:
        ctx.set_parameter(parameter, value)
        assert ctx.get_parameter(parameter) == np.float32(value)
    else:
        with pytest.raises(z.ParameterOutOfRangeError):
            ctx.set_parameter(parameter, value)
        assert ctx.get_parameter(parameter) == before


@pytest.mark.parametrize(
    "model,defaults",
    [
        # Without a VadConfig: sensitivity 6, hold 0.03 s, minimum 0 s.
        ("pt16", (np.float32(0.03), 6.0, 0.0)),
        ("pt16-tuned", (np.float32(0.1), 4.5, np.float32(0.02))),
    ],
)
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
        "VadParameter.SpeechHoldDuration",
        "VadParameter.Sensitivity",
        "VadParameter.MinimumSpeechDuration",
    ]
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
    signals = [
        silence(50),
        rng.uniform(-0.017, 0.017, 100 * HOP).astype(np.float32),
        tone(100, amplitude=0.0175),
    ]
    p, ctx = energy_vad(models, Sensitivity=sensitivity, SpeechHoldDuration=0.0)
    for signal in signals:
        assert not any(decisions(p, ctx, signal))


# (sensitivity, minimum speech s, hold s): a loud burst is reported after the processor's delay
# (one hop) plus N = round(minimum / 10 ms) hops above the threshold (at least one), and released
# M / 2 hops after the last hop above it, with M = 2 * round(hold / 10 ms).
BURSTS = [
    (6.0, 0.0, 0.0),
    (6.0, 0.0, 0.1),
    (6.0, 0.03, 0.1),
    (1.0, 0.05, 0.03),
    (10.0, 0.0, 0.25),
    (6.0, 0.013, 0.014),  # 1.3 and 1.4 hops act as 1
]


@pytest.mark.parametrize("sensitivity,minimum,hold", BURSTS)
def test_tone_burst_onset_and_release(models, sensitivity, minimum, hold):
    p, ctx = energy_vad(
        models, Sensitivity=sensitivity, MinimumSpeechDuration=minimum, SpeechHoldDuration=hold
    )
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
        p.process(tone(10)[k : k + HOP])
    later = p.get_energy_vad_context()
    assert later.is_speech_detected()
    assert later.get_parameter(V.SpeechHoldDuration) == 0.0
    assert not decisions(p, later, silence(3))[-1]


@pytest.mark.parametrize(
    "model,config",
    [
        ("pt16", None),
        ("pt16", (RATE, HOP, False)),
        ("pt16", (RATE, 100, False)),
        ("pt16", (44100, 441, True)),
        ("pt48", None),
        ("pt48", (48000, 512, False)),
        ("pt16-tuned", None),
        ("pt16-tuned", (48000, 480, False)),
        ("pt16-tuned", (8000, 64, True)),
    ],
)
def test_prediction_delay_is_the_audio_delay(models, model, config):
    p = z.Processor(models[model])
    ctx, control = p.get_energy_vad_context(), p.get_context()
    before = ctx.get_prediction_delay()
    assert before == control.get_audio_delay()
    if config is not None:
        p.initialize(z.ProcessorConfig(*config))
        assert ctx.get_prediction_delay() == control.get_audio_delay()
        if config[1] == models[model].get_optimal_block_size(config[0]) and not config[2]:
            assert (
                ctx.get_prediction_delay() * models[model].get_optimal_sample_rate()
                == before * config[0]
            )


# ---- Concurrency --------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["energy", "vad"])
def test_contexts_read_and_written_while_processing(models, vad_model, kind):
    # Two threads write parameters from small sets and read everything back while the main thread
    # processes: a read is always one of the values written (never a torn one), the delay never
    # moves, and nothing raises.
    if kind == "energy":
        owner, _ = energy_vad(models)
        make_context, block, sensitivities = owner.get_energy_vad_context, HOP, {2.0, 6.0, 9.5}
        signal, blocks = np.concatenate([tone(7), silence(5)]), 600
    else:
        owner, _ = new_vad(vad_model)
        make_context, block, sensitivities = owner.get_context, VAD_HOP, {0.25, 0.5, 0.75}
        signal, blocks = vad_signal(200, seed=7), 2000
    delay = make_context().get_prediction_delay()
    holds = {float(np.float32(h)) for h in (0.0, 0.01, 0.05)}
    stop = threading.Event()
    failures = []

    def control(seed):
        ctx = make_context()
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                ctx.set_parameter(V.Sensitivity, float(rng.choice(sorted(sensitivities))))
                ctx.set_parameter(V.SpeechHoldDuration, float(rng.choice(sorted(holds))))
                assert ctx.get_parameter(V.Sensitivity) in sensitivities
                assert ctx.get_parameter(V.SpeechHoldDuration) in holds
                assert ctx.is_speech_detected() in (True, False)
                assert ctx.get_prediction_delay() == delay
                if kind == "vad":
                    assert 0.0 <= ctx.raw_vad_probability() <= 1.0
                if rng.random() < 0.05:
                    ctx.reset()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=control, args=(s,)) for s in range(2)]
    for t in threads:
        t.start()
    count = len(signal) // block
    try:
        for k in range(blocks):
            j = k % count
            owner.process(signal[j * block : (j + 1) * block])
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures


# ---- Vad: refused models, arguments, signatures -----------------------------------------------


@pytest.mark.parametrize(
    "name",
    [
        "pt16",
        "passthrough-legacy",
        "fast-enhancer",
        "dfn-tse",
        "audio-insight-crnn",
        "observability-unet",
        "titanet",
    ],
)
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
        "detector. They can be used from any\nthread while audio is being processed elsewhere."
    )
    assert z.EnergyVadContext.__doc__.startswith(
        "Context for an enhancement processor's energy-based voice activity detector."
    )
    assert z.VadContext.parameter.__doc__.endswith("Deprecated: Use get_parameter instead.")
    assert z.VadContext.get_parameter.__doc__.endswith(
        "Retrieves the current value of a VAD parameter."
    )
    for cls in (z.VadContext, z.EnergyVadContext):
        with pytest.raises(TypeError):
            cls()
    names = z.__all__
    assert (
        names.index("Processor")
        < names.index("EnergyVadContext")
        < names.index("VadParameter")
        < names.index("VadContext")
        < names.index("Vad")
    )


# ---- Vad with a DfnVad model --------------------------------------------------------------------

# (hold s, minimum s): 0.0135 s is 13.5 hops (14), 0.0025 s is 2.5 hops (3).
DECISION_CASES = [(0.0, 0.0), (0.01, 0.003), (0.05, 0.0), (0.0135, 0.0025), (0.3, 0.02)]


def test_decisions_follow_the_post_processor_on_the_same_probabilities(vad_model):
    signal = vad_signal(3000)
    vad, ctx = new_vad(vad_model)
    first = [p for p, _ in vad_stream(vad, ctx, signal)]
    threshold = float(np.float32(np.median(first)))
    above = np.array(first) > threshold
    assert 0.2 < above.mean() < 0.8 and np.count_nonzero(np.diff(above)) > 20
    for hold, minimum in DECISION_CASES:
        ctx.reset()  # a full reset: the same stream gives the same probabilities again
        for parameter, value in (
            (V.Sensitivity, threshold),
            (V.SpeechHoldDuration, hold),
            (V.MinimumSpeechDuration, minimum),
        ):
            ctx.set_parameter(parameter, value)
        got = vad_stream(vad, ctx, signal)
        probabilities = [p for p, _ in got]
        assert probabilities == first
        want = model_decisions(probabilities, threshold, hold, minimum)
        assert [d for _, d in got] == want, (hold, minimum)
        # Hold and minimum duration change the outcome against the plain threshold.
        if (hold, minimum) != (0.0, 0.0):
            assert want != list(above)


def test_fresh_and_reset_vad(vad_model):
    vad, ctx = new_vad(
        vad_model, Sensitivity=0.0, SpeechHoldDuration=0.0, MinimumSpeechDuration=0.0
    )
    assert ctx.is_speech_detected() is False and ctx.raw_vad_probability() == 0.0
    got = vad_stream(vad, ctx, vad_signal(50))
    assert got[-1][1] is True and got[-1][0] > 0.0
    ctx.reset()
    assert ctx.is_speech_detected() is False and ctx.raw_vad_probability() == 0.0
    # Parameters survive and the VAD stays initialised.
    assert ctx.get_parameter(V.Sensitivity) == 0.0
    assert vad_stream(vad, ctx, vad_signal(50)) == got


def strided(x):
    base = np.zeros(2 * len(x), np.float32)
    base[::2] = x
    return base[::2]


def unaligned(x):
    raw = np.zeros(4 * len(x) + 1, np.uint8)
    view = raw[1:].view(np.float32)
    view[:] = x
    assert not view.flags.aligned
    return view


def reversed_view(x):
    return np.ascontiguousarray(x[::-1])[::-1]


def read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


@pytest.mark.parametrize("view", [strided, unaligned, reversed_view, read_only])
def test_any_view_gives_the_decision_of_its_contiguous_copy(vad_model, view):
    signal = vad_signal(400, seed=4)
    a, actx = new_vad(vad_model, Sensitivity=0.5)
    b, bctx = new_vad(vad_model, Sensitivity=0.5)
    for k in range(0, len(signal), VAD_HOP):
        block = view(signal[k : k + VAD_HOP])
        before = block.copy()
        a.process(block)
        b.process(np.ascontiguousarray(block))
        np.testing.assert_array_equal(block, before)  # the caller's array is never written
        assert (actx.raw_vad_probability(), actx.is_speech_detected()) == (
            bctx.raw_vad_probability(),
            bctx.is_speech_detected(),
        )
    assert actx.raw_vad_probability() > 0.0


def test_vad_lifecycle_errors(vad_model):
    vad = z.Vad(vad_model)
    with pytest.raises(z.NotInitializedError, match="Handle must be initialized"):
        vad.process(np.zeros(VAD_HOP, np.float32))
    with pytest.raises(TypeError, match="audio"):
        vad.process(np.zeros(VAD_HOP, np.float64))
    vad.initialize(z.ProcessorConfig(VAD_RATE, VAD_HOP))
    for n in (VAD_HOP - 1, VAD_HOP + 1):
        with pytest.raises(z.AudioConfigMismatchError):
            vad.process(np.zeros(n, np.float32))
    vad.process(np.zeros(VAD_HOP, np.float32))
    variable = z.Vad(vad_model, z.ProcessorConfig(VAD_RATE, 64, True))
    for n in (0, 1, 17, 64):
        variable.process(np.ones(n, np.float32))
    with pytest.raises(z.AudioConfigMismatchError):
        variable.process(np.ones(65, np.float32))
    # A failed re-initialisation leaves the engine VAD uninitialised.
    with pytest.raises(z.AudioConfigUnsupportedError):
        vad.initialize(z.ProcessorConfig(7999, VAD_HOP))
    with pytest.raises(z.NotInitializedError):
        vad.process(np.zeros(VAD_HOP, np.float32))
    with pytest.raises(z.AudioConfigUnsupportedError):
        z.Vad(vad_model, z.ProcessorConfig(VAD_RATE, 0))


def test_vad_context_parameters(vad_model):
    vad = z.Vad(vad_model)
    ctx = vad.get_context()
    # The model's VadConfig: sensitivity 0.5, minimum 0.1 s, hold 0.2 s.
    assert [
        ctx.get_parameter(p) for p in (V.Sensitivity, V.MinimumSpeechDuration, V.SpeechHoldDuration)
    ] == [0.5, float(np.float32(0.1)), float(np.float32(0.2))]
    ctx.set_parameter(V.MinimumSpeechDuration, 0.013)
    assert ctx.get_parameter(V.MinimumSpeechDuration) == float(np.float32(0.013))
    with pytest.warns(DeprecationWarning, match=r"parameter\(\) is deprecated"):
        assert ctx.parameter(V.Sensitivity) == 0.5
    with pytest.raises(TypeError, match="parameter"):
        ctx.set_parameter(z.ProcessorParameter.EnhancementLevel, 0.5)
    with pytest.raises(TypeError, match="parameter"):
        ctx.get_parameter(z.ProcessorParameter.Bypass)
    # Contexts share the detector and outlive the Vad.
    other = vad.get_context()
    other.set_parameter(V.Sensitivity, 0.25)
    assert ctx.get_parameter(V.Sensitivity) == 0.25
    delay = ctx.get_prediction_delay()
    del vad
    gc.collect()
    assert other.get_prediction_delay() == delay
    other.set_parameter(V.Sensitivity, 0.75)
    assert ctx.get_parameter(V.Sensitivity) == 0.75
    ctx.reset()
    assert not other.is_speech_detected()


def test_vad_prediction_delay(vad_model):
    # fft + hop * (look-ahead - 1) at the native rate: 32 + 16 * 0.
    vad = z.Vad(vad_model)
    ctx = vad.get_context()
    assert ctx.get_prediction_delay() == 32
    vad.initialize(z.ProcessorConfig(48000, 48))
    assert ctx.get_prediction_delay() == 96
    vad.initialize(z.ProcessorConfig(VAD_RATE, 40))  # reblocking adds to it
    assert ctx.get_prediction_delay() > 32


def test_vad_terminated_session_refuses_processing(vad_model):
    vad, _ = new_vad(vad_model)
    vad.terminate_session()
    vad.terminate_session()
    for _ in range(10000):
        try:
            vad.process(np.zeros(VAD_HOP, np.float32))
        except z.ProcessingNotAllowedError:
            break
        threading.Event().wait(0.001)
    else:
        pytest.fail("processing stayed permitted after terminate_session")
