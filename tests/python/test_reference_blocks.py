"""Building blocks of the reference networks against direct definitions."""

import numpy as np
import pytest
import torch

from modelkit.reference import (
    Conv2dNormAct,
    GroupedLinear,
    complex_filter,
    erb_matrices,
    pixel_shuffle_freq,
)
from modelkit.reference.blocks import randomize_


def test_pixel_shuffle_sends_channel_j_c_plus_c_to_position_f_r_plus_j():
    r, c, t, f = 3, 2, 2, 4
    x = torch.arange(r * c * t * f, dtype=torch.float32).reshape(1, r * c, t, f)
    y = pixel_shuffle_freq(x, r)
    assert y.shape == (1, c, t, f * r)
    for j in range(r):
        for cc in range(c):
            for pos in range(f):
                assert torch.equal(y[0, cc, :, pos * r + j], x[0, j * c + cc, :, pos])
    # The usual convention (input channel c' * r + j) places the values differently.
    assert not torch.equal(
        y, x.reshape(1, c, r, t, f).permute(0, 1, 3, 4, 2).reshape(1, c, t, f * r)
    )


def test_complex_filter_is_the_complex_multiply_accumulate_over_taps():
    gen = torch.Generator().manual_seed(3)
    x = torch.randn(2, 2, 5, 4, generator=gen)
    coef = torch.randn(2, 2, 5, 4, generator=gen)
    xc = x[:, 0].double().numpy() + 1j * x[:, 1].double().numpy()
    cc = coef[:, 0].double().numpy() + 1j * coef[:, 1].double().numpy()
    expected = (xc * cc).sum(axis=-1)
    y = complex_filter(x, coef)
    assert y.shape == (2, 2, 5, 1)
    np.testing.assert_allclose(y[:, 0, :, 0].numpy(), expected.real, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(y[:, 1, :, 0].numpy(), expected.imag, rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError):
        complex_filter(x, coef[..., :3])


def test_gru_gate_order_is_reset_update_new():
    """One step of the recurrent layer the networks use, against the written equations with
    the weight rows read as [reset; update; new]."""
    gen = torch.Generator().manual_seed(5)
    gru = torch.nn.GRU(3, 4, 1)
    randomize_(gru, 9)
    x = torch.randn(1, 2, 3, generator=gen)
    h = torch.randn(1, 2, 4, generator=gen)
    out, _ = gru(x, h)
    w_ir, w_iz, w_in = gru.weight_ih_l0.detach().double().chunk(3)
    w_hr, w_hz, w_hn = gru.weight_hh_l0.detach().double().chunk(3)
    b_ir, b_iz, b_in = gru.bias_ih_l0.detach().double().chunk(3)
    b_hr, b_hz, b_hn = gru.bias_hh_l0.detach().double().chunk(3)
    xd, hd = x[0].double(), h[0].double()
    r = torch.sigmoid(xd @ w_ir.T + b_ir + hd @ w_hr.T + b_hr)
    z = torch.sigmoid(xd @ w_iz.T + b_iz + hd @ w_hz.T + b_hz)
    n = torch.tanh(xd @ w_in.T + b_in + r * (hd @ w_hn.T + b_hn))
    np.testing.assert_allclose(
        out[0].detach().numpy(), ((hd - n) * z + n).numpy(), rtol=1e-5, atol=1e-6
    )


@pytest.mark.parametrize(
    "kernel_t, lookahead, sees_later",
    [(1, 0, 0), (3, 0, 0), (3, 1, 1), (3, 2, 2)],
)
def test_conv_block_time_padding_sees_exactly_its_lookahead(kernel_t, lookahead, sees_later):
    block = randomize_(
        Conv2dNormAct(2, 4, (kernel_t, 3), lookahead=lookahead, pad_time=True, separable=True), 1
    )
    x = torch.randn(1, 2, 6, 5)
    base = block(x)
    assert base.shape == (1, 4, 6, 5)
    for later in range(1, 3):
        moved = x.clone()
        moved[:, :, 2 + later] += 1.0
        changed = not torch.allclose(block(moved)[:, :, 2], base[:, :, 2])
        assert changed == (later <= sees_later)


def test_separable_block_groups_by_gcd_and_frequency_geometry():
    depthwise = Conv2dNormAct(4, 6, (1, 3), freq_stride=2, separable=True)
    assert depthwise.conv.groups == 2 and depthwise.pointwise is not None
    plain = Conv2dNormAct(3, 4, (1, 3), separable=True)
    assert plain.conv.groups == 1 and plain.pointwise is None
    assert depthwise(torch.randn(1, 4, 1, 8)).shape == (1, 6, 1, 4)
    with pytest.raises(ValueError, match="LeakyReLU activation is not supported in Conv2dNormAct"):
        Conv2dNormAct(1, 1, (1, 1), activation=1)


def test_grouped_linear_is_block_diagonal():
    lin = randomize_(GroupedLinear(6, 4, 2), 2)
    x = torch.randn(3, 6)
    weight = torch.block_diag(*(m.weight for m in lin.linears))
    bias = torch.cat([m.bias for m in lin.linears])
    torch.testing.assert_close(lin(x), x @ weight.T + bias)


@pytest.mark.parametrize("rate, fft, bands", [(48000, 960, 32), (16000, 64, 8), (16000, 512, 24)])
def test_erb_matrices_partition_the_bins(rate, fft, bands):
    bank, inverse = erb_matrices(rate, fft, bands)
    assert bank.shape == (fft // 2 + 1, bands) and inverse.shape == (bands, fft // 2 + 1)
    torch.testing.assert_close(bank.sum(0), torch.ones(bands))  # band energy is a mean
    assert torch.equal(inverse.sum(0), torch.ones(fft // 2 + 1))  # each bin in exactly one band
    assert torch.equal(inverse.T > 0, bank > 0)
