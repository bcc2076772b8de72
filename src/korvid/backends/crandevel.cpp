// korvid.backends.crandevel: the oldest route to the IonQ job service, a thin
// wrapper of the cirq-ionq service client for plain Cirq circuits on line qubits,
// with a few circuit builders that produce circuits for it. It does not log.
#include <numbers>

#include "kv/kv.h"

#include "korvid/backends/common/cirq.h"
#include "korvid/backends/common/ionq.h"
#include "korvid/backends/common/results.h"

// Load-time imports: no other Korvid module (numpy, cirq and cirq_ionq).

namespace {

namespace backends = korvid::backends;

constexpr const char* kJobName = "korvid_query";
constexpr const char* kKey = "result";

kv::Kept cirq;
kv::Kept cirq_ionq;
kv::Kept circuit_result;  // CircuitResult

// n_qubits = ceil(log2 L), in floating point as numpy computes it; an empty
// vector gives -inf and fails converting to an integer (OverflowError).
py::int_ qubit_count(py::handle length) { return py::int_(kv::numpy().attr("ceil")(kv::numpy().attr("log2")(length))); }

py::list line_qubits(py::handle n) { return py::list(cirq.attr("LineQubit").attr("range")(n)); }

py::list each(const py::object& gate, const py::list& qubits) {
  py::list ops;
  for (py::handle q : kv::each(qubits)) ops.append(gate(q));
  return ops;
}

// ---------------------------------------------------------------- CircuitResult

void define_CircuitResult(kv::Module& mod) {
  circuit_result = mod.record("CircuitResult")
                       .doc("Counts of one job's measured bitstrings.")
                       .field("counts", "Dict[str, int]")
                       .field("total_shots", "int")
                       .field("probabilities", "Dict[str, float]")
                       .build();
}

// ---------------------------------------------------------------- IonQQuantumBackend

void init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("service") = cirq_ionq.attr("Service")(
      py::arg("api_key") = c["api_key"], py::arg("default_target") = backends::sdk_default_target(c["target"]),
      py::arg("max_retry_seconds") = backends::retry_limit(py::float_(backends::kUntimedRetrySeconds)));
  self.attr("target") = c["target"];
}

py::object execute_circuit(kv::Call& c) {
  py::handle self = c.self();
  // the full target name with each job: cirq-ionq's default target is only "qpu" or "simulator"
  py::object job = self.attr("service").attr("run")(py::arg("circuit") = c["circuit"],
                                                    py::arg("repetitions") = c["repetitions"],
                                                    py::arg("name") = kJobName, py::arg("target") = self.attr("target"));
  // Releases whose run() waits for the job hand back the finished result itself;
  // a job's results() gives cirq-ionq's own QPU or simulator result.
  py::object results = py::hasattr(job, "results") ? backends::cirq_result_of(job.attr("results")()) : job;
  return self.attr("_process_results")(results, c["repetitions"]);
}

py::object process_results(kv::Call& c) {
  py::dict counts = backends::count_bitstrings(c["results"].attr("measurements").attr("get")(kKey, py::list()));
  // relative to the requested shots, not to the rows received; 0 shots with rows divides by zero
  py::object total = c["total_shots"];
  return circuit_result(py::arg("counts") = counts, py::arg("total_shots") = total,
                        py::arg("probabilities") = backends::probabilities_of(counts, total));
}

// Index of the first moment that measures qubit q, or -1.
Py_ssize_t measuring_moment(py::handle circuit, py::handle q) {
  py::object is_measurement = cirq.attr("is_measurement");
  Py_ssize_t index = 0;
  for (py::handle moment : circuit) {
    for (py::handle op : moment)
      if (is_measurement(op).cast<bool>() && kv::contains(op.attr("qubits"), q)) return index;
    ++index;
  }
  return -1;
}

py::object measure_in_basis(kv::Call& c) {
  py::object circuit = c["circuit"];
  if (c.str("basis") == "hadamard") {
    py::list qubits = py::list(kv::import("builtins").attr("sorted")(circuit.attr("all_qubits")()));
    py::list unmeasured;
    // the basis change has to come before a qubit's measurement, not after it
    for (py::handle q : kv::each(qubits)) {
      Py_ssize_t at = measuring_moment(circuit, q);
      if (at < 0) unmeasured.append(q);
      else circuit.attr("insert")(at, cirq.attr("H")(q), py::arg("strategy") = cirq.attr("InsertStrategy").attr("NEW"));
    }
    if (py::len(unmeasured) > 0) kv::append(circuit, each(cirq.attr("H"), unmeasured));
  }
  return c.self().attr("execute_circuit")(circuit);
}

