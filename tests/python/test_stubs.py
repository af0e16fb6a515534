import os
import shutil
import subprocess
import sys
from pathlib import Path

STUBS = Path(__file__).resolve().parents[2] / "python" / "stubs" / "zor_sdk-stubs"


def test_stubs_match_the_runtime(tmp_path):
    # mypy finds `-stubs` packages only in site-packages; for the check the stub is handed over
    # as a plain module stub on MYPYPATH.
    shutil.copy(STUBS / "__init__.pyi", tmp_path / "zor_sdk.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "zor_sdk",
        ],
        env=env,
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
