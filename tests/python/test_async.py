import asyncio
import contextvars
import ctypes
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
import zor_sdk as z
import zor_sdk_testing as _testing

import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R

BLOCK = 480  # the pt48 model's hop: its output is its input delayed by exactly one block


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("async-models")
    made = {}

    def load(name, container):
        path = d / f"{name}.zormodel"
        C.save(container, path)
        made[name] = z.Model.from_file(path)

    load("pt48", E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, BLOCK))))
    variants = E.every_variant()
    for name in ("dfn", "dfn-vad"):
        load(name, variants[name])
    # Ending the last session of a process waits for its final usage report: one processor is
    # kept (and leaked) for the whole run.
    keep = z.Processor(made["pt48"])
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(keep))
    return made


def blocks(count, size=BLOCK, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-0.5, 0.5, size).astype(np.float32) for _ in range(count)]


def instrumented(processor, delay):
    """Counts the processor's engine calls and makes each take at least `delay` seconds."""
    _testing.async_instrument(processor, delay)
    _testing.async_probe_reset()
    return processor


def assert_passed_through(out, block):
    # The STFT round trip leaves float rounding on the passed-through samples.
    np.testing.assert_allclose(out, block, atol=2e-5)


async def until_in_engine(count=1):
    for _ in range(4000):
        if _testing.async_probe()["in_flight"] >= count:
            return
        await asyncio.sleep(0.001)
    pytest.fail("no engine call started")


def run_script(tmp_path, text, *args, env=None, timeout=120):
    """Runs `text` as a script in a fresh interpreter with the same zor_sdk build."""
    script = tmp_path / "script.py"
    script.write_text(text)
    return subprocess.run(
        [sys.executable, str(script), *map(str, args)],
        env=env,
        check=False,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def save_pt48(tmp_path):
    path = tmp_path / "pt48.zormodel"
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, BLOCK))), path)
    return path


def configured(model, cls=z.ProcessorAsync):
    return cls(model, z.ProcessorConfig.optimal(model))


# ---- Results ----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["pt48", "dfn"])
def test_output_equals_the_synchronous_processor(models, name):
    m = models[name]
    config = z.ProcessorConfig.optimal(m, sample_rate=48000, block_size=BLOCK)
    sync = z.Processor(m, config)
    stream = blocks(40, seed=3)

    async def run():
        p = z.ProcessorAsync(m)
        await p.initialize_async(config)
        return [await p.process_async(b) for b in stream]

    got = asyncio.run(run())
    for b, out in zip(stream, got):
        assert out.dtype == np.float32 and out.shape == (BLOCK,)
        np.testing.assert_array_equal(out, sync.process(b))


def test_vad_async_decides_like_vad(models):
    m = models["dfn-vad"]
    config = z.ProcessorConfig.optimal(m)
    sync = z.Vad(m, config)
    sync_ctx = sync.get_context()
    stream = blocks(60, size=config.block_size, seed=4)

    async def run():
        vad = z.VadAsync(m, config)
        ctx = vad.get_context()
        got = []
        for b in stream:
            assert await vad.process_async(b) is None
            got.append((ctx.raw_vad_probability(), ctx.is_speech_detected()))
        return got

    got = asyncio.run(run())
    want = []
    for b in stream:
        sync.process(b)
        want.append((sync_ctx.raw_vad_probability(), sync_ctx.is_speech_detected()))
    assert got == want


def test_input_is_copied_at_the_call(models):
    async def run():
        p = instrumented(configured(models["pt48"]), 0.02)
        first, second, third = blocks(3, seed=5)
        kept = second.copy()
        await p.process_async(first)
        pending = p.process_async(second)
        second[:] = 7.0  # before the engine call has even started
        assert_passed_through(await pending, first)
        assert_passed_through(await p.process_async(third), kept)

    asyncio.run(run())


def test_completion_is_scheduled_in_the_callers_context(models):
    var = contextvars.ContextVar("var")
    seen = []

    class Loop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, context=None):
            seen.append(None if context is None else context.get(var))
            return super().call_soon_threadsafe(callback, *args, context=context)

    async def run():
        p = configured(models["pt48"])
        x = np.zeros(BLOCK, np.float32)
        var.set("first")
        first = p.process_async(x)
        var.set("second")
        await asyncio.gather(first, p.process_async(x))

    loop = Loop()
    try:
        loop.run_until_complete(run())
    finally:
        loop.close()
    assert sorted(seen) == ["first", "second"]


# ---- Mutual exclusion and cancellation --------------------------------------------------------


