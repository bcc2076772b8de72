// korvid.templates.qft: quantum Fourier transform circuits: the transform with its
// final reversal, its inverse, the rotation network at an offset, and the
// five-gate controlled-phase block all three are made of.
#include <algorithm>
#include <climits>
#include <numbers>
#include <optional>
#include <string_view>

#include "korvid/templates/common/circuits.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace templates = korvid::templates;

using templates::model;

// theta(d) = (2 pi) / 2^(d+1): a power-of-two scaling, exact as the division is.
double rotation_angle(long long distance) {
  return std::ldexp(2 * std::numbers::pi, -static_cast<int>(std::min(distance + 1, 2000LL)));
}

// The approximation degree as a native bound: None keeps every rotation, and a
// degree past the native range keeps every rotation too (or none, when negative).
std::optional<long long> degree_of(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return kv::clamped_i64(value);
}

bool kept(const std::optional<long long>& degree, long long distance) { return !degree || distance <= *degree; }

// Five diagonal gates: the controlled phase e^(i angle) on |11>, times the global phase e^(-i angle / 4).
void controlled_phase(py::handle circuit, py::handle control, py::handle target, double angle) {
  templates::add_rotation(circuit, model.RZ, control, angle * 0.5);
  templates::add_rotation(circuit, model.RZ, target, angle * 0.5);
  templates::add(circuit, model.CNOT, {control, target});
  templates::add_rotation(circuit, model.RZ, target, (-angle) * 0.5);
  templates::add(circuit, model.CNOT, {control, target});
}

void add_controlled_phase(kv::Call& c) {
  kv::CollectorPause pause;
  controlled_phase(c["circuit"], c["control"], c["target"], c.f64("angle"));
}

// H on each qubit of [first, end), each followed by its rotations from the later qubits.
void rotation_network(py::handle circuit, const std::vector<py::object>& qubits, long long first,
                      const std::optional<long long>& degree) {
  const long long end = static_cast<long long>(qubits.size());
  for (long long j = first; j < end; ++j) {
    templates::add(circuit, model.H, {qubits[j]});
    for (long long k = j + 1; k < end; ++k)
      if (kept(degree, k - j)) controlled_phase(circuit, qubits[k], qubits[j], rotation_angle(k - j));
  }
}

// The gates rotation_network appends over n qubits, as a host int (n may be any count): an H per qubit
// and five per kept controlled phase, of which there are n - d at each distance d.
py::object network_gates(long long n, const std::optional<long long>& degree) {
  if (n <= 0) return py::int_(0);
  const py::int_ farthest(degree ? std::clamp(*degree, 0LL, n - 1) : n - 1), width(n);
  const py::object phases =
      farthest * width - kv::floor_divide(farthest * (farthest + py::int_(1)), py::int_(2));
  return width + py::int_(5) * phases;
}

// The transform's gates: the network and n / 2 swaps, refused before any is built where they could not be held.
void require_transform_memory(long long n, const std::optional<long long>& degree, std::string_view of) {
  templates::require_gate_memory(network_gates(n, degree) + py::int_(std::max(n, 0LL) / 2), of, n);
}

void reversal(py::handle circuit, const std::vector<py::object>& qubits) {
  const size_t n = qubits.size();
  for (size_t i = 0; i < n / 2; ++i) templates::add(circuit, model.SWAP, {qubits[i], qubits[n - 1 - i]});
}

py::object qft(kv::Call& c) {
  kv::CollectorPause pause;  // thousands of gate records, no cycles among them
  const long long n = c.i64("n_qubits");
  const std::optional<long long> degree = degree_of(c["approximation_degree"]);
  require_transform_memory(n, degree, "the quantum Fourier transform");
  py::object circuit = templates::new_circuit(n);
  const std::vector<py::object> qubits = templates::all_qubits(n);
  rotation_network(circuit, qubits, 0, degree);
  reversal(circuit, qubits);
  return circuit;
}

// Each forward block undone in reverse: swaps first, then the qubits from the last,
// each qubit's blocks from its farthest control, with negated angles, and its H last.
py::object inverse_qft(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits");
  const std::optional<long long> degree = degree_of(c["approximation_degree"]);
  require_transform_memory(n, degree, "the inverse quantum Fourier transform");
  py::object circuit = templates::new_circuit(n);
  const std::vector<py::object> qubits = templates::all_qubits(n);
  reversal(circuit, qubits);
  for (long long j = n - 1; j >= 0; --j) {
    for (long long k = n - 1; k > j; --k)
      if (kept(degree, k - j)) controlled_phase(circuit, qubits[k], qubits[j], -rotation_angle(k - j));
    templates::add(circuit, model.H, {qubits[j]});
  }
  return circuit;
}

py::object qft_rotations(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits"), start = c.i64("start_qubit");
  const std::optional<long long> degree = degree_of(c["approximation_degree"]);
  templates::require_gate_memory(network_gates(n, degree), "the transform's rotation network", n);
  py::object circuit = templates::new_circuit(start + n);
  std::vector<py::object> qubits;
  for (long long q = start; q < start + n; ++q) qubits.push_back(py::int_(q));
  rotation_network(circuit, qubits, 0, degree);
  return circuit;
}

void define_functions(kv::Module& mod) {
  mod.def("qft(n_qubits: int, approximation_degree: int = None)", qft,
          "The quantum Fourier transform on n_qubits qubits, qubit 0 the most significant: H on each qubit "
          "in turn, each followed by its controlled phases 2*pi/2^(d+1) from the qubits d places later, then "
          "the qubit reversal by SWAPs. A degree D keeps only the rotations with d <= D. A transform whose gate "
          "records this machine's memory could not hold is a MemoryError before any gate is built, here and in "
          "inverse_qft and qft_rotations.");
  mod.def("inverse_qft(n_qubits: int, approximation_degree: int = None)", inverse_qft,
          "The inverse transform: the transform's blocks undone in reverse order with negated angles, so that "
          "qft followed by inverse_qft is the identity, global phase included.");
  mod.def("qft_rotations(n_qubits: int, start_qubit: int = 0, approximation_degree: int = None)", qft_rotations,
          "The transform's rotation network without the reversal, on qubits start_qubit to "
          "start_qubit + n_qubits - 1 of a circuit of start_qubit + n_qubits qubits.");
  mod.def("_add_controlled_phase(circuit, control: int, target: int, angle: float)", add_controlled_phase,
          "Appends RZ(angle/2) on control, RZ(angle/2) on target, CNOT, RZ(-angle/2) on target, CNOT: the "
          "controlled phase e^(i*angle) on |11>, up to the global phase e^(-i*angle/4).");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum Fourier transform circuits in the circuit model: the transform, its inverse and its "
          "rotation network, exact or approximated by degree.");
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  define_functions(mod);
}
