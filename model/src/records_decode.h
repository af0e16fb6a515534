#pragma once

#include "byte_reader.h"
#include "zor/model/records.h"

namespace zor::model::detail {

// Reads the metadata section's record (id through metadata). Tensor references need a
// TensorDecodeScope on this thread when they point into a container's data region.
ModelContainer read_model_container(ByteReader& r);

}  // namespace zor::model::detail