py::object amplitude_encode(kv::Call& c) {
  py::object vector = c["vector"];
  py::object normalized = vector / kv::numpy().attr("linalg").attr("norm")(vector);
  Py_ssize_t n = py::len(normalized);
  py::int_ n_qubits = qubit_count(py::int_(n));
  long long width = 1LL << n_qubits.cast<long long>();
  py::object padded = kv::numpy().attr("pad")(normalized, py::make_tuple(0, width - n));
  py::list qubits = line_qubits(n_qubits);
  py::object circuit = cirq.attr("Circuit")();
  kv::append(circuit, c.self().attr("_decompose_to_native_gates")(padded, qubits));
  return circuit;
}

py::object decompose_to_native_gates(kv::Call& c) {
  py::list qubits = c["qubits"];
  py::list ops;
  if (py::len(qubits) == 1) {
    // one qubit: only the magnitudes of the pair survive; signs and phases are dropped
    py::object first = c["state"][py::int_(0)];
    py::object angle = py::int_(2) * kv::numpy().attr("arccos")(kv::numpy().attr("abs")(first));
    ops.append(cirq.attr("ry")(angle)(qubits[0]));
    return ops;
  }
  // more qubits: a uniform superposition, whatever the amplitudes
  return each(cirq.attr("H"), qubits);
}

py::object create_entangled_state(kv::Call& c) {
  py::handle self = c.self();
  py::list vectors = c["vectors"];
  if (py::len(vectors) == 0) kv::value_error("create_entangled_state needs at least one vector");
  long long per_vector = qubit_count(py::int_(py::len(vectors[0]))).cast<long long>();
  if (per_vector < 1) kv::value_error("Each vector needs at least 2 entries to fill a qubit");
  long long n_vectors = static_cast<long long>(py::len(vectors));
  py::list qubits = line_qubits(py::int_(n_vectors * per_vector));
  py::object circuit = cirq.attr("Circuit")();
  py::object line_qubit = cirq.attr("LineQubit");
  for (long long i = 0; i < n_vectors; ++i) {
    py::object encoding = self.attr("amplitude_encode")(vectors[i]);
    py::dict qubit_map;
    for (long long j = 0; j < per_vector; ++j) qubit_map[line_qubit(j)] = qubits[i * per_vector + j];
    kv::append(circuit, encoding.attr("transform_qubits")(qubit_map));
  }
  kv::append(circuit, cirq.attr("H")(qubits[0]));
  for (long long i = 0; i + 1 < n_vectors; ++i)
    kv::append(circuit, cirq.attr("CNOT")(qubits[i * per_vector], qubits[(i + 1) * per_vector]));
  return circuit;
}

py::object quantum_tunneling_circuit(kv::Call& c) {
  py::int_ n_qubits = qubit_count(py::int_(py::len(c["source"])));
  long long n = n_qubits.cast<long long>();
  py::list qubits = line_qubits(n_qubits);
  py::object circuit = cirq.attr("Circuit")();
  kv::append(circuit, c.self().attr("amplitude_encode")(c["source"]));
  auto iterations = static_cast<long long>(std::numbers::pi / 4 * std::sqrt(std::ldexp(1.0, static_cast<int>(n))));
  // the barrier's rotation angle: 2 arcsin(sqrt(exp(-2 sqrt(2 barrier)))), NaN below 0 as numpy gives it
  py::object kappa = kv::numpy().attr("sqrt")(2 * c.f64("barrier"));
  py::object transmission = kv::numpy().attr("exp")(py::int_(-2) * kappa);
  py::object angle = py::int_(2) * kv::numpy().attr("arcsin")(kv::numpy().attr("sqrt")(transmission));
  py::object H = cirq.attr("H"), X = cirq.attr("X"), Zg = cirq.attr("Z");
  for (long long k = 0; k < iterations; ++k) {
    kv::append(circuit, Zg(qubits[0]));
    kv::append(circuit, each(H, qubits));
    kv::append(circuit, each(X, qubits));
    if (n >= 2) {
      py::list controls;
      for (long long i = 0; i + 1 < n; ++i) controls.append(qubits[i]);
      kv::append(circuit, Zg(qubits[n - 1]).attr("controlled_by")(*controls));
    }
    kv::append(circuit, each(X, qubits));
    kv::append(circuit, each(H, qubits));
    for (py::handle q : kv::each(qubits)) kv::append(circuit, cirq.attr("ry")(angle)(q));
  }
  backends::append_measurement(cirq, circuit, qubits, kKey);
  return circuit;
}

void define_IonQQuantumBackend(kv::Module& mod) {
  mod.class_("IonQQuantumBackend")
      .doc("Runs Cirq circuits on the IonQ job service through the cirq-ionq service client.")
      .def("__init__(self, api_key: str, target: str = 'simulator')", init)
      .def("execute_circuit(self, circuit, repetitions: count = 1000)", execute_circuit,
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
  mod.doc("Cirq-based IonQ backend over the cirq-ionq service client.");
  kv::numpy();
  cirq = kv::import("cirq");
  cirq_ionq = kv::import("cirq_ionq");
  define_CircuitResult(mod);
  define_IonQQuantumBackend(mod);
}
