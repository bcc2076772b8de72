// korvid.algorithms.qaoa: the quantum approximate optimisation algorithm over a
// Pauli-term Hamiltonian: layered circuits of cost and mixer blocks, their
// expected cost from sampled counts (the built-in state vector and sampler, or
// the caller's backend), SciPy's minimiser over the layer angles, and the
// MaxCut and number-partitioning Hamiltonians.
#include <numbers>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/bitorder.h"
#include "korvid/algorithms/common/backends.h"
#include "korvid/algorithms/common/solver_run.h"
#include "korvid/algorithms/common/statevector.h"
#include "korvid/common/circuit_calls.h"

// Load-time imports: numpy, scipy.optimize (minimize), korvid.core (UnifiedCircuit, GateType).

namespace {

namespace algorithms = korvid::algorithms;
namespace circuit_calls = korvid::core::circuit_calls;

using circuit_calls::model;

// Both are filled while the module loads: builtins supplies sum and max, and qaoa_result is the
// record class that run fills at its end.
kv::Kept builtins, qaoa_result;
// expected_cost compares an instance's _evaluate_cost with this one to learn whether it has been
// overridden.
kv::Kept evaluate_cost_fn;  // QAOA._evaluate_cost as defined here

// The solver's steps reach each other by attribute name on self, not as C++ functions, so a
// subclass that overrides one step has it used by the others. The native cost table in
// expected_cost stands in for such calls only after checking that nothing is overridden.
kv::Name s_cost_hamiltonian{"cost_hamiltonian"};
kv::Name s_n_layers{"n_layers"};
kv::Name s_mixer{"mixer"};
kv::Name s_n_qubits{"n_qubits"};
kv::Name s_create_circuit{"_create_circuit"};
kv::Name s_apply_cost_hamiltonian{"_apply_cost_hamiltonian"};
kv::Name s_apply_pauli_rotation{"_apply_pauli_rotation"};
kv::Name s_apply_mixer{"_apply_mixer"};
kv::Name s_compute_cost{"_compute_cost"};
kv::Name s_evaluate_cost{"_evaluate_cost"};
kv::Name s_extract_solution{"_extract_solution"};
kv::Name s_simulate_measurements{"_simulate_measurements"};
kv::Name s_simulate_circuit{"_simulate_circuit"};
kv::Name s_execute{"execute"};
kv::Name s_values{"values"};
kv::Name s_items{"items"};
kv::Name s_get{"get"};
kv::Keywords kw_n_shots{"n_shots"};
// The keywords name the trailing arguments of a call: (len, n_shots, probabilities) with these two
// becomes choice(len, size=n_shots, p=probabilities).
kv::Keywords kw_size_p{"size", "p"};
kv::Keywords kw_key{"key"};

// The Hamiltonian's entries, each unpacked into (coefficient, Pauli string).
std::vector<std::vector<py::object>> terms_of(py::handle hamiltonian) {
  py::tuple entries = kv::tuple_of(hamiltonian);
  std::vector<std::vector<py::object>> out;
  out.reserve(entries.size());
  for (py::handle entry : entries) out.push_back(kv::unpack(entry, 2));
  return out;
}

// ---------------------------------------------------------------- QAOAResult

void define_QAOAResult(kv::Module& mod) {
  // The record is filled by position. The two extra fields come after the cost, parameters and
  // circuit, and run passes the bitstring and then its frequency in this same order.
  qaoa_result = algorithms::result_record(
      mod, "QAOAResult",
      "Result of a QAOA run: the minimiser's best cost and parameters, the circuit built from them, its most "
      "frequent bitstring (character q is qubit q) with its observed frequency, every cost evaluation, their "
      "number, and the minimiser's success flag and message.",
      "optimal_cost", {{"optimal_solution", "str"}, {"solution_probability", "float"}});
}

// ---------------------------------------------------------------- the bitstring cost

constexpr const char* kStringIndex = "string index out of range";

// One term's walk along its Pauli string: each Z over a "1" flips the sign, and an X or Y ends
// the walk with the value 0. Positions of the Z letters read, in order; `zero` when an X or Y ends it.
struct CostTerm {
  // Kept as the host's object, so that cost can choose between native and host arithmetic for each
  // term.
  py::object coefficient;
  std::vector<Py_ssize_t> z;
  // Z positions found before the X or Y stay in `z`, because they are still checked against the
  // bitstring's length.
  bool zero = false;
};

// "ZIZ" gives z = {0, 2} and zero = false. "ZXZ" gives z = {0} and zero = true, since nothing
// after the X is read.
CostTerm walk_of(py::object coefficient, py::handle pauli) {
  CostTerm term{std::move(coefficient), {}, false};
  if (PyUnicode_CheckExact(pauli.ptr())) {  // an exact str is read in place; a subclass compares as it likes
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(pauli.ptr()) && !term.zero; ++i) {
      const Py_UCS4 letter = PyUnicode_READ_CHAR(pauli.ptr(), i);
      if (letter == 'Z') term.z.push_back(i);
      else if (letter == 'X' || letter == 'Y') term.zero = true;
    }
    return term;
  }
  // any other sequence of letters, compared as the host compares them
  static const kv::Kept z{py::str("Z")}, x{py::str("X")}, y{py::str("Y")};
  // Identity letters advance the index too, because a letter's position is its qubit number.
  Py_ssize_t i = 0;
  for (py::handle letter : py::iter(pauli)) {
    if (kv::equal(letter, z)) term.z.push_back(i);
    else if (kv::equal(letter, x) || kv::equal(letter, y)) {
      term.zero = true;
      break;
    }
    ++i;
  }
  return term;
}

