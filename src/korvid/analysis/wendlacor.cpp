// korvid.analysis.wendlacor: quantum figures of a circuit and its training: a structural
// expressibility estimate, the entanglement entropy of a small state's subsystem, and the
// signal-to-noise ratio of recent gradients. Circuits and gates are read by duck typing.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/partial.h"
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

// Computes expressibility, entanglement entropy and gradient signal-to-noise, each as a method of
// QuantumMetricsComputer that keeps no state on the object. Public methods check their input and
// pass the work to underscore methods by name, so an override on the object takes part. Entropy
// runs from the state vector to its density matrix, through the partial trace to eigenvalues and
// their logarithms. compute_all_quantum_metrics creates a computer and gathers the figures in a
// dict, turning an ordinary entropy failure into a warning and None. The logger and the class are
// file-level state that module load must set before any call.
kv::Logger logger;
kv::Kept computer_cls;

kv::Name s_n_qubits{"n_qubits"}, s_num_qubits{"num_qubits"}, s_depth{"depth"}, s_gates{"gates"}, s_qubits{"qubits"},
    s_targets{"targets"}, s_controls{"controls"}, s_conj{"conj"}, s_partial_trace{"_partial_trace"},
    s_entropy_exact{"_compute_entropy_exact"}, s_heuristic{"_compute_expressibility_heuristic"},
    s_get_n_qubits{"_get_n_qubits"}, s_get_depth{"_get_circuit_depth"}, s_count_entangling{"_count_entangling_gates"},
    s_is_two{"_is_two_qubit_gate"}, s_expressibility{"compute_expressibility"},
    s_entropy{"compute_entanglement_entropy"}, s_snr{"compute_gradient_snr"};
kv::Keywords kw_keep_total{"keep_qubits", "total_qubits"}, kw_subsystem{"subsystem_qubits"}, kw_axis{"axis"};

// An integer result: int or None unchanged, another number truncated, anything else a TypeError.
py::object as_integer(py::object v, const char* what) {
  if (v.is_none() || py::isinstance<py::int_>(v)) return v;
  return kv::to_int(v, what);
}

// ---------------------------------------------------------------- circuit accessors

py::object get_n_qubits(py::handle circuit) {
  // maybe_attr yields a null object for a missing attribute, which is different from None: an
  // n_qubits that exists but is None ends the search and is returned as None. A circuit with
  // neither attribute counts as 0 qubits.
  if (py::object v = kv::maybe_attr(circuit, s_n_qubits)) return as_integer(v, "n_qubits");
  if (py::object v = kv::maybe_attr(circuit, s_num_qubits)) return as_integer(v, "num_qubits");
  return py::int_(0);
}

py::object get_depth(py::handle circuit) {
  // depth may be a plain value or a callable, and a callable is called without arguments. Without
  // a depth the number of gates stands in for it, which is the depth of gates run one by one.
  if (py::object v = kv::maybe_attr(circuit, s_depth))
    return as_integer(py::isinstance<py::function>(v) ? kv::call(v) : v, "depth");
  if (py::object gates = kv::maybe_attr(circuit, s_gates)) return py::int_(py::len(gates));
  return py::int_(0);
}

bool is_sequence(py::handle v) { return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v); }

