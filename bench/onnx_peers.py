"""Time per frame of the engine next to ONNX Runtime on the same network and weights.

Each preset's reference network (modelkit, seeded weights) is written as a .zormodel for the
engine and exported to ONNX in streaming form: one frame, the input history and every recurrent
state in; the produced frame, the new history and the new states out. The script first checks
that ONNX Runtime, the engine and PyTorch give the same frames from the same start, then times
the engine's runner (through bench/engine_frames_shim.cpp, loaded with ctypes) and ONNX
Runtime (one intra-op and one inter-op thread, sequential execution, all graph optimisations,
states fed back through an I/O binding) on the same frames, alternating round by round in this
one process; both are timed in this thread's CPU time.

    make bench && PYTHONPATH=. python3 bench/onnx_peers.py [--rounds 15] [--frames 200]
    ZOR_RAVLET_MAX_ISA=avx2 PYTHONPATH=. python3 bench/onnx_peers.py   # the AVX2 kernels

--callgrind adds the engine's instructions per frame, counted by callgrind (its CPU has no
AVX-512, so those are the AVX2 kernels' counts).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import onnxruntime as ort
import torch
from torch import nn

from modelkit import export, presets
from modelkit.reference import FastEnhancerConfig, build

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_torch_bench import macs_per_frame  # noqa: E402

BENCH = os.path.join("build", "bench", "bench")
DEFAULT_PRESETS = ["fastenhancer-t", "fastenhancer-b", "fastenhancer-s", "dfn"]
ISA_NAMES = {0: "portable", 1: "avx2", 2: "avx512"}


class StreamingStep(nn.Module):
    """(frame (2, F), history (1, 2, F, T), *states) -> (frame (2, F)[, probability], history,
    *states): one runner call as a pure function, the recurrent states passed in and out."""

    def __init__(self, net: nn.Module) -> None:
        super().__init__()
        self.net = net
        self.holders = [
            m for m in net.modules() if isinstance(getattr(m, "state", None), torch.Tensor)
        ]

    def initial_states(self) -> list[torch.Tensor]:
        self.net.reset()
        return [torch.zeros_like(m.state) for m in self.holders]

    def forward(self, frame: torch.Tensor, history: torch.Tensor, *states: torch.Tensor):
        for m, s in zip(self.holders, states):
            m.state = s
        history = torch.cat((history[..., 1:], frame[None, :, :, None]), dim=-1)
        out = self.net(history)
        head = [out.spectrum[0, :, :, 0]]
        if out.speech_probability is not None:
            head.append(out.speech_probability.reshape(1))
        return (*head, history, *[m.state for m in self.holders])


def export_onnx(
    step: StreamingStep, bins: int, frames: int, path: str
) -> tuple[list[str], list[str]]:
    states = step.initial_states()
    args = (torch.zeros(2, bins), torch.zeros(1, 2, bins, frames), *states)
    inputs = ["frame", "history"] + [f"state{i}" for i in range(len(states))]
    with torch.inference_mode():
        head = len(step(*args)) - 1 - len(states)
    outputs = (
        ["out", "probability"][:head]
        + ["history_out"]
        + [f"state{i}_out" for i in range(len(states))]
    )
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(
            step,
            args,
            path,
            input_names=inputs,
            output_names=outputs,
            opset_version=17,
            dynamo=False,
        )
    step.net.reset()
    return inputs, outputs


class OrtStream:
    """One ONNX Runtime session run frame by frame, states fed back through two I/O bindings
    that swap their state buffers, so a call copies only the frame in."""

    def __init__(
        self, path: str, inputs: list[str], outputs: list[str], shapes: dict[str, tuple]
    ) -> None:
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = 1
        opts.inter_op_num_threads = 1
        opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        self.session = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
        carried = inputs[1:]
        self.frame = np.zeros(shapes["frame"], np.float32)
        self.buffers = [{n: np.zeros(shapes[n], np.float32) for n in carried} for _ in range(2)]
        self.heads = {n: None for n in outputs[: len(outputs) - len(carried)]}
        self.bindings = []
        for side in range(2):
            b = self.session.io_binding()
            b.bind_cpu_input("frame", self.frame)
            src, dst = self.buffers[side], self.buffers[1 - side]
            for n in carried:
                b.bind_cpu_input(n, src[n])
                b.bind_output(f"{n}_out", "cpu", 0, np.float32, list(shapes[n]), dst[n].ctypes.data)
            self.bindings.append(b)
        for n in self.heads:
            shape = shapes[n]
            self.heads[n] = np.zeros(shape, np.float32)
            for b in self.bindings:
                b.bind_output(n, "cpu", 0, np.float32, list(shape), self.heads[n].ctypes.data)
        self.side = 0

    def reset(self) -> None:
        for buf in self.buffers:
            for a in buf.values():
                a.fill(0.0)
        self.side = 0

    def run(self, planes: np.ndarray, keep: bool = False) -> list[np.ndarray]:
        """Frames (N, 2, F) in order; the produced frames (and probabilities) when `keep`."""
        kept = []
        run = self.session.run_with_iobinding
        for frame in planes:
            self.frame[...] = frame
            run(self.bindings[self.side])
            self.side ^= 1
            if keep:
                kept.append([h.copy() for h in self.heads.values()])
        return kept


class Engine:
    def __init__(self, shim: ctypes.CDLL, path: str) -> None:
        self.shim = shim
        floats = ctypes.c_int()
        self.handle = shim.zor_bench_runner_open(path.encode(), ctypes.byref(floats))
        if not self.handle:
            raise RuntimeError(f"the engine does not run {path}")
        self.floats = floats.value

    def run(
        self, frames: np.ndarray, out: np.ndarray | None = None, prob: np.ndarray | None = None
    ) -> float:
        """Frames (N, F, 2) interleaved; thread CPU seconds."""
        ptr = ctypes.POINTER(ctypes.c_float)
        return self.shim.zor_bench_runner_run(
            self.handle,
            frames.ctypes.data_as(ptr),
            len(frames),
            out.ctypes.data_as(ptr) if out is not None else None,
            prob.ctypes.data_as(ptr) if prob is not None else None,
        )

    def reset(self) -> None:
        self.shim.zor_bench_runner_reset(self.handle)

    def close(self) -> None:
        self.shim.zor_bench_runner_close(self.handle)


def load_shim() -> ctypes.CDLL:
    path = os.path.join(BENCH, "engine_frames_shim.so")
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: build the benchmarks first (make bench)")
    shim = ctypes.CDLL(path)
    shim.zor_bench_runner_open.restype = ctypes.c_void_p
    shim.zor_bench_runner_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    shim.zor_bench_runner_close.argtypes = [ctypes.c_void_p]
    shim.zor_bench_runner_reset.argtypes = [ctypes.c_void_p]
    shim.zor_bench_runner_run.restype = ctypes.c_double
    shim.zor_bench_runner_run.argtypes = [
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_int,
        ctypes.c_void_p,
        ctypes.c_void_p,
    ]
    shim.zor_bench_stft_hop.restype = ctypes.c_double
    shim.zor_bench_stft_hop.argtypes = [ctypes.c_int] * 4
    return shim


def core_peak_gflops(isa: str) -> float | None:
    """FMA peak of the variant's vector unit, as the kernel benchmark measures it."""
    program = os.path.join(BENCH, "ravlet_kernels_bench")
    if not os.path.exists(program):
        return None
    out = subprocess.run(
        [program, "--benchmark_format=json", "--benchmark_filter=gemm/linear_16/ravlet_"],
        check=True,
        capture_output=True,
        text=True,
    )
    rows = [r for r in json.loads(out.stdout)["benchmarks"] if r["name"].endswith("_" + isa)]
    return max(r["peak_gflops"] for r in rows) if rows else None


