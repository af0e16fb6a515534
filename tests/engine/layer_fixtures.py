"""Writes tests/engine/data/ravlet_layers.f32pack: inputs, weights and PyTorch (CPU, float32)
outputs of ravlet's standard layers, read by tests/engine/ravlet_layers_test.cpp.

    python3 tests/engine/layer_fixtures.py [OUT]

Rerun it and commit the file when a case is added; the numbers come from a fixed seed, so an
unchanged script and PyTorch version rewrite the same bytes.

File layout (little endian), chosen so the C++ reader is a few lines:
    "F32P"  u32 count
    count times: u16 name length, name (UTF-8), u8 ndim, u32 dims[ndim], f32 values[prod(dims)]
Names are "<layer>/<case>/<item>"; integer settings of a case (strides, groups, ...) are stored
as float arrays under "<layer>/<case>/args".
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

OUT = Path(__file__).resolve().parent / "data" / "ravlet_layers.f32pack"
rng = np.random.default_rng(20261213)
arrays: dict[str, np.ndarray] = {}


def rnd(*shape, scale=1.0) -> np.ndarray:
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def put(prefix: str, **items) -> None:
    for name, value in items.items():
        if value is not None:
            arrays[f"{prefix}/{name}"] = np.asarray(value, dtype=np.float32)


def t(a):
    return None if a is None else torch.from_numpy(a)


# conv2d: (x shape, C_out, kernel, stride, padding, dilation, groups, bias)
CONV2D = [
    ((3, 5, 7), 4, (3, 3), (1, 1), (1, 1), (1, 1), 1, True),
    ((2, 4, 6, 9), 6, (2, 3), (1, 2), (1, 0), (2, 1), 1, False),  # batch, stride, dilation
    ((8, 5, 11), 12, (2, 3), (1, 1), (1, 1), (1, 1), 4, True),  # grouped
    ((8, 5, 12), 8, (3, 3), (1, 1), (1, 1), (1, 1), 8, True),  # depthwise 3 x 3
    ((16, 2, 10), 8, (1, 1), (1, 1), (0, 0), (1, 1), 1, True),  # pointwise
    # Winograd F(2, 3) along the width: several output rows from a strided, dilated time axis;
    # tiles that reach into the padding at both ends; a row of two; an odd width (im2col).
    ((2, 6, 4, 36), 5, (2, 3), (2, 1), (1, 1), (2, 1), 1, False),
    ((8, 1, 2), 8, (1, 3), (1, 1), (0, 1), (1, 1), 1, True),
    ((6, 2, 9), 6, (1, 3), (1, 1), (0, 1), (1, 1), 1, True),
    ((16, 1, 40), 16, (1, 3), (1, 1), (0, 1), (1, 1), 1, True),  # F(4, 3) vector steps
    # A wide kernel on one output row (one GEMM per tap over a padded copy), dilated, batched.
    ((2, 6, 1, 20), 5, (1, 5), (1, 1), (0, 2), (1, 2), 1, True),
]
for i, (shape, cout, k, s, p, d, g, bias) in enumerate(CONV2D):
    x, w = rnd(*shape), rnd(cout, shape[-3] // g, *k, scale=0.3)
    b = rnd(cout) if bias else None
    out = F.conv2d(t(x), t(w), t(b), s, p, d, g).numpy()
    put(f"conv2d/{i}", x=x, weight=w, bias=b, out=out, args=[*s, *p, *d, g])

# conv1d: (x shape, C_out, kernel, stride, padding, dilation, groups, bias)
CONV1D = [
    ((4, 20), 6, 3, 1, 1, 1, 1, True),
    ((2, 6, 15), 4, 5, 2, 2, 2, 2, False),
    ((4, 20), 6, 5, 1, 4, 2, 1, True),
]
for i, (shape, cout, k, s, p, d, g, bias) in enumerate(CONV1D):
    x, w = rnd(*shape), rnd(cout, shape[-2] // g, k, scale=0.3)
    b = rnd(cout) if bias else None
    out = F.conv1d(t(x), t(w), t(b), s, p, d, g).numpy()
    put(f"conv1d/{i}", x=x, weight=w, bias=b, out=out, args=[s, p, d, g])

# linear: (x shape, out features, bias)
for i, (shape, n, bias) in enumerate(
    [((5,), 7, True), ((2, 3, 16), 12, False), ((4, 33), 9, True)]
):
    x, w = rnd(*shape), rnd(n, shape[-1], scale=0.2)
    b = rnd(n) if bias else None
    put(f"linear/{i}", x=x, weight=w, bias=b, out=F.linear(t(x), t(w), t(b)).numpy())

# batchnorm: (x shape, spatial dimensions)
for i, (shape, spatial) in enumerate([((6, 4, 5), 2), ((2, 6, 4, 5), 2), ((3, 6, 9), 1)]):
    c = shape[-spatial - 1]
    x, g, b, m = rnd(*shape), rnd(c), rnd(c), rnd(c)
    v = np.abs(rnd(c)) + 0.1
    batched = t(x if len(shape) == spatial + 2 else x[None])
    out = F.batch_norm(batched, t(m), t(v), t(g), t(b), False, 0.0, 1e-5).reshape(shape).numpy()
    put(f"batchnorm/{i}", x=x, weight=g, bias=b, mean=m, var=v, out=out, args=[spatial])

# layernorm: (x shape, affine, bias)
for i, (shape, affine, bias) in enumerate(
    [((7, 16), True, True), ((2, 3, 24), True, False), ((5, 33), False, False)]
):
    n = shape[-1]
    x = rnd(*shape) * 3 + 1
    w = rnd(n) if affine else None
    b = rnd(n) if bias else None
    put(
        f"layernorm/{i}",
        x=x,
        weight=w,
        bias=b,
        out=F.layer_norm(t(x), (n,), t(w), t(b), 1e-5).numpy(),
    )

# gru: (layers, input, hidden, x shape, batch_first, bias, chunks): the sequence runs in
# `chunks` calls with the state carried between them.
GRU = [
    (1, 8, 8, (5, 8), False, True, 5),
    (2, 12, 16, (3, 4, 12), True, True, 2),
    (3, 6, 10, (4, 2, 6), False, False, 1),
]
for i, (layers, inp, hidden, shape, batch_first, bias, chunks) in enumerate(GRU):
    torch.manual_seed(1000 + i)
    gru = torch.nn.GRU(inp, hidden, layers, bias=bias, batch_first=batch_first)
    x = rnd(*shape)
    with torch.no_grad():
        out, h = gru(t(x))
    put(
        f"gru/{i}",
        x=x,
        out=out.numpy(),
        state=h.numpy(),
        args=[layers, hidden, int(batch_first), chunks],
    )
    for layer in range(layers):
        get = lambda name: getattr(gru, f"{name}_l{layer}").detach().numpy()  # noqa: E731
        put(
            f"gru/{i}/{layer}",
            weight_ih=get("weight_ih"),
            weight_hh=get("weight_hh"),
            bias_ih=get("bias_ih") if bias else None,
            bias_hh=get("bias_hh") if bias else None,
        )

# maxpool2d: (x shape, kernel, stride, padding, dilation, ceil)
for i, (shape, k, s, p, d, ceil) in enumerate(
    [
        ((3, 5, 5), (2, 2), (2, 2), (0, 0), (1, 1), True),
        ((2, 4, 9, 11), (3, 3), (2, 3), (1, 1), (1, 1), True),
        ((4, 10, 12), (3, 2), (1, 2), (1, 1), (2, 1), False),
    ]
):
    x = rnd(*shape)
    out = F.max_pool2d(t(x), k, s, p, d, ceil_mode=ceil).numpy()
    put(f"maxpool2d/{i}", x=x, out=out, args=[*k, *s, *p, *d, int(ceil)])

# adaptive_maxpool2d: (x shape, output size)
for i, (shape, size) in enumerate([((3, 10, 7), (4, 3)), ((2, 2, 5, 9), (5, 2))]):
    x = rnd(*shape)
    put(
        f"adaptive_maxpool2d/{i}",
        x=x,
        out=F.adaptive_max_pool2d(t(x), size).numpy(),
        args=list(size),
    )


def write(path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"F32P" + struct.pack("<I", len(arrays)))
        for name, a in arrays.items():
            raw = name.encode()
            f.write(struct.pack("<H", len(raw)) + raw + struct.pack("<B", a.ndim))
            f.write(struct.pack(f"<{a.ndim}I", *a.shape))
            f.write(np.ascontiguousarray(a, dtype="<f4").tobytes())


if __name__ == "__main__":
    write(Path(sys.argv[1]) if len(sys.argv) > 1 else OUT)
