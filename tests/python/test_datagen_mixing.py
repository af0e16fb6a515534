"""The on-the-fly mixer, the rooms and the split rule of the recorded pools. The pools here are
small and made in memory, so these tests need none of the data packages."""

import dataclasses

import numpy as np
import pytest

from modelkit.datagen import corpus, dynamic, rooms
from modelkit.datagen.corpus import Sound

RATE = 16000


def pools(room_count=0):
    rng = np.random.default_rng(3)
    t = np.arange(int(0.6 * RATE)) / RATE
    speech = []
    for i in range(9):
        f0 = 110 + 30 * i
        voiced = sum(np.sin(2 * np.pi * k * f0 * t) / k for k in range(1, 12)) * (
            0.5 + 0.5 * np.sin(2 * np.pi * 3 * t)
        )
        group = f"speaker{i % 3}" if i < 6 else f"tts:voice{i % 3}"
        speech.append(Sound(f"s{i}", "test", group, (0.1 * voiced).astype(np.float32)))
    noise = [
        Sound(
            f"n{i}",
            "test",
            "music" if i == 0 else "effects",
            rng.standard_normal(int(RATE * (0.3 + i))).astype(np.float32),
        )
        for i in range(3)
    ]
    bank = rooms.room_bank("train", RATE, room_count) if room_count else ()
    return dynamic.Pools(RATE, speech, noise, bank)


PLAIN = dynamic.MixConfig(
    seconds=1.0,
    room_probability=0.0,
    eq_probability=0.0,
    band_limit_probability=0.0,
    clip_probability=0.0,
)


def active_dbfs(x):
    return 20 * np.log10(dynamic._active_rms(x.astype(np.float64), RATE))


def test_examples_are_a_function_of_seed_step_and_slot():
    p = pools(room_count=4)
    cfg = dynamic.MixConfig(seconds=1.0)
    a = dynamic.batch(p, cfg, seed=5, step=7, size=3)
    b = dynamic.batch(p, cfg, seed=5, step=7, size=3)
    c = dynamic.batch(p, cfg, seed=5, step=8, size=3)
    assert a[0].shape == a[1].shape == (3, RATE) and a[0].dtype == np.float32
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    assert not np.array_equal(a[0], c[0])
    assert not np.array_equal(a[0][0], a[0][1])  # slots differ within a step
    # A slot does not depend on the batch size: a larger batch starts with the same examples.
    d = dynamic.batch(p, cfg, seed=5, step=7, size=5)
    assert np.array_equal(d[0][:3], a[0])


@pytest.mark.parametrize("seed", range(6))
def test_plain_mixture_is_target_plus_noise_at_the_drawn_snr_and_level(seed):
    noisy, target, meta = dynamic.mix(pools(), PLAIN, dynamic.example_rng(seed, 0, 0))
    noise = noisy.astype(np.float64) - target
    snr = 10 * np.log10(np.sum(target.astype(np.float64) ** 2) / np.sum(noise**2))
    assert snr == pytest.approx(meta["snr_db"], abs=0.05)
    assert -5 <= meta["snr_db"] <= 25
    assert max(np.abs(noisy).max(), np.abs(target).max()) <= 0.99 + 1e-6
    if np.abs(noisy).max() < 0.989:  # not scaled by the peak guard
        assert active_dbfs(target) == pytest.approx(meta["level_dbfs"], abs=0.1)
    assert meta["room"] is None and meta["device"] == {} and meta["clipped_share"] is None


def test_babble_never_speaks_with_the_target_speaker():
    cfg = dataclasses.replace(PLAIN, noise_weights=(("babble", 1.0),), second_noise_probability=0.0)
    p = pools()
    for seed in range(8):
        _, _, meta = dynamic.mix(p, cfg, dynamic.example_rng(seed, 0, 0))
        talkers = meta["noise"][0]["talkers"]
        assert talkers and meta["speaker"] not in talkers
        assert meta["category"] == "babble"