def test_gathered_calls_on_one_instance_never_overlap(models):
    async def run():
        p = instrumented(configured(models["pt48"]), 0.01)
        stream = blocks(12, seed=6)
        outs = await asyncio.gather(*(p.process_async(b) for b in stream))
        probe = _testing.async_probe()
        assert probe["calls"] == 12 and probe["max_same"] == 1
        # The calls ran one after another in some order: every output is the input of the call
        # that ran just before it, and exactly one call saw the initial silence.
        silent = [o for o in outs if np.allclose(o, 0, atol=2e-5)]
        assert len(silent) == 1
        assert sum(any(np.allclose(o, b, atol=2e-5) for b in stream) for o in outs) == 11

    asyncio.run(run())


def test_cancelled_running_call_finishes_before_the_next(models):
    async def run():
        p = instrumented(configured(models["pt48"]), 0.2)
        first, second = blocks(2, seed=7)
        running = p.process_async(first)
        await until_in_engine()
        running.cancel()
        # The cancelled job still advances the stream by one block.
        assert_passed_through(await p.process_async(second), first)
        assert running.cancelled()
        probe = _testing.async_probe()
        assert probe["calls"] == 2 and probe["max_same"] == 1

    asyncio.run(run())


def test_call_cancelled_while_waiting_never_reaches_the_engine(models):
    async def run():
        p = instrumented(configured(models["pt48"]), 0.2)
        first, skipped, third = blocks(3, seed=8)
        running = p.process_async(first)
        await until_in_engine()
        waiting = p.process_async(skipped)
        waiting.cancel()
        after = p.process_async(third)
        await running
        assert_passed_through(await after, first)
        assert _testing.async_probe()["calls"] == 2

    asyncio.run(run())


@pytest.mark.parametrize(
    "cls,getter",
    [
        (z.ProcessorAsync, "get_context"),
        (z.ProcessorAsync, "get_energy_vad_context"),
        (z.VadAsync, "get_context"),
    ],
)
def test_context_getters_wait_for_the_running_call(models, cls, getter):
    m = models["dfn-vad" if cls is z.VadAsync else "pt48"]

    async def run():
        instance = instrumented(configured(m, cls), 0.2)
        size = z.ProcessorConfig.optimal(m).block_size
        pending = instance.process_async(np.zeros(size, np.float32))
        await until_in_engine()
        ctx = getattr(instance, getter)()
        assert (
            _testing.async_probe()["calls"] == 1
        )  # the engine call ended before the getter returned
        await pending
        return ctx

    assert asyncio.run(run()) is not None


# ---- Errors -----------------------------------------------------------------------------------


def test_methods_need_a_running_loop_and_leave_the_instance_untouched(models):
    m = models["pt48"]
    p = z.ProcessorAsync(m)
    for call in (
        lambda: p.initialize_async(z.ProcessorConfig.optimal(m)),
        lambda: p.process_async(np.zeros(BLOCK, np.float32)),
        lambda: p.terminate_session_async(),
    ):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()

    async def run():
        # The initialisation above never happened, and the session was not terminated.
        with pytest.raises(z.NotInitializedError):
            await p.process_async(np.zeros(BLOCK, np.float32))
        await p.initialize_async(z.ProcessorConfig.optimal(m))
        assert (await p.process_async(np.zeros(BLOCK, np.float32))).shape == (BLOCK,)

    asyncio.run(run())


def test_argument_errors_are_raised_by_the_call(models):
    m = models["pt48"]

    async def run():
        p = configured(m)
        for bad in ([0.0] * BLOCK, np.zeros((1, BLOCK), np.float32), np.zeros(BLOCK, np.float64)):
            with pytest.raises(TypeError, match="audio"):
                p.process_async(bad)
        with pytest.raises(TypeError, match="config"):
            p.initialize_async(48000)

    asyncio.run(run())
    with pytest.raises(TypeError, match="config"):
        z.ProcessorAsync(m, config=48000)
    with pytest.raises(TypeError, match="model"):
        z.VadAsync("vad.zormodel")


