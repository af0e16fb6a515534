import inspect

import pytest
import zor_sdk

try:
    import zor_sdk_testing as hooks
except ImportError:  # a build without the test hooks
    hooks = None
needs_hooks = pytest.mark.skipif(hooks is None, reason="needs a test build of zor_sdk")

ONE_ARG = {
    "ParameterOutOfRangeError": "Parameter value is outside the acceptable range. Check documentation for valid values.",
    "NotInitializedError": "Handle must be initialized before this operation. Call `Processor.initialize`, `Vad.initialize`, or `Collector.initialize` first.",
    "AudioConfigUnsupportedError": "Audio configuration (sample_rate, block_size) is not supported by the model.",
    "AudioConfigMismatchError": "Audio configuration differs from the one provided during initialization.",
    "ProcessingNotAllowedError": None,
    "InternalError": "Internal error occurred. Contact support.",
    "ParameterFixedError": "The requested parameter is read-only for this model type and cannot be modified.\n\n.. deprecated::\n    This error is no longer raised by the SDK.",
    "ModelInvalidError": "The model file is invalid or corrupted. Verify the file is correct.",
    "ModelVersionUnsupportedError": "The model file version is not compatible with this SDK version.",
    "ModelTypeUnsupportedError": "The model type is not supported by this operation.",
    "FilePathInvalidError": "The file path is invalid.",
    "FileSystemError": "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    "ModelDataUnalignedError": "The model data is not aligned to 64 bytes.",
}


@pytest.mark.parametrize("name", list(ONE_ARG))
def test_one_argument_exceptions(name):
    cls = getattr(zor_sdk, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "zor_sdk"
    assert str(inspect.signature(cls)) == "(message)"
    if ONE_ARG[name] is not None:
        assert cls.__doc__ == ONE_ARG[name]
    else:
        assert "not allowed" in cls.__doc__
    e = cls("m")
    assert str(e) == "m" and e.message == "m" and e.args == ("m",)
    assert cls(message="kw").message == "kw"
    with pytest.raises(AttributeError):
        e.message = "other"
    with pytest.raises(TypeError, match="'message'"):
        cls(5)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls("a", "b")


def test_model_download_error():
    cls = zor_sdk.ModelDownloadError
    assert cls.__doc__ == "Model download error occurred."
    assert str(inspect.signature(cls)) == "(message, details)"
    e = cls("m", "d")
    assert (e.message, e.details, e.args) == ("m", "d", ("m", "d"))
    assert str(e) == str(("m", "d"))
    with pytest.raises(AttributeError):
        e.details = "x"
    with pytest.raises(TypeError, match="'details'"):
        cls("x", 5)
    with pytest.raises(TypeError, match="'message'"):
        cls(b"x", "d")


def test_unknown_error():
    cls = zor_sdk.UnknownError
    assert cls.__doc__ == "Unknown error code encountered."
    assert str(inspect.signature(cls)) == "(message, error_code)"
    e = cls("m", -(2**31))
    assert (e.message, e.error_code, e.args) == ("m", -(2**31), ("m", -(2**31)))
    with pytest.raises(AttributeError):
        e.error_code = 1
    for bad in (2**31, -(2**31) - 1):
        with pytest.raises(OverflowError, match="'error_code'"):
            cls("x", bad)
    with pytest.raises(TypeError, match="'error_code'"):
        cls("x", "5")


def test_exceptions_can_be_subclassed_and_collected():
    class Mine(zor_sdk.ModelDownloadError):
        pass

    e = Mine("a", "b")
    assert isinstance(e, zor_sdk.ModelDownloadError) and e.details == "b"
    # A reference cycle through the exception is collectable.
    e.self_ref = e
    del e
    import gc

    gc.collect()


STATUS_TABLE = [
    (
        2,
        "ParameterOutOfRangeError",
        "Parameter value is outside the acceptable range. Check documentation for valid values.",
    ),
    (3, "NotInitializedError", "Handle must be initialized before calling this operation."),
    (
        4,
        "AudioConfigUnsupportedError",
        "Audio configuration (sample_rate, block_size) is not supported by the model",
    ),
    (
        5,
        "AudioConfigMismatchError",
        "Audio block configuration differs from the one provided during initialization",
    ),
    (7, "InternalError", "Internal error occurred. Contact support."),
    (
        100,
        "ModelInvalidError",
        "The model file is invalid or corrupted. Verify the file is correct.",
    ),
    (
        101,
        "ModelVersionUnsupportedError",
        "The model file version is not compatible with this SDK version.",
    ),
    (102, "FilePathInvalidError", "The file path is invalid."),
    (
        103,
        "FileSystemError",
        "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    ),
    (104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    (105, "ModelTypeUnsupportedError", "The model type is not supported by the requested API."),
]


@needs_hooks
@pytest.mark.parametrize("status, name, message", STATUS_TABLE)
def test_status_maps_to_exception(status, name, message):
    with pytest.raises(getattr(zor_sdk, name)) as info:
        hooks.raise_status(status)
    assert info.value.message == message and str(info.value) == message
    assert type(info.value) is getattr(zor_sdk, name)


@needs_hooks
def test_status_6_is_neither_runtime_nor_value_error():
    with pytest.raises(zor_sdk.ProcessingNotAllowedError) as info:
        hooks.raise_status(6)
    assert isinstance(info.value, Exception)
    assert not isinstance(info.value, (RuntimeError, ValueError))
    assert "not allowed" in info.value.message


@needs_hooks
@pytest.mark.parametrize("status", [42, 8, 99, 106, -1, 2**31 - 1])
def test_unknown_status(status):
    with pytest.raises(zor_sdk.UnknownError) as info:
        hooks.raise_status(status)
    assert info.value.message == f"Unknown error code: {status}"
    assert info.value.error_code == status
    assert info.value.args == (f"Unknown error code: {status}", status)


@needs_hooks
def test_internal_faults_escape_exception_handlers():
    caught = None
    try:
        try:
            hooks.internal_fault("zor_processor_context_reset")
        except Exception:  # must not catch it
            pytest.fail("internal fault caught as Exception")
    except BaseException as e:  # noqa: B036
        caught = e
    assert not isinstance(caught, Exception)
    assert str(caught) == (
        "`zor_processor_context_reset` failed. This is a bug, please open an issue on GitHub "
        "for further investigation."
    )
    with pytest.raises(BaseException, match="null-pointer") as info:
        hooks.raise_status(1)
    assert not isinstance(info.value, Exception)
    assert not hasattr(zor_sdk, type(info.value).__name__)


@needs_hooks
@pytest.mark.parametrize(
    "outer, inner, message",
    [
        (True, True, "Already borrowed"),
        (False, True, "Already borrowed"),
        (True, False, "Already mutably borrowed"),
        (False, False, None),
    ],
)
def test_borrow_flag(outer, inner, message):
    if message is None:
        assert hooks.nested_borrow(outer, inner) is None
    else:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            hooks.nested_borrow(outer, inner)
