// korvid.ml.gradient_computer: gradients of a circuit-based loss by the parameter-shift rule gate by
// gate: circuits built near the parameters show which gate angles each parameter moves and by what
// factor, each such angle is shifted on its own and the shifts are weighted by those factors (the
// chain rule over the gates); the loss is differentiated through whatever the results hold, every
// shifted circuit run on the backend together. Also the result record of gradient estimates.
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/shift_rule.h"
#include "engine/statespace.h"
#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"
#include "korvid/ml/common/vectors.h"

// Load-time imports: korvid.backends.brisgane (QuantumCircuit). On first use: korvid.core.ambrelith
// (UnifiedCircuit). The backend is reached through its execute_circuit alone.

namespace {

namespace reductions = korvid::reductions;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept gradient_result;  // GradientResult
kv::Kept text_method;
kv::Kept interface_circuit;  // korvid.backends.brisgane.QuantumCircuit
kv::LazyModule ambrelith("korvid.core.ambrelith");

// ---------------------------------------------------------------- GradientResult

void define_GradientResult(kv::Module& mod) { gradient_result = korvid::ml::spsa::define_gradient_result(mod, "spsa"); }

// ---------------------------------------------------------------- QuantumGradientComputer

void computer_init(kv::Call& c) { c.self().attr("backend") = c["backend"]; }

constexpr const char* kPastAxis0 = "index {} is out of bounds for axis 0 with size {}";

// The frozen positions as a mask; an index counts from the end when negative, as numpy's does,
// and one outside the vector is numpy's IndexError.
std::vector<bool> frozen_mask(py::handle frozen_indices, Py_ssize_t n) {
  std::vector<bool> frozen(static_cast<size_t>(n), false);
  if (frozen_indices.is_none()) return frozen;
  for (py::handle item : kv::each(frozen_indices)) {
    py::object index = kv::index(item);
    long long i = index.cast<long long>();
    if (i < -n || i >= n)
      kv::index_error(kv::sformat(kPastAxis0, index, py::int_(n)));
    frozen[static_cast<size_t>(i < 0 ? i + n : i)] = true;
  }
  return frozen;
}

constexpr const char* kNotFinite = "parameters must be finite, got {} at index {}";

std::vector<double> parameter_values(py::handle parameters) {
  py::object array = kv::ascontiguousarray(parameters, "float64");
  kv::ArrayView view(array);
  const double* p = view.as<double>();
  std::vector<double> theta(p, p + view.size());
  for (size_t i = 0; i < theta.size(); ++i)
    if (!std::isfinite(theta[i])) kv::value_error(kv::sformat(kNotFinite, py::float_(theta[i]), py::int_(i)));
  return theta;
}

constexpr const char* kComputed = "Parameter-shift gradient computed: {} parameters ({} frozen), {} circuits, {}ms";

// ---------------------------------------------------------------- which angles each parameter moves

constexpr const char* kNotACircuit =
    "circuit_builder must return a backend-interface QuantumCircuit or a UnifiedCircuit, got {}";

// True for a backend-interface circuit, false for a UnifiedCircuit: the two whose gates the
// computer reads.
bool is_interface(py::handle circuit) {
  if (py::isinstance(circuit, interface_circuit)) return true;
  if (py::isinstance(circuit, ambrelith.attr("UnifiedCircuit"))) return false;
  kv::type_error(kv::sformat(kNotACircuit, kv::text(kv::type_name(circuit))));
}

// Step of the five-point stencil that reads each angle's derivative from the circuits built around
// θ: exact up to rounding (about 1e-13) for an angle affine in the parameters, within h⁴ of the
// derivative for a smooth non-linear one.
constexpr double kProbeStep = 1e-3;
constexpr double kProbeSteps[4] = {2.0, 1.0, -1.0, -2.0};
// The slopes s(t) = (angle(θ + t) − angle(θ)) / t of a smooth angle have an odd part linear in t:
// s(2h) − s(−2h) = 2(s(h) − s(−h)) to within h³/2 times the angle's fourth derivative, where a kink or
// a jump at θ misses by the size of the kink. A larger mismatch (relative) is refused.
constexpr double kRoughness = 1e-3;
// A smaller factor is rounding in an angle the parameter does not move.
constexpr double kNoFactor = 1e-10;

constexpr const char* kOtherGates =
    "circuit_builder built other gates with parameter {} moved by {} ({}); the gradient needs the same gates "
    "near the parameters, with only their angles moving";
constexpr const char* kOtherCount = "{} gate angles instead of {}";
constexpr const char* kOtherAngle = "gate {} gives '{}' of {} instead of '{}' of {}";
constexpr const char* kNotSmooth =
    "the angle '{}' of gate {} ({}) is not a smooth function of parameter {} at {}: its slopes around it run "
    "from {} to {}; the gradient needs angles differentiable in the parameters";

// Parameter i moves angle `angle` of the circuit at θ by `factor` per unit.
struct Drive {
  size_t angle;
  double factor;
};

std::vector<Drive> drives_of(py::handle builder, const std::vector<double>& theta, Py_ssize_t i,
                             const std::vector<engine::GateAngle>& base, bool interface) {
  std::vector<std::array<double, 4>> moved(base.size());
  for (int k = 0; k < 4; ++k) {
    const double step = kProbeSteps[k] * kProbeStep;
    py::object circuit = builder(korvid::ml::moved_copy(theta, i, step));
    auto refuse = [&](const std::string& what) {
      kv::value_error(kv::sformat(kOtherGates, py::int_(i), py::float_(step), kv::text(what)));
    };
    if (is_interface(circuit) != interface) refuse(kv::type_name(circuit));
    const std::vector<engine::GateAngle> angles = engine::GateAngles(circuit, interface);
    if (angles.size() != base.size()) refuse(kv::sformat(kOtherCount, py::int_(angles.size()), py::int_(base.size())));
    for (size_t j = 0; j < base.size(); ++j) {
      const engine::GateAngle &a = angles[j], &b = base[j];
      if (a.gate != b.gate || std::string_view(a.key) != b.key || a.kind != b.kind)
        refuse(kv::sformat(kOtherAngle, py::int_(a.gate), a.key, kv::text(a.kind), b.key, kv::text(b.kind)));
      // a whole turn leaves every gate as it was: an angle kept within one turn moves smoothly
      moved[j][k] = std::remainder(a.value - b.value, 2.0 * std::numbers::pi);
    }
  }
  std::vector<Drive> out;
  for (size_t j = 0; j < base.size(); ++j) {
    const std::array<double, 4>& d = moved[j];
    const double factor = (-d[0] + 8.0 * d[1] - 8.0 * d[2] + d[3]) / (12.0 * kProbeStep);
    double slope[4], low = INFINITY, high = -INFINITY, largest = 0.0;
    for (int k = 0; k < 4; ++k) {
      slope[k] = d[k] / (kProbeSteps[k] * kProbeStep);
      low = std::min(low, slope[k]), high = std::max(high, slope[k]), largest = std::max(largest, std::abs(slope[k]));
    }
    const double mismatch = std::abs((slope[0] - slope[3]) - 2.0 * (slope[1] - slope[2]));
    if (std::isnan(mismatch)) low = high = mismatch;  // an angle the builder gave as NaN near θ
    if (!(mismatch <= kRoughness * (1.0 + largest)) || !std::isfinite(factor))
      kv::value_error(kv::sformat(kNotSmooth, base[j].key, py::int_(base[j].gate), kv::text(base[j].kind), py::int_(i),
                                  py::float_(theta[static_cast<size_t>(i)]), py::float_(low), py::float_(high)));
    if (std::abs(factor) > kNoFactor) out.push_back({j, factor});
  }
  return out;
}

kv::Kept copy_object;  // copy.copy
kv::Name s_gates{"gates"}, s_parameters{"parameters"}, s_qubits{"qubits"}, s_metadata{"metadata"};

py::object dict_of(py::handle mapping) { return kv::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), mapping); }

