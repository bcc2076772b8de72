// korvid.mitigation.tremmeloc: probabilistic error cancellation. Each noisy gate is a
// quasi-probability mixture of runnable operations; circuits are drawn from the mixtures,
// run through the caller's executor, and their values re-weighted by sign and overhead.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "korvid/mitigation/common/circuits.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;
namespace mitigation = korvid::mitigation;
using mitigation::gate_record;
using mitigation::load_circuit_model;
using mitigation::model;
using mitigation::s_controls;
using mitigation::s_gate_type;
using mitigation::s_gates;
using mitigation::s_n_qubits;
using mitigation::s_parameters;
using mitigation::s_targets;

kv::Kept random_state_cls, numpy_abs, numpy_sum, numpy_sign, numpy_array, numpy_mean, numpy_var, numpy_sqrt,
    numpy_cumsum;
const kv::Kept* const corrections[] = {&model.X, &model.Y, &model.Z};
kv::Kept decomposition_cls, pec_result_cls, canceller_cls, adaptive_cls;
kv::Kept sample_fn;  // the class's own sample_from_decomposition
kv::Logger logger;

kv::Name s_noise_model{"noise_model"};
kv::Name s_max_overhead{"max_overhead"};
kv::Name s_n_samples{"n_samples"};
kv::Name s_rng{"rng"};
kv::Name s_max_samples{"max_samples"};
kv::Name s_target_precision{"target_precision"};
kv::Name s_operations{"operations"};
kv::Name s_coefficients{"coefficients"};
kv::Name s_sampling_overhead{"sampling_overhead"};
kv::Name s_name{"name"};
kv::Name s_choice{"choice"};
kv::Name s_random_sample{"random_sample"};
kv::Name s_decompose{"decompose_noisy_gate"};
kv::Name s_sample{"sample_from_decomposition"};
kv::Name s_mitigate_circuit{"mitigate_circuit"};
kv::Name s_default_noise_model{"_default_noise_model"};
kv::Name s_mitigated_value{"mitigated_value"};
kv::Name s_variance{"variance"};
kv::Name s_n_samples_used{"n_samples_used"};
kv::Name s_metadata{"metadata"};
kv::Keywords kw_p{"p"};
kv::Keywords kw_gate{"gate_type", "targets", "controls", "parameters", "name"};
kv::Keywords kw_canceller{"noise_model", "max_overhead", "n_samples", "seed"};
kv::Keywords kw_adaptive{"noise_model", "max_overhead", "initial_samples", "max_samples", "seed"};

py::list qubit_range(long long k) {
  py::list out;
  for (long long q = 0; q < k; ++q) out.append(py::int_(q));
  return out;
}

// ---------------------------------------------------------------- records

void define_QuasiProbabilityDecomposition(kv::Module& mod) {
  decomposition_cls = mod.record("QuasiProbabilityDecomposition")
                          .doc("A noisy gate as a quasi-probability mixture: runnable operations (small circuits "
                               "on a register of their own), one coefficient each (negative allowed), and the "
                               "sampling overhead, the sum of the coefficients' absolute values.")
                          .field("operations", "List[UnifiedCircuit]")
                          .field("coefficients", "List[float]")
                          .field("sampling_overhead", "float")
                          .build();
}

void define_PECResult(kv::Module& mod) {
  pec_result_cls = mod.record("PECResult")
                       .doc("Result of probabilistic error cancellation: the mean of the weighted sample values, "
                            "the input circuit's own value, the circuit's sampling overhead, the samples used "
                            "and the population variance of the weighted values.")
                       .field("mitigated_value", "float")
                       .field("raw_value", "float")
                       .field("sampling_overhead", "float")
                       .field("n_samples_used", "int")
                       .field("variance", "float")
                       .field("metadata", "Dict[str, Any]")
                       .build();
}

// ---------------------------------------------------------------- construction

py::object default_noise_model(kv::Call&) {
  py::dict model;
  model["type"] = py::str("depolarizing");
  model["single_qubit_error_rate"] = py::float_(0.001);
  model["two_qubit_error_rate"] = py::float_(0.01);
  return model;
}

