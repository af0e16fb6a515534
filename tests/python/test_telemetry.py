"""The telemetry thread against real loopback peers: an OTLP collector, the SDK service and the
event sink, all one recording HTTP server. Each scenario runs in a fresh interpreter, because the
backend reads its endpoints once per process."""

import json
import os
import textwrap
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import ExportMetricsServiceRequest

try:
    import zor_sdk_testing
except ImportError:  # a build without the test hooks
    zor_sdk_testing = None

pytestmark = pytest.mark.skipif(zor_sdk_testing is None, reason="needs a test build")

USAGES = "/v1/sdk/usages"
METRICS = "/v1/metrics"
EVENTS = "/e/"

PRELUDE = """
import json, os, sys, time, urllib.request
import zor_sdk
import zor_sdk_testing as T
PEER = os.environ["PEER"]

def mark(name):
    urllib.request.urlopen(urllib.request.Request(PEER + "/marker/" + name, data=b"")).read()

def count(path):
    with urllib.request.urlopen(PEER + "/count?path=" + path) as r:
        return json.load(r)

def wait_for(path, n, update=None):
    deadline = time.monotonic() + 30
    while count(path) < n and time.monotonic() < deadline:
        if update is not None:
            update()
        time.sleep(0.05)
"""


def decode_fields(body: bytes) -> list:
    """(field number, value) pairs of a flat protobuf message: varints and byte strings."""
    fields, i = [], 0
    while i < len(body):
        key, i = _varint(body, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(body, i)
        elif wire == 2:
            n, i = _varint(body, i)
            value, i = body[i : i + n], i + n
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        fields.append((number, value))
    return fields


def _varint(b, i):
    shift = value = 0
    while True:
        byte = b[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, i


def usage_report(body: bytes) -> dict:
    fields = decode_fields(body)
    numbers = [n for n, _ in fields]
    assert numbers == sorted(set(numbers)), "fields in ascending order, each once"
    assert set(numbers) <= {2, 3, 4, 6, 7}
    f = dict(fields)
    assert all(f[n] != 0 for n in (3, 4, 6, 7) if n in f), "zero scalars are omitted"
    return {
        "session_id": f[2].decode(),
        "processed": f.get(3, 0),
        "final": f.get(4, 0),
        "delta": f.get(6, 0),
        "vad": f.get(7, 0),
    }


class Peer:
    """Records every POST (path, headers, body) and answers as `policy(path, body, n)` says:
    a status code, ("delay", seconds, status) or "close" (drop the connection unanswered)."""

    def __init__(self):
        self.log = []  # ("received" | "completed", path, body), in order
        self.requests = []  # (path, headers, body)
        self.lock = threading.Lock()
        self.policy = lambda path, body, n: 200
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?path=", 1)[1]
                with peer.lock:
                    n = sum(1 for p, _, _ in peer.requests if p == path)
                data = json.dumps(n).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with peer.lock:
                    n = sum(1 for p, _, _ in peer.requests if p == self.path)
                    peer.requests.append((self.path, dict(self.headers), body))
                    peer.log.append(("received", self.path, body))
                action = peer.policy(self.path, body, n)
                if action == "close":
                    self.close_connection = True
                    return
                if isinstance(action, tuple):
                    _, seconds, action = action
                    time.sleep(seconds)
                with peer.lock:
                    peer.log.append(("completed", self.path, body))
                self.send_response(action)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_CONNECT(self):
                # A tunnel asked of us as a proxy: recorded, never opened.
                with peer.lock:
                    peer.requests.append(("CONNECT " + self.path, dict(self.headers), b""))
                self.send_response(502)
                self.end_headers()
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def bodies(self, path):
        with self.lock:
            return [b for p, _, b in self.requests if p == path]

    def headers(self, path):
        with self.lock:
            return [h for p, h, _ in self.requests if p == path]


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.server.shutdown()
    p.server.server_close()


@pytest.fixture
def drive(peer, python_subprocess):
    def run(body, env=None, timeout=60):
        full_env = {
            "PEER": peer.url,
            "ZOR_TELEMETRY_API_URL": peer.url + "/v1/sdk",
            "ZOR_TELEMETRY_EVENTS_URL": peer.url + EVENTS,
            "OTEL_EXPORTER_OTLP_ENDPOINT": peer.url,
            "ZOR_TELEMETRY_INTERVAL": "1",
            "ZOR_TELEMETRY_ENV": None,
            "ZOR_SDK_OTEL_ENABLE": None,
            "DO_NOT_TRACK": None,
            "ZOR_TLS_EXTRA_CA_FILE": None,
        }
        for key in list(os.environ):
            if key.startswith("OTEL_EXPORTER_OTLP_") and key != "OTEL_EXPORTER_OTLP_ENDPOINT":
                full_env[key] = None
        full_env.update(env or {})
        result = python_subprocess(PRELUDE + textwrap.dedent(body), env=full_env, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    return run


def metric_points(body: bytes) -> dict:
    """name -> (kind, metric, data point) of one export request; checks resource and scope."""
    req = ExportMetricsServiceRequest()
    req.ParseFromString(body)
    (rm,) = req.resource_metrics
    assert [(a.key, a.value.string_value) for a in rm.resource.attributes] == [
        ("service.name", "zor-sdk")
    ]
    (sm,) = rm.scope_metrics
    assert sm.scope.name == "zor_usage"
    out = {}
    for m in sm.metrics:
        kind = m.WhichOneof("data")
        (dp,) = getattr(m, kind).data_points
        out[m.name] = (kind, m, dp)
    return out


def value(dp):
    return dp.as_double if dp.WhichOneof("value") == "as_double" else dp.as_int


# name, kind, unit; in creation order
INSTRUMENTS = [
    ("usage.processed", "gauge", "ms"),
    ("audio.sample_rate", "gauge", "Hz"),
    ("audio.channels", "gauge", ""),
    ("audio.frame_size", "gauge", "{samples}"),
    ("processor.enhancement_level", "gauge", ""),
    ("processor.bypass", "gauge", ""),
    ("processor.vad_created", "gauge", ""),
    ("experimental.processor.realtime_violations", "sum", ""),
    ("experimental.processor.process_duration_avg", "gauge", "ns"),
    ("experimental.processor.process_duration_max", "gauge", "ns"),
    ("experimental.vad.speech_duration", "gauge", "ms"),
    ("experimental.audio.input_clipping_samples", "sum", "{samples}"),
    ("experimental.audio.output_clipping_samples", "sum", "{samples}"),
    ("experimental.audio.snr", "gauge", "dB"),
    ("processor.output_delay", "gauge", "{samples}"),
]


def test_metrics_reach_the_collector_with_instruments_attributes_and_values(peer, drive):
    out = drive("""
        s = T.telemetry_open("model-a", zor_sdk.OtelConfig(True, "sess-m", 100))
        names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        print("zor-telemetry" in names)
        common = dict(calls=1, sample_rate=48000, frame_size=480, output_delay=240)
        # 480 samples at 48 kHz is a 10 ms budget: 10.5 ms is a violation, 10 ms is not.
        T.telemetry_update(s, processed_ms=10, speech_ms=4, input_clips=2, output_clips=1,
                           signal_power=100.0, noise_power=1.0, enhancement_level=0.5,
                           elapsed_ns=10_500_000, **common)
        T.telemetry_update(s, processed_ms=20, speech_ms=6, input_clips=3, bypass=1,
                           elapsed_ns=10_000_000, **common)
        time.sleep(0.3)
        T.telemetry_update(s, processed_ms=30, speech_ms=9, input_clips=1, enhancement_level=0.25,
                           elapsed_ns=1_000_000, **common)
        T.telemetry_terminate(s)
        print(T.telemetry_permits(s))
    """)
    assert out.split() == ["True", "False"]
    exports = [metric_points(b) for b in peer.bodies(METRICS)]
    assert exports, "the final export at termination at least"
    last = exports[-1]
    assert [n for n in last] == [n for n, _, _ in INSTRUMENTS]
    for name, kind, unit in INSTRUMENTS:
        k, metric, dp = last[name]
        assert (k, metric.unit) == (kind, unit), name
        assert metric.description, name
        assert {a.key: a.value.string_value for a in dp.attributes} == {
            "session.id": "sess-m",
            "sdk.version": "0.25.1-python",
            "model.id": "model-a",
        }
        if kind == "sum":
            assert metric.sum.is_monotonic
            assert metric.sum.aggregation_temporality == 2  # cumulative by default
    assert last["experimental.audio.snr"][1].description.startswith(
        "Signal-to-noise ratio of the enhanced audio over the last export interval"
    )

    got = {name: value(dp) for name, (_, _, dp) in last.items()}
    assert got["usage.processed"] == 30
    assert got["audio.sample_rate"] == 48000
    assert got["audio.channels"] == 1
    assert got["audio.frame_size"] == 480
    assert got["processor.enhancement_level"] == pytest.approx(0.25)
    assert got["processor.bypass"] == 0
    assert got["processor.vad_created"] == 0
    assert got["experimental.vad.speech_duration"] == 9
    assert got["processor.output_delay"] == 240
    # Counters: every call exactly once, whichever collections the calls fell into.
    assert got["experimental.processor.realtime_violations"] == 1
    assert got["experimental.audio.input_clipping_samples"] == 6
    assert got["experimental.audio.output_clipping_samples"] == 1
    # Only the first call had noise power: 10*log10(100/1); later calls leave the gauge alone.
    assert got["experimental.audio.snr"] == pytest.approx(20.0)
    peak = max(
        value(e["experimental.processor.process_duration_max"][2])
        for e in exports
        if "experimental.processor.process_duration_max" in e
    )
    assert peak == 10_500_000
    assert all(h["Content-Type"] == "application/x-protobuf" for h in peer.headers(METRICS))


@pytest.mark.parametrize("temporality", ["cumulative", "delta"])
def test_collections_merge_publications_and_skip_empty_intervals(temporality):
    hooks = zor_sdk_testing
    first = dict(
        calls=1,
        processed_ms=10,
        input_clips=2,
        signal_power=100.0,
        noise_power=1.0,
        output_delay=100,
        enhancement_level=0.5,
        sample_rate=48000,
        frame_size=480,
        elapsed_ns=4_000_000,
    )
    second = dict(
        calls=1,
        processed_ms=20,
        input_clips=3,
        output_delay=120,
        enhancement_level=0.75,
        sample_rate=48000,
        frame_size=480,
        elapsed_ns=8_000_000,
    )
    analysis = dict(
        calls=0, processed_ms=20, output_delay=120, enhancement_level=0.75, elapsed_ns=30_000_000
    )
    exports = hooks.telemetry_local_exports([[], [first, second], [], [analysis]], temporality)
    delta = temporality == "delta"
    assert exports[0] is None  # nothing was ever published
    two = {n: value(dp) for n, (_, _, dp) in metric_points(exports[1]).items()}
    # Two publications in one interval: counters add both, the average spans both, the
    # maximum is the larger, gauges show the newer values.
    assert two["experimental.audio.input_clipping_samples"] == 5
    assert two["experimental.processor.process_duration_avg"] == 6_000_000
    assert two["experimental.processor.process_duration_max"] == 8_000_000
    assert two["usage.processed"] == 20 and two["processor.output_delay"] == 120
    assert two["processor.enhancement_level"] == 0.75
    assert two["experimental.audio.snr"] == pytest.approx(20.0)
    if delta:
        assert exports[2] is None  # an interval without publications sends nothing
    else:
        assert metric_points(exports[2]).keys() == metric_points(exports[1]).keys()
    last = {n: value(dp) for n, (_, _, dp) in metric_points(exports[3]).items()}
    # An analysis counts towards the maximum but not towards the average.
    assert last["experimental.processor.process_duration_max"] == 30_000_000
    assert ("experimental.processor.process_duration_avg" in last) is not delta
    assert last["experimental.audio.input_clipping_samples"] == (0 if delta else 5)


def test_stalled_collector_under_delta_temporality_loses_and_repeats_nothing(peer, drive):
    peer.policy = lambda path, body, n: ("delay", 0.4, 200) if path == METRICS else 200
    drive(
        """
        s = T.telemetry_open("m", zor_sdk.OtelConfig(True, "sess-d", 50))
        for i in range(1, 41):
            T.telemetry_update(s, calls=1, processed_ms=i, input_clips=i, output_clips=i % 3,
                               sample_rate=16000, frame_size=160, elapsed_ns=(i % 9) * 2_000_000)
            time.sleep(0.02)
        T.telemetry_terminate(s)
    """,
        env={
            "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE": "delta",
            "OTEL_EXPORTER_OTLP_HEADERS": "x-api-key=k%3D1,x-team=audio",
        },
    )
    exports = [metric_points(b) for b in peer.bodies(METRICS)]
    assert len(exports) > 1

    def total(name):
        return sum(value(e[name][2]) for e in exports if name in e)

    assert total("experimental.audio.input_clipping_samples") == sum(range(1, 41))
    assert total("experimental.audio.output_clipping_samples") == sum(i % 3 for i in range(1, 41))
    # 160 samples at 16 kHz is a 10 ms budget; (i % 9) * 2 ms exceeds it for i % 9 in 6..8.
    assert total("experimental.processor.realtime_violations") == sum(
        1 for i in range(1, 41) if i % 9 > 5
    )
    assert (
        max(
            value(e["experimental.processor.process_duration_max"][2])
            for e in exports
            if "experimental.processor.process_duration_max" in e
        )
        == 16_000_000
    )
    for e in exports:
        assert e["experimental.audio.input_clipping_samples"][1].sum.aggregation_temporality == 1
    # Delta: a collection without new data sends nothing, so no export repeats a value.
    assert exports[-1]["usage.processed"][2].as_int == 40
    headers = peer.headers(METRICS)[0]
    assert (headers["x-api-key"], headers["x-team"]) == ("k=1", "audio")


@pytest.mark.parametrize(
    "env",
    [
        {"OTEL_EXPORTER_OTLP_COMPRESSION": "gzip"},
        {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION": "zstd"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:9"},  # no collector listening
    ],
    ids=["gzip", "zstd", "no-collector"],
)
def test_unusable_exporter_leaves_processing_and_usage_alone(peer, drive, env):
    out = drive(
        """
        s = T.telemetry_open("m", zor_sdk.OtelConfig(True, "sess-x", 50))
        for i in range(1, 6):
            T.telemetry_update(s, calls=1, processed_ms=10 * i, sample_rate=48000, frame_size=480)
            time.sleep(0.05)
        print(T.telemetry_permits(s))
        T.telemetry_terminate(s)
    """,
        env=env,
    )
    assert out.split() == ["True"]
    assert peer.bodies(METRICS) == []
    final = usage_report(peer.bodies(USAGES)[-1])
    assert (final["final"], final["processed"]) == (1, 50)


DRIVE_UNTIL_REPORTS = """
    s = T.telemetry_open("model-u", None)
    processed = [0]
    def step():
        processed[0] += 10
        T.telemetry_update(s, processed_ms=processed[0], vad_model=1)
    step()
    wait_for("%s", %d, step)
    T.telemetry_terminate(s)
"""


def test_failed_report_is_retried_with_current_totals_and_reported_as_event(peer, drive):
    peer.policy = lambda path, body, n: 503 if path == USAGES and n == 0 else 200
    drive(
        DRIVE_UNTIL_REPORTS % (USAGES, 3),
        env={"ZOR_SDK_OTEL_ENABLE": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:9"},
    )
    reports = [usage_report(b) for b in peer.bodies(USAGES)]
    first, retry, after_ack, final = reports[0], reports[1], reports[2], reports[-1]
    sid = first["session_id"]
    assert len(sid) == 36 and all(r["session_id"] == sid for r in reports)  # generated, stable
    assert first["final"] == retry["final"] == after_ack["final"] == 0 and final["final"] == 1
    assert first["vad"] == retry["vad"] == 1
    # The retry carries the totals of its own time; nothing was acknowledged before it.
    assert first["delta"] == first["processed"]
    assert retry["processed"] > first["processed"]
    assert retry["delta"] == retry["processed"]
    # Acknowledged: the next report counts from there.
    assert after_ack["delta"] == after_ack["processed"] - retry["processed"] > 0

    events = [json.loads(b) for b in peer.bodies(EVENTS)]
    assert len(events) == 1
    e = events[0]
    assert list(e) == ["api_key", "event", "distinct_id", "timestamp", "properties"]
    assert len(e["api_key"]) == 47 and e["event"] == "$exception" and e["distinct_id"] == sid
    assert e["timestamp"].endswith("Z") and len(e["timestamp"]) == len("2026-01-01T00:00:00.000Z")
    p = e["properties"]
    assert list(p) == [
        "$process_person_profile",
        "$exception_list",
        "$exception_fingerprint",
        "$exception_level",
        "http.status",
        "$lib",
        "sdk.version",
        "sdk.wrapper",
        "model.id",
        "os",
        "arch",
        "schema.version",
    ]
    assert p["$exception_list"] == [
        {
            "type": "UsageUnexpectedResponse",
            "value": "Usage report failed: Unexpected status: 503 Service Unavailable",
            "mechanism": {"handled": True, "type": "generic", "synthetic": False},
        }
    ]
    assert (
        p["$exception_fingerprint"],
        p["http.status"],
        p["sdk.version"],
        p["sdk.wrapper"],
        p["model.id"],
        p["arch"],
        p["schema.version"],
    ) == (
        "UsageUnexpectedResponse",
        503,
        "0.25.1-python",
        "python",
        "model-u",
        os.uname().machine,
        2,
    )
    assert peer.headers(EVENTS)[0]["content-type"] == "application/json"


@pytest.mark.parametrize("dnt, events", [("1", 0), ("true", 1)])
def test_do_not_track_suppresses_only_error_events(peer, drive, dnt, events):
    peer.policy = lambda path, body, n: 503 if path == USAGES and n == 0 else 200
    drive(DRIVE_UNTIL_REPORTS % (USAGES, 2), env={"DO_NOT_TRACK": dnt})
    assert len(peer.bodies(USAGES)) >= 3  # failed, retried, final
    assert len(peer.bodies(EVENTS)) == events


@pytest.mark.parametrize(
    "answer, fingerprint, detail",
    [
        (500, "UsageUnexpectedResponse", {"http.status": 500}),
        ("close", "UsageNetworkFailure", {"network.cause": "other"}),
        (("delay", 30, 200), "UsageNetworkFailure", {"network.cause": "timeout"}),  # never answers
    ],
    ids=["500", "close", "no-answer"],
)
def test_failure_kinds_of_periodic_reports(peer, drive, answer, fingerprint, detail):
    peer.policy = lambda path, body, n: answer if path == USAGES and n == 0 else 200
    drive(DRIVE_UNTIL_REPORTS % (EVENTS, 1))
    (event,) = [json.loads(b) for b in peer.bodies(EVENTS)]
    p = event["properties"]
    assert p["$exception_fingerprint"] == fingerprint
    assert {k: p[k] for k in detail} == detail
    assert not ({"http.status", "network.cause"} - set(detail)) & set(p)
    text = p["$exception_list"][0]["value"]
    if answer == 500:
        assert text == "Usage report failed: Unexpected status: 500 Internal Server Error"
    else:
        assert text.startswith("Usage report failed: Network error: ")


def test_created_acknowledges_like_ok(peer, drive):
    peer.policy = lambda path, body, n: 201
    drive(DRIVE_UNTIL_REPORTS % (USAGES, 2))
    first, second = [usage_report(b) for b in peer.bodies(USAGES)][:2]
    assert second["delta"] == second["processed"] - first["processed"] > 0
    assert peer.bodies(EVENTS) == []


def test_unreachable_service_is_a_network_failure_event(peer, drive):
    drive(
        """
        s = T.telemetry_open("m", None)
        T.telemetry_update(s, processed_ms=5)
        wait_for("%s", 1)
        # Not terminated: with the service unreachable that would wait out the final report.
    """
        % EVENTS,
        env={"ZOR_TELEMETRY_API_URL": "http://127.0.0.1:9/v1/sdk"},
    )
    (event,) = [json.loads(b) for b in peer.bodies(EVENTS)][:1]
    p = event["properties"]
    assert p["$exception_fingerprint"] == "UsageNetworkFailure"
    assert p["network.cause"] == "connect"
    assert "http.status" not in p
    assert p["$exception_list"][0]["value"].startswith("Usage report failed: Network error: ")


def test_idle_session_sends_only_a_final_report_with_zero(peer, drive):
    drive("""
        s = T.telemetry_open("m", zor_sdk.OtelConfig(False, "idle"))
        time.sleep(0.2)
        T.telemetry_terminate(s)
        T.telemetry_terminate(s)  # the second call returns at once
    """)
    assert [usage_report(b) for b in peer.bodies(USAGES)] == [
        {"session_id": "idle", "processed": 0, "final": 1, "delta": 0, "vad": 0}
    ]
    assert peer.bodies(USAGES)[0] == b"\x12\x04idle\x20\x01"
    assert peer.headers(USAGES)[0]["Content-Type"] == "application/x-protobuf"


def test_only_the_last_active_session_waits_for_all_final_work(peer, drive):
    def policy(path, body, n):
        if path == USAGES and usage_report(body)["final"]:
            return ("delay", 1.0, 200)
        return 200

    peer.policy = policy
    out = drive("""
        a = T.telemetry_open("m", zor_sdk.OtelConfig(False, "A"))
        b = T.telemetry_open("m", zor_sdk.OtelConfig(False, "B"))
        T.telemetry_update(a, processed_ms=10)
        T.telemetry_update(b, processed_ms=20)
        T.telemetry_terminate(a)
        mark("after-a")
        T.telemetry_terminate(b)
        mark("after-b")
        print(T.telemetry_permits(a), T.telemetry_permits(b), T.telemetry_final_work_waits())
    """)
    assert out.split() == ["False", "False", "1"]

    def position(kind, path, session=None):
        for i, (k, p, body) in enumerate(peer.log):
            if (
                k == kind
                and p == path
                and (session is None or usage_report(body)["session_id"] == session)
            ):
                if session is None or usage_report(body)["final"]:
                    return i
        raise AssertionError((kind, path, session))

    done_a = position("completed", USAGES, "A")
    done_b = position("completed", USAGES, "B")
    # A returned while its final report was still being answered; B waited for both.
    assert position("received", "/marker/after-a") < done_a
    assert max(done_a, done_b) < position("received", "/marker/after-b")


def test_final_report_is_retried_within_its_window_then_given_up(peer, drive):
    peer.policy = lambda path, body, n: 503 if path == USAGES else 200
    drive(
        """
        s = T.telemetry_open("m", zor_sdk.OtelConfig(False, "gone"))
        T.telemetry_update(s, processed_ms=70)
        T.telemetry_terminate(s)
        print("returned")
    """,
        env={"ZOR_TELEMETRY_INTERVAL": "60"},
    )
    finals = [b for b in peer.bodies(USAGES) if usage_report(b)["final"]]
    # The backoff starts at 50 ms and doubles: a 10 s window holds several attempts.
    assert len(finals) >= 5
    assert len(set(finals)) == 1 and usage_report(finals[0])["processed"] == 70
    # No periodic report was due, and the final report never raises error events.
    assert len(peer.bodies(USAGES)) == len(finals)
    assert peer.bodies(EVENTS) == []


def test_backend_start_failure_is_kept_for_the_process(drive):
    out = drive("""
        import resource, threading
        # Leave too little address space for the telemetry thread's stack.
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), hard))
        try:
            T.telemetry_open("m", None)
            first = "opened"
        except zor_sdk.InternalError:
            first = "internal"
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        try:
            T.telemetry_open("m", None)
            second = "opened"
        except zor_sdk.InternalError:
            second = "internal"
        print(first, second)
    """)
    assert out.split() == ["internal", "internal"]


def test_without_a_service_nothing_leaves_and_no_end_waits(peer, drive):
    # Every variable that could name a host is unset, and the peer stands in as the proxy for
    # every other host: a usage report or event toward any host at all would reach it. Only the
    # metrics collector, configured on loopback, is contacted.
    proxy = {
        name: peer.url
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY")
    }
    # The collector answers slowly, so the metrics session's last export is still under way when
    # the processor is dropped even if the dropping thread is descheduled for a while: that end
    # must wait for it (on a loaded machine a prompt answer could finish first).
    peer.policy = lambda path, body, n: ("delay", 0.5, 200)
    out = drive(
        """
        import numpy as np
        from zor_enhance import load_default_model
        m = load_default_model()
        config = zor_sdk.ProcessorConfig.optimal(m)
        block = np.full(config.block_size, 0.1, np.float32)
        for otel in (zor_sdk.OtelConfig(True, "local", 100), None, zor_sdk.OtelConfig(False)):
            p = zor_sdk.Processor(m, config, otel)
            for _ in range(20):
                p.process(block)
            waits = T.telemetry_final_work_waits()
            if otel is None:
                p.terminate_session()
                try:
                    p.process(block)
                except zor_sdk.ProcessingNotAllowedError:
                    print("refused")
            del p
            print(T.telemetry_final_work_waits() - waits)
    """,
        env={
            "ZOR_TELEMETRY_API_URL": None,
            "ZOR_TELEMETRY_EVENTS_URL": None,
            "no_proxy": "127.0.0.1",
            "NO_PROXY": None,
            **proxy,
        },
    )
    # The metrics session's last export is local work and is waited for; the others end at once.
    assert out.split() == ["1", "refused", "0", "0"]
    paths = {p for p, _, _ in peer.requests}
    assert paths == {METRICS}, paths
