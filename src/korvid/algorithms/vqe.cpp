// korvid.algorithms.vqe: the variational quantum eigensolver: the lowest
// expectation value of a Pauli-term Hamiltonian over the circuits of a caller's
// ansatz factory, on the built-in state vector or a caller's backend, minimised
// with SciPy; and the hardware-efficient and UCCSD-style ansatz factories.
#include <numbers>
#include <optional>
#include <vector>

#include "korvid/algorithms/common/backends.h"
#include "korvid/algorithms/common/solver_run.h"
#include "korvid/algorithms/common/statevector.h"
#include "korvid/common/circuit_calls.h"

// Load-time imports: numpy, scipy.optimize (minimize), korvid.core (UnifiedCircuit, GateType).

namespace {

namespace algorithms = korvid::algorithms;
namespace circuit_calls = korvid::core::circuit_calls;

using circuit_calls::model;

kv::Kept vqe_result;
kv::Kept pauli_expectation_fn;  // VQE._pauli_expectation as defined here

kv::Name s_hamiltonian{"hamiltonian"};
kv::Name s_ansatz_factory{"ansatz_factory"};
kv::Name s_compute_expectation{"_compute_expectation"};
kv::Name s_simulate_circuit{"_simulate_circuit"};
kv::Name s_pauli_expectation{"_pauli_expectation"};
kv::Name s_execute{"execute"};

// ---------------------------------------------------------------- VQEResult

void define_VQEResult(kv::Module& mod) {
  vqe_result = algorithms::result_record(
      mod, "VQEResult",
      "Result of a VQE run: the minimiser's best energy and parameters, the ansatz circuit of those parameters, "
      "every objective evaluation, their number, and the minimiser's success flag and message.",
      "eigenvalue");
}

// ---------------------------------------------------------------- the energy

py::object pauli_expectation(kv::Call& c) {
  return py::float_(algorithms::pauli_expectation(algorithms::Amplitudes(c["state"]), c["pauli_string"]));
}

constexpr const char* kNoState =
    "VQE needs the final state vector of each circuit, and a {} gives none (it has no get_state_vector and its "
    "results carry no state_vector()): pass a state-vector simulator backend, or none for the built-in one";
constexpr const char* kStringLength =
    "Hamiltonian term {} has the Pauli string {!r} of {} letters, but the ansatz circuit has {} qubits: a string "
    "names every qubit, one letter each";

// Where a backend of the interface gives its states; one that gives none is refused, before anything runs.
algorithms::StateSource state_source_of(py::handle backend) {
  const algorithms::StateSource source = algorithms::state_source(backend);
  if (source == algorithms::StateSource::kNone)
    kv::value_error(kv::sformat(kNoState, kv::text(kv::type_name(backend))));
  return source;
}

// The final state of the circuit: the built-in simulation, a backend-interface backend's state in this
// module's order (qubit q at bit q), or any other backend's execute(circuit) as it comes.
py::object state_of(py::handle self, py::handle circuit, py::handle backend) {
  if (backend.is_none()) return kv::call_method(self, s_simulate_circuit, circuit);
  if (algorithms::is_interface_backend(backend))
    return algorithms::interface_state(backend, circuit, state_source_of(backend));
  return kv::call_method(backend, s_execute, circuit);
}

// Sum over the terms, in order, of coefficient x <P>. With this class's own _pauli_expectation the
// state is read in place once for every term; a derived class's is called per term. Every Pauli string
// has one letter per qubit of the ansatz circuit, checked before the circuit runs.
py::object compute_expectation(kv::Call& c) {
  py::object self = c.self(), backend = c["backend"];
  if (!backend.is_none() && algorithms::is_interface_backend(backend)) state_source_of(backend);
  py::object circuit = kv::call(self.attr(s_ansatz_factory), c["parameters"]);
  py::tuple terms = kv::tuple_of(self.attr(s_hamiltonian));
  std::vector<std::vector<py::object>> pairs;
  pairs.reserve(terms.size());
  for (py::handle term : terms) pairs.push_back(kv::unpack(term, 2));
  for (size_t i = 0; i < pairs.size(); ++i) algorithms::refuse_non_finite_coefficient("Hamiltonian", i, pairs[i][0]);
  if (!pairs.empty()) {
    py::object width = circuit.attr("n_qubits");
    for (size_t i = 0; i < pairs.size(); ++i) {
      Py_ssize_t length = 0;
      try {
        length = static_cast<Py_ssize_t>(py::len(pairs[i][1]));
      } catch (const py::error_already_set&) {
        continue;  // no length: the expectation's own refusal of it follows
      }
      if (!kv::equal(py::int_(length), width))
        kv::value_error(kv::sformat(kStringLength, py::int_(i), pairs[i][1], py::int_(length), width));
    }
  }
  py::object state = state_of(self, circuit, backend);
  const bool native = algorithms::bound_to(self, s_pauli_expectation, pauli_expectation_fn);
  std::optional<algorithms::Amplitudes> amplitudes;
  py::object energy = py::float_(0.0);
  for (std::vector<py::object>& pair : pairs) {
    py::object value;
    if (native) {
      py::object pauli = kv::exact_str(pair[1], "pauli_string");
      if (!amplitudes) amplitudes.emplace(state);
      value = py::float_(algorithms::pauli_expectation(*amplitudes, pauli));
    } else {
      value = kv::call_method(self, s_pauli_expectation, state, pair[1]);
    }
    energy = energy + pair[0] * value;
  }
  return energy;
}

// ---------------------------------------------------------------- the default start

constexpr long long kLongestProbe = 1LL << 20;

// Whether the factory builds a circuit from `length` values; an IndexError means it reads more.
bool factory_accepts(py::handle factory, py::handle probe, long long length) {
  py::object values = length <= 10 ? kv::slice(probe, py::int_(0), py::int_(length))
                                   : py::object(kv::numpy().attr("resize")(probe, py::int_(length)));
  try {
    kv::call(factory, values);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_IndexError)) return false;
    throw;
  }
}