// Tries the known gate shapes in a fixed order, and the first that fits decides: num_qubits, then
// qubits, then a list or tuple, then targets and controls. The answer is true for two or more
// qubits, so a three-qubit gate passes too.
bool is_two_qubit(py::handle gate) {
  static const kv::Kept two{py::int_(2)};
  if (py::object n = kv::maybe_attr(gate, s_num_qubits)) return kv::compare(n, two, Py_GE);
  if (py::object q = kv::maybe_attr(gate, s_qubits)) return py::len(q) >= 2;
  if (is_sequence(gate) && py::len(gate) >= 2) {
    // The second item of a sequence gate is taken as its qubits when it is itself a list or tuple:
    // ("cx", [0, 1]) is a two-qubit gate, ("h", [0]) is not.
    py::object second = gate[py::int_(1)];
    if (is_sequence(second)) return py::len(second) >= 2;
    return false;
  }
  // a gate of the circuit model: its targets and controls
  if (py::object targets = kv::maybe_attr(gate, s_targets)) {
    size_t count = py::len(targets);
    py::object controls = kv::maybe_attr(gate, s_controls);
    // A missing, None or empty controls adds nothing. Target [1] with control [0] counts 1 + 1 =
    // 2.
    if (controls && !controls.is_none() && kv::is_true(controls)) count += py::len(controls);
    return count >= 2;
  }
  return false;
}

py::object count_entangling(py::handle self, py::handle circuit) {
  py::object gates = kv::maybe_attr(circuit, s_gates);
  if (!gates) return py::int_(0);
  long long n = 0;
  // Each gate is judged by the object's own _is_two_qubit_gate, so an override there changes this
  // count and the heuristic built on it.
  for (py::handle gate : gates) n += kv::is_true(kv::call_method(self, s_is_two, gate));
  return py::int_(n);
}

// ---------------------------------------------------------------- expressibility

constexpr const char* kHeuristic = "Expressibility (heuristic): {:.3f} (depth={}, entangling={}, qubits={})";

py::object heuristic(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object n_qubits = kv::call_method(self, s_get_n_qubits, circuit);
  py::object depth = kv::call_method(self, s_get_depth, circuit);
  py::object entangling = kv::call_method(self, s_count_entangling, circuit);
  // Depth saturates at 10 and entangling gates at 3 per qubit, so both scores end at 1. Depth 4
  // with 6 entangling gates on 4 qubits gives 0.4 and 6 / 12 = 0.5, hence 0.45.
  double depth_score = std::min(kv::as_f64(depth) / 10.0, 1.0);
  // An unknown qubit count (None) is treated as 0, and the entanglement score is then 0.0 without
  // a division.
  double n = n_qubits.is_none() ? 0.0 : kv::as_f64(n_qubits);
  double entanglement_score = n > 0 ? std::min(kv::as_f64(entangling) / (n * 3.0), 1.0) : 0.0;
  double expressibility = (depth_score + entanglement_score) / 2.0;
  if (logger.debugging())
    logger.debug(kv::sformat(kHeuristic, py::float_(expressibility), py::str(depth), py::str(entangling), py::str(n_qubits)));
  return py::float_(expressibility);
}

constexpr const char* kUnknownMethod = "Unknown method: {}";

py::object expressibility(kv::Call& c) {
  std::string method = c.str("method");
  if (method == "heuristic") return kv::call_method(c.self(), s_heuristic, c["circuit"]);
  if (method == "sampling") kv::not_implemented("Sampling-based expressibility will be implemented in v4.2");
  kv::value_error(kv::sformat(kUnknownMethod, kv::text(method)));
}

// ---------------------------------------------------------------- entropy

// int(log2(len(state))) as the host computes it (an empty vector is an OverflowError)
long long qubits_of_length(py::handle state) {
  // The length is rounded down to a power of two: 64 entries give 6, 127 also give 6, and 128 give
  // 7.
  py::object log = kv::numpy().attr("log2")(py::len(state));
  return kv::as_i64(kv::int_of(py::float_(kv::as_f64(log))));
}

constexpr const char* kTooLargeForEntropy =
    "System too large ({} qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2.";

constexpr const char* kMethodNotImplemented = "Method '{}' not yet implemented";

