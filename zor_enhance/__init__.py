"""Whole-signal enhancement with zor_sdk, the `zor-enhance` command line, and the default model
that ships with them.

    import soundfile, zor_enhance
    audio, rate = soundfile.read("noisy.flac", dtype="float32")   # (frames, channels) or (frames,)
    clean = zor_enhance.enhance(audio, rate)                        # same shape, aligned

`enhance` takes a whole array; `Enhancer` does the same block by block for streams and long
files with constant memory; `enhance_files` enhances files, folders and patterns into a folder
with worker processes, as `zor-enhance IN... -o DIR` does.
"""

from __future__ import annotations

import contextlib
import importlib.resources
import os
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import zor_sdk

__all__ = [
    "DEFAULT_MODEL",
    "Enhancer",
    "FileResult",
    "default_model_path",
    "enhance",
    "enhance_files",
    "load_default_analysis_model",
    "load_default_model",
    "load_default_vad_model",
    "speech_timestamps",
]

DEFAULT_MODEL = "fastenhancer-b.zormodel"


if TYPE_CHECKING:
    __version__: str
else:
    # Looked up when asked, so that importing the package for `--help` needs no extension.
    def __getattr__(name: str) -> Any:
        # The version of the extension module actually loaded, which is the package's version.
        if name == "__version__":
            import zor_sdk

            return zor_sdk.get_sdk_version()
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@contextlib.contextmanager
def default_model_path() -> Iterator[Path]:
    """default_model_path()
    --

    A file system path of the bundled default model, valid inside the `with` block (it is a
    temporary copy when the package is not installed as plain files)."""
    with importlib.resources.as_file(
        importlib.resources.files(__package__) / "models" / DEFAULT_MODEL
    ) as path:
        yield path


def load_default_model() -> zor_sdk.Model:
    """load_default_model()
    --

    The bundled default enhancement model as a `zor_sdk.Model`."""
    import zor_sdk

    with default_model_path() as path:
        return zor_sdk.Model.from_file(path)


def _resolve_model(model: zor_sdk.Model | str | os.PathLike[str] | None) -> zor_sdk.Model:
    import zor_sdk

    if model is None:
        return load_default_model()
    if isinstance(model, zor_sdk.Model):
        return model
    if isinstance(model, (str, os.PathLike)):
        return zor_sdk.Model.from_file(model)
    raise TypeError(f"model must be a zor_sdk.Model, a path or None, not {type(model).__name__}")