// The Hamiltonian read once for the cost of many bitstrings.
class CostTable {
 public:
  // The table is a snapshot: a Hamiltonian changed afterwards is not noticed. evaluate_cost and
  // expected_cost therefore build a new table on each call and keep none on the solver.
  explicit CostTable(py::handle hamiltonian) {
    for (std::vector<py::object>& entry : terms_of(hamiltonian)) terms_.push_back(walk_of(entry[0], entry[1]));
  }

  // sum of coefficient x term value, summed as the host sums `cost += coefficient * value`
  py::object cost(py::handle bitstring) const {
    // The PyUnicode macros used here do not check their argument, so the caller must pass a real
    // str. evaluate_cost declares its argument as str, and expected_cost passes its keys through
    // kv::exact_str.
    PyObject* bits = bitstring.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(bits);
    double total = 0.0;
    py::object host_total;  // once a coefficient is not a plain number, the host does the arithmetic
    for (const CostTerm& t : terms_) {
      // For the term (0.5, "ZZ"), "01" flips the sign once and adds -0.5, while "11" flips it
      // twice and adds +0.5. A term without Z letters keeps the value 1 and adds its coefficient
      // to every bitstring.
      double value = 1.0;
      for (Py_ssize_t i : t.z) {
        // PyUnicode_READ_CHAR has no bounds check of its own, so a bitstring shorter than the term
        // needs must be caught before the read.
        if (i >= length) kv::index_error(kStringIndex);
        if (PyUnicode_READ_CHAR(bits, i) == '1') value = -value;
      }
      // Set after the walk, so a bitstring too short for the Z letters before the X or Y still
      // raises.
      if (t.zero) value = 0.0;
      // The switch to host arithmetic is one-way: after the first coefficient that is neither
      // float nor int, such as a Fraction, later plain numbers are added by the host as well. This
      // keeps a single running total in term order.
      if (!host_total && (py::isinstance<py::float_>(t.coefficient) || py::isinstance<py::int_>(t.coefficient))) {
        total += kv::as_f64(t.coefficient) * value;
      } else {
        // Seeded with the native sum so far, so the terms already added are not lost.
        if (!host_total) host_total = py::float_(total);
        host_total = host_total + t.coefficient * py::float_(value);
      }
    }
    // A Hamiltonian without terms costs 0.0.
    return host_total ? host_total : py::float_(total);
  }

 private:
  // Kept in the Hamiltonian's order, since floating-point sums depend on the order of their terms.
  std::vector<CostTerm> terms_;
};

py::object evaluate_cost(kv::Call& c) {
  return CostTable(c.self().attr(s_cost_hamiltonian)).cost(c["bitstring"]);
}

// ---------------------------------------------------------------- sampling

