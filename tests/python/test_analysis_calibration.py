"""Analysis training: the risk read, its calibration folded into the exported layer, and
exporting a resumed checkpoint."""

import json

import numpy as np
import pytest
import torch

from modelkit import train_analysis as T
from modelkit.reference.analysis import ObservabilityUnet


@pytest.fixture(autouse=True)
def one_thread():
    """Tiny tensors: a second thread only waits for the first (seconds on a busy machine)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def _logits(n, shift, seed=0):
    """Logits whose softmax is the true class distribution (each label is drawn from it), then
    the class 1 and 2 logits shifted by `shift`; and the labels."""
    rng = np.random.default_rng(seed)
    z = rng.normal(0, 2, (n, 3))
    p = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
    risk = (rng.random((n, 1)) > p.cumsum(axis=1)).sum(axis=1)
    z[:, 1:] += shift
    return torch.tensor(z, dtype=torch.float32), torch.from_numpy(risk).long()


def test_calibration_undoes_a_shift_and_leaves_a_sound_head_alone():
    groups = np.arange(1500) % 300  # five variants per clip, folds by clip
    shifted, risk = _logits(1500, np.array([1.0, -1.0]))
    (t, b1, b2), figures = T.calibrate(shifted, risk, groups)
    assert figures["kept"] and b1 < -0.5 and b2 > 0.5
    fixed = shifted / t + torch.tensor([0.0, b1, b2])
    read = lambda z: (T.read_class(T.risk_read(z)) == risk).float().mean()  # noqa: E731
    assert read(fixed) > read(shifted) + 0.05
    # Already the true distribution: a fit only learns the noise, which the held-back folds see.
    sound, risk = _logits(1500, np.zeros(2), seed=1)
    chosen, figures = T.calibrate(sound, risk, groups)
    assert not figures["kept"] and chosen == (1.0, 0.0, 0.0)


def test_folded_calibration_gives_the_calibrated_logits():
    net = ObservabilityUnet(T.config()).randomize(3)
    x = torch.randn(2, 64, 64)
    with torch.no_grad():
        before = net.risk_layers(net.embed(x))
        T.fold_calibration(net, (1.7, 0.4, -0.3))
        after = net.risk_layers(net.embed(x))
    torch.testing.assert_close(after, before / 1.7 + torch.tensor([0.0, 0.4, -0.3]))


def test_risk_read_follows_the_metadata_weights():
    """Certain class 0, 1, 2 read as 0, 0.5, 1; the read class is the nearest of those."""
    z = 40.0 * torch.eye(3)
    torch.testing.assert_close(T.risk_read(z), torch.tensor([0.0, 0.5, 1.0]))
    scores = torch.tensor([0.0, 0.24, 0.26, 0.74, 0.76, 1.0])
    assert T.read_class(scores).tolist() == [0, 0, 1, 1, 2, 2]


def _tiny_cache(directory):
    """A training cache of 20 silent clips and four validation windows, enough to export."""
    from modelkit import analysis_data as A

    rng = np.random.default_rng(0)
    n, clip = 20, np.zeros((20, A.CLIP), np.float16)
    params = [json.dumps(vars(A.Params(level_dbfs=-30.0)) | {"extra": {}})] * 4
    np.savez(
        directory / "train.npz",
        clean=clip,
        noise=clip,
        codec_audio=clip[:1],
        codec_clip=np.array([0]),
        codec_params=np.array(params[:1]),
        features=rng.normal(-8, 2, (4, A.FRAMES, A.BANDS)).astype(np.float16),
        quality=rng.random((4, 7)).astype(np.float32),
        risk=np.array([0, 1, 2, 1]),
        clip=np.array([9, 9, n - 1, n - 1]),
        params=np.array(params),
    )
    A.Rooms([np.ones(8, np.float32)], [{"rt60_s": 0.3, "drr_db": 0.0, "distance_m": 1.0}]).save(
        directory / "rooms-train.npz"
    )


def test_export_without_training_takes_the_resumed_weights(tmp_path):
    """Resumed under another loss or validation set and given no time, a run exports the weights
    it resumed from (it used to refuse, having no best of its own); with nothing to resume it
    refuses."""
    from modelkit import container, export_analysis

    _tiny_cache(tmp_path)
    with pytest.raises(SystemExit, match="no whole epoch"):
        T.train(tmp_path, tmp_path / "none.pt", tmp_path / "x.zormodel", 0, 1, 2, 1)
    net = ObservabilityUnet(T.config()).randomize(5)
    state = {"epoch": 3, "seconds": 60.0, "best": 0.1, "best_state": None, "history": []}
    state["val_key"] = "another validation set"
    opt = torch.optim.AdamW(net.parameters())
    torch.save(
        {"model": net.state_dict(), "optimizer": opt.state_dict(), "state": state},
        tmp_path / "c.pt",
    )
    out = tmp_path / "m.zormodel"
    T.train(tmp_path, tmp_path / "c.pt", out, 0, 1, 2, 1, calibration=False)
    record = export_analysis.export(net, sample_rate=None, hop_size=None, model_id=T.MODEL_ID)
    assert out.read_bytes() == container.write_container(record)
