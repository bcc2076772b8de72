// korvid.backends.crandevel: the oldest route to the IonQ job service, a thin
// wrapper of the cirq-ionq service client for plain Cirq circuits on line qubits,
// with a few circuit builders that produce circuits for it. It does not log.
#include "kv/kv.h"

namespace {

constexpr const char* kJobName = "korvid_query";
constexpr const char* kKey = "result";
constexpr double kPi = 3.141592653589793;  // numpy.pi

struct Refs {
  PyObject* np = nullptr;
  PyObject* cirq = nullptr;
  PyObject* cirq_ionq = nullptr;
  PyObject* result = nullptr;  // CircuitResult
};
Refs refs;

PyObject* keep(py::object o) { return o.release().ptr(); }
py::object np() { return py::reinterpret_borrow<py::object>(refs.np); }
py::object cirq() { return py::reinterpret_borrow<py::object>(refs.cirq); }

py::object call(py::handle fn, const py::list& args) {
  return kv::steal(PyObject_Call(fn.ptr(), py::tuple(args).ptr(), nullptr));
}

// n_qubits = ceil(log2 L), in floating point as numpy computes it; an empty
// vector gives -inf and fails converting to an integer (OverflowError).
py::object qubit_count(py::handle length) {
  py::object numpy = np();
  return kv::steal(PyNumber_Long(numpy.attr("ceil")(numpy.attr("log2")(length)).ptr()));
}

py::list line_qubits(py::handle n) { return py::list(cirq().attr("LineQubit").attr("range")(n)); }

py::list each(const py::object& gate, const py::list& qubits) {
  py::list ops;
  for (py::handle q : qubits) ops.append(gate(q));
  return ops;
}

// ---------------------------------------------------------------- CircuitResult

void define_CircuitResult(kv::Module& mod) {
  refs.result = keep(mod.record("CircuitResult")
                         .doc("Counts of one job's measured bitstrings.")
                         .field("counts", "Dict[str, int]")
                         .field("total_shots", "int")
                         .field("probabilities", "Dict[str, float]")
                         .build());
}

// ---------------------------------------------------------------- IonQQuantumBackend

py::object init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("service") = py::reinterpret_borrow<py::object>(refs.cirq_ionq)
                             .attr("Service")(py::arg("api_key") = c["api_key"], py::arg("default_target") = c["target"]);
  self.attr("target") = c["target"];
  return py::none();
}

py::object execute_circuit(kv::Call& c) {
  py::handle self = c.self();
  py::object job = self.attr("service").attr("run")(py::arg("circuit") = c["circuit"],
                                                    py::arg("repetitions") = c["repetitions"],
                                                    py::arg("name") = kJobName);
  // Releases whose run() waits for the job hand back the finished result itself.
  py::object results = py::hasattr(job, "results") ? py::object(job.attr("results")()) : job;
  return self.attr("_process_results")(results, c["repetitions"]);
}

std::string bitstring(py::handle row) {
  std::string bits;
  for (py::handle v : row) bits += kv::str(kv::steal(PyNumber_Long(v.ptr())));
  return bits;
}

py::object process_results(kv::Call& c) {
  py::object rows = c["results"].attr("measurements").attr("get")(kKey, py::list());
  py::dict counts;
  for (py::handle row : rows) {
    py::str key(bitstring(row));
    py::object seen = counts.attr("get")(key, py::int_(0));
    counts[key] = kv::steal(PyNumber_Add(seen.ptr(), py::int_(1).ptr()));
  }
  // relative to the requested shots, not to the rows received; 0 shots with rows divides by zero
  py::dict probabilities;
  py::object total = c["total_shots"];
  for (auto item : counts)
    probabilities[item.first] = kv::steal(PyNumber_TrueDivide(item.second.ptr(), total.ptr()));
  return py::reinterpret_borrow<py::object>(refs.result)(py::arg("counts") = counts, py::arg("total_shots") = total,
                                                         py::arg("probabilities") = probabilities);
}

