"""zor-enhance IN... -o DIR and zor_enhance.enhance_files: many files, worker processes, resume."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path, PurePath

import numpy as np
import pytest
import soundfile as sf
from test_cli import child_env, speech_like, wav_bytes

import zor_enhance
from zor_enhance import batch, cli

# Mixed rates, channel counts, containers and sample formats, in nested folders.
CORPUS = [
    ("a.wav", 16000, 1, "WAV", "PCM_16", 1.7),
    ("talks/b.flac", 48000, 2, "FLAC", "PCM_24", 2.3),
    ("talks/c.wav", 8000, 1, "WAV", "FLOAT", 0.9),
    ("talks/deep/d.wav", 44100, 3, "WAVEX", "PCM_24", 1.1),
    ("e.mp3", 22050, 2, "MP3", "MPEG_LAYER_III", 1.4),  # Ogg streams get a random serial
]


def write_corpus(root, scale=1.0):
    for i, (name, rate, channels, fmt, subtype, seconds) in enumerate(CORPUS):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(
            path, speech_like(rate, seconds * scale, channels, seed=i), rate, subtype, format=fmt
        )
    return sorted(p.relative_to(root) for p in root.rglob("*") if p.is_file())


def per_file(root, names, out):
    """The reference: one `zor-enhance IN OUT` run per file."""
    for name in names:
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        assert cli.main([str(root / name), str(out / name), "-q"]) == 0
    return {name: (out / name).read_bytes() for name in names}


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    names = write_corpus(root / "in")
    ref = root / "ref"
    return root / "in", names, per_file(root / "in", names, ref)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_batch_equals_per_file_runs_byte_for_byte(tmp_path, corpus, capsys, jobs):
    root, names, expected = corpus
    out = tmp_path / "out"
    out.mkdir()
    assert cli.main([str(root), "-o", str(out), "--jobs", jobs]) == 0
    assert {n: (out / n).read_bytes() for n in names} == expected
    assert tree(out) == sorted({str(p) for n in names for p in [n, *n.parents] if str(p) != "."})
    summary = capsys.readouterr().err.splitlines()[-1]
    assert (
        summary.startswith("zor-enhance: 5 files: 5 enhanced; ") and "real-time factor" in summary
    )
    # Run again: everything is there, nothing is redone; --overwrite does it all again.
    before = {n: (out / n).stat().st_mtime_ns for n in names}
    results = zor_enhance.enhance_files([root], out, jobs=int(jobs))
    assert [(r.status, Path(r.output).relative_to(out)) for r in results] == [
        ("skipped", n) for n in names
    ]
    assert {n: (out / n).stat().st_mtime_ns for n in names} == before
    if jobs == "1":  # what --overwrite changes does not depend on the workers
        results = zor_enhance.enhance_files([root], out, jobs=1, overwrite=True)
        assert {r.status for r in results} == {"enhanced"}
        assert {n: (out / n).read_bytes() for n in names} == expected


@pytest.mark.parametrize("jobs", [1, 2])
def test_results_keep_the_order_named_whatever_order_the_files_run_in(tmp_path, corpus, jobs):
    root, names, expected = corpus
    # Named from the least work to the most (seconds times channels), with a missing file among
    # them: the batch runs them the other way round, b.flac first and c.wav last.
    work = {n: sf.info(root / n).duration * sf.info(root / n).channels for n in names}
    named = sorted(names, key=work.get)
    assert [n.name for n in named] == ["c.wav", "a.wav", "e.mp3", "d.wav", "b.flac"]
    inputs = [str(root / n) for n in named]
    inputs.insert(2, str(root / "missing.wav"))
    results = zor_enhance.enhance_files(inputs, tmp_path, jobs=jobs)
    assert [r.input for r in results] == inputs
    assert [r.status for r in results] == ["enhanced"] * 2 + ["failed"] + ["enhanced"] * 3
    for r, n in zip(results[:2] + results[3:], named):
        assert r.output == str(tmp_path / n.name)
        assert r.seconds == pytest.approx(sf.info(root / n).duration)
        assert Path(r.output).read_bytes() == expected[n], n


def test_inputs_are_found_by_folder_pattern_and_name(tmp_path, monkeypatch):
    for name in [
        "set/x.wav",
        "set/sub/y.FLAC",
        "set/.hidden.wav",
        "set/.cache/z.wav",
        "set/empty/",
        "set/notes.txt",
        "set/out/old.wav",  # the output folder inside an input folder is never an input
        "loose/one.wav",
        "loose/two.mp3",
    ]:
        if name.endswith("/"):
            (tmp_path / name).mkdir(parents=True)
        else:
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    out = "set/out"

    def found(*inputs):
        return [
            (e.status, e.error) if isinstance(e, batch.FileResult) else (e[0], str(e[1]))
            for e in batch.find_inputs(inputs, out)
        ]

    assert found("set") == [("set/x.wav", "x.wav"), ("set/sub/y.FLAC", "sub/y.FLAC")]
    assert found("loose/*.wav", "set/*") == [
        ("loose/one.wav", "one.wav"),
        ("set/sub/y.FLAC", "sub/y.FLAC"),
        ("set/x.wav", "x.wav"),
    ]
    assert found("**/*.mp3", "set/notes.txt") == [
        ("loose/two.mp3", "loose/two.mp3"),
        ("set/notes.txt", "notes.txt"),  # named, so tried (and refused when read)
    ]
    # The same file twice is done once; two files for one output refuse the batch.
    assert found("set/x.wav", "set/*.wav") == [("set/x.wav", "x.wav")]
    Path("loose/x.wav").write_bytes(b"")
    with pytest.raises(batch.BatchError, match="set/x.wav and loose/x.wav would both be written"):
        batch.find_inputs(["set", "loose/x.wav"], out)
    assert found("none*/*.wav", "set/empty") == [
        ("failed", "none*/*.wav: the pattern matches no audio file"),
        ("failed", "set/empty: no audio files in this folder"),
    ]


def test_a_bad_file_fails_alone_with_its_reason(tmp_path, capsys):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    for i in range(3):
        sf.write(src / f"good{i}.wav", speech_like(16000, 0.5 + i, 1, seed=i), 16000)
    (src / "corrupt.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunk")
    nan = speech_like(16000, 9.0, 1, seed=7)
    nan[100000] = np.nan  # found in the second block, after the first was written
    sf.write(src / "nan.wav", nan, 16000, subtype="FLOAT")
    (out / "taken.wav").mkdir()  # an output path that is a folder is never replaced
    sf.write(src / "taken.wav", speech_like(16000, 0.5, 1), 16000)
    assert cli.main([str(src), "-o", str(out), "-j", "2", "-q"]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert errors[0].startswith(f"zor-enhance: error: cannot read {src}/corrupt.wav: ")
    assert errors[1:] == [
        f"zor-enhance: error: {src}/nan.wav: non-finite sample (NaN or infinity) at frame 100000",
        f"zor-enhance: error: cannot write {out}/taken.wav: it exists and is not a regular file",
    ]
    assert tree(out) == ["good0.wav", "good1.wav", "good2.wav", "taken.wav"]
    for i in range(3):
        assert sf.info(out / f"good{i}.wav").frames == sf.info(src / f"good{i}.wav").frames


def test_the_batch_refuses_to_start_on_what_concerns_every_file(tmp_path):
    (tmp_path / "a.wav").write_bytes(wav_bytes())
    cases = [
        ({"out_dir": tmp_path / "missing"}, "output directory .*missing does not exist"),
        ({"model": tmp_path / "none.zormodel"}, "none.zormodel does not exist"),
        ({"model": zor_enhance.load_default_model(), "jobs": 2}, "cannot be sent to worker"),
        ({"jobs": 0}, "jobs must be a whole number of 1 or more, got 0"),
        ({"level": 1.5}, r"level must lie in 0..1, got 1.5"),
    ]
    for kwargs, message in cases:
        kwargs = {"out_dir": tmp_path, **kwargs}
        with pytest.raises(batch.BatchError, match=message):
            zor_enhance.enhance_files([tmp_path / "a.wav"], **kwargs)


def children(pid):
    return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def progress_lines(proc):
    """Yields (done, total) files from the batch's progress lines as they come."""
    for line in proc.stderr:
        if "files" in line:
            done, total = line.split(", ")[1].split()[0].split("/")
            yield int(done), int(total)


