"""Writes every valid example and every broken case into a directory, with a manifest.

    python3 -m modelkit.fixtures OUTDIR

OUTDIR/cases.tsv has one line per file: name, expected engine status, expected container error
kind ("-" when the check is made after decoding or the file loads).
"""

from __future__ import annotations

import sys
from pathlib import Path

from .broken import all_cases


def write_all(outdir: Path) -> list[tuple[str, int, str]]:
    outdir.mkdir(parents=True, exist_ok=True)
    rows = []
    for name, (status, kind, build) in all_cases().items():
        (outdir / f"{name}.zormodel").write_bytes(build())
        rows.append((name, status, kind or "-"))
    (outdir / "cases.tsv").write_text("".join(f"{n}\t{s}\t{k}\n" for n, s, k in rows))
    return rows


if __name__ == "__main__":
    write_all(Path(sys.argv[1]))
