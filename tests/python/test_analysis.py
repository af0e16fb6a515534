import ctypes
import inspect
import threading

import numpy as np
import pytest
import torch
import zor_sdk as z

import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R
from modelkit import export, export_analysis
from modelkit.reference import Activation, AnalysisHeadConfig, ObservabilityUnetConfig, build

RATE, HOP, WINDOW = 16000, 32, 80000  # the small analysis models: 16 kHz, hop 32


def fixed_scores_model(biases, risk_weights):
    """A network whose quality head ignores its input and returns `biases`, and whose risk head
    returns equal logits (so each class has probability 1/3)."""
    cfg = ObservabilityUnetConfig(
        sample_rate=RATE,
        fft_size=64,
        hop_size=HOP,
        window_frames=50,
        min_frames=10,
        input_bins=16,
        base_channels=2,
        stage_count=1,
        pooled_freqs=1,
        quality_head=AnalysisHeadConfig(hidden_sizes=(), output_activation=Activation.IDENTITY),
        risk_head=AnalysisHeadConfig(
            hidden_sizes=(), output_size=3, output_activation=Activation.IDENTITY
        ),
    )
    net = build(cfg, seed=2)
    with torch.no_grad():
        for head, bias in ((net.quality_layers, biases), (net.risk_layers, [0.0, 0.0, 0.0])):
            head.layers[-1].weight.zero_()
            head.layers[-1].bias.copy_(torch.tensor(bias))
    return export.export(net, risk_weights=risk_weights)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("analysis-models")
    made = {}

    def load(name, container):
        C.save(container, d / f"{name}.zormodel")
        made[name] = z.Model.from_file(d / f"{name}.zormodel")

    load("unet", export_analysis.small_example("unet"))
    load("crnn", export_analysis.small_example("crnn"))
    load("zeros", fixed_scores_model([0.0] * 7, [0.0, 0.0, 0.0]))
    # reverb, loudness, noise, interfering a and b, codec, packet loss
    load("fixed", fixed_scores_model([0.1, 1.0, 0.5, 0.2, 0.3, 0.7, 1.25e-5], [1.0, 0.0, 0.5]))
    load("enhancement", E.model(R.Passthrough(), E.enhancement(E.stft(RATE, 320, 160))))
    load("vad", E.every_variant()["dfn-vad"])
    # Ending the last session of a process waits for its final report: one pair is kept.
    keep = z.analyzer_pair(made["unet"])
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(keep))
    return made


def speech_like(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / RATE
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t)
    return (0.3 * envelope * np.sin(2 * np.pi * 220 * t) + 0.02 * rng.standard_normal(n)).astype(
        np.float32
    )


def scores(r):
    return (
        r.risk_score,
        r.speaker_reverb,
        r.speaker_loudness,
        r.interfering_speech,
        r.noise,
        r.codec_degradation,
        r.packet_loss,
    )


def stream(collector, audio, block=HOP):
    for i in range(0, len(audio), block):
        collector.buffer(audio[i : i + block])


def test_pair_and_file_analyzer_take_only_analysis_models(models):
    collector, analyzer = z.analyzer_pair(models["unet"])
    assert type(collector) is z.Collector and type(analyzer) is z.Analyzer
    for cls in (z.Collector, z.Analyzer, z.AnalysisResult):
        with pytest.raises(TypeError):
            cls()
    for name in ("enhancement", "vad"):
        with pytest.raises(z.ModelTypeUnsupportedError):
            z.analyzer_pair(models[name])
        with pytest.raises(z.ModelTypeUnsupportedError):
            z.FileAnalyzer(models[name])
    with pytest.raises(TypeError):
        z.analyzer_pair("model.zormodel")
    with pytest.raises(z.ModelTypeUnsupportedError):
        z.Processor(models["unet"])


def test_analysis_before_any_audio_and_after_a_reset_is_that_of_silence(models):
    collector, analyzer = z.analyzer_pair(models["crnn"])
    silence = scores(analyzer.analyze_buffered())
    assert all(0.0 <= s <= 1.0 for s in silence)
    collector.initialize(z.ProcessorConfig.optimal(models["crnn"]))
    stream(collector, speech_like(RATE))
    heard = scores(analyzer.analyze_buffered())
    assert heard != silence
    # Two analyses with nothing new in between see the same window.
    assert scores(analyzer.analyze_buffered()) == heard
    analyzer.reset()
    assert scores(analyzer.analyze_buffered()) == silence
    # The collector starts over at its next call and stays configured.
    stream(collector, speech_like(RATE))
    assert scores(analyzer.analyze_buffered()) == heard