def start_batch(tmp_path, count, jobs, **popen):
    """`count` 8-second 48 kHz stereo files, each in a folder of its own, and a zor-enhance
    batch over them, started."""
    src, out = tmp_path / "in", tmp_path / "out"
    out.mkdir()
    names = [PurePath(f"part{i}/{i}.wav") for i in range(count)]
    for i, name in enumerate(names):
        (src / name).parent.mkdir(parents=True)
        sf.write(src / name, speech_like(48000, 8.0, 2, seed=i), 48000, "PCM_16")
    proc = subprocess.Popen(
        [sys.executable, "-m", "zor_enhance", str(src), "-o", str(out), "--jobs", str(jobs)],
        env=child_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        **popen,
    )
    return src, out, names, proc


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_killed_run_continues_where_it_stopped(tmp_path, jobs):
    src, out, names, proc = start_batch(tmp_path, 6, jobs)
    ref = tmp_path / "ref"
    workers = []
    try:
        # SIGKILL once some files are finished and some are not: nothing gets to clean up.
        for done, total in progress_lines(proc):
            if 0 < done < total:
                workers = children(proc.pid)
                proc.kill()
                break
    finally:
        proc.kill()
        proc.wait(timeout=60)
    assert proc.returncode == -signal.SIGKILL
    assert len(workers) == (0 if jobs == "1" else 2)
    finished = {p.relative_to(out) for p in out.rglob("*.wav")}
    assert 0 < len(finished) < len(names)
    # Workers notice at their next block that the parent is gone, and stop.
    deadline = time.monotonic() + 30
    while any(Path(f"/proc/{pid}").exists() for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(Path(f"/proc/{pid}").exists() for pid in workers)
    # What a dead process was writing goes; what a live one writes stays.
    done = sorted(finished)[0]
    dead = out / done.parent / f".{done.name}.{proc.pid}.0.part"
    live = out / done.parent / f".{done.name}.{os.getpid()}.0.part"
    dead.write_bytes(b"partial")
    live.write_bytes(b"partial")
    results = zor_enhance.enhance_files(src, out, jobs=int(jobs))
    assert live.exists() and not dead.exists()
    live.unlink()
    assert {Path(r.output).relative_to(out) for r in results if r.status == "skipped"} == finished
    assert {r.status for r in results} == {"skipped", "enhanced"}
    expected = per_file(src, names, ref)
    assert {n: (out / n).read_bytes() for n in names} == expected
    assert [p for p in out.rglob("*") if p.is_file() and p.suffix != ".wav"] == []


@pytest.mark.parametrize(
    "signum,kill,code,last",
    [
        # Ctrl-C: a terminal signals the whole process group.
        (signal.SIGINT, os.killpg, 130, "zor-enhance: interrupted"),
        # kill, timeout or a service manager: the parent alone.
        (signal.SIGTERM, os.kill, 143, "zor-enhance: terminated"),
    ],
)
def test_a_stopped_run_stops_its_workers_and_leaves_no_partial_file(
    tmp_path, signum, kill, code, last
):
    _, out, _, proc = start_batch(tmp_path, 4, 2, start_new_session=True)
    try:
        first = proc.stderr.readline()  # the batch is under way, in both workers
        workers = children(proc.pid)
        kill(proc.pid, signum)
        rest = proc.stderr.read()
        assert proc.wait(timeout=60) == code
    finally:
        proc.kill()
    assert first.strip().startswith("0%") and len(workers) == 2, first
    assert rest.splitlines()[-1] == last and "Traceback" not in rest, rest
    assert not any(Path(f"/proc/{pid}").exists() for pid in workers)
    assert [p for p in out.rglob("*") if p.is_file() and p.suffix != ".wav"] == []


def test_a_worker_that_dies_fails_its_file_only(tmp_path):
    src, out, _, proc = start_batch(tmp_path, 4, 2)
    try:
        assert proc.stderr.readline().strip().startswith("0%")
        os.kill(children(proc.pid)[0], signal.SIGKILL)  # as the OOM killer would
        rest = proc.stderr.read()
        assert proc.wait(timeout=120) == 1, rest
    finally:
        proc.kill()
    errors = [line for line in rest.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].startswith(f"zor-enhance: error: {src}/part"), rest
    assert errors[0].endswith(".wav: the worker process was killed by signal 9 (SIGKILL)"), rest
    assert "4 files: 3 enhanced, 1 failed" in rest
    # The others are written, nothing is left of the lost one.
    assert len([p for p in out.rglob("*") if p.is_file()]) == 3
