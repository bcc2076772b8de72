// The copier works through the C API: copy and bind_parameters (which copies first) are
// hot paths measured by benchmarks/circuit_bench.py, and it reads what the object API
// does not reach (reference counts, the layout of instance dictionaries).
#include "deep_copy.h"

#include <vector>

namespace korvid::core::ambrelith {

namespace {

// Kinds the host copies as themselves.
bool is_rarely_atomic(PyObject* o, PyTypeObject* t) {
  return t == &PyBool_Type || t == &PyComplex_Type || t == &PyBytes_Type || PyType_Check(o) ||
         t == &PyFunction_Type || t == &PyCFunction_Type || o == Py_Ellipsis || o == Py_NotImplemented ||
         t == &PyRange_Type || t == &PyProperty_Type || t == &PyCode_Type;
}
inline bool is_atomic(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (o == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
      t == type_object(classes.gate_type))
    return true;
  if (t == &PyList_Type || t == &PyDict_Type || t == type_object(classes.gate) || t == type_object(classes.parameter))
    return false;
  return is_rarely_atomic(o, t);
}

// True for the model's records and circuit, and for subclasses of them that
// leave the host's copying protocol alone: such an object copies as a new
// instance whose attributes are copies of the original's.
bool copies_as_plain_instance(PyTypeObject* t) {
  PyTypeObject* gate = type_object(classes.gate);
  PyTypeObject* parameter = type_object(classes.parameter);
  PyTypeObject* circuit = type_object(classes.circuit);
  if (t == gate || t == parameter || t == circuit) return true;
  PyTypeObject* base = PyType_IsSubtype(t, circuit) ? circuit
                       : PyType_IsSubtype(t, gate)  ? gate
                       : PyType_IsSubtype(t, parameter) ? parameter
                                                      : nullptr;
  if (!base || t->tp_basicsize != base->tp_basicsize || t->tp_new != base->tp_new) return false;
  static const kv::Name deepcopy_name{"__deepcopy__"};
  static const kv::Name reduce_ex_name{"__reduce_ex__"};
  static const kv::Name reduce_name{"__reduce__"};
  static const kv::Name getstate_name{"__getstate__"};
  static const kv::Name setstate_name{"__setstate__"};
  if (_PyType_Lookup(t, deepcopy_name.ptr()) || _PyType_Lookup(t, setstate_name.ptr())) return false;
  for (PyObject* n : {reduce_ex_name.ptr(), reduce_name.ptr(), getstate_name.ptr()})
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

 private:
  struct Slot {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
  };
  // Fibonacci hashing: the high bits of the product spread aligned addresses evenly.
  size_t start(PyObject* key) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }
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

class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while copying a circuit")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

class DeepCopier {
 public:
  // `owners` is the reference count an object has when nothing but the place
  // it was found (and this copier's own temporary) refers to it: such an object
  // cannot be reached a second time, so it needs no memo entry.
  py::object copy(py::handle x, Py_ssize_t owners = 2) {
    PyObject* o = x.ptr();
    if (is_atomic(o)) return py::reinterpret_borrow<py::object>(o);
    bool unique = Py_REFCNT(o) <= owners;
    if (!unique)
      if (PyObject* known = find(o)) return py::reinterpret_borrow<py::object>(known);
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyList_Type) return copy_list(o, unique);
    if (t == &PyDict_Type) return copy_dict(o, unique);
    if (t == &PyTuple_Type) return copy_tuple(o);
    if (own_type(t)) return copy_own_instance(o, unique);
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

  py::object copy_list(PyObject* o, bool unique) {
    RecursionGuard guard;
    if (all_atomic(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o))) {
      py::object y = kv::steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
      if (!unique) remember(o, y.ptr());
      return y;
    }
    py::object y = py::list();
    if (!unique) remember(o, y.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      if (PyList_Append(y.ptr(), copy(item).ptr()) < 0) throw py::error_already_set();
    }
    return y;
  }

