// korvid.verification.properties: unitarity, reversibility, commutation and
// identity of circuits through their unitaries, and decompositions checked
// against a target matrix.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "korvid/common/circuit_calls.h"
#include "korvid/verification/common/unitaries.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType), korvid.verification.equivalence
// (_circuit_to_matrix).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;
namespace verification = korvid::verification;
using verification::Buffer;
using verification::frobenius;
using verification::gate_count;
using verification::host_float;
using verification::less_than;
using verification::np_bool;

// These handles stay empty until the module body at the end fills them, which it does before any
// function is registered, so the functions below use them without a check.
kv::Kept builtins;
kv::Kept circuit_cls;        // UnifiedCircuit, as bound at load
kv::Kept circuit_to_matrix;  // equivalence._circuit_to_matrix

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Also the fixed limit of the reversibility check, whatever tolerance a verifier carries.
constexpr double kDefaultTolerance = 1e-10;
// Shared by check_commutativity and analyze_commutativity, so the two judge a pair alike; neither
// reads a tolerance from its caller.
constexpr double kCommuteThreshold = 1e-10;
constexpr const char* kEquivalence = "korvid.verification.equivalence";

// ---------------------------------------------------------------- is_unitary, is_reversible

py::tuple unitarity(py::handle matrix, double tolerance) {
  py::object shape = matrix.attr("shape");
  // Tested before the product, since M^H M of a non-square matrix would still multiply and give a
  // number that says nothing about unitarity.
  if (!kv::equal(shape[py::int_(0)], shape[py::int_(1)])) return py::make_tuple(py::bool_(false), kInfinity);
  py::object product = kv::matmul(kv::numpy().attr("conj")(kv::numpy().attr("transpose")(matrix)), matrix);
  py::object deviation = frobenius(product - kv::numpy().attr("eye")(shape[py::int_(0)]));
  return py::make_tuple(less_than(deviation, tolerance), host_float(deviation));
}

py::object reversible(py::handle circuit) {
  try {
    // Only the verdict of the pair is used; the deviation is dropped. The conversion stays inside
    // the try, because a circuit that has no matrix is an expected answer here and not a failure.
    return unitarity(circuit_to_matrix(circuit), kDefaultTolerance)[0];
  } catch (py::error_already_set& e) {
    // Errors that do not count as ordinary go on to the caller instead of being turned into False.
    if (!kv::is_ordinary_error(e)) throw;
    return py::bool_(false);
  }
}

// ---------------------------------------------------------------- check_commutativity

// Generic angles: every angle of the first gate is sqrt(2), of the second sqrt(3),
// so two kinds commute here only when they commute at (almost) every angle.
const double kFirstAngle = std::sqrt(2.0), kSecondAngle = std::sqrt(3.0);

// {key: angle} for every angle the kind takes, or an empty object for a kind without any.
py::object generic_angles(py::handle kind, double angle) {
  if (!py::isinstance<py::str>(kind)) return {};
  // the text itself: a GateType member is a str holding its name
  Py_ssize_t size = 0;
  // The characters belong to the str object, so they are read only while kind is alive; the null
  // test passes on the host's own encoding error.
  const char* text = PyUnicode_AsUTF8AndSize(kind.ptr(), &size);
  if (!text) throw py::error_already_set();
  std::optional<engine::GateKind> k = engine::KindFromName(std::string_view(text, static_cast<size_t>(size)));
  if (!k) return {};
  py::dict parameters;
  for (const char* key : engine::UnifiedAngleKeys(*k)) parameters[key] = angle;
  // The caller tests for a null object, and an empty dict is not null. Without this line a kind
  // with no angles would be written with an empty parameter dict.
  if (parameters.empty()) return {};
  return parameters;
}

// A circuit of n_qubits holding the one gate, built through the circuit model.
py::object one_gate_circuit(py::handle cls, py::handle kind, py::handle targets, py::handle n_qubits, double angle) {
  py::object circuit = cls(n_qubits);
  // Every angle key of the gate gets the same value, so a kind with three angles has all three at
  // sqrt(2) in the first role and at sqrt(3) in the second.
  py::object parameters = generic_angles(kind, angle);
  circuit_calls::GateWriter writer(circuit);
  if (parameters) writer.gate(kind, targets, parameters);
  else writer.gate(kind, targets);
  return circuit;
}