// Counts keyed by bitstrings with qubit 0 first: the built-in sampler's, a backend-interface backend's
// result counts (reordered where the backend's own order differs), or what any other backend's
// execute(circuit, n_shots=...) returns.
py::object counts_from(py::handle self, py::handle circuit, py::handle backend, py::handle n_shots) {
  // Called through self, so an overridden sampler is used here as well.
  if (backend.is_none()) return kv::call_method(self, s_simulate_measurements, circuit, n_shots);
  // Must be tested before the general call below: the interface's execute takes the keyword
  // `shots`, while other backends are called with `n_shots`.
  if (algorithms::is_interface_backend(backend)) return algorithms::interface_counts(backend, circuit, n_shots);
  return kv::call_method(backend, s_execute, kw_n_shots, circuit, n_shots);
}

// Frequencies are divided by the counts actually returned and not by n_shots, so they add up to
// one even when a backend returns a different number of shots.
py::object total_of(py::handle counts) { return builtins.attr("sum")(kv::call_method(counts, s_values)); }

// Sum over the counts, in their order, of (count / total) x the bitstring's cost.
py::object expected_cost(py::handle self, py::handle counts) {
  py::object total = total_of(counts);
  // An overridden _evaluate_cost must see every bitstring, so the native table is used only while
  // the attribute is still this module's own function bound to self.
  const bool native = algorithms::bound_to(self, s_evaluate_cost, evaluate_cost_fn);
  std::optional<CostTable> table;
  // The Pauli strings are parsed once for all the bitstrings; calling _evaluate_cost would parse
  // them again for each one.
  if (native) table.emplace(self.attr(s_cost_hamiltonian));
  py::object bound = native ? py::object() : py::object(self.attr(s_evaluate_cost));
  double expectation = 0.0;
  for (py::handle item : kv::call_method(counts, s_items)) {
    std::vector<py::object> pair = kv::unpack(item, 2);
    // With the single term (0.5, "ZZ") and counts {"01": 750, "11": 250}, the weights are 0.75 and
    // 0.25, and the sum is 0.75 * -0.5 + 0.25 * 0.5 = -0.25.
    py::object weight = pair[1] / total;
    py::object cost = native ? table->cost(kv::exact_str(pair[0], "bitstring")) : kv::call(bound, pair[0]);
    expectation += kv::as_f64(weight * cost);
  }
  return py::float_(expectation);
}

constexpr const char* kBadDraws = "numpy.random.choice gave {}, not integer indices";

// Counts of n_shots draws of numpy's global generator, in order of first occurrence.
py::object simulate_measurements(kv::Call& c) {
  py::object self = c.self();
  py::object state = kv::call_method(self, s_simulate_circuit, c["circuit"]);
  py::object probabilities;
  // An overridden _simulate_circuit may return another kind of array or a plain list. Only a
  // contiguous one-dimensional complex128 array is read natively; numpy computes the squares for
  // the rest.
  if (algorithms::Amplitudes::is_complex_vector(state)) {
    probabilities = algorithms::probabilities(algorithms::Amplitudes(state));
  } else {
    py::object magnitudes = kv::numpy().attr("abs")(state);
    probabilities = magnitudes * magnitudes;
  }
  // Drawing from numpy's global generator means numpy.random.seed makes a run repeatable. numpy
  // raises ValueError when the probabilities do not sum to one within its tolerance.
  py::object draws = kv::call(kv::numpy().attr("random").attr("choice"), kw_size_p, py::int_(py::len(state)), c["n_shots"],
                              probabilities);
  std::optional<kv::Int64View> view = kv::Int64View::of(draws);
  // Draws that cannot be viewed as int64 are converted once and tried again; a second failure is
  // reported as a TypeError.
  if (!view) {
    draws = kv::ascontiguousarray(draws, "int64");
    view = kv::Int64View::of(draws);
  }
  if (!view) kv::type_error(kv::sformat(kBadDraws, kv::text(kv::type_name(draws))));
  // Clamped at zero before it becomes unsigned, because a negative count would wrap to a huge
  // width.
  const unsigned long long width = std::max(0LL, circuit_calls::qubit_count(self));
  std::unordered_map<long long, size_t> slot;
  // For two qubits, the draws 1, 0, 1 give the tally (1, 2), (0, 1) and then the counts {"10": 2,
  // "00": 1}, with qubit 0 as the first character.
  std::vector<std::pair<long long, long long>> tally;  // (outcome, count) in order of first draw
  for (Py_ssize_t i = 0; i < view->size(); ++i) {
    // tally.size() is the index the next new outcome will get. try_emplace ignores it when the
    // outcome is already known, so each slot keeps pointing at its first entry.
    auto [it, fresh] = slot.try_emplace((*view)[i], tally.size());
    if (fresh) tally.emplace_back((*view)[i], 0);
    ++tally[it->second].second;
  }
  // A dict keeps insertion order, so first-draw order carries over to the counts and settles ties
  // in extract_solution.
  py::dict counts;
  for (auto [outcome, count] : tally)
    counts[kv::text(engine::IndexToBitstring(static_cast<engine::index_t>(outcome), width))] = py::int_(count);
  return counts;
}

