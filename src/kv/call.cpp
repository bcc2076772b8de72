#include "kv/call.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/ops.h"

namespace kv {

namespace {
// Names constructed while the host was not reachable; made by the next module init.
std::vector<Name*>& pending_names() {
  static std::vector<Name*> v;
  return v;
}
std::vector<Keywords*>& pending_keywords() {
  static std::vector<Keywords*> v;
  return v;
}
bool host_ready() { return Py_IsInitialized() && PyGILState_Check(); }

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

PyObject* keyword_tuple(const std::vector<const char*>& texts) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
  if (!t) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (const char* text : texts) PyTuple_SET_ITEM(t, i++, intern(text));
  return t;
}
}  // namespace

Name::Name(const char* text) : text_(text) {
  if (host_ready()) {
    m_ptr = intern(text);
  } else {
    pending_names().push_back(this);
  }
}

Keywords::Keywords(std::initializer_list<const char*> names) : texts_(names), size_(names.size()) {
  if (host_ready()) {
    tuple_ = keyword_tuple(texts_);
  } else {
    pending_keywords().push_back(this);
  }
}

void make_pending_names() {
  for (Name* n : pending_names()) n->m_ptr = intern(n->text_);
  pending_names().clear();
  for (Keywords* k : pending_keywords()) k->tuple_ = keyword_tuple(k->texts_);
  pending_keywords().clear();
}

namespace detail {

py::object vectorcall(PyObject* callable, PyObject** args, size_t n, PyObject* kwnames) {
  size_t positional = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return steal(PyObject_Vectorcall(callable, args, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object vectorcall_method(PyObject* name, PyObject** args, size_t n, PyObject* kwnames) {
  size_t positional = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return steal(PyObject_VectorcallMethod(name, args, positional, kwnames));
}

py::object vectorcall_method_unless(PyObject* name, PyObject** args, size_t n, PyObject* condition) {
  if (PyObject* result = PyObject_VectorcallMethod(name, args, n, nullptr)) return steal(result);
  if (!PyErr_ExceptionMatches(condition)) throw py::error_already_set();
  PyErr_Clear();
  return {};
}

constexpr const char* kTooFewValues = "kv::call: {} values for {} keywords";

void too_few_values(size_t given, size_t keywords) {
  throw std::logic_error(sformat(kTooFewValues, given, keywords));
}

}  // namespace detail

py::object call_unpacked(py::handle f, py::handle mapping) {
  if (!PyDict_Check(mapping.ptr()) && !maybe_attr(mapping, "keys")) {
    py::object name = steal(_PyObject_FunctionStr(f.ptr()));
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object kwargs = steal(PyDict_New());
  if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
  if (!PyArg_ValidateKeywordArguments(kwargs.ptr())) throw py::error_already_set();
  py::object no_args = steal(PyTuple_New(0));
  return steal(PyObject_Call(f.ptr(), no_args.ptr(), kwargs.ptr()));
}

namespace {
// time.<clock>(), looked up on the module at each call.
double time_call(const Name& clock) {
  static PyObject* time_module = nullptr;
  if (!time_module) time_module = import("time").release().ptr();
  PyObject* v = PyObject_CallMethodNoArgs(time_module, clock.ptr());
  if (!v) throw py::error_already_set();
  double t = PyFloat_AsDouble(v);
  Py_DECREF(v);
  if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return t;
}
}  // namespace

double host_time() {
  static const Name s_time{"time"};
  return time_call(s_time);
}

double host_perf_counter() {
  static const Name s_perf_counter{"perf_counter"};
  return time_call(s_perf_counter);
}

}  // namespace kv
