// korvid.ml.gradient_computer: gradients of a circuit-based loss by the parameter-shift rule on
// the measured distribution, every shifted circuit run on the backend together, and the result
// record of gradient estimates.
#include <cmath>
#include <numbers>
#include <vector>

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

// The frozen positions as a mask; an index counts from the end when negative, as numpy's does,
// and one outside the vector is numpy's IndexError.
std::vector<bool> frozen_mask(py::handle frozen_indices, Py_ssize_t n) {
  std::vector<bool> frozen(static_cast<size_t>(n), false);
  if (frozen_indices.is_none()) return frozen;
  for (py::handle item : frozen_indices) {
    py::object index = kv::steal(PyNumber_Index(item.ptr()));
    long long i = index.cast<long long>();
    if (i < -n || i >= n)
      kv::index_error(kv::sformat("index {} is out of bounds for axis 0 with size {}", index, py::int_(n)));
    frozen[static_cast<size_t>(i < 0 ? i + n : i)] = true;
  }
  return frozen;
}

constexpr const char* kComputed = "Parameter-shift gradient computed: {} parameters ({} frozen), {} circuits, {}ms";

// ---------------------------------------------------------------- the loss along a shifted direction

// The shift rule gives the derivative of the measured distribution, (p(θ + π/2·e_i) − p(θ − π/2·e_i))/2,
// not of a loss of it: the loss is differentiated along that direction, at the result for θ, by a
// central difference of this step (exact for a loss quadratic in the distribution, such as a mean
// squared error of <Z> values; O(step²) otherwise).
constexpr double kStep = 1e-4;
const char* const kDistributionFields[] = {"counts", "probabilities"};

kv::Kept copy_object;  // copy.copy

// The result's distribution fields that every one of `results` holds as a dict.
std::vector<const char*> distribution_fields(const std::vector<py::object>& results) {
  std::vector<const char*> fields;
  for (const char* name : kDistributionFields) {
    bool everywhere = true;
    for (const py::object& r : results) {
      py::object table = kv::maybe_attr(r, name);
      everywhere = everywhere && table && py::isinstance<py::dict>(table);
    }
    if (everywhere) fields.push_back(name);
  }
  return fields;
}

// base + step·(plus − minus)/2, entry by entry; an entry missing from one of them counts 0.
py::dict moved_table(py::handle base, py::handle plus, py::handle minus, double step) {
  py::dict out;
  py::dict b = kv::steal(PyDict_Copy(base.ptr()));  // snapshots: reading a weight may run host code
  py::dict p = kv::steal(PyDict_Copy(plus.ptr())), m = kv::steal(PyDict_Copy(minus.ptr()));
  auto weight = [](const py::dict& table, py::handle key) {
    py::object v = kv::get_or(table, key);
    return v ? korvid::ml::real_of(v.ptr()) : 0.0;
  };
  for (const py::dict* keys : {&b, &p, &m})
    for (auto [key, value] : *keys) {
      if (out.contains(key)) continue;
      out[key] = py::float_(weight(b, key) + step * (weight(p, key) - weight(m, key)) / 2.0);
    }
  return out;
}

// A copy of the result at θ whose distribution fields are moved by `step` along the shifted direction.
py::object moved_result(const py::object& base, const py::object& plus, const py::object& minus,
                        const std::vector<const char*>& fields, double step) {
  py::object out = copy_object(base);
  for (const char* name : fields)
    py::setattr(out, name, moved_table(base.attr(name), plus.attr(name), minus.attr(name), step));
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
  const std::vector<const char*> fields = distribution_fields(results);
  std::vector<double> g(static_cast<size_t>(n), 0.0);
  for (size_t k = 0; k < shifted.size(); ++k) {
    const py::object &plus = results[1 + 2 * k], &minus = results[2 + 2 * k];
    if (fields.empty()) {  // results without a distribution: the rule on the loss itself
      g[shifted[k]] = (loss_of(plus) - loss_of(minus)) / 2.0;
      continue;
    }
    const double up = loss_of(moved_result(results[0], plus, minus, fields, kStep));
    const double down = loss_of(moved_result(results[0], plus, minus, fields, -kStep));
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
           "circuits at θ ± π/2·e_i give the derivative of the measured distribution (the results' counts and "
           "probabilities), and the loss is differentiated along it at the result for θ, so any loss of the "
           "distribution descends. Results without counts or probabilities get the rule on the loss itself. Every "
           "circuit of one gradient runs on the backend at the same time.")
      .def("__init__(self, backend: QuantumBackend)", computer_init)
      .def_async("compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None)",
                 compute_gradients,
                 "Builds the circuit at the parameters and at both shifts of every index not frozen, runs them all "
                 "through backend.execute_circuit, and scores with loss_function the result at the parameters and copies "
                 "of it moved along each shifted direction. The GradientResult "
                 "holds the loss at the parameters, 0.0 at frozen indices and 1 + 2 circuits per unfrozen index.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parameter-shift gradients of circuit-based losses, and the GradientResult record that gradient "
          "estimators return.");
  asyncio = kv::import("asyncio");
  copy_object = kv::import("copy").attr("copy");
  text_method = py::str("parameter_shift");
  logger = mod.logger();
  define_GradientResult(mod);
  define_QuantumGradientComputer(mod);
}
