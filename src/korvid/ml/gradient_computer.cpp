// korvid.ml.gradient_computer: exact gradients of a circuit-based loss by the parameter-shift rule,
// every shifted circuit run on the backend together, and the result record of gradient estimates.
#include <cmath>
#include <numbers>
#include <vector>

#include "kv/kv.h"

#include "korvid/ml/common/coroutines.h"
#include "korvid/ml/common/reductions.h"
#include "korvid/ml/common/spsa.h"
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

kv::Coro compute_gradients(kv::Call c) {
  py::object self = c.self();
  double start = kv::host_time();
  py::object parameters = kv::asarray(c["parameters"], "float64");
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
  py::object results = co_await asyncio.attr("gather")(*runs);
  py::object loss_function = c["loss_function"];
  std::vector<double> losses;
  losses.reserve(py::len(results));
  for (py::handle result : results) losses.push_back(korvid::ml::real_of(py::object(loss_function(result)).ptr()));
  py::object gradients = kv::zeros({n}, "float64");
  {
    kv::ArrayView view(gradients, true);
    double* g = view.as<double>();
    for (size_t k = 0; k < shifted.size(); ++k) g[shifted[k]] = (losses[1 + 2 * k] - losses[2 + 2 * k]) / 2.0;
  }
  const Py_ssize_t executions = static_cast<Py_ssize_t>(losses.size());
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  if (logger.debugging())
    logger.debug(kv::sformat(kComputed, py::int_(n), py::int_(n - static_cast<Py_ssize_t>(shifted.size())),
                             py::int_(executions), kv::format(py::float_(elapsed_ms), ".2f")));
  co_return gradient_result(gradients, py::float_(losses[0]), py::int_(executions), py::float_(elapsed_ms),
                            text_method);
}

void define_QuantumGradientComputer(kv::Module& mod) {
  mod.class_("QuantumGradientComputer")
      .doc("Exact gradients of a circuit-based loss by the parameter-shift rule: for each trainable parameter the "
           "circuits at θ ± π/2·e_i, their losses differenced and halved. Every circuit of one gradient runs on the "
           "backend at the same time.")
      .def("__init__(self, backend: QuantumBackend)", computer_init)
      .def_async("compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None)",
                 compute_gradients,
                 "Builds the circuit at the parameters and at both shifts of every index not frozen, runs them all "
                 "through backend.execute_circuit and scores each result with loss_function. The GradientResult "
                 "holds the loss at the parameters, 0.0 at frozen indices and 1 + 2 circuits per unfrozen index.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parameter-shift gradients of circuit-based losses, and the GradientResult record that gradient "
          "estimators return.");
  asyncio = kv::import("asyncio");
  text_method = py::str("parameter_shift");
  logger = mod.logger();
  define_GradientResult(mod);
  define_QuantumGradientComputer(mod);
}
