"""Runs the ravlet kernel benchmark and the same shapes through PyTorch (one thread) side by
side, and prints a markdown table of per-call times and ratios.

    make bench && python3 bench/ravlet_vs_torch.py [--filter REGEX]
    make bench && python3 bench/ravlet_vs_torch.py --interleaved [--filter REGEX]

Times are per call in thread CPU time on both sides (the machine is shared; wall time would
count other processes), each the best of five repetitions of about 40 ms. PyTorch is called
from Python, so its per-call time includes the interpreter's dispatch; the table reports that
floor (a one-element op) to read the ratios by.

--interleaved times the GEMM shapes in this one process instead, through a small library
around the kernels: PyTorch and ravlet alternate, round by round, and each side keeps its best
round. On a shared VM whose clock drifts this is the fairer comparison; two processes run a
minute apart can differ by 10 % on the same code. Our operands sit one element off 64-byte
alignment by default, as weights read from a file may (--offset 0: aligned, as the engine's
arenas give activations); PyTorch gets its own aligned tensors.
"""

import argparse
import ctypes
import json
import re
import subprocess
import sys
import time

import torch
import torch.nn.functional as F
from gemm_shapes import gemm_shapes

torch.set_num_threads(1)
torch.set_grad_enabled(False)


def per_call_ns(fn, min_time=0.2, repeats=5):
    fn()
    n = 1
    while True:
        t0 = time.thread_time()
        for _ in range(n):
            fn()
        dt = time.thread_time() - t0
        if dt >= min_time / repeats:
            break
        n *= 2
    best = dt
    for _ in range(repeats - 1):
        t0 = time.thread_time()
        for _ in range(n):
            fn()
        best = min(best, time.thread_time() - t0)
    return best / n * 1e9


def torch_gemm(m, n, k, bt):
    a = torch.randn(m, k)
    b = torch.randn(n, k).t() if bt else torch.randn(k, n)
    c = torch.empty(m, n)
    return lambda: torch.matmul(a, b, out=c)


def torch_gru(inp, hid):
    cell = torch.nn.GRUCell(inp, hid)
    x, h = torch.randn(1, inp), torch.zeros(1, hid)
    return lambda: cell(x, h)


def torch_depthwise(c, h, w):
    x, wt, b = torch.randn(1, c, h, w), torch.randn(c, 1, 3, 3), torch.randn(c)
    return lambda: F.conv2d(x, wt, b, 1, 1, 1, c)


def torch_case(name):
    kind, shape = name.split("/")[:2]
    if kind == "gemm":
        return None  # filled from the shape table below
    nums = [int(v) for v in re.findall(r"\d+", shape)]
    if kind == "gru_step":
        return torch_gru(*nums)
    if kind == "depthwise3x3":
        return torch_depthwise(*nums)
    raise ValueError(name)


