import inspect
import re
import subprocess
from pathlib import Path

import pytest
import zor_sdk

REPO = Path(__file__).resolve().parents[2]

PUBLISHED_ORDER = [
    "get_sdk_version",
    "get_compatible_model_version",
    "set_sdk_id",
    "analyzer_pair",
    "Model",
    "OtelConfig",
    "ProcessorContext",
    "ProcessorConfig",
    "ProcessorParameter",
    "Processor",
    "ProcessorAsync",
    "EnergyVadContext",
    "VadParameter",
    "VadContext",
    "Vad",
    "VadAsync",
    "AnalysisResult",
    "Collector",
    "Analyzer",
    "FileAnalyzer",
    "ParameterOutOfRangeError",
    "NotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "ProcessingNotAllowedError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelTypeUnsupportedError",
    "FilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
]


def test_all_follows_the_published_order():
    # Names of areas not built yet are absent; the ones present keep the table's order.
    assert zor_sdk.__all__ == [n for n in PUBLISHED_ORDER if n in zor_sdk.__all__]
    for name in ["get_sdk_version", "get_compatible_model_version", "set_sdk_id"]:
        assert name in zor_sdk.__all__
    assert all(hasattr(zor_sdk, n) for n in zor_sdk.__all__)
    public = [n for n in dir(zor_sdk) if not n.startswith("_")]
    assert sorted(public) == sorted(zor_sdk.__all__)
    assert not hasattr(zor_sdk, "shutdown_runtime")


def hook_signatures():
    """The test hooks' text signatures (those written as one plain literal), as compiled."""
    sources = (REPO / "python" / "testing").glob("*.cpp")
    text = "".join(path.read_text() for path in sources)
    return [s.encode() + b"\n--" for s in re.findall(r'"(\w+\([^"\\]*\))\\n--', text)]


def test_the_product_module_holds_no_hook_code():
    # Hooks live in a module of their own; the product module is the same with or without tests.
    hooks = hook_signatures()
    assert b"decode_model(path)\n--" in hooks and b"telemetry_final_work_waits()\n--" in hooks
    zor_sdk_testing = pytest.importorskip("zor_sdk_testing")
    testing_binary = Path(zor_sdk_testing.__file__).read_bytes()
    assert [h for h in hooks if h not in testing_binary] == []
    binary = Path(zor_sdk.__file__).read_bytes()
    assert [h for h in hooks if h in binary] == []
    assert b"zor_sdk_testing" not in binary
    assert not hasattr(zor_sdk, "_testing")
    # The symbol table (absent when stripped), then the exports: of ours, the init function only.
    symbols, exports = (
        subprocess.run(
            ["nm", "-C", "--defined-only", *flag, zor_sdk.__file__], capture_output=True, text=True
        ).stdout
        for flag in ([], ["-D"])
    )
    assert "hook_" not in symbols and "hooks_registry" not in symbols
    ours = [line.split()[-1] for line in exports.splitlines() if re.search(r"zor|ravlet", line)]
    assert ours == ["PyInit_zor_sdk"]


def test_the_product_sources_see_only_the_engine_api():
    # The build enforces it too (the module links only the API target); this names the file.
    outside = []
    for path in sorted((REPO / "python").glob("*.[ch]*")):
        for header in re.findall(r'#include "([^"]+)"', path.read_text()):
            own = (REPO / "python" / header).is_file()
            if not (own or header == "zor.h" or header.startswith("zor/downloader/")):
                outside.append(f"{path.name}: {header}")
    assert outside == []


def test_versions():
    assert zor_sdk.get_sdk_version() == "0.25.1"
    assert zor_sdk.get_compatible_model_version() == 7


@pytest.mark.parametrize(
    "func, signature",
    [
        (zor_sdk.get_sdk_version, "()"),
        (zor_sdk.get_compatible_model_version, "()"),
        (zor_sdk.set_sdk_id, "(id)"),
    ],
)
def test_signatures(func, signature):
    assert str(inspect.signature(func)) == signature
    assert func.__doc__ is None or not func.__doc__.startswith(func.__name__ + "(")


def test_get_sdk_version_doc_says_it_is_the_core_library():
    assert "core library" in zor_sdk.get_sdk_version.__doc__


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**80, OverflowError),
        ("3", TypeError),
        (3.0, TypeError),
        (None, TypeError),
    ],
)
def test_set_sdk_id_rejects_bad_arguments(value, error):
    with pytest.raises(error, match="'id'"):
        zor_sdk.set_sdk_id(value)


