// Probes of the fast paths' readers (kv/kinds.h): what each reads natively and what it leaves to
// the host. None stands for "nothing"; a reader that left an error set would show as SystemError.
#include "kv/kv.h"

void register_exact(kv::Module& mod) {
  mod.def("exact_i64(value)", [](kv::Call& c) -> py::object {
    std::optional<long long> v = kv::exact_i64(c["value"]);
    return v ? py::object(py::int_(*v)) : py::object(py::none());
  });
  mod.def("exact_f64(value)", [](kv::Call& c) -> py::object {
    std::optional<double> v = kv::exact_f64(c["value"]);
    return v ? py::object(py::float_(*v)) : py::object(py::none());
  });
  mod.def("ascii_view(value)", [](kv::Call& c) -> py::object {
    std::optional<std::string_view> v = kv::ascii_view(c["value"]);
    return v ? py::object(py::bytes(v->data(), v->size())) : py::object(py::none());
  });
}
