// What the circuit-template modules (korvid.templates.qft, verdalune, grover,
// glimmerock) share beyond appending gates (korvid/common/circuit_calls.h):
// the default Grover iteration count and the multi-controlled Z and X helpers
// that grover and glimmerock both offer. Header-only; only host objects cross it.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"

namespace templates {

using namespace circuit_calls;

constexpr const char* kTooManyIterations = "the default iteration count of {} qubits is too large";

// max(1, int(pi / 4 * sqrt(2 ** n_qubits))), in double precision as numpy computes it.
inline long long default_iterations(long long n_qubits) {
  const int exponent = static_cast<int>(std::clamp(n_qubits, -1100LL, 1100LL));  // past 1023: infinity
  const double count = std::trunc(kPi / 4 * std::sqrt(std::ldexp(1.0, exponent)));
  if (!(count < 0x1p62)) kv::raise(PyExc_OverflowError, kv::sformat(kTooManyIterations, py::int_(n_qubits)));
  return std::max(1LL, static_cast<long long>(count));
}

// ---------------------------------------------------------------- multi-controlled gates

// The Z phase on every qubit of `qubits` being 1, as a diagonal network of CNOT
// and RZ gates (exact up to a global phase, no ancilla): the phase pi * x1...xk
// is the sum over nonempty subsets S of pi * (-1)^(|S|+1) / 2^(k-1) times the
// parity of S. Subsets are grouped by their last qubit j, whose qubit collects
// each parity in Gray-code order: one CNOT per step, one RZ per subset, one
// CNOT to restore it. 2^k - 1 RZ and 2^k - 2 CNOT gates.
inline void append_phase_network(py::handle circuit, const std::vector<py::object>& qubits) {
  const size_t k = qubits.size();
  const double unit = std::ldexp(kPi, -static_cast<int>(k - 1));
  add_rotation(circuit, model.RZ, qubits[0], unit);
  for (size_t j = 1; j < k; ++j) {
    add_rotation(circuit, model.RZ, qubits[j], unit);
    const unsigned long long steps = 1ULL << j;
    for (unsigned long long i = 1; i < steps; ++i) {
      add(circuit, model.CNOT, {qubits[std::countr_zero(i)], qubits[j]});
      const unsigned long long subset = i ^ (i >> 1);
      add_rotation(circuit, model.RZ, qubits[j], std::popcount(subset) % 2 == 0 ? unit : -unit);
    }
    add(circuit, model.CNOT, {qubits[j - 1], qubits[j]});
  }
}

inline void multi_controlled_x(py::handle circuit, const std::vector<py::object>& controls, py::handle target);

// Z controlled by every qubit but the last: Z, CZ, H-CCX-H, and the phase network from four qubits on.
// No qubit: nothing to flip.
inline void multi_controlled_z(py::handle circuit, py::handle qubits_list) {
  std::vector<py::object> qubits;
  for (py::handle q : kv::each(py::reinterpret_borrow<py::list>(qubits_list))) qubits.push_back(py::reinterpret_borrow<py::object>(q));
  if (qubits.size() == 1) return add(circuit, model.Z, qubits_list);
  if (qubits.size() == 2) return add(circuit, model.CZ, qubits_list);
  if (qubits.size() == 3) {
    py::handle target = qubits.back();
    add(circuit, model.H, {target});
    multi_controlled_x(circuit, {qubits[0], qubits[1]}, target);
    add(circuit, model.H, {target});
    return;
  }
  if (qubits.size() > 3) append_phase_network(circuit, qubits);
}

// X on `target` where every control is 1: X, CNOT, CCX, and X = H Z H around the phase
// network from three controls on.
inline void multi_controlled_x(py::handle circuit, const std::vector<py::object>& controls, py::handle target) {
  if (controls.empty()) return add(circuit, model.X, {target});
  if (controls.size() == 1) return add(circuit, model.CNOT, {controls[0], target});
  if (controls.size() == 2) return add(circuit, model.CCX, {controls[0], controls[1], target});
  std::vector<py::object> qubits = controls;
  qubits.push_back(py::reinterpret_borrow<py::object>(target));
  add(circuit, model.H, {target});
  append_phase_network(circuit, qubits);
  add(circuit, model.H, {target});
}

// Z over [0, 1, ..., n - 1].
inline void multi_controlled_z_all(py::handle circuit, long long n) {
  py::list qubits;
  for (py::object& q : all_qubits(n)) qubits.append(q);
  multi_controlled_z(circuit, qubits);
}

// The two helpers as module functions.
inline void define_multi_controlled(kv::Module& mod) {
  mod.def("_apply_multi_controlled_z(circuit, qubits: list)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            multi_controlled_z(c["circuit"], c["qubits"]);
          },
          "Appends Z on the last of `qubits` controlled by the others (Z, CZ, H-CCX-H up to three qubits; "
          "from four on a network of CNOT and RZ gates, exact up to a global phase, no ancilla). An empty list "
          "appends nothing.");
  mod.def("_apply_multi_controlled_x(circuit, controls: list, target: int)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            std::vector<py::object> controls;
            for (py::handle q : kv::each(py::reinterpret_borrow<py::list>(c["controls"])))
              controls.push_back(py::reinterpret_borrow<py::object>(q));
            multi_controlled_x(c["circuit"], controls, c["target"]);
          },
          "Appends X on `target` controlled by every qubit of `controls` (X, CNOT, CCX up to two controls; from "
          "three on H, the CNOT and RZ phase network, H: exact up to a global phase, no ancilla).");
}

}  // namespace templates
