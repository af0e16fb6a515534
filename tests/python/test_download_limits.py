"""Downloads that end: a server that stalls, trickles or never stops sending makes the download
fail within its limits, memory stays flat, Ctrl-C stops a synchronous download and a cancelled
download_async lets the program exit."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import threading

import pytest
import zor_sdk
import zor_sdk_testing
from download_server import Route, entry, fresh_downloader, server  # noqa: F401 - fixtures

hooks = zor_sdk_testing
STALL_SECONDS = 2


@pytest.fixture(autouse=True)
def short_limits():
    # A stall is declared after STALL_SECONDS below 1024 bytes per second; bodies above 1 MiB
    # are refused.
    hooks.downloader_set_limits(5000, 1024, STALL_SECONDS, 1 << 20)
    yield
    hooks.downloader_set_limits()


def publish_route(server, route: Route, data: bytes = b"\x00" * 64 * 1024) -> None:
    server.publish({"m": data}, models={"m": {"versions": {"v7": entry("m", data)}}})
    route.body = data
    server.routes["/files/m"] = route


def leftovers(directory) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name != ".manifest-cache.json")


MISBEHAVING = {
    "stalls": (lambda: Route(stall=threading.Event()), "Operation too slow"),
    "trickles": (lambda: Route(trickle=0.05), "Operation too slow"),
    "never ends": (
        lambda: Route(length=False, endless=b"\x01" * 65536),
        "response body larger than 1048576 bytes",
    ),
}


@pytest.mark.parametrize("case", MISBEHAVING)
def test_misbehaving_server_ends_in_a_download_error(server, tmp_path, case):
    make_route, reason = MISBEHAVING[case]
    publish_route(server, make_route())
    with pytest.raises(zor_sdk.ModelDownloadError) as info:
        hooks.download_model("m", tmp_path)
    assert info.value.details.startswith("Failed to download model file: " + reason), (
        info.value.details
    )
    assert leftovers(tmp_path) == []  # no model file, no temporary file


def test_endless_body_is_not_held_in_memory(server, tmp_path):
    # 64 MiB arrive before the body limit stops the transfer; the client's peak memory grows
    # by far less, since the body goes to disk as it arrives.
    publish_route(server, Route(length=False, endless=b"\x01" * (1 << 20)))
    client = textwrap.dedent("""
        import resource, sys, zor_sdk, zor_sdk_testing
        zor_sdk_testing.downloader_set_limits(5000, 1024, 10, 64 << 20)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            zor_sdk_testing.download_model("m", sys.argv[1])
        except zor_sdk.ModelDownloadError as e:
            print(e.details, file=sys.stderr)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    done = subprocess.run(
        [sys.executable, "-c", client, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert "response body larger than 67108864 bytes" in done.stderr, done.stderr
    assert int(done.stdout) < 16  # MiB


def test_ctrl_c_stops_a_synchronous_download(server, tmp_path):
    route = Route(stall=threading.Event())
    publish_route(server, route)
    client = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys, zor_sdk; zor_sdk.Model.download('m', sys.argv[1])",
            str(tmp_path),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert route.half_sent.wait(30)
        client.send_signal(signal.SIGINT)
        # The stall would last 30 s and the default stall limit 60 s; the signal ends it first.
        _, err = client.communicate(timeout=20)
    finally:
        client.kill()
    assert "KeyboardInterrupt" in err
    assert leftovers(tmp_path) == []


def test_cancelled_async_download_lets_the_program_exit(server, tmp_path):
    route = Route(stall=threading.Event())
    publish_route(server, route)
    client = textwrap.dedent("""
        import asyncio, sys, zor_sdk
        async def main():
            task = asyncio.ensure_future(zor_sdk.Model.download_async("m", sys.argv[1]))
            await asyncio.sleep(0.5)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                print("cancelled", flush=True)
        asyncio.run(main())
    """)
    proc = subprocess.Popen(
        [sys.executable, "-c", client, str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert route.half_sent.wait(30)
        # Without the cancellation reaching the transfer, the exit would wait for the stalled
        # body (30 s here, the 60 s stall limit in general).
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.strip() == "cancelled"
    assert leftovers(tmp_path) == []
