#include "kv/module.h"
#include "kv/call.h"

#include <pybind11/pybind11.h>

namespace kv::detail {

int exec_module(PyObject* module, void (*body)(Module&)) {
  try {
    make_pending_names();
    Module mod(py::reinterpret_borrow<py::object>(module));
    body(mod);
  } catch (...) {
    translate_exception();
    return -1;
  }
  return 0;
}

}  // namespace kv::detail
