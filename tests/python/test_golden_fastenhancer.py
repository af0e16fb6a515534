"""FastEnhancer in the engine against the PyTorch reference: random weights exported by
modelkit, loaded from the file by the engine, 200 consecutive random frames with a reset in the
middle, compared frame by frame.

Tolerance: both sides compute in float32 but sum in different orders (GEMM blocking, fused
multiply-adds), so outputs agree to single-precision rounding amplified through the network's
depth: max |engine - reference| <= 2e-5 * (1 + |reference|) element-wise.
"""

import os
import subprocess
import sys

import numpy as np
import pytest
import torch
import zor_sdk_testing

from modelkit import container, export, presets
from modelkit import records as R
from modelkit.reference import (
    Activation,
    FastEnhancerConfig,
    HistoryBuffer,
    PassthroughConfig,
    build,
)

hooks = zor_sdk_testing

SMALL = dict(
    fft_size=32,
    channels=4,
    input_freq_kernel=4,
    freq_stride=2,
    decoder_freq_kernel=3,
    decoder_layers=2,
    encoder_freq_kernel=3,
    encoder_lookahead=1,
    encoder_stages=2,
    lookahead_stages=1,
    frames=3,
    rnnformer_blocks=2,
    rnnformer_width=6,
    rnnformer_freqs=5,
    rnnformer_hidden=7,
)
CONFIGS = {
    "small": FastEnhancerConfig(**SMALL),
    "no-rnnformer-lookahead-0": FastEnhancerConfig(
        **{
            **SMALL,
            "rnnformer_blocks": 0,
            "encoder_lookahead": 0,
            "lookahead_stages": 0,
            "decoder_layers": 1,
        }
    ),
    "deep-lookahead-gelu-no-bias": FastEnhancerConfig(
        **{
            **SMALL,
            "freq_stride": 4,
            "input_freq_kernel": 3,
            "encoder_lookahead": 2,
            "encoder_stages": 3,
            "lookahead_stages": 2,
            "decoder_layers": 3,
            "frames": 4,
            "rnnformer_freqs": 3,
            "rnnformer_hidden": 4,
            "activation": Activation.GELU,
            "conv_bias": False,
            "linear_bias": False,
        }
    ),
    "no-stages-silu": FastEnhancerConfig(
        **{
            **SMALL,
            "encoder_stages": 0,
            "lookahead_stages": 0,
            "decoder_layers": 0,
            "rnnformer_blocks": 1,
            "activation": Activation.SILU,
        }
    ),
    "preset-T-16k": presets.fastenhancer("T", 16000).network,
}
FRAMES = 200
RESET_AT = 117


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    # Hundreds of tiny per-frame calls: worker threads only add overhead on a shared machine.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def reference_stream(net, frames: np.ndarray, reset_at: int) -> np.ndarray:
    history = HistoryBuffer(net.config.bins, net.history_frames)
    out = []
    with torch.inference_mode():
        for i, frame in enumerate(torch.from_numpy(frames)):
            if i == reset_at:
                history.reset()
                net.reset()
            out.append(net(history.push(frame)).spectrum[0, :, :, 0].numpy())
    return np.stack(out)


@pytest.mark.parametrize("name", list(CONFIGS))
def test_engine_matches_reference_frame_by_frame(name, tmp_path):
    cfg = CONFIGS[name]
    net = build(cfg, seed=11)
    path = tmp_path / "fe.zormodel"
    export.save(net, path, sample_rate=16000)
    frames = np.random.default_rng(5).standard_normal((FRAMES, 2, cfg.bins)).astype(np.float32)

    raw, (persistent, stack, heap) = hooks.fast_enhancer_run(str(path), frames, RESET_AT)
    ours = np.frombuffer(raw, dtype=np.float32).reshape(FRAMES, 2, cfg.bins)
    ref = reference_stream(net, frames, RESET_AT)

    err = np.abs(ours - ref) / (1 + np.abs(ref))
    worst = np.unravel_index(np.argmax(err), err.shape)
    assert err.max() <= 2e-5, f"frame {worst[0]}: engine {ours[worst]} vs reference {ref[worst]}"
    assert np.all(ours[:, :, -1] == 0)
    assert np.abs(ref).max() > 0.1  # the comparison is not between two near-zero signals

    model = container.load(path)
    assert model.metadata.lookahead_frames == cfg.encoder_lookahead
    # The written arena sizes bound what the engine actually used.
    used = {"persistent": persistent, "stack": stack, "heap": heap}
    written = {
        "persistent": model.persistent_bytes,
        "stack": model.stack_bytes,
        "heap": model.heap_bytes,
    }
    assert all(used[k] <= written[k] for k in used), (used, written)


@pytest.mark.parametrize("isa", ["avx2", "portable"])
def test_engine_matches_reference_on_the_narrower_kernel_variants(isa):
    # The kernel variant is chosen once per process, so the comparison above runs again in a
    # child process capped to each narrower variant (a CPU without it runs its best below).
    if os.environ.get("ZOR_RAVLET_MAX_ISA"):
        pytest.skip("this process is capped already")
    env = {**os.environ, "ZOR_RAVLET_MAX_ISA": isa}
    probe = "import zor_sdk_testing; print(zor_sdk_testing.ravlet_isa())"
    active = subprocess.run(
        [sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True
    ).stdout.strip()
    order = ["portable", "avx2", "avx512"]
    assert order.index(active) <= order.index(isa), active
    child = subprocess.run(
        [sys.executable, "-m", "pytest", __file__, "-q", "-p", "no:cacheprovider"]
        + ["-k", "test_engine_matches_reference_frame_by_frame"],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert child.returncode == 0, child.stdout[-4000:]
    assert f"{len(CONFIGS)} passed" in child.stdout, child.stdout[-2000:]


def test_passthrough_export_has_no_lag_and_the_lag_is_never_caller_given(tmp_path):
    export.save(build(PassthroughConfig(fft_size=512)), tmp_path / "p.zormodel", sample_rate=16000)
    model = container.load(tmp_path / "p.zormodel")
    assert isinstance(model.network, R.Passthrough)
    assert (
        model.metadata.lookahead_frames,
        model.metadata.stft.fft_size,
        model.metadata.stft.hop_size,
    ) == (0, 512, 256)
    with pytest.raises(TypeError, match="lookahead_frames"):
        export.export(build(CONFIGS["small"], seed=1), sample_rate=16000, lookahead_frames=0)