// Index of the first moment that measures qubit q, or -1.
Py_ssize_t measuring_moment(py::handle circuit, py::handle q) {
  py::object is_measurement = cirq().attr("is_measurement");
  Py_ssize_t index = 0;
  for (py::handle moment : circuit) {
    for (py::handle op : moment) {
      if (!is_measurement(op).cast<bool>()) continue;
      int on_q = PySequence_Contains(py::object(op.attr("qubits")).ptr(), q.ptr());
      if (on_q < 0) throw py::error_already_set();
      if (on_q) return index;
    }
    ++index;
  }
  return -1;
}

py::object measure_in_basis(kv::Call& c) {
  py::object circuit = c["circuit"];
  if (c.str("basis") == "hadamard") {
    py::object lib = cirq();
    py::list qubits = py::list(kv::import("builtins").attr("sorted")(circuit.attr("all_qubits")()));
    py::list unmeasured;
    // the basis change has to come before a qubit's measurement, not after it
    for (py::handle q : qubits) {
      Py_ssize_t at = measuring_moment(circuit, q);
      if (at < 0) unmeasured.append(q);
      else circuit.attr("insert")(at, lib.attr("H")(q), py::arg("strategy") = lib.attr("InsertStrategy").attr("NEW"));
    }
    if (py::len(unmeasured) > 0) circuit.attr("append")(each(lib.attr("H"), unmeasured));
  }
  return c.self().attr("execute_circuit")(circuit);
}

py::object amplitude_encode(kv::Call& c) {
  py::object numpy = np();
  py::object vector = c["vector"];
  py::object normalized = kv::steal(PyNumber_TrueDivide(vector.ptr(), numpy.attr("linalg").attr("norm")(vector).ptr()));
  Py_ssize_t n = py::len(normalized);
  py::object n_qubits = qubit_count(py::int_(n));
  long long width = 1LL << n_qubits.cast<long long>();
  py::object padded = numpy.attr("pad")(normalized, py::make_tuple(0, width - n));
  py::list qubits = line_qubits(n_qubits);
  py::object circuit = cirq().attr("Circuit")();
  circuit.attr("append")(c.self().attr("_decompose_to_native_gates")(padded, qubits));
  return circuit;
}

py::object decompose_to_native_gates(kv::Call& c) {
  py::list qubits = c["qubits"];
  py::list ops;
  if (py::len(qubits) == 1) {
    // one qubit: only the magnitudes of the pair survive; signs and phases are dropped
    py::object numpy = np();
    py::object first = py::object(c["state"])[py::int_(0)];
    py::object half = numpy.attr("arccos")(numpy.attr("abs")(first));
    py::object angle = kv::steal(PyNumber_Multiply(py::int_(2).ptr(), half.ptr()));
    ops.append(cirq().attr("ry")(angle)(qubits[0]));
    return ops;
  }
  // more qubits: a uniform superposition, whatever the amplitudes
  return each(cirq().attr("H"), qubits);
}

py::object create_entangled_state(kv::Call& c) {
  py::handle self = c.self();
  py::list vectors = c["vectors"];
  if (py::len(vectors) == 0) kv::value_error("create_entangled_state needs at least one vector");
  long long per_vector = qubit_count(py::int_(py::len(vectors[0]))).cast<long long>();
  if (per_vector < 1) kv::value_error("Each vector needs at least 2 entries to fill a qubit");
  long long n_vectors = static_cast<long long>(py::len(vectors));
  py::list qubits = line_qubits(py::int_(n_vectors * per_vector));
  py::object circuit = cirq().attr("Circuit")();
  py::object line_qubit = cirq().attr("LineQubit");
  for (long long i = 0; i < n_vectors; ++i) {
    py::object encoding = self.attr("amplitude_encode")(vectors[i]);
    py::dict qubit_map;
    for (long long j = 0; j < per_vector; ++j) qubit_map[line_qubit(j)] = qubits[i * per_vector + j];
    circuit.attr("append")(encoding.attr("transform_qubits")(qubit_map));
  }
  circuit.attr("append")(cirq().attr("H")(qubits[0]));
  for (long long i = 0; i + 1 < n_vectors; ++i)
    circuit.attr("append")(cirq().attr("CNOT")(qubits[i * per_vector], qubits[(i + 1) * per_vector]));
  return circuit;
}