def test_clipping_touches_the_microphone_signal_only():
    p = pools()
    for seed in range(4):
        clean_run = dynamic.mix(p, PLAIN, dynamic.example_rng(seed, 1, 0))
        clipped_run = dynamic.mix(
            p, dataclasses.replace(PLAIN, clip_probability=1.0), dynamic.example_rng(seed, 1, 0)
        )
        assert np.array_equal(clean_run[1], clipped_run[1])
        share = clipped_run[2]["clipped_share"]
        changed = np.mean(clean_run[0] != clipped_run[0])
        assert 0 < changed <= share + 1e-3
        top = np.abs(clipped_run[0]).max()
        assert np.all(np.abs(clipped_run[0][clean_run[0] != clipped_run[0]]) == pytest.approx(top))


def test_device_filters_and_room_apply_to_target_and_microphone_alike():
    # Without noise the microphone signal differs from the target only by the late reverberation.
    p = pools(room_count=6)
    cfg = dataclasses.replace(
        dynamic.MixConfig(
            seconds=1.0, room_probability=1.0, eq_probability=1.0, clip_probability=0.0
        ),
        snr_db=(80.0, 80.0),
    )
    for seed in range(3):
        noisy, target, meta = dynamic.mix(p, cfg, dynamic.example_rng(seed, 0, 0))
        assert meta["room"] is not None and meta["device"]["peaks"]
        room = next(r for r in p.rooms if r.id == meta["room"]["id"])
        late_share = np.sum((room.full - room.early) ** 2) / np.sum(room.full**2)
        residual = np.sum((noisy.astype(np.float64) - target) ** 2) / np.sum(
            noisy.astype(np.float64) ** 2
        )
        # Same filters on both: what is left is about the late part's share of the room's energy.
        assert residual < max(2.5 * late_share, 0.02)


def test_room_target_is_the_early_part_and_the_tail_decays_at_the_rt60():
    for room in rooms.room_bank("eval", RATE, 5):
        early_end = room.direct + int(rooms.EARLY_MS * RATE / 1000)
        assert np.array_equal(room.early[:early_end], room.full[:early_end])
        assert not np.any(room.early[early_end:])
        assert np.argmax(np.abs(room.full)) == pytest.approx(room.direct, abs=2)
        assert 0.1 <= room.rt60 <= 1.0
        # Schroeder decay of the tail, -5 to -25 dB, extrapolated to 60 dB.
        tail = room.full[early_end + RATE // 100 :].astype(np.float64)
        edc = 10 * np.log10(np.cumsum(tail[::-1] ** 2)[::-1] / np.sum(tail**2) + 1e-30)
        t20 = 3 * (np.argmax(edc < -25) - np.argmax(edc < -5)) / RATE
        assert t20 == pytest.approx(room.rt60, rel=0.15)
    # Held-out rooms are not training rooms.
    train_dims = {r.dims for r in rooms.room_bank("train", RATE, 20)}
    assert not train_dims & {r.dims for r in rooms.room_bank("eval", RATE, 20)}


def test_reverberation_keeps_the_dry_timing():
    room = rooms.room_bank("train", RATE, 1)[0]
    x = np.zeros(RATE)
    x[4000] = 1.0
    full, early = rooms.reverberate(x, room)
    assert len(full) == len(early) == RATE
    assert np.argmax(np.abs(early)) == pytest.approx(4000, abs=2)


def test_split_rule_and_reserved_packages():
    speakers = [g for g in corpus.EVAL_SPEAKERS]
    assert all(corpus.speech_split(s) == "eval" for s in speakers)
    assert corpus.speech_split("klettres:en") == "train"
    assert corpus.speech_split("hedgewars:Robot") is None
    train_pk = {p for p, _, s in corpus.NOISE_SOURCES if s == "train"}
    eval_pk = {p for p, _, s in corpus.NOISE_SOURCES if s == "eval"}
    assert not train_pk & eval_pk
    listed = train_pk | eval_pk | {p for p, *_ in corpus.SPEECH_SOURCES}
    assert not listed & corpus.RESERVED_PACKAGES
    for package in sorted(corpus.RESERVED_PACKAGES):
        with pytest.raises(ValueError, match="reserved"):
            corpus.package_files(package)
    with pytest.raises(ValueError, match="kind"):
        corpus.load_pool("music", "train", RATE)
