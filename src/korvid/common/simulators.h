// What the local state-vector backends (korvid.backends.hallowen on qsim,
// korvid.backends.ostrakel on PennyLane Lightning) share: the circuit model's
// classes, the capability report, binding, batches, backend-interface circuits
// run through `execute`, and the refusal of states this machine cannot hold.
// Header-only; only host objects cross it.
#pragma once
#include <initializer_list>
#include <string>

#include "engine/host/lowering.h"
#include "engine/refusals.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/common/backend_interface.h"
#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"

namespace korvid::backends {

// The circuit model (korvid.core.ambrelith) as a simulator backend keeps it.
struct CircuitModel {
  kv::Kept gate_type;        // GateType
  kv::Kept parameter;        // Parameter
  kv::Kept unified_circuit;  // UnifiedCircuit
  kv::Kept native_gates;     // tuple of the twelve kinds both libraries take as they are: H ... SWAP
  kv::Kept every_gate;       // tuple of every kind of the model, in its order: what both simulators run

  // Imports korvid.core.ambrelith and sets UnifiedCircuit, GateType and Parameter on `mod` too.
  void load(kv::Module& mod) {
    py::object model = kv::import("korvid.core.ambrelith");
    gate_type = model.attr("GateType");
    parameter = model.attr("Parameter");
    unified_circuit = model.attr("UnifiedCircuit");
    for (const char* name : {"UnifiedCircuit", "GateType", "Parameter"}) mod.attr(name, model.attr(name));
    constexpr const char* kNative[] = {"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"};
    py::list natives;
    for (const char* kind : kNative) natives.append(gate_type.attr(kind));
    native_gates = py::tuple(natives);
    every_gate = kv::tuple_of(gate_type);
  }
};

// A simulator's BackendCapabilities, each time new lists: supported, every kind
// of the model (`execute`) and then every kind of the backend interface
// (`execute_circuit`), so validate_circuit passes what either runs; native, the
// twelve. The record has no fields for the batching, shots, state-vector and
// density-matrix flags: they ride on it.
inline py::object simulator_capabilities(const Interface& brisgane, const CircuitModel& model, int max_qubits) {
  py::list supported = kv::list_of(model.every_gate);
  for (py::handle kind : kv::each(kv::tuple_of(brisgane.gate_type))) supported.append(kind);
  py::object caps = brisgane.capabilities(
      py::arg("max_qubits") = max_qubits, py::arg("supported_gates") = supported,
      py::arg("backend_type") = brisgane.backend_type.attr("SIMULATOR"),
      py::arg("native_gate_set") = py::list(model.native_gates));
  caps.attr("supports_batching") = py::bool_(true);
  caps.attr("supports_shots") = py::bool_(true);
  caps.attr("supports_state_vector") = py::bool_(true);
  caps.attr("supports_density_matrix") = py::bool_(false);
  return caps;
}

inline void check_initialized(py::handle backend, const char* not_initialized) {
  if (!kv::is_true(backend.attr("_initialized"))) kv::runtime_error(not_initialized);
}

// The circuit with `parameters` bound into a copy, or the circuit itself when there are none.
inline py::object bound_circuit(py::handle circuit, py::handle parameters) {
  if (!parameters.is_none() && kv::is_true(parameters)) return circuit.attr("bind_parameters")(parameters);
  return py::reinterpret_borrow<py::object>(circuit);
}

// What a symbolic angle left in a circuit to be run is refused with.
using engine::kSymbolicParameter;

// Lightning samples at least one shot, and so do the others: no shots give no result to read.
constexpr const char* kNoShots = "shots must be a positive number of samples, got {}";

constexpr const char* kExecuteBatchDoc = "Runs the circuits one after another, paired with their parameter entries.";

// execute_batch(circuits, shots, parameters): the backend's own execute for each
// circuit in turn, paired with its parameter entry; the shorter list decides.
inline py::object execute_batch(kv::Call& c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object parameters = c["parameters"];
  Py_ssize_t n = py::len(circuits);
  if (!parameters.is_none()) n = std::min(n, static_cast<Py_ssize_t>(py::len(parameters)));
  py::object execute = self.attr("execute");
  py::list results;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::int_ index(i);
    py::object entry = parameters.is_none() ? py::none() : py::object(parameters[index]);
    results.append(execute(circuits[index], py::arg("shots") = c["shots"], py::arg("parameters") = entry));
  }
  return results;
}

