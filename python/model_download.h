#pragma once

#include "pyhelpers.h"

namespace zor::py {

// Static methods the download area contributes to `Model` (`download`, `download_async`),
// terminated by a null entry. The Model type appends them to its own method table.
extern PyMethodDef kModelDownloadMethods[];

}  // namespace zor::py
