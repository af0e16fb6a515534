"""zor_enhance.enhance and Enhancer: whole signals and chunked streams, aligned with the input."""

import numpy as np
import pytest
import zor_sdk

import zor_enhance
from zor_enhance import Enhancer, enhance, load_default_model


@pytest.fixture(scope="module")
def model():
    return load_default_model()


def noisy(frames, channels, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / 16000
    tone = 0.3 * np.sin(2 * np.pi * 220 * t)[:, None]
    return (tone + 0.05 * rng.standard_normal((frames, channels))).astype(np.float32)


def streaming_loop(model, x, rate, level=1.0):
    """What a user writes with Processor: blocks, silence at the end, the delay cut off."""
    config = zor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    p = zor_sdk.Processor(model, config)
    p.get_context().set_parameter(zor_sdk.ProcessorParameter.EnhancementLevel, level)
    delay = p.get_context().get_audio_delay()
    b = config.block_size
    padded = np.zeros(-(-(len(x) + delay) // b) * b, np.float32)
    padded[: len(x)] = x
    out = np.concatenate([p.process(padded[i : i + b]) for i in range(0, len(padded), b)])
    return out[delay : delay + len(x)]


@pytest.mark.parametrize("rate,frames", [(16000, 16000), (48000, 12345), (16000, 100)])
def test_equals_the_streaming_loop_with_the_delay_removed(model, rate, frames):
    x = noisy(frames, 1)[:, 0]
    y = enhance(x, rate, model, level=0.8)
    assert y.shape == x.shape and y.dtype == np.float32
    np.testing.assert_array_equal(y, streaming_loop(model, x, rate, level=0.8))


def test_layouts_dtypes_and_chunking_agree(model):
    x = noisy(9000, 2, seed=1)
    per_channel = np.stack([enhance(x[:, c], 16000, model) for c in range(2)], axis=1)
    np.testing.assert_array_equal(enhance(x, 16000, model), per_channel)  # shorter axis
    np.testing.assert_array_equal(enhance(x.T, 16000, model), per_channel.T)  # channels first
    np.testing.assert_array_equal(enhance(x.T, 16000, model, channel_axis=0), per_channel.T)
    np.testing.assert_array_equal(enhance(x.astype(np.float64), 16000, model), per_channel)
    pcm = np.round(x * 32767).astype(np.int16)
    np.testing.assert_array_equal(enhance(pcm, 16000, model), enhance(pcm / 32768.0, 16000, model))
    # Chunks of any length give the same samples as the whole.
    e = Enhancer(model, 16000, 2)
    pieces = [e.process(x[a:b]) for a, b in [(0, 1), (1, 700), (700, 701), (701, 9000)]]
    np.testing.assert_array_equal(np.concatenate(pieces + [e.flush()]), per_channel)
    assert e.flush().shape == (0, 2)
    assert repr(e).startswith("Enhancer(model='") and "channels=2" in repr(e)


@pytest.mark.parametrize(
    "audio,kwargs,error,text",
    [
        (np.zeros((2, 3, 4), np.float32), {}, ValueError, "1-D or 2-D"),
        (np.zeros((5, 5), np.float32), {}, ValueError, "pass channel_axis"),
        (np.zeros((2, 50), np.float32), {"channel_axis": 2}, ValueError, "channel_axis must be"),
        (
            np.array([0.0, np.nan, 0.0], np.float32),
            {},
            ValueError,
            "non-finite sample (NaN or infinity) at frame 1",
        ),
        (np.zeros(10, bool), {}, TypeError, "dtype bool"),
        (np.zeros(10, np.complex64), {}, TypeError, "dtype complex64"),
        (np.zeros(10, np.float32), {"model": 3}, TypeError, "not int"),
    ],
)
def test_bad_arguments_name_what_was_given(model, audio, kwargs, error, text):
    with pytest.raises(error) as exc:
        enhance(audio, 16000, **kwargs)
    assert text in str(exc.value)


def test_unsupported_rate_is_the_engines_error(model):
    with pytest.raises(zor_sdk.AudioConfigUnsupportedError):
        enhance(np.zeros(100, np.float32), 7999, model)


def test_version_is_the_packages():
    assert zor_enhance.__version__ == zor_sdk.get_sdk_version()
