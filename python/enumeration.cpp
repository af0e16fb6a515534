/*
 * Builds each enumeration as a heap type whose instances carry an integer value and a borrowed
 * name. One instance is made per member and stored as a class attribute. The type starts mutable
 * so the members can be set on it, and then gets the immutable flag. Hashing, equality and int
 * conversion all go through the stored value, so a member and its integer are interchangeable as
 * set and dict keys.
 */
#include "enumeration.h"

#include <cstring>

namespace zor::py {
namespace {

struct MemberObject {
  PyObject_HEAD int value;
  const char* name;
};

MemberObject* as_member(PyObject* self) { return reinterpret_cast<MemberObject*>(self); }

PyObject* member_repr(PyObject* self) {
  const char* type_name = Py_TYPE(self)->tp_name;
  // Only the part after the last dot is kept, so "zor_sdk.ProcessorParameter" gives
  // "ProcessorParameter.<name>".
  if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
  return PyUnicode_FromFormat("%s.%s", type_name, as_member(self)->name);
}

PyObject* member_int(PyObject* self) { return PyLong_FromLong(as_member(self)->value); }

// Values are small non-negative ints, so this equals hash(int(member)), which a member and its
// equal integer need in order to share dict slots.
Py_hash_t member_hash(PyObject* self) { return as_member(self)->value; }

PyObject* member_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long other_value = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    other_value = as_member(other)->value;
  } else if (PyLong_Check(other) && !PyBool_Check(other)) {
    // Bools were excluded above, so True does not equal the member valued 1. An overflowing
    // integer takes -1, which no member has, so it compares unequal.
    int overflow = 0;
    other_value = PyLong_AsLongAndOverflow(other, &overflow);
    if (overflow != 0) other_value = -1;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = other_value == as_member(self)->value;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

void member_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // An instance of a heap type holds a reference to its type; that reference is released after the
  // memory is freed.
  Py_DECREF(tp);
}

}  // namespace

PyObject* create_enumeration(PyObject* module, const char* qualified_name, const char* doc,
                             const char* const* members, int count) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(member_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(member_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(member_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(member_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(member_int)},
      {Py_nb_index, reinterpret_cast<void*>(member_int)},
      {0, nullptr},
  };
  PyType_Spec spec = {qualified_name, sizeof(MemberObject), 0,
                      kNoInstantiationFlags & ~Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  for (int i = 0; i < count; ++i) {
    // tp_alloc is called directly, so members are made without going through any constructor.
    Ref member(tp->tp_alloc(tp, 0));
    if (!member) return nullptr;
    as_member(member.get())->value = i;
    as_member(member.get())->name = members[i];
    if (PyObject_SetAttrString(type.get(), members[i], member.get()) < 0) return nullptr;
  }
  // Members are fixed from here on.
  tp->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(tp);
  return type.release();
}

bool enumeration_argument(PyObject* type, PyObject* obj, const char* arg, int* out) {
  // The cast below is valid only because expect_type accepted obj as this type.
  if (!expect_type(obj, reinterpret_cast<PyTypeObject*>(type), arg)) return false;
  *out = as_member(obj)->value;
  return true;
}

}  // namespace zor::py
