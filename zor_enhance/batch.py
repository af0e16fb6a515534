"""Many files at once: `enhance_files`, which `zor-enhance IN... -o DIR` runs.

Inputs are files, folders (searched recursively for audio files) and glob patterns; each output
goes under the output folder at its input's place relative to what was named. Files are shared
among worker processes, each with its own processors on one engine thread, most work first. An
output is written to a hidden temporary beside it and renamed when complete, so an output that
exists is finished: a second run skips it (unless `overwrite`), and a run that was killed
continues where it stopped. A file that fails is reported with its reason and the others go on.
"""

from __future__ import annotations

import json
import numbers
import os
import signal
import socket
import subprocess
import sys
import time
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from pathlib import Path, PurePath
from typing import Any

from ._audio_files import (
    FORMATS,
    CliError,
    Job,
    Progress,
    _message,
    enhance_file,
    inspect_input,
    load_model,
    model_errors,
    model_path,
    plan_output,
    remove_stale_temporaries,
)

__all__ = ["BatchError", "FileResult", "enhance_files", "find_inputs"]

AUDIO_EXTENSIONS: frozenset[str] = frozenset(FORMATS)
PROGRESS_MIN_SECONDS = 10.0
# Environment of a worker: its processors run on the calling thread, and nothing else in it
# should start a pool of its own beside the other workers.
WORKER_ENV = {
    "ZOR_NUM_THREADS": "1",
    "ZOR_NUM_RUNTIME_THREADS": "1",
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
}


class BatchError(ValueError):
    """BatchError(message)
    --

    The batch as a whole cannot start: no output folder, two inputs for one output, a bad
    model or option. Failures of single files are results, not this."""


@dataclass(frozen=True)
class FileResult:
    """FileResult(input, output, status, seconds=0.0, elapsed=0.0, error=None)
    --

    What became of one input: `status` is "enhanced", "skipped" (its output was already
    there) or "failed" (`error` says why, in one line). `seconds` is the input's length in
    seconds of audio; `elapsed` the wall-clock seconds its enhancement took."""

    input: str
    output: str | None
    status: str
    seconds: float = 0.0
    elapsed: float = 0.0
    error: str | None = None


def _has_magic(text: str) -> bool:
    return any(c in text for c in "*?[")


def _is_audio(name: str) -> bool:
    return not name.startswith(".") and os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS


def _walk(folder: str, prefix: PurePath, skip: set[str]) -> list[tuple[str, PurePath]]:
    """Audio files below `folder`, sorted, without hidden names and without the output folder
    (which may lie inside an input folder)."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(
            d
            for d in dirs
            if not d.startswith(".") and os.path.realpath(os.path.join(root, d)) not in skip
        )
        rel = PurePath(os.path.relpath(root, folder))
        for name in sorted(files):
            if _is_audio(name):
                found.append((os.path.join(root, name), prefix / rel / name))
    return found


def _glob_base(pattern: str) -> str:
    """The leading part of a pattern without wildcards: outputs keep the layout below it."""
    parts = PurePath(pattern).parts
    fixed = []
    for part in parts[:-1]:
        if _has_magic(part):
            break
        fixed.append(part)
    return str(PurePath(*fixed)) if fixed else "."


def find_inputs(
    inputs: Iterable[str | os.PathLike[str]], out_dir: str | os.PathLike[str]
) -> list[tuple[str, PurePath] | FileResult]:
    """find_inputs(inputs, out_dir)
    --

    The files `inputs` name, each with its output's path relative to `out_dir`, in order; an
    input that names no audio file is a failed `FileResult` in its place."""
    import glob

    skip = {os.path.realpath(out_dir)}
    found: list[tuple[str, PurePath] | FileResult] = []
    for item in inputs:
        spec = os.fspath(item)
        if os.path.isdir(spec):
            entries = _walk(spec, PurePath(), skip)
            why = "no audio files in this folder"
        elif not os.path.lexists(spec) and _has_magic(spec):
            base = _glob_base(spec)
            entries = []
            for match in sorted(glob.glob(spec, recursive=True)):
                rel = PurePath(os.path.relpath(match, base))
                if os.path.isdir(match):
                    if os.path.realpath(match) not in skip:
                        entries += _walk(match, rel, skip)
                elif _is_audio(os.path.basename(match)):
                    entries.append((match, rel))
            why = "the pattern matches no audio file"
        else:
            entries = [(spec, PurePath(os.path.basename(spec)))]  # read, or fail, as named
            why = ""
        found += entries or [FileResult(spec, None, "failed", error=f"{spec}: {why}")]
    # The same file named twice (a file and a pattern that matches it) is done once; two files
    # for one output are refused before anything runs.
    unique: dict[PurePath, str] = {}
    kept: list[tuple[str, PurePath] | FileResult] = []
    for entry in found:
        if isinstance(entry, FileResult):
            kept.append(entry)
            continue
        source, rel = entry
        if rel in unique:
            if os.path.realpath(unique[rel]) == os.path.realpath(source):
                continue
            raise BatchError(
                f"{unique[rel]} and {source} would both be written to {Path(out_dir) / rel}"
            )
        unique[rel] = source
        kept.append((source, rel))
    return kept


def _is_finished(target: Path, info: Any) -> bool:
    """Whether `target` is a finished output of an input like `info`: only complete outputs are
    ever renamed into place, so one that reads with the input's rate and channels is done."""
    import stat

    import soundfile as sf

    try:
        if not stat.S_ISREG(os.stat(target).st_mode):  # never read a FIFO or a device
            return False
        out = sf.info(str(target))
    except (RuntimeError, OSError):
        return False
    # Lossy containers may round the length to their frames.
    length_kept = out.format in ("OGG", "MP3") or out.frames == info.frames
    return out.samplerate == info.samplerate and out.channels == info.channels and length_kept