def test_errors_come_through_the_future_and_leave_the_instance_usable(models):
    m = models["pt48"]

    async def run():
        p = z.ProcessorAsync(m)
        with pytest.raises(
            z.NotInitializedError, match="Handle must be initialized before calling"
        ):
            await p.process_async(np.zeros(BLOCK, np.float32))
        with pytest.raises(z.AudioConfigUnsupportedError):
            await p.initialize_async(z.ProcessorConfig(7999, 256))
        await p.initialize_async(z.ProcessorConfig.optimal(m))
        for n in (BLOCK - 1, BLOCK + 1):
            with pytest.raises(z.AudioConfigMismatchError):
                await p.process_async(np.zeros(n, np.float32))
        first, second = blocks(2, seed=9)
        await p.process_async(first)
        assert_passed_through(await p.process_async(second), first)
        await p.terminate_session_async()
        await p.terminate_session_async()
        # Refused once the telemetry thread has handled the termination.
        for _ in range(2000):
            try:
                await p.process_async(np.zeros(BLOCK, np.float32))
            except z.ProcessingNotAllowedError:
                return
            await asyncio.sleep(0.005)
        pytest.fail("processing stayed permitted after terminate_session_async")

    asyncio.run(run())


def test_constructor_errors(models):
    with pytest.raises(z.AudioConfigUnsupportedError):
        z.ProcessorAsync(models["pt48"], z.ProcessorConfig(7999, BLOCK))
    with pytest.raises(z.ModelTypeUnsupportedError):
        z.ProcessorAsync(models["dfn-vad"])
    with pytest.raises(z.ModelTypeUnsupportedError):
        z.VadAsync(models["pt48"])


def test_signatures_and_docs():
    for cls in (z.ProcessorAsync, z.VadAsync):
        assert str(inspect.signature(cls)) == "(model, config=None, otel_config=None)"
        assert str(inspect.signature(cls.initialize_async)) == "(self, /, config)"
        assert str(inspect.signature(cls.process_async)) == "(self, /, audio)"
        assert str(inspect.signature(cls.terminate_session_async)) == "(self, /)"
        assert str(inspect.signature(cls.get_context)) == "(self, /)"
        assert cls.process_async.__doc__ is None
    assert z.ProcessorAsync.__doc__.startswith(
        "Async wrapper for Processor that offloads work to background threads.\n\n"
        "This class provides the same functionality as Processor but with async methods\n"
        "that don't block the event loop. Processing thread count is controlled by the\n"
        "`ZOR_NUM_THREADS` environment variable."
    )
    assert z.VadAsync.__doc__.startswith(
        "Async voice activity detector backed by a dedicated VAD model.\n\n"
        "Processing runs on the SDK's background thread pool and does not block the event loop."
    )
    assert z.VadAsync.initialize_async.__doc__ == (
        "Configures the VAD asynchronously for a sample rate and block size."
    )
    assert z.VadAsync.get_context.__doc__.startswith(
        "Returns a context for reading predictions and controlling the VAD."
    )
    assert z.ProcessorAsync.get_context.__doc__.startswith(
        "Returns a ProcessorContext for real-time parameter control."
    )
    assert "Processor.get_energy_vad_context()" in z.ProcessorAsync.get_energy_vad_context.__doc__


# ---- The processing pool ----------------------------------------------------------------------

POOL_SCRIPT = """
import asyncio, os, sys
import numpy as np
import zor_sdk as z
import zor_sdk_testing as _testing

m = z.Model.from_file(sys.argv[1])

def pool_threads():
    names = []
    for t in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{t}/comm") as f:
            names.append(f.read().strip())
    return names.count("zor-sdk-pool")

async def main():
    a, b = z.ProcessorAsync(m), z.ProcessorAsync(m)
    assert pool_threads() == 0  # built by the first operation
    try:
        await asyncio.gather(a.initialize_async(z.ProcessorConfig(48000, 480)),
                             b.initialize_async(z.ProcessorConfig(48000, 480)))
    except BaseException as e:
        print("error", type(e).__name__, e)
        return
    for p in (a, b):
        _testing.async_instrument(p, 0.3)  # long enough to overlap on a busy machine
    _testing.async_probe_reset()
    x = np.zeros(480, np.float32)
    await asyncio.gather(a.process_async(x), b.process_async(x))
    print(pool_threads(), _testing.async_probe()["max_total"])

asyncio.run(main())
"""