// A circuit that shares nothing a backend might change (its gates, their qubit lists and parameter
// tables, its metadata) with `circuit`: a UnifiedCircuit's own deep copy, and for a backend-interface
// circuit the same made gate by gate (copy.deepcopy costs thirty times more).
py::object circuit_copy(py::handle circuit, bool interface) {
  if (!interface) return circuit.attr("copy")();
  py::object out = copy_object(circuit);
  py::list gates;
  for (py::handle gate : kv::each(kv::list_of(py::getattr(circuit, s_gates)))) {
    py::object own = copy_object(gate);
    py::setattr(own, s_qubits, kv::list_of(py::getattr(gate, s_qubits)));
    py::object parameters = py::getattr(gate, s_parameters);
    if (!parameters.is_none()) py::setattr(own, s_parameters, dict_of(parameters));
    gates.append(own);
  }
  py::setattr(out, s_gates, gates);
  py::setattr(out, s_metadata, dict_of(py::getattr(circuit, s_metadata)));
  return out;
}

// The circuit with one gate angle set to `value`: a copy, so the caller's circuit and the other
// runs are left as they were, and the gate's own table, so gates built from one shared table keep
// their angles.
py::object with_angle(py::handle circuit, bool interface, const engine::GateAngle& angle, double value) {
  py::object copy = circuit_copy(circuit, interface);
  py::object gate = py::getattr(copy, s_gates)[py::int_(angle.gate)];
  py::object parameters = dict_of(py::getattr(gate, s_parameters));
  parameters[py::str(angle.key)] = py::float_(value);
  py::setattr(gate, s_parameters, parameters);
  return copy;
}