class Enhancer:
    """Enhancer(model, sample_rate, channels=1, level=1.0)
    --

    Enhances a stream of (frames, channels) float32 chunks of any length with one processor per
    channel, and returns output aligned with the input: the processors' delay is removed, so the
    first chunks may come back shorter, and `flush()` returns the rest, after which exactly as
    many frames came out as went in.

    `model` is a `zor_sdk.Model`, a model file path, or None for the bundled default model.
    """

    def __init__(
        self,
        model: zor_sdk.Model | str | os.PathLike[str] | None,
        sample_rate: int,
        channels: int = 1,
        level: float = 1.0,
    ) -> None:
        import zor_sdk

        if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
            raise ValueError(f"channels must be a positive integer, got {channels!r}")
        self.model = _resolve_model(model)
        config = zor_sdk.ProcessorConfig.optimal(self.model, sample_rate=sample_rate)
        self._processors = [zor_sdk.Processor(self.model, config) for _ in range(channels)]
        for p in self._processors:
            p.get_context().set_parameter(zor_sdk.ProcessorParameter.EnhancementLevel, level)
        self.sample_rate = sample_rate
        self.channels = channels
        self.level = level
        self.block_size: int = config.block_size
        self.delay: int = self._processors[0].get_context().get_audio_delay()
        self._pending = np.zeros((0, channels), np.float32)  # input short of a whole block
        self._to_drop = self.delay
        self._frames_in = 0
        self._frames_out = 0
        self._flushed = False

    def __repr__(self) -> str:
        return (
            f"Enhancer(model={self.model.get_id()!r}, sample_rate={self.sample_rate}, "
            f"channels={self.channels}, level={self.level}, block_size={self.block_size}, "
            f"delay={self.delay})"
        )

    def process(self, chunk: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """process(chunk)
        --

        Takes (frames, channels) samples, or (frames,) for one channel, and returns the aligned
        output that is ready, (n, channels) float32."""
        if self._flushed:
            raise RuntimeError("this Enhancer was flushed; make a new one for another stream")
        x = np.asarray(chunk, np.float32)
        if x.ndim == 1 and self.channels == 1:
            x = x[:, None]
        if x.ndim != 2 or x.shape[1] != self.channels:
            raise ValueError(f"expected (frames, {self.channels}) samples, got shape {x.shape}")
        self._frames_in += len(x)
        return self._run(x)

    def flush(self) -> npt.NDArray[np.float32]:
        """flush()
        --

        Feeds silence until the last input frame has come out and returns the remaining
        output; the stream then ends."""
        if self._flushed:
            return np.zeros((0, self.channels), np.float32)
        self._flushed = True
        missing = self._frames_in - self._frames_out
        out = [np.zeros((0, self.channels), np.float32)]
        produced = 0
        while produced < missing:  # a block of silence at a time, the first one topping up
            y = self._run(
                np.zeros((self.block_size - len(self._pending), self.channels), np.float32)
            )
            out.append(y)
            produced += len(y)
        self._frames_out = self._frames_in
        return np.concatenate(out)[:missing]

    def _run(self, x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        if len(self._pending):
            x = np.concatenate([self._pending, x])
        whole = len(x) - len(x) % self.block_size
        self._pending = x[whole:].copy()
        out = np.empty((whole, self.channels), np.float32)
        columns = np.ascontiguousarray(x[:whole].T)
        for c, p in enumerate(self._processors):
            lane = columns[c]
            for start in range(0, whole, self.block_size):
                out[start : start + self.block_size, c] = p.process(
                    lane[start : start + self.block_size]
                )
        drop = min(self._to_drop, whole)
        self._to_drop -= drop
        self._frames_out += whole - drop
        return out[drop:]


_INT_SCALE = {
    np.dtype(np.int8): 128.0,
    np.dtype(np.int16): 32768.0,
    np.dtype(np.int32): 2.0**31,
    np.dtype(np.int64): 2.0**63,
}


def _as_float32(audio: npt.ArrayLike) -> npt.NDArray[np.float32]:
    x = np.asarray(audio)
    if x.dtype == np.bool_ or not (
        np.issubdtype(x.dtype, np.integer) or np.issubdtype(x.dtype, np.floating)
    ):
        raise TypeError(
            f"audio must hold real numbers (float or PCM integers), got dtype {x.dtype}"
        )
    if x.dtype == np.uint8:  # 8-bit PCM is offset binary
        return ((x.astype(np.float32) - 128.0) / 128.0).astype(np.float32)
    if np.issubdtype(x.dtype, np.unsignedinteger):
        raise TypeError(
            f"audio of dtype {x.dtype} has no PCM meaning; use a signed integer or float dtype"
        )
    if np.issubdtype(x.dtype, np.integer):
        return (x / _INT_SCALE[x.dtype]).astype(np.float32)
    return x.astype(np.float32, copy=False)


def enhance(
    audio: npt.ArrayLike,
    sample_rate: int,
    model: zor_sdk.Model | str | os.PathLike[str] | None = None,
    level: float = 1.0,
    *,
    channel_axis: int | None = None,
) -> npt.NDArray[np.float32]:
    """enhance(audio, sample_rate, model=None, level=1.0, *, channel_axis=None)
    --

    Enhances a whole signal and returns it aligned with the input: same shape, float32, the
    processors' delay removed and their tail flushed with silence.

    `audio` is 1-D (one channel) or 2-D. For 2-D, `channel_axis` says where the channels are:
    0 for (channels, frames) as librosa and torchaudio hold audio, 1 or -1 for (frames,
    channels) as soundfile reads it; None takes the shorter axis as the channels and refuses a
    square array. Floats are samples in [-1, 1]; signed integers and uint8 are PCM, scaled to
    that range. Each channel gets its own processor. `model` is a `zor_sdk.Model`, a model file
    path, or None for the bundled default model; `level` is the enhancement level from 0 (the
    input, delayed and then realigned) to 1.
    """
    x = _as_float32(audio)
    if x.ndim == 1:
        frames_first = x[:, None]
    elif x.ndim == 2:
        if channel_axis is None:
            if x.shape[0] == x.shape[1]:
                raise ValueError(
                    f"cannot tell channels from frames in a {x.shape} array; pass channel_axis"
                )
            channel_axis = 0 if x.shape[0] < x.shape[1] else 1
        if channel_axis not in (0, 1, -1):
            raise ValueError(f"channel_axis must be 0, 1, -1 or None, got {channel_axis!r}")
        frames_first = x.T if channel_axis == 0 else x
    else:
        raise ValueError(f"audio must be 1-D or 2-D, got {x.ndim} dimensions (shape {x.shape})")
    if not np.isfinite(frames_first).all():
        frame, channel = np.argwhere(~np.isfinite(frames_first))[0]
        raise ValueError(
            f"audio holds a non-finite sample (NaN or infinity) at frame {frame}, channel {channel}"
        )
    enhancer = Enhancer(model, sample_rate, frames_first.shape[1], level)
    out = np.concatenate([enhancer.process(frames_first), enhancer.flush()])
    if x.ndim == 1:
        return out[:, 0]
    return np.ascontiguousarray(out.T) if channel_axis == 0 else out


from .analysis_model import load_default_analysis_model  # noqa: E402
from .batch import FileResult, enhance_files  # noqa: E402
from .vad import load_default_vad_model, speech_timestamps  # noqa: E402
