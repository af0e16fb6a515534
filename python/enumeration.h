#pragma once

// The parameter enumerations (ProcessorParameter, VadParameter): classes without a constructor
// whose members are class attributes. A member is "Class.Name" in repr, converts with int() and
// equals itself and its integer value; ordering is not defined.

#include "pyhelpers.h"

namespace zor::py {

// The warning of the deprecated parameter() methods of the contexts.
inline constexpr char kParameterDeprecation[] =
    "parameter() is deprecated, use get_parameter() instead";

// Creates the class `qualified_name` ("zor_sdk.ProcessorParameter") with one member per entry
// of `members`, valued 0, 1, ... in that order. The names must outlive the type.
PyObject* create_enumeration(PyObject* module, const char* qualified_name, const char* doc,
                             const char* const* members, int count);

// The member's value when `obj` is a member of `type`; TypeError naming `arg` otherwise (an
// integer is not a member).
bool enumeration_argument(PyObject* type, PyObject* obj, const char* arg, int* out);

}  // namespace zor::py