// ---------------------------------------------------------------- the loss along a direction

// The shift rules give the derivative of everything linear in the final density matrix ρ (counts,
// probabilities, expectation values, ρ itself) as a weighted sum of the shifted runs' values, but
// not of a loss of it: the loss is differentiated along that derivative, at the result for θ, by a
// central difference of this step (exact for a loss quadratic in what it reads, such as a mean
// squared error of <Z> values; O(step²) otherwise).
constexpr double kStep = 1e-4;

// The runs a derivative is made of: (position among the results, weight).
using Direction = std::vector<std::pair<size_t, double>>;

kv::Kept real_number;      // numbers.Real
kv::Kept number_type;      // numbers.Number
kv::Kept replace_fields;   // dataclasses.replace
kv::Kept signature_of;     // inspect.signature
kv::Kept no_default;       // inspect.Parameter.empty
kv::Name s_state_vector{"state_vector"};
kv::Name s_dict{"__dict__"}, s_slots{"__slots__"}, s_mro{"__mro__"}, s_get{"__get__"};
kv::Name s_fields{"_fields"}, s_replace{"_replace"}, s_dataclass_params{"__dataclass_params__"};
kv::Name s_dataclass_fields{"__dataclass_fields__"}, s_frozen{"frozen"}, s_init{"init"};
kv::Name s_copy{"copy"}, s_shape{"shape"};
kv::Name s_kind{"kind"}, s_name{"name"}, s_default{"default"}, s_values{"values"};

// Results nest their data at most this deep (a result holding a record holding the counts).
constexpr int kDepth = 3;

bool is_real(py::handle value) { return !py::isinstance<py::bool_>(value) && py::isinstance(value, real_number); }

// A dict whose values are all real numbers (counts, probabilities, expectation values by name).
bool is_real_table(py::handle value) {
  if (!py::isinstance<py::dict>(value)) return false;
  for (auto [key, entry] : kv::items(value))
    if (!is_real(entry)) return false;
  return true;
}

std::string dtype_kind(py::handle array) { return kv::str(array.attr("dtype").attr(s_kind)); }

bool is_real_array(py::handle value) {
  if (!kv::is_exact_ndarray(value)) return false;
  const std::string kind = dtype_kind(value);
  return kind == "f" || kind == "i" || kind == "u";
}

bool is_namedtuple(py::handle value) {
  return py::isinstance<py::tuple>(value) && kv::maybe_attr(value, s_fields) && kv::maybe_attr(value, s_replace);
}

bool is_frozen_dataclass(py::handle value) {
  if (PyType_Check(value.ptr())) return false;
  py::object params = kv::maybe_attr(value, s_dataclass_params);
  return params && kv::is_true(kv::maybe_attr(params, s_frozen));
}

