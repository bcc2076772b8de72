// What the kernel modules share: the amplitude overlap of the states of two circuit-model circuits
// from |0...0> on the native engine. The engine puts qubit q at bit q of the index, which changes
// no overlap. Header-only: each module includes its own copy.
#pragma once
#include <cmath>
#include <complex>
#include <vector>

#include "engine/host/lowering.h"
#include "engine/overlaps.h"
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

// out[i * cols + j] = |<psi(rows[i])|psi(cols[j])>|^2 (cols the rows themselves when null), each
// circuit's state simulated once and the overlaps taken as one matrix product. The circuits share
// one width; the caller has released the GIL.
inline void fidelity_matrix(const std::vector<engine::Circuit>& rows, const std::vector<engine::Circuit>* cols,
                            double* out) {
  auto simulate = [](const std::vector<engine::Circuit>& circuits, std::vector<State>& states,
                     std::vector<const std::complex<double>*>& data) {
    states.reserve(circuits.size());
    for (const engine::Circuit& c : circuits) {
      states.push_back(engine::FinalState(c));
      data.push_back(states.back().data());
    }
  };
  std::vector<State> row_states, col_states;
  std::vector<const std::complex<double>*> a, b;
  simulate(rows, row_states, a);
  if (cols) simulate(*cols, col_states, b);
  const size_t n_rows = rows.size(), n_cols = cols ? cols->size() : rows.size();
  if (n_rows == 0 || n_cols == 0) return;
  const engine::index_t length = row_states[0].size();
  std::vector<std::complex<double>> overlaps(n_rows * n_cols);
  if (cols) engine::OverlapMatrix(a.data(), n_rows, b.data(), n_cols, length, overlaps.data());
  else engine::SelfOverlapMatrix(a.data(), n_rows, length, overlaps.data());
  for (size_t k = 0; k < overlaps.size(); ++k) {
    const double m = std::hypot(overlaps[k].real(), overlaps[k].imag());  // abs() of the host's complex
    out[k] = m * m;
  }
}

// |value|^2 of a host number (a complex overlap, or a subclass's real one).
inline double squared_modulus(py::handle value) {
  const double m = kv::as_f64(kv::absolute(value));
  return m * m;
}

}  // namespace korvid::kernels