def _plan(source: str, rel: PurePath, out_dir: Path, overwrite: bool) -> Job | FileResult:
    target = out_dir / rel
    try:
        info = inspect_input(source)
        seconds = info.frames / info.samplerate if info.frames > 0 else 0.0
        if os.path.exists(target) and os.path.samefile(target, source):
            raise CliError(f"{target} is the input file")
        if not overwrite and _is_finished(target, info):
            return FileResult(source, str(target), "skipped", seconds)
        try:
            target.parent.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise CliError(f"cannot write {target}: {_message(exc)}") from None
        return plan_output(source, str(target), info, in_place=False)
    except CliError as exc:
        return FileResult(source, str(target), "failed", error=str(exc))


def _seconds(job: Job) -> float:
    return max(job.info.frames, 0) / job.info.samplerate


def _work(job: Job) -> float:
    """What a file costs a worker, for dealing the largest first: a processor per channel, each
    running the model's frames, whose count follows the length whatever the rate (a 48 kHz
    stereo file takes a little more than twice a 16 kHz mono one of the same length)."""
    return _seconds(job) * job.info.channels


def _file_error(exc: BaseException, source: str) -> str:
    """One line that names the file: our own messages do, anything unforeseen gets its name."""
    if isinstance(exc, CliError):
        return str(exc)
    return f"{source}: {type(exc).__name__}: {_message(exc)}".splitlines()[0]


class _Tracker:
    """Collects the outcome of each job and drives the one progress bar of the batch."""

    def __init__(self, jobs: list[Job], progress: bool) -> None:
        self.jobs = jobs
        self.results: dict[int, FileResult] = {}
        self.partial: dict[int, float] = {}
        self.finished_seconds = 0.0
        # The costliest files run first, so the time left is judged by the work done (seconds
        # times channels), not by the audio seconds the bar shows.
        self.finished_work = 0.0
        self.total_work = sum(_work(j) for j in jobs)
        total = sum(_seconds(j) for j in jobs)
        self.bar = Progress(total, progress, PROGRESS_MIN_SECONDS, eta=True)

    def progress(self, index: int, frames: int) -> None:
        self.partial[index] = frames / self.jobs[index].info.samplerate
        self._show()

    def done(self, index: int, elapsed: float, error: str | None = None) -> None:
        job = self.jobs[index]
        self.partial.pop(index, None)
        self.finished_seconds += _seconds(job)
        self.finished_work += _work(job)
        status = "failed" if error else "enhanced"
        self.results[index] = FileResult(
            job.source, job.target, status, _seconds(job), elapsed, error
        )
        self._show()

    def _show(self) -> None:
        done = self.finished_seconds + sum(self.partial.values())
        work = self.finished_work + sum(
            s * self.jobs[i].info.channels for i, s in self.partial.items()
        )
        share = work / self.total_work if self.total_work > 0 else None
        self.bar.update(done, (len(self.results), len(self.jobs)), share)


def _run_here(jobs: list[Job], order: list[int], model: Any, level: float, track: _Tracker):
    for index in order:
        t0 = time.monotonic()
        try:
            job = jobs[index]

            def show(frames: int, i: int = index) -> None:
                track.progress(i, frames)

            enhance_file(job, model, level, show)
        except Exception as exc:  # one file's failure, whatever it is, is that file's alone
            track.done(index, time.monotonic() - t0, _file_error(exc, jobs[index].source))
        else:
            track.done(index, time.monotonic() - t0)