constexpr const char* kRateKeys[] = {"single_qubit_error_rate", "two_qubit_error_rate"};
constexpr const char* kRateTooHigh = "Error rate >= 1.0, PEC not applicable";
constexpr const char* kNotProbability = "{} must be a probability from 0 to 1, got {}";
constexpr const char* kNotNumber = "{} must be a real number, not {}";

// A model's rate as a probability. NaN and negative rates would give NaN or wrong weights, and a
// rate above 1 the inverse of no channel at all, each with a value that looks like an answer.
double checked_rate(const char* key, py::handle rate) {
  double p;
  try {
    p = kv::as_f64(rate);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    kv::raise_from(PyExc_TypeError, kv::sformat(kNotNumber, key, kv::type_name(rate)), e);
  }
  if (p > 1.0) logger.error(kRateTooHigh);
  if (!(p >= 0.0 && p <= 1.0)) kv::value_error(kv::sformat(kNotProbability, key, rate));
  return p;
}

void canceller_init(py::handle self, py::object noise_model, py::handle max_overhead, py::handle n_samples,
                    py::handle seed) {
  if (noise_model.is_none() || !kv::is_true(noise_model)) noise_model = kv::call_method(self, s_default_noise_model);
  // refused when made; a rate the model lacks is asked for only by a gate that needs it
  for (const char* key : kRateKeys)
    if (py::object rate = kv::get_or(noise_model, py::str(key))) checked_rate(key, rate);
  py::setattr(self, s_noise_model, noise_model);
  py::setattr(self, s_max_overhead, max_overhead);
  py::setattr(self, s_n_samples, n_samples);
  py::setattr(self, s_rng, random_state_cls(seed));
}

void init(kv::Call& c) { canceller_init(c.self(), c["noise_model"], c["max_overhead"], c["n_samples"], c["seed"]); }

// ---------------------------------------------------------------- decomposition

constexpr const char* kGateOverhead =
    "Sampling overhead {:.2f} exceeds max {}. Consider using ZNE or reducing error rate.";
constexpr const char* kTooWide =
    "n_qubits must be at most 3, got {}: the circuit model's gates act on at most 3 qubits, and the inverse "
    "of a depolarizing channel on k qubits mixes 4**k operations";
constexpr const char* kIrreversible =
    "{} {} makes the {}-qubit depolarizing channel irreversible: it maps every state to the maximally mixed one";
constexpr long long kWidestGate = 3;

// The Pauli corrections of a k-qubit gate: every non-identity Pauli string, as (qubit, X/Y/Z
// index) lists, ordered by support (one qubit before two, lower qubits first), letters X, Y, Z
// with the lower qubit's letter varying slowest.
std::vector<std::vector<std::pair<long long, int>>> pauli_corrections(long long k) {
  std::vector<std::vector<std::pair<long long, int>>> out;
  for (long long weight = 1; weight <= k; ++weight) {
    // supports of this weight in lexicographic order
    std::vector<long long> support(static_cast<size_t>(weight));
    for (long long i = 0; i < weight; ++i) support[static_cast<size_t>(i)] = i;
    while (true) {
      std::vector<int> letters(static_cast<size_t>(weight), 0);
      while (true) {
        std::vector<std::pair<long long, int>> string;
        for (size_t i = 0; i < support.size(); ++i) string.emplace_back(support[i], letters[i]);
        out.push_back(std::move(string));
        long long i = weight - 1;
        while (i >= 0 && letters[static_cast<size_t>(i)] == 2) letters[static_cast<size_t>(i--)] = 0;
        if (i < 0) break;
        ++letters[static_cast<size_t>(i)];
      }
      long long i = weight - 1;
      while (i >= 0 && support[static_cast<size_t>(i)] == k - weight + i) --i;
      if (i < 0) break;
      ++support[static_cast<size_t>(i)];
      for (long long j = i + 1; j < weight; ++j) support[static_cast<size_t>(j)] = support[static_cast<size_t>(j - 1)] + 1;
    }
  }
  return out;
}

