// Making many host coroutines at once, for the modules that gather them.
#pragma once
#include <functional>

#include "kv/kv.h"

namespace korvid::ml {

// One coroutine per item through `make(item, index)`. If making one fails (a
// wrong argument kind), the ones made so far are closed unawaited, so the host
// never warns that they were not awaited, and the error propagates.
inline py::list make_coroutines(py::handle items, const std::function<py::object(py::handle, Py_ssize_t)>& make) {
  py::list coros;
  try {
    Py_ssize_t i = 0;
    for (py::handle item : items) coros.append(make(item, i++));
  } catch (...) {
    for (py::handle coro : kv::each(coros)) coro.attr("close")();
    throw;
  }
  return coros;
}

}  // namespace korvid::ml
