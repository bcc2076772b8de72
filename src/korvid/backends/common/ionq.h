// What the IonQ job-service backends over an SDK (korvid.backends.hesperon on
// Cirq, korvid.backends.saltherow on Qiskit, and the cirq-ionq service users
// korvid.backends.pelldrake and crandevel) share: the target's figures, the
// capability report, cost, version and information, how a failed
// initialisation is reported, the service's default target and cirq-ionq's
// own result objects. Header-only; only host objects cross it.
#pragma once
#include <initializer_list>
#include <string>

#include "kv/kv.h"

namespace korvid::backends {

inline bool has_text(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// The service's figures for a backend's `target`, matched by the first word it contains.
struct IonqTarget {
  int max_qubits;
  bool simulator;
};
inline IonqTarget ionq_target(py::handle backend) {
  std::string target = kv::str(backend.attr("target"));
  if (has_text(target, "simulator")) return {29, true};
  if (has_text(target, "aria")) return {25, false};
  if (has_text(target, "forte")) return {32, false};
  return {11, false};
}

// The members of a GateType enumeration named in `members`, in that order.
inline py::list gate_kinds(py::handle gate_type, std::initializer_list<const char*> members) {
  py::list out;
  for (const char* m : members) out.append(gate_type.attr(m));
  return out;
}

// BackendCapabilities for the backend's target: no mid-circuit measurement, no
// reset, at most 10,000 shots, RX, RY, RZ and CNOT native, no connectivity map.
inline py::object ionq_capabilities(py::handle capabilities, py::handle backend_type, py::handle gate_type,
                                    py::handle backend, py::list supported_gates) {
  IonqTarget row = ionq_target(backend);
  return capabilities(py::arg("max_qubits") = row.max_qubits, py::arg("supported_gates") = supported_gates,
                      py::arg("backend_type") = backend_type.attr(row.simulator ? "SIMULATOR" : "QPU"),
                      py::arg("supports_mid_circuit_measurement") = false, py::arg("supports_reset") = false,
                      py::arg("max_shots") = 10000,
                      py::arg("native_gate_set") = gate_kinds(gate_type, {"RX", "RY", "RZ", "CNOT"}),
                      py::arg("connectivity") = py::none());
}

// BackendType.SIMULATOR when the target names the simulator, else BackendType.QPU.
inline py::object ionq_backend_type(py::handle backend_type, py::handle backend) {
  return backend_type.attr(has_text(kv::str(backend.attr("target")), "simulator") ? "SIMULATOR" : "QPU");
}

// The SDK's __version__, or "unknown" (with a warning, its template filled with the error's text)
// when it cannot be imported or has none.
inline py::object sdk_version(const char* sdk, const char* warning, const kv::Logger& logger) {
  try {
    return kv::import(sdk).attr("__version__");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    logger.warning(kv::sformat(warning, kv::text(kv::error_text(e))));
    return py::str("unknown");
  }
}

// provider, sdk, target, version and backend type, the last two through the
// backend's own _get_version and _get_backend_type.
inline py::dict ionq_backend_info(py::handle backend, const char* sdk) {
  py::dict info;
  info["provider"] = py::str("IonQ");
  info["sdk"] = py::str(sdk);
  info["target"] = backend.attr("target");
  info["version"] = backend.attr("_get_version")();
  info["backend_type"] = backend.attr("_get_backend_type")().attr("value");
  return info;
}

// 0.0 on the simulator; otherwise every gate but the measurements, times the
// shots, at 0.00001 US dollars each.
inline py::float_ ionq_cost(py::handle backend, py::handle circuit, long long shots, py::handle measure) {
  constexpr double kCostPerGateShot = 0.00001;
  if (has_text(kv::str(backend.attr("target")), "simulator")) return py::float_(0.0);
  long long gates = 0;
  for (py::handle gate : circuit.attr("gates"))
    if (!kv::equal(gate.attr("gate_type"), measure)) ++gates;
  return py::float_(static_cast<double>(gates * shots) * kCostPerGateShot);
}

// Reports a failed initialisation: a missing SDK as ImportError(not_installed),
// any other ordinary error as RuntimeError(failed, its template filled with the
// error's text), each with the original as its context. Returns for an interrupt,
// which the caller rethrows.
inline void report_initialization_error(const py::error_already_set& e, const char* not_installed, const char* failed) {
  if (e.matches(PyExc_ImportError)) kv::raise_during(PyExc_ImportError, not_installed, e);
  if (kv::is_ordinary_error(e))
    kv::raise_during(PyExc_RuntimeError, kv::sformat(failed, kv::text(kv::error_text(e))), e);
}

// cirq-ionq takes only "qpu" or "simulator" as a service's default target; a
// full name such as "qpu.aria-1" is passed with each job instead.
inline py::str sdk_default_target(py::handle target) {
  return py::str(has_text(kv::str(target), "qpu") ? "qpu" : "simulator");
}

// cirq-ionq retries a refused connection or a failing answer, doubling its pause from 0.1 s, until
// the next pause would pass `max_retry_seconds` (an hour unless told): its pauses then add up to
// less than twice that. Half the time-out keeps every call within the time-out; backends without a
// time-out of their own keep within the hardware backend's default of 300 s.
inline constexpr double kUntimedRetrySeconds = 300.0;
inline py::object retry_limit(py::handle timeout_seconds) {
  double seconds = kv::as_f64(timeout_seconds) / 2;
  return py::float_(seconds > 0 ? seconds : 0.0);
}

}  // namespace korvid::backends