// The number of parameters the factory reads: the shortest array it accepts, found by doubling
// from the 10-value probe and then halving the gap. Raises when no array up to 2^20 values will do.
long long parameters_read(py::handle factory, py::handle probe) {
  long long low = -1, high = 10;  // low: longest refused, high: an accepted length
  while (!factory_accepts(factory, probe, high)) {
    low = high;
    if (high >= kLongestProbe) kv::value_error("the ansatz factory reads more than 2^20 parameters");
    high *= 2;
  }
  while (high - low > 1) {
    const long long mid = low + (high - low) / 2;
    if (factory_accepts(factory, probe, mid)) high = mid;
    else low = mid;
  }
  return high;
}

// The probe of 10 values comes first; the draw is then sized by what the factory reads, or 4 values
// when that cannot be found.
py::object default_start(py::handle factory) {
  py::object uniform = kv::numpy().attr("random").attr("uniform");
  try {
    py::object probe = uniform(0, 2 * std::numbers::pi, 10);
    return uniform(0, 2 * std::numbers::pi, parameters_read(factory, probe));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  return uniform(0, 2 * std::numbers::pi, 4);
}

// ---------------------------------------------------------------- VQE

void init(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"hamiltonian", "ansatz_factory", "optimizer_method", "max_iterations", "tol"})
    py::setattr(self, name, c[name]);
  algorithms::reset_history(self);
}

// A given start must hold as many values as the factory reads; where that cannot be found (the factory
// refuses probes for reasons of its own), the start is taken as it is.
void check_start(py::handle factory, py::handle start) {
  const std::optional<long long> given = algorithms::start_length(start);
  if (!given) return;
  long long reads = -1;
  try {
    reads = parameters_read(factory, kv::zeros({10}, "float64"));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return;
  }
  algorithms::refuse_start_count(*given, reads, "the ansatz factory", "the shortest array it builds a circuit from");
}

