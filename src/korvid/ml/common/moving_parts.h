// What the result of a circuit run holds that moves from run to run, and copies of it moved along
// a weighted sum of runs: the gradient computer differentiates a loss of a result through these
// copies. The parts are found by walking what the results keep (instance and class attributes,
// slots, namedtuple and dataclass fields, state_vector(), objects held there): real numbers, real
// tables (counts, probabilities), real arrays and states of whole qubits. A moved copy is made by
// copy.copy and setting the parts, by namedtuple's _replace, by dataclasses.replace for a frozen
// dataclass, or by the holder type's constructor, and is checked to read back moved.
// A caller needs Part, moving_parts, Direction and moved; the rest serves them. Header-only; the
// module that includes it calls load() at load time.
#pragma once
#include <bit>
#include <cmath>
#include <complex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/parallel.h"
#include "engine/statespace.h"
#include "kv/kv.h"

#include "korvid/common/reductions.h"

namespace korvid::ml::moving {

inline kv::Kept copy_object;  // copy.copy

// The runs a derivative is made of: (position among the results, weight).
using Direction = std::vector<std::pair<size_t, double>>;

inline kv::Kept real_number;      // numbers.Real
inline kv::Kept number_type;      // numbers.Number
inline kv::Kept replace_fields;   // dataclasses.replace
inline kv::Kept signature_of;     // inspect.signature
inline kv::Kept no_default;       // inspect.Parameter.empty
inline kv::Name s_state_vector{"state_vector"};
inline kv::Name s_dict{"__dict__"}, s_slots{"__slots__"}, s_mro{"__mro__"}, s_get{"__get__"};
inline kv::Name s_fields{"_fields"}, s_replace{"_replace"}, s_dataclass_params{"__dataclass_params__"};
inline kv::Name s_dataclass_fields{"__dataclass_fields__"}, s_frozen{"frozen"}, s_init{"init"};
inline kv::Name s_copy{"copy"}, s_shape{"shape"};
inline kv::Name s_kind{"kind"}, s_name{"name"}, s_default{"default"}, s_values{"values"};

// Results nest their data at most this deep (a result holding a record holding the counts).
inline constexpr int kDepth = 3;

inline bool is_real(py::handle value) {
  return !py::isinstance<py::bool_>(value) && py::isinstance(value, real_number);
}

// A dict whose values are all real numbers (counts, probabilities, expectation values by name).
inline bool is_real_table(py::handle value) {
  if (!py::isinstance<py::dict>(value)) return false;
  for (auto [key, entry] : kv::items(value))
    if (!is_real(entry)) return false;
  return true;
}

inline std::string dtype_kind(py::handle array) { return kv::str(array.attr("dtype").attr(s_kind)); }

inline bool is_real_array(py::handle value) {
  if (!kv::is_exact_ndarray(value)) return false;
  const std::string kind = dtype_kind(value);
  return kind == "f" || kind == "i" || kind == "u";
}

inline bool is_namedtuple(py::handle value) {
  return py::isinstance<py::tuple>(value) && kv::maybe_attr(value, s_fields) && kv::maybe_attr(value, s_replace);
}

inline bool is_frozen_dataclass(py::handle value) {
  if (PyType_Check(value.ptr())) return false;
  py::object params = kv::maybe_attr(value, s_dataclass_params);
  return params && kv::is_true(kv::maybe_attr(params, s_frozen));
}

// An object whose attributes may hold moving data: not a value of its own (a number, text, a
// container, an array), a class, a module or a function.
inline bool looks_into(py::handle value) {
  PyObject* o = value.ptr();
  if (is_namedtuple(value)) return true;
  if (value.is_none() || PyType_Check(o) || PyModule_Check(o) || PyCallable_Check(o) || PyObject_CheckBuffer(o))
    return false;
  if (PyUnicode_Check(o) || PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) return false;
  return !py::isinstance(value, number_type);
}

// What the results hold that moves from run to run, by attribute.
struct Part {
  enum Kind { kNumber, kTable, kArray, kState, kObject } kind = kObject;
  py::object name;               // in the holder; empty for the result itself
  bool method = false;           // a state reached by calling `name` (result.state_vector())
  int same_as = -1;              // an earlier part of the holder that hands out the same objects
  std::vector<py::object> given;  // in each result: [0] at θ, then each run
  std::vector<py::object> data;   // what is read: table snapshots, float64 or complex128 arrays
  std::vector<double> reals;      // kNumber
  unsigned n_qubits = 0;          // kState
  std::vector<Part> children;     // kObject
};

inline bool all_of(const std::vector<py::object>& given, bool (*test)(py::handle)) {
  for (const py::object& v : given)
    if (!test(v)) return false;
  return true;
}

inline bool same_arrays(py::handle a, py::handle b) { return kv::is_true(kv::numpy().attr("array_equal")(a, b)); }

// The vector as a state of whole qubits, or nothing: a complex ndarray, or (for a part named as the
// result's state) anything numpy reads as a vector of 2^n complex amplitudes.
inline py::object state_data(py::handle value, bool named_state) {
  if (!named_state && !(kv::is_exact_ndarray(value) && dtype_kind(value) == "c")) return {};
  py::object array;
  try {
    array = kv::ascontiguousarray(value, "complex128");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return {};
  }
  kv::ArrayView view(array);
  const Py_ssize_t size = view.ndim() == 1 ? view.shape(0) : 0;
  if (size < 1 || !std::has_single_bit(static_cast<unsigned long long>(size))) return {};
  return array;
}

inline std::optional<Part> discover(py::object name, std::vector<py::object> given, int depth, bool named_state);

// The names a holder keeps its data under: namedtuple fields, or its instance dict, slots and plain
// class attributes (never a property or a method: what they give comes from the data).
inline std::vector<py::object> data_names(py::handle holder) {
  std::vector<py::object> names;
  auto add = [&](py::handle name) {
    if (!py::isinstance<py::str>(name)) return;
    const std::string text = kv::str(name);
    if (text.size() > 4 && text.starts_with("__") && text.ends_with("__")) return;
    for (const py::object& seen : names)
      if (kv::equal(seen, name)) return;
    names.push_back(py::reinterpret_borrow<py::object>(name));
  };
  if (is_namedtuple(holder)) {
    for (py::handle field : kv::each(kv::tuple_of(holder.attr(s_fields)))) add(field);
    return names;
  }
  py::object fields = kv::maybe_attr(holder, s_dict);
  if (fields && py::isinstance<py::dict>(fields))
    for (py::handle key : kv::each(kv::list_of(fields))) add(key);
  py::object classes = kv::tuple_of(py::getattr(py::type::of(holder), s_mro));
  for (py::handle cls : kv::each(classes)) {
    if (cls.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    py::object own = py::getattr(cls, s_dict).attr("copy")();  // a dict of the class's own names
    if (py::object slots = kv::get_or(own, s_slots)) {
      if (py::isinstance<py::str>(slots)) add(slots);
      else for (py::handle slot : kv::each(kv::tuple_of(slots))) add(slot);
    }
    for (auto [key, value] : kv::items(own))
      if (!PyCallable_Check(value.ptr()) && !kv::maybe_attr(value, s_get)) add(key);
  }
  return names;
}

// The parts of the holders that move; the same objects handed out under two names are one part.
inline std::vector<Part> moving_children(const std::vector<py::object>& holders, int depth) {
  std::vector<Part> children;
  std::vector<std::pair<py::object, std::vector<py::object>>> seen;  // every name read, moving or not
  auto take = [&](py::object name, std::vector<py::object> given, bool method, bool named_state) {
    for (size_t k = 0; k < seen.size(); ++k) {
      bool same = true;
      for (size_t r = 0; r < given.size() && same; ++r) same = given[r].ptr() == seen[k].second[r].ptr();
      if (!same) continue;
      for (size_t c = 0; c < children.size(); ++c)
        if (children[c].name.ptr() == seen[k].first.ptr()) {
          Part alias = children[c];
          alias.name = name, alias.method = method, alias.same_as = static_cast<int>(c), alias.children.clear();
          children.push_back(std::move(alias));
        }
      return;
    }
    seen.push_back({name, given});
    if (std::optional<Part> part = discover(name, std::move(given), depth, named_state)) {
      part->method = method;
      children.push_back(std::move(*part));
    }
  };
  for (py::object& name : data_names(holders[0])) {
    std::vector<py::object> given;
    for (const py::object& holder : holders)
      if (py::object value = kv::maybe_attr(holder, name)) given.push_back(std::move(value));
    if (given.size() == holders.size()) take(name, std::move(given), false, kv::equal(name, "state_vector"));
  }
  // the state a result hands out through result.state_vector()
  py::object method = kv::maybe_attr(holders[0], s_state_vector);
  if (method && PyCallable_Check(method.ptr())) {
    std::vector<py::object> states;
    try {
      for (const py::object& holder : holders) states.push_back(kv::call_method(holder, s_state_vector));
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      return children;
    }
    take(py::reinterpret_borrow<py::object>(s_state_vector.ptr()), std::move(states), true, true);
  }
  return children;
}

inline std::optional<Part> discover(py::object name, std::vector<py::object> given, int depth, bool named_state) {
  bool moves = false;
  for (size_t r = 1; r < given.size(); ++r) moves = moves || given[r].ptr() != given[0].ptr();
  if (!moves) return std::nullopt;
  Part part;
  part.name = std::move(name);
  part.given = std::move(given);
  const std::vector<py::object>& g = part.given;
  if (named_state || all_of(g, [](py::handle v) { return kv::is_exact_ndarray(v) && dtype_kind(v) == "c"; })) {
    for (const py::object& v : g) part.data.push_back(state_data(v, named_state));
    bool states = true;
    for (const py::object& d : part.data) states = states && d && py::len(d) == py::len(part.data[0]);
    if (states) {
      part.kind = Part::kState;
      part.n_qubits = static_cast<unsigned>(std::countr_zero(static_cast<unsigned long long>(py::len(part.data[0]))));
      for (size_t r = 1; r < g.size(); ++r)
        if (!same_arrays(part.data[r], part.data[0])) return part;
      return std::nullopt;
    }
    part.data.clear();
  }
  if (all_of(g, is_real)) {
    part.kind = Part::kNumber;
    for (const py::object& v : g) part.reals.push_back(korvid::reductions::real_of(v.ptr()));
    for (double v : part.reals)
      if (!(v == part.reals[0])) return part;
    return std::nullopt;
  }
  if (all_of(g, is_real_table)) {
    part.kind = Part::kTable;
    // snapshots, as plain dicts read without calling into a subclass: reading a weight may run host code
    for (const py::object& v : g) part.data.push_back(kv::steal(PyDict_Copy(v.ptr())));
    for (size_t r = 1; r < g.size(); ++r)
      if (!kv::equal(part.data[r], part.data[0])) return part;
    return std::nullopt;
  }
  if (all_of(g, is_real_array)) {
    part.kind = Part::kArray;
    for (const py::object& v : g) {
      if (!kv::equal(v.attr(s_shape), g[0].attr(s_shape))) return std::nullopt;
      part.data.push_back(kv::ascontiguousarray(v, "float64"));
    }
    for (size_t r = 1; r < g.size(); ++r)
      if (!same_arrays(part.data[r], part.data[0])) return part;
    return std::nullopt;
  }
  if (depth < kDepth && all_of(g, looks_into)) {
    part.kind = Part::kObject;
    part.children = moving_children(g, depth + 1);
    if (!part.children.empty()) return part;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- moving

using Space = engine::StateSpace<engine::ParallelFor<>>;

// The state ψ moved by `step` along dρ = Σ_k w_k |φ_k><φ_k|, the derivative of ρ = |ψ><ψ|:
// δ = dρ ψ − (ψ† dρ ψ / 2) ψ has |ψ><δ| + |δ><ψ| = dρ, so ψ + step·δ is the state of ρ + step·dρ to
// first order, whatever global phase each run gave its state.
inline py::object moved_state(const Part& part, const Direction& direction, double step) {
  const unsigned n = part.n_qubits;
  py::object out = kv::call_method(part.data[0], s_copy);
  kv::ArrayView psi_view(part.data[0]), out_view(out, true);
  std::vector<std::unique_ptr<kv::ArrayView>> views;
  for (auto [r, w] : direction) views.push_back(std::make_unique<kv::ArrayView>(part.data[r]));
  using View = engine::StateVector<double>;
  auto psi = View::View(psi_view.as<std::complex<double>>(), n);  // the sweeps only read it
  auto moved = View::View(out_view.as<std::complex<double>>(), n);
  {
    py::gil_scoped_release nogil;
    Space space;
    std::vector<std::complex<double>> overlaps;
    double c = 0.0;
    for (size_t k = 0; k < direction.size(); ++k) {
      overlaps.push_back(space.InnerProduct(View::View(views[k]->as<std::complex<double>>(), n), psi));
      c += direction[k].second * std::norm(overlaps.back());
    }
    space.Multiply(moved, 1.0 - step * c / 2.0);
    for (size_t k = 0; k < direction.size(); ++k)
      space.AddScaled(moved, step * direction[k].second * overlaps[k],
                      View::View(views[k]->as<std::complex<double>>(), n));
  }
  return out;
}

inline double weight_in(const py::object& table, py::handle key) {
  py::object v = kv::get_or(table, key);
  return v ? korvid::reductions::real_of(v.ptr()) : 0.0;
}

// base + step·Σ w_k·table_k, entry by entry; an entry missing from one of them counts 0.
inline py::dict moved_table(const Part& part, const Direction& direction, double step) {
  py::dict out;
  auto fill = [&](const py::object& keys) {
    for (auto [key, value] : kv::items(keys)) {
      if (out.contains(key)) continue;
      double v = weight_in(part.data[0], key);
      for (auto [r, w] : direction) v += step * w * weight_in(part.data[r], key);
      out[key] = py::float_(v);
    }
  };
  fill(part.data[0]);
  for (auto [r, w] : direction) fill(part.data[r]);
  return out;
}

inline py::object moved_array(const Part& part, const Direction& direction, double step) {
  py::object out = kv::call_method(part.data[0], s_copy);
  kv::ArrayView out_view(out, true);
  double* o = out_view.as<double>();
  const Py_ssize_t size = out_view.size();
  for (auto [r, w] : direction) {
    kv::ArrayView view(part.data[r]);
    const double* v = view.as<double>();
    for (Py_ssize_t i = 0; i < size; ++i) o[i] += step * w * v[i];
  }
  return out;
}

inline py::object moved(const Part& part, const Direction& direction, double step);

// Whether `got`, read back from a moved copy, is the moved value: the very object, or for data a
// value within rounding of it (a property that works it out afresh).
inline constexpr double kFollows = 1e-9;
inline bool follows(const Part& part, py::handle got, py::handle want) {
  if (got.ptr() == want.ptr()) return true;
  auto near = [](double a, double b) { return std::abs(a - b) <= kFollows * (1.0 + std::abs(b)); };
  try {
    switch (part.kind) {
      case Part::kNumber: return is_real(got) && near(korvid::reductions::real_of(got.ptr()), korvid::reductions::real_of(want.ptr()));
      case Part::kTable: {
        if (!is_real_table(got)) return false;
        py::object read = kv::steal(PyDict_Copy(got.ptr())), wanted = py::reinterpret_borrow<py::object>(want);
        for (auto [key, value] : kv::items(wanted))
          if (!near(weight_in(read, key), korvid::reductions::real_of(value.ptr()))) return false;
        for (auto [key, value] : kv::items(read))
          if (!near(korvid::reductions::real_of(value.ptr()), weight_in(wanted, key))) return false;
        return true;
      }
      case Part::kArray:
      case Part::kState: {
        py::object np = kv::numpy();
        if (!kv::equal(np.attr("shape")(got), np.attr("shape")(want))) return false;
        return kv::is_true(np.attr("allclose")(got, want, kFollows, 1e-12));
      }
      case Part::kObject: return false;
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  return false;
}

inline constexpr const char* kCannotMove =
    "cannot make a moved copy of a result of type {} to differentiate the loss through: {}. The result type needs what "
    "changes between runs ({}) in attributes that a copy can set, namedtuple fields, dataclass fields or "
    "parameters of its constructor";
inline constexpr const char* kCopyFails = "copy.copy raises {}";
inline constexpr const char* kCopyIsSame = "copy.copy gives back the object itself";
inline constexpr const char* kReplaceFails = "{} raises {}";
inline constexpr const char* kNotWrittenBecause = "'{}' cannot be set on a copy ({})";
inline constexpr const char* kNotFollowing = "'{}' of a copy does not follow the moved data";
inline constexpr const char* kNoConstructor = "its constructor cannot be read ({})";
inline constexpr const char* kConstructorNeeds = "its constructor needs '{}', which the result does not hold";
inline constexpr const char* kConstructorFails = "its constructor raises {}";
inline constexpr const char* kMovedStateDoc = "The state moved along the derivative.";

inline constexpr const char* kRaised = "{}: {}";

inline std::string error_of(py::error_already_set& e) {
  return kv::sformat(kRaised, kv::text(kv::type_name(e.value())), kv::text(kv::error_text(e)));
}

// Whether every part in `pending` reads back moved from `out`; a state reached through
// state_vector() that does not is given by a method of the copy's own, where the copy takes one.
inline bool check_moved(py::handle out, const Part& holder, const std::vector<py::object>& values,
                        const std::vector<size_t>& pending, std::string& failure) {
  for (size_t k : pending) {
    const Part& child = holder.children[k];
    py::object got;
    try {
      got = child.method ? kv::call_method(out, child.name) : kv::maybe_attr(out, child.name);
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
    }
    if (got && follows(child, got, values[k])) continue;
    if (child.method) {
      py::object state = values[k];
      try {
        py::setattr(out, child.name,
                    kv::function(kv::kModuleName, "state_vector()", [state](kv::Call&) -> py::object { return state; },
                                 kMovedStateDoc));
        continue;
      } catch (py::error_already_set& e) {
        if (!kv::is_ordinary_error(e)) throw;
        failure = kv::sformat(kNotWrittenBecause, child.name, kv::text(error_of(e)));
        return false;
      }
    }
    failure = kv::sformat(kNotFollowing, child.name);
    return false;
  }
  return true;
}

// The holder with its moved parts written in: through namedtuple's _replace, dataclasses.replace
// for a frozen dataclass, or a copy whose attributes are set; empty (and why, in `failure`) when
// that way gives no copy that reads back moved.
inline py::object written(const Part& holder, const std::vector<py::object>& values, std::string& failure) {
  const py::object& base = holder.given[0];
  std::vector<size_t> pending;
  py::object out;
  try {
    if (is_namedtuple(base) || is_frozen_dataclass(base)) {
      const bool tuple = is_namedtuple(base);
      py::dict changes;
      py::object fields = tuple ? kv::tuple_of(base.attr(s_fields)) : py::object(base.attr(s_dataclass_fields));
      for (size_t k = 0; k < holder.children.size(); ++k) {
        const Part& child = holder.children[k];
        bool field = !child.method && kv::contains(fields, child.name);
        if (field && !tuple) field = kv::is_true(fields[child.name].attr(s_init));
        if (field) changes[child.name] = values[k];
        else pending.push_back(k);
      }
      out = tuple ? kv::call_unpacked(base.attr(s_replace), changes) : replace_fields(base, **changes);
    } else {
      try {
        out = copy_object(base);
      } catch (py::error_already_set& e) {
        if (!kv::is_ordinary_error(e)) throw;
        failure = kv::sformat(kCopyFails, kv::text(error_of(e)));
        return {};
      }
      if (out.ptr() == base.ptr()) {
        failure = kCopyIsSame;
        return {};
      }
      for (size_t k = 0; k < holder.children.size(); ++k) {
        const Part& child = holder.children[k];
        if (child.method) {
          pending.push_back(k);
          continue;
        }
        try {
          py::setattr(out, child.name, values[k]);
        } catch (py::error_already_set& e) {
          if (!kv::is_ordinary_error(e)) throw;
          if (failure.empty()) failure = kv::sformat(kNotWrittenBecause, child.name, kv::text(error_of(e)));
          pending.push_back(k);
        }
      }
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    failure = kv::sformat(kReplaceFails, is_namedtuple(base) ? "_replace" : "dataclasses.replace", kv::text(error_of(e)));
    return {};
  }
  std::string unread;
  if (check_moved(out, holder, values, pending, unread)) return out;
  if (failure.empty()) failure = unread;
  return {};
}

// The holder made anew by its type's constructor, each parameter given the moved part it names or
// reads as (a property over a slot), or the holder's own value; empty when that fails.
inline py::object constructed(const Part& holder, const std::vector<py::object>& values, std::string& failure) {
  const py::object& base = holder.given[0];
  py::object type = py::type::of(base);
  py::list args;
  py::dict keywords;
  try {
    py::object parameters = signature_of(type).attr("parameters").attr(s_values)();
    for (py::handle parameter : kv::each(kv::list_of(parameters))) {
      const long long kind = kv::as_i64(kv::int_of(parameter.attr(s_kind)));
      if (kind == 2 || kind == 4) continue;  // *args, **kwargs
      py::object name = parameter.attr(s_name);
      py::object value;
      for (size_t k = 0; k < holder.children.size() && !value; ++k)
        if (!holder.children[k].method && kv::equal(holder.children[k].name, name)) value = values[k];
      if (!value) {
        if (py::object current = kv::maybe_attr(base, name)) {
          for (size_t k = 0; k < holder.children.size() && !value; ++k)
            if (current.ptr() == holder.children[k].given[0].ptr()) value = values[k];
          if (!value) value = current;
        }
      }
      if (!value) {
        if (py::object(parameter.attr(s_default)).ptr() != no_default.get().ptr()) continue;
        failure = kv::sformat(kConstructorNeeds, name);
        return {};
      }
      if (kind == 0) args.append(value);
      else keywords[name] = value;
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    failure = kv::sformat(kNoConstructor, kv::text(error_of(e)));
    return {};
  }
  py::object out;
  try {
    out = type(*args, **keywords);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    failure = kv::sformat(kConstructorFails, kv::text(error_of(e)));
    return {};
  }
  std::vector<size_t> every(holder.children.size());
  for (size_t k = 0; k < every.size(); ++k) every[k] = k;
  if (check_moved(out, holder, values, every, failure)) return out;
  return {};
}

inline py::object moved_holder(const Part& holder, const Direction& direction, double step) {
  std::vector<py::object> values;
  for (const Part& child : holder.children)
    values.push_back(child.same_as >= 0 ? values[static_cast<size_t>(child.same_as)] : moved(child, direction, step));
  std::string first, second;
  if (py::object out = written(holder, values, first)) return out;
  if (py::object out = constructed(holder, values, second)) return out;
  std::string names;
  for (const Part& child : holder.children) names += (names.empty() ? "'" : ", '") + kv::str(child.name) + "'";
  kv::type_error(kv::sformat(kCannotMove, kv::text(kv::type_name(holder.given[0])),
                             kv::text(first + (second.empty() ? "" : "; " + second)), kv::text(names)));
}

inline py::object moved(const Part& part, const Direction& direction, double step) {
  switch (part.kind) {
    case Part::kNumber: {
      double v = part.reals[0];
      for (auto [r, w] : direction) v += step * w * part.reals[r];
      return py::float_(v);
    }
    case Part::kTable: return moved_table(part, direction, step);
    case Part::kArray: return moved_array(part, direction, step);
    case Part::kState: return moved_state(part, direction, step);
    case Part::kObject: break;
  }
  return moved_holder(part, direction, step);
}

// The parts of `results` (the result at θ first, then each run) that differ between them;
// nothing when none does.
inline std::optional<Part> moving_parts(std::vector<py::object> results) {
  return discover(py::object(), std::move(results), 0, false);
}

inline void load() {
  copy_object = kv::import("copy").attr("copy");
  py::object numbers = kv::import("numbers");
  real_number = numbers.attr("Real");
  number_type = numbers.attr("Number");
  replace_fields = kv::import("dataclasses").attr("replace");
  py::object inspect = kv::import("inspect");
  signature_of = inspect.attr("signature");
  no_default = inspect.attr("Parameter").attr("empty");
}

}  // namespace korvid::ml::moving
