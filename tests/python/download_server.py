"""A real artifact server on loopback for the download tests.

Serves a manifest and model files from memory with the caching behaviour of the real one
(ETag, If-None-Match, cache-control, age), and can be told to misbehave: error statuses,
redirects, slow, stalled, trickling or endless bodies, bodies without a length. Every request
is logged.
"""

from __future__ import annotations

import dataclasses
import hashlib
import http.server
import json
import ssl
import threading
import time

import pytest
import zor_sdk_testing


@dataclasses.dataclass
class Route:
    body: bytes = b""
    status: int = 200
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    # When set, sent as ETag, and a matching If-None-Match gets a 304.
    etag: str | None = None
    # Seconds to wait before answering, and between the `chunks` pieces of the body.
    delay: float = 0.0
    chunks: int = 1
    # Hold every answer until this many requests for the route have arrived (races).
    together: int = 0
    # Whether Content-Length is sent (else the body ends when the connection closes).
    length: bool = True
    # When set: send half of the body, set `half_sent`, then wait for this event.
    stall: threading.Event | None = None
    half_sent: threading.Event = dataclasses.field(default_factory=threading.Event)
    # When set: the body one byte at a time, this many seconds apart.
    trickle: float = 0.0
    # When set: after the body, this block again and again until the client goes away.
    endless: bytes = b""


@dataclasses.dataclass
class Request:
    path: str
    headers: dict[str, str]


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class ArtifactServer:
    def __init__(self, tls: tuple[str, str] | None = None):
        self.routes: dict[str, Route] = {}
        self.log: list[Request] = []
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def do_GET(self):
                with server._lock:
                    server.log.append(
                        Request(self.path, {k.lower(): v for k, v in self.headers.items()})
                    )
                    route = server.routes.get(self.path)
                if route is None:
                    self.send_error(404)
                    return
                deadline = time.monotonic() + 30
                while (
                    len(server.requests(self.path)) < route.together and time.monotonic() < deadline
                ):
                    time.sleep(0.005)
                if route.delay:
                    time.sleep(route.delay)
                not_modified = (
                    route.etag is not None and self.headers.get("If-None-Match") == route.etag
                )
                self.send_response(304 if not_modified else route.status)
                for name, value in route.headers:
                    self.send_header(name, value)
                if route.etag is not None:
                    self.send_header("ETag", route.etag)
                if not_modified:
                    self.end_headers()
                    return
                if route.length:
                    self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                try:
                    self._send_body(route)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away mid-body, as some tests intend

            def _send_body(self, route: Route):
                body = route.body
                if route.trickle:
                    for i in range(len(body)):
                        self.wfile.write(body[i : i + 1])
                        self.wfile.flush()
                        time.sleep(route.trickle)
                    return
                if route.endless:
                    self.wfile.write(body)
                    while True:
                        self.wfile.write(route.endless)
                if route.stall is not None:
                    half = len(body) // 2
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    route.half_sent.set()
                    route.stall.wait(30)
                    body = body[half:]
                step = max(1, -(-len(body) // route.chunks))
                for start in range(0, max(len(body), 1), step):
                    if route.delay and start:
                        time.sleep(route.delay)
                    self.wfile.write(body[start : start + step])
                    self.wfile.flush()

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.02,), daemon=True)

    @property
    def root(self) -> str:
        host, port = self._httpd.server_address[:2]
        host = "localhost" if self.scheme == "https" else host
        return f"{self.scheme}://{host}:{port}/"

    def __enter__(self) -> "ArtifactServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        for route in self.routes.values():
            if route.stall is not None:
                route.stall.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    # ---- content ---------------------------------------------------------------------------

    def publish(
        self,
        files: dict[str, bytes],
        *,
        models: dict | None = None,
        manifest_headers: list[tuple[str, str]] | None = None,
        etag: str | None = '"m1"',
    ) -> dict:
        """Serves `files` under /files/<name> and a manifest listing each as model `<name>` v7
        (or the given `models` mapping). Returns the manifest."""
        if models is None:
            models = {name: {"versions": {"v7": entry(name, data)}} for name, data in files.items()}
        for name, data in files.items():
            self.routes[f"/files/{name}"] = Route(body=data)
        manifest = {"models": models}
        self.routes["/manifest.json"] = Route(
            body=json.dumps(manifest).encode(),
            headers=list(
                manifest_headers
                if manifest_headers is not None
                else [("Cache-Control", "max-age=300")]
            ),
            etag=etag,
        )
        return manifest

    def requests(self, path: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.log if path is None or r.path == path]

    def clear_log(self) -> None:
        with self._lock:
            self.log.clear()


def entry(name: str, data: bytes, checksum: str | None = None) -> dict:
    return {
        "file": f"files/{name}",
        "filename": name,
        "checksum": sha256(data) if checksum is None else checksum,
    }


# ---- fixtures shared by the download tests (import them into the test module) ---------------


@pytest.fixture(autouse=True)
def fresh_downloader():
    """An empty process-wide manifest slot and the real clock around every test."""
    zor_sdk_testing.downloader_reset()
    yield
    zor_sdk_testing.downloader_set_clock(None)
    zor_sdk_testing.downloader_reset()


@pytest.fixture
def server(monkeypatch):
    """A running server that the downloader uses as its root."""
    with ArtifactServer() as s:
        monkeypatch.setenv("ZOR_MODEL_BASE_URL", s.root)
        yield s