def instructions_per_frame(model: str, frames: int) -> float:
    out = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            "--collect-atstart=no",
            "--toggle-collect=*run_counted*",
            os.path.join(BENCH, "engine_frames_count"),
            model,
            str(frames),
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    collected = re.search(r"Collected\s*:\s*(\d+)", out.stderr)
    if collected is None:
        raise RuntimeError(f"no instruction count in callgrind's output:\n{out.stderr}")
    return int(collected.group(1)) / frames


def skipped_mmacs(net: nn.Module, history: torch.Tensor, isa: str) -> float:
    """Multiply-adds of the reference that the engine does not do: FastEnhancer's last lookahead
    stage computes every frame of its window there, and only the first is kept; convolutions
    three wide along frequency with unit stride there, no groups and no more outputs than
    inputs run as Winograd in the engine: F(2, 3) with the AVX-512 kernels, four products for
    every six (a third fewer) when the output width is even, F(4, 3) with the others, six for
    every twelve when it is a multiple of four."""
    tile = 2 if isa == "avx512" else 4
    cfg = net.config
    last_lookahead = None
    if isinstance(cfg, FastEnhancerConfig) and cfg.lookahead_stages > 0:
        last_lookahead = net.encoder_stage_blocks[cfg.lookahead_stages - 1].conv
    seen = []

    def hook(m, _i, out):
        seen.append((m, out.shape))

    handles = [m.register_forward_hook(hook) for m in net.modules() if isinstance(m, nn.Conv2d)]
    try:
        with torch.inference_mode():
            net(history)
    finally:
        for h in handles:
            h.remove()
        net.reset()
    skipped = 0.0
    for conv, (_, cout, frames, positions) in seen:
        per_frame = (
            cout
            * positions
            * conv.in_channels
            // conv.groups
            * conv.kernel_size[0]
            * conv.kernel_size[1]
        )
        run = frames
        if conv is last_lookahead:
            skipped += (frames - 1) * per_frame
            run = 1
        winograd = (
            conv.groups == 1
            and conv.kernel_size[1] == 3
            and conv.stride[1] == 1
            and conv.dilation[1] == 1
            and conv.out_channels <= conv.in_channels
            and positions % tile == 0
        )
        if winograd:
            skipped += run * per_frame * (1 / 3 if tile == 2 else 1 / 2)
    return skipped / 1e6


