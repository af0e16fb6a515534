"""download_async: an asyncio future completed from the runtime's blocking threads."""

import asyncio
import gc
import time

import pytest
import zor_sdk
import zor_sdk_testing
from download_server import fresh_downloader, server  # noqa: F401 - fixtures

hooks = zor_sdk_testing
download_async = zor_sdk.Model.download_async


def test_outside_a_running_loop_fails_before_any_request(server, tmp_path):
    server.publish({"m": b"1"})
    with pytest.raises(RuntimeError, match="no running event loop"):
        download_async("m", tmp_path)
    assert server.requests() == []


def test_event_loop_keeps_running_during_a_slow_download(server, tmp_path):
    data = bytes(range(256)) * 64
    server.publish({"m": data})
    server.routes["/files/m"].delay = 0.05
    server.routes["/files/m"].chunks = 6

    async def main():
        ticks = 0
        done = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                await asyncio.sleep(0.005)

        task = asyncio.create_task(ticker())
        future = download_async("m", tmp_path)
        assert isinstance(future, asyncio.Future)
        assert future.get_loop() is asyncio.get_running_loop()
        path = await future
        done.set()
        await task
        return path, ticks

    path, ticks = asyncio.run(main())
    assert path == str(tmp_path / "m")
    assert open(path, "rb").read() == data
    # The download spans several server pauses; a blocked loop could not have ticked across them.
    assert ticks >= 5


def test_failures_surface_when_awaited(server, tmp_path):
    server.publish({"m": b"1"})

    async def main():
        future = download_async("missing", tmp_path)
        with pytest.raises(zor_sdk.ModelDownloadError) as info:
            await future
        return info.value

    error = asyncio.run(main())
    assert error.details == "Model `missing` not found in manifest"
    assert error.message == "Model download error: Model `missing` not found in manifest"


def test_argument_errors_are_raised_by_the_call(server, tmp_path):
    async def main():
        for args, name in [
            ((b"m", str(tmp_path)), "model_id"),
            (("m", bytes(tmp_path)), "download_dir"),
            (("m", 3), "download_dir"),
        ]:
            with pytest.raises(TypeError, match=name):
                download_async(*args)

    asyncio.run(main())
    assert server.requests() == []


def test_cancelled_future_and_closed_loop_are_harmless(server, tmp_path):
    server.publish({"m": b"1"})
    server.routes["/files/m"].delay = 0.2

    async def cancel_while_running():
        future = download_async("m", tmp_path / "a")
        await asyncio.sleep(0.05)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        # Many downloads at once, all completed through the same bridge.
        return await asyncio.gather(*(download_async("m", tmp_path / str(i)) for i in range(8)))

    paths = asyncio.run(cancel_while_running())
    assert paths == [str(tmp_path / str(i) / "m") for i in range(8)]

    async def leave_running():
        download_async("m", tmp_path / "b")  # the loop closes before this completes

    asyncio.run(leave_running())
    # The background task finishes later, finds the loop closed, and drops its objects.
    for _ in range(500):
        if (tmp_path / "b" / "m").exists():
            break
        time.sleep(0.01)
    time.sleep(0.05)
    gc.collect()
    assert (tmp_path / "b" / "m").exists()


def test_after_runtime_shutdown(python_subprocess):
    result = python_subprocess(
        """
        import asyncio, gc, zor_sdk
        # atexit holds the only reference to the shutdown function.
        [shutdown] = [o for o in gc.get_objects()
                      if type(o).__name__ == "builtin_function_or_method"
                      and o.__name__ == "shutdown_runtime"]
        shutdown()
        async def main():
            try:
                zor_sdk.Model.download_async("m", "/nonexistent-dir")
            except RuntimeError as e:
                print("RuntimeError:", e)
        asyncio.run(main())
    """,
        env={"ZOR_MODEL_BASE_URL": "http://127.0.0.1:9/"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("RuntimeError: "), result.stdout
    assert "shut down" in result.stdout
