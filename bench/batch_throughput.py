"""Batch throughput of `zor-enhance DIR -o OUT` with --jobs 1 and --jobs 2 on the same files,
beside `zor_enhance.ray.enhance_folder` on a local two-CPU Ray cluster, in one run.

    make build && PYTHONPATH=$PWD/build/dev/python:$PWD python3 bench/batch_throughput.py

The files (FILES of them, SECONDS long, half 16 kHz mono and half 48 kHz stereo, 16-bit WAV) are
written once into a temporary folder; each configuration enhances all of them into a fresh
output folder with the bundled model, ROUNDS times, the configurations taking turns so that a
shared machine disturbs them alike. Throughput is seconds of audio per wall-clock second of the
whole command (start-up, model load, workers, reading and writing included); beside it the CPU
time of all the command's processes per second of audio, which other load on a shared machine
disturbs much less than the wall-clock rate. The command line
runs in a wrapper that reports the peak resident memory of the largest process under it (the
parent, or a worker), once for the batch of short files and once for a batch of one LONG-second
file and one short one (two workers), which shows whether a worker's memory follows the length
of its file.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

HERE = Path(__file__).resolve().parent

WRAPPER = (
    "import resource, subprocess, sys; code = subprocess.call(sys.argv[1:]); "
    "u = resource.getrusage(resource.RUSAGE_CHILDREN); "
    "print(code, u.ru_maxrss, u.ru_utime + u.ru_stime)"
)


def write_files(root: Path, count: int, seconds: float) -> float:
    rng = np.random.default_rng(0)
    total = 0.0
    for i in range(count):
        rate, channels = (16000, 1) if i % 2 == 0 else (48000, 2)
        n = int(rate * seconds)
        t = np.arange(n) / rate
        speechy = 0.2 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
        audio = speechy[:, None] + 0.05 * rng.standard_normal((n, channels))
        sf.write(root / f"f{i:02d}.wav", audio.astype(np.float32), rate, "PCM_16")
        total += seconds
    return total


def extract_zor_enhance(revision: str, dest: Path) -> None:
    """An earlier revision's `zor_enhance` folder, from git, under dest."""
    import tarfile
    from io import BytesIO

    archive = subprocess.run(
        ["git", "archive", revision, "zor_enhance"],
        cwd=HERE.parent,
        capture_output=True,
        check=True,
    ).stdout
    with tarfile.open(fileobj=BytesIO(archive)) as tar:
        tar.extractall(dest, filter="data")


def cli(
    src: Path, out: Path, jobs: int, path_first: str | None = None
) -> tuple[float, float, float]:
    """(wall seconds, peak RSS in MB of the largest process of the run, CPU seconds of all its
    processes). path_first goes ahead of PYTHONPATH (another revision's `zor_enhance`)."""
    out.mkdir()
    env = dict(os.environ)
    if path_first:
        env["PYTHONPATH"] = os.pathsep.join([path_first, env.get("PYTHONPATH", "")])
    t0 = time.perf_counter()
    run = subprocess.run(
        [sys.executable, "-c", WRAPPER, sys.executable, "-m", "zor_enhance"]
        + [str(src), "-o", str(out), "--jobs", str(jobs), "-q"],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    wall = time.perf_counter() - t0
    code, peak_kb, cpu = run.stdout.split()
    assert code == "0", run.stderr
    return wall, int(peak_kb) / 1024, float(cpu)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--long", type=float, default=600.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--no-ray", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        src = root / "in"
        src.mkdir()
        audio = write_files(src, args.files, args.seconds)
        ray_init = None
        if not args.no_ray:
            import ray

            from zor_enhance.ray import enhance_folder

            t0 = time.perf_counter()
            ray.init(num_cpus=2, include_dashboard=False, logging_level="error")
            ray_init = time.perf_counter() - t0
        runs: dict[str, list[float]] = {"jobs 1": [], "jobs 2": [], "ray 2 actors": []}
        peaks: dict[str, float] = {}
        cpu: dict[str, list[float]] = {"jobs 1": [], "jobs 2": []}
        for r in range(args.rounds):
            for jobs in (1, 2):
                wall, peak, seconds = cli(src, root / f"out-{r}-{jobs}", jobs)
                runs[f"jobs {jobs}"].append(wall)
                cpu[f"jobs {jobs}"].append(seconds)
                peaks[f"jobs {jobs}"] = max(peaks.get(f"jobs {jobs}", 0.0), peak)
            if not args.no_ray:
                out = root / f"out-{r}-ray"
                out.mkdir()
                t0 = time.perf_counter()
                results = enhance_folder(src, out, concurrency=2)
                runs["ray 2 actors"].append(time.perf_counter() - t0)
                assert {x.status for x in results} == {"enhanced"}
        # A long file beside a short one, so that two workers run: the one that takes the long
        # file must not grow with it.
        long_src = root / "long"
        long_src.mkdir()
        block = sf.read(src / "f01.wav", dtype="float32")[0]
        with sf.SoundFile(long_src / "long.wav", "w", 48000, 2, "PCM_16") as f:
            for _ in range(int(args.long // args.seconds)):
                f.write(block)
        sf.write(long_src / "short.wav", block, 48000, "PCM_16")
        _, peaks["jobs 2, a long file and a short one"], _ = cli(long_src, root / "out-long", 2)

        report = {
            "files": args.files,
            "audio_seconds": audio,
            "cores": len(os.sched_getaffinity(0)),
            "ray_init_seconds": ray_init,
            "throughput_audio_s_per_s": {
                k: [round(audio / w, 1) for w in v] for k, v in runs.items() if v
            },
            "best": {k: round(audio / min(v), 1) for k, v in runs.items() if v},
            "peak_rss_mb": {k: round(v, 1) for k, v in peaks.items()},
            # CPU seconds of all processes per second of audio: what a second core can share.
            "cpu_s_per_audio_s": {k: round(min(v) / audio, 4) for k, v in cpu.items()},
        }
        best = report["best"]
        report["jobs2_over_jobs1"] = round(best["jobs 2"] / best["jobs 1"], 2)
        if not args.no_ray:
            report["ray_over_jobs2"] = round(best["ray 2 actors"] / best["jobs 2"], 2)
            ray.shutdown()
        print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
