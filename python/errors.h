#pragma once

// The exception types of the module and the one mapping from engine status to Python error.

#include <cstdint>
#include <string_view>

#include "module_state.h"

namespace zor::py {

// Creates the exception types and the internal-fault type into the state (not yet added to the
// module; the module adds them in its published order).
int create_error_types(PyObject* module, ModuleState* st);
int traverse_error_types(ModuleState* st, visitproc visit, void* arg);
void clear_error_types(ModuleState* st);

// Published name of each exception type, in module order.
const char* error_name(ErrorKind kind);

// Raises the Python error for a non-zero engine status and returns nullptr, so callers can
// `return raise_status(st, status);`. Status 1 (a null pointer reaching the engine) is a bug of
// this layer and raises the internal fault.
PyObject* raise_status(ModuleState* st, std::int32_t status);

// Raises the exception of `kind` with its standard message (the same text as for its status).
PyObject* raise_error(ModuleState* st, ErrorKind kind);

// For engine calls that cannot fail when used correctly, e.g.
// raise_internal_fault_call(st, "zor_processor_context_reset").
PyObject* raise_internal_fault_call(ModuleState* st, std::string_view function);
// For engine calls whose status is checked although correct use cannot fail (context creation,
// decision and probability reads).
PyObject* raise_internal_fault_check(ModuleState* st);
// Free-form internal fault (assertion texts, null handle after success).
PyObject* raise_internal_fault(ModuleState* st, std::string_view message);

// ModelDownloadError("Model download error: " + details, details).
PyObject* raise_download_error(ModuleState* st, std::string_view details);

}  // namespace zor::py
