#include "deep_copy.h"

#include <vector>

namespace ambrelith {

namespace {

// Kinds the host copies as themselves.
bool is_atomic(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return o == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
         t == &PyComplex_Type || t == &PyBytes_Type || t == reinterpret_cast<PyTypeObject*>(classes.gate_type) ||
         PyType_Check(o) || t == &PyFunction_Type || t == &PyCFunction_Type || o == Py_Ellipsis ||
         o == Py_NotImplemented || t == &PyRange_Type || t == &PyProperty_Type || t == &PyCode_Type;
}

PyObject* interned(const char* s) { return PyUnicode_InternFromString(s); }

// True for the model's records and circuit, and for subclasses of them that
// leave the host's copying protocol alone: such an object copies as a new
// instance whose attributes are copies of the original's.
bool copies_as_plain_instance(PyTypeObject* t) {
  auto* gate = reinterpret_cast<PyTypeObject*>(classes.gate);
  auto* parameter = reinterpret_cast<PyTypeObject*>(classes.parameter);
  auto* circuit = reinterpret_cast<PyTypeObject*>(classes.circuit);
  if (t == gate || t == parameter || t == circuit) return true;
  PyTypeObject* base = PyType_IsSubtype(t, circuit) ? circuit
                       : PyType_IsSubtype(t, gate)  ? gate
                       : PyType_IsSubtype(t, parameter) ? parameter
                                                      : nullptr;
  if (!base || t->tp_basicsize != base->tp_basicsize || t->tp_new != base->tp_new) return false;
  static PyObject* deepcopy_name = interned("__deepcopy__");
  static PyObject* reduce_ex_name = interned("__reduce_ex__");
  static PyObject* reduce_name = interned("__reduce__");
  static PyObject* getstate_name = interned("__getstate__");
  static PyObject* setstate_name = interned("__setstate__");
  if (_PyType_Lookup(t, deepcopy_name) || _PyType_Lookup(t, setstate_name)) return false;
  for (PyObject* n : {reduce_ex_name, reduce_name, getstate_name})
    if (_PyType_Lookup(t, n) != _PyType_Lookup(&PyBaseObject_Type, n)) return false;
  return true;
}

// Originals to their copies: open addressing on the object address, which
// copying a circuit (a few entries per gate) probes far more than it inserts.
class Memo {
 public:
  PyObject* find(PyObject* key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = start(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return slots_[i].value;
      if (!slots_[i].key) return nullptr;
    }
  }
  void insert(PyObject* key, PyObject* value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = start(key);; i = (i + 1) & mask_) {
      if (!slots_[i].key || slots_[i].key == key) {
        if (!slots_[i].key) ++used_;
        slots_[i] = {key, value};
        return;
      }
    }
  }
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& s : slots_)
      if (s.key) fn(s.key, s.value);
  }
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  void reserve(size_t entries) {
    size_t capacity = 256;
    while (capacity < entries * 2) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
  };
  // Fibonacci hashing: the high bits of the product spread aligned addresses evenly.
  size_t start(PyObject* key) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() { rehash(slots_.empty() ? 256 : slots_.size() * 2); }
  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    used_ = 0;
    for (const Slot& s : old)
      if (s.key) insert(s.key, s.value);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t used_ = 0;
};

// The copy allocates thousands of small containers and no garbage cycles of
// its own; collections triggered midway would only walk them again.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while copying a circuit")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

class DeepCopier {
 public:
  void expect(size_t objects) { memo_.reserve(objects); }

