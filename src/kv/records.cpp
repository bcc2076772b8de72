/*
 * Declares a record's fields from a constant table and builds instances of a finished dataclass
 * quickly. The factory reads the class once, keeping its constructor field names and whether
 * __init__ may be skipped; later calls pair values with those names by position alone.
 */
#include "kv/records.h"

#include "kv/errors.h"
#include "kv/ops.h"

namespace kv {

namespace {

py::object default_of(const Setting& s) {
  switch (s.kind) {
    case Setting::Default::Text: return py::str(s.text);
    // The number is held as a double, so the cast drops any fraction: 3.0 becomes the int 3.
    case Setting::Default::Integer: return py::int_(static_cast<long long>(s.number));
    case Setting::Default::Real: return py::float_(s.number);
    case Setting::Default::Flag: return py::bool_(s.number != 0.0);
    default: return py::none();
  }
}

}  // namespace

void add_settings(ClassDef& record, std::span<const Setting> settings) {
  for (const Setting& s : settings) {
    if (s.kind == Setting::Default::Required) record.field(s.name, s.type);
    else record.field(s.name, s.type, default_of(s));
    // field_option names no field, so it has to come right after the declaration it belongs to.
    if (s.secret) record.field_option("repr", py::bool_(false));
  }
}

RecordFactory::RecordFactory(py::handle record_class) : cls_(py::reinterpret_borrow<py::object>(record_class)) {
  py::object fields = cls_.attr("__dataclass_fields__");
  py::object params = cls_.attr("__dataclass_params__");
  for (py::handle name : fields) {
    py::object field = fields[name];
    // only ordinary fields take constructor arguments
    if (!is_true(field.attr("init"))) continue;
    names_.push_back(py::reinterpret_borrow<py::object>(name));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
  // Direct filling must leave nothing undone: a field with init=False would stay unset, hence the
  // equal counts, and the values need an instance dict to live in.
  direct_ = !maybe_attr(cls_, "__post_init__") && !is_true(params.attr("frozen")) && !maybe_attr(cls_, "__slots__") &&
            names_.size() == static_cast<size_t>(py::len(fields)) && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

py::object RecordFactory::operator()(std::initializer_list<py::handle> values) const {
  if (values.size() != names_.size()) throw std::logic_error("RecordFactory: wrong number of field values");
  if (!direct_) {
    py::tuple args(values.size());
    size_t i = 0;
    for (py::handle v : values) args[i++] = v;
    return steal(PyObject_Call(cls_.ptr(), args.ptr(), nullptr));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
  // tp_alloc runs neither __new__ nor __init__; the count check above ensures that every name gets
  // a value.
  py::object self = steal(type->tp_alloc(type, 0));
  size_t i = 0;
  for (py::handle v : values)
    if (PyObject_GenericSetAttr(self.ptr(), names_[i++].ptr(), v.ptr()) < 0) throw py::error_already_set();
  return self;
}

}  // namespace kv
