// What the Cirq-based backends share: the measurement test, the measured copy a sampled run needs
// (every qubit measured under one key unless the circuit measures already), and reading the rows a
// run measured. Header-only; each backend passes the cirq module it holds.
#pragma once
#include "kv/kv.h"

namespace korvid::backends {

// A job's result as Cirq's result with `measurements`: cirq-ionq's own QPU and
// simulator results (which a job's results() hands back) through their
// to_cirq_result(); anything else as it is.
inline py::object cirq_result_of(py::handle result) {
  if (!py::hasattr(result, "measurements") && py::hasattr(result, "to_cirq_result"))
    return result.attr("to_cirq_result")();
  return py::reinterpret_borrow<py::object>(result);
}

// The operation applies a cirq.MeasurementGate (an operation without a gate does not).
inline bool is_measurement(py::handle cirq, py::handle op) {
  py::object gate = kv::maybe_attr(op, "gate");
  return gate && py::isinstance(gate, cirq.attr("MeasurementGate"));
}

// Some operation of the moment measures.
inline bool moment_measures(py::handle cirq, py::handle moment) {
  for (py::handle op : moment)
    if (is_measurement(cirq, op)) return true;
  return false;
}

// Some operation of the circuit measures.
inline bool measures(py::handle cirq, py::handle circuit) {
  for (py::handle moment : circuit)
    if (moment_measures(cirq, moment)) return true;
  return false;
}

// circuit.append(cirq.measure(*qubits, key=key)): the qubits measured together at the end.
inline void append_measurement(py::handle cirq, py::handle circuit, py::handle qubits, const char* key) {
  kv::append(circuit, cirq.attr("measure")(*qubits, py::arg("key") = key));
}

// A circuit ready to sample: when nothing in it measures, all its qubits (in order) are measured under
// `key` at the end; the circuit is extended in place. Gives its qubits, in order.
inline py::list measure_unmeasured(py::handle cirq, py::handle circuit, const char* key) {
  py::list qubits(kv::import("builtins").attr("sorted")(circuit.attr("all_qubits")()));
  if (!measures(cirq, circuit)) append_measurement(cirq, circuit, qubits, key);
  return qubits;
}

// A new circuit of the moments that measure nothing: what a state-vector simulation runs.
inline py::object without_measurements(py::handle cirq, py::handle circuit) {
  py::list kept;
  for (py::handle moment : circuit)
    if (!moment_measures(cirq, moment)) kept.append(moment);
  return cirq.attr("Circuit")(kept);
}

// The outcome rows a run measured under `key` (the host's KeyError when it has none).
inline py::object measured_rows(py::handle result, const char* key) {
  return cirq_result_of(result).attr("measurements")[py::str(key)];
}

}  // namespace korvid::backends