py::object entanglement_entropy(kv::Call& c) {
  long long n = qubits_of_length(c["state_vector"]);
  // The size is tested before the method name, so a state of 7 qubits yields NaN and a warning
  // whatever the method. The limit also bounds the density matrix, whose side is the length of the
  // state.
  if (n > 6) {
    logger.warning(kv::sformat(kTooLargeForEntropy, py::int_(n)));
    return py::float_(std::nan(""));
  }
  std::string method = c.str("method");
  if (method != "exact") kv::not_implemented(kv::sformat(kMethodNotImplemented, kv::text(method)));
  return kv::call_method(c.self(), s_entropy_exact, c["state_vector"], c["subsystem_qubits"], n);
}

constexpr const char* kEntropyComputed = "Entanglement entropy: {:.3f} (subsystem size: {})";

py::object entropy_exact(kv::Call& c) {
  py::object state = c["state_vector"];
  // numpy's outer does not conjugate, so the second factor is conjugated here to give rho[a][b] =
  // psi[a] * conj(psi[b]). The state must therefore offer conj(), as a numpy array does.
  py::object rho = kv::numpy().attr("outer")(state, kv::call_method(state, s_conj));
  py::object reduced = kv::call_method(c.self(), s_partial_trace, kw_keep_total, rho, c["subsystem_qubits"], c["n_qubits"]);
  // eigvalsh relies on the matrix being Hermitian, which the reduced form of this rho is, and
  // returns real values.
  py::object eigenvalues = kv::numpy().attr("linalg").attr("eigvalsh")(reduced);
  std::vector<double> kept;
  for (py::handle v : eigenvalues) {
    double x = kv::as_f64(v);
    // Zero eigenvalues must go, since 0 * log2(0) is NaN, and rounding can leave tiny negative
    // ones. With nothing left the entropy stays 0.0.
    if (x > 1e-12) kept.push_back(x);
  }
  double entropy = 0.0;
  if (!kept.empty()) {
    py::list values;
    for (double x : kept) values.append(x);
    py::object arr = kv::numpy().attr("array")(values);
    // Entropy in bits: a qubit of a Bell pair has eigenvalues 0.5 and 0.5, and -(0.5 * -1 + 0.5 *
    // -1) = 1.
    entropy = -kv::as_f64(kv::numpy().attr("sum")(arr * kv::numpy().attr("log2")(arr)));
  }
  if (logger.debugging())
    logger.debug(kv::sformat(kEntropyComputed, py::float_(entropy), py::len(c["subsystem_qubits"])));
  return py::float_(entropy);
}

// number with `bit` inserted at `position`, in the host's integers (exact at any size; a negative
// position is the host's ValueError "negative shift count")
py::object insert_bit(py::handle number, py::handle position, py::handle bit) {
  py::object one = py::int_(1);
  // Bits from position upwards move one place left to make room, and the lower ones stay. Number 5
  // (101), position 1, bit 1: high is 8, mid 2, low 1, together 11 (1011).
  py::object high = (number >> position) << (position + one);
  py::object mid = bit << position;
  py::object mask = (one << position) - one;
  py::object low = number & mask;
  return (high | mid) | low;
}

constexpr const char* kPastAxis0 = "index {} is out of bounds for axis 0 with size {}";
constexpr const char* kPastAxis1 = "index {} is out of bounds for axis 1 with size {}";
constexpr const char* kOutOfBoundsAxis0 = "index out of bounds for axis 0 with size {}";