def test_buffer_checks_its_configuration_and_never_writes_the_input(models):
    collector, analyzer = z.analyzer_pair(models["unet"])
    block = np.full(HOP, 0.25, np.float32)
    with pytest.raises(z.NotInitializedError):
        collector.buffer(block)
    collector.initialize(z.ProcessorConfig(RATE, HOP))
    for bad in (np.full(HOP + 1, 0.25, np.float32), np.full(HOP - 1, 0.25, np.float32)):
        before = bad.copy()
        with pytest.raises(z.AudioConfigMismatchError):
            collector.buffer(bad)
        np.testing.assert_array_equal(bad, before)
    with pytest.raises(TypeError):
        collector.buffer(np.zeros(HOP, np.float64))
    with pytest.raises(z.AudioConfigUnsupportedError):
        collector.initialize(z.ProcessorConfig(7999, HOP))
    with pytest.raises(z.NotInitializedError):
        collector.buffer(block)
    # A strided array is read in logical order, like its contiguous copy.
    audio = speech_like(2 * 40 * HOP)
    collector.initialize(z.ProcessorConfig(RATE, HOP))
    stream(collector, audio[::-2].copy())
    contiguous = scores(analyzer.analyze_buffered())
    analyzer.reset()
    stream(collector, audio[::-2])
    assert scores(analyzer.analyze_buffered()) == contiguous


def test_result_repr_uses_the_shortest_float32_text(models):
    zeros = z.FileAnalyzer(models["zeros"]).analyze(np.zeros(100, np.float32), RATE)[0]
    assert repr(zeros) == (
        "AnalysisResult(risk_score=0, speaker_reverb=0, speaker_loudness=0, "
        "interfering_speech=0, noise=0, codec_degradation=0, packet_loss=0)"
    )
    fixed = z.FileAnalyzer(models["fixed"]).analyze(np.zeros(100, np.float32), RATE)[0]
    # Risk: each class 1/3, weights (w0, w1, w2) = (1, 0, 0.5) on classes (2, 0, 1).
    assert repr(fixed) == (
        "AnalysisResult(risk_score=0.5, speaker_reverb=0.1, speaker_loudness=1, "
        "interfering_speech=0.3, noise=0.5, codec_degradation=0.7, packet_loss=0.0000125)"
    )
    assert fixed.speaker_reverb == float(np.float32(0.1))
    assert isinstance(fixed.noise, float)
    with pytest.raises(AttributeError):
        fixed.noise = 0.2
    # Arbitrary scores: each value is numpy's shortest positional float32 text.
    r = z.FileAnalyzer(models["unet"]).analyze(speech_like(4000), RATE)[0]
    expected = ", ".join(
        f"{name}={np.format_float_positional(np.float32(v), unique=True, trim='-')}"
        for name, v in zip(
            (
                "risk_score",
                "speaker_reverb",
                "speaker_loudness",
                "interfering_speech",
                "noise",
                "codec_degradation",
                "packet_loss",
            ),
            scores(r),
        )
    )
    assert repr(r) == f"AnalysisResult({expected})"


@pytest.mark.parametrize(
    "length, step, starts",
    [
        (80000, None, [0]),
        (80001, None, [0]),
        (160000, 40000, [0, 40000, 80000]),
        (1000, None, [0]),
        (240000, None, [0, 80000, 160000]),
    ],
)
def test_file_analyzer_windows(models, length, step, starts):
    audio = speech_like(length, seed=length)
    fa = z.FileAnalyzer(models["crnn"])
    results = (
        fa.analyze(audio, RATE) if step is None else fa.analyze(audio, RATE, step_samples=step)
    )
    assert len(results) == len(starts)
    # Each window is analysed on its own: as the five seconds from its start, zero-padded.
    for r, s in zip(results, starts):
        window = np.zeros(WINDOW, np.float32)
        part = audio[s : s + WINDOW]
        window[: len(part)] = part
        assert scores(fa.analyze(window, RATE)[0]) == scores(r)


def test_file_analyzer_arguments(models):
    fa = z.FileAnalyzer(models["unet"])
    audio = speech_like(4000)
    with pytest.raises(z.AudioConfigUnsupportedError):
        fa.analyze(audio, RATE, step_samples=0)
    with pytest.raises(OverflowError):
        fa.analyze(audio, RATE, step_samples=-1)
    for rate in (0, 7999, 192001):
        with pytest.raises(z.AudioConfigUnsupportedError):
            fa.analyze(audio, rate)
    with pytest.raises(OverflowError):
        fa.analyze(audio, -16000)
    with pytest.raises(TypeError):
        fa.analyze(audio.astype(np.float64), RATE)
    # One object serves several rates in turn.
    first = scores(fa.analyze(audio, RATE)[0])
    assert len(fa.analyze(speech_like(44100 * 6), 44100)) == 1
    assert scores(fa.analyze(audio, RATE)[0]) == first
    assert scores(fa.analyze(audio[::-1], RATE)[0]) == scores(
        fa.analyze(audio[::-1].copy(), RATE)[0]
    )


