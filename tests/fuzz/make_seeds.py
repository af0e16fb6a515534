"""Writes the fuzz seeds: the bundled model and every container modelkit's test cases build
(valid variants of each network and the deliberately broken ones)."""

import shutil
import sys
from pathlib import Path

from modelkit import broken

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
root = Path(__file__).resolve().parents[2]
for model in (root / "zor_enhance" / "models").glob("*.zormodel"):
    shutil.copyfile(model, out / model.name)
for name, (_status, _kind, build) in broken.all_cases().items():
    (out / f"{name}.zormodel").write_bytes(build())