// The exact inverse of the depolarizing channel on k qubits, (1 - p) rho + p / (4^k - 1) sum_P P rho P
// over the 4^k - 1 non-identity Pauli strings. The channel scales every non-identity Pauli component
// by f = 1 - 4^k p / (4^k - 1); its inverse, scaling them by 1 / f, is
// (1 + (4^k - 1) / f) / 4^k rho + (1 - 1 / f) / 4^k sum_P P rho P. At p = 1, f = -1 / (4^k - 1) and
// 1 / f = -(4^k - 1): the weights are 2 - 4^k and 1, written out since the rounded f misses them.
// The channel commutes with the gate, so the corrections may run before it; they are taken as
// exact (a Pauli frame can be kept in software).
py::object decompose_noisy_gate(kv::Call& c) {
  py::handle self = c.self();
  py::object gate_type = c["gate_type"], width = c["n_qubits"];
  const bool single = kv::equal(width, py::int_(1));
  const char* key = kRateKeys[single ? 0 : 1];
  py::object model = py::getattr(self, s_noise_model);
  py::object rate = model[py::str(key)];
  // refused before any list of targets is built: a huge count would exhaust memory first
  if (kv::compare(width, py::int_(kWidestGate), Py_GT)) kv::value_error(kv::sformat(kTooWide, width));
  const long long k = kv::as_i64(width);
  const double p = checked_rate(key, rate);  // the model may have changed since it was made
  py::object gate = circuit_calls::new_circuit(k);  // the circuit model refuses a count below 1
  circuit_calls::add(gate, gate_type, qubit_range(k));
  const double dim2 = std::ldexp(1.0, static_cast<int>(2 * k));  // 4^k
  const double f = 1.0 - dim2 * p / (dim2 - 1.0);
  if (f == 0.0) kv::value_error(kv::sformat(kIrreversible, key, rate, py::int_(k)));
  const double ideal = p == 1.0 ? 2.0 - dim2 : (1.0 + (dim2 - 1.0) / f) / dim2;
  // -0.0 at p = 0: a weight that is never drawn
  const double correction = p == 1.0 ? 1.0 : -(1.0 / f - 1.0) / dim2;
  py::list operations, coefficients;
  operations.append(gate);
  coefficients.append(py::float_(ideal));
  double overhead = std::fabs(ideal);
  const py::list targets = qubit_range(k);
  for (const auto& string : pauli_corrections(k)) {
    // the correction first, then the gate
    py::object op = circuit_calls::new_circuit(k);
    for (auto [q, letter] : string) circuit_calls::add(op, *corrections[letter], {py::int_(q)});
    circuit_calls::add(op, gate_type, targets);
    operations.append(op);
    coefficients.append(py::float_(correction));
    overhead += std::fabs(correction);
  }
  py::object bound = py::getattr(self, s_max_overhead);
  if (overhead > kv::as_f64(bound)) logger.warning(kv::sformat(kGateOverhead, overhead, bound));
  return decomposition_cls(operations, coefficients, overhead);
}

// The probabilities a draw picks operations with: |c| / sum |c|, as numpy computes them.
py::object draw_probabilities(py::handle decomposition) {
  py::object magnitudes = numpy_abs(py::getattr(decomposition, s_coefficients));
  return magnitudes / numpy_sum(magnitudes);
}

double sign_of(double c) { return c > 0 ? 1.0 : c < 0 ? -1.0 : c == 0 ? 0.0 : c; }

py::object sample_from_decomposition(kv::Call& c) {
  py::handle self = c.self();
  py::object decomposition = c["decomposition"];
  py::object operations = py::getattr(decomposition, s_operations);
  py::object probabilities = draw_probabilities(decomposition);
  py::object index = kv::call_method(py::getattr(self, s_rng), s_choice, kw_p, py::len(operations), probabilities);
  py::object coefficient = py::getattr(decomposition, s_coefficients)[index];
  double weight = kv::as_f64(numpy_sign(coefficient)) * kv::as_f64(py::getattr(decomposition, s_sampling_overhead));
  return py::make_tuple(operations[index], weight);
}

