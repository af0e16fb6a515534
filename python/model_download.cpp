#include "model_download.h"

namespace zor::py {

// The download area fills this table.
PyMethodDef kModelDownloadMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zor::py
