# Type stubs of the zor_sdk extension module. Checked against the runtime by the tests
# (mypy.stubtest). Sections follow the module's published order.


import os
from collections.abc import Awaitable
from typing import final

import numpy as np
import numpy.typing as npt
from typing_extensions import Self, disjoint_base

# Kept in the module's published order.
__all__ = [
    "get_sdk_version",
    "get_compatible_model_version",
    "set_sdk_id",
    "Model",
    "OtelConfig",
    "ProcessorContext",
    "ProcessorConfig",
    "ProcessorParameter",
    "Processor",
    "ParameterOutOfRangeError",
    "NotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "ProcessingNotAllowedError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelTypeUnsupportedError",
    "FilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
]

# ---- Library functions ----------------------------------------------------------------------

def get_sdk_version() -> str: ...
def get_compatible_model_version() -> int: ...
def set_sdk_id(id: int) -> None: ...

# ---- Model and configuration ----------------------------------------------------------------

@final
class Model:
    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Model: ...
    @staticmethod
    def download(model_id: str, download_dir: str | os.PathLike[str]) -> str: ...
    @staticmethod
    def download_async(model_id: str, download_dir: str | os.PathLike[str]) -> Awaitable[str]: ...
    def get_id(self) -> str: ...
    def get_optimal_sample_rate(self) -> int: ...
    def get_optimal_block_size(self, sample_rate: int) -> int: ...

@final
class ProcessorConfig:
    def __new__(cls, sample_rate: int, block_size: int, variable_block_size: bool = False) -> Self: ...
    @property
    def sample_rate(self) -> int: ...
    @sample_rate.setter
    def sample_rate(self, value: int) -> None: ...
    @property
    def block_size(self) -> int: ...
    @block_size.setter
    def block_size(self, value: int) -> None: ...
    @property
    def variable_block_size(self) -> bool: ...
    @variable_block_size.setter
    def variable_block_size(self, value: bool) -> None: ...
    @staticmethod
    def optimal(
        model: Model,
        sample_rate: int | None = None,
        block_size: int | None = None,
        variable_block_size: bool = False,
    ) -> ProcessorConfig: ...

# ---- Telemetry configuration ----------------------------------------------------------------

@final
class OtelConfig:
    """OpenTelemetry configuration for a Processor or Vad."""

    enable: bool
    session_id: str | None
    export_interval_ms: int
    def __new__(
        cls, enable: bool, session_id: str | None = None, export_interval_ms: int = 0
    ) -> OtelConfig: ...

# ---- Processor ------------------------------------------------------------------------------

@final
class ProcessorParameter:
    Bypass: ProcessorParameter
    EnhancementLevel: ProcessorParameter
    VoiceGain: ProcessorParameter
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class ProcessorContext:
    def get_parameter(self, parameter: ProcessorParameter) -> float: ...
    def set_parameter(self, parameter: ProcessorParameter, value: float) -> None: ...
    def parameter(self, parameter: ProcessorParameter) -> float: ...
    def reset(self) -> None: ...
    def get_audio_delay(self) -> int: ...

@final
class Processor:
    def __new__(
        cls, model: Model, config: ProcessorConfig | None = None, otel_config: OtelConfig | None = None
    ) -> Self: ...
    def initialize(self, config: ProcessorConfig) -> None: ...
    def process(self, audio: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]: ...
    def get_context(self) -> ProcessorContext: ...
    def terminate_session(self) -> None: ...

# ---- VAD ------------------------------------------------------------------------------------

# ---- Analysis -------------------------------------------------------------------------------

# ---- Exceptions -----------------------------------------------------------------------------

@disjoint_base
class ParameterOutOfRangeError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class NotInitializedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class AudioConfigUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class AudioConfigMismatchError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ProcessingNotAllowedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class InternalError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ParameterFixedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ModelInvalidError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ModelVersionUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ModelTypeUnsupportedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class FilePathInvalidError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class FileSystemError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ModelDataUnalignedError(Exception):
    def __init__(self, message: str) -> None: ...
    @property
    def message(self) -> str: ...

@disjoint_base
class ModelDownloadError(Exception):
    def __init__(self, message: str, details: str) -> None: ...
    @property
    def message(self) -> str: ...
    @property
    def details(self) -> str: ...

@disjoint_base
class UnknownError(Exception):
    def __init__(self, message: str, error_code: int) -> None: ...
    @property
    def message(self) -> str: ...
    @property
    def error_code(self) -> int: ...
