import os
import signal
import stat
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R
from zor_enhance import cli


@pytest.fixture(scope="module")
def passthrough(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "pt48.zormodel"
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480))), path)
    return path


def speech_like(rate, seconds, channels, seed=0):
    """Noise shaped below 4 kHz, so a passthrough at any rate from 8 kHz keeps all of it."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    x = rng.standard_normal((n, channels))
    spec = np.fft.rfft(x, axis=0)
    spec[np.fft.rfftfreq(n, 1 / rate) > 3500] = 0
    y = np.fft.irfft(spec, n, axis=0)
    return (0.2 * y / np.abs(y).max()).astype(np.float32)


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))


def lag(out, ref):
    corr = np.correlate(out, ref, "full")
    return int(np.argmax(corr)) - (len(ref) - 1)


@pytest.mark.parametrize(
    "rate,channels,fmt,subtype,ext",
    [
        (16000, 1, "WAV", "PCM_16", ".wav"),
        (48000, 2, "WAV", "FLOAT", ".wav"),
        (44100, 2, "FLAC", "PCM_24", ".flac"),
        (8000, 1, "WAV", "PCM_32", ".wav"),
        (22050, 3, "WAVEX", "PCM_24", ".wav"),
    ],
)
def test_round_trip_keeps_format_length_and_alignment(
    tmp_path, passthrough, rate, channels, fmt, subtype, ext
):
    audio = speech_like(rate, 1.3, channels)
    src, dst = tmp_path / f"in{ext}", tmp_path / f"out{ext}"
    sf.write(src, audio, rate, subtype=subtype, format=fmt)
    assert cli.main([str(src), str(dst), "--model", str(passthrough), "-q"]) == 0
    stored, _ = sf.read(src, dtype="float32", always_2d=True)
    out, out_rate = sf.read(dst, dtype="float32", always_2d=True)
    info = sf.info(dst)
    assert (out.shape, out_rate, info.format, info.subtype) == (stored.shape, rate, fmt, subtype)
    for c in range(channels):
        assert lag(out[:, c], stored[:, c]) == 0
    # A passthrough reproduces the band-limited input; the tail is flushed, not cut.
    np.testing.assert_allclose(out, stored, atol=2e-3)


def wav_bytes(rate=16000, bits=16, tag=1, channels=1, frames=100, payload=None, mask=None):
    """A WAV file by hand, for headers soundfile would not write: plain, or extensible with a
    channel mask."""
    align = channels * bits // 8
    payload = bytes(frames * align) if payload is None else payload
    if mask is None:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    else:
        guid = struct.pack("<H", tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt = (
            struct.pack(
                "<HHIIHHHHI", 0xFFFE, channels, rate, rate * align, align, bits, 22, bits, mask
            )
            + guid
        )
    body = (
        b"WAVE"
        + b"fmt "
        + struct.pack("<I", len(fmt))
        + fmt
        + b"data"
        + struct.pack("<I", len(payload))
        + payload
    )
    return b"RIFF" + struct.pack("<I", len(body)) + body


def channel_mask(data):
    """(format tag, channel mask) of a WAV file's format chunk."""
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos : pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if chunk == b"fmt ":
            tag = struct.unpack_from("<H", data, pos + 8)[0]
            return tag, (struct.unpack_from("<I", data, pos + 8 + 20)[0] if tag == 0xFFFE else None)
        pos += 8 + size + (size & 1)
    raise AssertionError("no format chunk")


def test_extensible_header_and_channel_mask_are_kept(tmp_path, passthrough):
    # 5.1 without the low-frequency channel's neighbour order a plain header would imply.
    mask = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x200
    audio = (speech_like(48000, 0.5, 6) * 32767).astype("<i2")
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    src.write_bytes(wav_bytes(48000, 16, 1, 6, payload=audio.tobytes(), mask=mask))
    assert cli.main([str(src), str(dst), "--model", str(passthrough), "-q"]) == 0
    assert channel_mask(dst.read_bytes()) == (0xFFFE, mask)
    assert sf.info(dst).frames == len(audio)


def test_output_format_follows_the_extension(tmp_path, passthrough):
    audio = speech_like(16000, 0.7, 1)
    src = tmp_path / "in.wav"
    sf.write(src, audio, 16000, subtype="PCM_16")
    for name, fmt in [("o.flac", "FLAC"), ("o.ogg", "OGG"), ("o.aiff", "AIFF")]:
        assert cli.main([str(src), str(tmp_path / name), "--model", str(passthrough), "-q"]) == 0
        info = sf.info(tmp_path / name)
        assert info.format == fmt, name
    # Lossless containers keep every frame; the lossy one at least the length.
    assert sf.info(tmp_path / "o.flac").frames == len(audio)
    assert sf.info(tmp_path / "o.ogg").frames == len(audio)


def test_level_zero_returns_the_input(tmp_path):
    # With the default model at level 0 the dry path alone is heard, delay removed.
    audio = speech_like(16000, 1.0, 1, seed=3)
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(src, audio, 16000, subtype="FLOAT")
    assert cli.main([str(src), str(dst), "--level", "0", "-q"]) == 0
    np.testing.assert_allclose(sf.read(dst, dtype="float32")[0], audio[:, 0], atol=1e-6)


