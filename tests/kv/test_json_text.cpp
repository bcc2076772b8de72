#include "kv/kv.h"
#include "kv/json_text.h"

void register_json_text(kv::Module& mod) {
  mod.def("dumps(value)", [](kv::Call& c) -> py::object {
    kv::JsonText out;
    out.value(c["value"], 0);
    return out.text();
  });
  // Two writers alive at once: the second cannot borrow the thread's scratch buffer the first holds.
  mod.def("dumps_nested(outer, inner)", [](kv::Call& c) -> py::object {
    kv::JsonText first;
    first.value(c["outer"], 0);
    kv::JsonText second;
    second.value(c["inner"], 0);
    return py::make_tuple(first.text(), second.text());
  });
  // An object written member by member, never built: ASCII keys, one of them a list of the values.
  mod.def("members(names: list, values: list)", [](kv::Call& c) -> py::object {
    kv::JsonText out;
    out.open_object();
    bool first = true;
    py::list names = c["names"], values = c["values"];
    for (size_t i = 0; i < py::len(names); ++i) {
      out.member(first, 0, kv::str(names[i]));
      out.value(values[i], 1);
    }
    out.member(first, 0, py::handle(py::int_(7)));
    out.open_list();
    bool first_element = true;
    for (py::handle v : values) {
      out.element(first_element, 1);
      out.value(v, 2);
    }
    out.close_list(1);
    out.close_object(0);
    return out.text();
  });
}