def test_set_sdk_id_accepts_the_u32_range():
    # Out-of-range ids are ignored by the engine, without error; keyword form works too.
    assert zor_sdk.set_sdk_id(2**32 - 1) is None
    assert zor_sdk.set_sdk_id(id=12) is None


WORKER_COUNT = """
import os, zor_sdk
names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
print(names.count("zor-sdk-async-r"))
"""


@pytest.mark.parametrize(
    "value, workers",
    [
        (None, 1),
        ("", 1),
        ("0", 1),
        ("+", 1),
        ("-3", 1),
        (" 4", 1),
        ("4 ", 1),
        ("four", 1),
        ("4x", 1),
        ("++4", 1),
        ("18446744073709551616", 1),
        ("99999999999999999999999", 1),
        ("4", 4),
        ("+4", 4),
        ("0004", 4),
        ("3", 3),
    ],
)
def test_runtime_thread_count_from_environment(python_subprocess, value, workers):
    result = python_subprocess(WORKER_COUNT, env={"ZOR_NUM_RUNTIME_THREADS": value})
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == workers


def test_invalid_utf8_thread_count_falls_back_to_one(python_subprocess):
    code = (
        """
    import os, subprocess, sys
    env = dict(os.environ)
    env_b = {k.encode(): v.encode() for k, v in env.items()}
    env_b[b"ZOR_NUM_RUNTIME_THREADS"] = b"4\\xff"
    out = subprocess.run([sys.executable, "-c", %r], env=env_b, capture_output=True, text=True)
    print(out.stdout.strip() or out.stderr)
    """
        % WORKER_COUNT
    )
    result = python_subprocess(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


def test_second_import_reuses_runtime_and_atexit_hook(python_subprocess):
    result = python_subprocess(
        """
        import atexit, os, sys
        def workers():
            names = [open(f"/proc/self/task/{t}/comm").read().strip()
                     for t in os.listdir("/proc/self/task")]
            return names.count("zor-sdk-async-r")
        before = atexit._ncallbacks()
        import zor_sdk
        first = zor_sdk
        after_first = atexit._ncallbacks()
        del sys.modules["zor_sdk"]
        import zor_sdk
        assert zor_sdk is not first
        # a fresh module object has fresh types
        assert zor_sdk.UnknownError is not first.UnknownError
        print(after_first - before, atexit._ncallbacks() - after_first, workers())
        """,
        env={"ZOR_NUM_RUNTIME_THREADS": "2"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "0", "2"]


def test_import_in_a_subinterpreter_builds_no_second_runtime(python_subprocess):
    result = python_subprocess(
        """
        import atexit, os, _xxsubinterpreters as interpreters
        import zor_sdk
        def workers():
            names = [open(f"/proc/self/task/{t}/comm").read().strip()
                     for t in os.listdir("/proc/self/task")]
            return names.count("zor-sdk-async-r")
        n = atexit._ncallbacks()
        interp = interpreters.create()
        interpreters.run_string(interp, "import zor_sdk; assert zor_sdk.get_compatible_model_version() == 7")
        interpreters.destroy(interp)
        print(workers(), atexit._ncallbacks() - n)
        """,
        env={"ZOR_NUM_RUNTIME_THREADS": "3"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3", "0"]


def test_shutdown_runtime_joins_threads_and_is_idempotent(python_subprocess):
    result = python_subprocess(
        """
        import gc, inspect, os, zor_sdk
        def workers():
            names = [open(f"/proc/self/task/{t}/comm").read().strip()
                     for t in os.listdir("/proc/self/task")]
            return names.count("zor-sdk-async-r")
        # atexit holds the only reference; find the function object through the collector.
        fns = [o for o in gc.get_objects()
               if type(o).__name__ == "builtin_function_or_method"
               and o.__name__ == "shutdown_runtime"]
        assert len(fns) == 1, fns
        fn = fns[0]
        assert str(inspect.signature(fn)) == "()"
        assert "atexit" in fn.__doc__
        before = workers()
        assert fn() is None
        after = workers()
        assert fn() is None
        print(before, after, workers())
        """,
        env={"ZOR_NUM_RUNTIME_THREADS": "2"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "0", "0"]


def test_interpreter_exit_is_clean(python_subprocess):
    result = python_subprocess("import zor_sdk", env={"ZOR_NUM_RUNTIME_THREADS": "8"})
    assert result.returncode == 0
    assert result.stderr == ""