// ||U_a U_b - U_b U_a||_F for two lowered circuits on one register. Only the
// qubits either touches take part: on the others both products are the
// identity, which multiplies the squared norm by 2 per qubit left out.
double commutator_norm(const engine::Circuit& a, const engine::Circuit& b) {
  // Both circuits must have the same width, because b's qubits index a table sized from a. The
  // callers build both from one n_qubits.
  const unsigned n = a.num_qubits();
  // One bit per qubit, controls included: a gate on qubits 0 and 2 gives binary 101.
  engine::index_t mask_a = 0, mask_b = 0;
  for (const engine::Op& op : a.ops()) mask_a |= op.qubits.mask() | op.controls.mask();
  for (const engine::Op& op : b.ops()) mask_b |= op.qubits.mask() | op.controls.mask();
  // Gates on disjoint qubits commute exactly, so the answer is 0 with no matrix built and no
  // rounding.
  if ((mask_a & mask_b) == 0) return 0.0;
  std::vector<unsigned> local(n, 0);
  unsigned k = 0;
  // Packs the touched qubits into 0..k-1 in ascending order. With a on qubits 1 and 4 and b on 4
  // and 6, local maps 1 to 0, 4 to 1 and 6 to 2, and k is 3. Both circuits must go through this
  // same table, or their matrices would refer to different bases.
  for (unsigned q = 0; q < n; ++q)
    if (((mask_a | mask_b) >> q) & 1) local[q] = k++;
  const engine::Circuit la = engine::Relabelled(a, k, local), lb = engine::Relabelled(b, k, local);
  // Held until the function returns, so nothing below may touch a Python object.
  py::gil_scoped_release nogil;
  engine::UnitaryCalculator<engine::SequentialFor> calc;
  // Each buffer starts as the identity and takes the circuits in turn. The one run later ends up
  // on the left of the product, so b then a gives U_a U_b.
  Buffer ab = calc.Identity(k), ba = calc.Identity(k);
  calc.Run(lb, ab);
  calc.Run(la, ab);
  calc.Run(la, ba);
  calc.Run(lb, ba);
  const double squared = engine::StateSpace<engine::SequentialFor>().DifferenceNorm2(ab, ba);
  // Restores the left-out qubits. For X and Z on one qubit of three, the squared norm on k = 1 is
  // 8; scaled by 2^(3-1) it is 32, and the result is about 5.657.
  return std::sqrt(std::ldexp(squared, static_cast<int>(n - k)));
}

py::tuple commutation(const engine::Circuit& a, const engine::Circuit& b) {
  // The comparison is strict, and a NaN norm counts as not commuting.
  const double norm = commutator_norm(a, b);
  return py::make_tuple(np_bool(norm < kCommuteThreshold), py::float_(norm));
}

py::object check_commutativity(kv::Call& c) {
  // Looked up at call time, unlike circuit_cls, which keeps the class found at load.
  py::object cls = kv::import_from("korvid.core", "UnifiedCircuit");
  py::object n_qubits = c["n_qubits"];
  py::object circuit1 = one_gate_circuit(cls, c["gate1"], c["targets1"], n_qubits, kFirstAngle);
  py::object circuit2 = one_gate_circuit(cls, c["gate2"], c["targets2"], n_qubits, kSecondAngle);
  // Lowering starts only after both circuits are built, so an error in building the second gate
  // comes before any error in lowering the first.
  engine::Circuit a = verification::lowered(circuit1);
  engine::Circuit b = verification::lowered(circuit2);
  return commutation(a, b);
}

// ---------------------------------------------------------------- verify_lorravane

py::tuple decomposition_verdict(py::handle target, py::handle circuit, py::handle tolerance) {
  py::object matrix = circuit_to_matrix(circuit);
  py::object check = kv::import_from(kEquivalence, "check_unitary_equivalence");
  // The check must answer with exactly two items, the verdict and the distance. The verdict object
  // then appears twice in the result, as the first item and as details["correct"].
  std::vector<py::object> pair = kv::unpack(check(target, matrix, tolerance), 2);
  py::dict details;
  details["distance"] = pair[1];
  details["n_gates"] = gate_count(circuit);
  details["depth"] = circuit.attr("depth");
  details["correct"] = pair[0];
  return py::make_tuple(pair[0], details);
}

// The names in each signature string are the keys the handlers read from the call, so a renamed
// parameter must change in both places.
void define_functions(kv::Module& mod) {
  mod.def("is_unitary(matrix, tolerance: float = 1e-10)",
          [](kv::Call& c) { return unitarity(c["matrix"], c.f64("tolerance")); },
          "(is unitary, deviation): the Frobenius norm of M^H M - I, unitary when it is below the tolerance. "
          "A matrix that is not square gives (False, inf).");
  mod.def("is_reversible(circuit)", [](kv::Call& c) { return reversible(c["circuit"]); },
          "Whether the circuit's unitary passes is_unitary at 1e-10; False for anything that cannot be "
          "converted.");
  mod.def("check_commutativity(gate1: GateType, gate2: GateType, targets1, targets2, n_qubits)",
          check_commutativity,
          "(commute, commutator norm) of two gate kinds on their targets, below 1e-10 counting as commuting. "
          "Kinds with angles are compared at fixed generic angles (sqrt 2 for the first gate, sqrt 3 for the "
          "second), so RX commutes with RX and with X but not with RZ.");
  mod.def("verify_lorravane(original_gate, decomposed_circuit, tolerance: float = 1e-10)",
          [](kv::Call& c) -> py::object {
            // The tolerance goes on as the caller's own object, for the equivalence check to
            // interpret.
            return decomposition_verdict(c["original_gate"], c["decomposed_circuit"], c["tolerance"]);
          },
          "(correct, details): whether the circuit reproduces the target matrix up to a global phase.");
}

