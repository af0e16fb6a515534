"""python -m modelkit.datagen --out DIR --split train|eval --count N [--seed S] [--rate R] ...
python -m modelkit.datagen check TRAIN_DIR EVAL_DIR
python -m modelkit.datagen mix --out DIR --split eval --count N [--real-only] [--tts DIR] ..."""

from __future__ import annotations

import argparse
import sys

from . import check
from .generate import generate
from .mix import Config
from .noise import NOISE_TYPES
from .splits import SPLITS
from .text import MissingSource
from .voices import ENGINES


def _list(allowed: tuple[str, ...]):
    def parse(value: str) -> tuple[str, ...]:
        items = tuple(v.strip() for v in value.split(",") if v.strip())
        bad = [v for v in items if v not in allowed]
        if bad or not items:
            raise argparse.ArgumentTypeError(
                f"{value!r}: choose a comma-separated subset of {', '.join(allowed)}"
            )
        return items

    return parse


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["check"]:
        return check.main(argv[1:])
    if argv[:1] == ["mix"]:
        return mix_main(argv[1:])
    parser = argparse.ArgumentParser(
        prog="python -m modelkit.datagen",
        description="Write noisy/clean speech pairs and a manifest under OUT/SPLIT/.",
    )
    parser.add_argument(
        "--out", required=True, help="output directory; the split goes in OUT/SPLIT"
    )
    parser.add_argument("--split", required=True, choices=SPLITS)
    parser.add_argument("--count", required=True, type=int, help="number of clips")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--rate", type=int, default=16000, help="sample rate in Hz (default 16000)")
    parser.add_argument("--seconds", type=float, default=4.0, help="clip length (default 4)")
    parser.add_argument(
        "--engines",
        type=_list(ENGINES),
        default=ENGINES,
        help=f"text-to-speech engines (default {','.join(ENGINES)})",
    )
    parser.add_argument(
        "--noise-types",
        type=_list(NOISE_TYPES),
        default=NOISE_TYPES,
        help=f"noise types (default {','.join(NOISE_TYPES)})",
    )
    parser.add_argument("--jobs", type=int, default=1, help="worker processes")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing OUT/SPLIT")
    parser.add_argument("--quiet", action="store_true", help="no progress output")
    args = parser.parse_args(argv)
    config = Config(
        rate=args.rate, seconds=args.seconds, engines=args.engines, noise_types=args.noise_types
    )
    try:
        path = generate(
            args.out,
            args.split,
            args.count,
            args.seed,
            config,
            jobs=args.jobs,
            overwrite=args.overwrite,
            progress=not args.quiet,
        )
    except (ValueError, FileExistsError, MissingSource) as exc:
        print(f"datagen: {exc}", file=sys.stderr)
        return 2
    if not args.quiet:
        print(f"datagen: wrote {args.count} clips and {path}", file=sys.stderr)
    return 0


def mix_main(argv: list[str]) -> int:
    from . import dynamic

    parser = argparse.ArgumentParser(
        prog="python -m modelkit.datagen mix",
        description="Write a fixed set of mixtures (recorded and synthetic speech, rooms, devices) "
        "from one split's pools, as the training loader makes them.",
    )
    parser.add_argument("--out", required=True, type=str, help="output directory")
    parser.add_argument("--split", required=True, choices=SPLITS)
    parser.add_argument("--count", required=True, type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument(
        "--tts",
        default="build/data/tts",
        help="the generator's output holding <split>/ clips of synthetic voices",
    )
    parser.add_argument("--cache", default="build/data/cache", help="decoded recordings")
    parser.add_argument("--real-only", action="store_true", help="recorded speech only")
    parser.add_argument("--name", default=None, help="file name prefix (default: the split)")
    args = parser.parse_args(argv)
    if args.count < 1:
        parser.error(f"--count {args.count}: must be at least 1")
    try:
        pools = dynamic.load_pools(
            args.split,
            args.rate,
            tts_dir=None if args.real_only else args.tts,
            cache=args.cache,
            real_only=args.real_only,
        )
    except (ValueError, FileNotFoundError, MissingSource) as exc:
        print(f"datagen: {exc}", file=sys.stderr)
        return 2
    config = dynamic.MixConfig(seconds=args.seconds)
    path = dynamic.write_set(
        args.out, pools, config, args.seed, args.count, args.name or args.split
    )
    print(f"datagen: wrote {args.count} mixtures and {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
