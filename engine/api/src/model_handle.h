#pragma once

// The engine's model handle, shared by the API sources that take a ZorModel.

#include <memory>

#include "zor.h"
#include "zor/model/loaded_model.h"

struct ZorModel {
  // One reference to the loaded model; processors, VADs and analysis pairs copy it.
  std::shared_ptr<const zor::model::LoadedModel> model;
};
