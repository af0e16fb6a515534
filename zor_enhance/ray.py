"""Enhancement inside Ray Data pipelines, for corpora larger than one machine.

    pip install "zor_sdk-<version>-<tags>.whl[ray]"

`EnhanceAudio` is a callable class for `Dataset.map_batches`: each actor loads the model once
and enhances the rows of its batches, which hold `audio` (or `amplitude`, as
`ray.data.read_audio` names it) and `sample_rate`. `enhance_folder` is `enhance_files` spread
over a Ray cluster: the files are shared among actors that stream each one from its input to its
output, so the folders must be visible to every node (a shared file system).

The core package never imports this module, so `ray` is needed only by those who use it.
"""

from __future__ import annotations

import os
import time
from collections.abc import Sequence
from pathlib import Path, PurePath
from typing import Any

import numpy as np

try:
    import ray
except ImportError as exc:
    raise ImportError(
        f"zor_enhance.ray needs Ray Data, the zor_sdk wheel's extra 'ray' ({exc})", name=exc.name
    ) from None

from . import enhance
from ._audio_files import CliError, _message, enhance_file, load_model, model_errors, model_path
from .batch import (
    BatchError,
    FileResult,
    _file_error,
    _plan,
    find_inputs,
    remove_stale_temporaries,
)

__all__ = ["EnhanceAudio", "enhance_folder"]

# Where the samples are, by the names in use: ours first, then ray.data.read_audio's.
AUDIO_COLUMNS = ("audio", "amplitude")


def _model_spec(model: Any) -> str | None:
    """What an actor is given to load the model itself: None or a path or id (a loaded
    zor_sdk.Model cannot travel to another process)."""
    if model is None or isinstance(model, (str, os.PathLike)):
        return None if model is None else os.fspath(model)
    raise TypeError(
        f"model must be a model file, a model id or None (a {type(model).__name__} cannot be "
        "sent to Ray actors)"
    )


def _load(spec: str | None) -> Any:
    try:
        quiet = lambda text: None  # noqa: E731
        return load_model(None if spec is None else str(model_path(spec, quiet)), quiet)
    except CliError as exc:
        raise ValueError(str(exc)) from None
    except model_errors() as exc:
        raise ValueError(f"cannot load model {spec}: {_message(exc)}") from None


class EnhanceAudio:
    """EnhanceAudio(model=None, level=1.0, column=None)
    --

    For `Dataset.map_batches(EnhanceAudio, fn_constructor_kwargs={...},
    compute=ray.data.ActorPoolStrategy(min_size=1, max_size=N))` with NumPy batches (the
    default format; a fixed pool as large as the cluster would leave no CPU to the readers): each actor loads `model` (None for the bundled model, a model file or a
    model id) once, and every row's signal gets processors of its own, so rows never share
    state and the result equals `zor-enhance` on the same samples. A row holds its samples in
    `column` (default: `audio`, else `amplitude`, which `ray.data.read_audio` writes), 1-D or
    (channels, frames), and its rate in `sample_rate`; the samples are replaced by the enhanced
    float32 signal of the same shape, the other columns pass through.
    """

    def __init__(self, model: Any = None, level: float = 1.0, column: str | None = None) -> None:
        self.model = _load(_model_spec(model))
        self.level = level
        self.column = column

    def __repr__(self) -> str:
        return f"EnhanceAudio(model={self.model.get_id()!r}, level={self.level}, column={self.column!r})"

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        column = self.column or next((c for c in AUDIO_COLUMNS if c in batch), None)
        if column not in batch or "sample_rate" not in batch:
            raise KeyError(
                f"rows need the samples in {self.column or ' or '.join(AUDIO_COLUMNS)!r} and "
                f"their rate in 'sample_rate'; this batch has {sorted(batch)}"
            )
        rates = batch["sample_rate"]
        out = []
        for i, audio in enumerate(batch[column]):
            x = np.asarray(audio)
            try:
                out.append(
                    enhance(x, int(rates[i]), self.model, self.level, channel_axis=0)
                    if x.ndim == 2
                    else enhance(x, int(rates[i]), self.model, self.level)
                )
            except Exception as exc:
                where = f" ({batch['path'][i]})" if "path" in batch else ""
                raise ValueError(f"row {i} of the batch{where}: {_message(exc)}") from exc
        result = dict(batch)
        if len({a.shape for a in out}) == 1:
            result[column] = np.stack(out) if out else np.asarray(batch[column])
        else:  # rows of different lengths: an array of arrays, as Ray hands them in
            ragged = np.empty(len(out), dtype=object)
            ragged[:] = out
            result[column] = ragged
        return result


