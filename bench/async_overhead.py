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
in a fresh interpreter (the pool is sized once per process, from ZOR_NUM_THREADS), beside a
synchronous Processor running the same blocks in that process as the yardstick.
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
    return C.write_container(export.export(build(preset.network, seed=1), sample_rate=preset.sample_rate,
                                           hop_size=preset.hop_size, model_id=preset.name))


def _load(directory: str, name: str, data: bytes) -> zor_sdk.Model:
    path = os.path.join(directory, name + ".zormodel")
    with open(path, "wb") as f:
        f.write(data)
    return zor_sdk.Model.from_file(path)


# ---- Overhead -----------------------------------------------------------------------------------

async def _async_loop(processor, block, calls) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        await processor.process_async(block)
    return (time.perf_counter() - start) / calls


async def _pipelined(processor, block, calls, depth=100) -> float:
    start = time.perf_counter()
    for _ in range(calls // depth):
        await asyncio.gather(*(processor.process_async(block) for _ in range(depth)))
    return (time.perf_counter() - start) / (calls // depth * depth)


async def _executor_loop(processor, block, calls) -> float:
    loop = asyncio.get_running_loop()
    start = time.perf_counter()
    for _ in range(calls):
        await loop.run_in_executor(None, processor.process, block)
    return (time.perf_counter() - start) / calls


def _sync_loop(processor, block, calls) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        processor.process(block)
    return (time.perf_counter() - start) / calls


def overhead(args) -> None:
    print(f"Per call, one call at a time, best of {args.rounds} rounds of {args.calls} calls; "
          f"pool of {zor_sdk_pool_size()} threads")
    print("| model | Processor.process (us) | process_async awaited (us) | overhead (us) "
          "| run_in_executor(process) awaited (us) | its overhead (us) | process_async, 100 in flight (us) |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        cases = [
            ("Passthrough 16 kHz (FFT 32, hop 16), block 16", _passthrough(16000, 32, 16), 16000, 16),
            ("Passthrough 48 kHz (FFT 960, hop 480), block 480", _passthrough(RATE, 960, 480), RATE, BLOCK),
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
            s, a, e, p = [], [], [], []
            for _ in range(args.rounds):
                s.append(_sync_loop(sync, block, args.calls))
                a.append(loop.run_until_complete(_async_loop(async_, block, args.calls)))
                e.append(loop.run_until_complete(_executor_loop(sync, block, args.calls)))
                p.append(loop.run_until_complete(_pipelined(async_, block, args.calls)))
            s, a, e, p = min(s), min(a), min(e), min(p)
            print(f"| {name} | {s * 1e6:.1f} | {a * 1e6:.1f} | {(a - s) * 1e6:.1f} | {e * 1e6:.1f} "
                  f"| {(e - s) * 1e6:.1f} | {p * 1e6:.1f} |", flush=True)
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
    sync = zor_sdk.Processor(model, config)
    loop = asyncio.new_event_loop()
    out = {}
    for n in streams:
        processors = [zor_sdk.ProcessorAsync(model, config) for _ in range(n)]
        loop.run_until_complete(_streams(processors, blocks[:10]))  # warm-up
        best_async, best_sync = float("inf"), float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(n):
                for b in blocks:
                    sync.process(b)
            best_sync = min(best_sync, time.perf_counter() - start)
            best_async = min(best_async, loop.run_until_complete(_streams(processors, blocks)))
        out[n] = {"async_blocks_per_s": n * calls / best_async, "sync_blocks_per_s": n * calls / best_sync}
    print(json.dumps(out))


def throughput(args) -> None:
    print(f"\nFastEnhancer-T 48 kHz, 10 ms blocks; {args.stream_calls} blocks per stream, best of "
          f"{args.rounds} rounds. Blocks per second over all streams; the synchronous column runs "
          "the same blocks one stream after another on one Processor in the same process.")
    print("| pool threads | streams | process_async (blocks/s) | Processor.process (blocks/s) | ratio |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fe.zormodel")
        with open(path, "wb") as f:
            f.write(_fastenhancer_t48())
        for pool in (1, 2):
            env = dict(os.environ, ZOR_NUM_THREADS=str(pool))
            r = subprocess.run([sys.executable, __file__, "--child", path, "--stream-calls",
                                str(args.stream_calls), "--rounds", str(args.rounds)],
                               env=env, capture_output=True, text=True, check=True)
            for n, v in json.loads(r.stdout).items():
                a, s = v["async_blocks_per_s"], v["sync_blocks_per_s"]
                print(f"| {pool} | {n} | {a:.0f} | {s:.0f} | {a / s:.2f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="calls per overhead round")
    parser.add_argument("--stream-calls", type=int, default=300, help="blocks per stream")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        throughput_child(args.child, STREAMS, args.stream_calls, args.rounds)
        return
    overhead(args)
    throughput(args)


if __name__ == "__main__":
    main()
