"""modelkit: writes and reads .zormodel files.

from modelkit import records as R, save
model = R.ModelContainer(id="my-model", network=R.Passthrough(), metadata=R.LegacyEnhancement())
save(model, "my-model.zormodel")
"""

from . import examples, records
from .container import (
    FORMAT_VERSION,
    MAGIC,
    ContainerError,
    Corruption,
    load,
    read_container,
    save,
    write_container,
)
from .schema import DecodeError, Duration, RawBytes, TensorRef, iter_tensors

__all__ = [
    "records",
    "examples",
    "FORMAT_VERSION",
    "MAGIC",
    "ContainerError",
    "Corruption",
    "load",
    "read_container",
    "save",
    "write_container",
    "DecodeError",
    "Duration",
    "RawBytes",
    "TensorRef",
    "iter_tensors",
]