// An object whose attributes may hold moving data: not a value of its own (a number, text, a
// container, an array), a class, a module or a function.
bool looks_into(py::handle value) {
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

bool all_of(const std::vector<py::object>& given, bool (*test)(py::handle)) {
  for (const py::object& v : given)
    if (!test(v)) return false;
  return true;
}

bool same_arrays(py::handle a, py::handle b) { return kv::is_true(kv::numpy().attr("array_equal")(a, b)); }

// The vector as a state of whole qubits, or nothing: a complex ndarray, or (for a part named as the
// result's state) anything numpy reads as a vector of 2^n complex amplitudes.
py::object state_data(py::handle value, bool named_state) {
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

std::optional<Part> discover(py::object name, std::vector<py::object> given, int depth, bool named_state);

// The names a holder keeps its data under: namedtuple fields, or its instance dict, slots and plain
// class attributes (never a property or a method: what they give comes from the data).
std::vector<py::object> data_names(py::handle holder) {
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
std::vector<Part> moving_children(const std::vector<py::object>& holders, int depth) {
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

std::optional<Part> discover(py::object name, std::vector<py::object> given, int depth, bool named_state) {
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
    for (const py::object& v : g) part.reals.push_back(reductions::real_of(v.ptr()));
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

// ---- moving

using Space = engine::StateSpace<engine::ParallelFor<>>;

// The state ψ moved by `step` along dρ = Σ_k w_k |φ_k><φ_k|, the derivative of ρ = |ψ><ψ|:
// δ = dρ ψ − (ψ† dρ ψ / 2) ψ has |ψ><δ| + |δ><ψ| = dρ, so ψ + step·δ is the state of ρ + step·dρ to
// first order, whatever global phase each run gave its state.
py::object moved_state(const Part& part, const Direction& direction, double step) {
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

double weight_in(const py::object& table, py::handle key) {
  py::object v = kv::get_or(table, key);
  return v ? reductions::real_of(v.ptr()) : 0.0;
}

// base + step·Σ w_k·table_k, entry by entry; an entry missing from one of them counts 0.
py::dict moved_table(const Part& part, const Direction& direction, double step) {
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

py::object moved_array(const Part& part, const Direction& direction, double step) {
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

py::object moved(const Part& part, const Direction& direction, double step);

// Whether `got`, read back from a moved copy, is the moved value: the very object, or for data a
// value within rounding of it (a property that works it out afresh).
constexpr double kFollows = 1e-9;
bool follows(const Part& part, py::handle got, py::handle want) {
  if (got.ptr() == want.ptr()) return true;
  auto near = [](double a, double b) { return std::abs(a - b) <= kFollows * (1.0 + std::abs(b)); };
  try {
    switch (part.kind) {
      case Part::kNumber: return is_real(got) && near(reductions::real_of(got.ptr()), reductions::real_of(want.ptr()));
      case Part::kTable: {
        if (!is_real_table(got)) return false;
        py::object read = kv::steal(PyDict_Copy(got.ptr())), wanted = py::reinterpret_borrow<py::object>(want);
        for (auto [key, value] : kv::items(wanted))
          if (!near(weight_in(read, key), reductions::real_of(value.ptr()))) return false;
        for (auto [key, value] : kv::items(read))
          if (!near(reductions::real_of(value.ptr()), weight_in(wanted, key))) return false;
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

constexpr const char* kCannotMove =
    "cannot make a moved copy of a result of type {} to differentiate the loss through: {}. The result type needs what "
    "changes between runs ({}) in attributes that a copy can set, namedtuple fields, dataclass fields or "
    "parameters of its constructor";
constexpr const char* kCopyFails = "copy.copy raises {}";
constexpr const char* kCopyIsSame = "copy.copy gives back the object itself";
constexpr const char* kReplaceFails = "{} raises {}";
constexpr const char* kNotWrittenBecause = "'{}' cannot be set on a copy ({})";
constexpr const char* kNotFollowing = "'{}' of a copy does not follow the moved data";
constexpr const char* kNoConstructor = "its constructor cannot be read ({})";
constexpr const char* kConstructorNeeds = "its constructor needs '{}', which the result does not hold";
constexpr const char* kConstructorFails = "its constructor raises {}";
constexpr const char* kMovedStateDoc = "The state moved along the derivative.";

std::string error_of(py::error_already_set& e) {
  return kv::type_name(e.value()) + ": " + kv::error_text(e);
}

// Whether every part in `pending` reads back moved from `out`; a state reached through
// state_vector() that does not is given by a method of the copy's own, where the copy takes one.
bool check_moved(py::handle out, const Part& holder, const std::vector<py::object>& values, const std::vector<size_t>& pending,
                 std::string& failure) {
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
py::object written(const Part& holder, const std::vector<py::object>& values, std::string& failure) {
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
py::object constructed(const Part& holder, const std::vector<py::object>& values, std::string& failure) {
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

py::object moved_holder(const Part& holder, const Direction& direction, double step) {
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

py::object moved(const Part& part, const Direction& direction, double step) {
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

constexpr const char* kNothingMoves =
    "the loss of a result of type {} changes from run to run, but nothing the result holds moves with the circuit: the "
    "gradient reads real tables, real numbers, real arrays and states kept in its attributes, slots, class "
    "attributes, namedtuple fields or state_vector(), or in objects held there";

// ---------------------------------------------------------------- compute_gradients

kv::Coro compute_gradients(kv::Call c) {
  py::object self = c.self();
  double start = kv::host_time();
  const std::vector<double> theta = parameter_values(c["parameters"]);
  const Py_ssize_t n = static_cast<Py_ssize_t>(theta.size());
  std::vector<bool> frozen = frozen_mask(c["frozen_indices"], n);
  py::object builder = c["circuit_builder"];
  py::object circuit = builder(korvid::ml::moved_copy(theta, -1, 0.0));
  const bool interface = is_interface(circuit);
  const std::vector<engine::GateAngle> angles = engine::GateAngles(circuit, interface);
  std::vector<std::vector<Drive>> drives(static_cast<size_t>(n));
  Py_ssize_t n_frozen = 0;
  bool kept = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (frozen[static_cast<size_t>(i)]) {
      ++n_frozen;
    } else if (!angles.empty()) {
      // a builder that rebinds one circuit in place would move it under the probes
      if (!kept) circuit = circuit_copy(circuit, interface), kept = true;
      drives[static_cast<size_t>(i)] = drives_of(builder, theta, i, angles, interface);
    }
  }
  // the circuit at θ, then for each angle a parameter moves, the circuits its shift rule asks for
  py::list circuits;
  circuits.append(circuit);
  std::vector<size_t> first_run(angles.size(), 0);
  std::vector<Direction> directions(static_cast<size_t>(n));
  for (size_t i = 0; i < drives.size(); ++i)
    for (const Drive& drive : drives[i]) {
      const engine::GateAngle& angle = angles[drive.angle];
      const std::vector<engine::Shift> rule = engine::ShiftRule(angle.spectrum);
      if (!first_run[drive.angle]) {
        first_run[drive.angle] = py::len(circuits);
        for (const engine::Shift& s : rule) {
          circuits.append(with_angle(circuit, interface, angle, angle.value + s.shift));
          circuits.append(with_angle(circuit, interface, angle, angle.value - s.shift));
        }
      }
      for (size_t m = 0; m < rule.size(); ++m) {
        directions[i].push_back({first_run[drive.angle] + 2 * m, drive.factor * rule[m].coefficient});
        directions[i].push_back({first_run[drive.angle] + 2 * m + 1, -drive.factor * rule[m].coefficient});
      }
    }
  py::object backend = self.attr("backend");
  py::list runs = kv::make_coroutines(
      circuits, [&](py::handle run, Py_ssize_t) { return backend.attr("execute_circuit")(run); });
  py::object gathered = co_await asyncio.attr("gather")(*runs);
  std::vector<py::object> results;
  for (py::handle result : kv::each(gathered)) results.push_back(py::reinterpret_borrow<py::object>(result));
  py::object loss_function = c["loss_function"];
  auto loss_of = [&](py::handle result) { return reductions::real_of(py::object(loss_function(result)).ptr()); };
  const double loss = loss_of(results[0]);
  std::vector<double> g(static_cast<size_t>(n), 0.0);
  if (results.size() > 1) {
    const std::optional<Part> parts = discover(py::object(), results, 0, false);
    if (!parts) {  // nothing a loss could read moves: the loss must not either
      for (size_t r = 1; r < results.size(); ++r) {
        const double other = loss_of(results[r]);
        if (other != loss && !(std::isnan(other) && std::isnan(loss)))
          kv::type_error(kv::sformat(kNothingMoves, kv::text(kv::type_name(results[0]))));
      }
    } else {
      for (size_t i = 0; i < directions.size(); ++i) {
        if (directions[i].empty()) continue;
        const double up = loss_of(moved(*parts, directions[i], kStep));
        const double down = loss_of(moved(*parts, directions[i], -kStep));
        g[i] = (up - down) / (2.0 * kStep);
      }
    }
  }
  py::object gradients = kv::zeros({n}, "float64");
  {
    kv::ArrayView view(gradients, true);
    std::copy(g.begin(), g.end(), view.as<double>());
  }
  const Py_ssize_t executions = static_cast<Py_ssize_t>(results.size());
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  if (logger.debugging())
    logger.debug(kv::sformat(kComputed, py::int_(n), py::int_(n_frozen), py::int_(executions), kv::fixed(elapsed_ms, 2)));
  co_return gradient_result(gradients, py::float_(loss), py::int_(executions), py::float_(elapsed_ms), text_method);
}

void define_QuantumGradientComputer(kv::Module& mod) {
  mod.class_("QuantumGradientComputer")
      .doc("Gradients of a circuit-based loss by the parameter-shift rule, gate by gate. circuit_builder must give "
           "a backend-interface QuantumCircuit or a UnifiedCircuit. The circuits it builds at θ ± h·e_i and "
           "θ ± 2h·e_i (h = 1e-3, built, never run) show which gate angles each parameter moves and by what "
           "factor (a five-point difference: exact up to rounding for an angle affine in the parameters, such "
           "as 2θ, θ shared by several gates or γ·c in a cost layer, and within h⁴ of the derivative for one "
           "that depends on them smoothly but non-linearly). An angle that is not smooth at θ (a kink, or a "
           "jump other than a whole turn) and gates that change near θ are refused with ValueError. Each moved "
           "angle runs its own shift rule (two runs for RX, RY, RZ, PHASE, GPI and MS's angle, four for GPI2 "
           "and MS's phases), and the derivatives are added weighted by the factors: the chain rule over the "
           "gates. The loss is differentiated through what the results hold: a state (state_vector() or a "
           "complex vector of 2^n amplitudes) moves along the derivative of its density matrix, so any loss "
           "of the state that ignores its global phase gets its gradient; real tables (counts, probabilities), "
           "real numbers and real arrays move by the shift rule, wherever the result keeps them (instance or "
           "class attributes, slots, namedtuple or dataclass fields, objects it holds). A result type that "
           "no moved copy can be made of, or whose loss changes when nothing it holds does, is refused with "
           "TypeError. Every circuit of one gradient runs on the backend at the same time.")
      .def("__init__(self, backend: QuantumBackend)", computer_init)
      .def_async("compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None)",
                 compute_gradients,
                 "Builds the circuit at the parameters (and near them, to read which angles move), runs it and the "
                 "shifted copies of every angle an unfrozen parameter moves through backend.execute_circuit, and "
                 "scores with loss_function the result at the parameters and copies of it moved along each "
                 "parameter's derivative. The GradientResult holds the loss at the parameters, 0.0 at frozen "
                 "indices and at parameters that move no angle, and the number of circuits run.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parameter-shift gradients of circuit-based losses, and the GradientResult record that gradient "
          "estimators return.");
  asyncio = kv::import("asyncio");
  copy_object = kv::import("copy").attr("copy");
  py::object numbers = kv::import("numbers");
  real_number = numbers.attr("Real");
  number_type = numbers.attr("Number");
  replace_fields = kv::import("dataclasses").attr("replace");
  py::object inspect = kv::import("inspect");
  signature_of = inspect.attr("signature");
  no_default = inspect.attr("Parameter").attr("empty");
  interface_circuit = kv::import("korvid.backends.brisgane").attr("QuantumCircuit");
  text_method = py::str("parameter_shift");
  logger = mod.logger();
  define_GradientResult(mod);
  define_QuantumGradientComputer(mod);
}