# Ctrl-C reaches the whole process group: a worker ignores it from its first line, the parent
# decides and tells the workers.
_WORKER_CODE = (
    "import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "
    "import json, sys; sys.path[:] = json.loads(sys.argv[2]); "
    "from zor_enhance.batch import _worker_run; _worker_run(int(sys.argv[1]))"
)


class _Worker:
    """A process that enhances the files it is sent, one at a time, over a socket pair."""

    def __init__(self, model_file: str | None, level: float) -> None:
        ours, theirs = socket.socketpair()
        env = dict(os.environ, **WORKER_ENV)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _WORKER_CODE, str(theirs.fileno()), json.dumps(sys.path)],
            pass_fds=[theirs.fileno()],
            env=env,
            stdin=subprocess.DEVNULL,
        )
        theirs.close()
        self.conn = Connection(ours.detach())
        self.conn.send((model_file, level))
        self.index: int | None = None
        self.started = 0.0
        self.finishing = False

    def give(self, index: int, job: Job) -> None:
        self.index, self.started = index, time.monotonic()
        self.conn.send((index, job))

    def finish(self) -> None:
        """Tells the worker there is nothing more to do, without waiting: one that runs out of
        files exits while the others still work, instead of after them."""
        self.index = None
        if not self.finishing:
            self.finishing = True
            try:
                self.conn.send(None)
            except OSError:
                pass

    def stop(self, force: bool = False) -> None:
        try:
            if force:
                self.proc.send_signal(signal.SIGTERM)
            else:
                self.finish()
        except (OSError, ProcessLookupError):
            pass
        # The socket reads as ended once the process is gone, which wakes this at once, where
        # Popen.wait with a time limit polls in naps of up to 50 ms.
        deadline = time.monotonic() + 30
        try:
            self.conn.poll(30)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.conn.close()


def _ended(proc: subprocess.Popen) -> str:
    code = proc.wait()
    if code < 0:
        return f"the worker process was killed by signal {-code} ({signal.Signals(-code).name})"
    return f"the worker process ended with status {code}"


def _run_workers(
    jobs: list[Job],
    order: list[int],
    model_file: str | None,
    level: float,
    pool: list[_Worker],
    track: _Tracker,
) -> None:
    """Deals the jobs in `order` to the workers of `pool` (started, idle), each getting the next
    when done; stops them at the end. A worker lost inside a file is replaced in `pool`."""
    queue = deque(order)

    def feed(w: _Worker) -> None:
        if queue:
            i = queue.popleft()
            w.give(i, jobs[i])
        else:
            w.finish()

    for w in list(pool):
        feed(w)
    while any(w.index is not None for w in pool):
        busy: dict[Any, _Worker] = {w.conn: w for w in pool if w.index is not None}
        for ready in wait(list(busy)):
            w = busy[ready]
            index = w.index
            assert index is not None
            try:
                message = w.conn.recv()
            except (EOFError, OSError):
                # The process died inside a file (the engine aborted, the OOM killer, a
                # signal): that file fails, a new worker takes the rest.
                lost = f"{jobs[index].source}: {_ended(w.proc)}"
                track.done(index, time.monotonic() - w.started, lost)
                remove_stale_temporaries(jobs[index].write_to.parent)  # what it left
                w.conn.close()
                pool.remove(w)
                if queue:
                    pool.append(_Worker(model_file, level))
                    feed(pool[-1])
                continue
            kind, value = message
            if kind == "progress":
                track.progress(index, value)
            elif kind == "setup-failed":
                raise BatchError(value)
            else:
                track.done(index, time.monotonic() - w.started, value)
                feed(w)
    for w in pool:  # all of them told before waiting for any
        w.finish()
    for w in pool:
        w.stop()


def _worker_main(fd: int) -> None:
    """A worker: loads the model once, then enhances the files it is sent until told to stop or
    its parent is gone (the socket closes)."""
    conn = Connection(fd)

    def stop(signum: int, frame: Any) -> None:
        raise SystemExit(128 + signum)  # unwinds through the file's cleanup

    signal.signal(signal.SIGTERM, stop)
    try:
        model_file, level = conn.recv()
        try:
            model = load_model(model_file, lambda text: None)
        except model_errors() as exc:
            conn.send(("setup-failed", f"cannot load model {model_file}: {_message(exc)}"))
            return
        while True:
            task = conn.recv()
            if task is None:
                return
            index, job = task
            try:
                enhance_file(job, model, level, lambda frames: conn.send(("progress", frames)))
            except (EOFError, BrokenPipeError, ConnectionResetError):
                return  # the parent is gone; the partial output was removed on the way out
            except Exception as exc:
                conn.send(("done", _file_error(exc, job.source)))
            else:
                conn.send(("done", None))
    except (EOFError, BrokenPipeError, ConnectionResetError):
        return


