import copy
import json
import os
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

from modelkit import datagen
from modelkit.datagen import noise, text, voices
from modelkit.datagen.__main__ import main as cli
from modelkit.datagen.audio import read_wav

REPO = Path(__file__).resolve().parents[2]
# espeak-ng is the one engine the test setup installs; the others only change which voices
# are drawn, not how clips are made.
FAST = datagen.Config(seconds=1.5, engines=("espeak-ng",))


def festival_voice(name):
    return next(
        v
        for v in voices.voice_pool("train", ("festival",))
        + voices.voice_pool("eval", ("festival",))
        if v.name == name
    )


@pytest.fixture(scope="module")
def sources():
    def check():
        for split in datagen.SPLITS:
            datagen.validate(FAST, split, 1)
        for name in ("kal_diphone", "cmu_us_slt_arctic_hts"):
            if not (
                Path("/usr/share/festival/voices") / voices._FESTIVAL_VOICE_DIRS[name]
            ).is_dir():
                raise datagen.MissingSource(f"festival voice {name}")

    try:
        check()
    except datagen.MissingSource:
        subprocess.run(
            ["bash", str(REPO / "scripts" / "setup-deps.sh")],
            check=True,
            env={**os.environ, "PYTHON": sys.executable},
        )
        text.word_pool.cache_clear()
        text.fortune_pool.cache_clear()
        noise.recorded_pool.cache_clear()
        check()


@pytest.fixture(scope="module")
def dataset(sources, tmp_path_factory):
    # Both splits under the same seed: the split alone must keep them apart.
    out = tmp_path_factory.mktemp("data")
    for split in datagen.SPLITS:
        datagen.generate(out, split, 4, seed=7, config=FAST, progress=False)
    return out


def pcm(path):
    with wave.open(str(path)) as f:
        assert (f.getnchannels(), f.getsampwidth()) == (1, 2)
        return np.frombuffer(f.readframes(f.getnframes()), "<i2").astype(
            np.float64
        ), f.getframerate()


def snr_db(clean, noisy):
    return 10 * np.log10(np.sum(clean**2) / np.sum((noisy - clean) ** 2))


def test_written_pairs_are_clean_plus_noise_at_the_stated_snr(dataset):
    ceiling = 10 ** (FAST.peak_dbfs / 20) * 32767 + 1
    for split in datagen.SPLITS:
        manifest = datagen.load_manifest(dataset / split)
        assert len(manifest["items"]) == 4
        for item in manifest["items"]:
            clean, rate = pcm(dataset / split / item["clean"])
            noisy, noisy_rate = pcm(dataset / split / item["noisy"])
            assert rate == noisy_rate == 16000
            assert len(clean) == len(noisy) == int(FAST.seconds * 16000)
            assert snr_db(clean, noisy) == pytest.approx(item["snr_db"], abs=0.02)
            assert -5 <= item["snr_db"] <= 20
            assert max(np.abs(clean).max(), np.abs(noisy).max()) <= ceiling
            assert item["gain_db"] <= 0
            # leading silence is drawn, and speech is there
            assert np.all(clean[:800] == 0) and np.abs(clean).max() > 100
            assert item["utterances"] and all(u["text"] for u in item["utterances"])


@pytest.mark.parametrize("kind", noise.NOISE_TYPES)
def test_every_noise_type_mixes_at_the_stated_snr(sources, kind):
    config = datagen.Config(
        seconds=1.0, engines=("espeak-ng",), noise_types=(kind,), second_noise_probability=0.0
    )
    clip = datagen.make_clip(config, "train", 3, 0)
    clean, noisy = clip.clean.astype(np.float64), clip.noisy.astype(np.float64)
    assert clip.meta["noise_type"] == kind
    assert snr_db(clean, noisy) == pytest.approx(clip.meta["snr_db"], abs=0.02)
    (component,) = clip.meta["noise"]
    if kind == "recorded":
        assert component["files"]
    if kind == "babble":
        # babble talkers never share an accent, variant or speaker with the target
        target = set(clip.meta["voice_factors"])
        assert len(component["talkers"]) >= 3
        assert all(not target & set(t["factors"]) for t in component["talkers"])


