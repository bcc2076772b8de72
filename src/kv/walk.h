// Loops over host containers that hold up when the loop body runs host code that changes them: every
// item is held while the body runs, a list is walked as the host's list iterator walks it (by index,
// its length read afresh at each step) and a dict that changes size raises the host's RuntimeError.
//   for (py::handle circuit : kv::each(circuits)) ...
//   for (auto [key, value] : kv::items(counts)) ...
#pragma once
#include <utility>

#include <pybind11/pytypes.h>

#include "kv/errors.h"
#include "kv/ops.h"

namespace kv {
namespace py = pybind11;

struct WalkEnd {};

// for x in seq: an exact list or tuple by index, anything else through the host's own iterator.
class Each {
 public:
  explicit Each(py::handle seq) : seq_(py::reinterpret_borrow<py::object>(seq)) {
    PyObject* o = seq_.ptr();
    if (PyList_CheckExact(o)) kind_ = kList;
    else if (PyTuple_CheckExact(o)) kind_ = kTuple;
    else iter_ = steal(PyObject_GetIter(o));
  }

  class Iterator {
   public:
    explicit Iterator(Each& each) : each_(each) { item_ = each_.next(); }
    const py::object& operator*() const { return item_; }
    Iterator& operator++() {
      item_ = each_.next();
      return *this;
    }
    bool operator!=(WalkEnd) const { return static_cast<bool>(item_); }

   private:
    Each& each_;
    py::object item_;
  };
  Iterator begin() { return Iterator(*this); }
  WalkEnd end() const { return {}; }

 private:
  enum Kind { kList, kTuple, kIter };
  py::object next() {
    PyObject* o = seq_.ptr();
    if (kind_ == kList) return index_ < PyList_GET_SIZE(o) ? borrow(PyList_GET_ITEM(o, index_++)) : py::object();
    if (kind_ == kTuple) return index_ < PyTuple_GET_SIZE(o) ? borrow(PyTuple_GET_ITEM(o, index_++)) : py::object();
    PyObject* item = PyIter_Next(iter_.ptr());
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
  }
  py::object seq_, iter_;
  Kind kind_ = kIter;
  Py_ssize_t index_ = 0;
};
inline Each each(py::handle seq) { return Each(seq); }

// for k, v in mapping.items(): an exact dict read in place, anything else through its items().
class Items {
 public:
  explicit Items(py::handle mapping) : mapping_(py::reinterpret_borrow<py::object>(mapping)) {
    if (PyDict_CheckExact(mapping_.ptr())) size_ = PyDict_GET_SIZE(mapping_.ptr());
    else pairs_ = steal(PyObject_GetIter(steal(PyObject_CallMethod(mapping_.ptr(), "items", nullptr)).ptr()));
  }

  class Iterator {
   public:
    explicit Iterator(Items& items) : items_(items) { more_ = items_.next(key_, value_); }
    std::pair<py::handle, py::handle> operator*() const { return {key_, value_}; }
    Iterator& operator++() {
      more_ = items_.next(key_, value_);
      return *this;
    }
    bool operator!=(WalkEnd) const { return more_; }

   private:
    Items& items_;
    py::object key_, value_;
    bool more_ = false;
  };
  Iterator begin() { return Iterator(*this); }
  WalkEnd end() const { return {}; }

 private:
  bool next(py::object& key, py::object& value);
  py::object mapping_, pairs_;
  Py_ssize_t size_ = 0, pos_ = 0;
};
inline Items items(py::handle mapping) { return Items(mapping); }

inline bool Items::next(py::object& key, py::object& value) {
  PyObject* d = mapping_.ptr();
  if (!pairs_) {
    if (PyDict_GET_SIZE(d) != size_) {
      size_ = -1;  // as the host's iterator: it stays failed
      runtime_error("dictionary changed size during iteration");
    }
    PyObject *k, *v;
    if (!PyDict_Next(d, &pos_, &k, &v)) return false;
    key = borrow(k);
    value = borrow(v);
    return true;
  }
  PyObject* pair = PyIter_Next(pairs_.ptr());
  if (!pair) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object held = py::reinterpret_steal<py::object>(pair);
  std::vector<py::object> both = unpack(held, 2);
  key = std::move(both[0]);
  value = std::move(both[1]);
  return true;
}

}  // namespace kv
