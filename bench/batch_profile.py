"""Where the time of `zor-enhance DIR -o OUT --jobs N` goes: a timeline and the CPU time of the
parent and of each worker, on the same files as bench/batch_throughput.py.

    PYTHONPATH=$PWD/build/dev/python:$PWD python3 bench/batch_profile.py --rounds 5 [--base REV]

Each run starts the command line in a fresh interpreter (so its start-up counts) with the
batch's functions wrapped to note when things happen; the workers run the same wrappers. The
clock is CLOCK_BOOTTIME, which /proc's process start times also count in, so the moment a
process was created is on the same axis as the rest. With `--base` an earlier revision's
`zor_enhance` (taken from git) takes turns with this one's, on the same extension module.
Printed as medians over the rounds, per revision and job count (`--json`: every run;
`--timeline`: every event):

- wall: from the parent's creation to its end; CPU seconds of the parent and of each worker
  (user + system, from getrusage in each process as it ends), and of the parent from the
  first spawn on (dealing, messages, progress, stopping);
- start-up: the parent's imports, its model load, finding and planning the files (spawning
  included once workers start during it); each worker's creation, its interpreter and imports,
  its model load, its first file; `all_started`: when every worker (or, with --jobs 1, the
  parent) had a file under way;
- per worker: files, seconds in files against seconds in the enhancer (the rest is reading,
  writing, temporaries, messages), the gaps between its files (the round trip to the parent);
- the end: how long each worker was idle waiting for the last file (`idle_at_end` adds them),
  how long stopping each took, and the last file's end to the command's end.

The wrappers cost microseconds per file. Meant for relative figures and for a shared machine,
where what each process did and when says more than the wall clock.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TRACE_ENV = "ZOR_BATCH_PROFILE_TRACE"


def _now() -> float:
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def _created(pid: int | str = "self") -> float:
    """When the process was created, on CLOCK_BOOTTIME (its start time in /proc, in ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def _cpu() -> float:
    import resource

    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class _Trace:
    def __init__(self, role: str) -> None:
        self.record = {"role": role, "pid": os.getpid(), "created": _created(), "events": []}

    def note(self, what: str, **extra: object) -> None:
        self.record["events"].append(dict(extra, what=what, t=_now(), cpu=_cpu()))

    def write(self) -> None:
        self.note("exiting")
        self.record["cpu"] = _cpu()
        with open(os.environ[TRACE_ENV], "a") as f:
            f.write(json.dumps(self.record) + "\n")


def _wrap_worker_side(batch: object, trace: _Trace) -> None:
    load_model, enhance_file = batch.load_model, batch.enhance_file

    def timed_load(*args: object) -> object:
        trace.note("model-start")
        try:
            return load_model(*args)
        finally:
            trace.note("model-end")

    def timed_file(job: object, *args: object) -> object:
        trace.note("file-start", source=job.source)
        frames, spent = enhance_file(job, *args)
        trace.note("file-end", source=job.source, spent=spent)
        return frames, spent

    batch.load_model, batch.enhance_file = timed_load, timed_file


def worker(fd: int, code_started: float) -> None:
    """What a traced worker runs in place of the batch's own worker code."""
    import atexit

    trace = _Trace("worker")
    trace.note("code-start")
    trace.record["events"][-1]["t"] = code_started  # the worker code's first line
    import zor_enhance.batch as batch

    trace.note("imported")
    _wrap_worker_side(batch, trace)
    atexit.register(trace.write)
    getattr(batch, "_worker_run", batch._worker_main)(fd)  # older revisions: no _worker_run


_TRACED_WORKER_CODE = (
    "import time; _t = time.clock_gettime(time.CLOCK_BOOTTIME); "
    "import signal; signal.signal(signal.SIGINT, signal.SIG_IGN); "
    "import json, sys; sys.path[:] = json.loads(sys.argv[2]); "
    "import batch_profile; batch_profile.worker(int(sys.argv[1]), _t)"
)


def child(argv: list[str]) -> int:
    """The command line, traced: argv is what `zor-enhance` gets."""
    trace = _Trace("parent")
    import zor_enhance.batch as batch
    from zor_enhance.cli import main

    trace.note("imported")
    sys.path.insert(0, str(HERE))  # the workers get the parent's path, and import us by it
    batch._WORKER_CODE = _TRACED_WORKER_CODE
    find_inputs, plan = batch.find_inputs, batch._plan
    worker_init, done, stop = batch._Worker.__init__, batch._Tracker.done, batch._Worker.stop

    def timed_find(*args: object) -> object:
        trace.note("find-start")
        return find_inputs(*args)

    def timed_plan(*args: object) -> object:
        result = plan(*args)
        trace.note("planned")
        return result

    def spawn(self: object, *args: object) -> None:
        trace.note("spawn-start")
        worker_init(self, *args)
        trace.note("spawned", pid=self.proc.pid)

    def timed_done(self: object, index: int, *args: object) -> None:
        trace.note("done", index=index)
        done(self, index, *args)

    def timed_stop(self: object, *args: object) -> None:
        trace.note("stop-start", pid=self.proc.pid)
        stop(self, *args)
        trace.note("stopped", pid=self.proc.pid)

    _wrap_worker_side(batch, trace)  # with --jobs 1 the files run here
    batch.find_inputs, batch._plan = timed_find, timed_plan
    batch._Worker.__init__, batch._Tracker.done = spawn, timed_done
    batch._Worker.stop = timed_stop
    try:
        return main(argv)
    finally:
        trace.note("end")
        trace.write()


def _phase(events: list[dict], what: str, last: bool = False) -> float | None:
    times = [e["t"] for e in events if e["what"] == what]
    return (times[-1] if last else times[0]) if times else None


def _cpu_in_files(events: list[dict]) -> float:
    """CPU seconds of a process between its files' starts and ends: the same work whichever
    process does it, so more of it with two workers is what they cost each other."""
    starts = [e["cpu"] for e in events if e["what"] == "file-start"]
    ends = [e["cpu"] for e in events if e["what"] == "file-end"]
    return sum(ends) - sum(starts[: len(ends)])


def analyse(records: list[dict]) -> dict:
    parent = next(r for r in records if r["role"] == "parent")
    workers = [r for r in records if r["role"] == "worker"]
    pe = parent["events"]
    t0, end = parent["created"], _phase(pe, "end")
    out = {
        "wall": end - t0,
        "cpu_parent": parent["cpu"],
        "parent_imported": _phase(pe, "imported") - t0,
        "parent_model": _phase(pe, "model-end") - _phase(pe, "model-start"),
        "parent_planning": (_phase(pe, "planned", last=True) or t0) - _phase(pe, "find-start"),
    }
    dones = [e["t"] for e in pe if e["what"] == "done"]
    last_done = max(dones) if dones else end
    out["after_last_file"] = end - last_done  # stopping the workers, the summary
    if not workers:  # --jobs 1: the files run in the parent
        out["all_started"] = _phase(pe, "file-start") - t0
        out["cpu_in_files"] = _cpu_in_files(pe)
        return out
    out["first_spawn"] = _phase(pe, "spawn-start") - t0
    columns: dict[str, list[float]] = {}
    for w in sorted(workers, key=lambda w: w["created"]):
        we = w["events"]
        starts = [e["t"] for e in we if e["what"] == "file-start"]
        ends = [e for e in we if e["what"] == "file-end"]
        stop = [e["t"] for e in pe if e["what"] == "stop-start" and e.get("pid") == w["pid"]]
        stopped = [e["t"] for e in pe if e["what"] == "stopped" and e.get("pid") == w["pid"]]
        last_end = ends[-1]["t"] if ends else w["created"]
        for key, value in {
            "worker_cpu": w["cpu"],
            "worker_created": w["created"] - t0,
            "worker_imports": _phase(we, "imported") - w["created"],  # interpreter + imports
            "worker_model": _phase(we, "model-end") - _phase(we, "model-start"),
            "worker_first_file": (starts[0] if starts else end) - t0,
            "worker_files": len(ends),
            "worker_in_files": sum(e["t"] for e in ends) - sum(starts[: len(ends)]),
            "worker_in_engine": sum(e["spent"] for e in ends),
            "worker_cpu_in_files": _cpu_in_files(we),
            # Between one file's end and the next one's start: the round trip to the parent.
            "worker_gaps": sum(b - a["t"] for a, b in zip(ends, starts[1:])),
            "worker_idle_at_end": last_done - last_end,
            "worker_stop": (stopped[0] - stop[0]) if stop and stopped else 0.0,
        }.items():
            columns.setdefault(key, []).append(value)
    out.update(columns)
    # Every worker at work: what start-up costs before both cores enhance.
    out["all_started"] = max(columns["worker_first_file"])
    out["cpu_in_files"] = sum(columns["worker_cpu_in_files"])
    # The parent's CPU from the first worker's spawn on: dealing, messages, progress, stopping.
    spawned = next(e for e in pe if e["what"] == "spawn-start")
    out["cpu_parent_running"] = parent["cpu"] - spawned["cpu"]
    out["idle_at_end"] = sum(columns["worker_idle_at_end"])
    return out


def timeline(records: list[dict]) -> None:
    parent = next(r for r in records if r["role"] == "parent")
    t0 = parent["created"]
    for r in sorted(records, key=lambda r: r["created"]):
        print(f"{r['role']} {r['pid']}: created {r['created'] - t0:.3f}, CPU {r['cpu']:.3f} s")
        begun = {}
        for e in r["events"]:
            if e["what"] == "file-start":
                begun[e["source"]] = e["t"]
            elif e["what"] == "file-end":
                name, t = os.path.basename(e["source"]), begun[e["source"]]
                print(f"    {name} {t - t0:.3f} .. {e['t'] - t0:.3f}, engine {e['spent']:.3f}")
            elif e["what"] not in ("planned", "done"):
                print(f"    {e['what']} {e['t'] - t0:.3f}")


def _summary(runs: list[dict], audio: float) -> None:
    for k in runs[0]:
        v = [x[k] for x in runs]
        if isinstance(v[0], list):
            shown = ", ".join(f"{statistics.median(c):.3f}" for c in zip(*v))
            print(f"  {k:20s} [{shown}]")
        elif v[0] is not None:
            print(f"  {k:20s} {statistics.median(v):.3f}")
    wall = statistics.median(x["wall"] for x in runs)
    cpu = statistics.median(x["cpu_parent"] + sum(x.get("worker_cpu", [])) for x in runs)
    print(f"  {'audio s per s':20s} {audio / wall:.1f}")
    print(f"  {'CPU s per audio s':20s} {cpu / audio:.4f}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.exit(child(sys.argv[2:]))
    sys.path.insert(0, str(HERE))
    from batch_throughput import extract_zor_enhance, write_files

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--base", help="an earlier revision whose zor_enhance takes turns")
    parser.add_argument("--json", action="store_true", help="every round's figures as JSON")
    parser.add_argument("--timeline", action="store_true", help="the events of each run")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        src = root / "in"
        src.mkdir()
        audio = write_files(src, args.files, args.seconds)
        revisions: dict[str, str | None] = {"this": None}
        if args.base:
            extract_zor_enhance(args.base, root / "base")
            revisions = {args.base: str(root / "base"), "this": None}
        rounds: dict[tuple[str, int], list[dict]] = {
            (name, j): [] for name in revisions for j in args.jobs
        }
        n = 0
        for r in range(args.rounds):
            names = list(revisions) if r % 2 == 0 else list(reversed(revisions))
            for name in names:
                for jobs in args.jobs:
                    n += 1
                    out = root / f"out-{n}"
                    out.mkdir()
                    trace = root / f"trace-{n}.jsonl"
                    env = dict(os.environ, **{TRACE_ENV: str(trace)})
                    if revisions[name]:
                        env["PYTHONPATH"] = os.pathsep.join(
                            [revisions[name], env.get("PYTHONPATH", "")]
                        )
                    subprocess.run(
                        [sys.executable, __file__, "--child", str(src), "-o", str(out)]
                        + ["--jobs", str(jobs), "-q"],
                        env=env,
                        check=True,
                    )
                    records = [json.loads(line) for line in trace.read_text().splitlines()]
                    rounds[name, jobs].append(analyse(records))
                    if args.timeline:
                        print(f"round {r}, {name}, --jobs {jobs}")
                        timeline(records)
        if args.json:
            print(json.dumps({f"{k[0]} jobs {k[1]}": v for k, v in rounds.items()}, indent=1))
        for (name, jobs), runs in rounds.items():
            print(f"{name}, --jobs {jobs}: {len(runs)} rounds, {audio:.0f} s of audio; medians")
            _summary(runs, audio)


if __name__ == "__main__":
    main()
