"""Reproducible noisy/clean speech pairs for training and evaluating enhancement models, made
from Debian-packaged voices, texts and sounds plus synthetic noise; nothing is downloaded.

    python -m modelkit.datagen --out build/data --split train --count 1000 --seed 1
"""

from .check import audit, load_manifest, overlap
from .generate import MANIFEST, generate, validate
from .mix import Config, make_clip
from .noise import NOISE_TYPES
from .splits import SPLITS, stable_split
from .text import MissingSource
from .voices import ENGINES

__all__ = [
    "Config",
    "ENGINES",
    "MANIFEST",
    "MissingSource",
    "NOISE_TYPES",
    "SPLITS",
    "audit",
    "generate",
    "load_manifest",
    "make_clip",
    "overlap",
    "stable_split",
    "validate",
]
