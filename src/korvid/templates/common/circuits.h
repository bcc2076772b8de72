// What the circuit-template modules (korvid.templates.qft, verdalune, grover,
// glimmerock) share beyond appending gates (korvid/common/circuit_calls.h):
// the default Grover iteration count, the multi-controlled Z and X helpers
// that grover and glimmerock both offer, and the sizes of what they build,
// checked before it is built. Header-only; only host objects cross it.
#pragma once
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"

namespace korvid::templates {

// the shared circuit calls the family builds on, under the family's own name
using core::circuit_calls::add;
using core::circuit_calls::add_rotation;
using core::circuit_calls::all_qubits;
using core::circuit_calls::GateWriter;
using core::circuit_calls::model;
using core::circuit_calls::new_circuit;
using core::circuit_calls::qubit_count;
using core::circuit_calls::s_angle;

constexpr const char* kTooManyIterations = "the default iteration count of {} qubits is too large";

// max(1, int(pi / 4 * sqrt(2 ** n_qubits))), in double precision as numpy computes it.
inline long long default_iterations(long long n_qubits) {
  const int exponent = static_cast<int>(std::clamp(n_qubits, -1100LL, 1100LL));  // past 1023: infinity
  const double count = std::trunc(std::numbers::pi / 4 * std::sqrt(std::ldexp(1.0, exponent)));
  if (!(count < 0x1p62)) kv::raise(PyExc_OverflowError, kv::sformat(kTooManyIterations, py::int_(n_qubits)));
  return std::max(1LL, static_cast<long long>(count));
}

// ---------------------------------------------------------------- multi-controlled gates
// Exact up to a global phase, no ancilla, only the given qubits touched, and a gate
// count quadratic in the number of qubits (1,047 gates for the Z over 20 qubits):
// the all-ones phase is peeled one qubit at a time into a controlled RZ, and each
// controlled RZ is a group commutator of multi-controlled X gates built as Toffoli
// ladders that borrow the other controls as scratch (left as they were found).

using Qubits = std::vector<py::object>;

// X on `target` where every control is 1, as a ladder of Toffolis through `scratch`
// qubits in any state (restored): 4(m - 2) CCX for m >= 3 controls, m - 2 scratch qubits.
inline void toffoli_ladder(py::handle circuit, const Qubits& controls, py::handle target, const Qubits& scratch) {
  const size_t m = controls.size();
  if (m == 1) return add(circuit, model.CNOT, {controls[0], target});
  if (m == 2) return add(circuit, model.CCX, {controls[0], controls[1], target});
  // rung k (1 <= k <= m - 2) toggles its output by control k + 1 and the output below it;
  // rung 0 is the Toffoli of the first two controls
  auto output = [&](size_t k) -> py::handle { return k == m - 2 ? target : py::handle(scratch[k]); };
  auto rung = [&](size_t k) {
    if (k == 0) return add(circuit, model.CCX, {controls[0], controls[1], scratch[0]});
    add(circuit, model.CCX, {controls[k + 1], scratch[k - 1], output(k)});
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass undoes the scratch toggles
    const size_t top = pass == 0 ? m - 2 : m - 3;
    for (size_t k = top + 1; k-- > 0;) rung(k);
    for (size_t k = 1; k <= top; ++k) rung(k);
  }
}

// RZ(angle) on `target` where every control is 1 (in SU(2), so no phase is left over).
inline void controlled_rz(py::handle circuit, const Qubits& controls, py::handle target, double angle) {
  const size_t k = controls.size();
  if (k == 0) return add_rotation(circuit, model.RZ, target, angle);
  if (k <= 2) {  // RZ(a/2), X, RZ(-a/2), X: the X's cancel the rotation unless they fire
    for (double sign : {1.0, -1.0}) {
      add_rotation(circuit, model.RZ, target, sign * angle / 2);
      toffoli_ladder(circuit, controls, target, {});
    }
    return;
  }
  // With M = RZ(b) X RZ(-b), M X M X = RZ(4b), while M M = X X = 1: so the X on the first
  // half of the controls, conjugated into M, alternating with the X on the second half
  // gives RZ(4b) only where both halves are all ones. Each half borrows the other.
  const Qubits first(controls.begin(), controls.begin() + static_cast<std::ptrdiff_t>((k + 1) / 2));
  const Qubits second(controls.begin() + static_cast<std::ptrdiff_t>(first.size()), controls.end());
  const double quarter = angle / 4;
  for (int twice = 0; twice < 2; ++twice) {
    toffoli_ladder(circuit, second, target, first);
    add_rotation(circuit, model.RZ, target, -quarter);
    toffoli_ladder(circuit, first, target, second);
    add_rotation(circuit, model.RZ, target, quarter);
  }
}

// The phase e^(i angle) on every qubit of `qubits` being 1, up to a global phase: with
// P(a) = e^(i a/2) RZ(a), the phase on the last qubit controlled by the others is their
// controlled RZ(angle) and the phase angle/2 on the others alone.
inline void all_ones_phase(py::handle circuit, Qubits qubits, double angle) {
  while (qubits.size() > 1) {
    py::object last = std::move(qubits.back());
    qubits.pop_back();
    controlled_rz(circuit, qubits, last, angle);
    angle /= 2;
  }
  add_rotation(circuit, model.RZ, qubits[0], angle);
}

constexpr const char* kRepeatedQubit = "qubit {} appears more than once in qubits {}";
constexpr const char* kRepeatedControl = "control {} appears more than once in controls {}";
constexpr const char* kTargetIsControl = "target {} is also a control in controls {}";

// A gate on repeated qubits has no meaning: refuse it before any gate is appended.
inline void check_distinct(const Qubits& qubits, const char* message, py::handle listed) {
  for (size_t i = 1; i < qubits.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (kv::equal(qubits[i], qubits[j])) kv::value_error(kv::sformat(message, qubits[i], listed));
}
inline void check_controls(const Qubits& controls, py::handle target, py::handle listed) {
  for (const py::object& c : controls)
    if (kv::equal(c, target)) kv::value_error(kv::sformat(kTargetIsControl, target, listed));
  check_distinct(controls, kRepeatedControl, listed);
}

inline Qubits qubit_vector(py::handle list) {
  Qubits qubits;
  for (py::handle q : kv::each(list)) qubits.push_back(py::reinterpret_borrow<py::object>(q));
  return qubits;
}

inline void multi_controlled_x(py::handle circuit, const Qubits& controls, py::handle target);

// Z controlled by every qubit but the last: Z, CZ, H-CCX-H, and the all-ones phase pi from
// four qubits on. No qubit: nothing to flip.
inline void multi_controlled_z(py::handle circuit, py::handle qubits_list) {
  const Qubits qubits = qubit_vector(qubits_list);
  check_distinct(qubits, kRepeatedQubit, qubits_list);
  if (qubits.size() == 1) return add(circuit, model.Z, qubits_list);
  if (qubits.size() == 2) return add(circuit, model.CZ, qubits_list);
  if (qubits.size() == 3) {
    py::handle target = qubits.back();
    add(circuit, model.H, {target});
    multi_controlled_x(circuit, {qubits[0], qubits[1]}, target);
    add(circuit, model.H, {target});
    return;
  }
  if (qubits.size() > 3) all_ones_phase(circuit, qubits, std::numbers::pi);
}

// X on `target` where every control is 1: X, CNOT, CCX, and X = H Z H around the
// all-ones phase pi from three controls on.
inline void multi_controlled_x(py::handle circuit, const Qubits& controls, py::handle target) {
  if (controls.empty()) return add(circuit, model.X, {target});
  if (controls.size() == 1) return add(circuit, model.CNOT, {controls[0], target});
  if (controls.size() == 2) return add(circuit, model.CCX, {controls[0], controls[1], target});
  Qubits qubits = controls;
  qubits.push_back(py::reinterpret_borrow<py::object>(target));
  add(circuit, model.H, {target});
  all_ones_phase(circuit, std::move(qubits), std::numbers::pi);
  add(circuit, model.H, {target});
}

// Z over [0, 1, ..., n - 1].
inline void multi_controlled_z_all(py::handle circuit, long long n) {
  py::list qubits;
  for (py::object& q : all_qubits(n)) qubits.append(q);
  multi_controlled_z(circuit, qubits);
}

// ---------------------------------------------------------------- sizes, before anything is built

// The gates multi_controlled_z appends over q qubits (a host int: q may be any count). From four
// qubits on, the all-ones phase: 1 RZ and the controlled RZ of k = 1 ... q - 1 controls, which take
// 4, 4, 8, 8, 14 gates for k = 1 to 5 and 8k - 28 from k = 6 on.
inline py::object multi_controlled_z_gates(py::handle q) {
  if (kv::compare(q, py::int_(0), Py_LE)) return py::int_(0);
  if (kv::compare(q, py::int_(3), Py_LE)) return py::int_(kv::equal(q, py::int_(3)) ? 3 : 1);
  if (kv::compare(q, py::int_(6), Py_LE)) return py::int_(kv::equal(q, py::int_(4)) ? 17 : kv::equal(q, py::int_(5)) ? 25 : 39);
  py::object k = q - py::int_(1);  // 39 for k <= 5, then the sum of 8k - 28 over 6 ... k
  return py::int_(59) + py::int_(4) * k * k - py::int_(24) * k;
}

// A gate record takes at least this much memory: its object, attribute table and target list.
inline constexpr long long kGateBytes = 176;
inline constexpr const char* kTemplateGates = "At least {} gates of {} over {} qubits";

// Refuses (kv::require_memory) a template whose own `gates` (a host int) could not be held; `of`
// says what makes them. The caller's oracle and preparation only add to them.
inline void require_gate_memory(py::handle gates, std::string_view of, long long n_qubits) {
  kv::require_memory(gates * py::int_(kGateBytes), kv::sformat(kTemplateGates, gates, kv::text(of), py::int_(n_qubits)));
}

// `fixed` gates and `per_iteration` for each of `iterations` (host ints), refused as above; `kind`
// names the iterations.
inline void require_gate_memory(py::handle fixed, py::handle per_iteration, py::handle iterations,
                                std::string_view kind, long long n_qubits) {
  require_gate_memory(fixed + per_iteration * iterations, kv::sformat("{} {}", iterations, kv::text(kind)), n_qubits);
}

constexpr const char* kNegativeIterations = "n_iterations must be non-negative, got {}";

// n_iterations as given, or the default count where it is None; a negative count is refused.
inline py::object iteration_count(py::handle n_iterations, long long n_qubits) {
  if (n_iterations.is_none()) return py::int_(default_iterations(n_qubits));
  if (kv::compare(n_iterations, py::int_(0), Py_LT)) kv::value_error(kv::sformat(kNegativeIterations, n_iterations));
  return py::reinterpret_borrow<py::object>(n_iterations);
}

// The two helpers as module functions.
inline void define_multi_controlled(kv::Module& mod) {
  mod.def("_apply_multi_controlled_z(circuit, qubits: list)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            multi_controlled_z(c["circuit"], c["qubits"]);
          },
          "Appends Z on the last of `qubits` controlled by the others (Z, CZ, H-CCX-H up to three qubits; "
          "from four on a network of RZ, CNOT and CCX gates on these qubits only, exact up to a global phase, "
          "whose size grows with the square of the qubit count). An empty list appends nothing; a qubit listed "
          "twice raises ValueError.");
  mod.def("_apply_multi_controlled_x(circuit, controls: list, target: int)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            py::handle listed = c["controls"];
            const Qubits controls = qubit_vector(listed);
            check_controls(controls, c["target"], listed);
            multi_controlled_x(c["circuit"], controls, c["target"]);
          },
          "Appends X on `target` controlled by every qubit of `controls` (X, CNOT, CCX up to two controls; from "
          "three on H, the multi-controlled Z's network, H: exact up to a global phase, no ancilla). A control "
          "listed twice, or a target among the controls, raises ValueError.");
}

}  // namespace korvid::templates