@pytest.mark.parametrize(
    "value,expect",
    [
        ("1", "1 1"),
        ("2", "2 2"),
        ("+2", "2 2"),
        ("0002", "2 2"),
        (None, "cpus"),
        ("0", "cpus"),
        ("", "cpus"),
        ("-1", "cpus"),
        (" 2", "cpus"),
        ("two", "cpus"),
        ("99999999999999999999999", "cpus"),
        ("1000000000000000", "error EngineFault failed to build zor thread pool"),
    ],
)
def test_pool_size_from_the_environment(tmp_path, value, expect):
    if expect == "cpus":
        cpus = len(os.sched_getaffinity(0))
        expect = f"{cpus} {min(cpus, 2)}"
    env = dict(os.environ)
    env.pop("ZOR_NUM_THREADS", None)
    if value is not None:
        env["ZOR_NUM_THREADS"] = value
    r = run_script(tmp_path, POOL_SCRIPT, save_pt48(tmp_path), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expect


# ---- Resources and exit -----------------------------------------------------------------------

LEAK_SCRIPT = """
import asyncio, gc, os, sys
import numpy as np
import zor_sdk as z

m = z.Model.from_file(sys.argv[1])
keep = z.Processor(m)

def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))

def threads():
    return len(os.listdir("/proc/self/task"))

async def calls(p, x, count):
    for _ in range(count // 100):
        futures = [p.process_async(x) for _ in range(100)]
        for f in futures[::7]:
            f.cancel()  # most still wait for the lock, some are already in the engine
        await asyncio.sleep(0)
        for f in futures[3::11]:
            f.cancel()
        await asyncio.gather(*futures, return_exceptions=True)
    # Completions of cancelled calls may still be on their way.
    while (await p.process_async(x)) is None:
        pass
    await asyncio.sleep(0.05)
    gc.collect()

async def main():
    loop = asyncio.get_running_loop()
    p = z.ProcessorAsync(m, z.ProcessorConfig(16000, 16))
    x = np.zeros(16, np.float32)
    await calls(p, x, 10_000)
    before = (rss_kb(), threads(), sys.getrefcount(loop), sys.getrefcount(z.ProcessorAsync),
              sys.getrefcount(x), len(gc.get_objects()))
    await calls(p, x, 100_000)
    after = (rss_kb(), threads(), sys.getrefcount(loop), sys.getrefcount(z.ProcessorAsync),
             sys.getrefcount(x), len(gc.get_objects()))
    print(before)
    print(after)

asyncio.run(main())
"""


def test_many_calls_leave_memory_threads_and_references_flat(tmp_path):
    # 100,000 calls of a tiny transform, about a seventh of them cancelled; some seconds.
    path = tmp_path / "small.zormodel"
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(16000, 32, 16))), path)
    r = run_script(tmp_path, LEAK_SCRIPT, path, timeout=300)
    assert r.returncode == 0, r.stderr
    before, after = (eval(line) for line in r.stdout.split("\n")[:2])
    # One leaked array per call alone would be over 10 MB.
    assert after[0] - before[0] < 4096, (before, after)
    # Threads, references to the loop, the class and the input, and live objects.
    assert after[1:5] == before[1:5], (before, after)
    assert abs(after[5] - before[5]) < 100, (before, after)


EXIT_SCRIPT = """
import asyncio, atexit, sys
import numpy as np
import zor_sdk as z
import zor_sdk_testing as _testing

m = z.Model.from_file(sys.argv[1])
mode = sys.argv[2]
x = np.zeros(480, np.float32)
instances = [z.ProcessorAsync(m, z.ProcessorConfig(48000, 480)) for _ in range(3)]
_testing.async_instrument(instances[0], 0.05)

async def issue(per_instance=100):
    futures = [p.process_async(x) for p in instances for _ in range(per_instance)]
    await asyncio.sleep(0.01)
    return futures

if mode == "loop-closed":
    asyncio.run(issue())  # the loop closes with the futures pending
elif mode == "loop-open":
    asyncio.new_event_loop().run_until_complete(issue())
elif mode == "deep-queue":
    # Every queued call is dropped at exit; each drop hands the lock to the next.
    asyncio.new_event_loop().run_until_complete(issue(50_000))
elif mode == "instances-dropped":
    asyncio.new_event_loop().run_until_complete(issue())
    del instances[:]
elif mode == "after-shutdown":
    loop = asyncio.new_event_loop()
    loop.run_until_complete(issue())
    atexit._run_exitfuncs()
    async def late():
        try:
            z.ProcessorAsync(m).process_async(x)
        except RuntimeError as e:
            print(e)
    loop.run_until_complete(late())
print("exiting")
"""


@pytest.mark.parametrize(
    "mode", ["loop-closed", "loop-open", "deep-queue", "instances-dropped", "after-shutdown"]
)
def test_interpreter_exits_cleanly_with_calls_in_flight(tmp_path, mode):
    r = run_script(tmp_path, EXIT_SCRIPT, save_pt48(tmp_path), mode)
    assert (r.returncode, r.stderr) == (0, "")
    want = "exiting\n"
    if mode == "after-shutdown":
        want = "The zor_sdk background runtime has been shut down\n" + want
    assert r.stdout == want
