// korvid.verification.formal: relationships between circuits (inverse,
// equivalent, commuting), predicates on a circuit's unitary, a scan of gate
// patterns, and a verifier combining them with the equivalence and property
// checks into reports.
#include <string>

#include "korvid/verification/common/unitaries.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType), korvid.verification.equivalence
// (_circuit_to_matrix). On use: check_unitary_equivalence and check_circuit_equivalence of
// korvid.verification.equivalence, verify_lorravane and PropertyVerifier of
// korvid.verification.properties.

namespace {

namespace verification = korvid::verification;
using verification::frobenius;
using verification::gate_count;
using verification::host_float;

// Answers questions about circuits by turning them into unitaries and measuring a matrix norm, or
// by passing the work to the equivalence and property modules, and returns each answer as a dict.
// These three references are filled when the module loads and are used by the functions below from
// then on. The other helpers are imported at the moment of a call. The verifier class is a thin
// layer over the same functions: it passes its tolerance to the checks it delegates, and some of
// its reports go through its own overridable methods.
kv::Kept circuit_cls;        // UnifiedCircuit
kv::Kept gate_type;          // GateType
kv::Kept circuit_to_matrix;  // equivalence._circuit_to_matrix

// Fixed bound for the 'inverse' and 'commute' answers. It applies to a Frobenius norm, which adds
// up the error of all entries, so wide circuits meet it less easily than narrow ones.
constexpr double kThreshold = 1e-10;
constexpr const char* kEquivalence = "korvid.verification.equivalence";
constexpr const char* kProperties = "korvid.verification.properties";
constexpr const char* kWidthsDiffer = "Different number of qubits";
constexpr const char* kUnknownProperty = "Unknown property: {}";
// An unknown name is an answer, not an error: say so where the names are listed.
constexpr const char* kOtherNames =
    " Names are case-sensitive; any other name (such as 'inverted' or 'Inverse') gives {'verified': False, "
    "'reason': 'Unknown property: <name>'} rather than an error.";

// Strictly less than, returned as the host's own comparison result: a numpy boolean when the value
// is a numpy float.
py::object below_threshold(py::handle value) { return verification::less_than(value, kThreshold); }

// ---------------------------------------------------------------- verify_circuit_identity

py::dict refusal(const std::string& reason) {
  py::dict d;
  d["verified"] = py::bool_(false);
  d["reason"] = reason;
  return d;
}

py::dict circuit_identity(py::handle circuit1, py::handle circuit2, py::handle property_name) {
  // Checked first so that the matrix products below have matching sizes.
  if (!kv::equal(circuit1.attr("n_qubits"), circuit2.attr("n_qubits"))) return refusal(kWidthsDiffer);
  // Both unitaries are built before the name is looked at, so a gate without a unitary raises even
  // when the name is unknown.
  py::object u1 = circuit_to_matrix(circuit1);
  py::object u2 = circuit_to_matrix(circuit2);
  const std::string name = kv::str(property_name);
  py::dict out;
  if (name == "inverse") {
    py::object product = kv::matmul(u1, u2);
    py::object distance = frobenius(product - kv::numpy().attr("eye")(product.attr("shape")[py::int_(0)]));
    out["verified"] = below_threshold(distance);
    out["property"] = "inverse";
    out["distance_from_identity"] = host_float(distance);
  } else if (name == "equivalent") {
    // Called without a tolerance, so that function's default applies and not kThreshold.
    py::object check = kv::import_from(kEquivalence, "check_unitary_equivalence");
    std::vector<py::object> pair = kv::unpack(check(u1, u2), 2);
    out["verified"] = pair[0];
    out["property"] = "equivalent";
    out["distance"] = pair[1];
  } else if (name == "commute") {
    // The commutator is zero exactly when the order does not matter. X and Z anticommute, so XZ -
    // ZX = 2XZ with norm about 2.83, and they fail although the two products agree up to a phase
    // of -1.
    py::object norm = frobenius(kv::matmul(u1, u2) - kv::matmul(u2, u1));
    out["verified"] = below_threshold(norm);
    out["property"] = "commute";
    out["commutator_norm"] = host_float(norm);
  } else {
    return refusal(kv::sformat(kUnknownProperty, kv::text(name)));
  }
  return out;
}

// ---------------------------------------------------------------- check_algebraic_property

py::object check_algebraic_property(kv::Call& c) {
  py::object circuit = c["circuit"], predicate = c["property_check"], name = c["property_name"];
  // Kept outside the try block: a circuit that cannot be turned into a unitary raises to the
  // caller, while an error from the predicate becomes part of the answer.
  py::object u = circuit_to_matrix(circuit);
  try {
    py::object outcome = predicate(u);
    py::dict out;
    // The truth test may raise too. A predicate that returns a whole boolean array, such as u ==
    // u.T, has no single truth value in numpy, and that error is reported under `error`.
    out["verified"] = py::bool_(kv::is_true(outcome));
    out["property"] = name;
    out["n_qubits"] = circuit.attr("n_qubits");
    out["n_gates"] = gate_count(circuit);
    return out;
  } catch (py::error_already_set& e) {
    // Exceptions that do not count as ordinary errors go on to the caller instead of being
    // recorded as a failed property.
    if (!kv::is_ordinary_error(e)) throw;
    py::dict out;
    out["verified"] = py::bool_(false);
    out["property"] = name;
    out["error"] = kv::error_text(e);
    return out;
  }
}

// ---------------------------------------------------------------- symbolic_circuit_analysis

// The adjacent-gate patterns: repeated gates first, then inverse pairs. The
// table only pairs X, Y, Z and H with themselves, so these are heuristics: an
// inverse pair is always also a repeated gate, and S·S or T·T·... are never
// recognised.
py::list adjacent_patterns(py::handle gates) {
  // Maps a kind to the kind that undoes it. A kind missing from the table yields no inverse pair
  // below.
  py::dict inverse_pairs;
  for (const char* kind : {"X", "Y", "Z", "H"}) inverse_pairs[gate_type.attr(kind)] = gate_type.attr(kind);
  py::list patterns;
  // Writing the bound as i + 1 < length, in signed arithmetic, makes lists of zero or one gate
  // skip the loop. Subtracting 1 from an unsigned length of 0 would wrap around.
  for (Py_ssize_t i = 0; i + 1 < static_cast<Py_ssize_t>(py::len(gates)); ++i) {
    py::object a = gates[py::int_(i)], b = gates[py::int_(i + 1)];
    py::object kind = a.attr("gate_type");
    // Kind and targets decide a match; angles are not compared, so two rotations of one kind on
    // the same target count as repeated whatever their angles.
    if (kv::equal(kind, b.attr("gate_type")) && kv::equal(a.attr("targets"), b.attr("targets")))
      patterns.append(py::str("Repeated {} at position {}").format(py::str(kind), py::int_(i)));
  }
  // A second pass, so that all repeats are listed before any inverse pair. Three X gates in a row
  // on one qubit give repeats at 0 and 1, then inverse pairs at 0 and 1: four entries for three
  // gates.
  for (Py_ssize_t i = 0; i + 1 < static_cast<Py_ssize_t>(py::len(gates)); ++i) {
    py::object a = gates[py::int_(i)], b = gates[py::int_(i + 1)];
    if (!kv::equal(a.attr("targets"), b.attr("targets"))) continue;
    py::object kind1 = a.attr("gate_type"), kind2 = b.attr("gate_type");
    // The lookup gives an empty object for a kind outside the table, which is why it is tested
    // before being compared.
    py::object undone = kv::get_or(inverse_pairs, kind1);
    if (undone && kv::equal(undone, kind2))
      patterns.append(py::str("Inverse pair at position {}: {}-{}").format(py::int_(i), py::str(kind1), py::str(kind2)));
  }
  return patterns;
}

py::dict symbolic_analysis(py::handle circuit) {
  py::dict out;
  py::object gates = circuit.attr("gates");
  out["n_qubits"] = circuit.attr("n_qubits");
  out["n_gates"] = py::int_(py::len(gates));
  out["depth"] = circuit.attr("depth");
  py::dict counts;
  for (py::handle gate : gates) {
    py::str key(gate.attr("gate_type"));
    // The first gate of a kind finds no entry and starts the count at 1. Keys are the text of the
    // gate type, not the enum member.
    py::object seen = kv::get_or(counts, key);
    counts[key] = seen ? seen + py::int_(1) : py::int_(1);
  }
  out["gate_counts"] = counts;
  out["patterns"] = adjacent_patterns(gates);
  // Needed for the three numeric properties below. A gate the engine refuses makes the whole
  // analysis raise, including the counts already gathered.
  py::object u = circuit_to_matrix(circuit);
  // allclose runs with numpy's default tolerances, 1e-5 relative and 1e-8 absolute, which are
  // looser than kThreshold. Y passes this test but fails the next one, its entries being
  // imaginary.
  out["is_hermitian"] = kv::numpy().attr("allclose")(u, kv::numpy().attr("conj")(kv::numpy().attr("transpose")(u)));
  out["is_real"] = kv::numpy().attr("allclose")(kv::numpy().attr("imag")(u), py::int_(0));
  // The determinant depends on the width as well as on the gates: X alone on one qubit gives -1,
  // while the same X on a two-qubit register gives (-1)^2 = 1. The magnitude is 1 up to rounding
  // for any unitary.
  py::object det = kv::numpy().attr("linalg").attr("det")(u);
  static const kv::Kept complex_type{kv::borrow(reinterpret_cast<PyObject*>(&PyComplex_Type))};
  // Turns numpy's complex scalar into a plain Python complex.
  out["determinant"] = kv::call(complex_type, det);
  out["determinant_magnitude"] = host_float(kv::numpy().attr("abs")(det));
  return out;
}

void define_functions(kv::Module& mod) {
  mod.def("verify_circuit_identity(circuit1, circuit2, property_name: str = 'inverse')",
          [](kv::Call& c) -> py::object { return circuit_identity(c["circuit1"], c["circuit2"], c["property_name"]); },
          std::string("Whether two circuits are inverse ('inverse', phase-sensitive: a product of -I fails), "
                      "equivalent up to a global phase ('equivalent') or commuting ('commute').") +
              kOtherNames);
  mod.def("check_algebraic_property(circuit, property_check, property_name: str = '')", check_algebraic_property,
          "The truth of property_check(U) for the circuit's unitary, or the error it raised.");
  mod.def("symbolic_circuit_analysis(circuit)", [](kv::Call& c) -> py::object { return symbolic_analysis(c["circuit"]); },
          "Size, depth, gate counts and adjacent-gate patterns (repeated gates, and self-inverse X, Y, Z, H "
          "pairs: heuristics, not a proof of anything), with the unitary's hermiticity, realness and "
          "determinant.");
}

// ---------------------------------------------------------------- FormalVerifier

void verifier_init(kv::Call& c) { c.self().attr("tolerance") = c["tolerance"]; }

py::object verify_transformation(kv::Call& c) {
  py::object input = c["input_circuit"], output = c["output_circuit"];
  py::object check = kv::import_from(kEquivalence, "check_circuit_equivalence");
  // The check must return exactly a pair. The tolerance is read from the object at each call, so a
  // changed attribute counts from the next call on.
  std::vector<py::object> pair = kv::unpack(check(input, output, c.self().attr("tolerance")), 2);
  py::object in_gates = gate_count(input), out_gates = gate_count(output);
  py::dict out;
  out["transformation"] = c["transformation_name"];
  out["preserves_functionality"] = pair[0];
  out["input_gates"] = in_gates;
  out["output_gates"] = out_gates;
  // Positive when the output is smaller: 10 gates in and 7 out give 3, and a circuit that grew
  // gives a negative number.
  out["gate_reduction"] = in_gates - out_gates;
  out["details"] = pair[1];
  return out;
}

py::object verify_optimization(kv::Call& c) {
  py::object original = c["original"], optimized = c["optimized"];
  // through the object, so a derived verifier's own transformation check is used
  py::object result = c.self().attr("verify_transformation")(original, optimized, "optimization");
  // Collected whether or not the check succeeded, so a reduction means something only together
  // with `preserves_functionality`.
  py::dict improvements;
  improvements["gate_count_reduction"] = gate_count(original) - gate_count(optimized);
  py::object before = original.attr("depth"), after = optimized.attr("depth");
  improvements["depth_reduction"] = before - after;
  improvements["original_depth"] = before;
  improvements["optimized_depth"] = after;
  // Written into the dict that verify_transformation returned, so an override in a derived class
  // must return something that accepts item assignment.
  result[py::str("improvements")] = improvements;
  return result;
}

py::object verify_decomposition(kv::Call& c) {
  // Imported when called, so loading this module does not itself import the properties module.
  py::object check = kv::import_from(kProperties, "verify_lorravane");
  std::vector<py::object> pair = kv::unpack(check(c["target_gate"], c["decomposition"], c.self().attr("tolerance")), 2);
  py::dict out;
  out["decomposition_correct"] = pair[0];
  out["details"] = pair[1];
  return out;
}

py::object comprehensive_verification(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object verifier_cls = kv::import_from(kProperties, "PropertyVerifier");
  py::dict out;
  // A property verifier is made anew for each report, with the tolerance this object holds at that
  // moment.
  out["properties"] = verifier_cls(self.attr("tolerance")).attr("check_all_properties")(circuit);
  out["symbolic_analysis"] = symbolic_analysis(circuit);
  // Reference circuit of the same width, with no gates added here. The comparison by 'equivalent'
  // ignores a global phase, so a circuit whose unitary is -I still counts as the identity.
  py::object identity = circuit_cls(circuit.attr("n_qubits"));
  // through the object, so a derived verifier's own relationship check is used
  out["is_identity"] = self.attr("verify_relationship")(circuit, identity, "equivalent");
  return out;
}

// verify_relationship shares its code with verify_circuit_identity, but its third argument is
// named `relationship` and has no default.
void define_FormalVerifier(kv::Module& mod) {
  mod.class_("FormalVerifier")
      .doc("Verifies relationships, transformations, optimisations and decompositions of circuits, and "
           "combines the property checks and the pattern scan into one report.")
      .def("__init__(self, tolerance: float = 1e-10)", verifier_init)
      .def("verify_relationship(self, circuit1, circuit2, relationship: str)",
           [](kv::Call& c) -> py::object { return circuit_identity(c["circuit1"], c["circuit2"], c["relationship"]); },
           std::string("The answer of verify_circuit_identity(circuit1, circuit2, relationship): relationship "
                       "is 'inverse' (U1·U2 is the identity, phase-sensitive), 'equivalent' (equal up to a "
                       "global phase) or 'commute'; the verifier's tolerance plays no part.") +
               kOtherNames)
      .def("verify_transformation(self, input_circuit, output_circuit, transformation_name: str)",
           verify_transformation)
      .def("verify_optimization(self, original, optimized)", verify_optimization)
      .def("verify_decomposition(self, target_gate, decomposition)", verify_decomposition)
      .def("comprehensive_verification(self, circuit)", comprehensive_verification)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Formal verification of circuits: identities between circuits, algebraic properties of a unitary, "
          "a scan of gate patterns and the verifier that combines them.");
  // These must be filled before any function of the module is called, as the functions use them
  // without a check. Fetching _circuit_to_matrix also loads the equivalence module at this point.
  circuit_cls = kv::import_from("korvid.core", "UnifiedCircuit");
  gate_type = kv::import_from("korvid.core", "GateType");
  circuit_to_matrix = kv::import_from(kEquivalence, "_circuit_to_matrix");
  mod.attr("np", kv::numpy());
  mod.attr("UnifiedCircuit", circuit_cls);
  mod.attr("GateType", gate_type);
  mod.attr("_circuit_to_matrix", circuit_to_matrix);
  define_functions(mod);
  define_FormalVerifier(mod);
}
