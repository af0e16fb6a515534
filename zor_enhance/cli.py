"""zor-enhance: enhance the speech in audio files.

    zor-enhance INPUT OUTPUT [options]
    zor-enhance INPUT... -o DIR [options]
    zor-enhance INPUT... --in-place [options]

Files are read, enhanced and written in blocks, so memory stays flat whatever their length. The
output keeps the input's length, rate, channel count, sample format and channel layout, and is
aligned with it. Its container comes from the output's extension.
"""

from __future__ import annotations

import argparse
import os
import signal
import stat
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import Enhancer, load_default_model

MIN_RATE, MAX_RATE = 8000, 192000
MAX_CHANNELS = 64  # one processor each; a header may claim up to 65535
CHUNK_FRAMES = 1 << 16  # frames read, enhanced and written at a time
PROGRESS_MIN_SECONDS = 10.0  # shorter files finish before a bar would tell anything

# Output container by extension; libsndfile's own names.
FORMATS = {
    ".wav": "WAV",
    ".wave": "WAV",
    ".flac": "FLAC",
    ".ogg": "OGG",
    ".oga": "OGG",
    ".opus": "OGG",
    ".mp3": "MP3",
    ".aif": "AIFF",
    ".aiff": "AIFF",
    ".aifc": "AIFF",
    ".caf": "CAF",
    ".w64": "W64",
    ".rf64": "RF64",
    ".au": "AU",
}

# libsndfile's channel-map commands (sndfile.h); soundfile does not wrap them.
_SFC_GET_CHANNEL_MAP_INFO = 0x1100
_SFC_SET_CHANNEL_MAP_INFO = 0x1101


class CliError(Exception):
    """A failure reported as one line and exit status 1."""