def test_terminated_session_refuses_analysis(models):
    collector, analyzer = z.analyzer_pair(models["unet"])
    analyzer.analyze_buffered()
    analyzer.terminate_session()
    analyzer.terminate_session()
    for _ in range(20000):
        try:
            analyzer.analyze_buffered()
        except z.ProcessingNotAllowedError:
            break
        threading.Event().wait(0.001)
    else:
        pytest.fail("analysis still allowed after the session ended")
    collector.initialize(z.ProcessorConfig(RATE, HOP))
    collector.buffer(np.zeros(HOP, np.float32))


def test_analysis_releases_the_interpreter_lock(models):
    fa = z.FileAnalyzer(models["unet"])
    audio = speech_like(WINDOW * 4)
    started = threading.Event()
    worker = threading.Thread(
        target=lambda: (started.set(), fa.analyze(audio, RATE, step_samples=4000))
    )
    worker.start()
    started.wait()
    spins = 0
    while worker.is_alive():
        spins += 1
    worker.join()
    # Holding the lock for the whole call would leave this thread no turn until it returned.
    assert spins > 1000
    # The object admits one call at a time; the pair's halves run side by side.
    collector, analyzer = z.analyzer_pair(models["unet"])
    collector.initialize(z.ProcessorConfig(RATE, HOP))
    errors = []

    def analyse():
        try:
            for _ in range(20):
                analyzer.analyze_buffered()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=analyse)
    t.start()
    stream(collector, speech_like(RATE))
    t.join()
    assert errors == []


def test_signatures_and_docstrings(models):
    assert str(inspect.signature(z.analyzer_pair)) == "(model)"
    assert str(inspect.signature(z.FileAnalyzer)) == "(model)"
    assert (
        str(inspect.signature(z.FileAnalyzer.analyze))
        == "(self, /, audio, sample_rate, step_samples=None)"
    )
    assert str(inspect.signature(z.Collector.buffer)) == "(self, /, buffer)"
    assert str(inspect.signature(z.Collector.initialize)) == "(self, /, config)"
    for m in (z.Analyzer.analyze_buffered, z.Analyzer.reset, z.Analyzer.terminate_session):
        assert str(inspect.signature(m)) == "(self, /)"
    assert z.Collector.__doc__.startswith("Buffers audio for later analysis.")
    assert (
        z.AnalysisResult.speaker_loudness.__doc__
        == "Measure of speaker loudness.\n\nRange: 0.0 to 1.0"
    )
    collector, _ = z.analyzer_pair(models["unet"])
    with pytest.raises(TypeError):
        collector.buffer(buffer=np.zeros(HOP, np.float32), extra=1)


def test_pair_session_reports_analysed_time_and_never_exports_metrics(tmp_path, python_subprocess):
    from test_telemetry import METRICS, USAGES, Peer, usage_report

    C.save(export_analysis.small_example("unet"), tmp_path / "a.zormodel")
    peer = Peer()
    try:
        env = {
            "ZOR_TELEMETRY_API_URL": peer.url + "/v1/sdk",
            "ZOR_TELEMETRY_EVENTS_URL": peer.url + "/e/",
            "OTEL_EXPORTER_OTLP_ENDPOINT": peer.url,
            "ZOR_TELEMETRY_INTERVAL": "1",
            "ZOR_SDK_OTEL_ENABLE": "1",
            "DO_NOT_TRACK": "1",
        }
        result = python_subprocess(
            f"""
            import zor_sdk
            m = zor_sdk.Model.from_file({str(tmp_path / "a.zormodel")!r})
            collector, analyzer = zor_sdk.analyzer_pair(m)
            for _ in range(3):
                analyzer.analyze_buffered()
            analyzer.terminate_session()
        """,
            env=env,
        )
        assert result.returncode == 0, result.stdout + result.stderr
        final = [usage_report(b) for b in peer.bodies(USAGES) if usage_report(b)["final"]]
        # Three analyses of 50 frames of 32 samples at 16 kHz: 300 ms.
        assert [(r["processed"], r["vad"]) for r in final] == [(300, 0)]
        assert peer.bodies(METRICS) == []
    finally:
        peer.server.shutdown()
        peer.server.server_close()
