import inspect

import pytest
import zor_sdk
from zor_sdk import OtelConfig

try:
    import zor_sdk_testing as hooks
except ImportError:  # a build without the test hooks
    hooks = None
needs_hooks = pytest.mark.skipif(hooks is None, reason="needs a test build of zor_sdk")


def test_defaults_signature_and_docs():
    c = OtelConfig(True)
    assert (c.enable, c.session_id, c.export_interval_ms) == (True, None, 0)
    assert repr(c) == "OtelConfig(enable=true, session_id=None, export_interval_ms=0)"
    assert str(inspect.signature(OtelConfig)) == "(enable, session_id=None, export_interval_ms=0)"
    assert OtelConfig.__doc__.startswith(
        "OpenTelemetry configuration for a Processor or Vad.\n\n"
        "Pass to Processor, ProcessorAsync, Vad, or VadAsync to control telemetry per instance.\n"
        "When no OtelConfig is provided, telemetry is configured according to the runtime\n"
        "environment (e.g. the ZOR_SDK_OTEL_ENABLE environment variable)."
    )
    assert 'OtelConfig(enable=True, session_id="my-session")' in OtelConfig.__doc__
    assert OtelConfig.enable.__doc__ == (
        "Whether to enable OpenTelemetry telemetry.\n"
        "Overrides the ZOR_SDK_OTEL_ENABLE environment variable."
    )
    assert OtelConfig.session_id.__doc__ == (
        "Optional session ID for telemetry. If None, a random session ID is generated."
    )
    assert OtelConfig.export_interval_ms.__doc__ == (
        "OpenTelemetry metric export interval in milliseconds.\n"
        "Set to 0 to use the SDK default of 60,000 ms."
    )
    assert OtelConfig(True) != OtelConfig(True)  # identity only


@pytest.mark.parametrize(
    "args, text",
    [
        (
            (True, "my-session"),
            'OtelConfig(enable=true, session_id=Some("my-session"), export_interval_ms=0)',
        ),
        (
            (False, None, 4294967295),
            "OtelConfig(enable=false, session_id=None, export_interval_ms=4294967295)",
        ),
        (
            (True, 'a"b\\c'),
            r'OtelConfig(enable=true, session_id=Some("a\"b\\c"), export_interval_ms=0)',
        ),
        (
            (True, "l1\nl2\t\r\x00\x1b\x7f"),
            r'OtelConfig(enable=true, session_id=Some("l1\nl2\t\r\0\u{1b}\u{7f}"), export_interval_ms=0)',
        ),
        (
            (True, "caf\u00e9 \u263a"),
            'OtelConfig(enable=true, session_id=Some("caf\u00e9 \u263a"), export_interval_ms=0)',
        ),
    ],
)
def test_repr(args, text):
    assert repr(OtelConfig(*args)) == text


@pytest.mark.parametrize(
    "kwargs, error, argument",
    [
        ({"enable": 1}, TypeError, "enable"),
        ({"enable": None}, TypeError, "enable"),
        ({"enable": True, "session_id": b"x"}, TypeError, "session_id"),
        ({"enable": True, "session_id": 5}, TypeError, "session_id"),
        ({"enable": True, "export_interval_ms": -5}, OverflowError, "export_interval_ms"),
        ({"enable": True, "export_interval_ms": 2**32}, OverflowError, "export_interval_ms"),
        ({"enable": True, "export_interval_ms": 1.5}, TypeError, "export_interval_ms"),
    ],
)
def test_argument_errors_name_the_argument(kwargs, error, argument):
    with pytest.raises(error, match=argument):
        OtelConfig(**kwargs)


def test_attributes_are_writable_with_the_same_conversions():
    c = OtelConfig(False)
    c.enable = True
    c.session_id = "s"
    c.export_interval_ms = 1500
    assert repr(c) == 'OtelConfig(enable=true, session_id=Some("s"), export_interval_ms=1500)'
    c.session_id = None
    assert c.session_id is None
    for name, value, error in [
        ("enable", 0, TypeError),
        ("session_id", 1, TypeError),
        ("export_interval_ms", -1, OverflowError),
    ]:
        with pytest.raises(error, match=name):
            setattr(c, name, value)
    with pytest.raises(AttributeError):
        del c.enable
    assert repr(c) == "OtelConfig(enable=true, session_id=None, export_interval_ms=1500)"


@needs_hooks
@pytest.mark.parametrize(
    "config, enabled, session_id, interval",
    [
        (OtelConfig(True), True, None, 60000),
        (OtelConfig(False, "abc", 1500), False, "abc", 1500),
        (OtelConfig(True, "caf\u00e9"), True, "caf\u00e9", 60000),
    ],
)
def test_record_reaches_the_engine(monkeypatch, config, enabled, session_id, interval):
    monkeypatch.setenv("ZOR_SDK_OTEL_ENABLE", "1")
    s = hooks.telemetry_settings(otel_config=config)
    assert (s["metrics_enabled"], s["session_id"], s["export_interval_ms"]) == (
        enabled,
        session_id,
        interval,
    )


@needs_hooks
def test_no_config_follows_environment(monkeypatch):
    for value, enabled in [("1", True), ("true", False), ("1 ", False), (None, False)]:
        if value is None:
            monkeypatch.delenv("ZOR_SDK_OTEL_ENABLE", raising=False)
        else:
            monkeypatch.setenv("ZOR_SDK_OTEL_ENABLE", value)
        assert hooks.telemetry_settings()["metrics_enabled"] is enabled
        assert hooks.telemetry_settings(analyzer=True)["metrics_enabled"] is False


@needs_hooks
def test_nul_in_session_id_is_accepted_here_but_refused_by_the_record():
    c = OtelConfig(True, "a\x00b")
    assert c.session_id == "a\x00b"
    with pytest.raises(zor_sdk.InternalError, match="Internal error occurred"):
        hooks.telemetry_settings(otel_config=c)
    with pytest.raises(TypeError, match="otel_config"):
        hooks.telemetry_settings(otel_config=object())