// The IndexError for the first entry, in the order the trace visits them (row i, column j, then
// the environment's state e), whose row or column index lies past the matrix.
[[noreturn]] void report_out_of_bounds(const std::vector<long long>& qubits, const std::vector<long long>& order,
                                       long long env_bits, long long rows, long long cols) {
  // These machine shifts need env_bits and the kept positions to be below 62, which partial_trace
  // ensures by handling larger ones in host integers first.
  const size_t k = qubits.size(), ds = size_t{1} << k, de = size_t{1} << env_bits;
  auto place = [&](size_t e, size_t i) {
    unsigned long long a = e;
    // order must ascend, since inserting a lower bit afterwards would shift a higher one off its
    // place. Take qubits {2, 0}, i = 2 (binary 10) and e = 1: inserting 0 at position 0 gives 2,
    // then 1 at position 2 gives 6.
    for (long long pos : order) {
      size_t slot = static_cast<size_t>(std::find(qubits.begin(), qubits.end(), pos) - qubits.begin());
      // The slot is the qubit's place in the caller's order, and slot 0 is the highest bit of i,
      // so [2, 0] and [0, 2] give differently arranged results.
      unsigned long long bit = (i >> (k - 1 - slot)) & 1u;
      unsigned long long lowmask = (1ull << pos) - 1;
      a = ((a >> pos) << (pos + 1)) | (bit << pos) | (a & lowmask);
    }
    return a;
  };
  const auto r = static_cast<unsigned long long>(rows), c = static_cast<unsigned long long>(cols);
  for (size_t i = 0; i < ds; ++i)
    for (size_t j = 0; j < ds; ++j)
      for (size_t e = 0; e < de; ++e) {
        unsigned long long a = place(e, i), b = place(e, j);
        // The row bound is tested on both indices before the column bound, so a pair that breaks
        // both is reported for axis 0 with the larger index.
        if (a >= r || b >= r) kv::index_error(kv::sformat(kPastAxis0, py::int_(std::max(a, b)), py::int_(rows)));
        if (b >= c) kv::index_error(kv::sformat(kPastAxis1, py::int_(b), py::int_(cols)));
      }
  kv::index_error("index out of bounds");  // not reached: the largest index is visited
}

// The reduced density matrix of the kept qubits (qubit q is bit q of an index; the first kept
// qubit is the most significant bit of the result's index): R[i][j] sums rho[a][b] over the
// environment's basis states, a and b being the environment's bits with the kept bits of i and
// of j inserted.
constexpr const char* kGeneralTrace = "Using general partial trace for {} qubits. May be slow.";

