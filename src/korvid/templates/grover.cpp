// korvid.templates.grover: Grover search circuits: the full search (uniform
// superposition, then oracle and diffusion repeated), the diffusion operator,
// a phase oracle for one bitstring and a search for several, with the
// multi-controlled Z and X helpers they are built from.
#include "korvid/templates/common/circuits.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace templates = korvid::templates;

using templates::model;

void diffusion(py::handle circuit) {
  const long long n = templates::qubit_count(circuit);
  const std::vector<py::object> qubits = templates::all_qubits(n);
  for (py::handle kind : std::initializer_list<py::handle>{model.H, model.X})
    for (const py::object& q : qubits) templates::add(circuit, kind, {q});
  templates::multi_controlled_z_all(circuit, n);
  for (py::handle kind : std::initializer_list<py::handle>{model.X, model.H})
    for (const py::object& q : qubits) templates::add(circuit, kind, {q});
}

// H and X layers twice around the multi-controlled Z.
py::object diffusion_gates(long long n) {
  return py::int_(4 * n) + templates::multi_controlled_z_gates(py::int_(n));
}

// The search; `marked` oracle flips per iteration, each with its multi-controlled Z, are counted
// with the diffusion in the gates checked before anything is built.
py::object build_search(long long n_qubits, py::handle oracle, py::handle n_iterations, long long marked = 0) {
  py::object count = templates::iteration_count(n_iterations, n_qubits);
  py::object per_iteration =
      diffusion_gates(n_qubits) + py::int_(marked) * templates::multi_controlled_z_gates(py::int_(n_qubits));
  templates::require_gate_memory(py::int_(n_qubits), per_iteration, count, "Grover iterations", n_qubits);
  py::object circuit = templates::new_circuit(n_qubits);
  const long long iterations = kv::as_i64(count);
  for (long long q = 0; q < n_qubits; ++q) templates::add(circuit, model.H, {py::int_(q)});
  for (long long i = 0; i < iterations; ++i) {
    kv::call(oracle, circuit);
    diffusion(circuit);
  }
  return circuit;
}

py::object grover_circuit(kv::Call& c) {
  kv::CollectorPause pause;  // thousands of gate records, no cycles among them
  return build_search(c.i64("n_qubits"), c["oracle"], c["n_iterations"]);
}

py::object grover_diffusion(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits");
  templates::require_gate_memory(diffusion_gates(n), "the diffusion operator", n);
  py::object circuit = templates::new_circuit(n);
  diffusion(circuit);
  return circuit;
}

constexpr const char* kLengthMismatch = "Bitstring length {} != n_qubits {}";

// The phase flip of one bitstring (character i is qubit i): X where it reads "0", the
// multi-controlled Z over every qubit, the same X again.
void mark(py::handle circuit, py::handle bitstring) {
  py::object n_qubits = circuit.attr("n_qubits");
  py::int_ length(py::len(bitstring));
  if (kv::compare(length, n_qubits, Py_NE)) kv::value_error(kv::sformat(kLengthMismatch, length, n_qubits));
  const long long n = templates::qubit_count(circuit);
  std::vector<py::object> zeros;  // the text read in place: the signature takes an exact str
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(bitstring.ptr()); ++i)
    if (PyUnicode_READ_CHAR(bitstring.ptr(), i) == '0') zeros.push_back(py::int_(i));
  for (const py::object& q : zeros) templates::add(circuit, model.X, {q});
  templates::multi_controlled_z_all(circuit, n);
  for (const py::object& q : zeros) templates::add(circuit, model.X, {q});
}

py::object make_oracle(py::object bitstring) {
  return kv::function(
      kv::kModuleName, "oracle(circuit)",
      [bitstring](kv::Call& c) {
        kv::CollectorPause pause;
        mark(c["circuit"], bitstring);
      },
      "Flips the phase of the captured bitstring (character i is qubit i).", {},
      "create_oracle_from_bitstring.<locals>.oracle");
}

py::object create_oracle_from_bitstring(kv::Call& c) { return make_oracle(c["bitstring"]); }

// One bitstring oracle per entry, in list order, each made when it is reached.
py::object make_multi_oracle(py::object marked_states) {
  return kv::function(
      kv::kModuleName, "multi_oracle(circuit)",
      [marked_states](kv::Call& c) {
        kv::CollectorPause pause;
        py::object circuit = c["circuit"];
        py::list states = py::reinterpret_borrow<py::list>(marked_states);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {  // fresh length: the list may change
          py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(states.ptr(), i));
          mark(circuit, kv::exact_str(entry, "bitstring"));
        }
      },
      "Applies one bitstring oracle per marked state, in order.", {}, "grover_search.<locals>.multi_oracle");
}

py::object grover_search(kv::Call& c) {
  kv::CollectorPause pause;
  py::object marked = c["marked_states"];
  return build_search(c.i64("n_qubits"), make_multi_oracle(marked), c["n_iterations"],
                      static_cast<long long>(py::len(marked)));
}

void define_functions(kv::Module& mod) {
  mod.def("grover_circuit(n_qubits: int, oracle, n_iterations: int = None)", grover_circuit,
          "Grover search: H on every qubit, then n_iterations times oracle(circuit) and the diffusion operator. "
          "Without n_iterations, max(1, int(pi/4 * sqrt(2^n_qubits))) iterations; a negative count raises ValueError, and "
          "a circuit whose own gates could not be held in memory MemoryError, before anything is built. No measurement "
          "is added.");
  mod.def("grover_diffusion(n_qubits: int)", grover_diffusion,
          "A new circuit holding the diffusion operator only: H and X layers around the multi-controlled Z "
          "over every qubit, then X and H layers.");
  mod.def("_apply_diffusion(circuit)", [](kv::Call& c) {
            kv::CollectorPause pause;
            diffusion(c["circuit"]);
          },
          "Appends the diffusion operator over every qubit of the circuit.");
  mod.def("create_oracle_from_bitstring(bitstring: str)", create_oracle_from_bitstring,
          "A phase oracle oracle(circuit) for one bitstring, character i being qubit i: X on the qubits reading "
          "'0', the multi-controlled Z over every qubit, the same X gates. Applying it to a circuit of another "
          "width raises ValueError.");
  mod.def("grover_search(n_qubits: int, marked_states: list, n_iterations: int = None)", grover_search,
          "grover_circuit with an oracle that marks every bitstring of marked_states in turn (one complete "
          "bitstring oracle per entry in every iteration).");
  templates::define_multi_controlled(mod);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Grover search circuits in the circuit model: the search, the diffusion operator and bitstring "
          "oracles, with the multi-controlled Z and X gates they use.");
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  define_functions(mod);
}