// ---------------------------------------------------------------- draws in C++
// A draw of RandomState.choice(len(p), p=p) takes one uniform number from the generator and
// picks the first index whose cumulative probability (normalised by its last entry) exceeds
// it. The uniform numbers of a whole sample are taken in one random_sample(k) call, which
// reads the generator's stream exactly as k single draws do; the checks and the cumulative
// sums are the ones choice makes, so a seeded run gives numpy's own picks.

constexpr const char* kSizesDiffer = "'a' and 'p' must have same size";
constexpr const char* kNaN = "probabilities contain NaN";
constexpr const char* kNegative = "probabilities are not non-negative";
constexpr const char* kNotOne = "probabilities do not sum to 1";
constexpr const char* kNotUniform = "rng.random_sample gave {!r}, not a number in [0, 1)";

struct Drawer {
  std::vector<double> cdf;
  std::vector<double> coefficients;
  const char* invalid = nullptr;  // the refusal choice would give, if any

  // `operations`: how many a pick may index, which the coefficients' count must match
  Drawer(py::handle decomposition, size_t operations) {
    py::object p = kv::ascontiguousarray(draw_probabilities(decomposition), "float64");
    kv::ArrayView view(p);
    const double* pp = view.as<double>();
    const Py_ssize_t n = view.size();
    // kahan_sum, as choice adds them
    double sum = 0, carry = 0;
    bool negative = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      double y = pp[i] - carry, t = sum + y;
      carry = (t - sum) - y;
      sum = t;
      negative = negative || pp[i] < 0;
    }
    if (static_cast<size_t>(n) != operations) invalid = kSizesDiffer;
    else if (std::isnan(sum)) invalid = kNaN;
    else if (negative) invalid = kNegative;
    else if (std::fabs(sum - 1.0) > std::sqrt(std::numeric_limits<double>::epsilon())) invalid = kNotOne;
    if (!invalid) {
      py::object cumulative = kv::ascontiguousarray(numpy_cumsum(p), "float64");
      kv::ArrayView cv(cumulative);
      cdf.assign(cv.as<double>(), cv.as<double>() + cv.size());
      for (double& x : cdf) x /= cdf.back();
    }
    for (py::handle v : py::getattr(decomposition, s_coefficients)) coefficients.push_back(kv::as_f64(v));
    if (coefficients.size() != operations) invalid = kSizesDiffer;  // read again: they may differ
  }

  // searchsorted(cdf, u, side="right")
  size_t pick(double u) const { return static_cast<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin()); }
};

// ---------------------------------------------------------------- placing drawn operations

// Where a drawn operation's gates go in a sample: each operation is local to the gate (its
// qubit j is the gate's targets[j]); its last gate is the gate itself, so the input gate's
// record stands there with its qubits, controls, parameters and name; the gates before it
// (the corrections) act on the gate's own qubits.
py::list placed_gates(py::handle operation, py::handle input_gate) {
  py::object gates = kv::list_of(py::getattr(operation, s_gates));
  py::object targets = py::getattr(input_gate, s_targets);
  py::list out;
  const size_t n = py::len(gates);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      out.append(input_gate);
      break;
    }
    py::object g = py::reinterpret_borrow<py::list>(gates)[i];
    py::list qubits;
    for (py::handle local : py::getattr(g, s_targets)) qubits.append(targets[local]);
    out.append(kv::call(gate_record, kw_gate, py::getattr(g, s_gate_type), qubits, py::getattr(g, s_controls),
                        py::getattr(g, s_parameters), py::getattr(g, s_name)));
  }
  return out;
}

struct Position {
  py::object decomposition;
  double overhead;
  std::vector<py::list> placements;  // per operation index
};

// ---------------------------------------------------------------- the base run

constexpr const char* kTotalLine = "Total sampling overhead: {:.2f}x";
constexpr const char* kCircuitOverhead = "Circuit overhead {:.2f} exceeds max {}. Results may have high variance.";
constexpr const char* kPecLine = "PEC: raw={:.4f}, mitigated={:.4f}, variance={:.6f}";

bool is_own_sampling(py::handle self) {
  return kv::own_method(self, s_sample, sample_fn) &&
         Py_TYPE(py::getattr(self, s_rng).ptr()) == reinterpret_cast<PyTypeObject*>(random_state_cls.ptr());
}

