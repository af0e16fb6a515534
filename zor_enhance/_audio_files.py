"""What the command lines share about audio files: opening them, reading them in blocks, the
progress bar, checking an input and its output before anything runs, and enhancing one file into
a temporary that is renamed over the output when complete.
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import Enhancer, load_default_model

MIN_RATE, MAX_RATE = 8000, 192000
MAX_CHANNELS = 64  # one processor each; a header may claim up to 65535
CHUNK_FRAMES = 1 << 16  # frames read, enhanced and written at a time

# Output container by extension; libsndfile's own names.
FORMATS: dict[str, str] = {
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
_SFC_SET_ADD_PEAK_CHUNK = 0x1050

# What soundfile raises for a file it cannot open or decode.
_READ_ERRORS: tuple[type[BaseException], ...] = (RuntimeError, OSError)


class CliError(Exception):
    """A failure reported as one line and exit status 1."""


def _message(exc: BaseException) -> str:
    """The text of an exception: zor_sdk errors carry it in `message`, OS errors in `strerror`."""
    text = getattr(exc, "message", None)
    if isinstance(text, str) and text:
        return text
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


def number_option(
    kind: Callable[[str], float], allowed: Callable[[float], bool], what: str, limits: str
) -> Callable[[str], Any]:
    """An argparse type: `kind` of the text, refused unless `allowed`; the messages read
    "'x' is not {what}" and `limits` with the text in place of its {}."""

    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        if not allowed(value):
            raise argparse.ArgumentTypeError(limits.format(text))
        return value

    return parse


def _duration(seconds: float) -> str:
    seconds = max(0, round(seconds))
    hours, rest = divmod(seconds, 3600)
    return f"{hours}h{rest // 60:02d}m" if hours else f"{rest // 60}m{rest % 60:02d}s"


class Progress:
    """A bar on a terminal, a line per tenth otherwise; silent below `min_seconds` of audio or
    when disabled. With `eta`, the lines also say how many files are done and the time left."""

    def __init__(
        self,
        total_seconds: float,
        enabled: bool,
        min_seconds: float,
        stream: Any = None,
        eta: bool = False,
    ) -> None:
        self.total = total_seconds
        self.enabled = enabled and total_seconds >= min_seconds and total_seconds > 0
        self.stream = sys.stderr if stream is None else stream
        self.tty = self.stream.isatty()
        self.eta = eta
        self.shown = -1
        self.started = time.monotonic()

    def __repr__(self) -> str:
        return f"Progress(total_seconds={self.total}, enabled={self.enabled})"

    def update(
        self,
        done_seconds: float,
        files: tuple[int, int] | None = None,
        eta_fraction: float | None = None,
    ) -> None:
        # `eta_fraction`: the share of the work done, for the time left, where the audio seconds
        # done are not that share (a batch that runs its costliest files first).
        if not self.enabled:
            return
        fraction = min(done_seconds / self.total, 1.0)
        step = int(fraction * 100) if self.tty else int(fraction * 10) * 10
        if step == self.shown:
            return
        extra = ""
        if files is not None:
            extra += f", {files[0]}/{files[1]} files"
        share = fraction if eta_fraction is None else min(eta_fraction, 1.0)
        if self.eta and 0 < fraction < 1 and share > 0:
            spent = time.monotonic() - self.started
            extra += f", ETA {_duration(spent * (1 - share) / share)}"
        if self.tty:
            bar = "#" * (step // 4) + "." * (25 - step // 4)
            self.stream.write(
                f"\r[{bar}] {step:3d}% {done_seconds:7.1f}/{self.total:.1f} s{extra}\033[K"
            )
        else:
            self.stream.write(f"{step:3d}% ({done_seconds:.1f}/{self.total:.1f} s){extra}\n")
        self.stream.flush()
        self.shown = step

    def close(self) -> None:
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def open_input(path: str) -> Any:
    """The file open for reading, or a one-line CliError saying why not."""
    import soundfile as sf

    try:
        return sf.SoundFile(path)
    except _READ_ERRORS as exc:
        if not os.path.lexists(path):
            raise CliError(f"cannot read {path}: no such file") from None
        raise CliError(f"cannot read {path}: {_message(exc)}") from None


def read_blocks(
    f: Any,
    frames: int,
    on_progress: Callable[[int], None] | None = None,
    refuse_non_finite: str | None = None,
) -> Iterator[np.ndarray]:
    """(frames, channels) float32 blocks of an open file; `on_progress` gets the frames read so
    far once a block has been used. With `refuse_non_finite` (the file's name) a block holding
    NaN or infinity stops the reading with the frame's number."""
    done = 0
    while True:
        block = f.read(frames, dtype="float32", always_2d=True)
        if len(block) == 0:
            return
        if refuse_non_finite is not None and not np.isfinite(block).all():
            bad = done + int(np.argwhere(~np.isfinite(block))[0][0])
            raise CliError(
                f"{refuse_non_finite}: non-finite sample (NaN or infinity) at frame {bad}"
            )
        yield block
        done += len(block)
        if on_progress is not None:
            on_progress(done)


def model_cache_dir() -> Path:
    """Where models fetched by id are kept: $ZOR_MODEL_DIR, else the user's cache directory."""
    if os.environ.get("ZOR_MODEL_DIR"):
        return Path(os.environ["ZOR_MODEL_DIR"])
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "zor_sdk" / "models"


def model_path(spec: str, say: Callable[[str], None]) -> Path:
    """The file of a model named by path or by id; an id is fetched through `Model.download`
    into the cache directory."""
    import zor_sdk

    path = Path(spec)
    if path.exists():
        if not path.is_file():
            raise CliError(f"model {spec}: not a file")
        return path
    if path.suffix == ".zormodel" or os.sep in spec or (os.altsep and os.altsep in spec):
        raise CliError(f"model file {spec} does not exist")
    cache = model_cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    say(f"fetching model {spec} into {cache}")
    return Path(zor_sdk.Model.download(spec, cache))


def load_model(spec: str | None, say: Callable[[str], None]) -> Any:
    """The default model, a model file, or a model id fetched through `Model.download`."""
    import zor_sdk

    if spec is None:
        return load_default_model()
    return zor_sdk.Model.from_file(model_path(spec, say))


def model_errors() -> tuple[type[BaseException], ...]:
    """What loading or fetching a model raises for a bad file or id."""
    import zor_sdk

    return (
        zor_sdk.ModelInvalidError,
        zor_sdk.ModelVersionUnsupportedError,
        zor_sdk.ModelTypeUnsupportedError,
        zor_sdk.FilePathInvalidError,
        zor_sdk.FileSystemError,
        zor_sdk.ModelDataUnalignedError,
        zor_sdk.ModelDownloadError,
        OSError,
    )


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


def inspect_input(source: str) -> Any:
    """soundfile's description of an input the enhancer can take, or a one-line CliError."""
    import soundfile as sf

    try:
        info = sf.info(source)
    except _READ_ERRORS as exc:
        if not os.path.lexists(source):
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
    return info


def plan_output(source: str, target: str, info: Any, in_place: bool) -> Job:
    """Checks where `source`'s output goes before anything is processed."""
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


TEMPORARY_SUFFIX = ".part"


def temporary_name(write_to: Path, pid: int, attempt: int) -> Path:
    """Where the output is written until it is complete: hidden, beside it, owned by a process."""
    return write_to.parent / f".{write_to.name}.{pid}.{attempt}{TEMPORARY_SUFFIX}"


def remove_stale_temporaries(directory: Path) -> None:
    """Removes what killed runs left in `directory`: temporaries of processes that are gone
    (those of a live process, another run maybe, stay)."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        parts = name.rsplit(".", 3)
        if not (name.startswith(".") and len(parts) == 4 and parts[3] == TEMPORARY_SUFFIX[1:]):
            continue
        if not (parts[1].isdigit() and parts[2].isdigit()):
            continue
        try:
            os.kill(int(parts[1]), 0)
            continue  # still running
        except ProcessLookupError:
            pass
        except (PermissionError, OverflowError):
            continue  # someone else's live process
        try:
            os.unlink(directory / name)
        except OSError:
            pass


def _open_temporary(job: Job) -> Path:
    """An empty file beside the output, with the output's permissions; renamed over it at the end,
    so a failure leaves nothing."""
    for attempt in range(100):
        tmp = temporary_name(job.write_to, os.getpid(), attempt)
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


def enhance_file(
    job: Job, model: Any, level: float, on_progress: Callable[[int], None] | None = None
) -> tuple[int, float]:
    """Enhances one planned file in blocks, into a temporary renamed over the output when
    complete. Returns the frames written and the seconds spent in the enhancer; `on_progress`
    gets the frames done so far."""
    import soundfile as sf
    import zor_sdk

    info = job.info
    tmp = _open_temporary(job)
    done = False
    spent = 0.0
    frames = 0
    try:
        with open_input(job.source) as src:
            try:
                dst = sf.SoundFile(
                    tmp, "w", info.samplerate, info.channels, job.out_subtype, format=job.out_format
                )
            except (RuntimeError, OSError, ValueError) as exc:
                raise CliError(
                    f"cannot write {job.target} as {job.out_format} {job.out_subtype} at "
                    f"{info.samplerate} Hz: {_message(exc)}"
                ) from None
            with dst:
                # Float WAV and AIFF would get a PEAK chunk stamped with the time of writing:
                # without it the same input always gives the same bytes.
                sf._snd.sf_command(dst._file, _SFC_SET_ADD_PEAK_CHUNK, sf._ffi.NULL, 0)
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
                for chunk in read_blocks(src, CHUNK_FRAMES, refuse_non_finite=job.source):
                    frames += len(chunk)
                    t0 = time.perf_counter()
                    out = enhancer.process(chunk)
                    spent += time.perf_counter() - t0
                    dst.write(out)
                    if on_progress is not None:
                        on_progress(frames)
                t0 = time.perf_counter()
                dst.write(enhancer.flush())
                spent += time.perf_counter() - t0
        os.replace(tmp, job.write_to)
        done = True
    finally:
        if not done:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
    return frames, spent