py::object quantum_tunneling_circuit(kv::Call& c) {
  py::object numpy = np(), lib = cirq();
  py::object n_qubits = qubit_count(py::int_(py::len(c["source"])));
  long long n = n_qubits.cast<long long>();
  py::list qubits = line_qubits(n_qubits);
  py::object circuit = lib.attr("Circuit")();
  circuit.attr("append")(c.self().attr("amplitude_encode")(c["source"]));
  auto iterations = static_cast<long long>(kPi / 4 * std::sqrt(std::ldexp(1.0, static_cast<int>(n))));
  // the barrier's rotation angle: 2 arcsin(sqrt(exp(-2 sqrt(2 barrier)))), NaN below 0 as numpy gives it
  py::object kappa = numpy.attr("sqrt")(2 * c.f64("barrier"));
  py::object transmission = numpy.attr("exp")(kv::steal(PyNumber_Multiply(py::int_(-2).ptr(), kappa.ptr())));
  py::object half = numpy.attr("arcsin")(numpy.attr("sqrt")(transmission));
  py::object angle = kv::steal(PyNumber_Multiply(py::int_(2).ptr(), half.ptr()));
  py::object H = lib.attr("H"), X = lib.attr("X"), Zg = lib.attr("Z");
  for (long long k = 0; k < iterations; ++k) {
    circuit.attr("append")(Zg(qubits[0]));
    circuit.attr("append")(each(H, qubits));
    circuit.attr("append")(each(X, qubits));
    if (n >= 2) {
      py::list controls;
      for (long long i = 0; i + 1 < n; ++i) controls.append(qubits[i]);
      circuit.attr("append")(call(Zg(qubits[n - 1]).attr("controlled_by"), controls));
    }
    circuit.attr("append")(each(X, qubits));
    circuit.attr("append")(each(H, qubits));
    for (py::handle q : qubits) circuit.attr("append")(lib.attr("ry")(angle)(q));
  }
  py::dict key;
  key["key"] = kKey;
  circuit.attr("append")(kv::steal(PyObject_Call(lib.attr("measure").ptr(), py::tuple(qubits).ptr(), key.ptr())));
  return circuit;
}

void define_IonQQuantumBackend(kv::Module& mod) {
  mod.class_("IonQQuantumBackend")
      .doc("Runs Cirq circuits on the IonQ job service through the cirq-ionq service client.")
      .def("__init__(self, api_key: str, target: str = 'simulator')", init)
      .def("execute_circuit(self, circuit, repetitions: int = 1000)", execute_circuit,
           "Runs the circuit as one job named korvid_query; counts the bitstrings measured under 'result'.")
      .def("_process_results(self, results, total_shots: int)", process_results)
      .def("measure_in_basis(self, circuit, basis: str = 'computational')", measure_in_basis,
           "With basis 'hadamard', appends H to every qubit of the circuit (changing it), then runs it.")
      .def("amplitude_encode(self, vector)", amplitude_encode,
           "A new circuit preparing the vector's state on ceil(log2 len) line qubits.")
      .def("_decompose_to_native_gates(self, state, qubits: list)", decompose_to_native_gates)
      .def("create_entangled_state(self, vectors: list)", create_entangled_state,
           "Encodes each vector on its own block of qubits and chains the blocks' first qubits with H and CNOTs.")
      .def("quantum_tunneling_circuit(self, source, target, barrier: float)", quantum_tunneling_circuit,
           "A Grover-like search circuit with a barrier-dependent rotation layer, measured under 'result'.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Cirq-based IonQ backend over the cirq-ionq service client.");
  refs.np = keep(kv::import("numpy"));
  refs.cirq = keep(kv::import("cirq"));
  refs.cirq_ionq = keep(kv::import("cirq_ionq"));
  define_CircuitResult(mod);
  define_IonQQuantumBackend(mod);
}
