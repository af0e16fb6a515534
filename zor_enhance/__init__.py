"""Command-line enhancement of WAV files with zor_sdk, and the default model that ships with it."""

from __future__ import annotations

import contextlib
import importlib.resources
from collections.abc import Iterator
from pathlib import Path

DEFAULT_MODEL = "fastenhancer-t.zormodel"


@contextlib.contextmanager
def default_model_path() -> Iterator[Path]:
    """A file system path of the bundled default model, valid inside the `with` block (it is a
    temporary copy when the package is not installed as plain files)."""
    with importlib.resources.as_file(importlib.resources.files(__package__) / "models" / DEFAULT_MODEL) as path:
        yield path


def load_default_model():
    """The bundled default enhancement model as a `zor_sdk.Model`."""
    import zor_sdk

    with default_model_path() as path:
        return zor_sdk.Model.from_file(path)
