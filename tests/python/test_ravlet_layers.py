"""Inference layers against PyTorch (CPU, float32) on random weights and inputs.

Error measure: max |ours - torch| / max |torch| over the output, i.e. relative to the output's
scale. Bound TOL = 1e-5 (about 80 float32 ulps at the largest value), which holds for sums of
up to a few thousand products; a wrong index, tap or gate shows up as an error near 1.
"""

import zlib

import numpy as np
import pytest
import torch
import torch.nn.functional as F
import zor_sdk_testing

hooks = zor_sdk_testing
TOL = 1e-5


def arr(result):
    data, shape = result
    return np.frombuffer(data, dtype=np.float32).reshape(shape)


def rnd(gen, *shape, scale=1.0):
    return (gen.standard_normal(shape) * scale).astype(np.float32)


def assert_close(ours, ref, tol=TOL):
    ref = ref.detach().numpy() if isinstance(ref, torch.Tensor) else ref
    assert ours.shape == ref.shape
    scale = max(float(np.abs(ref).max()), 1e-30)
    err = float(np.abs(ours - ref).max()) / scale
    assert err <= tol, f"relative error {err:.3g} > {tol:g}"


@pytest.fixture
def gen(request):
    # Seeded from the test id through a fixed digest: str hashes change from run to run.
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


@pytest.mark.parametrize(
    "x_shape,out,bias",
    [
        ((5,), 7, True),
        ((2, 3, 16), 32, True),
        ((4, 64), 192, False),
        ((1, 2, 3, 40), 17, True),
        ((1, 512), 512, True),
        ((256, 64), 64, True),
    ],
)
def test_linear(gen, x_shape, out, bias):
    x = rnd(gen, *x_shape)
    w = rnd(gen, out, x_shape[-1], scale=0.2)
    b = rnd(gen, out) if bias else None
    ref = F.linear(
        torch.from_numpy(x), torch.from_numpy(w), None if b is None else torch.from_numpy(b)
    )
    assert_close(arr(hooks.ravlet_linear(x, w, b)), ref)


CONV2D = [
    # (N or None, Cin, H, W, Cout, k, stride, padding, dilation, groups, algorithm)
    (None, 3, 5, 7, 4, (3, 3), (1, 1), (1, 1), (1, 1), 1, 0),
    (None, 3, 5, 9, 4, (3, 3), (2, 2), (1, 1), (1, 1), 1, 0),  # H 5, stride 2: 3 rows
    (2, 8, 6, 10, 6, (3, 5), (1, 2), (2, 0), (2, 1), 1, 0),
    (None, 16, 4, 64, 32, (1, 1), (1, 1), (0, 0), (1, 1), 1, 0),  # pointwise, no im2col
    (1, 8, 5, 33, 12, (2, 3), (1, 1), (1, 1), (1, 1), 4, 0),  # grouped
    (None, 8, 5, 33, 8, (3, 3), (1, 1), (1, 1), (1, 1), 8, 0),  # depthwise kernel
    (None, 8, 5, 33, 8, (3, 3), (1, 1), (1, 1), (1, 1), 8, 2),  # same through grouped im2col
    (2, 16, 7, 50, 16, (3, 3), (1, 2), (0, 1), (1, 1), 16, 3),  # depthwise, strided columns
    (None, 4, 6, 40, 4, (3, 3), (2, 1), (2, 2), (2, 2), 4, 3),  # depthwise, dilation
    (None, 32, 3, 257, 32, (3, 3), (1, 1), (1, 1), (1, 1), 32, 3),
    (None, 64, 2, 128, 64, (2, 3), (1, 1), (0, 1), (1, 1), 1, 0),
    # padding wider than the input: some taps read only padding, some output columns too
    (None, 2, 1, 3, 3, (1, 7), (1, 3), (0, 4), (1, 1), 1, 0),
    (None, 2, 2, 9, 3, (1, 8), (1, 4), (0, 5), (1, 1), 1, 0),  # the input blocks' stride 4
]


