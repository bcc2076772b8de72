// A gate's index list (its `targets` or `controls`) as native integers, read the way every
// module that walks circuit-model gates reads it: each item through operator.index.
#pragma once
#include <vector>

#include "kv/kv.h"

namespace korvid::core {

inline std::vector<long long> gate_indices(py::handle list) {
  std::vector<long long> out;
  if (PyList_CheckExact(list.ptr())) {
    // the usual list of exact ints, read in place through the C API: no host code runs while its
    // items are read, and a bool or int subclass takes operator.index below
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    out.reserve(static_cast<size_t>(n));
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
      std::optional<long long> v = kv::exact_i64(PyList_GET_ITEM(list.ptr(), i));
      if (!v) {
        plain = false;
        break;
      }
      out.push_back(*v);
    }
    if (plain) return out;
    out.clear();
  }
  py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(list));  // a snapshot
  out.reserve(items.size());
  for (py::handle item : items) {
    out.push_back(kv::as_i64(kv::index(item)));
  }
  return out;
}

}  // namespace korvid::core
