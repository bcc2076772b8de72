// How the variational solvers (korvid.algorithms.qaoa, korvid.algorithms.vqe) run
// their circuits on a backend of the backend interface (a
// korvid.backends.brisgane.QuantumBackend): counts keyed by bitstrings with
// qubit 0 first, and final states with qubit q at bit q of the amplitude index,
// whatever order the backend itself uses. Any other object keeps the calls the
// solvers make of it. Header-only.
#pragma once
#include <bit>
#include <complex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/gates.h"
#include "engine/parallel.h"
#include "engine/statespace.h"
#include "kv/kv.h"

namespace korvid::algorithms {

inline kv::LazyModule brisgane_module{"korvid.backends.brisgane"};

inline kv::Name s_mro{"__mro__"};
inline kv::Name s_module{"__module__"};
inline kv::Name s_qualname{"__qualname__"};
inline kv::Name s_execute{"execute"};
inline kv::Name s_execute_circuit{"execute_circuit"};
inline kv::Name s_get_state_vector{"get_state_vector"};
inline kv::Name s_state_vector_method{"state_vector"};
inline kv::Name s_counts{"counts"};
inline kv::Name s_gates{"gates"};
inline kv::Name s_gate_type{"gate_type"};
inline kv::Name s_targets{"targets"};
inline kv::Name s_controls{"controls"};
inline kv::Name s_parameters{"parameters"};
inline kv::Name s_value{"value"};
inline kv::Keywords kw_shots{"shots"};

// Whether a class of obj's type is module.qualname. Read from the type's own names, so nothing is
// imported: the class of an instance is loaded already, and a derived class counts.
inline bool derives_from(py::handle obj, std::string_view module, std::string_view qualname) {
  py::object mro = py::type::of(obj).attr(s_mro);
  for (py::handle cls : kv::each(mro)) {
    py::object m = kv::maybe_attr(cls, s_module), q = kv::maybe_attr(cls, s_qualname);
    if (m && q && py::isinstance<py::str>(m) && py::isinstance<py::str>(q) && kv::utf8(m) == module &&
        kv::utf8(q) == qualname)
      return true;
  }
  return false;
}

inline bool is_interface_backend(py::handle backend) {
  return derives_from(backend, "korvid.backends.brisgane", "QuantumBackend");
}

// ---------------------------------------------------------------- the interface's own circuits

constexpr const char* kNoInterfaceGate = "the backend-interface circuit has no gate for {} (gate {} of the circuit)";
constexpr const char* kControlledGate =
    "the backend-interface circuit has no controlled form of {} (gate {} of the circuit has controls {})";
constexpr const char* kUnboundAngle = "gate {} of the circuit has the angle {}, which has no value to run with";

// Circuit-model kind -> backend-interface GateType member (none for the kinds the interface lacks):
// one row per engine kind, in its order (checked below).
struct InterfaceRow {
  engine::GateKind kind;
  const char* member;
};
constexpr InterfaceRow kInterfaceKinds[] = {
    {engine::GateKind::kH, "HADAMARD"}, {engine::GateKind::kX, "PAULI_X"}, {engine::GateKind::kY, "PAULI_Y"},
    {engine::GateKind::kZ, "PAULI_Z"},  {engine::GateKind::kS, "S"},       {engine::GateKind::kT, "T"},
    {engine::GateKind::kRX, "RX"},      {engine::GateKind::kRY, "RY"},     {engine::GateKind::kRZ, "RZ"},
    {engine::GateKind::kCNOT, "CNOT"},  {engine::GateKind::kCZ, "CZ"},     {engine::GateKind::kSWAP, "SWAP"},
    {engine::GateKind::kGPI, nullptr},  {engine::GateKind::kGPI2, nullptr}, {engine::GateKind::kMS, nullptr},
    {engine::GateKind::kCCX, "TOFFOLI"}, {engine::GateKind::kCSWAP, nullptr}};
static_assert(engine::RowsFollowKinds(kInterfaceKinds),
              "kInterfaceKinds needs one row per engine::GateKind, in its order");

// A rotation's angle as a number: a Parameter record gives its bound value.
inline py::object angle_of(py::handle angle, size_t position) {
  if (py::isinstance<py::float_>(angle) || (py::isinstance<py::int_>(angle) && !py::isinstance<py::bool_>(angle)))
    return py::reinterpret_borrow<py::object>(angle);
  py::object bound = kv::maybe_attr(angle, s_value);
  if (bound && !bound.is_none()) return bound;
  // the number protocol: pybind11 has no test for it
  if (!bound && PyNumber_Check(angle.ptr())) return py::reinterpret_borrow<py::object>(angle);
  kv::value_error(kv::sformat(kUnboundAngle, py::int_(position), angle));
}

// The circuit as a backend-interface QuantumCircuit of the same gates on the same qubits, every
// qubit measured at the end.
inline py::object interface_circuit(py::handle circuit) {
  py::object kinds = brisgane_module.attr("GateType");
  py::object gate_record = brisgane_module.attr("QuantumGate");
  py::object n_qubits = circuit.attr("n_qubits");
  py::list gates;
  py::object source = kv::list_of(circuit.attr(s_gates));
  size_t position = 0;
  for (py::handle gate : kv::each(source)) {
    py::object kind = gate.attr(s_gate_type);
    const std::string name = kv::utf8(py::str(kind.attr(s_value)));
    const std::optional<engine::GateKind> engine_kind = engine::KindFromName(name);
    const char* member = engine_kind ? kInterfaceKinds[static_cast<unsigned>(*engine_kind)].member : nullptr;
    if (!member) kv::value_error(kv::sformat(kNoInterfaceGate, kind, py::int_(position)));
    py::object controls = gate.attr(s_controls);
    if (!controls.is_none() && kv::is_true(controls))
      kv::value_error(kv::sformat(kControlledGate, kind, py::int_(position), controls));
    py::object parameters = py::none();
    py::object given = gate.attr(s_parameters);
    // the interface's angled kinds take their angle under the circuit model's key of it ("angle")
    if (const engine::GateInfo& info = engine::InfoOf(*engine_kind); info.max_params > 0) {
      py::dict angles;
      for (unsigned slot = 0; slot < info.max_params; ++slot)
        angles[info.keys[slot]] = angle_of(py::object(given[info.keys[slot]]), position);
      parameters = angles;
    }
    gates.append(gate_record(kinds.attr(member), py::list(gate.attr(s_targets)), parameters));
    ++position;
  }
  py::object measure = kinds.attr("MEASURE");
  const long long n = kv::as_i64(n_qubits);
  for (long long q = 0; q < n; ++q) {
    py::list qubit;
    qubit.append(py::int_(q));
    gates.append(gate_record(measure, qubit));
  }
  return brisgane_module.attr("QuantumCircuit")(n_qubits, gates);
}

// ---------------------------------------------------------------- counts

constexpr const char* kInsideLoop =
    "this backend runs circuits only through its coroutine execute_circuit, which cannot be waited for inside "
    "a running event loop; run the solver outside the loop (in a worker thread, for example)";

// Qiskit's bitstrings put qubit 0 last, and the Qiskit IonQ backend hands them on as they come.
inline bool counts_qubit_zero_last(py::handle backend) {
  return derives_from(backend, "korvid.backends.saltherow", "QiskitIonQBackend");
}

// The counts of n_shots runs of the circuit, keyed by bitstrings with qubit 0 first: through the
// backend's execute(circuit, shots=...) where it has one (the circuit-model backends), otherwise
// through the interface's execute_circuit on the circuit in the interface's own form.
inline py::object interface_counts(py::handle backend, py::handle circuit, py::handle n_shots) {
  py::object result;
  if (py::object execute = kv::maybe_attr(backend, s_execute); execute && py::isinstance<py::function>(execute))
    result = kv::call(execute, kw_shots, circuit, n_shots);
  else
    result = kv::run_sync(kv::call_method(backend, s_execute_circuit, kw_shots, interface_circuit(circuit), n_shots),
                          kInsideLoop);
  py::object counts = result.attr(s_counts);
  if (!counts_qubit_zero_last(backend)) return counts;
  py::dict reordered;
  for (auto [bits, count] : kv::items(counts)) {
    std::string text = kv::utf8(py::str(bits));
    reordered[kv::text(std::string(text.rbegin(), text.rend()))] = count;
  }
  return reordered;
}

// ---------------------------------------------------------------- final states

enum class StateSource {
  kNone,
  kGetStateVector,  // backend.get_state_vector(circuit): qubit 0 the most significant index bit
  kResult,          // backend.execute(circuit, shots=1).state_vector(): qubit q at bit q
};

// Where a backend of the interface gives the final state, decided before anything runs: the
// simulator backends' get_state_vector, or the state the mock backend's results carry. The IonQ
// backends, and any other without either, give none.
inline StateSource state_source(py::handle backend) {
  if (py::object method = kv::maybe_attr(backend, s_get_state_vector); method && py::isinstance<py::function>(method))
    return StateSource::kGetStateVector;
  if (derives_from(backend, "korvid.backends.backend_manager", "MockQuantumBackend")) return StateSource::kResult;
  return StateSource::kNone;
}

constexpr const char* kStateSize = "{} gave a state of {} amplitudes for a circuit of {} qubits";

// The final state of the circuit on the backend as a new complex128 array, qubit q at bit q.
inline py::object interface_state(py::handle backend, py::handle circuit, StateSource source) {
  py::object given = source == StateSource::kGetStateVector
                         ? kv::call_method(backend, s_get_state_vector, circuit)
                         // one shot, the fewest the mock takes: its result carries the state
                         : kv::call_method(kv::call_method(backend, s_execute, kw_shots, circuit, py::int_(1)),
                                           s_state_vector_method);
  py::object state = kv::ascontiguousarray(given, "complex128");
  kv::ArrayView view(state);
  const long long n = kv::as_i64(circuit.attr("n_qubits"));
  const Py_ssize_t size = view.ndim() == 1 ? view.shape(0) : -1;
  if (n < 0 || n > 40 || size != (Py_ssize_t{1} << n))
    kv::value_error(kv::sformat(kStateSize, py::str(py::type::of(backend).attr(s_qualname)),
                                view.ndim() == 1 ? py::object(py::int_(size)) : py::object(state.attr("shape")),
                                py::int_(n)));
  if (source == StateSource::kResult && state.ptr() != given.ptr()) return state;
  py::object out = kv::empty({size}, "complex128");
  kv::ArrayView out_view(out, true);
  auto src = engine::StateVector<double>::View(view.as<std::complex<double>>(), static_cast<unsigned>(n));
  auto dst = engine::StateVector<double>::View(out_view.as<std::complex<double>>(), static_cast<unsigned>(n));
  py::gil_scoped_release nogil;
  engine::StateSpace<engine::ParallelFor<>> space;
  if (source == StateSource::kGetStateVector) space.ReverseQubits(src, dst);
  else space.Copy(src, dst);
  return out;
}

}  // namespace korvid::algorithms
