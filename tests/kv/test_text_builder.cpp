/*
 * Binds the text builder's put functions: each call fills a fresh TextBuilder and returns its
 * text, so no state passes between calls.
 */
#include "kv/kv.h"
#include "kv/text_builder.h"

void register_text_builder(kv::Module& mod) {
  mod.def("fixed(value: float, decimals: int, plus: bool = False)", [](kv::Call& c) -> py::object {
    kv::TextBuilder out;
    out.put_fixed(c.f64("value"), static_cast<int>(c.i64("decimals")), c.flag("plus"));
    return out.text();
  });
  mod.def("binary(value: int, width: int)", [](kv::Call& c) -> py::object {
    kv::TextBuilder out;
    unsigned long long value = PyLong_AsUnsignedLongLong(c["value"].ptr());
    // Failure is reported as the largest unsigned value, which 2**64 - 1 also gives legitimately,
    // so only the error indicator can tell. Negative or larger ints raise OverflowError.
    if (PyErr_Occurred()) throw py::error_already_set();
    out.put_binary(value, static_cast<unsigned>(c.i64("width")));
    return out.text();
  });
  mod.def("integer(value: int)", [](kv::Call& c) -> py::object {
    kv::TextBuilder out;
    out.put_int(c.i64("value"));
    return out.text();
  });
  // Each piece through put(handle): a str as its code points, anything else as its str().
  mod.def("joined(pieces: list, separator: str = '')", [](kv::Call& c) -> py::object {
    kv::TextBuilder out;
    py::object separator = c["separator"];
    bool first = true;
    for (py::handle piece : c["pieces"]) {
      // Put before each piece but the first: "a" and 1 with separator "-" give "a-1", and an empty
      // list gives no separator.
      if (!first) out.put(separator);
      first = false;
      out.put(piece);
    }
    return out.text();
  });
}
