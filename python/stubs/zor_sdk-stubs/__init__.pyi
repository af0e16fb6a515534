# Type stubs of the zor_sdk extension module. Checked against the runtime by the tests
# (mypy.stubtest). Sections follow the module's published order.


from typing import final

from typing_extensions import disjoint_base

# Kept in the module's published order.
__all__ = [
    "get_sdk_version",
    "get_compatible_model_version",
    "set_sdk_id",
    "OtelConfig",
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