class _EnhanceFiles:
    """An actor of `enhance_folder`: streams each file it is given from input to output."""

    def __init__(self, model: str | None, level: float, out_dir: str, overwrite: bool) -> None:
        self.model = _load(model)
        self.level = level
        self.out_dir = Path(out_dir)
        self.overwrite = overwrite

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        rows = []
        for source, rel in zip(batch["input"], batch["relative"]):
            t0 = time.monotonic()
            planned = _plan(str(source), PurePath(str(rel)), self.out_dir, self.overwrite)
            if isinstance(planned, FileResult):
                rows.append(planned)
                continue
            seconds = max(planned.info.frames, 0) / planned.info.samplerate
            error: str | None = None
            try:
                enhance_file(planned, self.model, self.level)
            except Exception as exc:  # the file fails alone
                error = _file_error(exc, planned.source)
            rows.append(
                FileResult(
                    planned.source,
                    planned.target,
                    "failed" if error else "enhanced",
                    seconds,
                    time.monotonic() - t0,
                    error,
                )
            )
        return {
            "index": batch["index"],
            "status": np.array([r.status for r in rows]),
            "output": np.array([r.output or "" for r in rows]),
            "seconds": np.array([r.seconds for r in rows]),
            "elapsed": np.array([r.elapsed for r in rows]),
            "error": np.array([r.error or "" for r in rows]),
        }


def enhance_folder(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    model: Any = None,
    level: float = 1.0,
    concurrency: int | None = None,
    overwrite: bool = False,
) -> list[FileResult]:
    """enhance_folder(inputs, out_dir, *, model=None, level=1.0, concurrency=None, overwrite=False)
    --

    `zor_enhance.enhance_files` on a Ray cluster (the one `ray.init` joined, or a local one
    started on first use): the same inputs (files, folders, patterns), layout, outputs, resume
    and per-file results, with the files shared among `concurrency` actors (default: one per
    CPU of the cluster), each holding its own model and processors. The inputs and `out_dir`
    must be reachable at the same paths from every node."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    out = Path(out_dir)
    if not out.is_dir():
        raise BatchError(f"output directory {out_dir} does not exist")
    spec = _model_spec(model)
    try:
        _load(spec)  # a bad model stops here, before the cluster gets any work
    except ValueError as exc:
        raise BatchError(str(exc)) from None
    found = find_inputs(inputs, out)
    for folder in {(out / e[1]).parent for e in found if not isinstance(e, FileResult)}:
        remove_stale_temporaries(folder)
    # Absolute paths: an actor's working directory is not the caller's.
    files = [
        {"index": i, "input": os.path.abspath(e[0]), "relative": str(e[1])}
        for i, e in enumerate(found)
        if not isinstance(e, FileResult)
    ]
    results: list[FileResult | None] = [e if isinstance(e, FileResult) else None for e in found]
    if files:
        if not ray.is_initialized():
            ray.init()
        if concurrency is None:
            concurrency = max(1, min(len(files), int(ray.cluster_resources().get("CPU", 1))))
        rows = (
            ray.data.from_items(files)
            .map_batches(
                _EnhanceFiles,
                fn_constructor_kwargs={
                    "model": spec,
                    "level": float(level),
                    "out_dir": str(out.resolve()),
                    "overwrite": overwrite,
                },
                batch_size=1,  # files are large units already: any idle actor takes the next
                compute=ray.data.ActorPoolStrategy(size=concurrency),
                num_cpus=1,
            )
            .take_all()
        )
        for row in rows:
            i = int(row["index"])
            source, rel = found[i]  # type: ignore[misc]  # only files were sent
            results[i] = FileResult(
                source,
                str(out / rel),
                str(row["status"]),
                float(row["seconds"]),
                float(row["elapsed"]),
                str(row["error"]) or None,
            )
    return [r for r in results if r is not None]