// ---------------------------------------------------------------- PropertyVerifier

double tolerance_of(py::handle self) { return kv::as_f64(kv::to_float(self.attr("tolerance"), "tolerance")); }

// Stored as given and converted only when a check reads it, so a later assignment to the attribute
// takes effect, and a value that is no number fails at the check and not here.
void verifier_init(kv::Call& c) { c.self().attr("tolerance") = c["tolerance"]; }

py::object verify_unitarity(kv::Call& c) {
  py::object circuit = c["circuit"];
  // Unlike the reversibility check, a failed conversion is raised to the caller.
  py::tuple verdict = unitarity(circuit_to_matrix(circuit), tolerance_of(c.self()));
  py::dict report;
  report["is_unitary"] = verdict[0];
  report["deviation"] = verdict[1];
  report["n_qubits"] = circuit.attr("n_qubits");
  report["n_gates"] = gate_count(circuit);
  report["depth"] = circuit.attr("depth");
  return report;
}

// Whether the gates, last first, go into a new circuit of the same width. Only
// the kinds and targets are carried: no gate is replaced by its adjoint.
bool rebuilds_reversed(py::handle circuit) {
  try {
    py::object rebuilt = circuit_cls(circuit.attr("n_qubits"));
    circuit_calls::GateWriter writer(rebuilt);
    // For gates H then CNOT, CNOT is written first and H second. The rebuilt circuit is discarded;
    // the answer is only whether some step raised an ordinary error.
    for (py::handle gate : builtins.attr("reversed")(circuit.attr("gates")))
      writer.gate(py::object(gate.attr("gate_type")), py::object(gate.attr("targets")));
    return true;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return false;
  }
}

py::object verify_reversibility(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::dict report;
  report["is_reversible"] = reversible(circuit);
  report["can_construct_inverse"] = py::bool_(rebuilds_reversed(circuit));
  report["n_qubits"] = circuit.attr("n_qubits");
  return report;
}

// Each gate as a one-gate circuit in the role it plays in a pair (first or
// second, so with its angles), built and lowered once per call in the order
// the pairs first need it.
class OneGateCircuits {
 public:
  // Two slots per gate, allocated here and never resized, so the references that lowered() hands
  // out stay valid while the pair loop holds two of them.
  OneGateCircuits(py::handle circuit, Py_ssize_t count)
      : cls_(kv::import_from("korvid.core", "UnifiedCircuit")), n_qubits_(circuit.attr("n_qubits")),
        gates_(circuit.attr("gates")), slots_(2 * count) {}

  void build(Py_ssize_t index, int role) {
    // Gate 3 in the second role lives in slot 2 * 3 + 1 = 7. The roles need separate slots because
    // their angles differ.
    Slot& s = slots_[2 * index + role];
    if (s.circuit) return;
    py::object gate = gates_[py::int_(index)];
    s.circuit = one_gate_circuit(cls_, gate.attr("gate_type"), gate.attr("targets"), n_qubits_,
                                 role == 0 ? kFirstAngle : kSecondAngle);
  }
  const engine::Circuit& lowered(Py_ssize_t index, int role) {
    Slot& s = slots_[2 * index + role];
    // build() must have run for the same gate and role, since the lowering reads the circuit
    // stored there.
    if (!s.lowered) s.lowered = verification::lowered(s.circuit);
    return *s.lowered;
  }

 private:
  struct Slot {
    py::object circuit;
    std::optional<engine::Circuit> lowered;
  };
  py::object cls_, n_qubits_, gates_;
  std::vector<Slot> slots_;
};