def nan_wav():
    x = np.array([0.0, 0.1, np.nan, 0.2] * 25, "<f4")
    return wav_bytes(bits=32, tag=3, payload=x.tobytes())


ERROR_CASES = [
    (None, [], "cannot read in.wav: no such file"),
    (b"not an audio file at all", [], "cannot read in.wav"),
    (wav_bytes(rate=7999), [], "sample rate 7999 Hz is not supported"),
    (wav_bytes(rate=192001), [], "sample rate 192001 Hz is not supported"),
    (wav_bytes(channels=1000, frames=2), [], "1000 channels is more than the 64 supported"),
    (wav_bytes(channels=65535, bits=8, frames=0), [], "cannot read in.wav"),
    (nan_wav(), [], "non-finite sample (NaN or infinity) at frame 2"),
    (wav_bytes(), ["--model", "missing.zormodel"], "does not exist"),
    (wav_bytes(), ["--model", "broken.zormodel"], "cannot load model"),
    (wav_bytes(), ["--out", "out.xyz"], "unknown output format '.xyz'"),
    (wav_bytes(), ["--out", "nodir/out.wav"], "does not exist"),
    (wav_bytes(), ["--out", "in.wav"], "in.wav is the input file; pass --in-place"),
    (wav_bytes(), ["--out", "sub.wav"], "exists and is not a regular file"),
    (wav_bytes(), ["--out", "fifo.wav"], "exists and is not a regular file"),
    (wav_bytes(), ["--out", "null.wav"], "exists and is not a regular file"),
    (wav_bytes(), ["-o", "nodir"], "output directory nodir does not exist"),
]


