"""The analysis model that ships with the package, beside the default enhancement model."""

from __future__ import annotations

import contextlib
import importlib.resources
from collections.abc import Iterator
from pathlib import Path

DEFAULT_ANALYSIS_MODEL = "observability-unet-analysis.zormodel"


@contextlib.contextmanager
def default_analysis_model_path() -> Iterator[Path]:
    """A file system path of the bundled analysis model, valid inside the `with` block (it is a
    temporary copy when the package is not installed as plain files)."""
    with importlib.resources.as_file(
        importlib.resources.files(__package__) / "models" / DEFAULT_ANALYSIS_MODEL
    ) as path:
        yield path


def load_default_analysis_model():
    """The bundled analysis model as a `zor_sdk.Model`, for `zor_sdk.FileAnalyzer` or
    `zor_sdk.analyzer_pair`."""
    import zor_sdk

    with default_analysis_model_path() as path:
        return zor_sdk.Model.from_file(path)
