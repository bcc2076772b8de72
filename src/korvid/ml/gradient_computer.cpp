// korvid.ml.gradient_computer: gradients of a circuit-based loss by the parameter-shift rule on
// whatever the results hold (the final state, the measured distribution, other real values),
// every shifted circuit run on the backend together, and the result record of gradient estimates.
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/parallel.h"
#include "engine/statespace.h"
#include "kv/kv.h"

#include "korvid/common/coroutines.h"
#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"
#include "korvid/ml/common/vectors.h"

// Load-time imports: none of Korvid (the backend is reached through its execute_circuit alone).

namespace {

constexpr double kShift = std::numbers::pi / 2.0;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept gradient_result;  // GradientResult
kv::Kept text_method;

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
  for (py::handle item : frozen_indices) {
    py::object index = kv::index(item);
    long long i = index.cast<long long>();
    if (i < -n || i >= n)
      kv::index_error(kv::sformat(kPastAxis0, index, py::int_(n)));
    frozen[static_cast<size_t>(i < 0 ? i + n : i)] = true;
  }
  return frozen;
}

constexpr const char* kComputed = "Parameter-shift gradient computed: {} parameters ({} frozen), {} circuits, {}ms";

// ---------------------------------------------------------------- the loss along a shifted direction

// The shift rule gives the derivative of everything linear in the final density matrix ρ (counts,
// probabilities, expectation values, ρ itself) as (v(θ + π/2·e_i) − v(θ − π/2·e_i))/2, but not of a
// loss of it: the loss is differentiated along that direction, at the result for θ, by a central
// difference of this step (exact for a loss quadratic in what it reads, such as a mean squared error
// of <Z> values; O(step²) otherwise).
constexpr double kStep = 1e-4;

kv::Kept copy_object;   // copy.copy
kv::Kept real_number;   // numbers.Real
kv::Name s_state_vector{"state_vector"};
kv::Name s_dict{"__dict__"};
kv::Name s_dtype_kind{"kind"};

// ---- the state

// The final state a result carries, as result.state_vector() or result.state_vector: a complex128
// vector of 2^n amplitudes, or nothing.
struct CarriedState {
  py::object array;       // complex128, contiguous
  py::object given;       // the object the result handed out
  bool method = false;    // reached by a call
  unsigned n_qubits = 0;
};

std::optional<CarriedState> carried_state(py::handle result) {
  py::object attribute = kv::maybe_attr(result, s_state_vector);
  if (!attribute || attribute.is_none()) return std::nullopt;
  CarriedState out;
  try {
    out.method = py::isinstance<py::function>(attribute);  // callable()
    out.given = out.method ? kv::call(attribute) : attribute;
    out.array = kv::ascontiguousarray(out.given, "complex128");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return std::nullopt;  // nothing a loss could read as a state
  }
  kv::ArrayView view(out.array);
  const Py_ssize_t size = view.ndim() == 1 ? view.shape(0) : 0;
  if (size < 1 || !std::has_single_bit(static_cast<unsigned long long>(size)) || !view.contiguous())
    return std::nullopt;
  out.n_qubits = static_cast<unsigned>(std::countr_zero(static_cast<unsigned long long>(size)));
  return out;
}

using Space = engine::StateSpace<engine::ParallelFor<>>;
kv::Name s_copy{"copy"};

// The state ψ moved by `step` along the derivative of ρ = |ψ><ψ|: with dρ = (ρ₊ − ρ₋)/2,
// δ = dρ ψ − (ψ† dρ ψ / 2) ψ has |ψ><δ| + |δ><ψ| = dρ, so ψ + step·δ is the state of ρ + step·dρ to
// first order, whatever global phase each run gave its state.
py::object moved_state(const CarriedState& base, const CarriedState& plus, const CarriedState& minus, double step) {
  py::object out = kv::call_method(base.array, s_copy);
  const unsigned n = base.n_qubits;
  kv::ArrayView psi_view(base.array), up_view(plus.array), down_view(minus.array), out_view(out, true);
  // the sweeps only read the first three
  auto psi = engine::StateVector<double>::View(psi_view.as<std::complex<double>>(), n);
  auto up = engine::StateVector<double>::View(up_view.as<std::complex<double>>(), n);
  auto down = engine::StateVector<double>::View(down_view.as<std::complex<double>>(), n);
  auto moved = engine::StateVector<double>::View(out_view.as<std::complex<double>>(), n);
  py::gil_scoped_release nogil;
  Space space;
  const std::complex<double> a_up = space.InnerProduct(up, psi), a_down = space.InnerProduct(down, psi);
  const double c = (std::norm(a_up) - std::norm(a_down)) / 2.0;
  space.Multiply(moved, 1.0 - step * c / 2.0);
  space.AddScaled(moved, step / 2.0 * a_up, up);
  space.AddScaled(moved, -step / 2.0 * a_down, down);
  return out;
}

// ---- the other parts

bool is_real(py::handle value) { return !py::isinstance<py::bool_>(value) && py::isinstance(value, real_number); }