def _level(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is outside 0..1")
    return value


def _message(exc: BaseException) -> str:
    """The text of an exception: zor_sdk errors carry it in `message`, OS errors in `strerror`."""
    text = getattr(exc, "message", None)
    if isinstance(text, str) and text:
        return text
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


def model_cache_dir() -> Path:
    """Where models fetched by id are kept: $ZOR_MODEL_DIR, else the user's cache directory."""
    if os.environ.get("ZOR_MODEL_DIR"):
        return Path(os.environ["ZOR_MODEL_DIR"])
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "zor_sdk" / "models"


def load_model(spec: str | None, say: Callable[[str], None]) -> Any:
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

    def __init__(self, total_seconds: float, enabled: bool, stream: Any = sys.stderr) -> None:
        self.total = total_seconds
        self.enabled = enabled and total_seconds >= PROGRESS_MIN_SECONDS
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = -1

    def __repr__(self) -> str:
        return f"Progress(total_seconds={self.total}, enabled={self.enabled})"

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


@dataclass
class Job:
    """One input, where its output goes, and what both look like."""

    source: str
    target: str  # as the user named it, for messages
    write_to: Path  # the file actually replaced: a symlink's target is written through
    info: Any  # soundfile's description of the input
    out_format: str
    out_subtype: str
    mode: int  # permission bits of the new file


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _out_format(path: str, info: Any) -> tuple[str, str]:
    """The container of `path`'s extension and a subtype that keeps the input's samples."""
    import soundfile as sf

    ext = Path(path).suffix.lower()
    if ext not in FORMATS:
        known = ", ".join(sorted(FORMATS))
        raise CliError(
            f"cannot write {path}: unknown output format {ext or '(no extension)'!r} (known: {known})"
        )
    fmt = FORMATS[ext]
    # An extensible WAV header stays extensible (it carries the channel mask).
    if fmt == "WAV" and info.format == "WAVEX":
        fmt = "WAVEX"
    if ext == ".opus":
        return fmt, "OPUS"
    if sf.check_format(fmt, info.subtype):
        return fmt, info.subtype
    return fmt, sf.default_subtype(fmt)


def _plan(source: str, target: str, in_place: bool) -> Job:
    """Checks one input and its output before anything is processed."""
    import soundfile as sf

    try:
        info = sf.info(source)
    except (sf.LibsndfileError, RuntimeError, OSError) as exc:
        if not os.path.exists(source):
            raise CliError(f"cannot read {source}: no such file") from None
        raise CliError(f"cannot read {source}: {_message(exc)}") from None
    if not MIN_RATE <= info.samplerate <= MAX_RATE:
        raise CliError(
            f"{source}: sample rate {info.samplerate} Hz is not supported ({MIN_RATE} to {MAX_RATE} Hz)"
        )
    if not 1 <= info.channels <= MAX_CHANNELS:
        raise CliError(
            f"{source}: {info.channels} channels is more than the {MAX_CHANNELS} supported"
        )
    out_format, out_subtype = _out_format(target, info)

    # A symlink is written through: its target is replaced, the link stays.
    write_to = Path(os.path.realpath(target))
    try:
        existing = os.stat(write_to)
    except FileNotFoundError:
        existing = None
    except OSError as exc:
        raise CliError(f"cannot write {target}: {_message(exc)}") from None
    if existing is not None:
        if not stat.S_ISREG(existing.st_mode):
            raise CliError(f"cannot write {target}: it exists and is not a regular file")
        if os.path.samefile(write_to, source) and not in_place:
            raise CliError(f"{target} is the input file; pass --in-place to replace it")
        mode = stat.S_IMODE(existing.st_mode)  # a replaced file keeps its permissions
    else:
        mode = 0o666 & ~_umask()
    directory = write_to.parent
    if not directory.is_dir():
        raise CliError(f"cannot write {target}: directory {directory} does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise CliError(f"cannot write {target}: directory {directory} is not writable")
    return Job(source, target, write_to, info, out_format, out_subtype, mode)


def _copy_channel_map(src: Any, dst: Any, channels: int) -> None:
    """Carries a channel layout (the WAV channel mask, ...) from the input to the output."""
    import soundfile as sf

    ffi, lib = sf._ffi, sf._snd
    layout = ffi.new("int[]", channels)
    size = ffi.sizeof("int") * channels
    if (
        lib.sf_command(src._file, _SFC_GET_CHANNEL_MAP_INFO, layout, size) == 1
    ):  # SF_TRUE: it has one
        lib.sf_command(dst._file, _SFC_SET_CHANNEL_MAP_INFO, layout, size)


def _open_temporary(job: Job) -> Path:
    """An empty file beside the output, with the output's permissions; renamed over it at the end,
    so a failure leaves nothing."""
    for attempt in range(100):
        tmp = job.write_to.parent / f".{job.write_to.name}.{os.getpid()}.{attempt}.part"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        except OSError as exc:
            raise CliError(f"cannot write {job.target}: {_message(exc)}") from None
        try:
            os.fchmod(fd, job.mode)
        finally:
            os.close(fd)
        return tmp
    raise CliError(f"cannot write {job.target}: no free temporary name beside it")


def _run(job: Job, model: Any, level: float, say: Callable[[str], None], quiet: bool) -> None:
    import soundfile as sf
    import zor_sdk

    info = job.info
    tmp = _open_temporary(job)
    done = False
    try:
        try:
            src = sf.SoundFile(job.source)
        except (sf.LibsndfileError, RuntimeError, OSError) as exc:
            raise CliError(f"cannot read {job.source}: {_message(exc)}") from None
        with src:
            try:
                dst = sf.SoundFile(
                    tmp, "w", info.samplerate, info.channels, job.out_subtype, format=job.out_format
                )
            except (sf.LibsndfileError, RuntimeError, ValueError, OSError) as exc:
                raise CliError(
                    f"cannot write {job.target} as {job.out_format} {job.out_subtype} at "
                    f"{info.samplerate} Hz: {_message(exc)}"
                ) from None
            with dst:
                if info.channels > 1 and job.out_format in ("WAVEX", "CAF", "RF64", "W64"):
                    _copy_channel_map(src, dst, info.channels)
                try:
                    enhancer = Enhancer(model, info.samplerate, info.channels, level)
                except (
                    zor_sdk.AudioConfigUnsupportedError,
                    zor_sdk.ModelTypeUnsupportedError,
                ) as exc:
                    raise CliError(
                        f"model {model.get_id()} cannot process {job.source}: {_message(exc)}"
                    ) from None
                seconds = max(info.frames, 0) / info.samplerate
                bar = Progress(seconds, not quiet)
                spent = 0.0
                frames = 0
                try:
                    while True:
                        chunk = src.read(CHUNK_FRAMES, dtype="float32", always_2d=True)
                        if len(chunk) == 0:
                            break
                        if not np.isfinite(chunk).all():
                            bad = frames + int(np.argwhere(~np.isfinite(chunk))[0][0])
                            raise CliError(
                                f"{job.source}: non-finite sample (NaN or infinity) at frame {bad}"
                            )
                        frames += len(chunk)
                        t0 = time.perf_counter()
                        out = enhancer.process(chunk)
                        spent += time.perf_counter() - t0
                        dst.write(out)
                        bar.update(frames / info.samplerate)
                    t0 = time.perf_counter()
                    dst.write(enhancer.flush())
                    spent += time.perf_counter() - t0
                finally:
                    bar.close()
        os.replace(tmp, job.write_to)
        done = True
    finally:
        if not done:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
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
        "       %(prog)s INPUT... -o DIR [options]\n"
        "       %(prog)s INPUT... --in-place [options]",
        description="Enhance the speech in audio files: WAV, FLAC, OGG (Vorbis, Opus), MP3 and "
        "others libsndfile reads; 8 to 192 kHz, up to "
        f"{MAX_CHANNELS} channels. The output format follows the output's extension.",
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
        help="write each output into DIR under its input's name",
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
        "-q", "--quiet", action="store_true", help="no progress and no summary line"
    )
    parser.add_argument("--version", action=_Version)
    return parser


def _pairs(parser: argparse.ArgumentParser, args: argparse.Namespace) -> list[tuple[str, str]]:
    if args.output_dir is not None and args.in_place:
        parser.error("-o/--output-dir and --in-place exclude each other")
    if args.in_place:
        return [(p, p) for p in args.paths]
    if args.output_dir is not None:
        out = Path(args.output_dir)
        if not out.is_dir():
            raise CliError(f"output directory {args.output_dir} does not exist")
        pairs = [(p, str(out / Path(p).name)) for p in args.paths]
        seen: dict[str, str] = {}
        for src, dst in pairs:
            if dst in seen:
                raise CliError(f"{seen[dst]} and {src} would both be written to {dst}")
            seen[dst] = src
        return pairs
    if len(args.paths) != 2:
        parser.error("give INPUT and OUTPUT, or several inputs with -o DIR or --in-place")
    return [(args.paths[0], args.paths[1])]


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)

    def say(text: str) -> None:
        if not args.quiet:
            print(f"zor-enhance: {text}", file=sys.stderr)

    try:
        import zor_sdk

        jobs = [_plan(src, dst, args.in_place) for src, dst in _pairs(parser, args)]
        try:
            model = load_model(args.model, say)
        except CliError:
            raise
        except (
            zor_sdk.ModelInvalidError,
            zor_sdk.ModelVersionUnsupportedError,
            zor_sdk.ModelTypeUnsupportedError,
            zor_sdk.FilePathInvalidError,
            zor_sdk.FileSystemError,
            zor_sdk.ModelDataUnalignedError,
            zor_sdk.ModelDownloadError,
            OSError,
        ) as exc:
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
