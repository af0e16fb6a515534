"""Checks that a training and an evaluation set share no voice, text or noise.

Usage: python -m modelkit.datagen check TRAIN_DIR EVAL_DIR  (directories or manifest.json files)
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

from .noise import recorded_pool
from .splits import stable_split
from .voices import all_factors

MANIFEST = "manifest.json"


def load_manifest(path: str | Path) -> dict:
    """load_manifest(path) -> dict
    --

    A manifest, from its file or from the split directory holding it.
    """
    p = Path(path)
    if p.is_dir():
        p = p / MANIFEST
    return json.loads(p.read_text())


def used(manifest: dict) -> dict[str, set[str]]:
    """used(manifest) -> {category: identifiers}
    --

    Everything a set drew from, target speech and babble alike.
    """
    out: dict[str, set[str]] = {
        k: set()
        for k in ("voices", "voice_factors", "text_ids", "noise_instances", "recorded_files")
    }
    for item in manifest["items"]:
        out["voices"].add(item["voice"])
        out["voice_factors"].update(item["voice_factors"])
        out["text_ids"].update(item["text_ids"])
        for comp in item["noise"]:
            out["noise_instances"].add(comp["instance"])
            out["recorded_files"].update(comp.get("files", ()))
            for talker in comp.get("talkers", ()):
                out["voices"].add(talker["voice"])
                out["voice_factors"].update(talker["factors"])
                out["text_ids"].update(talker["text_ids"])
    return out


def overlap(a: dict, b: dict) -> dict[str, list[str]]:
    """overlap(manifest_a, manifest_b) -> {category: shared identifiers}
    --

    Empty lists everywhere mean the two sets are disjoint.
    """
    ua, ub = used(a), used(b)
    return {k: sorted(ua[k] & ub[k]) for k in ua}


def audit(manifest: dict) -> list[str]:
    """audit(manifest) -> problems
    --

    Whether everything a set drew from belongs to the set's own split by the partition rules,
    independently of any other set.
    """
    split = manifest["split"]
    u = used(manifest)
    problems = [
        f"voice factor {f} is not of the {split} split"
        for f in sorted(u["voice_factors"] - all_factors(split))
    ]
    problems += [
        f"text {t} is not of the {split} split"
        for t in sorted(u["text_ids"])
        if stable_split(t) != split
    ]
    own_sounds = {k for k, _ in recorded_pool(split)}
    problems += [
        f"sound {f} is not of the {split} split" for f in sorted(u["recorded_files"] - own_sounds)
    ]
    return problems


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    a, b = (load_manifest(p) for p in args)
    failed = False
    for m in (a, b):
        for problem in audit(m):
            print(f"{m['split']}: {problem}")
            failed = True
    for category, shared in overlap(a, b).items():
        if shared:
            print(f"shared {category} ({len(shared)}): {', '.join(shared[:10])}")
            failed = True
    if not failed:
        print(
            f"disjoint: {a['split']} ({len(a['items'])} clips) and {b['split']} "
            f"({len(b['items'])} clips) share no voice, text or noise"
        )
    return 1 if failed else 0
