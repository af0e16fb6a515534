"""PyTorch reference networks: they define the numerics the engine is compared against.

Each network is built from its configuration, takes `randomize(seed)` for seeded weights, and
runs one frame per call on the runner's (1, 2, F, T) history with its recurrent state carried
from call to call until `reset()`; the speaker network (`TitaNet`) takes a whole utterance per
call and keeps nothing.
"""

from .analysis import (
    AnalysisHeadConfig,
    AudioInsightCrnn,
    AudioInsightCrnnConfig,
    ObservabilityUnet,
    ObservabilityUnetConfig,
)
from .blocks import (
    Activation,
    Conv2dNormAct,
    GroupedLinear,
    SqueezedGru,
    complex_filter,
    pixel_shuffle_freq,
)
from .dfn import Dfn, DfnConfig, DfnEncoderConfig, SpeakerFusionConfig, VadHeadConfig, erb_matrices
from .dfn_vad import DfnVad, DfnVadConfig
from .fastenhancer import FastEnhancer, FastEnhancerConfig
from .passthrough import Passthrough, PassthroughConfig
from .streaming import FrameOutput, HistoryBuffer, history_windows
from .titanet import TitaNet, TitaNetConfig

__all__ = [
    "Activation",
    "AnalysisHeadConfig",
    "AudioInsightCrnn",
    "AudioInsightCrnnConfig",
    "ObservabilityUnet",
    "ObservabilityUnetConfig",
    "Conv2dNormAct",
    "Dfn",
    "DfnConfig",
    "DfnEncoderConfig",
    "DfnVad",
    "DfnVadConfig",
    "FastEnhancer",
    "FastEnhancerConfig",
    "FrameOutput",
    "GroupedLinear",
    "HistoryBuffer",
    "Passthrough",
    "PassthroughConfig",
    "SpeakerFusionConfig",
    "SqueezedGru",
    "TitaNet",
    "TitaNetConfig",
    "VadHeadConfig",
    "build",
    "complex_filter",
    "erb_matrices",
    "history_windows",
    "pixel_shuffle_freq",
]


def build(config, seed: int | None = None):
    """The reference network of a configuration, with seeded random weights when `seed` is given."""
    kinds = {
        FastEnhancerConfig: FastEnhancer,
        DfnConfig: Dfn,
        DfnVadConfig: DfnVad,
        PassthroughConfig: Passthrough,
        TitaNetConfig: TitaNet,
        AudioInsightCrnnConfig: AudioInsightCrnn,
        ObservabilityUnetConfig: ObservabilityUnet,
    }
    try:
        net = kinds[type(config)](config)
    except KeyError:
        raise TypeError(f"no reference network for {type(config).__name__}") from None
    return net if seed is None else net.randomize(seed)