void extend(py::handle list, const py::list& items) {
  for (py::handle g : kv::each(items))
    if (PyList_Append(list.ptr(), g.ptr()) < 0) throw py::error_already_set();  // kv::append calls a subclass's own
}

py::object base_run(py::handle self, py::handle circuit, py::handle executor) {
  py::object gates = kv::list_of(py::getattr(circuit, s_gates));
  const size_t n_gates = py::len(gates);
  std::vector<Position> positions;
  double total = 1.0;
  for (size_t i = 0; i < n_gates; ++i) {
    py::object gate = py::reinterpret_borrow<py::list>(gates)[i];
    py::object d = kv::call_method(self, s_decompose, py::getattr(gate, s_gate_type),
                                   py::len(py::getattr(gate, s_targets)));
    double overhead = kv::as_f64(py::getattr(d, s_sampling_overhead));
    Position pos{d, overhead, {}};
    for (py::handle op : py::getattr(d, s_operations)) pos.placements.push_back(placed_gates(op, gate));
    positions.push_back(std::move(pos));
    total *= overhead;
  }
  logger.info(kv::sformat(kTotalLine, total));
  py::object bound = py::getattr(self, s_max_overhead);
  if (total > kv::as_f64(bound)) logger.warning(kv::sformat(kCircuitOverhead, total, bound));

  long long n_samples = kv::as_i64(py::getattr(self, s_n_samples));
  py::object n_qubits = py::getattr(circuit, s_n_qubits);
  bool native = is_own_sampling(self);
  std::vector<Drawer> drawers;
  if (native)
    for (const Position& pos : positions) drawers.emplace_back(pos.decomposition, pos.placements.size());
  py::list weighted;
  for (long long s = 0; s < n_samples; ++s) {
    py::object sample = circuit_calls::new_circuit(n_qubits);
    py::object sample_gates = py::getattr(sample, s_gates);
    double weight = 1.0;
    if (native) {
      py::object rng = py::getattr(self, s_rng);
      size_t usable = 0;  // positions before the first one choice would refuse
      while (usable < n_gates && !drawers[usable].invalid) ++usable;
      size_t draws = usable < n_gates ? usable : n_gates;
      if (draws > 0 || usable < n_gates) {
        std::vector<double> u;
        if (draws > 0) {
          kv::Float64Run uniforms(kv::call_method(rng, s_random_sample, py::int_(draws)), static_cast<Py_ssize_t>(draws),
                                  "rng.random_sample");
          u.assign(uniforms.data(), uniforms.data() + uniforms.size());
          for (double x : u)  // a pick indexes the operations only for a uniform below 1
            if (!(x >= 0.0 && x < 1.0)) kv::value_error(kv::sformat(kNotUniform, x));
        }
        if (usable < n_gates) kv::value_error(drawers[usable].invalid);
        for (size_t i = 0; i < n_gates; ++i) {
          size_t index = drawers[i].pick(u[i]);
          extend(sample_gates, positions[i].placements[index]);
          weight *= sign_of(drawers[i].coefficients[index]) * positions[i].overhead;
        }
      }
    } else {
      for (size_t i = 0; i < n_gates; ++i) {
        std::vector<py::object> drawn = kv::unpack(kv::call_method(self, s_sample, positions[i].decomposition), 2);
        py::object operations = py::getattr(positions[i].decomposition, s_operations);
        py::list placed;
        bool found = false;
        for (size_t o = 0; o < positions[i].placements.size() && !found; ++o)
          if (py::object(operations[py::int_(o)]).ptr() == drawn[0].ptr()) {
            placed = positions[i].placements[o];
            found = true;
          }
        if (!found) placed = placed_gates(drawn[0], py::reinterpret_borrow<py::list>(gates)[i]);
        extend(sample_gates, placed);
        weight *= kv::as_f64(drawn[1]);
      }
    }
    py::object value = kv::call(executor, sample);
    weighted.append(value * py::float_(weight));
  }
  py::object values = numpy_array(weighted);
  py::object mean = numpy_mean(values), variance = numpy_var(values);
  py::object raw = kv::call(executor, circuit);
  logger.info(kv::sformat(kPecLine, raw, mean, variance));
  py::dict metadata;
  metadata["n_gates"] = py::int_(n_gates);
  metadata["noise_model"] = py::getattr(self, s_noise_model);
  return pec_result_cls(kv::as_f64(mean), kv::as_f64(raw), total, py::getattr(self, s_n_samples),
                        kv::as_f64(variance), metadata);
}