// A dict whose values are all real numbers (counts, probabilities, expectation values by name).
bool is_real_table(py::handle value) {
  if (!py::isinstance<py::dict>(value)) return false;
  for (auto [key, entry] : kv::items(value))
    if (!is_real(entry)) return false;
  return true;
}

bool is_real_array(py::handle value) {
  if (!kv::is_exact_ndarray(value)) return false;
  const std::string kind = kv::str(value.attr("dtype").attr(s_dtype_kind));
  return kind == "f" || kind == "i" || kind == "u";
}

// base + step·(plus − minus)/2, entry by entry; an entry missing from one of them counts 0.
py::dict moved_table(py::handle base, py::handle plus, py::handle minus, double step) {
  py::dict out;
  // snapshots, as plain dicts read without calling into a subclass: reading a weight may run host code
  py::dict b = kv::steal(PyDict_Copy(base.ptr()));
  py::dict p = kv::steal(PyDict_Copy(plus.ptr())), m = kv::steal(PyDict_Copy(minus.ptr()));
  auto weight = [](const py::dict& table, py::handle key) {
    py::object v = kv::get_or(table, key);
    return v ? korvid::ml::real_of(v.ptr()) : 0.0;
  };
  for (const py::dict* keys : {&b, &p, &m})
    for (auto [key, value] : kv::items(*keys)) {
      if (out.contains(key)) continue;
      out[key] = py::float_(weight(b, key) + step * (weight(p, key) - weight(m, key)) / 2.0);
    }
  return out;
}

// One attribute of the results that moves, and how.
struct Part {
  py::object name;
  enum Kind { kState, kTable, kNumber, kArray } kind;
};

// The parts of the result at θ that the shifted pair changes, by attribute: the state it carries
// (where both runs carry one of its size), real tables, real numbers and real arrays.
std::vector<Part> moving_parts(py::handle base, py::handle plus, py::handle minus, const CarriedState* state) {
  std::vector<Part> parts;
  py::object fields = kv::maybe_attr(base, s_dict);
  if (!fields || !py::isinstance<py::dict>(fields)) return parts;
  py::list names(fields);  // the names, listed from the dict
  for (py::handle name : kv::each(names)) {
    py::object b = kv::maybe_attr(base, name), p = kv::maybe_attr(plus, name), m = kv::maybe_attr(minus, name);
    if (!b || !p || !m) continue;
    if (state && b.ptr() == state->given.ptr()) {
      parts.push_back({py::reinterpret_borrow<py::object>(name), Part::kState});
    } else if (is_real_table(b) && is_real_table(p) && is_real_table(m)) {
      parts.push_back({py::reinterpret_borrow<py::object>(name), Part::kTable});
    } else if (is_real(b) && is_real(p) && is_real(m)) {
      if (!kv::equal(p, m)) parts.push_back({py::reinterpret_borrow<py::object>(name), Part::kNumber});
    } else if (is_real_array(b) && is_real_array(p) && is_real_array(m) && kv::equal(b.attr("shape"), p.attr("shape")) &&
               kv::equal(b.attr("shape"), m.attr("shape"))) {
      parts.push_back({py::reinterpret_borrow<py::object>(name), Part::kArray});
    }
  }
  return parts;
}

// A copy of the result at θ with every moving part moved by `step` along the shifted direction; the
// state, where it is reached through a method, is also what that method of the copy returns.
py::object moved_result(const py::object& base, const py::object& plus, const py::object& minus,
                        const std::vector<Part>& parts, const std::optional<CarriedState> (&states)[3], double step) {
  py::object out = copy_object(base);
  py::object state;
  if (states[0]) state = moved_state(*states[0], *states[1], *states[2], step);
  for (const Part& part : parts) {
    py::object b = base.attr(part.name), p = plus.attr(part.name), m = minus.attr(part.name), moved;
    switch (part.kind) {
      case Part::kState: moved = state; break;
      case Part::kTable: moved = moved_table(b, p, m, step); break;
      case Part::kNumber:
        moved = py::float_(korvid::ml::real_of(b.ptr()) +
                           step * (korvid::ml::real_of(p.ptr()) - korvid::ml::real_of(m.ptr())) / 2.0);
        break;
      case Part::kArray: {
        py::object difference = kv::asarray(p, "float64") - kv::asarray(m, "float64");
        moved = kv::asarray(b, "float64") + difference * py::float_(step / 2.0);
        break;
      }
    }
    py::setattr(out, part.name, moved);
  }
  if (state && states[0]->method) {
    py::object moved = state;
    py::setattr(out, s_state_vector,
                kv::function(kv::kModuleName, "state_vector()", [moved](kv::Call&) -> py::object { return moved; },
                             "The state moved along the shifted direction."));
  }
  return out;
}