// A backend-interface QuantumCircuit as a UnifiedCircuit to be sampled, gate for
// gate, qubits and angles as given. Measurements are dropped, since every qubit
// is sampled; PHASE becomes RZ of its angle, equal but for a global phase, which
// no sample shows. A kind without a counterpart is refused, naming the gate and
// `backend`, rather than left out, so no result is silently wrong.
inline py::object circuit_model_form(py::handle circuit, const CircuitModel& model, py::handle backend) {
  py::object unified = model.unified_circuit(circuit.attr("n_qubits"));
  core::circuit_calls::GateWriter writer(unified);
  Py_ssize_t index = -1;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    ++index;
    py::object type = gate.attr("gate_type");
    engine::InterfaceKind kind = engine::ReadInterfaceKind(type);
    if (kind.measure) continue;
    if (!kind.kind && !kind.phase) refuse_gate(index, type, backend);
    const engine::GateInfo& info = engine::InfoOf(kind.phase ? engine::GateKind::kRZ : *kind.kind);
    py::object qubits = py::list(gate.attr("qubits"));
    py::object member = model.gate_type.attr(std::string(info.name).c_str());
    if (info.min_params > 0) {
      py::dict angle;
      angle["angle"] = gate.attr("parameters")[py::str("angle")];
      writer.gate(member, qubits, angle);
    } else {
      writer.gate(member, qubits);
    }
  }
  return unified;
}

constexpr const char* kExecuteCircuitDoc =
    "Runs a circuit-model circuit, or a backend-interface circuit converted to one, through `execute`; the keyword "
    "`parameters` is passed on.";

// execute_circuit(circuit, shots, **kwargs) of a simulator: a backend-interface
// circuit is run in its circuit-model form, and the keyword `parameters` is
// passed on to `execute`.
inline py::object execute_through_execute(const kv::Call& c, const Interface& brisgane, const CircuitModel& model) {
  py::object circuit = c["circuit"];
  if (py::isinstance(circuit, brisgane.circuit)) circuit = circuit_model_form(circuit, model, c.self());
  py::object parameters = c.kwargs().attr("get")("parameters");
  return c.self().attr("execute")(circuit, py::arg("shots") = c["shots"], py::arg("parameters") = parameters);
}

// ---------------------------------------------------------------- states this machine cannot hold

constexpr const char* kStateBeyondIndex =
    "A {}-qubit state needs 2**{} amplitudes of {} bytes, more than a 64-bit index can address (this machine has "
    "{} bytes of physical memory)";
constexpr const char* kStateBeyondMemory =
    "A {}-qubit state needs {} bytes (2**{} amplitudes of {} bytes), more than this machine's {} bytes of "
    "physical memory";

// Refuses, before a simulator library is asked for it, a state of `width`
// qubits that this machine cannot hold: the libraries take any width and
// crash the process on one they cannot allocate. From 64 qubits the index
// itself overflows (ValueError); below that a state larger than the physical
// memory raises MemoryError. Widths that fit, and widths that are not
// integers (the library's own errors), pass unchanged.
inline void refuse_unallocatable_state(py::handle width, unsigned bytes_per_amplitude) {
  if (!py::isinstance<py::int_>(width) || kv::compare(width, py::int_(0), Py_LT)) return;
  const unsigned long long memory = kv::physical_memory_bytes();
  if (kv::compare(width, py::int_(64), Py_GE))
    kv::value_error(kv::sformat(kStateBeyondIndex, width, width, bytes_per_amplitude, memory));
  long long n = kv::as_i64(width);
  // at most 2**63 * 16 bytes: a host int holds it where 64 bits would not
  py::object needed = py::int_(bytes_per_amplitude) * (py::int_(1) << py::int_(n));
  if (memory > 0 && kv::compare(needed, py::int_(memory), Py_GT))
    kv::raise(PyExc_MemoryError, kv::sformat(kStateBeyondMemory, width, needed, width, bytes_per_amplitude, memory));
}

}  // namespace korvid::backends