py::object mitigate_circuit(kv::Call& c) { return base_run(c.self(), c["circuit"], c["executor"]); }

py::object mitigate(kv::Call& c) {
  py::object result = kv::call_method(c.self(), s_mitigate_circuit, c["circuit"], c["executor"]);
  py::object metadata = c["metadata"];
  if (!metadata.is_none() && kv::is_true(metadata)) py::getattr(result, s_metadata).attr("update")(metadata);
  return result;
}

void define_ProbabilisticErrorCanceller(kv::Module& mod) {
  canceller_cls =
      mod.class_("ProbabilisticErrorCanceller")
          .doc("Probabilistic error cancellation under a depolarizing error model (a dictionary with "
               "\"single_qubit_error_rate\" and \"two_qubit_error_rate\", each from 0 to 1): a gate on k "
               "qubits (1 to 3) is followed by (1 - p) rho + p / (4**k - 1) sum_P P rho P over the non-identity Pauli strings P, at the "
               "single-qubit rate for k = 1 and the two-qubit rate otherwise. Each gate is written with the exact "
               "inverse of that channel: itself with weight (1 + (4**k - 1) / f) / 4**k and itself preceded by each "
               "Pauli correction with weight (1 - 1 / f) / 4**k, where f = 1 - 4**k p / (4**k - 1); the corrections "
               "are taken as exact. Every sample draws one operation per gate from rng (a numpy RandomState), "
               "places it on that gate's qubits, and the executor's value for it is weighted by the product of the "
               "drawn signs and overheads.")
          .def("__init__(self, noise_model: dict | None = None, max_overhead: float = 10.0, n_samples: int = 1000, "
               "seed: int | None = None)",
               init)
          .def("_default_noise_model(self)", default_noise_model,
               "{\"type\": \"depolarizing\", \"single_qubit_error_rate\": 0.001, \"two_qubit_error_rate\": 0.01}")
          .def("decompose_noisy_gate(self, gate_type, n_qubits: int = 1)", decompose_noisy_gate,
               "The gate's quasi-probability decomposition: the inverse of the depolarizing channel at the "
               "model's rate for its qubit count (1 to 3). The corrections come in the order X, Y, Z on qubit 0, "
               "then on qubit 1, ..., then on pairs of qubits, and so on.")
          .def("sample_from_decomposition(self, decomposition)", sample_from_decomposition,
               "(operation, weight): one operation drawn with probability |c| / sum |c|, weight sign(c) * overhead.")
          .def("mitigate_circuit(self, circuit, executor)", mitigate_circuit,
               "The Monte-Carlo estimate over n_samples sampled circuits, then one run of the circuit itself.")
          .def("mitigate(self, circuit, executor, metadata: dict | None = None)", mitigate,
               "mitigate_circuit, with the caller's metadata merged into the result's.")
          .build();
  sample_fn = canceller_cls.attr("sample_from_decomposition");
}

// ---------------------------------------------------------------- AdaptivePEC

constexpr const char* kPrecisionLine = "Target precision reached with {} samples";
constexpr const char* kAddedLine = "Added {} samples, total: {}";

void adaptive_init(kv::Call& c) {
  py::handle self = c.self();
  canceller_init(self, c["noise_model"], c["max_overhead"], c["initial_samples"], c["seed"]);
  py::setattr(self, s_max_samples, c["max_samples"]);
  py::setattr(self, s_target_precision, c["target_precision"]);
}