@pytest.mark.parametrize(
    "level_dbfs, snr, scaled",
    [(-40.0, 20.0, False), (-3.0, -5.0, True), (-12.0, -5.0, True)],
)
def test_gain_policy_scales_loud_draws_below_the_ceiling_keeping_snr(
    sources, level_dbfs, snr, scaled
):
    config = datagen.Config(
        seconds=1.0,
        engines=("espeak-ng",),
        noise_types=("white", "clicks"),
        speech_level_dbfs=(level_dbfs, level_dbfs),
        snr_db=(snr, snr),
    )
    clip = datagen.make_clip(config, "eval", 5, 1)
    clean, noisy = clip.clean.astype(np.float64), clip.noisy.astype(np.float64)
    peak = max(np.abs(clean).max(), np.abs(noisy).max())
    assert peak <= 10 ** (config.peak_dbfs / 20) * 32767 + 1
    assert snr_db(clean, noisy) == pytest.approx(snr, abs=0.02)
    assert (clip.meta["gain_db"] < 0) == scaled
    if scaled:
        assert peak > 10 ** (config.peak_dbfs / 20) * 32767 * 0.99  # scaled to, not far below
    else:
        assert clip.meta["gain_db"] == 0.0


def test_same_seed_same_bytes_any_job_count(dataset, tmp_path):
    datagen.generate(tmp_path, "train", 4, seed=7, config=FAST, jobs=2, progress=False)
    a, b = dataset / "train", tmp_path / "train"
    assert (a / "manifest.json").read_bytes() == (b / "manifest.json").read_bytes()
    for item in datagen.load_manifest(a)["items"]:
        for key in ("clean", "noisy"):
            assert (a / item[key]).read_bytes() == (b / item[key]).read_bytes()
    # a clip depends on its index, not on how many were asked for
    alone = datagen.make_clip(FAST, "train", 7, 3)
    item = datagen.load_manifest(a)["items"][3]
    assert json.loads(json.dumps(alone.meta)) == {
        k: v for k, v in item.items() if k not in ("id", "clean", "noisy")
    }
    assert np.array_equal(alone.noisy, pcm(a / item["noisy"])[0])
    other = datagen.make_clip(FAST, "train", 8, 3)
    assert other.meta["text_ids"] != alone.meta["text_ids"]
    assert not np.array_equal(other.noisy[:1000], alone.noisy[:1000])


def test_splits_share_no_voice_text_or_noise(dataset):
    train, held_out = (datagen.load_manifest(dataset / s) for s in datagen.SPLITS)
    assert all(not shared for shared in datagen.overlap(train, held_out).values())
    assert datagen.audit(train) == [] and datagen.audit(held_out) == []
    # the pools themselves are partitions, not just what this small sample happened to draw
    assert not voices.all_factors("train") & voices.all_factors("eval")
    assert not set(text.word_pool("train")) & set(text.word_pool("eval"))
    assert not {t.id for t in text.fortune_pool("train")[0]} & {
        t.id for t in text.fortune_pool("eval")[0]
    }
    assert not set(noise.recorded_pool("train")) & set(noise.recorded_pool("eval"))
    assert all(noise.recorded_pool(s) for s in datagen.SPLITS)
    # and the check notices a training clip slipped into the held-out set
    leaked = copy.deepcopy(held_out)
    leaked["items"].append(train["items"][0])
    assert datagen.audit(leaked)
    shared = datagen.overlap(train, leaked)
    assert shared["voices"] and shared["text_ids"] and shared["noise_instances"]
    assert cli(["check", str(dataset / "train"), str(dataset / "eval")]) == 0


