/*
 * Binds number conversions and a return check one to one, so that the host can try them with
 * arbitrary values. Functions with a native integer result wrap it in a host int, while
 * check_return, to_int and to_float pass on the object they get.
 */
#include "kv/kv.h"

void register_kinds(kv::Module& mod) {
  mod.def("clamped(value)", [](kv::Call& c) -> py::object { return py::int_(kv::clamped_i64(c["value"])); });
  mod.def("length_of(value)", [](kv::Call& c) -> py::object {
    return py::int_(kv::index_sized(c["value"], PyExc_OverflowError));
  });
  mod.def("list_index(value)", [](kv::Call& c) -> py::object { return py::int_(kv::list_index(c["value"])); });
  mod.def("returns_dict(value)", [](kv::Call& c) -> py::object { return kv::check_return(c["value"], kv::Kind::Dict); });
  mod.def("to_int(value)", [](kv::Call& c) -> py::object { return kv::to_int(c["value"], "value"); });
  mod.def("to_float(value)", [](kv::Call& c) -> py::object { return kv::to_float(c["value"], "value"); });
  // The native value of an already converted int, unclamped.
  mod.def("as_i64(value)", [](kv::Call& c) -> py::object { return py::int_(kv::as_i64(c["value"])); });
}
