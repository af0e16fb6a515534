"""zor-analyze: audio-quality scores of a WAV file, per five-second window.

    zor-analyze FILE.wav [--model PATH_OR_ID] [--step SECONDS] [--json] [--plot OUT.png] [--quiet]

Every channel is analysed on its own with `zor_sdk.FileAnalyzer`: windows of five seconds start
every `--step` seconds (five by default) as long as a whole window fits; a file shorter than
five seconds is one window padded with silence. The text output is one line per window and a
summary (mean and maximum of each score) per channel; `--json` prints the same as one JSON
document. `--plot` draws the seven scores over time (needs matplotlib). On any error nothing is
printed to standard output, no plot is written, and the exit status is 1 (2 for bad options).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

from ._audio_files import (
    MAX_CHANNELS,
    MAX_RATE,
    MIN_RATE,
    CliError,
    _message,
    load_model,
    model_errors,
)
from .analysis_model import load_default_analysis_model

WINDOW_SECONDS = 5
SCORES = (
    "risk_score",
    "speaker_reverb",
    "speaker_loudness",
    "interfering_speech",
    "noise",
    "codec_degradation",
    "packet_loss",
)


def _step(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def analyze(
    audio: np.ndarray, rate: int, model, step_seconds: float = WINDOW_SECONDS
) -> list[list[dict]]:
    """Scores of (frames, channels) audio: per channel, one dict per window with `start` and
    `end` in seconds and the seven scores."""
    import zor_sdk

    step = max(1, round(step_seconds * rate))
    window = WINDOW_SECONDS * rate
    analyzer = zor_sdk.FileAnalyzer(model)
    channels = []
    for c in range(audio.shape[1]):
        results = analyzer.analyze(np.ascontiguousarray(audio[:, c]), rate, step_samples=step)
        channels.append(
            [
                {
                    "start": i * step / rate,
                    "end": (i * step + window) / rate,
                    **{name: getattr(r, name) for name in SCORES},
                }
                for i, r in enumerate(results)
            ]
        )
    return channels


def summary(windows: list[dict]) -> dict:
    return {
        stat: {name: float(fn([w[name] for w in windows])) for name in SCORES}
        for stat, fn in (("mean", np.mean), ("max", np.max))
    }


def text_report(path: str, rate: int, model_id: str, channels: list[list[dict]]) -> str:
    lines = [
        f"{path}: {len(channels)} channel{'s' * (len(channels) != 1)} at {rate} Hz, model {model_id}"
    ]
    header = f"{'window (s)':>15}  " + "  ".join(f"{n:>{max(len(n), 6)}}" for n in SCORES)
    for c, windows in enumerate(channels):
        lines += [f"channel {c}", header]
        for w in windows:
            span = f"{w['start']:.2f}-{w['end']:.2f}"
            lines.append(
                f"{span:>15}  " + "  ".join(f"{w[n]:>{max(len(n), 6)}.3f}" for n in SCORES)
            )
        for stat, values in summary(windows).items():
            lines.append(
                f"{stat:>15}  " + "  ".join(f"{values[n]:>{max(len(n), 6)}.3f}" for n in SCORES)
            )
    return "\n".join(lines)


def plot(out: Path, path: str, channels: list[list[dict]]) -> None:
    """A timeline of the seven scores, one panel per channel, written through a temporary file
    so a failure leaves nothing behind."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, axes = plt.subplots(len(channels), 1, figsize=(10, 3.2 * len(channels)), squeeze=False)
    for c, (ax, windows) in enumerate(zip(axes[:, 0], channels)):
        centres = [(w["start"] + w["end"]) / 2 for w in windows]
        for name in SCORES:
            ax.plot(centres, [w[name] for w in windows], marker="o", label=name)
        ax.set_ylim(-0.02, 1.02)
        ax.set_xlabel("time (s), window centres")
        ax.set_ylabel("score")
        ax.set_title(f"{Path(path).name}, channel {c}")
        ax.grid(alpha=0.3)
    axes[0, 0].legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")
    fig.tight_layout()
    fd, tmp = tempfile.mkstemp(suffix=".png", dir=out.parent)
    os.close(fd)
    try:
        fig.savefig(tmp, format="png")
        os.replace(tmp, out)
    finally:
        plt.close(fig)
        if os.path.exists(tmp):
            os.unlink(tmp)


