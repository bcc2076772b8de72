#include "kv/kv.h"

namespace {
py::object digits_of(const kv::ShortestDigits& d) {
  return py::make_tuple(d.negative, kv::text(std::string_view(d.digits, static_cast<size_t>(d.count))), d.exponent);
}
}  // namespace

void register_number_text(kv::Module& mod) {
  mod.def("fixed(value: float, decimals: int, plus: bool = False)", [](kv::Call& c) -> py::object {
    return kv::text(kv::fixed(c.f64("value"), static_cast<int>(c.i64("decimals")), kv::is_true(c["plus"])));
  });
  mod.def("shortest(value: float)", [](kv::Call& c) -> py::object { return digits_of(kv::shortest_digits(c.f64("value"))); });
  // The digits of the value rounded to single precision.
  mod.def("shortest32(value: float)", [](kv::Call& c) -> py::object {
    return digits_of(kv::shortest_digits(static_cast<float>(c.f64("value"))));
  });
  // Several numbers appended to one text, as a writer of many numbers builds it.
  mod.def("fixed_joined(values: list, decimals: int)", [](kv::Call& c) -> py::object {
    std::string out;
    for (py::handle v : kv::each(c["values"])) {
      if (!out.empty()) out += ',';
      kv::append_fixed(out, kv::as_f64(v), static_cast<int>(c.i64("decimals")));
    }
    return kv::text(out);
  });
}