def test_festival_output_does_not_depend_on_what_was_rendered_before(sources):
    # Long runs keep festival interpreters alive between clips; what a clip sounds like must
    # not depend on which clips a worker made before it.
    kal, hts = festival_voice("kal_diphone"), festival_voice("cmu_us_slt_arctic_hts")
    slow, fast = voices.Prosody(0.5, -0.6, 1.0), voices.Prosody(-0.9, 0.8, 1.0)
    sentence = "The cat sat on the mat, quietly."
    first, rate = voices.synthesize(kal, sentence, slow)
    voices.synthesize(hts, "Something else, said another way.", fast)
    voices.synthesize(kal, "Something else, said another way.", fast)
    again, _ = voices.synthesize(kal, sentence, slow)
    assert rate == 16000 and np.array_equal(first, again)
    quicker, _ = voices.synthesize(kal, sentence, fast)
    assert len(quicker) < 0.8 * len(first)


def test_both_splits_draw_the_same_mix_of_text_kinds(sources):
    # Generated texts of the other split are redrawn; that must not tilt the held-out split
    # towards the kinds that never need a redraw.
    shares = {}
    for split in datagen.SPLITS:
        rng = np.random.default_rng(0)
        kinds = [text.draw_text(rng, split, 3.0).id.split(":")[0] for _ in range(1500)]
        shares[split] = {k: kinds.count(k) / len(kinds) for k in ("fortune", "sentence", "words")}
    for kind, share in shares["train"].items():
        assert share == pytest.approx(shares["eval"][kind], abs=0.05), (kind, shares)


@pytest.mark.parametrize("rate", [8000, 22050, 48000])
def test_rate_handling_keeps_length_and_band_limit(sources, rate):
    config = datagen.Config(rate=rate, seconds=1.0, engines=("espeak-ng",), noise_types=("white",))
    clip = datagen.make_clip(config, "train", 11, 2)
    assert len(clip.clean) == len(clip.noisy) == rate
    natives = {u["native_rate"] * u["tract"] for u in clip.meta["utterances"]}
    band = min(natives) / 2
    if band < rate / 2:
        # nothing of the voice above its own band limit: resampled, not relabelled
        spectrum = np.abs(np.fft.rfft(clip.clean.astype(np.float64))) ** 2
        freqs = np.fft.rfftfreq(len(clip.clean), 1 / rate)
        assert spectrum[freqs > band * 1.05].sum() < 1e-4 * spectrum.sum()


def test_command_line(sources, tmp_path, capsys):
    common = ["--out", str(tmp_path), "--engines", "espeak-ng", "--seconds", "1", "--quiet"]
    ok = subprocess.run(
        [
            sys.executable,
            "-m",
            "modelkit.datagen",
            *common,
            "--split",
            "eval",
            "--count",
            "1",
            "--rate",
            "8000",
            "--noise-types",
            "pink,hum",
        ],
        capture_output=True,
        text=True,
        cwd=REPO,
    )
    assert ok.returncode == 0, ok.stderr
    x, rate = read_wav(tmp_path / "eval" / "noisy" / "eval-000000.wav")
    assert (rate, len(x)) == (8000, 8000)
    manifest = json.loads((tmp_path / "eval" / "manifest.json").read_text())
    assert manifest["config"]["rate"] == 8000 and manifest["seed"] == 0

    for args, message in [
        (("--split", "eval", "--count", "1"), "not empty"),
        # the held-out split has one festival voice: no babble talker for it
        (
            ("--split", "eval", "--count", "1", "--engines", "festival", "--overwrite"),
            "festival:ked_diphone has none",
        ),
        (("--split", "train", "--count", "1", "--rate", "4000"), "4000 is out of range"),
        (("--split", "train", "--count", "0"), "count 0"),
    ]:
        assert cli([*common, *args]) == 2
        assert message in capsys.readouterr().err, args
    with pytest.raises(SystemExit):
        cli([*common, "--split", "train", "--count", "1", "--noise-types", "rain"])
    assert "'rain'" in capsys.readouterr().err
    assert not (tmp_path / "train").exists()