// ---------------------------------------------------------------- circuits

void append_pauli_rotation(py::handle circuit, py::handle pauli, double angle) {
  // The qubit numbers are made into Python integers once and shared by all the gates below.
  std::vector<std::pair<py::object, Py_UCS4>> active;  // (qubit, letter), ascending
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(pauli.ptr()); ++i) {
    const Py_UCS4 letter = PyUnicode_READ_CHAR(pauli.ptr(), i);
    if (letter != 'I') active.emplace_back(py::int_(i), letter);
  }
  // A string of identities only contributes a global phase, which no measurement shows. Returning
  // here also keeps k - 1 below from wrapping at zero.
  if (active.empty()) return;
  // Serves both to enter and to leave the Z basis: H is its own inverse, so only the sign of the
  // RX angle differs between the two calls.
  auto basis = [&](double y_angle) {
    for (auto& [q, letter] : active) {
      if (letter == 'X') circuit_calls::add(circuit, model.H, {q});
      else if (letter == 'Y') circuit_calls::add_rotation(circuit, model.RX, q, y_angle);
    }
  };
  // For "XIY" the gates are H on 0, RX(pi/2) on 2, CNOT 0 to 2, RZ(angle) on 2, CNOT 0 to 2, H on
  // 0 and RX(-pi/2) on 2. Qubit 1 is left alone.
  basis(std::numbers::pi / 2);
  const size_t k = active.size();
  // After the ladder the last active qubit holds the parity of all of them, so one RZ there
  // rotates the whole string. A single letter needs no CNOT.
  for (size_t m = 0; m + 1 < k; ++m) circuit_calls::add(circuit, model.CNOT, {active[m].first, active[m + 1].first});
  circuit_calls::add_rotation(circuit, model.RZ, active[k - 1].first, angle);
  // Undone in reverse order, since neighbouring CNOTs share a qubit and do not commute. The test
  // decrements an unsigned index without passing zero: k = 3 visits m = 1 and then 0, and k = 1
  // visits nothing.
  for (size_t m = k - 1; m-- > 0;) circuit_calls::add(circuit, model.CNOT, {active[m].first, active[m + 1].first});
  basis(-std::numbers::pi / 2);
}

void apply_pauli_rotation(kv::Call& c) {
  kv::CollectorPause pause;
  append_pauli_rotation(c["circuit"], c["pauli_string"], c.f64("angle"));
}

void apply_cost_hamiltonian(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  // RZ(angle) is exp(-i*angle/2*Z), so the factor 2 makes each term's block
  // exp(-i*gamma*coefficient*P). With gamma 0.3 and coefficient 0.5 the angle is 0.3. A Python
  // float lets the host multiply it by whatever number type the coefficient has.
  py::float_ twice_gamma(2.0 * c.f64("gamma"));
  for (std::vector<py::object>& term : terms_of(self.attr(s_cost_hamiltonian)))
    kv::call_method(self, s_apply_pauli_rotation, circuit, term[1], twice_gamma * term[0]);
}

constexpr const char* kUnknownMixer = "Unknown mixer: {}";

void apply_mixer(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object mixer = self.attr(s_mixer);
  // The constructor stores the mixer unchecked, so an unknown one raises only when the first layer
  // of a circuit is built.
  if (!kv::equal(mixer, "X")) kv::value_error(kv::sformat(kUnknownMixer, mixer));
  const double angle = 2.0 * c.f64("beta");
  for (const py::object& q : circuit_calls::all_qubits(circuit_calls::qubit_count(self)))
    circuit_calls::add_rotation(circuit, model.RX, q, angle);
}

