"""zor-enhance: enhance the speech in audio files.

    zor-enhance INPUT OUTPUT [options]
    zor-enhance INPUT... -o DIR [options]
    zor-enhance INPUT... --in-place [options]

Files are read, enhanced and written in blocks, so memory stays flat whatever their length. The
output keeps the input's length, rate, channel count, sample format and channel layout, and is
aligned with it. Its container comes from the output's extension. With -o, the inputs may be
folders and patterns too, worker processes share them, and a repeated run skips the finished
outputs (`zor_enhance.batch`).
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from ._audio_files import (
    MAX_CHANNELS,
    CliError,
    Job,
    Progress,
    _message,
    enhance_file,
    inspect_input,
    load_model,
    model_errors,
    number_option,
    plan_output,
)

PROGRESS_MIN_SECONDS = 10.0  # shorter files finish before a bar would tell anything


_level = number_option(float, lambda v: 0.0 <= v <= 1.0, "a number", "{} is outside 0..1")
_jobs = number_option(int, lambda v: v >= 1, "a whole number", "{} must be 1 or more")


def _plan(source: str, target: str, in_place: bool) -> Job:
    """Checks one input and its output before anything is processed."""
    return plan_output(source, target, inspect_input(source), in_place)


def _run(job: Job, model: Any, level: float, say: Callable[[str], None], quiet: bool) -> None:
    info = job.info
    bar = Progress(max(info.frames, 0) / info.samplerate, not quiet, PROGRESS_MIN_SECONDS)
    try:
        frames, spent = enhance_file(
            job, model, level, lambda done: bar.update(done / info.samplerate)
        )
    finally:
        bar.close()
    seconds = frames / info.samplerate
    rtf = spent / seconds if seconds else 0.0
    channels = info.channels
    say(
        f"{job.target}: {seconds:.2f} s, {channels} channel{'s' * (channels != 1)} at {info.samplerate} Hz, "
        f"model {model.get_id()}, processed in {spent:.3f} s, real-time factor {rtf:.4f}"
    )


class _Version(argparse.Action):
    """--version, which imports the extension only when asked (--help does not need it)."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="print the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from . import __version__

        print(f"zor-enhance {__version__}")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zor-enhance",
        usage="%(prog)s INPUT OUTPUT [options]\n"
        "       %(prog)s INPUT... -o DIR [--jobs N] [options]\n"
        "       %(prog)s INPUT... --in-place [options]",
        description="Enhance the speech in audio files: WAV, FLAC, OGG (Vorbis, Opus), MP3 and "
        "others libsndfile reads; 8 to 192 kHz, up to "
        f"{MAX_CHANNELS} channels. The output format follows the output's extension. With -o, "
        "inputs may be files, folders (searched recursively) and glob patterns; the outputs keep "
        "their layout under DIR, finished ones are skipped when the run is repeated, and a file "
        "that fails does not stop the others.",
    )
    parser.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="input files, then the output file unless -o or --in-place",
    )
    parser.add_argument(
        "-o",
        "--output-dir",
        metavar="DIR",
        help="write each output into DIR at its input's place below what was named",
    )
    parser.add_argument(
        "--in-place", action="store_true", help="replace each input with its enhanced version"
    )
    parser.add_argument(
        "--level",
        type=_level,
        default=1.0,
        help="enhancement level from 0 (input unchanged) to 1 (full, the default)",
    )
    parser.add_argument(
        "--model", help="a .zormodel file or a model id to download; default: the bundled model"
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        metavar="N",
        help="with -o: worker processes, each on one engine thread (default: the usable cores)",
    )
    again = parser.add_mutually_exclusive_group()
    again.add_argument(
        "--resume",
        action="store_true",
        help="with -o: skip outputs that are already there (the default)",
    )
    again.add_argument("--overwrite", action="store_true", help="with -o: enhance every file again")
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no progress and no summary line"
    )
    parser.add_argument("--version", action=_Version)
    return parser


def _pairs(parser: argparse.ArgumentParser, args: argparse.Namespace) -> list[tuple[str, str]]:
    if args.in_place:
        return [(p, p) for p in args.paths]
    if len(args.paths) != 2:
        parser.error("give INPUT and OUTPUT, or several inputs with -o DIR or --in-place")
    return [(args.paths[0], args.paths[1])]


def _hours(seconds: float) -> str:
    return f"{seconds / 3600:.2f} h" if seconds >= 360 else f"{seconds:.1f} s"


def _batch(args: argparse.Namespace, say: Callable[[str], None]) -> int:
    """-o DIR: every file named, searched or matched, each failing alone."""
    from .batch import BatchError, enhance_files

    t0 = time.monotonic()
    try:
        results = enhance_files(
            args.paths,
            args.output_dir,
            jobs=args.jobs,
            level=args.level,
            model=args.model,
            overwrite=args.overwrite,
            progress=not args.quiet,
            say=say,
        )
    except BatchError as exc:
        raise CliError(str(exc)) from None
    wall = time.monotonic() - t0
    done = [r for r in results if r.status == "enhanced"]
    skipped = [r for r in results if r.status == "skipped"]
    failed = [r for r in results if r.status == "failed"]
    audio = sum(r.seconds for r in done)
    parts = [f"{len(done)} enhanced"]
    if skipped:
        parts.append(f"{len(skipped)} skipped (already done)")
    if failed:
        parts.append(f"{len(failed)} failed")
    rtf = f", real-time factor {wall / audio:.4f}" if audio else ""
    say(
        f"{len(results)} file{'s' * (len(results) != 1)}: {', '.join(parts)}; "
        f"{_hours(audio)} of audio in {wall:.1f} s{rtf}"
    )
    for r in failed:
        print(f"zor-enhance: error: {r.error}", file=sys.stderr)
    return 1 if failed else 0


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.output_dir is not None and args.in_place:
        parser.error("-o/--output-dir and --in-place exclude each other")
    if args.output_dir is None and (args.jobs or args.resume or args.overwrite):
        parser.error("--jobs, --resume and --overwrite go with -o/--output-dir")

    def say(text: str) -> None:
        if not args.quiet:
            print(f"zor-enhance: {text}", file=sys.stderr)

    # SIGTERM (kill, timeout, a service stopping) unwinds like Ctrl-C, so that the partial
    # output is removed and the workers are stopped; the handler is ours only while we run.
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        if args.output_dir is not None:
            return _batch(args, say)
        jobs = [_plan(src, dst, args.in_place) for src, dst in _pairs(parser, args)]
        try:
            model = load_model(args.model, say)
        except CliError:
            raise
        except model_errors() as exc:
            raise CliError(f"cannot load model {args.model}: {_message(exc)}") from None
        for job in jobs:
            _run(job, model, args.level, say, args.quiet)
    except CliError as exc:
        print(f"zor-enhance: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Whatever was being written is removed on the way out; no traceback for a Ctrl-C.
        print("zor-enhance: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except _Terminated:
        print("zor-enhance: terminated", file=sys.stderr)
        return 128 + signal.SIGTERM
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    return 0


class _Terminated(BaseException):
    """SIGTERM, raised where the program stands so that its cleanup runs."""


def _terminated(signum: int, frame: Any) -> None:
    raise _Terminated()


if __name__ == "__main__":
    sys.exit(main())