py::object analyze_commutativity(kv::Call& c) {
  py::object circuit = c["circuit"];
  const Py_ssize_t g = py::len(circuit.attr("gates"));
  // A g by g table in row-major order, one byte per cell, filled natively and copied into the
  // numpy array at the end.
  std::vector<unsigned char> commute(static_cast<std::size_t>(g * g), 0);
  long long true_entries = 0;
  if (g > 0) {
    OneGateCircuits one(circuit, g);
    for (Py_ssize_t i = 0; i < g; ++i)
      for (Py_ssize_t j = i; j < g; ++j) {
        // A gate commutes with itself by definition, so the diagonal is set without building
        // anything.
        bool e = true;
        if (i != j) {
          one.build(i, 0);
          one.build(j, 1);
          const engine::Circuit& a = one.lowered(i, 0);
          const engine::Circuit& b = one.lowered(j, 1);
          e = commutator_norm(a, b) < kCommuteThreshold;
        }
        commute[i * g + j] = commute[j * g + i] = e;
        // An off-diagonal result fills two mirrored cells and therefore counts twice.
        true_entries += e ? (i == j ? 1 : 2) : 0;
      }
  }
  py::object matrix = kv::zeros({g, g}, "bool");
  if (g > 0) {
    kv::ArrayView view(matrix, true);
    std::copy(commute.begin(), commute.end(), view.as<unsigned char>());
  }
  // Removes the diagonal and halves the mirrored rest. With three gates of which one pair
  // commutes, true_entries is 3 + 2 = 5, so pairs is 1, total is 3 and the ratio is 1/3.
  const long long pairs = (true_entries - g) / 2, total = g * (g - 1) / 2;
  py::dict report;
  report["n_gates"] = py::int_(g);
  report["commute_matrix"] = matrix;
  report["n_commuting_pairs"] = py::int_(pairs);
  report["total_pairs"] = py::int_(total);
  // With fewer than two gates there is no pair to divide by, and the ratio is 1.0.
  report["commutativity_ratio"] = py::float_(total > 0 ? static_cast<double>(pairs) / static_cast<double>(total) : 1.0);
  return report;
}

py::object verify_identity(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object u = circuit_to_matrix(circuit);
  // No phase is divided out: for -I on one qubit the difference is -2I and the distance is 2 *
  // sqrt(2), about 2.828.
  py::object distance = frobenius(u - kv::numpy().attr("eye")(u.attr("shape")[py::int_(0)]));
  py::dict report;
  report["is_identity"] = less_than(distance, tolerance_of(c.self()));
  report["distance_from_identity"] = host_float(distance);
  report["n_qubits"] = circuit.attr("n_qubits");
  report["n_gates"] = gate_count(circuit);
  return report;
}

py::object check_all_properties(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::dict report;
  // through the instance, so a derived verifier's own checks take part
  report["unitarity"] = self.attr("verify_unitarity")(circuit);
  report["reversibility"] = self.attr("verify_reversibility")(circuit);
  report["commutativity"] = self.attr("analyze_commutativity")(circuit);
  report["identity"] = self.attr("verify_identity")(circuit);
  py::dict summary;
  // An overriding check must still return a mapping with the key read here. The commutativity
  // report has no entry in the summary.
  summary["is_unitary"] = report["unitarity"][py::str("is_unitary")];
  summary["is_reversible"] = report["reversibility"][py::str("is_reversible")];
  summary["is_identity"] = report["identity"][py::str("is_identity")];
  summary["n_qubits"] = circuit.attr("n_qubits");
  summary["n_gates"] = gate_count(circuit);
  summary["depth"] = circuit.attr("depth");
  report["summary"] = summary;
  return report;
}

void define_PropertyVerifier(kv::Module& mod) {
  mod.class_("PropertyVerifier")
      .doc("Class for verifying various circuit properties.")
      .def("__init__(self, tolerance: float = 1e-10)", verifier_init)
      .def("verify_unitarity(self, circuit)", verify_unitarity)
      .def("verify_reversibility(self, circuit)", verify_reversibility,
           "Reversibility of the unitary, and whether the gate list rebuilds in reverse order "
           "(kinds and targets only; no gate is inverted).")
      .def("analyze_commutativity(self, circuit)", analyze_commutativity,
           "Which pairs of gates commute (check_commutativity on their kinds and targets).")
      .def("verify_identity(self, circuit)", verify_identity,
           "Whether the unitary is the identity; a global phase counts (-I is not the identity).")
      .def("check_all_properties(self, circuit)", check_all_properties)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Property verification for quantum circuits.");
  kv::numpy();
  builtins = kv::import("builtins");
  circuit_cls = kv::import_from("korvid.core", "UnifiedCircuit");
  py::object gate_type = kv::import_from("korvid.core", "GateType");
  circuit_to_matrix = kv::import_from(kEquivalence, "_circuit_to_matrix");
  // These attributes expose the same objects to Python; rebinding one on the module does not
  // change the handles used above.
  mod.attr("np", kv::numpy());
  mod.attr("UnifiedCircuit", circuit_cls);
  mod.attr("GateType", gate_type);
  mod.attr("_circuit_to_matrix", circuit_to_matrix);
  define_functions(mod);
  define_PropertyVerifier(mod);
}
