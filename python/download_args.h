#pragma once

// The arguments and the result of a model download as Python sees them, for Model.download,
// Model.download_async and the download test hooks.

#include <filesystem>
#include <string>

#include "module_state.h"
#include "zor/downloader/downloader.h"

namespace zor::py {

// `download_dir` is taken as Model.from_file takes its path; a NUL character raises
// InternalError naming `arg`.
bool to_path_text(ModuleState* st, PyObject* obj, const char* arg, std::string* out);

struct DownloadArgs {
  std::string model_id;
  std::string download_dir;
};

// Parses (model_id, download_dir) with `format` ("OO:download").
bool parse_download_args(ModuleState* st, PyObject* args, PyObject* kwds, const char* format,
                         DownloadArgs* out);

// The Python outcome of a finished download (the path, or ModelDownloadError raised); needs the
// interpreter lock.
PyObject* download_outcome(ModuleState* st,
                           const downloader::Result<std::filesystem::path>& result);

}  // namespace zor::py
