#include <optional>
#include <vector>

#include "kv/kv.h"

#include "korvid/ml/common/moving_parts.h"

namespace {

namespace moving = korvid::ml::moving;

constexpr const char* kKinds[] = {"number", "table", "array", "state", "object"};

// A part as (name, kind, method, same_as, n_qubits, children), the result itself named None.
py::object described(const moving::Part& part) {
  py::list children;
  for (const moving::Part& child : part.children) children.append(described(child));
  return py::make_tuple(part.name ? py::object(part.name) : py::none(), py::str(kKinds[part.kind]),
                        py::bool_(part.method), py::int_(part.same_as), py::int_(part.n_qubits), children);
}

std::vector<py::object> results_of(py::handle list) {
  std::vector<py::object> out;
  for (py::handle r : kv::each(list)) out.push_back(py::reinterpret_borrow<py::object>(r));
  return out;
}

}  // namespace

void register_moving_parts(kv::Module& mod) {
  moving::load();
  // What moves between the results (the first at θ), or None when nothing does.
  mod.def("moving_parts(results: list)", [](kv::Call& c) -> py::object {
    std::optional<moving::Part> parts = moving::moving_parts(results_of(c["results"]));
    return parts ? described(*parts) : py::none();
  });
  // results[0] moved by step · Σ weight · results[index] over the (index, weight) pairs.
  mod.def("moved(results: list, direction: list, step: float)", [](kv::Call& c) -> py::object {
    std::optional<moving::Part> parts = moving::moving_parts(results_of(c["results"]));
    if (!parts) kv::value_error("nothing moves");
    moving::Direction direction;
    for (py::handle pair : kv::each(c["direction"])) {
      std::vector<py::object> p = kv::unpack(pair, 2);
      direction.push_back({static_cast<size_t>(kv::as_i64(p[0])), kv::as_f64(p[1])});
    }
    return moving::moved(*parts, direction, c.f64("step"));
  });
}
