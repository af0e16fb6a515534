/*
 * Converts the (model_id, download_dir) call arguments to a UTF-8 string and a path string, and
 * turns a finished download into either a Python path string or a raised ModelDownloadError.
 */
#include "download_args.h"

#include "errors.h"

namespace zor::py {

bool to_path_text(ModuleState* st, PyObject* obj, const char* arg, std::string* out) {
  if (!to_path(obj, arg, out)) return false;
  // The operating system would silently cut the path at the first NUL.
  if (out->find('\0') != std::string::npos) {
    raise_internal_fault(st, std::string("argument '") + arg +
                                 "': the path contains a NUL character and cannot be used");
    return false;
  }
  return true;
}

bool parse_download_args(ModuleState* st, PyObject* args, PyObject* kwds, const char* format,
                         DownloadArgs* out) {
  static const char* kw[] = {"model_id", "download_dir", nullptr};
  PyObject* model_id = nullptr;
  PyObject* download_dir = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &model_id,
                                   &download_dir)) {
    return false;
  }
  // This short-circuits: when model_id fails to convert, download_dir is left unconverted and the
  // first error stays set.
  return to_utf8(model_id, "model_id", &out->model_id) &&
         to_path_text(st, download_dir, "download_dir", &out->download_dir);
}

PyObject* download_outcome(ModuleState* st,
                           const downloader::Result<std::filesystem::path>& result) {
  if (!result.ok()) return raise_download_error(st, result.error().message());
  const std::string& bytes = result.value().native();
  // Bytes that are not valid UTF-8 become replacement characters instead of raising, so the
  // returned text may not spell the path exactly.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

}  // namespace zor::py
