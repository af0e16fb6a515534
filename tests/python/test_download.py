"""Model download against a real artifact server on loopback.

Most tests drive the downloader through a test hook that releases the interpreter lock, so the
server can run in a thread of this process; the public methods keep the lock (see
test_download_api.py for them).
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import zor_sdk
import zor_sdk_testing
from download_server import ArtifactServer, Route, entry, fresh_downloader, server, sha256  # noqa: F401 - fixtures

hooks = zor_sdk_testing
download = hooks.download_model
CACHE = ".manifest-cache.json"
PREFIX = "Model download error: "


def failure(model_id, directory) -> str:
    with pytest.raises(zor_sdk.ModelDownloadError) as info:
        download(model_id, directory)
    assert info.value.message == PREFIX + info.value.details
    return info.value.details


def cache(directory) -> dict:
    return json.loads((directory / CACHE).read_text())


def leftovers(directory) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".download"))


def test_download_verifies_caches_and_then_stays_off_the_network(server, tmp_path):
    data = b"model bytes \x00\xff"
    server.publish(
        {"a.zormodel": data},
        manifest_headers=[("Cache-Control", "public, max-age=300"), ("Age", "100")],
    )
    hooks.downloader_set_clock(1_000_000)
    path = download("a.zormodel", tmp_path / "new" / "dir")
    assert path == str(tmp_path / "new" / "dir" / "a.zormodel")
    assert open(path, "rb").read() == data
    requests = server.requests()
    assert [r.path for r in requests] == ["/manifest.json", "/files/a.zormodel"]
    assert {r.headers["user-agent"] for r in requests} == {"zor-sdk/0.25.1 (Linux; x86_64)"}
    assert "if-none-match" not in requests[0].headers
    raw = (tmp_path / "new" / "dir" / CACHE).read_text()
    assert raw.startswith(
        '{"fetched_at":1000000,"max_age":200,"etag":"\\"m1\\"","manifest":{"models":'
    )
    assert " " not in raw

    # Fresh manifest in memory and the file in place: no request at all.
    server.clear_log()
    assert download("a.zormodel", tmp_path / "new" / "dir") == path
    # A new process (empty slot) adopts the fresh cache file instead of asking.
    hooks.downloader_reset()
    assert download("a.zormodel", tmp_path / "new" / "dir") == path
    assert server.requests() == []
    assert leftovers(tmp_path / "new" / "dir") == []


def test_stale_cache_is_revalidated_with_its_etag(server, tmp_path):
    data = b"x" * 10
    server.publish({"m": data}, manifest_headers=[("Cache-Control", "max-age=60")])
    hooks.downloader_set_clock(1000)
    download("m", tmp_path)
    for now, asks in [(1059, False), (1060, True)]:
        server.clear_log()
        hooks.downloader_set_clock(now)
        download("m", tmp_path)
        manifest_requests = server.requests("/manifest.json")
        assert bool(manifest_requests) == asks, now
    # The server answered 304: the cached manifest is kept, with a new time and lifetime.
    assert manifest_requests[0].headers["if-none-match"] == '"m1"'
    assert cache(tmp_path)["fetched_at"] == 1060
    assert cache(tmp_path)["max_age"] == 60
    assert server.requests("/files/m") == []


@pytest.mark.parametrize(
    "headers, max_age, cache_file_kept",
    [
        ([("Cache-Control", "max-age=60"), ("Cache-Control", "max-age=30")], 30, True),
        ([("Cache-Control", "max-age=600, no-cache")], 0, True),
        ([("Cache-Control", "max-age=300"), ("Age", "400")], 0, True),
        ([], 0, True),
        ([("Cache-Control", "no-store")], None, False),
    ],
)
def test_freshness_from_real_response_headers(server, tmp_path, headers, max_age, cache_file_kept):
    server.publish({"m": b"1"}, manifest_headers=headers)
    (tmp_path / CACHE).write_text("stale leftovers")
    assert download("m", tmp_path) == str(tmp_path / "m")
    assert (tmp_path / CACHE).exists() == cache_file_kept
    if cache_file_kept:
        assert cache(tmp_path)["max_age"] == max_age
    # A lifetime of 0 sends a (conditional, when possible) request on every later call.
    server.clear_log()
    download("m", tmp_path)
    assert len(server.requests("/manifest.json")) == (1 if max_age in (0, None) else 0)


def test_not_modified_answers(server, tmp_path):
    server.publish({"m": b"1"}, manifest_headers=[])
    # Without a cache file a 304 was never asked for.
    server.routes["/manifest.json"].status = 304
    assert failure("m", tmp_path) == (
        "Failed to download manifest: Server reported the manifest unchanged without being asked"
    )
    assert not (tmp_path / CACHE).exists()

    # With a cache file the cached manifest comes back under the server's new tag and lifetime.
    server.publish({"m": b"1"}, manifest_headers=[("Cache-Control", "max-age=5")], etag='"v1"')
    hooks.downloader_set_clock(100)
    download("m", tmp_path)
    hooks.downloader_set_clock(200)
    server.routes["/manifest.json"].body = b"never read"
    server.routes["/manifest.json"].headers = [("Cache-Control", "max-age=50"), ("ETag", '"v1"')]
    server.routes["/manifest.json"].etag = None
    server.routes["/manifest.json"].status = 304
    assert download("m", tmp_path) == str(tmp_path / "m")
    assert cache(tmp_path)["fetched_at"] == 200
    assert cache(tmp_path)["max_age"] == 50
    assert cache(tmp_path)["manifest"]["models"]["m"]["versions"]["v7"]["filename"] == "m"


def test_clock_before_1970_stores_zero(server, tmp_path):
    server.publish({"m": b"1"}, manifest_headers=[("Cache-Control", "max-age=300")])
    hooks.downloader_set_clock(-3600)
    download("m", tmp_path)
    assert cache(tmp_path)["fetched_at"] == 0
    # Elapsed time counts as zero, so the record is fresh while max_age exceeds it.
    hooks.downloader_reset()
    server.clear_log()
    download("m", tmp_path)
    assert server.requests() == []


def test_lookup_failures_ask_the_server_exactly_once_more(server, tmp_path):
    server.publish(
        {"m": b"1"},
        models={
            "m": {"versions": {"v7": entry("m", b"1")}},
            "old": {"versions": {"v6": entry("m", b"1")}},
        },
    )
    download("m", tmp_path)  # the manifest is fresh in memory from here on
    for model_id, details in [
        ("nope", "Model `nope` not found in manifest"),
        ("old", "Model `old` missing compatible version v7"),
    ]:
        server.clear_log()
        assert failure(model_id, tmp_path) == details
        (request,) = server.requests()
        assert request.path == "/manifest.json"
        assert request.headers["if-none-match"] == '"m1"'


def test_waiting_revalidation_reuses_what_the_holder_fetched(server, tmp_path):
    server.publish({"m": b"1"})
    hooks.downloader_set_clock(100)
    first, _, first_id = hooks.fetch_manifest(tmp_path, None)
    assert hooks.fetch_manifest(tmp_path, None)[2] == first_id  # fresh: the very same record
    server.routes["/manifest.json"].delay = 0.3
    server.clear_log()
    results = {}

    def forced(name):
        results[name] = hooks.fetch_manifest(tmp_path, first)

    holder = threading.Thread(target=forced, args=("holder",))
    holder.start()
    while not server.requests("/manifest.json"):
        time.sleep(0.005)
    waiter = threading.Thread(target=forced, args=("waiter",))
    waiter.start()
    holder.join()
    waiter.join()
    assert len(server.requests("/manifest.json")) == 1
    assert results["waiter"][2] == results["holder"][2] != first_id

    # A record refreshed before this caller started is not good enough: ask again.
    hooks.downloader_set_clock(200)
    _, record, _ = hooks.fetch_manifest(tmp_path, first)
    assert len(server.requests("/manifest.json")) == 2
    assert json.loads(record)["fetched_at"] == 200


def test_existing_files_and_checksums(server, tmp_path):
    good, other = b"good model", b"other model"
    server.publish(
        {"m": good}, models={"m": {"versions": {"v7": entry("m", good, sha256(good).upper())}}}
    )
    target = tmp_path / "m"

    target.write_bytes(good)  # right file, upper-case checksum: no model request
    assert download("m", tmp_path) == str(target)
    assert server.requests("/files/m") == []

    target.write_bytes(b"corrupt")  # wrong file: replaced
    assert download("m", tmp_path) == str(target)
    assert target.read_bytes() == good

    # The server now sends other bytes: the old file stays untouched, nothing is left behind.
    target.write_bytes(b"old file")
    server.routes["/files/m"].body = other
    assert failure("m", tmp_path) == "Checksum mismatch for downloaded model"
    assert target.read_bytes() == b"old file"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("checksum", [sha256(b"1")[:63], sha256(b"1") + "0", ""])
def test_checksum_of_wrong_length_never_matches(server, tmp_path, checksum):
    server.publish({"m": b"1"}, models={"m": {"versions": {"v7": entry("m", b"1", checksum)}}})
    assert failure("m", tmp_path) == "Checksum mismatch for downloaded model"
    assert not (tmp_path / "m").exists()
    assert leftovers(tmp_path) == []


def test_stale_manifest_recovers_with_one_revalidation(server, tmp_path):
    old, new = b"old release", b"new release"
    server.publish({"m": old})
    download("m", tmp_path / "seed")  # the slot now holds a fresh manifest naming `old`
    server.publish({"m": new}, etag='"m2"')
    server.clear_log()
    path = download("m", tmp_path)
    assert open(path, "rb").read() == new
    assert [r.path for r in server.requests()] == ["/files/m", "/manifest.json", "/files/m"]
    assert (
        server.requests("/manifest.json")[0].headers.get("if-none-match") is None
    )  # no cache file here

    # An unchanged entry gets no second download; the first failure is reported.
    (tmp_path / "m").unlink()
    del server.routes["/files/m"]
    server.clear_log()
    details = failure("m", tmp_path)
    assert details.startswith("Failed to download model file: ")
    assert "404" in details and server.root + "files/m" in details
    assert [r.path for r in server.requests()] == ["/files/m", "/manifest.json"]


@pytest.mark.parametrize(
    "route, expected",
    [
        (Route(status=500), "Failed to download manifest: The requested URL returned error: 500"),
        (Route(body=b'{"models": {}} trailing'), "Failed to parse manifest: "),
        (
            Route(body=b'{"models": {"m": {"versions": {"v7": {"file": "f"}}}}}'),
            "Failed to parse manifest: models.m.versions.v7: missing field `filename`",
        ),
        (
            Route(body=b'{"models": {"\xff": {}}}'),
            "Failed to download manifest: the manifest is not valid UTF-8",
        ),
        (
            Route(body=b" " * (10 * 1024 * 1024 + 1)),
            "Failed to download manifest: response body larger than 10485760 bytes",
        ),
        (
            Route(body=b" " * (10 * 1024 * 1024 + 1), length=False),
            "Failed to download manifest: response body larger than 10485760 bytes",
        ),
        (
            Route(status=302, headers=[("Location", "/manifest.json")]),
            "Failed to download manifest: Maximum (10) redirects followed",
        ),
    ],
)
def test_manifest_failures(server, tmp_path, route, expected):
    server.routes["/manifest.json"] = route
    assert failure("m", tmp_path).startswith(expected)
    assert not (tmp_path / CACHE).exists()


def test_manifest_at_exactly_the_limit_is_read(server, tmp_path):
    body = json.dumps({"models": {"m": {"versions": {"v7": entry("m", b"1")}}}}).encode()
    server.publish({"m": b"1"})
    server.routes["/manifest.json"].body = body.ljust(10 * 1024 * 1024, b" ")
    assert download("m", tmp_path) == str(tmp_path / "m")


def test_redirects_and_server_root_without_slash(server, tmp_path, monkeypatch):
    server.publish({"m": b"1"})
    monkeypatch.setenv("ZOR_MODEL_BASE_URL", server.root + "mirror")
    server.routes["/mirror/manifest.json"] = Route(
        status=301, headers=[("Location", "/manifest.json")]
    )
    server.routes["/mirror/files/m"] = Route(status=307, headers=[("Location", "/files/m")])
    assert download("m", tmp_path) == str(tmp_path / "m")
    assert (tmp_path / "m").read_bytes() == b"1"


def test_unreachable_server(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOR_MODEL_BASE_URL", "http://127.0.0.1:9")
    details = failure("m", tmp_path)
    assert details.startswith("Failed to download manifest: ")
    assert "http://127.0.0.1:9/manifest.json" in details


@pytest.mark.parametrize("filename", ["../escape", "/tmp/zor-absolute", "sub/m", "..", ""])
def test_file_names_that_leave_the_directory_are_refused(server, tmp_path, filename):
    server.publish(
        {"m": b"1"},
        models={
            "m": {
                "versions": {
                    "v7": {"file": "files/m", "filename": filename, "checksum": sha256(b"1")}
                }
            }
        },
    )
    assert failure("m", tmp_path / "d") == (
        f"Failed to parse manifest: file name `{filename}` is not a plain file name inside "
        "the download directory"
    )
    assert sorted(p.name for p in (tmp_path / "d").iterdir()) == [CACHE]
    assert not (tmp_path / "escape").exists()
    assert server.requests("/files/m") == []


def test_unwritable_directory_is_an_io_error(server, tmp_path):
    server.publish({"m": b"1"})
    (tmp_path / "file").write_text("not a directory")
    details = failure("m", tmp_path / "file" / "sub")
    assert details.startswith(
        "I/O error: cannot create directory " + str(tmp_path / "file" / "sub")
    )


def test_two_threads_race_for_one_file(server, tmp_path):
    data = os.urandom(64 * 1024)
    server.publish({"m": data})
    server.routes["/files/m"].together = 2  # both bodies are in flight at once
    results, errors = [], []

    def run():
        try:
            results.append(download("m", tmp_path))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [str(tmp_path / "m")] * 2
    assert len(server.requests("/files/m")) == 2
    assert len(server.requests("/manifest.json")) == 1  # the second caller reused the first's
    assert (tmp_path / "m").read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE, "m"]


CLIENT = textwrap.dedent("""
    import sys, zor_sdk_testing
    print(zor_sdk_testing.download_model(sys.argv[1], sys.argv[2]), flush=True)
