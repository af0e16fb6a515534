"""Which split a voice, text or recorded sound belongs to.

Everything that can be drawn for a clip is assigned to exactly one split by a rule that does
not depend on the seed, the count or what else is installed, so a held-out item can never leak
into training through a different run.
"""

from __future__ import annotations

import hashlib

SPLITS = ("train", "eval")

# About one item in seven is held out; changing this re-partitions every pool.
EVAL_FRACTION = 0.15

_SALT = b"zor-datagen-split-v1:"


def stable_split(key: str) -> str:
    """stable_split(key) -> 'train' | 'eval'
    --

    The split of a hashed item (a text, a dictionary word, a sound file name).
    """
    digest = hashlib.sha256(_SALT + key.encode("utf-8")).digest()
    fraction = int.from_bytes(digest[:8], "big") / 2.0**64
    return "eval" if fraction < EVAL_FRACTION else "train"


def split_code(split: str) -> int:
    """split_code(split) -> int
    --

    The split's index in SPLITS; part of every clip's seed so that the two splits never share
    a random stream even under the same seed.
    """
    if split not in SPLITS:
        raise ValueError(f"split {split!r} is not one of {', '.join(SPLITS)}")
    return SPLITS.index(split)
