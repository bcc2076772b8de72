// The arithmetic that the SPSA estimators share: the gain schedule, the ±1 perturbation drawn on
// numpy's global generator, the shifted parameter pair and the difference-quotient gradient, and
// their result record. Vectors of float64 are worked out natively; any other array kind goes
// through numpy's own arithmetic, so the values are numpy's either way.
#pragma once
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "kv/kv.h"
#include "korvid/common/reductions.h"

namespace korvid::ml::spsa {

// The result record: six fields, the method's name defaulting per module.
inline py::object define_gradient_result(kv::Module& mod, std::string_view default_method) {
  return mod.record("GradientResult")
      .doc("Result of one gradient estimate")
      .field("gradients", "np.ndarray")
      .field("function_value", "float")
      .field("n_circuit_executions", "int")
      .field("computation_time_ms", "float")
      .field("method", "str", kv::text(std::string(default_method)))
      .field("metadata", "Optional[Dict[str, Any]]", py::none())
      .build();
}

// The names an estimate reads and writes, made once: every attribute and metadata key of the hot
// path would otherwise be a new str, decoded and hashed at each use.
inline kv::Name s_iteration{"iteration"}, s_c_initial{"c_initial"}, s_c_decay{"c_decay"}, s_a_initial{"a_initial"},
    s_a_decay{"a_decay"}, s_get_gain_parameters{"get_gain_parameters"}, s_total_time_ms{"total_time_ms"};
inline kv::Name s_c_k{"c_k"}, s_a_k{"a_k"}, s_loss_plus{"loss_plus"}, s_loss_minus{"loss_minus"},
    s_perturbation_norm{"perturbation_norm"};

// initial / k ** decay. Worked out natively for k >= 1 when the power is finite and non-zero;
// otherwise by the host's own arithmetic, so k = 0 (a division by zero), a negative k (a complex
// power) and an overflowing power fail or give what the host gives.
inline py::object gain(py::handle initial, py::handle decay, long long k) {
  if (k >= 1 && py::isinstance<py::float_>(initial) && py::isinstance<py::float_>(decay)) {
    double power = std::pow(static_cast<double>(k), kv::as_f64(decay));
    if (std::isfinite(power) && power != 0.0) return py::float_(kv::as_f64(initial) / power);
  }
  py::object power = kv::power(py::int_(k), decay);
  return py::reinterpret_borrow<py::object>(initial) / power;
}

// (c_k, a_k) for the zero-based iteration, gains read afresh from the estimator. With a floor,
// c_k is raised to it when the floor is greater (an equal c_k stays).
inline py::tuple gain_pair(py::handle self, long long iteration, py::handle floor = {}) {
  long long k = iteration + 1;
  py::object c_k = gain(self.attr(s_c_initial), self.attr(s_c_decay), k);
  py::object a_k = gain(self.attr(s_a_initial), self.attr(s_a_decay), k);
  if (floor && kv::compare(floor, c_k, Py_GT)) c_k = py::reinterpret_borrow<py::object>(floor);
  return py::make_tuple(c_k, a_k);
}

// (c_k, a_k) as the estimator's (possibly overridden) get_gain_parameters gives them.
inline std::pair<py::object, py::object> gains_through(py::handle self) {
  std::vector<py::object> pair = kv::unpack(self.attr(s_get_gain_parameters)(self.attr(s_iteration)), 2);
  return {pair[0], pair[1]};
}

// numpy.random.choice([-1, 1], size=n): the entries as the global generator draws them.
inline kv::Name s_random{"random"}, s_choice{"choice"};
inline kv::Keywords kw_size{"size"};
inline py::object draw_perturbation(Py_ssize_t n) {
  py::list values;
  values.append(py::int_(-1));
  values.append(py::int_(1));
  return kv::call(py::getattr(py::getattr(kv::numpy(), s_random), s_choice), kw_size, values, n);
}

// θ + c·δ and θ − c·δ, two new arrays.
inline std::pair<py::object, py::object> shifted(py::handle theta, py::handle delta, py::handle c_k) {
  if (py::isinstance<py::float_>(c_k)) {
    auto t = kv::Float64View::of(theta);
    auto d = kv::Int64View::of(delta);
    if (t && d && t->size() == d->size()) {
      Py_ssize_t n = t->size();
      py::object plus = kv::empty({n}, "float64"), minus = kv::empty({n}, "float64");
      kv::ArrayView p(plus, true), m(minus, true);
      const double c = kv::as_f64(c_k);
      double *pv = p.as<double>(), *mv = m.as<double>();
      for (Py_ssize_t i = 0; i < n; ++i) {
        double step = c * static_cast<double>((*d)[i]);
        pv[i] = (*t)[i] + step;
        mv[i] = (*t)[i] - step;
      }
      return {plus, minus};
    }
  }
  py::object step = py::reinterpret_borrow<py::object>(c_k) * py::reinterpret_borrow<py::object>(delta);
  return {py::reinterpret_borrow<py::object>(theta) + step, py::reinterpret_borrow<py::object>(theta) - step};
}

// quotient · δ as a new float array.
inline py::object scaled(double quotient, py::handle delta) {
  auto d = kv::Int64View::of(delta);
  if (!d) return py::float_(quotient) * py::reinterpret_borrow<py::object>(delta);
  Py_ssize_t n = d->size();
  py::object out = kv::empty({n}, "float64");
  kv::ArrayView o(out, true);
  double* ov = o.as<double>();
  for (Py_ssize_t i = 0; i < n; ++i) ov[i] = quotient * static_cast<double>((*d)[i]);
  return out;
}

// The Euclidean norm of a perturbation: the square root of the sum of its squared entries, exact
// for entries of -1, 0 and 1 (numpy's for any other array).
inline double perturbation_norm(py::handle delta) {
  auto d = kv::Int64View::of(delta);
  if (!d) return korvid::reductions::numpy_norm(delta);
  double squares = 0.0;
  for (Py_ssize_t i = 0; i < d->size(); ++i) squares += static_cast<double>((*d)[i] * (*d)[i]);
  return std::sqrt(squares);
}

// What a completed estimate reports: the gradient ((L+ − L−) / (2·c_k))·δ, the loss figure
// (L+ + L−) / 2 and its time. Counting it (1 iteration, the circuits under `circuits_counter`,
// the time) comes only here, after both losses are known, so a failed estimate counts nothing.
struct Completed {
  py::object gradients;
  double value;
  double elapsed_ms;
};
inline Completed complete(py::handle self, py::handle circuits_counter, Py_ssize_t n_circuits, double plus,
                          double minus, py::handle c_k, py::handle delta, double start) {
  Completed out;
  out.gradients = scaled((plus - minus) / (2.0 * korvid::reductions::real_of(c_k.ptr())), delta);
  out.value = (plus + minus) / 2.0;
  auto add = [&](py::handle counter, py::object amount) {
    self.attr(counter) = py::object(self.attr(counter)) + amount;
  };
  add(s_iteration, py::int_(1));
  add(circuits_counter, py::int_(n_circuits));
  out.elapsed_ms = (kv::host_time() - start) * 1000.0;
  add(s_total_time_ms, py::float_(out.elapsed_ms));
  return out;
}

}  // namespace korvid::ml::spsa