py::object create_circuit(kv::Call& c) {
  kv::CollectorPause pause;
  py::object self = c.self(), parameters = c["parameters"];
  // The register size comes from the n_qubits attribute, which the constructor derives from the
  // Pauli strings.
  py::object circuit = circuit_calls::new_circuit(py::object(self.attr(s_n_qubits)));
  for (const py::object& q : circuit_calls::all_qubits(circuit_calls::qubit_count(self)))
    circuit_calls::add(circuit, model.H, {q});
  const long long layers = kv::as_i64(kv::index(py::object(self.attr(s_n_layers))));
  for (long long l = 0; l < layers; ++l) {
    // Beta comes first in the vector although gamma is applied first: layer 0 reads values 0 and
    // 1, and layer 1 reads 2 and 3. Values beyond 2 * n_layers are never read, which is why run
    // checks the length of a start.
    py::object beta = parameters[py::int_(2 * l)], gamma = parameters[py::int_(2 * l + 1)];
    // The cost block has to come first. The H gates leave every qubit in an eigenstate of X, on
    // which a leading RX mixer would add only a global phase.
    kv::call_method(self, s_apply_cost_hamiltonian, circuit, gamma);
    kv::call_method(self, s_apply_mixer, circuit, beta);
  }
  return circuit;
}

// ---------------------------------------------------------------- QAOA

constexpr const char* kTooFewLayers = "n_layers must be at least 1, got {}";
constexpr const char* kUnequalStrings =
    "every Pauli string of the cost Hamiltonian must have one letter per qubit, so all the same length: term 0 "
    "has {!r} ({} letters), term {} has {!r} ({} letters)";

// All checks run before the first attribute is set, so a refused argument leaves nothing
// half-written on self.
void init(kv::Call& c) {
  py::object self = c.self();
  if (c.i64("n_layers") < 1) kv::value_error(kv::sformat(kTooFewLayers, c["n_layers"]));
  // Stays 0 for an empty Hamiltonian, which is accepted and gives a solver with no qubits.
  Py_ssize_t n_qubits = 0;
  std::vector<std::vector<py::object>> terms = terms_of(c["cost_hamiltonian"]);
  for (size_t i = 0; i < terms.size(); ++i) {
    algorithms::refuse_non_finite_coefficient("cost Hamiltonian", i, terms[i][0]);
    const Py_ssize_t length = static_cast<Py_ssize_t>(py::len(terms[i][1]));
    // The first term sets the length and each later one must match it, so n_qubits is still term
    // 0's length when the message is built.
    if (i > 0 && length != n_qubits)
      kv::value_error(kv::sformat(kUnequalStrings, terms[0][1], py::int_(n_qubits), py::int_(i), terms[i][1],
                                  py::int_(length)));
    n_qubits = length;
  }
  // The arguments are stored as given, and later steps read cost_hamiltonian back from self and
  // parse it again. Replacing that attribute changes the cost but skips the checks above and
  // leaves n_qubits as it was.
  for (const char* name : {"cost_hamiltonian", "n_layers", "mixer", "optimizer_method", "max_iterations", "tol"})
    py::setattr(self, name, c[name]);
  self.attr(s_n_qubits) = py::int_(n_qubits);
  algorithms::reset_history(self);
}

constexpr const char* kNoShots = "n_shots must be at least 1, got {}";
constexpr const char* kLayersRead = "the circuit of n_layers={}";

// No shots give no counts: no cost to estimate, no bitstring to report.
void check_shots(py::handle n_shots) {
  // Compared by the host, so a very large integer is not narrowed first.
  if (kv::compare(n_shots, py::int_(1), Py_LT)) kv::value_error(kv::sformat(kNoShots, n_shots));
}

// Each call samples afresh, so the same parameters can give slightly different costs. The
// minimiser therefore works on a noisy objective.
py::object compute_cost(kv::Call& c) {
  check_shots(c["n_shots"]);
  py::object self = c.self();
  py::object circuit = kv::call_method(self, s_create_circuit, c["parameters"]);
  return expected_cost(self, counts_from(self, circuit, c["backend"], c["n_shots"]));
}