py::object partial_trace(kv::Call& c) {
  // a snapshot: a qubit's own __index__ may change the list, and k sizes the output
  const py::tuple keep = kv::tuple_of(c["keep_qubits"]);
  const size_t k = py::len(keep);
  // At most two kept qubits, so the result is at most 4 x 4. Keeping none gives a 1 x 1 matrix
  // that holds the trace.
  if (k > 2) kv::not_implemented("Partial trace for large subsystems not yet optimized. Coming in v4.2.");
  const long long total = c.i64("total_qubits");
  if (k != 1) logger.warning(kv::sformat(kGeneralTrace, py::int_(k)));
  std::vector<long long> qubits;
  for (py::handle q : kv::each(keep)) {
    long long v = kv::as_i64(kv::to_int(q, "keep_qubits"));
    if (v < 0) kv::value_error("negative shift count");
    qubits.push_back(v);
  }
  if (k == 2 && qubits[0] == qubits[1]) kv::value_error("keep_qubits must name distinct qubits");
  py::object rho = kv::asarray(c["density_matrix"], "complex128");
  // The kernel below reads the matrix through a raw pointer with a row stride of cols and a column
  // stride of 1, which holds only for a contiguous row-major array.
  rho = kv::ascontiguousarray(rho);
  kv::ArrayView view(rho);
  // An input that is not two-dimensional gets size 0 here and for cols, so its first index is
  // already out of bounds and it ends in an IndexError, not a stray read.
  const long long dim = view.ndim() == 2 ? view.shape(0) : 0;
  const long long env_bits = total - static_cast<long long>(k);
  // Must precede the shifts and the environment loop, as a negative count cast to size_t would
  // become huge.
  if (env_bits < 0) kv::value_error("more kept qubits than the state has");
  const size_t ds = size_t{1} << k;
  py::object out = kv::zeros({static_cast<Py_ssize_t>(ds), static_cast<Py_ssize_t>(ds)}, "complex128");
  kv::ArrayView o(out, true);
  auto* r = o.as<std::complex<double>>();
  const auto* m = view.as<std::complex<double>>();
  std::vector<long long> order = qubits;  // insertion from the lowest position up
  std::sort(order.begin(), order.end());
  // A kept position or an environment past 61 bits indexes no array that fits in memory, and past
  // 63 the machine shifts are undefined: walk the host's integers to the first index out of bounds.
  if (env_bits >= 62 || (!order.empty() && order.back() >= 62)) {
    py::object host_dim = py::int_(dim), one = py::int_(1);
    py::object env_size = one << py::int_(env_bits);
    auto place_host = [&](py::handle e, size_t i) {
      py::object a = py::reinterpret_borrow<py::object>(e);
      for (long long pos : order) {
        size_t slot = static_cast<size_t>(std::find(qubits.begin(), qubits.end(), pos) - qubits.begin());
        a = insert_bit(a, py::int_(pos), py::int_((i >> (k - 1 - slot)) & 1u));
      }
      return a;
    };
    auto at_least = [](py::handle x, py::handle y) { return kv::compare(x, y, Py_GE); };
    // Ends early despite the huge range. Inserting a bit never lowers a number, so with 62 or more
    // environment bits the index passes the matrix by e = dim at the latest. With a kept position
    // of 62 or more, the first i or j that sets that bit does so.
    for (size_t i = 0; i < ds; ++i)
      for (size_t j = 0; j < ds; ++j)
        for (py::object e = py::int_(0); !at_least(e, env_size); e = e + one) {
          py::object a = place_host(e, i), b = place_host(e, j);
          py::object worst = at_least(a, b) ? a : b;
          if (at_least(worst, host_dim)) kv::index_error(kv::sformat(kPastAxis0, worst, host_dim));
        }
    kv::index_error(kv::sformat(kOutOfBoundsAxis0, host_dim));

  }
  // The kept qubits at their positions; the environment fills the lowest other positions.
  std::vector<unsigned> kept_positions(qubits.begin(), qubits.end()), env_positions;
  // Positions are taken from 0 upwards, skipping the kept ones: 3 qubits with qubit 1 kept leave 0
  // and 2.
  for (long long pos = 0; env_positions.size() < static_cast<size_t>(env_bits); ++pos)
    if (std::find(order.begin(), order.end(), pos) == order.end()) env_positions.push_back(static_cast<unsigned>(pos));
  const engine::TraceIndex index = engine::TraceIndex::Qubits(kept_positions, env_positions);
  const long long cols = view.ndim() == 2 ? view.shape(1) : 0;
  // One test covers both axes before any element is read. A larger matrix than needed is accepted.
  if (index.max_index() >= static_cast<unsigned long long>(std::min(dim, cols)))
    report_out_of_bounds(qubits, order, env_bits, dim, cols);
  {
    // Only raw pointers and the prepared index are used while the lock is released. The arrays
    // behind them stay alive through rho and out.
    kv::release_gil unlocked;
    engine::PartialTrace(engine::StridedMatrix<std::complex<double>>{m, cols, 1}, index, r);
  }
  return out;
}

// ---------------------------------------------------------------- gradients

py::object gradient_snr(kv::Call& c) {
  py::list history = py::reinterpret_borrow<py::list>(c["gradient_history"]);
  // One gradient has no spread to compare with, so fewer than two entries give 0.0.
  if (py::len(history) < 2) return py::float_(0.0);
  // A negative start takes the entries from the end: window 10 keeps the last 10, or all of a
  // shorter history.
  py::object start = -c["window_size"];

  py::object recent = kv::numpy().attr("array")(kv::slice(history, start, py::handle()));
  py::object mean = kv::call(kv::numpy().attr("mean"), kw_axis, recent, 0);
  py::object std = kv::call(kv::numpy().attr("std"), kw_axis, recent, 0);
  // Mean and deviation are taken per component over the steps. The small term avoids division by
  // zero when a component does not vary. Gradients [1] and [3] have mean 2 and deviation 1, so the
  // ratio is about 2.
  py::object snr = kv::numpy().attr("abs")(mean) / (std + py::float_(1e-8));
  return py::float_(kv::as_f64(kv::numpy().attr("mean")(snr)));
}