py::object adaptive_mitigate_circuit(kv::Call& c) {
  py::handle self = c.self();
  py::object circuit = c["circuit"], executor = c["executor"];
  py::object result = base_run(self, circuit, executor);
  long long current = kv::as_i64(py::getattr(self, s_n_samples));
  double variance = kv::as_f64(py::getattr(result, s_variance));
  const long long budget = kv::as_i64(py::getattr(self, s_max_samples));
  const double target = kv::as_f64(py::getattr(self, s_target_precision));
  while (current < budget) {
    py::object per_sample = py::float_(variance) / py::int_(current);
    if (kv::as_f64(numpy_sqrt(per_sample)) < target) {
      logger.info(kv::sformat(kPrecisionLine, current));
      break;
    }
    long long additional = std::min(current, budget - current);
    if (additional == 0) break;
    py::setattr(self, s_n_samples, py::int_(additional));
    py::object extra = base_run(self, circuit, executor);
    double mean = kv::as_f64(py::getattr(result, s_mitigated_value));
    double extra_mean = kv::as_f64(py::getattr(extra, s_mitigated_value));
    double extra_variance = kv::as_f64(py::getattr(extra, s_variance));
    double before = static_cast<double>(current), added = static_cast<double>(additional);
    py::setattr(result, s_mitigated_value, py::float_((mean * before + extra_mean * added) / (before + added)));
    current += additional;
    variance = (variance * static_cast<double>(current - additional) + extra_variance * added) / static_cast<double>(current);
    if (logger.debugging()) logger.debug(kv::sformat(kAddedLine, additional, current));
  }
  py::setattr(result, s_n_samples_used, py::int_(current));
  py::setattr(result, s_variance, py::float_(variance));
  return result;
}

void define_AdaptivePEC(kv::Module& mod) {
  adaptive_cls =
      mod.class_("AdaptivePEC")
          .base(canceller_cls)
          .doc("Error cancellation in growing batches: after a first batch of initial_samples, each further "
               "batch is as large as all samples so far (cut to max_samples) until the standard error of the "
               "mean falls below target_precision.")
          .def("__init__(self, noise_model: dict | None = None, max_overhead: float = 10.0, initial_samples: int = 100, "
               "max_samples: int = 10000, target_precision: float = 0.01, seed: int | None = None)",
               adaptive_init)
          .def("mitigate_circuit(self, circuit, executor)", adaptive_mitigate_circuit,
               "Base runs in doubling batches, combined by sample count; n_samples keeps the last batch size.")
          .build();
}

// ---------------------------------------------------------------- create_pec_mitigator

py::object create_pec_mitigator(kv::Call& c) {
  if (kv::is_true(c["adaptive"])) {
    long long n = kv::as_i64(c["n_samples"]);
    return kv::call(adaptive_cls, kw_adaptive, c["noise_model"], c["max_overhead"], std::min<long long>(100, n),
                    c["n_samples"], c["seed"]);
  }
  return kv::call(canceller_cls, kw_canceller, c["noise_model"], c["max_overhead"], c["n_samples"], c["seed"]);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Probabilistic error cancellation: quasi-probability decompositions of noisy gates, sampled circuits "
          "run through the caller's executor, and an adaptive variant that adds samples until a target precision.");
  logger = mod.logger();
  py::handle numpy = kv::numpy();
  random_state_cls = numpy.attr("random").attr("RandomState");
  numpy_abs = numpy.attr("abs");
  numpy_sum = numpy.attr("sum");
  numpy_sign = numpy.attr("sign");
  numpy_array = numpy.attr("array");
  numpy_mean = numpy.attr("mean");
  numpy_var = numpy.attr("var");
  numpy_sqrt = numpy.attr("sqrt");
  numpy_cumsum = numpy.attr("cumsum");
  load_circuit_model();
  define_QuasiProbabilityDecomposition(mod);
  define_PECResult(mod);
  define_ProbabilisticErrorCanceller(mod);
  define_AdaptivePEC(mod);
  mod.def("create_pec_mitigator(noise_model: dict | None = None, max_overhead: float = 10.0, n_samples: int = 1000, "
          "adaptive: bool = False, seed: int | None = None)",
          create_pec_mitigator,
          "A ProbabilisticErrorCanceller, or an AdaptivePEC starting from min(100, n_samples) samples with "
          "n_samples as its budget.");
}
