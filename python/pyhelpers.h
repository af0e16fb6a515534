#pragma once

// Thin RAII helpers over the CPython C API, shared by every Python-facing source of the module.
// Nothing here knows about the engine.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

namespace zor::py {

// An owned (strong) reference. Constructing from a raw pointer steals it.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its scope. Nothing inside the scope may touch Python.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Per-object access flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow. Only touched
// with the interpreter lock held; an exclusive borrow stays taken while a method runs with the
// lock released, which is what makes the object refuse concurrent mutation.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

class Borrow {
 public:
  enum Mode { kShared, kExclusive };

  // On conflict raises RuntimeError("Already borrowed" / "Already mutably borrowed") and
  // evaluates false.
  Borrow(BorrowFlag& flag, Mode mode) noexcept : flag_(flag), mode_(mode) {
    if (mode == kExclusive) {
      if (flag.state != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      flag.state = -1;
    } else {
      if (flag.state < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      ++flag.state;
    }
    held_ = true;
  }
  ~Borrow() {
    if (!held_) return;
    if (mode_ == kExclusive) {
      flag_.state = 0;
    } else {
      --flag_.state;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  BorrowFlag& flag_;
  Mode mode_;
  bool held_ = false;
};

// Flags for a heap type that Python code must not instantiate: calling it raises TypeError.
inline constexpr unsigned long kNoInstantiationFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// ---- Argument conversion ------------------------------------------------------------------
// Each converter returns false with a Python exception set. TypeError for a wrong type and
// OverflowError for an integer outside the target width, both naming the argument.

bool to_u32(PyObject* obj, const char* arg, std::uint32_t* out);
bool to_i32(PyObject* obj, const char* arg, std::int32_t* out);
bool to_u64(PyObject* obj, const char* arg, std::uint64_t* out);
bool to_size(PyObject* obj, const char* arg, std::size_t* out);
// Accepts only True and False: an int is not a bool.
bool to_bool(PyObject* obj, const char* arg, bool* out);
// Accepts float and int, converted to single precision.
bool to_f32(PyObject* obj, const char* arg, float* out);
// Accepts anything float() converts through __float__ or __index__, narrowed to single
// precision; TypeError "expected a number" naming the argument otherwise.
bool to_number_f32(PyObject* obj, const char* arg, float* out);
// Accepts str only; the result is its UTF-8 encoding.
bool to_utf8(PyObject* obj, const char* arg, std::string* out);

// A file-system path: os.fspath must give str, which is encoded with the file-system encoding
// and read back as UTF-8 with invalid sequences replaced. NUL characters are left in place; the
// caller decides how to refuse them.
bool to_path(PyObject* obj, const char* arg, std::string* out);

// Exact-type check that raises TypeError naming the argument and the expected type.
bool expect_type(PyObject* obj, PyTypeObject* type, const char* arg);

}  // namespace zor::py
