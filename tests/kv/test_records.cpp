#include "kv/kv.h"
#include "kv/records.h"

void register_records(kv::Module& mod) {
  // Records of `cls` made by one factory, a row of field values each.
  mod.def("make_records(cls, rows: list)", [](kv::Call& c) -> py::object {
    kv::RecordFactory make(c["cls"]);
    py::list out;
    for (py::handle row : c["rows"]) {
      py::tuple values(py::reinterpret_borrow<py::object>(row));  // owned: a row's __init__ may change the list
      switch (py::len(values)) {
        case 1: out.append(make({values[0]})); break;
        case 2: out.append(make({values[0], values[1]})); break;
        case 3: out.append(make({values[0], values[1], values[2]})); break;
        default: kv::value_error("rows of 1 to 3 values");
      }
    }
    return out;
  });
}
