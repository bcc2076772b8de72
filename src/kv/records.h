// Records beyond the one-field-at-a-time declaration of ClassDef.
//
// A record of many settings declared from a constant table, a row a field:
//
//   using Default = kv::Setting::Default;
//   constexpr kv::Setting kSettings[] = {{"api_key", "str", Default::Required, nullptr, 0, true},
//                                        {"retries", "int", Default::Integer, nullptr, 3}, ...};
//   kv::add_settings(record, kSettings);
//
// Many instances of one plain record, made fast: the fields set in declaration order without
// running the generated __init__ (a host call per record). Used where a loop makes millions of
// records; a class with __post_init__, frozen fields or slots gets its own __init__ instead.
//
//   kv::RecordFactory make_relation(relation_cls);     // once
//   make_relation({py::int_(i), py::int_(j), ...});    // per record
#pragma once
#include <initializer_list>
#include <span>
#include <vector>

#include <pybind11/pytypes.h>

#include "kv/classes.h"

namespace kv {
namespace py = pybind11;

// One field of a record, its default written as a constant so a whole table can be constexpr.
struct Setting {
  enum class Default : unsigned char { Required, Text, Integer, Real, Flag, None };
  const char* name;
  const char* type;
  Default kind;
  const char* text = nullptr;  // Text
  double number = 0.0;         // Integer, Real, Flag
  bool secret = false;         // kept out of the text form, so logs and tracebacks never show it
};

// The settings as the record's next fields, in table order.
void add_settings(ClassDef& record, std::span<const Setting> settings);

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
