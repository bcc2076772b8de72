/*
 * Walks a sequence or mapping through kv's iteration helpers, calling back into the host at each
 * step and returning what was seen.
 */
#include "kv/kv.h"

void register_walk(kv::Module& mod) {
  mod.def("walk(seq, visit)", [](kv::Call& c) -> py::object {
    py::list seen;
    for (py::handle item : kv::each(c["seq"])) {
      // Recorded before the callback, so seen already owns the item if visit drops it from the
      // sequence.
      seen.append(item);
      c["visit"](item);
    }
    return seen;
  });
  mod.def("walk_items(mapping, visit)", [](kv::Call& c) -> py::object {
    py::list seen;
    for (auto [key, value] : kv::items(c["mapping"])) {
      seen.append(py::make_tuple(key, value));
      c["visit"](key, value);
    }
    return seen;
  });
}
