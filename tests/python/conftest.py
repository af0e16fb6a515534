import http.server
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

# A run started in the background of a non-interactive shell inherits SIGINT ignored, and so
# would every child the tests start, which then cannot be interrupted: the Ctrl-C tests would
# fail for the shell's sake. A handler (unlike "ignored") is reset to the default across exec.
signal.signal(signal.SIGINT, signal.default_int_handler)


class _TelemetrySink(http.server.BaseHTTPRequestHandler):
    """Accepts every telemetry request with 200 and an empty body."""

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET = do_PUT = _answer

    def log_message(self, *args):
        pass


def _start_telemetry_sink() -> None:
    # Every engine instance a test creates opens a telemetry session, and the telemetry thread
    # reads its endpoints once per process. No usage service or event host is configured here
    # (none is built in), so nothing is reported; metrics that a test enables go to this sink
    # rather than to a collector on the machine's port 4318. Tests that check telemetry itself
    # run in subprocesses with endpoints of their own.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _TelemetrySink)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    os.environ.setdefault("OTEL_EXPORTER_OTLP_ENDPOINT", url)


_start_telemetry_sink()


def run_python(
    code: str, env: dict | None = None, timeout: float = 60
) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that imports the same zor_sdk build as the tests."""
    full_env = dict(os.environ)
    if env is not None:
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def python_subprocess():
    return run_python
