import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zor_sdk as z
import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R
from zor_enhance import cli, wavio
from zor_enhance.wavio import IEEE_FLOAT, PCM, WavFormat

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def passthrough(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "pt48.zormodel"
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480))), path)
    return path


def speech_like(rate, seconds, channels, seed=0):
    """Noise shaped below 4 kHz, so a passthrough at any rate from 8 kHz keeps all of it."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    x = rng.standard_normal((n, channels))
    spec = np.fft.rfft(x, axis=0)
    spec[np.fft.rfftfreq(n, 1 / rate) > 3500] = 0
    return (0.2 * np.fft.irfft(spec, n, axis=0) / np.abs(np.fft.irfft(spec, n, axis=0)).max()).astype(np.float32)


@pytest.mark.parametrize("rate,channels,fmt", [
    (16000, 1, WavFormat(PCM, 16)),
    (48000, 2, WavFormat(IEEE_FLOAT, 32)),
    (44100, 2, WavFormat(PCM, 24)),
    (8000, 1, WavFormat(PCM, 32)),
])
def test_round_trip_is_aligned_and_complete(tmp_path, passthrough, rate, channels, fmt):
    audio = speech_like(rate, 1.3, channels)
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    wavio.write(src, audio, rate, fmt)
    assert cli.main([str(src), str(dst), "--model", str(passthrough), "-q"]) == 0
    stored, _, _ = wavio.read(src)
    out, out_rate, out_fmt = wavio.read(dst)
    assert (out.shape, out_rate, out_fmt) == (stored.shape, rate, fmt)
    for c in range(channels):
        corr = np.correlate(out[:, c], stored[:, c], "full")
        assert np.argmax(corr) - (len(stored) - 1) == 0
    # A passthrough reproduces the band-limited input; the tail is flushed, not cut.
    np.testing.assert_allclose(out, stored, atol=2e-3)


@pytest.mark.parametrize("fmt", sorted(wavio.SUPPORTED, key=lambda f: (f.encoding, f.bits)))
def test_wav_formats_round_trip(tmp_path, fmt):
    audio = np.array([[0.0, -1.0], [0.5, 0.25], [-0.5, 0.999]], np.float32)
    wavio.write(tmp_path / "x.wav", audio, 22050, fmt)
    back, rate, got = wavio.read(tmp_path / "x.wav")
    assert (rate, got, back.shape) == (22050, fmt, audio.shape)
    np.testing.assert_allclose(back, audio, atol=2.0 ** (1 - fmt.bits) if fmt.encoding == PCM else 0)


def test_level_zero_returns_the_input(tmp_path):
    # With the default model at level 0 the dry path alone is heard, delay removed.
    audio = speech_like(16000, 1.0, 1, seed=3)
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    wavio.write(src, audio, 16000, WavFormat(IEEE_FLOAT, 32))
    assert cli.main([str(src), str(dst), "--level", "0", "-q"]) == 0
    np.testing.assert_allclose(wavio.read(dst)[0], audio, atol=1e-6)


def wav_bytes(rate=16000, bits=16, tag=PCM, channels=1, frames=100):
    import struct
    align = channels * bits // 8
    payload = bytes(frames * align)
    return (b"RIFF" + struct.pack("<I", 36 + len(payload)) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * align, align, bits)
            + b"data" + struct.pack("<I", len(payload)) + payload)


@pytest.mark.parametrize("setup,args,message", [
    (None, [], "cannot read"),
    (b"not a wav file at all", [], "not a RIFF/WAVE file"),
    (wav_bytes(rate=7999), [], "sample rate 7999 Hz is not supported"),
    (wav_bytes(rate=192001), [], "sample rate 192001 Hz is not supported"),
    (wav_bytes(bits=12), [], "unsupported sample format"),
    (wav_bytes(), ["--model", "missing.zormodel"], "does not exist"),
    (wav_bytes(), ["--model", "{broken}"], "cannot load model"),
])
def test_errors_write_nothing(tmp_path, capsys, setup, args, message):
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    if setup is not None:
        src.write_bytes(setup)
    broken = tmp_path / "broken.zormodel"
    broken.write_bytes(b"ZOR" + bytes(64))
    args = [a.replace("{broken}", str(broken)) for a in args]
    assert cli.main([str(src), str(dst), *args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zor-enhance: error: ") and message in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["broken.zormodel"] + (["in.wav"] if setup is not None else []))


@pytest.mark.parametrize("level", ["1.5", "-0.1", "nan", "loud"])
def test_bad_level_is_a_usage_error(tmp_path, level):
    src = tmp_path / "in.wav"
    src.write_bytes(wav_bytes())
    with pytest.raises(SystemExit) as exc:
        cli.main([str(src), str(tmp_path / "out.wav"), "--level", level])
    assert exc.value.code == 2
    assert not (tmp_path / "out.wav").exists()


def test_console_entry_reports_progress_and_real_time_factor(tmp_path):
    audio = speech_like(16000, 12.0, 1, seed=5)
    src, dst = tmp_path / "long.wav", tmp_path / "out.wav"
    wavio.write(src, audio, 16000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-m", "zor_enhance", str(src), str(dst)],
                         capture_output=True, text=True, env=env, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    assert any(line.strip().startswith("100%") for line in lines), run.stderr
    assert "real-time factor" in lines[-1]
    assert wavio.read(dst)[0].shape == audio.shape