def _worker_run(fd: int) -> None:
    """The worker's process: `_worker_main`, then out without tearing the interpreter down
    (some 50 ms of freeing modules, which the batch's end would wait for). Its files are closed
    and renamed by then; the exit handlers still run."""
    import atexit

    _worker_main(fd)
    sys.stdout.flush()
    sys.stderr.flush()
    atexit._run_exitfuncs()
    os._exit(0)


def _usable_cores() -> int:
    """The processors this process may run on."""
    return len(os.sched_getaffinity(0))


def enhance_files(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    jobs: int | None = None,
    level: float = 1.0,
    model: Any = None,
    overwrite: bool = False,
    progress: bool = False,
    say: Callable[[str], None] | None = None,
) -> list[FileResult]:
    """enhance_files(inputs, out_dir, *, jobs=None, level=1.0, model=None, overwrite=False, progress=False, say=None)
    --

    Enhances audio files into `out_dir` and returns one `FileResult` per input file, in the
    order the inputs name them.

    `inputs` are files, folders (searched recursively for audio files by extension; hidden
    names and `out_dir` itself are left out) and glob patterns (`**` included); each output
    lies under `out_dir` at its input's path relative to the folder or the pattern's fixed
    part, with the input's name and container. `out_dir` must exist; folders below it are made.
    `jobs` worker processes share the files (default: the usable cores; 1 runs here, in this
    process), each with its own processors on one engine thread. `model` is None (the bundled
    model), a model file or a model id to download; with `jobs` 1 also a `zor_sdk.Model`.
    Outputs that already exist as finished files are skipped unless `overwrite`. `progress`
    shows one bar for the batch on standard error; `say` gets notes such as a model download.

    Raises BatchError (a ValueError) when the batch cannot start: `out_dir` missing, two inputs
    for one output, a bad model. A file that fails is a failed result, never an exception.
    """
    import zor_sdk

    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if not isinstance(level, numbers.Real) or not 0.0 <= level <= 1.0:
        raise BatchError(f"level must lie in 0..1, got {level!r}")
    if jobs is None:
        jobs = _usable_cores()
    if isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral) or jobs < 1:
        raise BatchError(f"jobs must be a whole number of 1 or more, got {jobs!r}")
    out = Path(out_dir)
    if not out.is_dir():
        raise BatchError(f"output directory {out_dir} does not exist")
    say = say or (lambda text: None)

    # The model is loaded here first, so that a bad one stops the batch before any file.
    model_file: str | None = None
    try:
        if isinstance(model, zor_sdk.Model):
            if jobs > 1:
                raise BatchError(
                    "a zor_sdk.Model cannot be sent to worker processes; with jobs > 1 pass "
                    "a model file, a model id or None"
                )
            loaded = model
        else:
            if model is not None:
                model_file = str(model_path(os.fspath(model), say))
            loaded = load_model(model_file, say)
    except CliError as exc:
        raise BatchError(str(exc)) from None
    except model_errors() as exc:
        raise BatchError(f"cannot load model {model}: {_message(exc)}") from None

    found = find_inputs(inputs, out)
    # What a killed run was writing is removed once per folder, not once per file.
    for folder in {(out / e[1]).parent for e in found if not isinstance(e, FileResult)}:
        remove_stale_temporaries(folder)
    planned: list[Job | FileResult] = []
    todo: list[Job] = []
    pool: list[_Worker] = []
    track: _Tracker | None = None
    try:
        for e in found:
            p = e if isinstance(e, FileResult) else _plan(e[0], e[1], out, overwrite)
            planned.append(p)
            if isinstance(p, Job):
                todo.append(p)
                # Workers start as soon as two files are to be done, while the rest is planned
                # (a header read and an output checked per file: seconds on a large corpus).
                while jobs > 1 and len(todo) > 1 and len(pool) < min(jobs, len(todo)):
                    pool.append(_Worker(model_file, float(level)))
        track = _Tracker(todo, progress)
        # The most work first, ties in the inputs' order, so that the run ends on small files.
        order = sorted(range(len(todo)), key=lambda i: -_work(todo[i]))
        if pool:
            _run_workers(todo, order, model_file, float(level), pool, track)
        else:
            _run_here(todo, order, loaded, float(level), track)
    except BaseException:
        for w in pool:
            w.stop(force=True)
        raise
    finally:
        if track is not None:
            track.bar.close()
    assert track is not None
    results = []
    n = 0
    for p in planned:
        if isinstance(p, Job):
            results.append(track.results[n])
            n += 1
        else:
            results.append(p)
    return results
