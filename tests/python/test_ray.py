"""zor_enhance.ray on a local Ray cluster of two CPUs: the same outputs as zor-enhance."""

import numpy as np
import pytest
import ray
import soundfile as sf
from conftest import run_python
from test_cli import child_env, speech_like

import zor_enhance

FILES = [("a.wav", 16000, 1), ("talks/b.wav", 48000, 2), ("talks/c.aiff", 8000, 1)]


@pytest.fixture(scope="module")
def local_ray():
    # Workers start in a directory of Ray's own: they get this interpreter's import path.
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        runtime_env={"env_vars": {"PYTHONPATH": child_env()["PYTHONPATH"]}},
        logging_level="warning",
    )
    yield
    ray.shutdown()


def test_the_core_package_never_imports_ray():
    run = run_python(
        "import sys, zor_enhance, zor_enhance.cli, zor_enhance.batch\n"
        "assert 'ray' not in sys.modules and 'zor_enhance.ray' not in sys.modules"
    )
    assert run.returncode == 0, run.stderr


def test_ray_outputs_equal_the_command_line_outputs(tmp_path, local_ray):
    from zor_enhance.ray import EnhanceAudio, enhance_folder

    src, cli_out, ray_out = tmp_path / "in", tmp_path / "cli", tmp_path / "ray"
    for i, (name, rate, channels) in enumerate(FILES):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        # Float samples, so that the files hold exactly what the arrays hold.
        sf.write(src / name, speech_like(rate, 1.0, channels, seed=i), rate, subtype="FLOAT")
    cli_out.mkdir()
    ray_out.mkdir()
    assert {r.status for r in zor_enhance.enhance_files(src, cli_out, jobs=1)} == {"enhanced"}

    results = enhance_folder(src, ray_out, concurrency=2)
    assert [(r.input, r.status) for r in results] == [
        (str(src / name), "enhanced") for name in ["a.wav", "talks/b.wav", "talks/c.aiff"]
    ]
    for name, _, _ in FILES:
        assert (ray_out / name).read_bytes() == (cli_out / name).read_bytes(), name

    # Arrays through map_batches: Ray's own reader (`amplitude`, channels first), three rows of
    # different rates and channel counts in one batch.
    rows = (
        ray.data.read_audio(str(src), include_paths=True)
        .map_batches(EnhanceAudio, batch_size=3, compute=ray.data.ActorPoolStrategy(size=1))
        .take_all()
    )
    assert len(rows) == len(FILES)
    for row in rows:
        name = row["path"].split("/in/", 1)[1]
        expected, rate = sf.read(cli_out / name, dtype="float32", always_2d=True)
        assert row["sample_rate"] == rate
        np.testing.assert_array_equal(row["amplitude"], expected.T, err_msg=name)


def test_enhance_audio_takes_rows_of_any_length_and_names_what_a_batch_lacks():
    from zor_enhance.ray import EnhanceAudio

    enhance = EnhanceAudio()
    # Rows of our own (`audio`, 1-D for one channel) of different lengths, as Ray hands them in:
    # an array of arrays; each row alone, the other columns kept.
    rate = 16000
    mono = speech_like(rate, 0.5, 1, seed=3)[:, 0]
    stereo = speech_like(rate, 0.3, 2, seed=4).T
    rows = np.empty(2, dtype=object)
    rows[:] = [mono, stereo]
    out = enhance({"audio": rows, "sample_rate": np.array([rate, rate]), "id": np.array([1, 2])})
    np.testing.assert_array_equal(out["audio"][0], zor_enhance.enhance(mono, rate))
    np.testing.assert_array_equal(
        out["audio"][1], zor_enhance.enhance(stereo, rate, channel_axis=0)
    )
    assert out["audio"][1].shape == stereo.shape and list(out["id"]) == [1, 2]

    with pytest.raises(
        KeyError, match=r"'audio or amplitude'.*this batch has \['sample_rate', 'samples'\]"
    ):
        enhance({"samples": np.zeros((1, 100), np.float32), "sample_rate": np.array([16000])})
    bad = np.zeros((1, 1600), np.float32)
    bad[0, 7] = np.nan
    with pytest.raises(ValueError, match="row 0 of the batch.*non-finite"):
        enhance({"audio": bad, "sample_rate": np.array([16000])})
    with pytest.raises(TypeError, match="cannot be sent to Ray actors"):
        EnhanceAudio(zor_enhance.load_default_model())