py::object extract_solution(kv::Call& c) {
  check_shots(c["n_shots"]);
  py::object self = c.self();
  py::object counts = counts_from(self, c["circuit"], c["backend"], c["n_shots"]);
  // max walks the keys and ranks them by counts.get, keeping the first of equals. {"01": 600,
  // "10": 400} gives "01" with frequency 0.6. Empty counts make max raise ValueError.
  py::object best = kv::call(builtins.attr("max"), kw_key, counts, py::object(counts.attr(s_get)));
  py::object frequency = py::object(counts[best]) / total_of(counts);
  return py::make_tuple(best, frequency);
}

// A given start holds a beta and a gamma per layer; one without a length goes to the minimiser as it is.
void check_start(py::handle self, py::handle start) {
  const std::optional<long long> given = algorithms::start_length(start);
  if (!given) return;
  // Read from self at the time of the run, as create_circuit does, so both agree if n_layers was
  // changed after construction. Three layers ask for 6 values.
  py::object layers = kv::index(py::object(self.attr(s_n_layers)));
  algorithms::refuse_start_count(*given, 2 * kv::as_i64(layers), kv::sformat(kLayersRead, layers),
                                 "a beta and a gamma per layer");
}

py::object run(kv::Call& c) {
  py::object self = c.self(), backend = c["backend"], n_shots = c["n_shots"];
  // This check and those on the start come before minimize_recorded resets the history, so a
  // refused call leaves the previous run's history in place.
  check_shots(n_shots);
  py::object start = c["initial_parameters"];
  if (!start.is_none()) {
    algorithms::refuse_non_finite_start(start);
    check_start(self, start);
  }
  if (start.is_none())
    start = kv::numpy().attr("random").attr("uniform")(0, 2 * std::numbers::pi, py::int_(2) * py::object(self.attr(s_n_layers)));
  // The objective goes through _compute_cost by name, so an override takes part in the search. The
  // callable holds its own references to self, the backend and n_shots.
  py::object result = algorithms::minimize_recorded(
      self, start,
      [self, backend, n_shots](py::handle params) {
        return kv::call_method(self, s_compute_cost, params, backend, n_shots);
      },
      "The expected cost of one parameter vector, recorded in the history.", "QAOA.run.<locals>.objective");
  py::object x = result.attr("x");
  py::object circuit = kv::call_method(self, s_create_circuit, x);
  // These are new samples from the final circuit, not the ones behind the minimiser's reported
  // cost, so the bitstring's frequency and optimal_cost come from different draws.
  std::vector<py::object> solution = kv::unpack(kv::call_method(self, s_extract_solution, circuit, backend, n_shots), 2);
  // The history and evaluation count are read back from self inside run_result. The final sampling
  // above does not go through the objective, so it is not counted there.
  return algorithms::run_result(qaoa_result, self, result, x, circuit, solution[0], solution[1]);
}

