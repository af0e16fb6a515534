import json

import numpy as np
import pytest
import soundfile as sf
import zor_sdk as z

from modelkit import datagen
from zor_enhance import analyze, load_default_analysis_model


@pytest.fixture(scope="module")
def speech():
    """Five seconds of espeak-ng speech from the held-out split, at -26 dBFS active level."""
    clip = datagen.make_clip(
        datagen.Config(seconds=5.0, engines=("espeak-ng",), noise_types=("white",)), "eval", 7, 0
    )
    x = clip.clean.astype(np.float32) / 32768.0
    active = np.sqrt(np.mean(x[np.abs(x) > 0.01 * np.abs(x).max()] ** 2))
    return x * (10 ** (-26 / 20) / active)


def with_noise(x, snr_db, seed=3):
    noise = np.random.default_rng(seed).standard_normal(len(x)).astype(np.float32)
    noise *= np.sqrt(np.mean(x**2) / np.mean(noise**2) / 10 ** (snr_db / 10))
    return (x + noise).astype(np.float32)


def test_bundled_model_orders_noise_levels(speech):
    model = load_default_analysis_model()
    fa = z.FileAnalyzer(model)
    (quiet,) = fa.analyze(with_noise(speech, 35.0), 16000)
    (loud,) = fa.analyze(with_noise(speech, 0.0), 16000)
    scores = [getattr(quiet, n) for n in analyze.SCORES] + [
        getattr(loud, n) for n in analyze.SCORES
    ]
    assert all(0.0 <= s <= 1.0 for s in scores)
    assert loud.noise > quiet.noise + 0.2
    # Deterministic: the same clip gives the same scores.
    (again,) = fa.analyze(with_noise(speech, 0.0), 16000)
    assert repr(again) == repr(loud)


def test_zor_analyze_uses_bundled_model_without_model_option(tmp_path, speech, capsys):
    sf.write(tmp_path / "in.wav", with_noise(speech, 0.0), 16000, subtype="PCM_16")
    assert analyze.main([str(tmp_path / "in.wav"), "--json", "-q"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["model"] == load_default_analysis_model().get_id()
    stored = sf.read(tmp_path / "in.wav", dtype="float32", always_2d=True)[0]
    expected = z.FileAnalyzer(load_default_analysis_model()).analyze(
        np.ascontiguousarray(stored[:, 0]), 16000
    )[0]
    assert report["channels"][0]["windows"][0]["noise"] == pytest.approx(expected.noise, abs=0)
