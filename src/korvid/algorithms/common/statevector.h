// The built-in state vector that the variational solvers (korvid.algorithms.qaoa,
// korvid.algorithms.vqe) share, on the native engine: a one-dimensional
// complex128 array of 2^n amplitudes in which qubit q is bit q of the index (the
// engine's own order, so nothing is reordered), starting from |0...0>; every gate
// kind of the circuit model is applied with the circuit model's matrices; Pauli
// expectation values are read from the array in place. Header-only.
#pragma once
#include <bit>
#include <complex>
#include <memory>
#include <string>

#include "engine/expectation.h"
#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/runner.h"
#include "engine/simulator.h"
#include "engine/statespace.h"
#include "kv/kv.h"

namespace korvid::algorithms {

using Policy = engine::ParallelFor<>;
using Complex = std::complex<double>;

constexpr const char* kNotAState = "a state vector holds 2^n amplitudes in one dimension; this one has shape {}";
constexpr const char* kTooWide = "Pauli string {!r} puts {} on qubit {} of a {}-qubit state";

// A state's amplitudes as one contiguous complex128 run: a complex128 ndarray is read in place,
// anything else is converted once.
class Amplitudes {
 public:
  explicit Amplitudes(py::handle state) {
    py::object array = py::reinterpret_borrow<py::object>(state);
    if (!is_complex_vector(state)) array = kv::ascontiguousarray(state, "complex128");
    view_ = std::make_unique<kv::ArrayView>(array);
    const Py_ssize_t size = view_->ndim() == 1 ? view_->shape(0) : 0;
    if (size < 1 || !std::has_single_bit(static_cast<unsigned long long>(size)))
      kv::value_error(kv::sformat(kNotAState, array.attr("shape")));
    n_ = static_cast<unsigned>(std::countr_zero(static_cast<unsigned long long>(size)));
    array_ = std::move(array);
  }
  unsigned num_qubits() const { return n_; }
  // The engine's view; the sweeps over it only read.
  engine::StateVector<double> state() const { return engine::StateVector<double>::View(view_->as<Complex>(), n_); }
  const py::object& array() const { return array_; }

  static bool is_complex_vector(py::handle value) {
    if (!kv::is_exact_ndarray(value)) return false;
    kv::ArrayView view(value);
    return view.ndim() == 1 && kv::native_format(view) == "Zd" && view.contiguous();
  }

 private:
  py::object array_;
  std::unique_ptr<kv::ArrayView> view_;
  unsigned n_ = 0;
};

// The circuit's final state from |0...0>, as a new array; the gates are lowered once and run
// without the GIL.
inline py::object simulate(py::handle circuit) {
  engine::Circuit lowered = engine::LowerUnifiedCircuit(circuit);
  const unsigned n = lowered.num_qubits();
  if (n > 40) kv::value_error("state vectors are limited to 40 qubits");
  py::object out = kv::empty({Py_ssize_t(1) << n}, "complex128");
  kv::ArrayView view(out, true);
  auto state = engine::StateVector<double>::View(view.as<Complex>(), n);
  py::gil_scoped_release nogil;
  engine::FinalState(lowered, state);
  return out;
}

// A new array: the state after one gate, on the register the state's length gives.
inline py::object apply_gate(py::handle state, py::handle gate) {
  py::object copy = kv::numpy().attr("array")(state, py::arg("dtype") = "complex128");
  Amplitudes amplitudes(copy);
  const engine::Op op = engine::LowerUnifiedGate(gate, amplitudes.num_qubits());
  engine::StateVector<double> s = amplitudes.state();
  py::gil_scoped_release nogil;
  engine::Simulator<Policy>().ApplyGate(op, s);
  return copy;
}

// P of a Pauli string: character t acts on qubit t; "I", "X", "Y", "Z" are the Paulis and any
// other character the identity. A Z past the state's last qubit meets only zero bits and does
// nothing; an X or Y there has no partner amplitude and raises IndexError.
inline engine::PauliTerm pauli_term(py::handle pauli_string, unsigned num_qubits) {
  engine::PauliTerm term;
  PyObject* text = pauli_string.ptr();
  for (Py_ssize_t t = 0; t < PyUnicode_GET_LENGTH(text); ++t) {
    const Py_UCS4 letter = PyUnicode_READ_CHAR(text, t);
    if (letter != 'X' && letter != 'Y' && letter != 'Z') continue;
    if (t >= static_cast<Py_ssize_t>(num_qubits)) {
      if (letter == 'Z') continue;
      kv::index_error(kv::sformat(kTooWide, pauli_string, std::string(1, char(letter)), py::int_(t),
                                  py::int_(num_qubits)));
    }
    const engine::index_t bit = engine::index_t{1} << t;
    if (letter != 'Z') term.x_mask |= bit;
    if (letter != 'X') term.z_mask |= bit;
  }
  return term;
}

// <psi|P|psi> for a Pauli string (an exact str), read in place.
inline double pauli_expectation(const Amplitudes& amplitudes, py::handle pauli_string) {
  const engine::PauliTerm term = pauli_term(pauli_string, amplitudes.num_qubits());
  const engine::StateVector<double> s = amplitudes.state();
  py::gil_scoped_release nogil;
  return engine::ExpectationValue(Policy(), s, term);
}

// |amplitude|^2 of each amplitude, as a new float64 array.
inline py::object probabilities(const Amplitudes& amplitudes) {
  const engine::StateVector<double> s = amplitudes.state();
  py::object out = kv::empty({static_cast<Py_ssize_t>(s.size())}, "float64");
  kv::ArrayView view(out, true);
  double* p = view.as<double>();
  py::gil_scoped_release nogil;
  engine::StateSpace<Policy>().Probabilities(s, p);
  return out;
}

// The solvers' own simulation methods, the same in both classes.
inline constexpr const char* kSimulateCircuitSig = "_simulate_circuit(self, circuit)";
inline constexpr const char* kSimulateCircuitDoc =
    "The circuit's final state from |0...0> on the native engine: 2^n complex amplitudes, qubit q at bit q of the "
    "index, every gate kind of the circuit model applied.";
inline py::object simulate_circuit_method(kv::Call& c) { return simulate(c["circuit"]); }

inline constexpr const char* kApplyGateSig = "_apply_gate(self, state, gate, n_qubits: int)";
inline constexpr const char* kApplyGateDoc =
    "A new state: the given one after one gate (n_qubits is checked; the state's length gives the register).";
inline py::object apply_gate_method(kv::Call& c) {
  c.i64("n_qubits");  // checked only: the state's length gives the register
  return apply_gate(c["state"], c["gate"]);
}

// Whether obj.name is the given kv function bound to obj (and not a derived class's own),
// so a native fast path may stand in for calls of it.
inline bool bound_to(py::handle obj, py::handle name, py::handle fn) {
  py::object bound = obj.attr(name);
  return kv::is_bound_method(bound, fn, obj);
}

}  // namespace korvid::algorithms
