"""zor-enhance: enhance the speech in a WAV file.

    zor-enhance INPUT.wav OUTPUT.wav [--level L] [--model PATH_OR_ID] [--quiet]

Every channel gets its own processor. The output has the input's length, rate, channel count and
sample format, and is aligned with it: the processor's reported delay is removed and its tail
flushed with silence.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

from . import load_default_model, wavio

MIN_RATE, MAX_RATE = 8000, 192000
PROGRESS_MIN_SECONDS = 10.0  # shorter files finish before a bar would tell anything


class CliError(Exception):
    """A failure reported as one line and exit status 1; nothing is written."""


def _level(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is outside 0..1")
    return value


def model_cache_dir() -> Path:
    """Where models fetched by id are kept: $ZOR_MODEL_DIR, else the user's cache directory."""
    if os.environ.get("ZOR_MODEL_DIR"):
        return Path(os.environ["ZOR_MODEL_DIR"])
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "zor_sdk" / "models"


def load_model(spec: str | None, say: Callable[[str], None]):
    """The default model, a model file, or a model id fetched through `Model.download`."""
    import zor_sdk

    if spec is None:
        return load_default_model()
    path = Path(spec)
    if path.exists():
        if not path.is_file():
            raise CliError(f"model {spec}: not a file")
        return zor_sdk.Model.from_file(path)
    if path.suffix == ".zormodel" or os.sep in spec or (os.altsep and os.altsep in spec):
        raise CliError(f"model file {spec} does not exist")
    cache = model_cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    say(f"fetching model {spec} into {cache}")
    return zor_sdk.Model.from_file(zor_sdk.Model.download(spec, cache))


class Progress:
    """A bar on a terminal, a line per tenth otherwise; silent for short files or when quiet."""

    def __init__(self, total_seconds: float, enabled: bool, stream=sys.stderr) -> None:
        self.total = total_seconds
        self.enabled = enabled and total_seconds >= PROGRESS_MIN_SECONDS
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = -1

    def update(self, done_seconds: float) -> None:
        if not self.enabled:
            return
        fraction = min(done_seconds / self.total, 1.0)
        if self.tty:
            step = int(fraction * 100)
            if step != self.shown:
                bar = "#" * (step // 4) + "." * (25 - step // 4)
                self.stream.write(f"\r[{bar}] {step:3d}% {done_seconds:7.1f}/{self.total:.1f} s")
                self.stream.flush()
        else:
            step = int(fraction * 10) * 10
            if step != self.shown:
                self.stream.write(f"{step:3d}% ({done_seconds:.1f}/{self.total:.1f} s)\n")
                self.stream.flush()
        self.shown = step

    def close(self) -> None:
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def enhance(audio: np.ndarray, rate: int, model, *, level: float = 1.0,
            progress: Callable[[float], None] | None = None) -> tuple[np.ndarray, float]:
    """Enhances (frames, channels) audio with one processor per channel; returns the aligned
    output of the same shape and the seconds spent inside `Processor.process`."""
    import zor_sdk

    frames, channels = audio.shape
    config = zor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    processors = [zor_sdk.Processor(model, config) for _ in range(channels)]
    for p in processors:
        p.get_context().set_parameter(zor_sdk.ProcessorParameter.EnhancementLevel, level)
    delay = processors[0].get_context().get_audio_delay()
    block = config.block_size
    # Enough trailing silence to flush the last input sample through the delay.
    total = -(-(frames + delay) // block) * block
    padded = np.zeros((total, channels), np.float32)
    padded[:frames] = audio
    columns = [np.ascontiguousarray(padded[:, c]) for c in range(channels)]
    out = np.empty((total, channels), np.float32)
    spent = 0.0
    for start in range(0, total, block):
        t0 = time.perf_counter()
        for c, p in enumerate(processors):
            out[start : start + block, c] = p.process(columns[c][start : start + block])
        spent += time.perf_counter() - t0
        if progress is not None:
            progress(min(start + block, frames) / rate)
    return out[delay : delay + frames], spent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="zor-enhance",
        description="Enhance the speech in a WAV file (8 to 192 kHz, any number of channels).")
    parser.add_argument("input", help="WAV file to read")
    parser.add_argument("output", help="WAV file to write (same rate, channels and sample format)")
    parser.add_argument("--level", type=_level, default=1.0,
                        help="enhancement level from 0 (input unchanged) to 1 (full, the default)")
    parser.add_argument("--model", help="a .zormodel file or a model id to download; default: the bundled model")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress and no summary line")
    args = parser.parse_args(argv)

    def say(text: str) -> None:
        if not args.quiet:
            print(f"zor-enhance: {text}", file=sys.stderr)

    try:
        try:
            audio, rate, wav_format = wavio.read(args.input)
        except OSError as exc:
            raise CliError(f"cannot read {args.input}: {exc.strerror or exc}") from None
        except wavio.WavError as exc:
            raise CliError(f"cannot read {args.input}: {exc}") from None
        if not MIN_RATE <= rate <= MAX_RATE:
            raise CliError(f"{args.input}: sample rate {rate} Hz is not supported (8000 to 192000 Hz)")
        if not Path(args.output).parent.resolve().is_dir():
            raise CliError(f"cannot write {args.output}: its directory does not exist")
        import zor_sdk

        try:
            model = load_model(args.model, say)
        except (zor_sdk.ModelInvalidError, zor_sdk.ModelVersionUnsupportedError, zor_sdk.ModelTypeUnsupportedError,
                zor_sdk.FilePathInvalidError, zor_sdk.FileSystemError, zor_sdk.ModelDataUnalignedError,
                zor_sdk.ModelDownloadError) as exc:
            raise CliError(f"cannot load model {args.model}: {exc}") from None
        seconds = len(audio) / rate
        bar = Progress(seconds, not args.quiet)
        try:
            enhanced, spent = enhance(audio, rate, model, level=args.level, progress=bar.update)
        except (zor_sdk.AudioConfigUnsupportedError, zor_sdk.ModelTypeUnsupportedError) as exc:
            raise CliError(f"model {model.get_id()} cannot process {args.input}: {exc}") from None
        finally:
            bar.close()
        try:
            wavio.write(args.output, enhanced, rate, wav_format)
        except OSError as exc:
            raise CliError(f"cannot write {args.output}: {exc.strerror or exc}") from None
    except CliError as exc:
        print(f"zor-enhance: error: {exc}", file=sys.stderr)
        return 1
    channels = audio.shape[1]
    rtf = spent / seconds if seconds else 0.0
    say(f"{args.output}: {seconds:.2f} s, {channels} channel{'s' * (channels != 1)} at {rate} Hz, "
        f"model {model.get_id()}, processed in {spent:.3f} s, real-time factor {rtf:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
