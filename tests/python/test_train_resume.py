import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from modelkit import train  # noqa: E402
from modelkit.datagen import dynamic  # noqa: E402
from modelkit.datagen.corpus import Sound  # noqa: E402
from modelkit.reference import FastEnhancerConfig  # noqa: E402

RATE = 16000
# A FastEnhancer far smaller than the shipped sizes: the point is the bookkeeping, not quality.
TINY = FastEnhancerConfig(
    fft_size=512,
    channels=8,
    input_freq_kernel=8,
    freq_stride=4,
    decoder_freq_kernel=3,
    decoder_layers=1,
    encoder_freq_kernel=3,
    encoder_lookahead=1,
    encoder_stages=1,
    lookahead_stages=1,
    frames=3,
    rnnformer_blocks=1,
    rnnformer_width=8,
    rnnformer_freqs=8,
    rnnformer_hidden=8,
)
RECIPE = train.Recipe(
    size="T",
    batch=2,
    segment=0.5,
    warmup_steps=2,
    total_steps=10,
    validation_clips=2,
    validation_seconds=0.5,
)


def tiny_pools():
    rng = np.random.default_rng(0)
    t = np.arange(RATE // 2) / RATE
    speech = [
        Sound(
            f"s{i}",
            "test",
            f"speaker{i % 3}",
            (0.3 * np.sin(2 * np.pi * (150 + 40 * i) * t * (1 + 0.3 * t))).astype(np.float32),
        )
        for i in range(6)
    ]
    noise = [
        Sound(f"n{i}", "test", "effects", rng.standard_normal(RATE).astype(np.float32))
        for i in range(3)
    ]
    return dynamic.Pools(RATE, speech, noise, ())


def trainer():
    return train.Trainer(RECIPE, tiny_pools(), network=TINY)


def flat(state):
    return torch.cat([v.flatten().float() for v in state.values()])


def test_a_resumed_run_continues_exactly_where_it_stopped(tmp_path):
    straight = trainer()
    assert train.run(straight, tmp_path / "straight.pt", max_steps=4, validate_every=2) == "steps"

    ckpt = tmp_path / "resumed.pt"
    first = trainer()
    train.run(first, ckpt, max_steps=2, validate_every=2)
    second = trainer()  # a fresh process would start from the same freshly built objects
    train.run(second, ckpt, max_steps=4, validate_every=2)

    assert second.step == straight.step == 4
    assert torch.equal(flat(second.net.state_dict()), flat(straight.net.state_dict()))
    assert second.optimiser.param_groups[0]["lr"] == straight.optimiser.param_groups[0]["lr"]
    assert [h["step"] for h in second.history] == [h["step"] for h in straight.history] == [2, 4]
    assert second.history == straight.history
    assert second.best["step"] == straight.best["step"]

    # The exported file holds the best weights, readable back into the reference module.
    from modelkit.export import import_fast_enhancer

    net, stft = import_fast_enhancer(second.export(tmp_path / "m.zormodel", "test"))
    assert stft.hop_size == 256
    best = second.best["model"]
    loaded = net.state_dict()
    assert set(loaded) == set(best)
    assert all(torch.equal(v, best[k]) for k, v in loaded.items() if v.dtype.is_floating_point)
    # The checkpoint is state only: a tiny network's file stays tiny.
    assert ckpt.stat().st_size < 200_000


def test_a_time_budget_of_zero_still_saves_and_a_different_recipe_is_refused(tmp_path):
    ckpt = tmp_path / "c.pt"
    t = trainer()
    assert train.run(t, ckpt, budget_s=0, validate_every=0) == "budget"
    assert ckpt.exists() and t.step == 0

    other = train.Trainer(
        train.Recipe(**{**RECIPE.__dict__, "lr": 1e-3}), tiny_pools(), network=TINY
    )
    with pytest.raises(ValueError, match="lr"):
        other.load(ckpt)
    # The schedule's horizon may change between sittings.
    longer = train.Trainer(
        train.Recipe(**{**RECIPE.__dict__, "total_steps": 50}), tiny_pools(), network=TINY
    )
    longer.load(ckpt)


def test_schedule_warms_up_then_decays_to_five_percent():
    f = train.schedule(train.Recipe(warmup_steps=10, total_steps=110))
    assert f(0) == pytest.approx(0.1)
    assert f(9) == pytest.approx(1.0)
    assert f(60) == pytest.approx(0.05 + 0.95 * 0.5)
    assert f(110) == pytest.approx(0.05) and f(10_000) == pytest.approx(0.05)
    assert all(f(s) >= f(s + 1) for s in range(10, 120))
    assert not math.isnan(f(-1))


def test_a_fine_tune_begins_from_another_runs_weights_and_weighs_residual_noise(tmp_path):
    base = trainer()
    train.run(base, tmp_path / "base.pt", max_steps=2, validate_every=0)

    recipe = train.Recipe(**{**RECIPE.__dict__, "seed": 2, "overshoot": 4.0})
    tune = train.Trainer(recipe, tiny_pools(), network=TINY)
    tune.start_from(tmp_path / "base.pt")
    assert torch.equal(flat(tune.net.state_dict()), flat(base.net.state_dict()))
    assert tune.step == 0 and tune.origin["step"] == 2
    train.run(tune, tmp_path / "tune.pt", max_steps=1, validate_every=0)
    again = train.Trainer(recipe, tiny_pools(), network=TINY)
    again.load(tmp_path / "tune.pt")
    assert again.origin == tune.origin and again.step == 1

    # Checkpoints of the former recipe (no overshoot field) still resume.
    state = torch.load(tmp_path / "base.pt", weights_only=False)
    del state["recipe"]["overshoot"], state["origin"]
    torch.save(state, tmp_path / "old.pt")
    trainer().load(tmp_path / "old.pt")
    torch.save({"format": "other"}, tmp_path / "other.pt")
    with pytest.raises(ValueError, match="format"):
        tune.start_from(tmp_path / "other.pt")

    # Against a silent target every output bin is residual noise. The complex term (0.7, mean
    # over two planes) is then 0.35 m and the magnitude term 0.3 m, m the mean squared
    # compressed magnitude; an overshoot weight of 4 makes the latter 1.2 m.
    noisy, _ = tune.batch(0)
    silent = torch.zeros_like(noisy)
    with torch.no_grad():
        plain, _ = train.loss_terms(tune.net, tune.geometry, noisy, silent)
        heavy, _ = train.loss_terms(tune.net, tune.geometry, noisy, silent, overshoot=4.0)
    assert plain > 0
    assert (heavy / plain).item() == pytest.approx((0.35 + 1.2) / (0.35 + 0.3), rel=1e-3)