  py::object copy_dict(PyObject* o, bool unique) {
    RecursionGuard guard;
    if (atomic_keys(o)) {
      py::object y = kv::steal(PyDict_Copy(o));
      if (!unique) remember(o, y.ptr());
      replace_values(o, y.ptr());
      return y;
    }
    py::object y = py::dict();
    if (!unique) remember(o, y.ptr());
    copy_items_into(o, y.ptr());
    return y;
  }

  // `copy` holds the same keys in the same order as `source` (a dictionary
  // copy of it); its values that are not atomic are replaced by their copies.
  void replace_values(PyObject* source, PyObject* copy_of_source) {
    for (auto [key, value] : kv::items(source)) {
      if (is_atomic(value.ptr())) continue;
      // owned by the source, by its dictionary copy and by the walk
      py::object c = copy(value, 3);
      if (PyDict_SetItem(copy_of_source, key.ptr(), c.ptr()) < 0) throw py::error_already_set();
    }
  }

  // The model's own records and circuit: no descriptors over instance
  // attributes, so the copy's attributes are a dictionary copy of the original's.
  py::object copy_own_instance(PyObject* o, bool unique) {
    RecursionGuard guard;
    PyTypeObject* t = Py_TYPE(o);
    py::object state = kv::steal(PyObject_GenericGetDict(o, nullptr));
    // a split table (the usual instance dictionary) holds text keys only
    bool split = reinterpret_cast<PyDictObject*>(state.ptr())->ma_values != nullptr;
    if (!split && !atomic_keys(state.ptr())) return copy_instance(o);
    py::object y = kv::steal(t->tp_alloc(t, 0));
    if (!unique) remember(o, y.ptr());
    py::object attributes = kv::steal(PyDict_Copy(state.ptr()));
    replace_values(state.ptr(), attributes.ptr());
    if (PyObject_GenericSetDict(y.ptr(), attributes.ptr(), nullptr) < 0) throw py::error_already_set();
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
    for (auto [key, value] : kv::items(source)) {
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
      py::object c = copy(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, i)));
      same = same && c.ptr() == PyTuple_GET_ITEM(o, i);
      PyTuple_SET_ITEM(items.ptr(), i, c.release().ptr());
    }
    // a tuple reached again through its own elements was copied meanwhile
    if (PyObject* known = find(o)) return py::reinterpret_borrow<py::object>(known);
    if (same) return py::reinterpret_borrow<py::object>(o);
    remember(o, items.ptr());
    return items;
  }

  py::object copy_instance(PyObject* o) {
    RecursionGuard guard;
    py::object y = bare_instance(py::type::handle_of(o));
    remember(o, y.ptr());
    py::object state = kv::steal(PyObject_GenericGetDict(o, nullptr));
    if (PyDict_GET_SIZE(state.ptr()) == 0) return y;
    py::object target = kv::steal(PyObject_GenericGetDict(y.ptr(), nullptr));
    copy_items_into(state.ptr(), target.ptr());
    return y;
  }

  static bool own_type(PyTypeObject* t) {
    return t == type_object(classes.gate) || t == type_object(classes.parameter) || t == type_object(classes.circuit);
  }

  // Anything else goes to the host's deepcopy, which from then on shares the memo.
  py::object fallback(PyObject* o) {
    if (!host_memo_) {
      host_memo_ = py::dict();
      memo_.for_each([this](PyObject* original, PyObject* copied) {
        py::object key = kv::steal(PyLong_FromVoidPtr(original));
        if (PyDict_SetItem(host_memo_.ptr(), key.ptr(), copied) < 0) throw py::error_already_set();
      });
      memo_.clear();
    }
    static const kv::Kept deepcopy{kv::import("copy").attr("deepcopy")};
    return deepcopy(py::handle(o), host_memo_);
  }

  Memo memo_;
  py::object host_memo_;
};

}  // namespace

py::object deep_copy(py::handle value) {
  CollectorPause pause;
  DeepCopier copier;
  return copier.copy(value);
}

}  // namespace korvid::core::ambrelith