def off_alignment(numel, offset):
    """Random floats starting `offset` elements past a 64-byte boundary."""
    buf = torch.randn(numel + 16 + offset)
    start = (-(buf.data_ptr() // 4)) % 16 + offset
    return buf[start : start + numel]


def interleaved(args):
    lib = ctypes.CDLL(args.shim)
    ptr, stride = ctypes.c_void_p, ctypes.c_ssize_t
    lib.zor_bench_gemm.restype = ctypes.c_double
    lib.zor_bench_gemm.argtypes = [ctypes.c_int] * 4 + [
        ptr,
        stride,
        stride,
        ptr,
        stride,
        stride,
        ptr,
        ctypes.c_int,
    ]
    isa = lib.zor_bench_isa()
    isa_name = ["portable", "avx2", "avx512"][isa]
    print(
        f"PyTorch {torch.__version__}, 1 thread, against ravlet {isa_name} in one process; "
        f"best of {args.rounds} alternating rounds; our operands {args.offset} element(s) "
        "off 64-byte alignment"
    )
    print()
    print("| case | torch ns | ravlet ns | torch / ravlet | ravlet GFLOP/s |")
    print("|---|---|---|---|---|")
    for name, (m, n, k, bt) in gemm_shapes().items():
        if not re.search(args.filter, f"gemm/{name}"):
            continue
        a_mat = off_alignment(m * k, args.offset).view(m, k)
        b_mat = off_alignment(n * k, args.offset)
        b_mat = b_mat.view(n, k).t() if bt else b_mat.view(k, n)
        rsb, csb = (1, k) if bt else (n, 1)
        ours_c, torch_c = torch.empty(m, n), torch.empty(m, n)
        fn = torch_gemm(m, n, k, bt)
        calls = max(1, int(2e6 / (2 * m * n * k)))
        best_torch = best_ours = float("inf")
        for r in range(args.rounds):
            for side in (0, 1) if r % 2 == 0 else (1, 0):
                if side == 0:
                    t0 = time.thread_time_ns()
                    for _ in range(calls):
                        fn()
                    best_torch = min(best_torch, (time.thread_time_ns() - t0) / calls)
                else:
                    dt = lib.zor_bench_gemm(
                        isa,
                        m,
                        n,
                        k,
                        a_mat.data_ptr(),
                        k,
                        1,
                        b_mat.data_ptr(),
                        rsb,
                        csb,
                        ours_c.data_ptr(),
                        calls,
                    )
                    best_ours = min(best_ours, dt * 1e9)
        torch.matmul(a_mat, b_mat, out=torch_c)
        err = (ours_c - torch_c).abs().max().item()
        if err > 1e-4 * (1 + torch_c.abs().max().item()):
            sys.exit(f"{name}: ravlet and PyTorch differ by {err}")
        print(
            f"| gemm/{name} | {best_torch:.0f} | {best_ours:.0f} | "
            f"{best_torch / best_ours:.2f} | {2 * m * n * k / best_ours:.1f} |"
        )
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/bench/ravlet_kernels_bench")
    ap.add_argument("--shim", default="build/bench/bench/ravlet_gemm_shim.so")
    ap.add_argument("--filter", default=".")
    ap.add_argument(
        "--interleaved",
        action="store_true",
        help="GEMM shapes only, both sides in this process, alternating rounds",
    )
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument(
        "--offset",
        type=int,
        default=1,
        help="--interleaved: elements by which our operands miss 64-byte alignment; "
        "1 as weights read from a file may, 0 as the engine's arenas align",
    )
    args = ap.parse_args()
    if args.interleaved:
        interleaved(args)
        return
    out = subprocess.run(
        [
            args.bench,
            "--benchmark_format=json",
            f"--benchmark_filter={args.filter}",
            "--benchmark_min_time=0.04",
            "--benchmark_repetitions=5",
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    runs = json.loads(out.stdout)["benchmarks"]
    # Best of five repetitions, the statistic per_call_ns takes on the PyTorch side: under load
    # a mean would charge our side with other processes' time that the minimum leaves out.
    shapes = {}
    for r in runs:
        if r.get("run_type") != "iteration":
            continue
        case, impl = r["run_name"].rsplit("/", 1)
        kept = shapes.setdefault(case, {}).get(impl)
        if kept is None or r["cpu_time"] < kept["cpu_time"]:
            shapes[case][impl] = r

    floor = per_call_ns(lambda: torch.neg(torch.ones(1)))
    print(f"PyTorch {torch.__version__}, 1 thread; Python dispatch floor ~{floor:.0f} ns per call")
    print()
    print(
        "| case | torch ns | ravlet ns (variant) | torch / ravlet | ravlet GFLOP/s | % of peak "
        "| eigen ns | blis ns | portable ns | avx2 ns | avx512 ns |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    shape_table = gemm_shapes()
    for case, impls in shapes.items():
        kind, shape = case.split("/")
        fn = torch_gemm(*shape_table[shape]) if kind == "gemm" else torch_case(case)
        t_torch = per_call_ns(fn)
        ours = {k[len("ravlet_") :]: v for k, v in impls.items() if k.startswith("ravlet_")}
        best_isa = max(ours, key=lambda k: ["portable", "avx2", "avx512"].index(k))
        best = ours[best_isa]
        t_ours = best["cpu_time"]
        gflops = best.get("GFLOPS", 0)
        peak = best.get("peak_gflops", 0)
        cell = lambda k: f"{impls[k]['cpu_time']:.0f}" if k in impls else "-"
        print(
            f"| {case} | {t_torch:.0f} | {t_ours:.0f} ({best_isa}) | {t_torch / t_ours:.1f} | "
            f"{gflops:.1f} | {100 * gflops / peak if peak else 0:.0f} % | {cell('eigen')} | "
            f"{cell('blis')} | {cell('ravlet_portable')} | {cell('ravlet_avx2')} | "
            f"{cell('ravlet_avx512')} |"
        )
        sys.stdout.flush()


if __name__ == "__main__":
    main()
