"""The main job of zor_sdk, run by `make demo`: enhance a noisy recording from the command line.

    python3 scripts/demo.py [INPUT.wav [OUTPUT.wav]]

Without an input, a few seconds of synthetic noisy speech (a packaged text-to-speech voice in
generated noise, from voices and texts the bundled model was never trained on) are written to
build/demo together with the clean speech. The file is enhanced with the bundled default model
through `zor-enhance`; with the clean reference at hand, SI-SDR and wide-band PESQ are printed
before and after.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
OUT_DIR = REPO / "build" / "demo"
# A clip in the middle of the held-out range rather than a flattering one: speech in pink noise
# at 7 dB SNR, improved by about as much as the split's average.
DEMO_SEED = 5
DEMO_SECONDS = 8.0


def synthesise() -> tuple[Path, Path]:
    """A noisy/clean pair from the evaluation split's voices, texts and noises."""
    from modelkit.datagen.generate import generate
    from modelkit.datagen.mix import Config
    from modelkit.datagen.noise import NOISE_TYPES

    # Only what `make test` installs: espeak-ng voices and generated noise.
    config = Config(
        rate=16000,
        seconds=DEMO_SECONDS,
        engines=("espeak-ng",),
        noise_types=tuple(t for t in NOISE_TYPES if t != "recorded"),
    )
    generate(OUT_DIR, "eval", 1, DEMO_SEED, config, overwrite=True, progress=False)
    split = OUT_DIR / "eval"
    return split / "noisy" / "eval-000000.wav", split / "clean" / "eval-000000.wav"


def scores(signal: np.ndarray, clean: np.ndarray, rate: int) -> str:
    from pesq import pesq

    s = signal.astype(np.float64) - signal.mean()
    c = clean.astype(np.float64) - clean.mean()
    target = (s @ c) / (c @ c) * c
    si_sdr = 10 * np.log10((target @ target) / ((s - target) @ (s - target)))
    return f"SI-SDR {si_sdr:6.2f} dB   PESQ (wide band) {pesq(rate, clean, signal, 'wb'):.2f}"


def main() -> int:
    import soundfile as sf
    import zor_sdk

    print(
        f"zor_sdk core library {zor_sdk.get_sdk_version()}, model format {zor_sdk.get_compatible_model_version()}"
    )
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    args = sys.argv[1:]
    clean_path = None
    if args:
        src = Path(args[0])
    else:
        print("synthesising a noisy recording (text-to-speech voice in generated noise) ...")
        src, clean_path = synthesise()
    dst = Path(args[1]) if len(args) > 1 else OUT_DIR / "enhanced.wav"

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "zor_enhance", str(src), str(dst)], env=env)
    if run.returncode != 0:
        return run.returncode
    if clean_path is not None:
        noisy, rate = sf.read(src, dtype="float32", always_2d=True)
        enhanced, _ = sf.read(dst, dtype="float32", always_2d=True)
        clean, _ = sf.read(clean_path, dtype="float32", always_2d=True)
        print(f"input     {src.relative_to(REPO)}: {scores(noisy[:, 0], clean[:, 0], rate)}")
        print(f"enhanced  {dst.relative_to(REPO)}: {scores(enhanced[:, 0], clean[:, 0], rate)}")
        print(f"clean reference: {clean_path.relative_to(REPO)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