py::object run(kv::Call& c) {
  py::object self = c.self(), backend = c["backend"];
  if (!backend.is_none() && algorithms::is_interface_backend(backend)) state_source_of(backend);
  py::object start = c["initial_parameters"];
  if (start.is_none()) {
    start = default_start(self.attr(s_ansatz_factory));
  } else {
    algorithms::refuse_non_finite_start(start);
    check_start(self.attr(s_ansatz_factory), start);
  }
  py::object result = algorithms::minimize_recorded(
      self, start,
      [self, backend](py::handle params) { return kv::call_method(self, s_compute_expectation, params, backend); },
      "The energy of one parameter array, recorded in the history.", "VQE.run.<locals>.objective");
  py::object x = result.attr("x");
  py::object circuit = kv::call(self.attr(s_ansatz_factory), x);
  return algorithms::run_result(vqe_result, self, result, x, circuit);
}

void define_VQE(kv::Module& mod) {
  py::object cls =
      mod.class_("VQE")
          .doc("VQE over a Pauli-term Hamiltonian, a list of (coefficient, Pauli string) pairs with letter t acting "
               "on qubit t (I, X, Y, Z; any other letter is the identity). The energy of a parameter array is "
               "sum(coefficient * <psi|P|psi>) for the state of ansatz_factory(parameters), with qubit q at bit q of "
               "the amplitude index (index 1 of two qubits is qubit 0 = 1): the built-in state vector, or a "
               "backend's. A backend of the backend interface (korvid.backends.brisgane.QuantumBackend) gives its "
               "get_state_vector(circuit) (qubit 0 the most significant bit, as the Lightning and qsim backends "
               "give it, reordered here) or, for the mock backend, the state_vector() of its execute result; one "
               "that gives no state (the IonQ backends) is refused with ValueError before anything runs. Any other "
               "backend is called as backend.execute(circuit) and must return the state in this module's order. "
               "Every Pauli string has one letter per qubit of the ansatz circuit, every coefficient is finite, and "
               "given initial parameters are finite and hold as many values as the factory reads; max_iterations "
               "is a whole number.")
          .def("__init__(self, hamiltonian: list, ansatz_factory, optimizer_method: str = 'COBYLA', "
               "max_iterations: count = 1000, tol: float = 1e-06)",
               init)
          .def("run(self, initial_parameters=None, backend=None)", run,
               "Minimises the energy with scipy.optimize.minimize. Without initial_parameters, a probe of 10 values "
               "uniform in [0, 2*pi) is drawn from numpy's global generator, then as many values as the ansatz "
               "factory reads (4 when that cannot be found). Returns a VQEResult.")
          .def("_compute_expectation(self, parameters, backend=None)", compute_expectation,
               "The energy of one parameter array.")
          .def(algorithms::kSimulateCircuitSig, algorithms::simulate_circuit_method, algorithms::kSimulateCircuitDoc)
          .def(algorithms::kApplyGateSig, algorithms::apply_gate_method, algorithms::kApplyGateDoc)
          .def("_pauli_expectation(self, state, pauli_string: str)", pauli_expectation,
               "<psi|P|psi> of the Pauli string on the state, read in place. A Z past the state's last qubit is the "
               "identity; an X or Y there raises IndexError.")
          .build();
  pauli_expectation_fn = cls.attr("__dict__")["_pauli_expectation"];
}

// ---------------------------------------------------------------- ansatz factories

// params[i], as the array gives it (a numpy float stays one).
py::object entry(py::handle params, long long i) {
  return py::object(params[py::int_(i)]);
}

py::object hardware_efficient(long long n_qubits, long long n_layers, py::handle params) {
  kv::CollectorPause pause;
  py::object circuit = circuit_calls::new_circuit(n_qubits);
  const std::vector<py::object> qubits = circuit_calls::all_qubits(n_qubits);
  long long index = 0;
  for (long long layer = 0; layer < n_layers; ++layer) {
    for (const py::object& q : qubits) {
      circuit_calls::add_rotation(circuit, model.RY, q, entry(params, index++));
      circuit_calls::add_rotation(circuit, model.RZ, q, entry(params, index++));
    }
    for (size_t q = 0; q + 1 < qubits.size(); ++q) circuit_calls::add(circuit, model.CNOT, {qubits[q], qubits[q + 1]});
  }
  return circuit;
}