kv::Coro compute_gradients(kv::Call c) {
  py::object self = c.self();
  double start = kv::host_time();
  py::object parameters = kv::ascontiguousarray(c["parameters"], "float64");
  std::vector<double> theta;
  {
    kv::ArrayView view(parameters);
    const double* p = view.as<double>();
    theta.assign(p, p + view.size());
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(theta.size());
  std::vector<bool> frozen = frozen_mask(c["frozen_indices"], n);
  // circuits in the order: θ, then θ + s·e_i and θ − s·e_i for each unfrozen i
  std::vector<Py_ssize_t> shifted;
  py::object builder = c["circuit_builder"];
  py::list circuits;
  circuits.append(builder(korvid::ml::moved_copy(theta, -1, 0.0)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (frozen[static_cast<size_t>(i)]) continue;
    shifted.push_back(i);
    circuits.append(builder(korvid::ml::moved_copy(theta, i, kShift)));
    circuits.append(builder(korvid::ml::moved_copy(theta, i, -kShift)));
  }
  py::object backend = self.attr("backend");
  py::list runs = korvid::ml::make_coroutines(
      circuits, [&](py::handle circuit, Py_ssize_t) { return backend.attr("execute_circuit")(circuit); });
  py::object gathered = co_await asyncio.attr("gather")(*runs);
  std::vector<py::object> results;
  for (py::handle result : gathered) results.push_back(py::reinterpret_borrow<py::object>(result));
  py::object loss_function = c["loss_function"];
  auto loss_of = [&](py::handle result) { return korvid::ml::real_of(py::object(loss_function(result)).ptr()); };
  const double loss = loss_of(results[0]);
  std::vector<double> g(static_cast<size_t>(n), 0.0);
  const py::object& base = results[0];
  const std::optional<CarriedState> base_state = carried_state(base);  // read once, shared by every index
  for (size_t k = 0; k < shifted.size(); ++k) {
    const py::object &plus = results[1 + 2 * k], &minus = results[2 + 2 * k];
    std::optional<CarriedState> states[3] = {base_state, carried_state(plus), carried_state(minus)};
    if (!states[0] || !states[1] || !states[2] || states[1]->n_qubits != states[0]->n_qubits ||
        states[2]->n_qubits != states[0]->n_qubits)
      for (auto& state : states) state.reset();
    const std::vector<Part> parts = moving_parts(base, plus, minus, states[0] ? &*states[0] : nullptr);
    if (parts.empty() && !states[0]) {  // nothing a loss reads moves: the rule on the loss itself
      g[shifted[k]] = (loss_of(plus) - loss_of(minus)) / 2.0;
      continue;
    }
    const double up = loss_of(moved_result(base, plus, minus, parts, states, kStep));
    const double down = loss_of(moved_result(base, plus, minus, parts, states, -kStep));
    g[shifted[k]] = (up - down) / (2.0 * kStep);
  }
  py::object gradients = kv::zeros({n}, "float64");
  {
    kv::ArrayView view(gradients, true);
    std::copy(g.begin(), g.end(), view.as<double>());
  }
  const Py_ssize_t executions = static_cast<Py_ssize_t>(results.size());
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  if (logger.debugging())
    logger.debug(kv::sformat(kComputed, py::int_(n), py::int_(n - static_cast<Py_ssize_t>(shifted.size())),
                             py::int_(executions), kv::fixed(elapsed_ms, 2)));
  co_return gradient_result(gradients, py::float_(loss), py::int_(executions), py::float_(elapsed_ms),
                            text_method);
}

void define_QuantumGradientComputer(kv::Module& mod) {
  mod.class_("QuantumGradientComputer")
      .doc("Gradients of a circuit-based loss by the parameter-shift rule: for each trainable parameter the "
           "circuits at θ ± π/2·e_i give the derivative of what the results hold, and the loss is differentiated "
           "along it at the result for θ, so a loss of any part of the result descends. A final state the result "
           "carries (result.state_vector() or result.state_vector) moves along the derivative of its density "
           "matrix, so any loss of the state that ignores its global phase gets its gradient; the result's real "
           "tables (counts, probabilities), real numbers and real arrays that the shifted runs change move too. "
           "Results with none of these get the rule on the loss itself. Every circuit of one gradient runs on the "
           "backend at the same time.")
      .def("__init__(self, backend: QuantumBackend)", computer_init)
      .def_async("compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None)",
                 compute_gradients,
                 "Builds the circuit at the parameters and at both shifts of every index not frozen, runs them all "
                 "through backend.execute_circuit, and scores with loss_function the result at the parameters and "
                 "copies of it moved along each shifted direction. The GradientResult "
                 "holds the loss at the parameters, 0.0 at frozen indices and 1 + 2 circuits per unfrozen index.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parameter-shift gradients of circuit-based losses, and the GradientResult record that gradient "
          "estimators return.");
  asyncio = kv::import("asyncio");
  copy_object = kv::import("copy").attr("copy");
  real_number = kv::import("numbers").attr("Real");
  text_method = py::str("parameter_shift");
  logger = mod.logger();
  define_GradientResult(mod);
  define_QuantumGradientComputer(mod);
}