// ---------------------------------------------------------------- the class and the gathering function

void define_QuantumMetricsComputer(kv::Module& mod) {
  computer_cls =
      mod.class_("QuantumMetricsComputer")
          .doc("Quantum figures of circuits, states and gradient histories")
          .def("__init__(self)", [](kv::Call&) { logger.info("Initialized QuantumMetricsComputer"); })
          .def("compute_expressibility(self, circuit, method: str = 'heuristic')", expressibility)
          .def("_compute_expressibility_heuristic(self, circuit)", heuristic)
          .def("compute_entanglement_entropy(self, state_vector, subsystem_qubits: list, method: str = 'exact')",
               entanglement_entropy)
          .def("_compute_entropy_exact(self, state_vector, subsystem_qubits: list, n_qubits: int)", entropy_exact)
          .def("_partial_trace(self, density_matrix, keep_qubits: list, total_qubits: int)", partial_trace)
          .def("_insert_bit(self, number: int, position: int, bit: int, total_bits: int)",
               [](kv::Call& c) { return insert_bit(c["number"], c["position"], c["bit"]); })
          .def("compute_gradient_snr(self, gradient_history: list, window_size: int = 10)", gradient_snr)
          .def("_get_n_qubits(self, circuit)", [](kv::Call& c) { return get_n_qubits(c["circuit"]); })
          .def("_get_circuit_depth(self, circuit)", [](kv::Call& c) { return get_depth(c["circuit"]); })
          .def("_count_entangling_gates(self, circuit)", [](kv::Call& c) { return count_entangling(c.self(), c["circuit"]); })
          .def("_is_two_qubit_gate(self, gate)", [](kv::Call& c) { return py::bool_(is_two_qubit(c["gate"])); })
          .build();
}

constexpr const char* kEntropyFailed = "Could not compute entanglement entropy: {}";

py::object compute_all(kv::Call& c) {
  py::object computer = kv::call(computer_cls), circuit = c["circuit"], state = c["state_vector"];
  py::object history = c["gradient_history"];
  py::dict out;
  out["expressibility"] = kv::call_method(computer, s_expressibility, circuit);
  out["circuit_depth"] = kv::call_method(computer, s_get_depth, circuit);
  out["entangling_gates"] = kv::call_method(computer, s_count_entangling, circuit);
  out["n_qubits"] = kv::call_method(computer, s_get_n_qubits, circuit);
  py::object entropy = py::none();
  // The subsystem is fixed to qubit 0. Larger states are skipped here and stay None, so they do
  // not reach the NaN and warning of compute_entanglement_entropy.
  if (!state.is_none() && qubits_of_length(state) <= 6) {
    py::list first;
    first.append(0);
    try {
      entropy = kv::call_method(computer, s_entropy, kw_subsystem, state, first);
    } catch (py::error_already_set& e) {
      // Errors that are not ordinary ones pass on to the caller instead of being logged away.
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kEntropyFailed, kv::text(kv::error_text(e))));
      entropy = py::none();
    }
  }
  out["entanglement_entropy"] = entropy;
  // An absent or empty history gives None, while a single gradient gives the 0.0 of
  // compute_gradient_snr.
  out["gradient_snr"] = !history.is_none() && py::len(history) > 0 ? kv::call_method(computer, s_snr, history) : py::none();
  return out;
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum metrics: expressibility, entanglement entropy, gradient signal-to-noise.");
  // The constructor logs, so the logger has to be set before anyone can create a computer.
  logger = mod.logger();
  kv::numpy();
  define_QuantumMetricsComputer(mod);
  mod.def("compute_all_quantum_metrics(circuit, state_vector=None, gradient_history: list | None = None)", compute_all);
}
