"""`zor-enhance DIR -o OUT` with --jobs 1 and --jobs 2, this revision's zor_enhance against an
earlier one's, taking turns on the same files, so that a shared machine disturbs both alike.

    PYTHONPATH=$PWD/build/dev/python:$PWD python3 bench/batch_ab.py --base 402df81 --rounds 4

The earlier revision's `zor_enhance` folder is taken from git into a temporary folder and put
first on the path of its runs; both use the extension module on PYTHONPATH, so only the Python
side differs. The files are bench/batch_throughput.py's. Per revision and job count it prints
each round's throughput (seconds of audio per wall-clock second of the whole command), the best
and the median, the ratio --jobs 2 / --jobs 1 of the best and of the rounds' medians, and the
CPU seconds of all the command's processes per second of audio.
"""

import argparse
import json
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from batch_throughput import cli, extract_zor_enhance, write_files  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, help="the earlier revision")
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        base = root / "base"
        extract_zor_enhance(args.base, base)
        src = root / "in"
        src.mkdir()
        audio = write_files(src, args.files, args.seconds)
        revisions = {args.base: str(base), "this": None}
        walls: dict[str, dict[int, list[float]]] = {r: {1: [], 2: []} for r in revisions}
        cpus: dict[str, dict[int, list[float]]] = {r: {1: [], 2: []} for r in revisions}
        n = 0
        for r in range(args.rounds):
            names = list(revisions) if r % 2 == 0 else list(reversed(revisions))
            for name in names:
                for jobs in (1, 2):
                    n += 1
                    wall, _, cpu = cli(src, root / f"out-{n}", jobs, revisions[name])
                    walls[name][jobs].append(wall)
                    cpus[name][jobs].append(cpu)
        report = {}
        for name in revisions:
            rate = {j: [round(audio / w, 1) for w in walls[name][j]] for j in (1, 2)}
            best = {j: max(rate[j]) for j in (1, 2)}
            median = {j: statistics.median(rate[j]) for j in (1, 2)}
            report[name] = {
                "throughput_audio_s_per_s": rate,
                "best": best,
                "median": median,
                "jobs2_over_jobs1_best": round(best[2] / best[1], 3),
                "jobs2_over_jobs1_median": round(median[2] / median[1], 3),
                "cpu_s_per_audio_s": {j: round(min(cpus[name][j]) / audio, 5) for j in (1, 2)},
            }
        print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