@pytest.mark.parametrize("n,cin,h,w,cout,k,stride,padding,dilation,groups,algo", CONV2D)
def test_conv2d(gen, n, cin, h, w, cout, k, stride, padding, dilation, groups, algo):
    x = rnd(gen, *((n,) if n else ()), cin, h, w)
    wt = rnd(gen, cout, cin // groups, *k, scale=0.3)
    b = rnd(gen, cout)
    ref = F.conv2d(
        torch.from_numpy(x),
        torch.from_numpy(wt),
        torch.from_numpy(b),
        stride,
        padding,
        dilation,
        groups,
    )
    ours = arr(hooks.ravlet_conv(x, wt, b, stride, padding, dilation, groups, algo))
    assert_close(ours, ref)


@pytest.mark.parametrize(
    "n,cin,length,cout,k,stride,padding,dilation,groups,bias",
    [
        (None, 4, 20, 6, 3, 1, 1, 1, 1, True),
        (2, 6, 31, 4, 5, 2, 2, 2, 2, False),
        (None, 64, 100, 64, 1, 1, 0, 1, 1, True),
        (3, 8, 9, 8, 3, 3, 0, 1, 8, True),
    ],
)
def test_conv1d(gen, n, cin, length, cout, k, stride, padding, dilation, groups, bias):
    x = rnd(gen, *((n,) if n else ()), cin, length)
    wt = rnd(gen, cout, cin // groups, k, scale=0.3)
    b = rnd(gen, cout) if bias else None
    ref = F.conv1d(
        torch.from_numpy(x),
        torch.from_numpy(wt),
        None if b is None else torch.from_numpy(b),
        stride,
        padding,
        dilation,
        groups,
    )
    ours = arr(hooks.ravlet_conv(x, wt, b, (1, stride), (0, padding), (1, dilation), groups, 0))
    assert_close(ours, ref)


@pytest.mark.parametrize(
    "shape,spatial", [((6, 4, 5), 2), ((2, 6, 4, 5), 2), ((6, 9), 1), ((3, 6, 9), 1)]
)
def test_batchnorm(gen, shape, spatial):
    c = shape[-spatial - 1]
    x = rnd(gen, *shape)
    g, b, m = rnd(gen, c), rnd(gen, c), rnd(gen, c)
    v = np.abs(rnd(gen, c)) + 0.1
    batched = torch.from_numpy(x if len(shape) == spatial + 2 else x[None])
    ref = F.batch_norm(
        batched,
        torch.from_numpy(m),
        torch.from_numpy(v),
        torch.from_numpy(g),
        torch.from_numpy(b),
        False,
        0.0,
        1e-5,
    ).reshape(shape)
    assert_close(arr(hooks.ravlet_batchnorm(x, g, b, m, v, 1e-5, spatial)), ref)


@pytest.mark.parametrize(
    "shape,affine,bias", [((7, 16), True, True), ((2, 3, 64), True, False), ((5, 33), False, False)]
)
def test_layernorm(gen, shape, affine, bias):
    n = shape[-1]
    x = rnd(gen, *shape) * 3 + 1
    w = rnd(gen, n) if affine else None
    b = rnd(gen, n) if bias else None
    ref = F.layer_norm(
        torch.from_numpy(x),
        (n,),
        None if w is None else torch.from_numpy(w),
        None if b is None else torch.from_numpy(b),
        1e-5,
    )
    assert_close(arr(hooks.ravlet_layernorm(x, w, b, 1e-5)), ref)


@pytest.mark.parametrize(
    "layers,inp,hidden,batch,batch_first,bias,steps,chunks",
    [
        (1, 16, 16, None, False, True, 5, 5),  # one frame per call, state carried
        (2, 24, 32, 3, True, True, 6, 2),
        (3, 40, 64, 2, False, True, 4, 4),
        (4, 8, 20, 1, True, False, 7, 3),
        (1, 257, 48, None, False, True, 3, 1),
    ],
)
def test_gru(gen, layers, inp, hidden, batch, batch_first, bias, steps, chunks):
    torch.manual_seed(int(gen.integers(1 << 30)))
    ref_gru = torch.nn.GRU(inp, hidden, layers, bias=bias, batch_first=batch_first)
    params = []
    for l in range(layers):
        get = lambda name: getattr(ref_gru, f"{name}_l{l}").detach().numpy().copy()
        params.append(
            (
                get("weight_ih"),
                get("weight_hh"),
                get("bias_ih") if bias else None,
                get("bias_hh") if bias else None,
            )
        )
    if batch is None:
        x = rnd(gen, steps, inp)
    else:
        x = rnd(gen, batch, steps, inp) if batch_first else rnd(gen, steps, batch, inp)
    with torch.no_grad():
        ref_out, ref_h = ref_gru(torch.from_numpy(x))
    out, h = hooks.ravlet_gru(x, params, hidden, batch_first, chunks)
    assert_close(arr(out), ref_out)
    assert_close(arr(h), ref_h)


@pytest.mark.parametrize(
    "shape,kernel,stride,padding,dilation,ceil",
    [
        ((3, 6, 6), (2, 2), (2, 2), (0, 0), (1, 1), True),
        ((3, 5, 5), (2, 2), (2, 2), (0, 0), (1, 1), True),  # 3 windows per side with ceil
        ((3, 5, 5), (2, 2), (2, 2), (0, 0), (1, 1), False),  # 2 without
        ((2, 4, 9, 11), (3, 3), (2, 3), (1, 1), (1, 1), True),
        ((4, 10, 12), (3, 2), (1, 2), (1, 1), (2, 1), False),
    ],
)
def test_maxpool2d(gen, shape, kernel, stride, padding, dilation, ceil):
    x = rnd(gen, *shape)
    ref = F.max_pool2d(torch.from_numpy(x), kernel, stride, padding, dilation, ceil_mode=ceil)
    assert_close(arr(hooks.ravlet_maxpool2d(x, kernel, stride, padding, dilation, ceil)), ref, 0)


@pytest.mark.parametrize(
    "shape,out", [((3, 10, 7), (4, 3)), ((2, 2, 5, 9), (5, 2)), ((1, 7, 7), (1, 1))]
)
def test_adaptive_maxpool2d(gen, shape, out):
    x = rnd(gen, *shape)
    ref = F.adaptive_max_pool2d(torch.from_numpy(x), out)
    assert_close(arr(hooks.ravlet_adaptive_maxpool2d(x, out)), ref, 0)


ACTIVATIONS = [
    (0, torch.relu),
    (2, F.gelu),
    (3, torch.sigmoid),
    (4, F.silu),
    (5, torch.tanh),
    (6, lambda t: t),
]


@pytest.mark.parametrize("index,fn", ACTIVATIONS)
def test_activations(gen, index, fn):
    # Covers the clamped exponent range, the small-argument tanh branch and vector tails.
    x = np.concatenate(
        [
            rnd(gen, 301, scale=4.0),
            np.linspace(-100, 100, 37, dtype=np.float32),
            np.linspace(-0.7, 0.7, 29, dtype=np.float32),
        ]
    )
    ours = arr(hooks.ravlet_elementwise(x, index))
    # Reference in double precision: float32 GELU in PyTorch itself loses digits for negative
    # arguments (1 + erf cancels), which ours avoids.
    ref = fn(torch.from_numpy(x).double()).float().numpy()
    # Elementwise: each value to 2e-6 of its own magnitude (or 1e-7 absolute near zero).
    np.testing.assert_allclose(ours, ref, rtol=2e-6, atol=1e-7)
    assert np.all(np.isfinite(ours))


def test_sigmoid_saturates():
    ours = arr(hooks.ravlet_elementwise(np.array([-100.0, 100.0], np.float32), 3))
    assert ours[0] < 1e-37 and ours[1] == 1.0


def test_softmax(gen):
    x = rnd(gen, 3, 5, 17, scale=10.0)
    assert_close(arr(hooks.ravlet_elementwise(x, -1)), torch.softmax(torch.from_numpy(x), -1))


def test_kernel_variant_is_reported():
    assert hooks.ravlet_isa() in ("portable", "avx2", "avx512")
