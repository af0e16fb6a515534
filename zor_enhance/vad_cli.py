"""zor-vad: the speech segments of an audio file, one per line or as JSON.

The file is read in blocks (constant memory on long recordings) with soundfile, so WAV, FLAC
and Ogg work; channels are averaged to mono; any sample rate.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

PROGRESS_MIN_SECONDS = 60.0
READ_SECONDS = 1.0


class CliError(Exception):
    pass


class Progress:
    """A bar on a terminal, a line per tenth otherwise; only for files of a minute or more."""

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
        step = int(fraction * 100) if self.tty else int(fraction * 10) * 10
        if step == self.shown:
            return
        if self.tty:
            bar = "#" * (step // 4) + "." * (25 - step // 4)
            self.stream.write(f"\r[{bar}] {step:3d}% {done_seconds:7.1f}/{self.total:.1f} s")
        else:
            self.stream.write(f"{step:3d}% ({done_seconds:.1f}/{self.total:.1f} s)\n")
        self.stream.flush()
        self.shown = step

    def close(self) -> None:
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value >= 0.0:
        raise argparse.ArgumentTypeError(f"{text} must be 0 or more seconds")
    return value


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"threshold {text} must lie in 0..1")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="zor-vad", description="Print the speech segments of an audio file."
    )
    parser.add_argument("file", help="audio file (WAV, FLAC, Ogg; any rate; channels are averaged)")
    parser.add_argument(
        "--json", action="store_true", help="one JSON object instead of lines of 'start end'"
    )
    parser.add_argument("--samples", action="store_true", help="sample indices instead of seconds")
    parser.add_argument(
        "--model", help="a voice-activity .zormodel file; default: the bundled model"
    )
    parser.add_argument(
        "--threshold", type=_threshold, help="speech probability threshold (default: the model's)"
    )
    parser.add_argument(
        "--min-speech", type=_seconds, help="seconds of speech before a segment opens"
    )
    parser.add_argument(
        "--hold", type=_seconds, help="seconds a pause may last inside a segment's decision"
    )
    parser.add_argument(
        "--min-silence", type=_seconds, default=0.0, help="merge segments closer than this"
    )
    parser.add_argument(
        "--pad", type=_seconds, default=0.0, help="seconds added before and after each segment"
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    try:
        segments, rate, seconds, spent, model_id = _segments(args)
    except CliError as exc:
        print(f"zor-vad: error: {exc}", file=sys.stderr)
        return 1
    scale = 1 if args.samples else 1.0 / rate

    def value(x: int):
        return int(x) if args.samples else round(x * scale, 3)

    rows = [{"start": value(s), "end": value(e)} for s, e in segments]
    if args.json:
        print(
            json.dumps(
                {
                    "file": args.file,
                    "sample_rate": rate,
                    "duration": round(seconds, 3),
                    "unit": "samples" if args.samples else "seconds",
                    "model": model_id,
                    "segments": rows,
                }
            )
        )
    else:
        for row in rows:
            print(f"{row['start']}\t{row['end']}")
    if not args.quiet and seconds:
        print(
            f"zor-vad: {len(rows)} segment{'s' * (len(rows) != 1)} in {seconds:.2f} s of audio, "
            f"detector time {spent:.3f} s",
            file=sys.stderr,
        )
    return 0


def _segments(args) -> tuple[list[tuple[int, int]], int, float, float, str]:
    try:
        import soundfile
    except ImportError:
        raise CliError(
            "reading audio files needs the soundfile package (pip install soundfile)"
        ) from None
    import zor_sdk

    from .vad import SpeechSegmenter

    model = None
    if args.model is not None:
        if not Path(args.model).is_file():
            raise CliError(f"model file {args.model} does not exist")
        try:
            model = zor_sdk.Model.from_file(args.model)
        except (
            zor_sdk.ModelInvalidError,
            zor_sdk.ModelVersionUnsupportedError,
            zor_sdk.FilePathInvalidError,
            zor_sdk.FileSystemError,
            zor_sdk.ModelDataUnalignedError,
        ) as exc:
            raise CliError(f"cannot load model {args.model}: {exc}") from None
    try:
        f = soundfile.SoundFile(args.file)
    except (OSError, RuntimeError) as exc:  # soundfile reports unreadable files as LibsndfileError
        raise CliError(f"cannot read {args.file}: {exc}") from None
    with f:
        rate, frames = f.samplerate, f.frames
        try:
            seg = SpeechSegmenter(
                rate,
                model,
                threshold=args.threshold,
                min_speech_duration=args.min_speech,
                hold=args.hold,
                min_silence_duration=args.min_silence,
                speech_pad=args.pad,
            )
        except zor_sdk.ModelTypeUnsupportedError as exc:
            raise CliError(f"{args.model} is not a voice-activity model: {exc}") from None
        except zor_sdk.AudioConfigUnsupportedError as exc:
            raise CliError(f"{args.file}: sample rate {rate} Hz is not supported: {exc}") from None
        seconds = frames / rate if frames > 0 else 0.0
        bar = Progress(seconds, not args.quiet)
        found: list[tuple[int, int]] = []
        spent, done = 0.0, 0
        try:
            for block in f.blocks(
                blocksize=max(1, int(READ_SECONDS * rate)), dtype="float32", always_2d=True
            ):
                mono = block.mean(axis=1) if block.shape[1] > 1 else block[:, 0]
                t0 = time.process_time()
                found += seg.feed(np.ascontiguousarray(mono))
                spent += time.process_time() - t0
                done += len(block)
                bar.update(done / rate)
            t0 = time.process_time()
            found += seg.finish()
            spent += time.process_time() - t0
        finally:
            bar.close()
    seconds = done / rate
    return found, rate, seconds, spent, seg.model.get_id()


if __name__ == "__main__":
    sys.exit(main())
