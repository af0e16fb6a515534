import json

import numpy as np
import pytest
import soundfile as sf
import zor_sdk as z

import modelkit.container as C
import modelkit.examples as E
import modelkit.records as R
from modelkit import export_analysis
from zor_enhance import analyze


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("analyze-cli")
    C.save(export_analysis.small_example("crnn"), d / "crnn.zormodel")
    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(16000, 320, 160))), d / "pt.zormodel")
    return d


def write_wav(path, rate, seconds, channels, seed=0):
    rng = np.random.default_rng(seed)
    audio = (0.2 * rng.standard_normal((int(rate * seconds), channels))).astype(np.float32)
    audio[:, -1] *= np.linspace(0.0, 1.0, len(audio), dtype=np.float32)  # channels differ
    sf.write(path, audio, rate, subtype="PCM_16")
    return sf.read(path, dtype="float32", always_2d=True)[0]


@pytest.mark.parametrize(
    "rate, seconds, step, windows",
    [
        (16000, 12.0, None, 2),
        (44100, 12.0, "2.5", 3),
        (8000, 5.5, None, 1),
    ],
)
def test_json_report_matches_file_analyzer_per_channel(
    tmp_path, models, capsys, rate, seconds, step, windows
):
    audio = write_wav(tmp_path / "in.wav", rate, seconds, 2)
    argv = [str(tmp_path / "in.wav"), "--model", str(models / "crnn.zormodel"), "--json", "-q"]
    if step is not None:
        argv += ["--step", step]
    assert analyze.main(argv) == 0
    report = json.loads(capsys.readouterr().out)
    assert report["sample_rate"] == rate and len(report["channels"]) == 2
    fa = z.FileAnalyzer(z.Model.from_file(models / "crnn.zormodel"))
    step_samples = round(float(step or 5) * rate)
    for c, channel in enumerate(report["channels"]):
        expected = fa.analyze(np.ascontiguousarray(audio[:, c]), rate, step_samples=step_samples)
        assert len(channel["windows"]) == windows == len(expected)
        for w, r in zip(channel["windows"], expected):
            assert w["noise"] == r.noise and w["risk_score"] == r.risk_score
        assert channel["summary"]["max"]["packet_loss"] == max(r.packet_loss for r in expected)
    assert report["channels"][0]["windows"] != report["channels"][1]["windows"]


def test_text_report_and_plot(tmp_path, models, capsys):
    write_wav(tmp_path / "in.wav", 16000, 11.0, 1)
    png = tmp_path / "scores.png"
    assert (
        analyze.main(
            [
                str(tmp_path / "in.wav"),
                "--model",
                str(models / "crnn.zormodel"),
                "--plot",
                str(png),
                "-q",
            ]
        )
        == 0
    )
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith("1 channel at 16000 Hz, model analysis-example")
    assert [line.split()[0] for line in out[3:]] == ["0.00-5.00", "5.00-10.00", "mean", "max"]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "case, status, message",
    [
        ("missing", 1, "cannot read"),
        ("enhancement-model", 1, "is not an analysis model"),
        ("rate", 1, "sample rate 4000 Hz is not supported"),
        ("plot-dir", 1, "its directory does not exist"),
        ("step", 2, "not a positive number"),
    ],
)
def test_errors_print_nothing_and_write_nothing(tmp_path, models, capsys, case, status, message):
    wav = tmp_path / "in.wav"
    write_wav(wav, 4000 if case == "rate" else 16000, 1.0, 1)
    model = models / ("pt.zormodel" if case == "enhancement-model" else "crnn.zormodel")
    argv = [str(tmp_path / "nope.wav") if case == "missing" else str(wav), "--model", str(model)]
    argv += {"plot-dir": ["--plot", str(tmp_path / "no" / "x.png")], "step": ["--step", "0"]}.get(
        case, []
    )
    png = tmp_path / "x.png"
    if case != "plot-dir":
        argv += ["--plot", str(png)]
    if status == 2:
        with pytest.raises(SystemExit) as exc:
            analyze.main(argv)
        assert exc.value.code == 2
    else:
        assert analyze.main(argv) == status
    captured = capsys.readouterr()
    assert captured.out == ""
    assert message in captured.err
    assert not png.exists() and list(tmp_path.iterdir()) == [wav]