void define_QAOA(kv::Module& mod) {
  // The parameter names in these signature strings are the keys the functions look up, as in
  // c["backend"]. Renaming one means changing both places.
  py::object cls =
      mod.class_("QAOA")
          .doc("QAOA over a Pauli-term Hamiltonian, a list of (coefficient, Pauli string) pairs with letter i acting "
               "on qubit i. The circuit is H on every qubit, then per layer the cost block (one Pauli rotation per "
               "term, angle 2*gamma*coefficient) and the mixer (RX(2*beta) on every qubit); parameters are laid out "
               "[beta1, gamma1, beta2, gamma2, ...]. The cost of a parameter vector is estimated from sampled counts: "
               "the built-in state vector (qubit q at bit q of the amplitude index) sampled with numpy's global "
               "generator, or a backend. A backend of the backend interface (korvid.backends.brisgane.QuantumBackend) "
               "runs the circuit with its execute(circuit, shots=...) where it has one, otherwise with "
               "execute_circuit on the circuit in the interface's own form, and its result's counts are read with "
               "qubit 0 first (the Qiskit IonQ backend's, which put qubit 0 last, are reversed); any other backend "
               "is called as backend.execute(circuit, n_shots=...) and must return counts keyed by bitstrings whose "
               "character q is qubit q. Every Pauli string has one letter per qubit (all of one length), every "
               "coefficient is finite, and n_layers is a whole number, at least 1. A term's cost reads its Z letters "
               "only: X or Y makes it 0.")
          .def("__init__(self, cost_hamiltonian: list, n_layers: count = 1, mixer: str = 'X', "
               "optimizer_method: str = 'COBYLA', max_iterations: count = 1000, tol: float = 1e-06)",
               init)
          .def("run(self, initial_parameters=None, backend=None, n_shots: count = 1000)", run,
               "Minimises the expected cost with scipy.optimize.minimize from initial_parameters (default: "
               "2 * n_layers values uniform in [0, 2*pi) from numpy's global generator; given ones must be finite, "
               "2 * n_layers of them), "
               "then samples the best circuit once more for the most frequent bitstring. n_shots is at least 1. "
               "Returns a QAOAResult.")
          .def("_create_circuit(self, parameters)", create_circuit, "The circuit of one parameter vector.")
          .def("_apply_cost_hamiltonian(self, circuit, gamma: float)", apply_cost_hamiltonian,
               "Appends one Pauli rotation per Hamiltonian term, with angle 2*gamma*coefficient.")
          .def("_apply_pauli_rotation(self, circuit, pauli_string: str, angle: float)", apply_pauli_rotation,
               "Appends exp(-i*angle/2*P) for the string P: H (X) or RX(pi/2) (Y) basis changes, a CNOT ladder "
               "along the letters that are not I, RZ(angle) on the last of them, the ladder undone, the basis "
               "changes undone. Letters other than I, X and Y rotate as Z.")
          .def("_apply_mixer(self, circuit, beta: float)", apply_mixer,
               "Appends RX(2*beta) on every qubit; a mixer other than 'X' raises ValueError.")
          .def("_compute_cost(self, parameters, backend=None, n_shots: count = 1000)", compute_cost,
               "The expected cost of one parameter vector over a fresh sampling of at least 1 shot.")
          .def("_evaluate_cost(self, bitstring: str)", evaluate_cost,
               "The cost of one bitstring: each term contributes its coefficient times -1 per Z over a '1', or "
               "nothing when the term holds X or Y.")
          .def("_extract_solution(self, circuit, backend=None, n_shots: count = 1000)", extract_solution,
               "(the most frequent bitstring of a fresh sampling of at least 1 shot, its frequency); the first of "
               "equal counts wins.")
          .def(algorithms::kSimulateCircuitSig, algorithms::simulate_circuit_method, algorithms::kSimulateCircuitDoc)
          .def(algorithms::kApplyGateSig, algorithms::apply_gate_method, algorithms::kApplyGateDoc)
          .def("_simulate_measurements(self, circuit, n_shots: count)", simulate_measurements,
               "Counts of n_shots measurements of every qubit, drawn with numpy.random.choice over the "
               "probabilities of _simulate_circuit; bitstrings have character q for qubit q, in order of first "
               "draw.")
          .build();
  // Has to follow build, which creates the class. Reading the class __dict__ gives the stored
  // function itself, without attribute binding, and that is what bound_to compares against.
  evaluate_cost_fn = cls.attr("__dict__")["_evaluate_cost"];
}

// ---------------------------------------------------------------- Hamiltonians

constexpr const char* kListIndex = "list assignment index out of range";

// n letters "I" with "Z" at each of `positions` (negative positions count from the end).
py::str z_string(Py_ssize_t n, std::initializer_list<py::handle> positions) {
  // With n = 4, positions 0 and 2 give "ZIZI", and -1 marks the last letter. Repeated positions
  // mark the same letter, so a pair (i, i) would leave a single Z.
  std::string letters(static_cast<size_t>(n), 'I');
  for (py::handle position : positions) {
    Py_ssize_t i = kv::as_i64(kv::index(position));
    if (i < 0) i += n;
    // Tested after the wrap, so -5 with n = 4 becomes -1 and still raises.
    if (i < 0 || i >= n) kv::index_error(kListIndex);
    letters[static_cast<size_t>(i)] = 'Z';
  }
  return kv::text(letters);
}