@pytest.mark.parametrize("setup,args,message", ERROR_CASES, ids=[c[2] for c in ERROR_CASES])
def test_errors_are_one_line_and_write_nothing(tmp_path, capsys, monkeypatch, setup, args, message):
    monkeypatch.chdir(tmp_path)
    if setup is not None:
        Path("in.wav").write_bytes(setup)
    Path("broken.zormodel").write_bytes(b"ZOR" + bytes(64))
    Path("sub.wav").mkdir()
    os.mkfifo("fifo.wav")
    os.symlink("/dev/null", "null.wav")
    before = {p.name: p.lstat() for p in tmp_path.iterdir()}
    out = ["out.wav"]
    if args[:1] == ["--out"]:
        out, args = [args[1]], args[2:]
    elif args[:1] == ["-o"]:
        out = []
    assert cli.main(["in.wav", *out, *args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zor-enhance: error: ") and err.count("\n") == 1 and message in err, err
    after = {p.name: p.lstat() for p in tmp_path.iterdir()}
    assert after.keys() == before.keys()
    for name, st in before.items():  # nothing replaced: same inode, same kind
        assert (after[name].st_ino, stat.S_IFMT(after[name].st_mode)) == (
            st.st_ino,
            stat.S_IFMT(st.st_mode),
        ), name
    assert os.path.realpath("null.wav") == "/dev/null" and stat.S_ISCHR(
        os.stat("/dev/null").st_mode
    )


@pytest.mark.parametrize(
    "args",
    [
        ["--level", "1.5"],
        ["--level", "nan"],
        ["--level", "loud"],
        ["--in-place", "-o", "."],
        ["extra.wav"],
        ["-o", ".", "--jobs", "0"],
        ["-o", ".", "--jobs", "two"],
        ["-o", ".", "--resume", "--overwrite"],
        ["--jobs", "2"],  # batch options without -o
    ],
)
def test_bad_options_are_usage_errors(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    Path("in.wav").write_bytes(wav_bytes())
    with pytest.raises(SystemExit) as exc:
        cli.main(["in.wav", "out.wav", *args])
    assert exc.value.code == 2
    assert not Path("out.wav").exists()


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_new_files_follow_the_umask_and_replaced_ones_keep_their_mode(tmp_path, passthrough, umask):
    src = tmp_path / "in.wav"
    sf.write(src, speech_like(16000, 0.3, 1), 16000)
    existing = tmp_path / "existing.wav"
    existing.write_bytes(b"old")
    existing.chmod(0o640)
    old = os.umask(umask)
    try:
        for name in ("new.wav", "existing.wav"):
            assert (
                cli.main([str(src), str(tmp_path / name), "--model", str(passthrough), "-q"]) == 0
            )
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.wav").stat().st_mode) == 0o666 & ~umask
    assert stat.S_IMODE(existing.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.wav", "in.wav", "new.wav"]


def test_symlinked_output_is_written_through(tmp_path, passthrough):
    src, target, link = tmp_path / "in.wav", tmp_path / "target.wav", tmp_path / "link.wav"
    sf.write(src, speech_like(16000, 0.3, 1), 16000)
    target.write_bytes(b"old")
    link.symlink_to(target.name)
    assert cli.main([str(src), str(link), "--model", str(passthrough), "-q"]) == 0
    assert link.is_symlink() and sf.info(target).frames == sf.info(src).frames


def test_several_inputs_into_a_directory_and_in_place(tmp_path, passthrough):
    names = ["a.wav", "b.flac"]
    for i, name in enumerate(names):
        sf.write(
            tmp_path / name, speech_like(16000, 0.4 + 0.1 * i, 1, seed=i), 16000, subtype="PCM_16"
        )
    out = tmp_path / "out"
    out.mkdir()
    assert (
        cli.main(
            [*(str(tmp_path / n) for n in names), "-o", str(out), "--model", str(passthrough), "-q"]
        )
        == 0
    )
    for name in names:
        assert sf.info(out / name).frames == sf.info(tmp_path / name).frames
    before = (tmp_path / "a.wav").read_bytes()
    assert (
        cli.main([str(tmp_path / "a.wav"), "--in-place", "-q"]) == 0
    )  # the default model changes it
    after = tmp_path / "a.wav"
    assert after.read_bytes() != before and sf.info(after).frames == sf.info(out / "a.wav").frames
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.wav", "b.flac", "out"]


def test_failed_download_reports_the_message(tmp_path):
    from download_server import ArtifactServer

    src = tmp_path / "in.wav"
    src.write_bytes(wav_bytes())
    with ArtifactServer() as server:
        server.publish({"other": b"x"})
        env = dict(
            child_env(), ZOR_MODEL_BASE_URL=server.root, ZOR_MODEL_DIR=str(tmp_path / "cache")
        )
        run = subprocess.run(
            [
                sys.executable,
                "-m",
                "zor_enhance",
                str(src),
                str(tmp_path / "out.wav"),
                "--model",
                "ghost",
            ],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
    assert run.returncode == 1
    last = run.stderr.splitlines()[-1]
    assert last.startswith("zor-enhance: error: cannot load model ghost: ") and "('" not in last, (
        run.stderr
    )
    assert not (tmp_path / "out.wav").exists()


def test_console_entry_reports_progress_version_and_real_time_factor(tmp_path):
    audio = speech_like(16000, 12.0, 1, seed=5)
    src, dst = tmp_path / "long.wav", tmp_path / "out.wav"
    sf.write(src, audio, 16000)
    run = subprocess.run(
        [sys.executable, "-m", "zor_enhance", str(src), str(dst)],
        capture_output=True,
        text=True,
        env=child_env(),
        timeout=120,
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    assert any(line.strip().startswith("100%") for line in lines), run.stderr
    assert "real-time factor" in lines[-1]
    assert sf.info(dst).frames == len(audio)
    import zor_sdk

    version = subprocess.run(
        [sys.executable, "-m", "zor_enhance", "--version"],
        capture_output=True,
        text=True,
        env=child_env(),
        timeout=60,
        cwd=tmp_path,
    )
    assert (version.returncode, version.stdout) == (0, f"zor-enhance {zor_sdk.get_sdk_version()}\n")


def test_ten_minute_file_runs_in_constant_memory(tmp_path, passthrough):
    rate, seconds = 48000, 600
    src, dst = tmp_path / "long.wav", tmp_path / "out.wav"
    with sf.SoundFile(src, "w", rate, 1, "PCM_16") as f:
        block = speech_like(rate, 10.0, 1, seed=9)
        for _ in range(seconds // 10):
            f.write(block)
    # Measured one process further down: Linux charges a child with the memory of the process
    # it was forked from until exec, and this test process may be large. A small wrapper runs
    # the command line and reports its children's peak through `resource`.
    wrapper = (
        "import resource, subprocess, sys; code = subprocess.call(sys.argv[1:]); "
        "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            wrapper,
            sys.executable,
            "-m",
            "zor_enhance",
            str(src),
            str(dst),
            "-q",
            "--model",
            str(passthrough),
        ],
        env=child_env(),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    code, peak_kb = map(int, run.stdout.split())
    assert code == 0, run.stderr
    peak_mb = peak_kb / 1024  # kilobytes on Linux
    assert peak_mb < 150, f"peak RSS {peak_mb:.0f} MB"
    assert sf.info(dst).frames == seconds * rate


def test_ctrl_c_exits_130_without_traceback_and_leaves_nothing(tmp_path):
    src, dst = tmp_path / "long.wav", tmp_path / "out.wav"
    with sf.SoundFile(src, "w", 16000, 1, "PCM_16") as f:
        block = speech_like(16000, 10.0, 1, seed=4)
        for _ in range(60):
            f.write(block)
    proc = subprocess.Popen(
        [sys.executable, "-m", "zor_enhance", str(src), str(dst)],
        env=child_env(),
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Interrupt once processing is under way: the first progress line says so.
    first = proc.stderr.readline()
    assert first.strip().startswith("0%"), first
    proc.send_signal(signal.SIGINT)
    rest = proc.stderr.read()
    assert proc.wait(timeout=60) == 130
    assert "Traceback" not in rest and rest.strip() == "zor-enhance: interrupted", rest
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.wav"]