""")


def test_two_processes_race_for_one_file(server, tmp_path):
    data = os.urandom(64 * 1024)
    server.publish({"m": data})
    server.routes["/files/m"].together = 2
    clients = [
        subprocess.Popen(
            [sys.executable, "-c", CLIENT, "m", str(tmp_path)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(2)
    ]
    outputs = [c.communicate(timeout=60) for c in clients]
    assert [c.returncode for c in clients] == [0, 0], outputs
    assert [out.strip() for out, _ in outputs] == [str(tmp_path / "m")] * 2
    assert len(server.requests("/files/m")) == 2
    assert (tmp_path / "m").read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE, "m"]


def test_download_killed_mid_body_leaves_no_file(server, tmp_path):
    server.publish({"m": os.urandom(256 * 1024)})
    route = server.routes["/files/m"]
    route.stall = threading.Event()
    client = subprocess.Popen(
        [sys.executable, "-c", CLIENT, "m", str(tmp_path)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        assert route.half_sent.wait(30)
    finally:
        client.send_signal(signal.SIGKILL)
        client.wait()
    assert not (tmp_path / "m").exists()
    assert leftovers(tmp_path) == []


def test_slow_body_is_waited_for(server, tmp_path):
    data = os.urandom(4096)
    server.publish({"m": data})
    server.routes["/files/m"].delay = 0.05
    server.routes["/files/m"].chunks = 8
    server.routes["/files/m"].length = False
    assert open(download("m", tmp_path), "rb").read() == data


def test_pathlike_directory_and_argument_types(server, tmp_path):
    server.publish({"m": b"1"})
    assert download("m", tmp_path) == str(tmp_path / "m")  # a pathlib.Path
    with pytest.raises(TypeError, match="download_dir"):
        download("m", os.fsencode(tmp_path))
    with pytest.raises(TypeError, match="model_id"):
        download(b"m", str(tmp_path))
    assert server.requests() != []


def _tls_files(directory):
    """A CA and a server certificate for localhost signed by it."""

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    openssl(
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-days",
        "2",
        "-subj",
        "/CN=zor test CA",
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign",
    )
    openssl(
        "req",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "server.key",
        "-out",
        "server.csr",
        "-subj",
        "/CN=localhost",
    )
    (directory / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    openssl(
        "x509",
        "-req",
        "-in",
        "server.csr",
        "-CA",
        "ca.pem",
        "-CAkey",
        "ca.key",
        "-CAcreateserial",
        "-out",
        "server.pem",
        "-days",
        "2",
        "-extfile",
        "ext.cnf",
    )
    return directory / "ca.pem", (str(directory / "server.pem"), str(directory / "server.key"))


def test_tls_trusts_only_builtin_roots_and_the_extra_file(tmp_path, monkeypatch):
    (tmp_path / "tls").mkdir()
    ca, cert = _tls_files(tmp_path / "tls")
    with ArtifactServer(tls=cert) as tls_server:
        tls_server.publish({"m": b"secure"})
        monkeypatch.setenv("ZOR_MODEL_BASE_URL", tls_server.root)
        # The host's OpenSSL defaults must not widen trust either.
        monkeypatch.setenv("SSL_CERT_FILE", str(ca))
        monkeypatch.delenv("ZOR_TLS_EXTRA_CA_FILE", raising=False)
        details = failure("m", tmp_path / "a")
        assert details.startswith("Failed to download manifest: ")
        assert "certificate" in details.lower()

        monkeypatch.setenv("ZOR_TLS_EXTRA_CA_FILE", str(ca))
        path = download("m", tmp_path / "b")
        assert open(path, "rb").read() == b"secure"

        # A trusted certificate for another name is still refused.
        monkeypatch.setenv("ZOR_MODEL_BASE_URL", tls_server.root.replace("localhost", "127.0.0.1"))
        hooks.downloader_reset()
        details = failure("m", tmp_path / "ip")
        assert details.startswith("Failed to download manifest: ") and "host name" in details

        monkeypatch.setenv("ZOR_TLS_EXTRA_CA_FILE", str(tmp_path / "missing.pem"))
        hooks.downloader_reset()
        details = failure("m", tmp_path / "c")
        assert "ZOR_TLS_EXTRA_CA_FILE" in details and "missing.pem" in details
