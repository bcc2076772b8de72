#include "kv/module.h"
#include "kv/call.h"

#include <pybind11/pybind11.h>

namespace kv::detail {

int exec_module(PyObject* module, void (*body)(Module&)) {
  prepare_thread();
  try {
    // The binding library's process state is made on first use, and the first use may be a
    // destructor releasing an error (which cannot report a failure) while memory is exhausted.
    py::detail::get_internals();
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