def _read(path: str) -> tuple[np.ndarray, int]:
    """(frames, channels) float32 samples and the rate of any file libsndfile reads."""
    import soundfile as sf

    try:
        info = sf.info(path)
        if not 1 <= info.channels <= MAX_CHANNELS:
            raise CliError(
                f"{path}: {info.channels} channels is more than the {MAX_CHANNELS} supported"
            )
        audio, rate = sf.read(path, dtype="float32", always_2d=True)
    except (sf.LibsndfileError, RuntimeError, OSError) as exc:
        if not os.path.exists(path):
            raise CliError(f"cannot read {path}: no such file") from None
        raise CliError(f"cannot read {path}: {_message(exc)}") from None
    if not np.isfinite(audio).all():
        raise CliError(
            f"{path}: non-finite sample (NaN or infinity) at frame {int(np.argwhere(~np.isfinite(audio))[0][0])}"
        )
    return audio, rate


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="zor-analyze",
        description="Audio-quality scores of a WAV file per five-second window (8 to 192 kHz, each channel on its own).",
    )
    parser.add_argument("input", help="WAV file to read")
    parser.add_argument(
        "--model",
        help="an analysis .zormodel file or a model id to download (default: the bundled analysis model)",
    )
    parser.add_argument(
        "--step",
        type=_step,
        default=float(WINDOW_SECONDS),
        help="seconds between window starts (default 5: windows do not overlap)",
    )
    parser.add_argument(
        "--json", action="store_true", help="print one JSON document instead of the table"
    )
    parser.add_argument(
        "--plot",
        metavar="OUT.png",
        help="also draw the scores over time into a PNG (needs matplotlib)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no messages on standard error")
    args = parser.parse_args(argv)

    def say(text: str) -> None:
        if not args.quiet:
            print(f"zor-analyze: {text}", file=sys.stderr)

    try:
        if args.plot is not None:
            try:
                import matplotlib  # noqa: F401
            except ImportError:
                raise CliError("--plot needs matplotlib (pip install matplotlib)") from None
            if not Path(args.plot).parent.resolve().is_dir():
                raise CliError(f"cannot write {args.plot}: its directory does not exist")
        audio, rate = _read(args.input)
        if not MIN_RATE <= rate <= MAX_RATE:
            raise CliError(
                f"{args.input}: sample rate {rate} Hz is not supported (8000 to 192000 Hz)"
            )
        if len(audio) == 0:
            raise CliError(f"{args.input}: the file holds no audio")
        import zor_sdk

        try:
            model = (
                load_default_analysis_model() if args.model is None else load_model(args.model, say)
            )
        except model_errors() as exc:
            raise CliError(f"cannot load model {args.model}: {exc}") from None
        try:
            channels = analyze(audio, rate, model, args.step)
        except zor_sdk.ModelTypeUnsupportedError:
            raise CliError(f"model {model.get_id()} is not an analysis model") from None
        except zor_sdk.AudioConfigUnsupportedError as exc:
            raise CliError(f"model {model.get_id()} cannot analyse {args.input}: {exc}") from None
        if args.json:
            report = json.dumps(
                {
                    "file": args.input,
                    "sample_rate": rate,
                    "model": model.get_id(),
                    "window_seconds": WINDOW_SECONDS,
                    "step_seconds": args.step,
                    "channels": [
                        {"channel": c, "windows": w, "summary": summary(w)}
                        for c, w in enumerate(channels)
                    ],
                },
                indent=2,
            )
        else:
            report = text_report(args.input, rate, model.get_id(), channels)
        if args.plot is not None:
            try:
                plot(Path(args.plot), args.input, channels)
            except OSError as exc:
                raise CliError(f"cannot write {args.plot}: {exc.strerror or exc}") from None
    except CliError as exc:
        print(f"zor-analyze: error: {exc}", file=sys.stderr)
        return 1
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
