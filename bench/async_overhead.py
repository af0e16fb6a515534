"""ProcessorAsync.process_async against Processor.process: per-call overhead, and the throughput
of concurrent streams with the processing pool at 1 and 2 threads.

    make build && PYTHONPATH=build/dev/python:. python3 bench/async_overhead.py

Overhead: one processor of each class on the same model, one call at a time (each awaited
before the next is issued, as a single real-time stream does), the two loops interleaved, best
of several rounds; the overhead is the difference per call. A tiny Passthrough transform keeps
the engine's own time negligible, so the difference is the asynchronous path itself: future,
runtime task, lock, pool hand-off, completion on the loop. Beside it, the same synchronous
call through asyncio's own `loop.run_in_executor` on its default thread pool, the usual way to
keep a blocking call off the event loop. The last column issues 100 calls on the one instance
before awaiting them together: the time per call when calls queue up, most of it the event loop
thread's own work (the call and the completion), since the hand-offs overlap.

Throughput: N streams, each a ProcessorAsync on FastEnhancer-T at 48 kHz with 10 ms blocks,
gathered in one event loop, every stream awaiting its own calls in order. Each pool size runs
in a fresh interpreter (the pool is sized once per process, from ZOR_NUM_THREADS), beside N
synchronous Processors running the same blocks one stream after another in that process, the
yardstick. CPU time per block counts every thread of the process (the event loop, the runtime
and the pool), which a shared machine disturbs less than the wall-clock rate.
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("DO_NOT_TRACK", "1")
os.environ.setdefault("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk")

import numpy as np
import zor_sdk

import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R

RATE, BLOCK = 48000, 480
STREAMS = [1, 2, 4, 8]


def _passthrough(rate: int, fft: int, hop: int) -> bytes:
    return C.write_container(E.model(R.Passthrough(), E.enhancement(E.stft(rate, fft, hop))))


def _fastenhancer_t48() -> bytes:
    from modelkit import export, presets
    from modelkit.reference import build

    preset = presets.fastenhancer("T", 48000)
    return C.write_container(
        export.export(
            build(preset.network, seed=1),
            sample_rate=preset.sample_rate,
            hop_size=preset.hop_size,
            model_id=preset.name,
        )
    )


def _load(directory: str, name: str, data: bytes) -> zor_sdk.Model:
    path = os.path.join(directory, name + ".zormodel")
    with open(path, "wb") as f:
        f.write(data)
    return zor_sdk.Model.from_file(path)


# ---- Overhead -----------------------------------------------------------------------------------


class _Clock:
    """Wall-clock and process CPU time (every thread) per call over a loop of `calls`."""

    def __init__(self, calls: int):
        self.calls = calls

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = (time.perf_counter() - self.wall) / self.calls
        self.cpu = (time.process_time() - self.cpu) / self.calls


async def _async_loop(processor, block, calls) -> _Clock:
    with _Clock(calls) as c:
        for _ in range(calls):
            await processor.process_async(block)
    return c


async def _pipelined(processor, block, calls, depth=100) -> _Clock:
    with _Clock(calls // depth * depth) as c:
        for _ in range(calls // depth):
            await asyncio.gather(*(processor.process_async(block) for _ in range(depth)))
    return c


async def _executor_loop(processor, block, calls) -> _Clock:
    loop = asyncio.get_running_loop()
    with _Clock(calls) as c:
        for _ in range(calls):
            await loop.run_in_executor(None, processor.process, block)
    return c


async def _sync_loop(processor, block, calls) -> _Clock:
    with _Clock(calls) as c:
        for _ in range(calls):
            processor.process(block)
    return c


def overhead(args) -> None:
    print(
        f"Per call in us, one call at a time unless stated, best of {args.rounds} rounds of "
        f"{args.calls} calls; pool of {zor_sdk_pool_size()} threads"
    )
    print(
        "| model | Processor.process | process_async awaited | overhead "
        "| run_in_executor(process) awaited | its overhead | process_async, 100 in flight "
        "| CPU: process | CPU: process_async | CPU: run_in_executor |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        cases = [
            (
                "Passthrough 16 kHz (FFT 32, hop 16), block 16",
                _passthrough(16000, 32, 16),
                16000,
                16,
            ),
            (
                "Passthrough 48 kHz (FFT 960, hop 480), block 480",
                _passthrough(RATE, 960, 480),
                RATE,
                BLOCK,
            ),
        ]
        loop = asyncio.new_event_loop()
        for name, data, rate, size in cases:
            model = _load(d, "m", data)
            config = zor_sdk.ProcessorConfig(rate, size)
            sync = zor_sdk.Processor(model, config)
            async_ = zor_sdk.ProcessorAsync(model, config)
            block = np.random.default_rng(0).uniform(-0.5, 0.5, size).astype(np.float32)
            loop.run_until_complete(_async_loop(async_, block, args.calls // 10))  # warm-up
            loop.run_until_complete(_executor_loop(sync, block, args.calls // 10))
            runs = {"s": [], "a": [], "e": [], "p": []}
            for _ in range(args.rounds):
                runs["s"].append(loop.run_until_complete(_sync_loop(sync, block, args.calls)))
                runs["a"].append(loop.run_until_complete(_async_loop(async_, block, args.calls)))
                runs["e"].append(loop.run_until_complete(_executor_loop(sync, block, args.calls)))
                runs["p"].append(loop.run_until_complete(_pipelined(async_, block, args.calls)))
            w = {k: min(c.wall for c in v) * 1e6 for k, v in runs.items()}
            cpu = {k: min(c.cpu for c in v) * 1e6 for k, v in runs.items()}
            print(
                f"| {name} | {w['s']:.1f} | {w['a']:.1f} | {w['a'] - w['s']:.1f} | {w['e']:.1f} "
                f"| {w['e'] - w['s']:.1f} | {w['p']:.1f} | {cpu['s']:.1f} | {cpu['a']:.1f} "
                f"| {cpu['e']:.1f} |",
                flush=True,
            )
        loop.close()


def rounds_detail(args) -> None:
    """Each round's figures, not the best: what a busy machine does to single rounds."""
    with tempfile.TemporaryDirectory() as d:
        model = _load(d, "m", _passthrough(16000, 32, 16))
        processor = zor_sdk.ProcessorAsync(model, zor_sdk.ProcessorConfig(16000, 16))
        block = np.zeros(16, np.float32)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(_async_loop(processor, block, args.calls // 10))
        print(f"Passthrough 16 kHz, block 16: {args.calls} awaited calls per round, us per call")
        for _ in range(args.rounds):
            c = loop.run_until_complete(_async_loop(processor, block, args.calls))
            print(f"wall {c.wall * 1e6:.1f} cpu {c.cpu * 1e6:.1f}", flush=True)
        loop.close()


def zor_sdk_pool_size() -> str:
    return os.environ.get("ZOR_NUM_THREADS") or f"{len(os.sched_getaffinity(0))} (default)"


# ---- Throughput ---------------------------------------------------------------------------------


async def _streams(processors, blocks) -> float:
    async def one(p):
        for b in blocks:
            await p.process_async(b)

    start = time.perf_counter()
    await asyncio.gather(*(one(p) for p in processors))
    return time.perf_counter() - start


def throughput_child(model_path: str, streams: list[int], calls: int, rounds: int) -> None:
    model = zor_sdk.Model.from_file(model_path)
    config = zor_sdk.ProcessorConfig(RATE, BLOCK)
    rng = np.random.default_rng(0)
    blocks = [rng.uniform(-0.5, 0.5, BLOCK).astype(np.float32) for _ in range(calls)]
    loop = asyncio.new_event_loop()
    out = {}
    for n in streams:
        # Fresh processors on both sides, each fed the same blocks as often: a stream's cost can
        # drift with its history.
        sync = [zor_sdk.Processor(model, config) for _ in range(n)]
        processors = [zor_sdk.ProcessorAsync(model, config) for _ in range(n)]
        for p in sync:
            for b in blocks[:10]:
                p.process(b)
        loop.run_until_complete(_streams(processors, blocks[:10]))
        best_async, best_sync = float("inf"), float("inf")
        cpu_async, cpu_sync = float("inf"), float("inf")
        for _ in range(rounds):
            cpu, start = time.process_time(), time.perf_counter()
            for p in sync:
                for b in blocks:
                    p.process(b)
            best_sync = min(best_sync, time.perf_counter() - start)
            cpu_sync = min(cpu_sync, time.process_time() - cpu)
            cpu = time.process_time()
            best_async = min(best_async, loop.run_until_complete(_streams(processors, blocks)))
            cpu_async = min(cpu_async, time.process_time() - cpu)
        out[n] = {
            "async_blocks_per_s": n * calls / best_async,
            "sync_blocks_per_s": n * calls / best_sync,
            "async_cpu_us": cpu_async / (n * calls) * 1e6,
            "sync_cpu_us": cpu_sync / (n * calls) * 1e6,
        }
    print(json.dumps(out))


def throughput(args) -> None:
    print(
        f"\nFastEnhancer-T 48 kHz, 10 ms blocks; {args.stream_calls} blocks per stream, best of "
        f"{args.rounds} rounds in each of {args.repeats} runs per pool size. Blocks per second over all streams; the synchronous column runs "
        "the same blocks one stream after another, one Processor per stream, in the same process."
    )
    print(
        "| pool threads | streams | process_async (blocks/s) | Processor.process (blocks/s) | ratio "
        "| process_async CPU per block (us) | Processor.process CPU per block (us) |"
    )
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fe.zormodel")
        with open(path, "wb") as f:
            f.write(_fastenhancer_t48())
        # The two pool sizes alternate, so that both see the machine in the same states.
        best: dict[tuple[int, str], dict] = {}
        for _ in range(args.repeats):
            for pool in (1, 2):
                env = dict(os.environ, ZOR_NUM_THREADS=str(pool))
                r = subprocess.run(
                    [
                        sys.executable,
                        __file__,
                        "--child",
                        path,
                        "--stream-calls",
                        str(args.stream_calls),
                        "--rounds",
                        str(args.rounds),
                    ],
                    env=env,
                    capture_output=True,
                    text=True,
                    check=True,
                )
                for n, v in json.loads(r.stdout).items():
                    b = best.setdefault((pool, n), dict(v))
                    for key in ("async_blocks_per_s", "sync_blocks_per_s"):
                        b[key] = max(b[key], v[key])
                    for key in ("async_cpu_us", "sync_cpu_us"):
                        b[key] = min(b[key], v[key])
        for (pool, n), v in sorted(best.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
            a, s = v["async_blocks_per_s"], v["sync_blocks_per_s"]
            print(
                f"| {pool} | {n} | {a:.0f} | {s:.0f} | {a / s:.2f} | {v['async_cpu_us']:.0f} "
                f"| {v['sync_cpu_us']:.0f} |",
                flush=True,
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="calls per overhead round")
    parser.add_argument("--stream-calls", type=int, default=300, help="blocks per stream")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3, help="alternations of the two pool sizes")
    parser.add_argument(
        "--rounds-detail",
        action="store_true",
        help="only the per-round figures of awaited calls on a tiny transform",
    )
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds_detail:
        rounds_detail(args)
        return
    if args.child:
        throughput_child(args.child, STREAMS, args.stream_calls, args.rounds)
        return
    overhead(args)
    throughput(args)


if __name__ == "__main__":
    main()
