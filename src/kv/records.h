// Many instances of one plain record, made fast: the fields set in declaration order without
// running the generated __init__ (a host call per record). Used where a loop makes millions of
// records; a class with __post_init__, frozen fields or slots gets its own __init__ instead.
//
//   kv::RecordFactory make_relation(relation_cls);     // once
//   make_relation({py::int_(i), py::int_(j), ...});    // per record
#pragma once
#include <initializer_list>
#include <vector>

#include <pybind11/pytypes.h>

namespace kv {
namespace py = pybind11;

class RecordFactory {
 public:
  RecordFactory() = default;
  explicit RecordFactory(py::handle record_class);
  py::object operator()(std::initializer_list<py::handle> values) const;

 private:
  py::object cls_;
  std::vector<py::object> names_;  // interned field names, in declaration order
  bool direct_ = false;            // whether instances can be made without __init__
};

}  // namespace kv