py::object uccsd(long long n_qubits, long long n_electrons, py::handle params) {
  kv::CollectorPause pause;
  py::object circuit = circuit_calls::new_circuit(n_qubits);
  for (long long i = 0; i < n_electrons; ++i) circuit_calls::add(circuit, model.X, {py::int_(i)});
  long long index = 0;
  for (long long i = 0; i < n_electrons; ++i) {
    py::int_ occupied(i);
    for (long long a = n_electrons; a < n_qubits; ++a) {
      py::int_ virtual_(a);
      circuit_calls::add(circuit, model.CNOT, {occupied, virtual_});
      circuit_calls::add_rotation(circuit, model.RY, virtual_, entry(params, index));
      circuit_calls::add(circuit, model.CNOT, {occupied, virtual_});
      ++index;
    }
  }
  return circuit;
}

py::object create_hardware_efficient_ansatz(kv::Call& c) {
  const long long n_qubits = c.i64("n_qubits"), n_layers = c.i64("n_layers");
  return kv::function(
      kv::kModuleName, "ansatz_factory(params)",
      [n_qubits, n_layers](kv::Call& f) -> py::object { return hardware_efficient(n_qubits, n_layers, f["params"]); },
      "Per layer RY(params[2k]) and RZ(params[2k+1]) on each qubit in turn, then CNOT [q, q+1] along the chain.",
      {}, "create_hardware_efficient_ansatz.<locals>.ansatz_factory");
}

constexpr const char* kNoExcitation =
    "create_uccsd_ansatz(n_qubits={}, n_electrons={}) has no excitation to parameterise: n_electrons must be at "
    "least 1 and below n_qubits, so that an occupied and a virtual orbital exist";

py::object create_uccsd_ansatz(kv::Call& c) {
  const long long n_qubits = c.i64("n_qubits"), n_electrons = c.i64("n_electrons");
  if (n_electrons < 1 || n_electrons >= n_qubits)
    kv::value_error(kv::sformat(kNoExcitation, py::int_(n_qubits), py::int_(n_electrons)));
  return kv::function(
      kv::kModuleName, "ansatz_factory(params)",
      [n_qubits, n_electrons](kv::Call& f) -> py::object { return uccsd(n_qubits, n_electrons, f["params"]); },
      "X on the occupied qubits, then for each (occupied i, virtual a) pair CNOT [i, a], RY(params[k]) on a, "
      "CNOT [i, a].",
      {}, "create_uccsd_ansatz.<locals>.ansatz_factory");
}

void define_factories(kv::Module& mod) {
  mod.def("create_hardware_efficient_ansatz(n_qubits: int, n_layers: int)", create_hardware_efficient_ansatz,
          "An ansatz factory of n_layers layers of RY and RZ rotations with a CNOT chain: 2 * n_layers * n_qubits "
          "parameters, read in order.");
  mod.def("create_uccsd_ansatz(n_qubits: int, n_electrons: int)", create_uccsd_ansatz,
          "An ansatz factory of the reference state (the first n_electrons qubits set) and one single-excitation "
          "block per (occupied, virtual) pair: n_electrons * (n_qubits - n_electrons) parameters, read in order. "
          "n_electrons must be at least 1 and below n_qubits (otherwise there is nothing to vary).");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("VQE over Pauli-term Hamiltonians with its state-vector simulation on the native engine, and the "
          "hardware-efficient and UCCSD-style ansatz factories.");
  kv::numpy();
  algorithms::minimize = kv::import_from("scipy.optimize", "minimize");
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  define_VQEResult(mod);
  define_VQE(mod);
  define_factories(mod);
}
