// korvid.kernels.aldrevane: the fidelity kernel (exact state fidelity, or its estimate from sampled
// shots) and fidelity functions: state vectors, SWAP tests, trace distance, the quantum Fisher
// information of one rotation angle and the mean fidelity of a dataset.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/fisher.h"
#include "engine/parallel.h"
#include "engine/statespace.h"
#include "kv/kv.h"

#include "korvid/kernels/common/features.h"
#include "korvid/kernels/common/states.h"

// Load-time imports: korvid.kernels.carnivel (QuantumKernel), korvid.core (UnifiedCircuit).

namespace {

using korvid::kernels::State;

// These stay empty until the module body and define_FidelityQuantumKernel fill them at load, so
// nothing here may call through them earlier. binomial is the bound method of numpy's global
// generator: np.random.seed still controls it, but replacing np.random.binomial later has no
// effect here.
kv::Kept binomial, fidelity_kernel, base_init;

// Methods are looked up on self by these names at call time, so a Python subclass that overrides
// one of them is honoured by the C++ callers.
const kv::Name s_feature_map{"feature_map"};
const kv::Name s_use_measurement{"use_measurement"};
const kv::Name s_compute_overlap{"_compute_overlap"};
const kv::Name s_statevector{"_compute_fidelity_statevector"};
const kv::Name s_measurement{"_estimate_fidelity_measurement"};
const kv::Name s_compute_matrix{"compute_matrix"};
const kv::Keywords kw_use_measurement{"use_measurement"};

constexpr const char* kNoShots = "n_shots must be at least 1, got {}";

// The fraction of n_shots draws from numpy's global generator that succeed with probability p.
double sampled_frequency(py::handle n_shots, double p) {
  const long long shots = kv::as_i64(n_shots);
  // The count is also the divisor below, so zero has to be refused before the draw.
  if (shots < 1) kv::value_error(kv::sformat(kNoShots, n_shots));
  // numpy's binomial raises for a probability outside 0 to 1, so without the clamp a fidelity of
  // 1.0000000000000002 would fail instead of counting as certain.
  p = std::clamp(p, 0.0, 1.0);  // an exact fidelity may round a hair past 1
  return kv::as_f64(kv::call(binomial, n_shots, p)) / static_cast<double>(shots);
}

// ---------------------------------------------------------------- FidelityQuantumKernel

void init(kv::Call& c) {
  py::handle self = c.self();
  // The base initialiser runs first, so the flag stored next cannot be overwritten by it.
  kv::call(base_init, self, c["feature_map"], c["n_qubits"]);
  self.attr(s_use_measurement) = c["use_measurement"];
}

py::object evaluate(kv::Call& c) {
  // Both inputs are checked before the feature map runs, so a NaN in x2 is reported before a
  // circuit is built for x1.
  korvid::kernels::refuse_non_finite_features(c["x1"], "x1");
  korvid::kernels::refuse_non_finite_features(c["x2"], "x2");
  py::object self = c.self();
  py::object feature_map = self.attr(s_feature_map);
  py::object first = kv::call(feature_map, c["x1"]);
  py::object second = kv::call(feature_map, c["x2"]);
  // The flag is read on each call, so changing the attribute affects the next evaluation. No shot
  // count is passed on, which leaves the measured path at its declared default of 1000.
  const bool measured = kv::is_true(self.attr(s_use_measurement));
  return kv::call_method(self, measured ? s_measurement : s_statevector, first, second);
}

py::object fidelity_statevector(kv::Call& c) {
  // The overlap is a complex amplitude whose phase drops out in the squared modulus: 0.5 + 0.5i
  // gives 0.5.
  py::object overlap = kv::call_method(c.self(), s_compute_overlap, c["circuit1"], c["circuit2"]);
  return py::float_(korvid::kernels::squared_modulus(overlap));
}

py::object fidelity_measurement(kv::Call& c) {
  // The success probability comes from the exact method, so the shots add only sampling noise. At
  // fidelity 0 or 1 there is none, and the estimate equals the exact value.
  const double exact = kv::as_f64(kv::call_method(c.self(), s_statevector, c["circuit1"], c["circuit2"]));
  return py::float_(sampled_frequency(c["n_shots"], exact));
}

void define_FidelityQuantumKernel(kv::Module& mod, py::handle base) {
  // Kept before the class is built because init calls it for each new instance.
  base_init = base.attr("__init__");
  fidelity_kernel =
      mod.class_("FidelityQuantumKernel")
          .base(base)
          .doc("Fidelity kernel: the state fidelity |<phi(x1)|phi(x2)>|^2 of the feature map's circuits, exact "
               "from the simulated states, or with `use_measurement` estimated from 1000 shots drawn through "
               "numpy's global generator (np.random.seed reproduces it). Its evaluate never fills `n_qubits`.")
          .def("__init__(self, feature_map, n_qubits: int | None = None, use_measurement: bool = False)", init)
          .def("evaluate(self, x1, x2)", evaluate, "The fidelity of the circuits the feature map builds for x1 and x2.")
          .def("_compute_fidelity_statevector(self, circuit1, circuit2)", fidelity_statevector,
               "|_compute_overlap(circuit1, circuit2)|^2.")
          .def("_estimate_fidelity_measurement(self, circuit1, circuit2, n_shots: int = 1000)", fidelity_measurement,
               "The fraction of n_shots compute-uncompute runs that return to |0...0>, each with the exact "
               "fidelity as its probability.")
          .build();
  // the mark QuantumKernel.compute_matrix reads to take the exact path without importing this module
  fidelity_kernel.attr("_exact_fidelity_steps") =
      py::make_tuple(fidelity_kernel.attr("evaluate"), fidelity_kernel.attr(s_statevector));
}

// ---------------------------------------------------------------- functions

// |sum conj(a_k) b_k|^2 over both arrays read flat: entrywise, nothing normalised.
double fidelity_of(py::handle first, py::handle second) {
  // vdot flattens both arrays and conjugates the first; differing element counts raise in numpy.
  // For [1, 0] and [0.6, 0.8] the inner product is 0.6 and the result 0.36.
  py::object inner = kv::numpy().attr("vdot")(first, second);
  const std::complex<double> v(kv::as_f64(inner.attr("real")), kv::as_f64(inner.attr("imag")));
  return std::norm(v);
}

py::object state_fidelity(kv::Call& c) { return py::float_(fidelity_of(c["state1"], c["state2"])); }

py::object compute_aldrevane(kv::Call& c) {
  // The keyword belongs to the last argument, so n_qubits keeps its default of None.
  py::object kernel = kv::call(fidelity_kernel, kw_use_measurement, c["feature_map"], c["use_measurement"]);
  return kv::call_method(kernel, s_compute_matrix, c["X"], c["Y"]);
}

py::object swap_test_fidelity(kv::Call& c) {
  const double fidelity = std::norm(korvid::kernels::overlap(c["circuit1"], c["circuit2"]));
  // Inverts p0 = (1 + F) / 2. With F = 0.5 the draw uses 0.75, and 740 zeros in 1000 shots give 2
  // * 0.74 - 1 = 0.48. For nearly orthogonal states p0 can land below one half, say 0.49, and the
  // max turns the resulting -0.02 into 0.
  const double p0 = sampled_frequency(c["n_shots"], (1.0 + fidelity) / 2.0);
  return py::float_(std::max(0.0, 2.0 * p0 - 1.0));
}

py::object trace_distance(kv::Call& c) {
  return py::float_(std::sqrt(1.0 - fidelity_of(c["state1"], c["state2"])));  // NaN when F > 1
}

constexpr const char* kNoSuchAngle = "parameter_idx {} out of range: the circuit has {} rotation angles";
constexpr const char* kZeroStep = "delta must not be 0";
constexpr const char* kNonFiniteStep = "delta must be a finite number, got {}";

// The circuit with the angle of operation `op` moved by `step`.
engine::Circuit shifted(const engine::Circuit& circuit, size_t op, double step) {
  // Rebuilds the circuit operation by operation and leaves the input untouched, since the caller
  // derives both shifted circuits from the same one. `op` indexes all operations, not just the
  // rotations.
  engine::Circuit out(circuit.num_qubits());
  out.reserve(circuit.size());
  for (size_t k = 0; k < circuit.size(); ++k) {
    const engine::Op& o = circuit.ops()[k];
    std::array<double, 3> p = o.params;
    if (k == op) p[0] += step;
    out.Append(o.kind, o.qubits, p.data(), o.num_params, o.controls);
  }
  return out;
}

// Decides which gates parameter_idx counts. Only the kind is examined, so controls make no
// difference, and parameters of other gate kinds are not counted.
bool is_rotation(engine::GateKind kind) {
  return kind == engine::GateKind::kRX || kind == engine::GateKind::kRY || kind == engine::GateKind::kRZ;
}

// 4(<dψ|dψ> - |<ψ|dψ>|^2), dψ by the central difference (ψ(θ+δ) - ψ(θ-δ)) / 2δ.
py::object quantum_fisher_information(kv::Call& c) {
  const long long index = c.i64("parameter_idx");
  const double delta = c.f64("delta");
  // Lowering reads a Python object, so it must happen before the GIL is released.
  engine::Circuit circuit = engine::LowerUnifiedCircuit(c["circuit"]);
  // Maps the rotation number to its operation position: for operations H, RX, CNOT, RZ this holds
  // {1, 3}, and parameter_idx 1 selects operation 3.
  std::vector<size_t> rotations;
  for (size_t k = 0; k < circuit.size(); ++k)
    if (is_rotation(circuit.ops()[k].kind)) rotations.push_back(k);
  // Negative indices are refused, not counted from the end, and a circuit without rotations
  // refuses every index.
  if (index < 0 || index >= static_cast<long long>(rotations.size()))
    kv::index_error(kv::sformat(kNoSuchAngle, c["parameter_idx"], py::int_(rotations.size())));
  if (delta == 0.0) kv::value_error(kZeroStep);
  // NaN compares unequal to 0 and is caught here. A negative step is accepted: it swaps the two
  // shifted states and flips the divisor's sign, giving the same derivative.
  if (!std::isfinite(delta)) kv::value_error(kv::sformat(kNonFiniteStep, py::float_(delta)));
  const size_t op = rotations[static_cast<size_t>(index)];
  double qfi = 0.0;
  {
    // Nothing in this block may touch a Python object. qfi is declared outside so that it can be
    // wrapped once the GIL is held again.
    py::gil_scoped_release nogil;
    State psi = engine::FinalState(circuit);
    std::vector<State> derivative;
    // derivative[0] starts as the forward-shifted state and is turned into the difference quotient
    // in place, which saves an extra state.
    derivative.push_back(engine::FinalState(shifted(circuit, op, delta)));
    const engine::StateSpace<engine::ParallelFor<>> space;
    space.AddScaled(derivative[0], -1.0, engine::FinalState(shifted(circuit, op, -delta)));
    // With delta 0.01 the factor is 50. A single RY on |0> has exact information 1, and this step
    // gives about 0.99999, the error shrinking with the square of delta.
    space.Multiply(derivative[0], 1.0 / (2.0 * delta));
    engine::FisherInformation(psi, derivative, &qfi);
  }
  return py::float_(qfi);
}

py::object average_fidelity(kv::Call& c) {
  py::object X = c["X"];
  // The matrix is computed before the length is checked, so errors from the feature map surface
  // even for a single vector. The kernel is built with its default, exact mode.
  py::object K = kv::call_method(kv::call(fidelity_kernel, c["feature_map"]), s_compute_matrix, X);
  const Py_ssize_t n = py::len(X);
  if (n <= 1) return py::float_(1.0);
  // Both (i, j) and (j, i) remain after the trace is removed, hence the divisor n(n - 1), which
  // the early return keeps from being 0. For [[1, 0.3], [0.3, 1]] this is 2.6 - 2 = 0.6, and the
  // mean is 0.3.
  const double off_diagonal = kv::as_f64(K.attr("sum")()) - kv::as_f64(kv::numpy().attr("trace")(K));
  return py::float_(off_diagonal / (static_cast<double>(n) * static_cast<double>(n - 1)));
}

void define_functions(kv::Module& mod) {
  // The parameter names in these signature strings are the keys the handlers read from the call,
  // and the defaults are set only here, so a rename must be made in both places.
  mod.def("state_fidelity(state1, state2)", state_fidelity,
          "|<state1|state2>|^2 with both arrays read flat and state1 conjugated, entry by entry: nothing is "
          "normalised, and two matrices are combined like vectors, not as density matrices.");
  mod.def("compute_aldrevane(X, feature_map, Y=None, use_measurement: bool = False)", compute_aldrevane,
          "FidelityQuantumKernel(feature_map, use_measurement=use_measurement).compute_matrix(X, Y).");
  mod.def("swap_test_fidelity(circuit1, circuit2, n_shots: int = 1000)", swap_test_fidelity,
          "The SWAP-test estimate max(0, 2 p0 - 1) of the two circuits' state fidelity F, p0 the frequency of "
          "outcome 0 in n_shots draws (numpy's global generator) with probability (1 + F) / 2.");
  mod.def("trace_distance(state1, state2)", trace_distance,
          "sqrt(1 - state_fidelity(state1, state2)): for pure, normalised states; NaN when that fidelity "
          "exceeds 1.");
  mod.def("quantum_fisher_information(circuit, parameter_idx: int, delta: float = 0.01)",
          quantum_fisher_information,
          "The pure-state quantum Fisher information 4(<dψ|dψ> - |<ψ|dψ>|^2) of the parameter_idx-th rotation "
          "angle (RX, RY or RZ, in gate order), by central differences of step delta on the native engine.");
  mod.def("average_fidelity(X, feature_map)", average_fidelity,
          "The mean off-diagonal entry of the fidelity-kernel matrix of X; 1.0 for fewer than two vectors.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The fidelity kernel and fidelity functions on feature-map circuits and state vectors.");
  binomial = kv::numpy().attr("random").attr("binomial");
  // The base class has to be loaded first, because the kernel class is derived from it while this
  // module loads.
  py::object base = kv::import("korvid.kernels.carnivel").attr("QuantumKernel");
  kv::import("korvid.core");
  define_FidelityQuantumKernel(mod, base);
  define_functions(mod);
}