constexpr const char* kNegativeNode = "edge {!r} has the negative node {}: nodes are numbered from 0";
constexpr const char* kSelfLoop =
    "edge {!r} is a self-loop on node {}: a MaxCut edge joins two different nodes (drop self-loops first)";

// +0.5 per edge: a cut edge costs -0.5 and an uncut one +0.5, so the minimum is the maximum cut. A
// negative node would wrap around to another qubit, and a self-loop become a Z term that moves the
// optimum: both are refused.
py::object create_maxcut_hamiltonian(kv::Call& c) {
  std::vector<std::vector<py::object>> edges;
  for (py::handle edge : py::tuple(c["edges"])) {
    std::vector<py::object> ends = kv::unpack(edge, 2);
    for (py::object& end : ends) {
      // Writing the converted value back through the reference means that the comparisons and
      // z_string below work on true integers. A float node such as 1.0 is refused by the index
      // protocol.
      end = kv::index(end);
      if (kv::compare(end, py::int_(0), Py_LT)) kv::value_error(kv::sformat(kNegativeNode, edge, end));
    }
    if (kv::equal(ends[0], ends[1])) kv::value_error(kv::sformat(kSelfLoop, edge, ends[0]));
    edges.push_back(std::move(ends));
  }
  // Without an edge there is no largest node, and so no qubit count; the message is the one
  // Python's max gives.
  if (edges.empty()) kv::value_error("max() arg is an empty sequence");
  py::object largest;
  for (auto& e : edges) {
    py::object top = kv::compare(e[1], e[0], Py_GT) ? e[1] : e[0];
    if (!largest || kv::compare(top, largest, Py_GT)) largest = top;
  }
  // Edges (0, 1) and (1, 3) need 4 qubits and give "ZZII" and "IZIZ". Node 2 still gets a qubit,
  // though no term acts on it. An edge listed twice yields two terms and so counts double.
  const Py_ssize_t n = kv::as_i64(kv::index(largest + py::int_(1)));
  py::list terms;
  for (auto& e : edges) terms.append(py::make_tuple(0.5, z_string(n, {e[0], e[1]})));
  return terms;
}

py::object create_partition_hamiltonian(kv::Call& c) {
  py::tuple values(c["values"]);
  const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
  py::list terms;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Multiplying still raises for a value that does not support it, even when the list holds only
    // one.
    py::object(values[i] * values[i]);  // the diagonal product is formed and dropped: no constant term
    // [3, 1, 2] gives (3, "ZZI"), (6, "ZIZ") and (2, "IZZ"). The even split "100" costs -3 - 6 + 2
    // = -7, the lowest possible: the squared difference of the two sides is the sum of squares,
    // 14, plus twice the cost. Fewer than two values give no terms.
    for (Py_ssize_t j = i + 1; j < n; ++j)
      terms.append(py::make_tuple(values[i] * values[j], z_string(n, {py::int_(i), py::int_(j)})));
  }
  return terms;
}

void define_hamiltonians(kv::Module& mod) {
  mod.def("create_maxcut_hamiltonian(edges: list)", create_maxcut_hamiltonian,
          "MaxCut as a cost to minimise: (+0.5, ZZ on i and j) per edge (i, j), over 1 + the largest node index "
          "qubits, so a cut edge costs -0.5 and an uncut edge +0.5. Nodes are integers from 0; a self-loop "
          "(i, i) is refused (networkx graphs carry them: remove nx.selfloop_edges(G) first).");
  mod.def("create_partition_hamiltonian(values: list)", create_partition_hamiltonian,
          "Number partitioning: (values[i] * values[j], ZZ on i and j) for every pair i < j.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("QAOA over Pauli-term Hamiltonians, with its state-vector simulator and sampler on the native engine, "
          "and the MaxCut and number-partitioning Hamiltonians.");
  kv::numpy();
  // minimize_recorded calls SciPy through this shared variable, so it must be set before any
  // solver runs.
  algorithms::minimize = kv::import_from("scipy.optimize", "minimize");
  builtins = kv::import("builtins");
  // The gate kinds used by the circuit builders, such as model.H and model.CNOT, are read from
  // this object, so it is loaded before the classes are defined.
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  define_QAOAResult(mod);
  define_QAOA(mod);
  define_hamiltonians(mod);
}
