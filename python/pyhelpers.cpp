/*
 * Converts Python argument objects into fixed-width C++ numbers, bools, strings and paths, raising
 * TypeError or OverflowError that name the argument. The integer converters share one range check
 * that reads any int as a signed 64-bit value first, and as unsigned only when it is above that
 * range, then narrow the result. The float converters differ in what they accept: to_f32 takes
 * only float and int, while to_number_f32 takes anything float() accepts. Every converter writes
 * its output only after the whole conversion has succeeded.
 */
#include "pyhelpers.h"

#include <cinttypes>
#include <limits>

namespace zor::py {
namespace {

bool require_int(PyObject* obj, const char* arg) {
  if (PyLong_Check(obj)) return true;
  PyErr_Format(PyExc_TypeError,
               "argument '%s': '%.200s' object cannot be interpreted as an integer", arg,
               Py_TYPE(obj)->tp_name);
  return false;
}

void overflow(PyObject* obj, const char* arg, const char* range) {
  PyErr_Format(PyExc_OverflowError, "argument '%s': %R is out of range (%s)", arg, obj, range);
}

// Range-checks any Python int against [lo, hi]; *value receives it as a two's-complement
// 64-bit pattern. OverflowError names the argument, the value and the allowed range.
bool int_in_range(PyObject* obj, const char* arg, long long lo, unsigned long long hi,
                  const char* range, unsigned long long* value) {
  if (!require_int(obj, arg)) return false;
  int over = 0;
  // over is 0 when the int fits a long long, +1 when it is above LLONG_MAX and -1 when it is below
  // LLONG_MIN.
  long long v = PyLong_AsLongLongAndOverflow(obj, &over);
  if (over == 0) {
    // -1 is also a legal result, so only a set exception marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) return false;
    // Negative values are checked only against lo and non-negative ones only against hi as
    // unsigned, so hi may reach ULLONG_MAX. For to_u32, -1 fails on lo and 4294967296 fails on hi.
    if (v < lo || (v >= 0 && static_cast<unsigned long long>(v) > hi)) {
      overflow(obj, arg, range);
      return false;
    }
    *value = static_cast<unsigned long long>(v);
    return true;
  }
  // An int below LLONG_MIN is below every lo a caller can pass.
  if (over < 0) {
    overflow(obj, arg, range);
    return false;
  }
  // Values from 2**63 up to 2**64-1 arrive here. For to_u64, 2**63 passes; 2**64 makes this call
  // raise, and that error is cleared and replaced by the ranged OverflowError.
  unsigned long long u = PyLong_AsUnsignedLongLong(obj);
  if ((u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || u > hi) {
    PyErr_Clear();
    overflow(obj, arg, range);
    return false;
  }
  *value = u;
  return true;
}

}  // namespace

bool to_u32(PyObject* obj, const char* arg, std::uint32_t* out) {
  unsigned long long v;
  if (!int_in_range(obj, arg, 0, std::numeric_limits<std::uint32_t>::max(), "0 to 4294967295", &v))
    return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_i32(PyObject* obj, const char* arg, std::int32_t* out) {
  unsigned long long v;
  if (!int_in_range(obj, arg, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), "-2147483648 to 2147483647", &v))
    return false;
  *out = static_cast<std::int32_t>(static_cast<long long>(v));
  return true;
}

bool to_u64(PyObject* obj, const char* arg, std::uint64_t* out) {
  unsigned long long v;
  if (!int_in_range(obj, arg, 0, std::numeric_limits<std::uint64_t>::max(),
                    "0 to 18446744073709551615", &v))
    return false;
  *out = static_cast<std::uint64_t>(v);
  return true;
}

bool to_size(PyObject* obj, const char* arg, std::size_t* out) {
  std::uint64_t v;
  if (!to_u64(obj, arg, &v)) return false;
  *out = static_cast<std::size_t>(v);
  return true;
}

bool to_bool(PyObject* obj, const char* arg, bool* out) {
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  *out = obj == Py_True;
  return true;
}

bool to_f32(PyObject* obj, const char* arg, float* out) {
  if (!PyFloat_Check(obj) && !PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected float, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  // For an int, the value is rounded to the nearest double first and only then narrowed to float.
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    // An int too large for a double.
    PyErr_Clear();
    overflow(obj, arg, "a finite float");
    return false;
  }
  *out = static_cast<float>(d);
  return true;
}

bool to_number_f32(PyObject* obj, const char* arg, float* out) {
  // Goes through __float__, or __index__ when __float__ is absent, so numpy scalars and custom
  // numeric types are accepted.
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    // Every failure is reported as the same TypeError, including an exception raised inside
    // __float__ itself.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a number, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  *out = static_cast<float>(d);
  return true;
}

bool to_utf8(PyObject* obj, const char* arg, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t len = 0;
  // The length is taken from Python, so embedded NUL characters are kept; a str holding lone
  // surrogates fails to encode and its UnicodeEncodeError propagates.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return false;
  out->assign(s, static_cast<std::size_t>(len));
  return true;
}

bool to_path(PyObject* obj, const char* arg, std::string* out) {
  Ref path(PyOS_FSPath(obj));
  // Exceptions other than TypeError, for example one raised inside a __fspath__ method, propagate
  // unchanged.
  if (!path && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // A bytes path is refused here too; the message then names the type that os.fspath returned
  // rather than the argument's own type.
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected str or os.PathLike returning str, got '%.200s'", arg,
                 Py_TYPE(path ? path.get() : obj)->tp_name);
    return false;
  }
  // Re-encoding and then decoding as UTF-8 with "replace" yields valid UTF-8 even for names
  // holding bytes that the file-system codec escaped.
  Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  Ref text(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()),
                                "replace"));
  if (!text) return false;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (utf8 == nullptr) return false;
  out->assign(utf8, static_cast<std::size_t>(len));
  return true;
}

bool expect_type(PyObject* obj, PyTypeObject* type, const char* arg) {
  // PyObject_TypeCheck accepts the type and any subclass of it.
  int ok = PyObject_TypeCheck(obj, type);
  if (ok) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %.200s, got '%.200s'", arg, type->tp_name,
               Py_TYPE(obj)->tp_name);
  return false;
}

}  // namespace zor::py
