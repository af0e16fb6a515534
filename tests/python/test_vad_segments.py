"""The bundled voice-activity model, speech segments of whole signals, and zor-vad."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import zor_sdk as z

import zor_enhance
from zor_enhance import vad_cli
from zor_enhance.vad import SpeechSegmenter, speech_timestamps

V = z.VadParameter
needs_espeak = pytest.mark.skipif(
    shutil.which("espeak-ng") is None, reason="espeak-ng is not installed"
)


@pytest.fixture(scope="module")
def model():
    return zor_enhance.load_default_vad_model()


def spoken(tmp_path_factory, text, voice="en"):
    """espeak-ng's rendering of `text` (22050 Hz), cut to where it is speech by the detector's
    labels: from the centre of the first 32 ms window within 35 dB of the loudest to the centre
    of the last."""
    import soundfile

    path = tmp_path_factory.mktemp("say") / "say.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(path), text], check=True, timeout=60)
    x, rate = soundfile.read(path, dtype="float32")
    w, step = int(0.032 * rate), rate // 1000
    c = np.concatenate([[0.0], np.cumsum(x.astype(np.float64) ** 2)])
    starts = np.arange(0, len(x) - w, step)
    power = (c[starts + w] - c[starts]) / w
    keep = np.nonzero(power > power.max() * 10 ** (-35 / 10))[0]
    return x[starts[keep[0]] + w // 2 : starts[keep[-1]] + w // 2], rate


@pytest.fixture(scope="module")
def alternating(tmp_path_factory):
    """Utterances between stretches of near silence (-80 dBFS noise), two of them beginning
    with a weak consonant ("th", a quiet "m"): the signal, its rate and the (start, end) sample
    of each utterance."""
    a, rate = spoken(tmp_path_factory, "the quick brown fox jumps over the lazy dog")
    b, _ = spoken(tmp_path_factory, "seven hundred and twelve oranges")
    c, _ = spoken(tmp_path_factory, "many animals live here", "en+f3")
    parts = [
        np.zeros(int(0.9 * rate)),
        a,
        np.zeros(int(1.3 * rate)),
        0.5 * b,
        np.zeros(int(1.1 * rate)),
        0.2 * c,
        np.zeros(int(0.7 * rate)),
    ]
    bounds, pos = [], 0
    for part in parts:
        if part.any():
            bounds.append((pos, pos + len(part)))
        pos += len(part)
    x = np.concatenate(parts).astype(np.float32)
    x += 1e-4 * np.random.default_rng(0).standard_normal(len(x)).astype(np.float32)
    return x, rate, bounds


def test_bundled_model_is_a_tuned_detector(model):
    vad = z.Vad(model, z.ProcessorConfig.optimal(model))
    ctx = vad.get_context()
    assert model.get_optimal_sample_rate() == 16000
    # the defaults are the ones the training's tuning recorded beside the checkpoint (they happen
    # to be the exporter's too, so the values alone would not tell)
    tuned = json.loads(
        (Path(__file__).parents[2] / "modelkit/checkpoints/dfn-vad-small.defaults.json").read_text()
    )
    stored = (
        ctx.get_parameter(V.Sensitivity),
        ctx.get_parameter(V.SpeechHoldDuration),
        ctx.get_parameter(V.MinimumSpeechDuration),
    )
    expected = (
        tuned["sensitivity"],
        tuned["speech_hold_duration"],
        tuned["minimum_speech_duration"],
    )
    assert stored == pytest.approx(expected)


@needs_espeak
@pytest.mark.parametrize("rate_factor", [1, 2])  # espeak's 22050 Hz and 44100 Hz
def test_segments_of_alternating_speech_and_silence(model, alternating, rate_factor):
    x, rate, bounds = alternating
    if rate_factor != 1:
        x = np.repeat(x, rate_factor)
        rate *= rate_factor
        bounds = [(s * rate_factor, e * rate_factor) for s, e in bounds]
    hop = model.get_optimal_block_size(rate)
    found = speech_timestamps(x, rate, min_silence_duration=0.3)
    assert len(found) == len(bounds), (found, bounds)
    # The probability stays under the threshold for up to 100 ms into a weak first consonant,
    # and the model's hangover is a learnt, blurred 80 ms: boundaries within one hop need the
    # backtracking and the energy edges, not the decision's own timing.
    for seg, (start, end) in zip(found, bounds):
        assert abs(seg["start"] - start) <= hop and abs(seg["end"] - end) <= hop, (
            seg,
            start,
            end,
            hop,
        )
    seconds = speech_timestamps(x, rate, min_silence_duration=0.3, return_seconds=True)
    assert [(s["start"], s["end"]) for s in seconds] == [
        (round(s["start"] / rate, 3), round(s["end"] / rate, 3)) for s in found
    ]


@needs_espeak
@pytest.mark.parametrize("rate_factor", [1, 2])
def test_reported_delay_is_the_lag_of_the_decisions(model, alternating, rate_factor):
    from modelkit.train_vad import decision_lag, frame_labels

    x, rate, _ = alternating
    x, rate = np.repeat(x, rate_factor), rate * rate_factor
    hop = model.get_optimal_block_size(rate)
    vad = z.Vad(model, z.ProcessorConfig(rate, hop))
    ctx = vad.get_context()
    x = np.concatenate([x, np.zeros(-len(x) % hop, np.float32)])
    decided = []
    for k in range(0, len(x), hop):
        vad.process(x[k : k + hop])
        decided.append(ctx.is_speech_detected())
    # labels by the training's rule (hangover included), on a 10 ms grid
    cell = rate // 100
    labels = frame_labels(x, rate, cell, 2 * cell)
    lag = decision_lag([np.array(decided)], [labels], hop, cell, 4 * hop)
    assert abs(lag - ctx.get_prediction_delay()) <= hop, (lag, ctx.get_prediction_delay(), hop)


@pytest.mark.parametrize("level", [0.0, 1e-4, 3e-3])  # digital silence, -80 and -50 dBFS noise
def test_silence_gives_no_segments(model, level):
    x = level * np.random.default_rng(1).standard_normal(5 * 16000).astype(np.float32)
    assert speech_timestamps(x, 16000, model) == []


@needs_espeak
def test_blocks_of_any_length_give_the_whole_signal_segments(model, alternating):
    x, rate, _ = alternating
    whole = speech_timestamps(x, rate, min_silence_duration=0.3, speech_pad=0.05)
    seg = SpeechSegmenter(rate, min_silence_duration=0.3, speech_pad=0.05)
    streamed, pos = [], 0
    for size in np.random.default_rng(2).integers(1, 3000, 10_000):
        if pos >= len(x):
            break
        streamed += seg.feed(x[pos : pos + size])
        pos += size
    streamed += seg.finish()
    assert [{"start": s, "end": e} for s, e in streamed] == whole
    # padding widens every segment but never past the signal
    assert whole[0]["start"] >= 0 and whole[-1]["end"] <= len(x)


def test_arguments_are_checked(model):
    x = np.zeros(1600, np.float32)
    with pytest.raises(ValueError, match=r"mono.*\(1600, 2\)"):
        speech_timestamps(np.zeros((1600, 2), np.float32), 16000, model)
    with pytest.raises(TypeError, match="int16"):
        speech_timestamps(np.zeros(1600, np.int16), 16000, model)
    with pytest.raises(ValueError, match="sample_rate.*0"):
        speech_timestamps(x, 0, model)
    with pytest.raises(ValueError, match="speech_pad.*-0.1"):
        speech_timestamps(x, 16000, model, speech_pad=-0.1)
    with pytest.raises(z.ParameterOutOfRangeError):
        speech_timestamps(x, 16000, model, threshold=1.5)
    seg = SpeechSegmenter(16000, model)
    seg.finish()
    with pytest.raises(RuntimeError, match="finished"):
        seg.feed(x)


@needs_espeak
def test_cli_prints_the_segments(tmp_path, alternating, capsys):
    import soundfile

    x, rate, _ = alternating
    path = tmp_path / "talk.flac"
    soundfile.write(path, np.stack([x, x], axis=1), rate)  # stereo: averaged to the same mono
    expected = speech_timestamps(x, rate, min_silence_duration=0.3, return_seconds=True)
    assert vad_cli.main([str(path), "--json", "--min-silence", "0.3", "-q"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["segments"] == expected and report["sample_rate"] == rate
    assert vad_cli.main([str(path), "--min-silence", "0.3", "-q"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [tuple(map(float, line.split("\t"))) for line in lines] == [
        (s["start"], s["end"]) for s in expected
    ]


def test_cli_errors(tmp_path, capsys):
    import soundfile

    wav = tmp_path / "quiet.wav"
    soundfile.write(wav, np.zeros(1600, np.float32), 16000)
    with zor_enhance.default_model_path() as enhancement:
        cases = [
            ([str(tmp_path / "missing.wav")], "cannot read"),
            (
                [str(wav), "--model", str(tmp_path / "missing.zormodel")],
                "missing.zormodel does not exist",
            ),
            ([str(wav), "--model", str(enhancement)], "is not a voice-activity model"),
        ]
        for args, message in cases:
            assert vad_cli.main(args) == 1
            assert message in capsys.readouterr().err


def test_cli_progress_on_long_files(tmp_path):
    import soundfile

    wav = tmp_path / "long.wav"
    soundfile.write(wav, np.zeros(61 * 8000, np.float32), 8000)
    run = subprocess.run(
        [sys.executable, "-m", "zor_enhance.vad_cli", str(wav)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0 and run.stdout == ""
    assert "100% (61.0/61.0 s)" in run.stderr and "0 segments" in run.stderr
