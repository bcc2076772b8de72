// What the kernel modules share: the amplitude overlap of the states of two circuit-model circuits
// from |0...0> on the native engine. The engine puts qubit q at bit q of the index, which changes
// no overlap. Header-only: each module includes its own copy.
#pragma once
#include <complex>

#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/runner.h"
#include "engine/statespace.h"
#include "kv/kv.h"

namespace korvid::kernels {

using State = engine::StateVector<double>;

inline constexpr const char* kWidthsDiffer = "Circuits act on different numbers of qubits: {} and {}";

// <psi(first)|psi(second)>. Circuits of different widths, or holding a parameter without a value
// (the lowering's own refusal), are a ValueError.
inline std::complex<double> overlap(py::handle first, py::handle second) {
  engine::Circuit a = engine::LowerUnifiedCircuit(first);
  engine::Circuit b = engine::LowerUnifiedCircuit(second);
  if (a.num_qubits() != b.num_qubits())
    kv::value_error(kv::sformat(kWidthsDiffer, py::int_(a.num_qubits()), py::int_(b.num_qubits())));
  py::gil_scoped_release nogil;
  return engine::StateSpace<engine::ParallelFor<>>().InnerProduct(engine::FinalState(a), engine::FinalState(b));
}

// |value|^2 of a host number (a complex overlap, or a subclass's real one).
inline double squared_modulus(py::handle value) {
  const double m = kv::as_f64(kv::steal(PyNumber_Absolute(value.ptr())));
  return m * m;
}

}  // namespace korvid::kernels
