"""The GEMM shapes of bench/ravlet_kernels_bench.cpp, read from its table so that the Python
benchmarks time exactly what the Google Benchmark program does."""

import pathlib
import re


def gemm_shapes():
    """{name: (m, n, k, b_transposed)} in the program's order."""
    source = pathlib.Path(__file__).with_name("ravlet_kernels_bench.cpp")
    return {
        g.group(1): (int(g.group(2)), int(g.group(3)), int(g.group(4)), g.group(5) == "true")
        for g in re.finditer(r'\{"(\w+)", (\d+), (\d+), (\d+), (true|false)\}', source.read_text())
    }
