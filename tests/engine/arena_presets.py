"""Writes every preset of modelkit.presets as a model file with random weights, for the arena
plan test of the engine:

    python3 tests/engine/arena_presets.py OUT_DIR

OUT_DIR receives NAME.zormodel per preset. The weights do not change what the networks
allocate; the arena sizes in each file are the exporter's.
"""

from __future__ import annotations

import sys
from pathlib import Path

from modelkit import export, presets
from modelkit.reference import build


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for preset in presets.all_presets():
        net = build(preset.network, seed=1)
        export.save(
            net,
            out / f"{preset.name}.zormodel",
            sample_rate=preset.sample_rate,
            hop_size=preset.hop_size,
            model_id=preset.name,
        )


if __name__ == "__main__":
    main(Path(sys.argv[1]))