def agreement(reference: np.ndarray, other: np.ndarray) -> float:
    """Largest difference relative to the reference's largest magnitude."""
    return float(np.max(np.abs(reference - other)) / max(np.max(np.abs(reference)), 1e-30))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preset", action="append", help=f"repeatable; default {DEFAULT_PRESETS}")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--frames", type=int, default=200, help="frames per round and side")
    parser.add_argument("--check-frames", type=int, default=100)
    parser.add_argument(
        "--tolerance", type=float, default=1e-4, help="relative to the largest value"
    )
    parser.add_argument(
        "--callgrind",
        type=int,
        default=0,
        metavar="FRAMES",
        help="count instructions over FRAMES frames",
    )
    parser.add_argument("--keep-models", help="write the .zormodel and .onnx files here")
    args = parser.parse_args()
    torch.set_num_threads(1)
    shim = load_shim()
    isa = ISA_NAMES[shim.zor_bench_active_isa()]
    peak = core_peak_gflops(isa)
    names = args.preset or DEFAULT_PRESETS
    chosen = [p for p in presets.all_presets() if p.name in names]
    if len(chosen) != len(names):
        known = [p.name for p in presets.all_presets()]
        sys.exit(f"unknown preset in {names}; known: {known}")
    idle = None
    print(
        f"engine {isa} kernels; onnxruntime {ort.__version__} (1 intra-op, 1 inter-op thread, sequential, "
        f"all optimisations); torch {torch.__version__}; {args.rounds} interleaved rounds of {args.frames} frames; "
        f"thread CPU time per frame; load average {os.getloadavg()[0]:.1f}"
        + (f"; core FMA peak ({isa}) {peak:.0f} GFLOP/s" if peak else "")
        + "\n"
    )
    rows = []
    workdir = args.keep_models or tempfile.mkdtemp()
    os.makedirs(workdir, exist_ok=True)
    for preset in chosen:
        net = build(preset.network, seed=1)
        fusion = getattr(preset.network, "speaker_fusion", None)
        if fusion is not None:
            net.set_speaker_embedding(torch.full((fusion.speaker_embedding_size,), 0.1))
        model_path = os.path.join(workdir, f"{preset.name}.zormodel")
        onnx_path = os.path.join(workdir, f"{preset.name}.onnx")
        if isinstance(preset.network, FastEnhancerConfig):
            export.save(net, model_path, sample_rate=preset.sample_rate, hop_size=preset.hop_size)
        else:
            export.save(net, model_path)
        bins = preset.fft_size // 2 + 1
        history = net.history_frames
        step = StreamingStep(net)
        inputs, outputs = export_onnx(step, bins, history, onnx_path)
        states = step.initial_states()
        shapes = {
            "frame": (2, bins),
            "history": (1, 2, bins, history),
            "out": (2, bins),
            "probability": (1,),
        }
        shapes.update({f"state{i}": tuple(s.shape) for i, s in enumerate(states)})
        peer = OrtStream(onnx_path, inputs, outputs, shapes)
        engine = Engine(shim, model_path)
        if idle is None:
            idle = ort_call_overhead_us()

        rng = np.random.default_rng(0)
        planes = rng.standard_normal((max(args.frames, args.check_frames), 2, bins)).astype(
            np.float32
        )
        interleaved = np.ascontiguousarray(planes.transpose(0, 2, 1))

        # Agreement from a zero start: ONNX Runtime and the engine against PyTorch.
        check = planes[: args.check_frames]
        with torch.inference_mode():
            torch_out, h, st = [], torch.zeros(1, 2, bins, history), step.initial_states()
            for frame in check:
                res = step(torch.from_numpy(frame), h, *st)
                torch_out.append(res[0].numpy())
                h, st = res[-1 - len(st)], list(res[len(res) - len(st) :])
        torch_out = np.stack(torch_out)
        ort_out = np.stack([k[0] for k in peer.run(check, keep=True)])
        eng = np.zeros((len(check), bins, 2), np.float32)
        engine.run(interleaved[: len(check)], eng)
        eng_out = eng.transpose(0, 2, 1)
        d_ort, d_eng = agreement(torch_out, ort_out), agreement(torch_out, eng_out)
        if max(d_ort, d_eng) > args.tolerance:
            sys.exit(
                f"{preset.name}: outputs disagree (ONNX Runtime {d_ort:.2e}, engine {d_eng:.2e} of the largest value)"
            )

        frames_e, frames_o = interleaved[: args.frames], planes[: args.frames]
        t_eng, t_ort = [], []
        for r in range(args.rounds):
            engine.reset()
            peer.reset()
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for side in order:
                if side == 0:
                    t_eng.append(engine.run(frames_e) / args.frames * 1e6)
                else:
                    t0 = time.thread_time()
                    peer.run(frames_o)
                    t_ort.append((time.thread_time() - t0) / args.frames * 1e6)
        stft_us = (
            shim.zor_bench_stft_hop(preset.sample_rate, preset.fft_size, preset.hop_size, 2000)
            * 1e6
        )
        with torch.inference_mode():
            mmacs = macs_per_frame(net, torch.zeros(1, 2, bins, history)) / 1e6
        engine_mmacs = mmacs - skipped_mmacs(net, torch.zeros(1, 2, bins, history), isa)
        ratios = [o / e for o, e in zip(t_ort, t_eng)]
        row = {
            "preset": preset.name,
            "mmacs": mmacs,
            "engine_mmacs": engine_mmacs,
            "engine_median": statistics.median(t_eng),
            "engine_best": min(t_eng),
            "ort_median": statistics.median(t_ort),
            "ort_best": min(t_ort),
            "ratio_median": statistics.median(ratios),
            "ratio_best": min(t_ort) / min(t_eng),
            "stft": stft_us,
            "rtf": (statistics.median(t_eng) + stft_us)
            / (preset.hop_size / preset.sample_rate * 1e6),
            "agree_ort": d_ort,
            "agree_engine": d_eng,
        }
        if args.callgrind:
            row["instructions"] = instructions_per_frame(model_path, args.callgrind)
        rows.append(row)
        engine.close()

    print(
        f"ONNX Runtime's own cost of one bound call on an empty graph: {idle:.1f} us (in its times below)\n"
    )
    head = (
        "| preset | M multiply-adds: reference / engine | engine median (us) | engine best (us) | ONNX Runtime median (us) "
        "| ONNX Runtime best (us) | ratio, median of rounds | ratio of bests | engine real-time factor incl. STFT "
        "| % of FMA peak (median) | max difference to PyTorch: engine / ONNX Runtime |"
    )
    if args.callgrind:
        head += " M instructions / frame (callgrind) |"
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    for r in rows:
        pct = (
            2 * r["engine_mmacs"] * 1e6 / (r["engine_median"] * 1e3) / peak * 100
            if peak
            else float("nan")
        )
        line = (
            f"| {r['preset']} | {r['mmacs']:.2f} / {r['engine_mmacs']:.2f} | {r['engine_median']:.1f} | {r['engine_best']:.1f} | "
            f"{r['ort_median']:.1f} | {r['ort_best']:.1f} | {r['ratio_median']:.2f} | {r['ratio_best']:.2f} | "
            f"{r['rtf']:.4f} | {pct:.0f} % | {r['agree_engine']:.1e} / {r['agree_ort']:.1e} |"
        )
        if args.callgrind:
            line += f" {r['instructions'] / 1e6:.2f} |"
        print(line)


def ort_call_overhead_us(calls: int = 2000) -> float:
    """Per-call time of a bound run of a one-node graph with a frame-sized input."""

    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])],
        "idle",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 257])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 257])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = opts.inter_op_num_threads = 1
    s = ort.InferenceSession(model.SerializeToString(), opts)
    x, y = np.zeros((2, 257), np.float32), np.zeros((2, 257), np.float32)
    b = s.io_binding()
    b.bind_cpu_input("x", x)
    b.bind_output("y", "cpu", 0, np.float32, [2, 257], y.ctypes.data)
    best = float("inf")
    for _ in range(5):
        t0 = time.thread_time()
        for _ in range(calls):
            x[0, 0] = 1.0
            s.run_with_iobinding(b)
        best = min(best, (time.thread_time() - t0) / calls * 1e6)
    return best


if __name__ == "__main__":
    main()