  py::object copy(py::handle x) {
    PyObject* o = x.ptr();
    if (is_atomic(o)) return borrow(o);
    if (PyObject* known = find(o)) return borrow(known);
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyList_Type) return copy_list(o);
    if (t == &PyDict_Type) return copy_dict(o);
    if (t == &PyTuple_Type) return copy_tuple(o);
    if (copies_as_plain_instance(t)) return copy_instance(o);
    return fallback(o);
  }

 private:
  PyObject* find(PyObject* o) {
    if (!host_memo_) {
      return memo_.find(o);
    }
    py::object key = kv::steal(PyLong_FromVoidPtr(o));
    PyObject* found = PyDict_GetItemWithError(host_memo_.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
  }

  // The copies stay alive inside the result, so the memo holds them borrowed.
  void remember(PyObject* original, PyObject* copy) {
    if (!host_memo_) {
      memo_.insert(original, copy);
      return;
    }
    py::object key = kv::steal(PyLong_FromVoidPtr(original));
    if (PyDict_SetItem(host_memo_.ptr(), key.ptr(), copy) < 0) throw py::error_already_set();
  }

  py::object copy_list(PyObject* o) {
    RecursionGuard guard;
    if (all_atomic(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o))) {
      py::object y = kv::steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
      remember(o, y.ptr());
      return y;
    }
    py::object y = kv::steal(PyList_New(0));
    remember(o, y.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = borrow(PyList_GET_ITEM(o, i));
      if (PyList_Append(y.ptr(), copy(item).ptr()) < 0) throw py::error_already_set();
    }
    return y;
  }

  py::object copy_dict(PyObject* o) {
    RecursionGuard guard;
    if (atomic_keys(o)) {
      // same keys in the same order; only the values that are not atomic are replaced
      py::object y = kv::steal(PyDict_Copy(o));
      remember(o, y.ptr());
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (is_atomic(v)) continue;
        py::object key = borrow(k), value = borrow(v);
        if (PyDict_SetItem(y.ptr(), key.ptr(), copy(value).ptr()) < 0) throw py::error_already_set();
      }
      return y;
    }
    py::object y = kv::steal(PyDict_New());
    remember(o, y.ptr());
    copy_items_into(o, y.ptr());
    return y;
  }

  static bool all_atomic(PyObject** items, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!is_atomic(items[i])) return false;
    return true;
  }

  static bool atomic_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
      if (!is_atomic(k)) return false;
    return true;
  }

  void copy_items_into(PyObject* source, PyObject* target) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(source, &pos, &k, &v)) {
      py::object key = borrow(k), value = borrow(v);
      py::object key_copy = copy(key);
      py::object value_copy = copy(value);
      if (PyDict_SetItem(target, key_copy.ptr(), value_copy.ptr()) < 0) throw py::error_already_set();
    }
  }

  py::object copy_tuple(PyObject* o) {
    RecursionGuard guard;
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    py::object items = kv::steal(PyTuple_New(n));
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object c = copy(borrow(PyTuple_GET_ITEM(o, i)));
      same = same && c.ptr() == PyTuple_GET_ITEM(o, i);
      PyTuple_SET_ITEM(items.ptr(), i, c.release().ptr());
    }
    // a tuple reached again through its own elements was copied meanwhile
    if (PyObject* known = find(o)) return borrow(known);
    if (same) return borrow(o);
    remember(o, items.ptr());
    return items;
  }

  py::object copy_instance(PyObject* o) {
    RecursionGuard guard;
    py::object y = bare_instance(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    remember(o, y.ptr());
    py::object state = kv::steal(PyObject_GenericGetDict(o, nullptr));
    if (PyDict_GET_SIZE(state.ptr()) == 0) return y;
    if (own_type(Py_TYPE(o))) {
      // the model's own classes have no descriptors over instance attributes,
      // so storing through setattr is the dictionary update, without making the dictionary
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(state.ptr(), &pos, &k, &v)) {
        py::object key = borrow(k), value = borrow(v);
        if (PyUnicode_CheckExact(k)) {
          if (PyObject_GenericSetAttr(y.ptr(), k, copy(value).ptr()) < 0) throw py::error_already_set();
        } else {
          py::object target = kv::steal(PyObject_GenericGetDict(y.ptr(), nullptr));
          py::object key_copy = copy(key);
          if (PyDict_SetItem(target.ptr(), key_copy.ptr(), copy(value).ptr()) < 0) throw py::error_already_set();
        }
      }
      return y;
    }
    py::object target = kv::steal(PyObject_GenericGetDict(y.ptr(), nullptr));
    copy_items_into(state.ptr(), target.ptr());
    return y;
  }

  static bool own_type(PyTypeObject* t) {
    return t == reinterpret_cast<PyTypeObject*>(classes.gate) ||
           t == reinterpret_cast<PyTypeObject*>(classes.parameter) ||
           t == reinterpret_cast<PyTypeObject*>(classes.circuit);
  }

  // Anything else goes to the host's deepcopy, which from then on shares the memo.
  py::object fallback(PyObject* o) {
    if (!host_memo_) {
      host_memo_ = kv::steal(PyDict_New());
      memo_.for_each([this](PyObject* original, PyObject* copied) {
        py::object key = kv::steal(PyLong_FromVoidPtr(original));
        if (PyDict_SetItem(host_memo_.ptr(), key.ptr(), copied) < 0) throw py::error_already_set();
      });
      memo_.clear();
    }
    static PyObject* deepcopy = keep(kv::import("copy").attr("deepcopy"));
    return kv::steal(PyObject_CallFunctionObjArgs(deepcopy, o, host_memo_.ptr(), nullptr));
  }

  Memo memo_;
  py::object host_memo_;
};

}  // namespace

py::object deep_copy(py::handle value) {
  CollectorPause pause;
  DeepCopier copier;
  // a circuit copies a few containers per gate (record, targets, parameter map)
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(classes.circuit)) {
    PyObject* gates = PyObject_GetAttr(value.ptr(), names.gates);
    if (gates && PyList_Check(gates)) copier.expect(4 * static_cast<size_t>(PyList_GET_SIZE(gates)));
    if (!gates) PyErr_Clear();
    Py_XDECREF(gates);
  }
  return copier.copy(value);
}

}  // namespace ambrelith
