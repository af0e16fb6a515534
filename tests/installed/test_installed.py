"""The package as a user meets it after `pip install`: `make test-wheel` runs these from a
directory outside the source tree, against the repaired wheel installed into a fresh virtual
environment. Nothing here may import from the checkout."""

import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import soundfile as sf
import zor_sdk

import zor_enhance

REPO = Path(__file__).resolve().parents[2]
ENV = Path(sys.prefix).resolve()
# What a manylinux wheel may take from the system (auditwheel's policy); everything else must
# travel in the wheel.
SYSTEM_LIBRARIES = re.compile(
    r"^(linux-vdso|ld-linux-x86-64|libc|libm|libdl|librt|libpthread|libresolv|libnsl|libutil|libz"
    r"|libstdc\+\+|libgcc_s)\.so"
)
# README sections whose examples must run as written after `pip install`.
README_SECTIONS = ["Enhance a signal", "Whole files and arrays"]


def test_the_package_is_the_installed_wheel():
    for module in (zor_sdk, zor_enhance):
        path = Path(module.__file__).resolve()
        assert ENV in path.parents and "site-packages" in path.parts, path
    # The test hooks are a module of their own, never shipped, and none of their code is in the
    # product module: neither their text signatures nor their functions.
    assert importlib.util.find_spec("zor_sdk_testing") is None
    assert not hasattr(zor_sdk, "_testing")
    sources = "".join(p.read_text() for p in (REPO / "python" / "testing").glob("*.cpp"))
    hooks = [h.encode() + b"\n--" for h in re.findall(r'"(\w+\([^"\\]*\))\\n--', sources)]
    assert b"telemetry_final_work_waits()\n--" in hooks
    binary = Path(zor_sdk.__file__).read_bytes()
    assert [h for h in hooks if h in binary] == [] and b"zor_sdk_testing" not in binary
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
    assert (
        zor_enhance.__version__
        == importlib.metadata.version("zor_sdk")
        == zor_sdk.get_sdk_version()
    )


def test_the_module_carries_the_libraries_it_links():
    ldd = subprocess.run(
        ["ldd", zor_sdk.__file__], capture_output=True, text=True, check=True
    ).stdout
    # The engine is linked into the module; only test builds load it as a library of its own.
    assert "zor_engine" not in ldd
    outside = []
    for line in ldd.splitlines():
        name, _, where = line.strip().partition(" => ")
        where = where.split(" (")[0].strip()
        if "not found" in where:
            outside.append(line.strip())
        elif (
            not SYSTEM_LIBRARIES.match(name) and where and ENV not in Path(where).resolve().parents
        ):
            outside.append(line.strip())
    assert outside == [], "\n".join(outside)


def readme_examples():
    text = (REPO / "README.md").read_text()
    blocks = []
    for section in re.split(r"^## ", text, flags=re.M)[1:]:
        title = section.splitlines()[0].strip()
        if title in README_SECTIONS:
            blocks += re.findall(r"```python\n(.*?)```", section, flags=re.S)
    return blocks


def test_readme_examples_run_as_written(tmp_path):
    blocks = readme_examples()
    assert len(blocks) >= 3, "the README's examples were not found"
    run = subprocess.run(
        [sys.executable, "-c", "\n".join(blocks)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr


def test_command_line_round_trip_flac(tmp_path):
    rate = 44100
    rng = np.random.default_rng(1)
    audio = (0.1 * rng.standard_normal((rate * 2, 2))).astype(np.float32)
    src, dst = tmp_path / "in.flac", tmp_path / "out.flac"
    sf.write(src, audio, rate, subtype="PCM_24")
    script = Path(sys.executable).parent / "zor-enhance"
    run = subprocess.run(
        [str(script), str(src), str(dst)], capture_output=True, text=True, timeout=300, cwd=tmp_path
    )
    assert run.returncode == 0, run.stderr
    info = sf.info(dst)
    assert (info.format, info.subtype, info.channels, info.frames) == (
        "FLAC",
        "PCM_24",
        2,
        len(audio),
    )
    version = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert version.stdout == f"zor-enhance {zor_sdk.get_sdk_version()}\n"
    bad = subprocess.run(
        [str(script), str(src), str(tmp_path / "out.xyz")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (
        bad.returncode == 1 and bad.stderr.count("\n") == 1 and not (tmp_path / "out.xyz").exists()
    )


def test_bundled_model_removes_stationary_noise():
    model = zor_enhance.load_default_model()
    rate = model.get_optimal_sample_rate()
    noise = (0.1 * np.random.default_rng(2).standard_normal(rate * 2)).astype(np.float32)
    out = zor_enhance.enhance(noise, rate, model)
    settled = slice(rate // 2, None)  # after the network has seen the noise for a moment
    assert np.sqrt(np.mean(out[settled] ** 2)) < 0.5 * np.sqrt(np.mean(noise[settled] ** 2))


def test_type_checkers_see_the_types(tmp_path):
    (tmp_path / "good.py").write_text(
        textwrap.dedent("""
        import numpy as np
        import zor_sdk
        import zor_enhance

        model: zor_sdk.Model = zor_enhance.load_default_model()
        out: np.ndarray = zor_enhance.enhance(np.zeros(100, np.float32), 16000, model, level=0.5)
        config = zor_sdk.ProcessorConfig.optimal(model)
        block: int = config.block_size
    """)
    )
    (tmp_path / "bad.py").write_text(
        "import zor_enhance\nzor_enhance.enhance([0.0], '16000', level='full')\n"
        "zor_enhance.no_such_name\n"
    )
    mypy = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull]
    good = subprocess.run(
        [*mypy, "good.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert good.returncode == 0, good.stdout
    bad = subprocess.run(
        [*mypy, "bad.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert bad.returncode == 1 and "arg-type" in bad.stdout and "attr-defined" in bad.stdout, (
        bad.stdout
    )
