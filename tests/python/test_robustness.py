"""Hostile and broken input ends in an error, never in a crash or a hang: model files whose
checksums are right but whose contents disagree, configurations too large to serve."""

from __future__ import annotations

import numpy as np
import pytest
import zor_sdk as z

import modelkit.examples as E
import modelkit.records as R
from modelkit.container import write_container
from modelkit.schema import TensorRef

STFT = E.stft(16000, 32, 16)


def fast_enhancer(network=None, stft=STFT, **sizes) -> bytes:
    return write_container(E.model(network or E.fast_enhancer(), E.enhancement(stft), **sizes))


def with_transposed_linear() -> bytes:
    # The first bottleneck linear (4 x 8) read column by column: every element lies inside the
    # data region, so only the layout is wrong.
    network = E.fast_enhancer()
    network.bottleneck_linear_in.weight = TensorRef(0, 4 * 32, 2, (1, 1, 4, 8), (0, 0, 1, 4))
    return fast_enhancer(network)


# Checksums valid, contents inconsistent: each is refused at load, and the note names the
# record or region and what disagrees.
INCONSISTENT = {
    "persistent-0": (lambda: fast_enhancer(persistent_bytes=0), "persistent region overflow"),
    "stack-0": (lambda: fast_enhancer(stack_bytes=0), "stack arena overflow"),
    "stack-too-small": (lambda: fast_enhancer(stack_bytes=256), "stack arena overflow"),
    "heap-2^40": (
        lambda: fast_enhancer(heap_bytes=1 << 40),
        "heap_bytes is 1099511627776, above the limit of 268435456 bytes",
    ),
    "heap-2^64-1": (
        lambda: fast_enhancer(heap_bytes=(1 << 64) - 1),
        "heap_bytes is 18446744073709551615, above the limit",
    ),
    "persistent-2^64-1": (
        lambda: fast_enhancer(persistent_bytes=(1 << 64) - 1),
        "persistent_bytes is 18446744073709551615",
    ),
    "sizes-sum-above-limit": (
        lambda: fast_enhancer(persistent_bytes=1 << 27, stack_bytes=1 << 27, heap_bytes=1 << 16),
        "arena sizes add up to",
    ),
    "transposed-weight": (
        with_transposed_linear,
        "FastEnhancer bottleneck linear 1 of shape (4, 8) has strides (1, 4), "
        "expected the contiguous strides (8, 1)",
    ),
    "stft-fft-size": (
        lambda: fast_enhancer(stft=E.stft(16000, 64, 16)),
        "StftConfig fft_size is 64 but the network record was built for an FFT size of 32",
    ),
    "vad-stft-fft-size": (
        lambda: write_container(
            E.model(
                E.dfn_vad(),
                R.Vad(stft=E.stft(16000, 64, 16), lookahead_frames=1, vad=E.vad_config()),
            )
        ),
        "fft_size is 64",
    ),
}


@pytest.mark.parametrize("name", INCONSISTENT)
def test_inconsistent_contents_are_refused_at_load(tmp_path, name):
    build, reason = INCONSISTENT[name]
    path = tmp_path / f"{name}.zormodel"
    path.write_bytes(build())
    with pytest.raises(z.ModelInvalidError) as info:
        z.Model.from_file(path)
    assert (
        info.value.message == "The model file is invalid or corrupted. Verify the file is correct."
    )
    assert any(reason in note for note in info.value.__notes__), info.value.__notes__


def test_the_consistent_file_loads_and_processes(tmp_path):
    # The fixture the cases above break, unbroken, so their refusals are the defects'.
    path = tmp_path / "ok.zormodel"
    path.write_bytes(fast_enhancer())
    model = z.Model.from_file(path)
    config = z.ProcessorConfig.optimal(model)
    p = z.Processor(model, config)
    noise = np.random.default_rng(0).standard_normal(config.block_size).astype(np.float32)
    assert np.isfinite(p.process(noise * 0.1)).all()


@pytest.fixture(scope="module")
def small_models(tmp_path_factory):
    d = tmp_path_factory.mktemp("small-models")
    (d / "pt.zormodel").write_bytes(write_container(E.model(R.Passthrough(), E.enhancement(STFT))))
    (d / "vad.zormodel").write_bytes(
        write_container(
            E.model(E.dfn_vad(), R.Vad(stft=STFT, lookahead_frames=1, vad=E.vad_config()))
        )
    )
    return {
        "processor": (z.Processor, z.Model.from_file(d / "pt.zormodel")),
        "vad": (z.Vad, z.Model.from_file(d / "vad.zormodel")),
    }


@pytest.mark.parametrize("kind", ["processor", "vad"])
@pytest.mark.parametrize("block", [(1 << 20) + 1, 1 << 32, (1 << 64) - 1])
def test_block_sizes_beyond_the_maximum_are_refused(small_models, kind, block):
    cls, model = small_models[kind]
    instance = cls(model)
    with pytest.raises(z.AudioConfigUnsupportedError):
        instance.initialize(z.ProcessorConfig(16000, block))
    # Refused before anything changed: the largest block still works afterwards.
    instance.initialize(z.ProcessorConfig(16000, 1 << 20))
    instance.process(np.zeros(1 << 20, np.float32))


def test_final_reports_of_many_sessions_keep_descriptors_bounded(python_subprocess):
    # Every processor's session ends with a final report to the usage service (the test
    # suite's loopback sink); thousands ending at once must share a bounded set of connections.
    result = python_subprocess(
        """
        import os, threading
        import zor_sdk as z
        import modelkit.examples as E, modelkit.records as R
        from modelkit.container import write_container
        import tempfile, pathlib
        path = pathlib.Path(tempfile.mkdtemp()) / "pt.zormodel"
        path.write_bytes(write_container(E.model(R.Passthrough(), E.enhancement(E.stft(16000, 32, 16)))))
        model = z.Model.from_file(path)
        count = lambda: len(os.listdir("/proc/self/fd"))
        base, peak, done = count(), [0], threading.Event()
        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], count())
                done.wait(0.002)
        watcher = threading.Thread(target=watch)
        watcher.start()
        for _ in range(3):
            processors = [z.Processor(model) for _ in range(1000)]
            del processors
        keep = z.Processor(model)  # the last session ending waits for every pending report
        del keep
        done.set()
        watcher.join()
        print(peak[0] - base)
    """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 100
