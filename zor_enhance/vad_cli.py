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

from ._audio_files import (
    CliError,
    Progress,
    _message,
    model_errors,
    number_option,
    open_input,
    read_blocks,
)

PROGRESS_MIN_SECONDS = 60.0
READ_SECONDS = 1.0


_seconds = number_option(
    float, lambda v: v >= 0.0, "a number of seconds", "{} must be 0 or more seconds"
)
_threshold = number_option(
    float, lambda v: 0.0 <= v <= 1.0, "a number", "threshold {} must lie in 0..1"
)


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
        import soundfile  # noqa: F401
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
        except model_errors() as exc:
            raise CliError(f"cannot load model {args.model}: {_message(exc)}") from None
    with open_input(args.file) as f:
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
        bar = Progress(seconds, not args.quiet, PROGRESS_MIN_SECONDS)
        found: list[tuple[int, int]] = []
        spent, done = 0.0, 0

        def shown(frames_done: int) -> None:
            nonlocal done
            done = frames_done
            bar.update(done / rate)

        try:
            for block in read_blocks(f, max(1, int(READ_SECONDS * rate)), shown):
                mono = block.mean(axis=1) if block.shape[1] > 1 else block[:, 0]
                t0 = time.process_time()
                found += seg.feed(np.ascontiguousarray(mono))
                spent += time.process_time() - t0
            t0 = time.process_time()
            found += seg.finish()
            spent += time.process_time() - t0
        finally:
            bar.close()
    seconds = done / rate
    return found, rate, seconds, spent, seg.model.get_id()


if __name__ == "__main__":
    sys.exit(main())
