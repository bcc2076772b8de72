// korvid.optimization.pendralo: batch sizing for circuit executions. A scheduler that recommends how
// many queued circuits to submit from the queue depth, a caller's complexity score and the recorded
// latencies, smoothed from call to call; and a complexity score of a Cirq-style circuit.
//
// Settings, history and totals are plain attributes read afresh by every step. Integers stay the
// host's own; real arithmetic is in double precision in the order the steps give, and every
// truncation is the host's int() of a float, so a NaN or an infinity fails as the host's would.
#include <cmath>

#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Kept deque;  // collections.deque

// Names read on every call, made once.
kv::Name s_min_batch_size{"min_batch_size"}, s_max_batch_size{"max_batch_size"},
    s_target_latency_ms{"target_latency_ms"}, s_learning_rate{"learning_rate"},
    s_history_size{"history_size"}, s_current_batch_size{"current_batch_size"}, s_history{"history"},
    s_total_batches{"total_batches"}, s_total_circuits{"total_circuits"}, s_total_time_ms{"total_time_ms"},
    s_latency_ms{"latency_ms"}, s_throughput{"throughput"}, s_gate_costs{"gate_costs"}, s_gate{"gate"};

double real(py::handle obj, py::handle name) { return kv::as_f64(py::getattr(obj, name)); }

// int(x) of a float: ValueError for NaN, OverflowError for an infinity, as the host's.
py::object truncate(double x) { return kv::int_of(py::float_(x)); }

// ---------------------------------------------------------------- AdaptiveBatchScheduler

constexpr long kQueueSmall = 10;    // below: twice the minimum at most
constexpr long kQueueMedium = 50;   // below: half the maximum at most
constexpr size_t kFeedbackAfter = 10;  // latency feedback once the history holds more records
constexpr double kSlowFactor = 1.5, kFastFactor = 0.5, kShrink = 0.8, kGrow = 1.2;
constexpr long kRecentRecords = 20;

void scheduler_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_min_batch_size, c["min_batch_size"]);
  py::setattr(self, s_max_batch_size, c["max_batch_size"]);
  py::setattr(self, s_target_latency_ms, c["target_latency_ms"]);
  py::setattr(self, s_learning_rate, c["learning_rate"]);
  py::setattr(self, s_history_size, c["history_size"]);
  py::setattr(self, s_current_batch_size, c["min_batch_size"]);
  py::setattr(self, s_history, deque(py::arg("maxlen") = c["history_size"]));
  py::setattr(self, s_total_batches, py::int_(0));
  py::setattr(self, s_total_circuits, py::int_(0));
  py::setattr(self, s_total_time_ms, py::float_(0.0));
}

// The arithmetic mean of one key over the records, summed in record order.
double mean_of(py::handle records, py::handle key) {
  double sum = 0.0;
  Py_ssize_t n = 0;
  for (py::handle record : records) {
    sum += kv::as_f64(py::reinterpret_borrow<py::object>(record)[key]);
    ++n;
  }
  return sum / static_cast<double>(n);
}

py::object base_size(py::handle self, py::object queue_depth) {
  py::object minimum = py::getattr(self, s_min_batch_size);
  if (kv::equal(queue_depth, py::int_(0))) return minimum;
  if (kv::compare(queue_depth, py::int_(kQueueSmall), Py_LT))
    return kv::smaller(queue_depth, minimum * py::int_(2));
  py::object maximum = py::getattr(self, s_max_batch_size);
  if (kv::compare(queue_depth, py::int_(kQueueMedium), Py_LT))
    return kv::smaller(queue_depth, kv::floor_divide(maximum, py::int_(2)));
  return kv::smaller(queue_depth, maximum);
}

py::object get_batch_size(kv::Call& c) {
  py::object self = c.self();
  py::object size = base_size(self, c["queue_depth"]);
  py::object complexity = c["circuit_complexity"];
  if (!complexity.is_none()) {
    double factor = std::exp(-kv::as_f64(complexity) / 100);
    size = truncate(kv::as_f64(size) * factor);
  }
  py::object history = py::getattr(self, s_history);
  if (static_cast<size_t>(py::len(history)) > kFeedbackAfter) {
    double average = mean_of(history, s_latency_ms);
    double target = real(self, s_target_latency_ms);
    // both strict, and a NaN mean passes neither
    if (average > kSlowFactor * target) size = truncate(kv::as_f64(size) * kShrink);
    else if (average < kFastFactor * target) size = truncate(kv::as_f64(size) * kGrow);
  }
  py::object minimum = py::getattr(self, s_min_batch_size);
  py::object batch = kv::larger(minimum, kv::smaller(py::getattr(self, s_max_batch_size), size));
  double rate = real(self, s_learning_rate);
  double keep = 1 - rate;
  double kept = keep * real(self, s_current_batch_size);
  double moved = rate * kv::as_f64(batch);
  py::object current = truncate(kept + moved);
  py::setattr(self, s_current_batch_size, current);
  return kv::larger(minimum, current);
}

void record_execution(kv::Call& c) {
  py::object self = c.self();
  py::object batch = c["batch_size"], latency = c["latency_ms"];
  // by the host: a latency of 0 raises its ZeroDivisionError before anything is recorded
  py::object throughput = batch / (latency / py::int_(1000));
  py::dict record;
  record["batch_size"] = batch;
  record["latency_ms"] = latency;
  record["circuit_complexity"] = c["circuit_complexity"];
  record["timestamp"] = py::float_(kv::host_time());
  record[s_throughput] = throughput;
  kv::append(py::getattr(self, s_history), record);
  py::setattr(self, s_total_batches, py::getattr(self, s_total_batches) + py::int_(1));
  py::setattr(self, s_total_circuits, py::getattr(self, s_total_circuits) + batch);
  py::setattr(self, s_total_time_ms, py::getattr(self, s_total_time_ms) + latency);
}

py::object stats(kv::Call& c) {
  py::object self = c.self();
  py::object history = py::getattr(self, s_history);
  py::dict out;
  if (py::len(history) == 0) {
    out["total_batches"] = py::int_(0);
    out["total_circuits"] = py::int_(0);
    out["avg_throughput"] = py::int_(0);
    out["current_batch_size"] = py::getattr(self, s_current_batch_size);
    return out;
  }
  py::object recent = kv::slice(py::list(history), py::int_(-kRecentRecords), {});
  py::object circuits = py::getattr(self, s_total_circuits), time_ms = py::getattr(self, s_total_time_ms);
  py::object seconds = time_ms / py::int_(1000);
  out["total_batches"] = py::getattr(self, s_total_batches);
  out["total_circuits"] = circuits;
  out["total_time_sec"] = seconds;
  out["avg_throughput"] =
      kv::compare(time_ms, py::int_(0), Py_GT) ? py::object(circuits / seconds) : py::object(py::int_(0));
  out["current_batch_size"] = py::getattr(self, s_current_batch_size);
  out["recent_avg_latency_ms"] = py::float_(mean_of(recent, s_latency_ms));
  out["recent_avg_throughput"] = py::float_(mean_of(recent, s_throughput));
  out["history_size"] = py::int_(py::len(history));
  return out;
}

void reset(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_current_batch_size, py::getattr(self, s_min_batch_size));
  py::getattr(self, s_history).attr("clear")();
  py::setattr(self, s_total_batches, py::int_(0));
  py::setattr(self, s_total_circuits, py::int_(0));
  py::setattr(self, s_total_time_ms, py::float_(0.0));
}

void define_AdaptiveBatchScheduler(kv::Module& mod) {
  mod.class_("AdaptiveBatchScheduler")
      .doc("Recommends batch sizes from the queue depth, an optional complexity score and the mean recorded\n"
           "latency against a target, clamped to [min_batch_size, max_batch_size] and smoothed by\n"
           "learning_rate. history is a deque of the last history_size execution records.")
      .def("__init__(self, min_batch_size: int = 1, max_batch_size: int = 100, target_latency_ms: float = 100.0, "
           "learning_rate: float = 0.1, history_size: int = 100)",
           scheduler_init)
      .def("get_batch_size(self, queue_depth: int, circuit_complexity: Optional[float] = None)", get_batch_size,
           "The recommended batch size; updates current_batch_size.")
      .def("record_execution(self, batch_size: int, latency_ms: float, circuit_complexity: Optional[float] = None)",
           record_execution, "Record a batch that ran: its size, latency in milliseconds and complexity.")
      .def("stats(self)", stats, "Totals, throughput, the current size and means over the last 20 records.")
      .def("reset(self)", reset, "Back to the state after construction; the settings stay.")
      .build();
}

// ---------------------------------------------------------------- CircuitComplexityEstimator

constexpr std::pair<const char*, int> kGateCosts[] = {
    {"X", 1}, {"Y", 1}, {"Z", 1}, {"H", 1}, {"RX", 2}, {"RY", 2}, {"RZ", 2},
    {"CNOT", 10}, {"CZ", 10}, {"SWAP", 15}, {"TOFFOLI", 50}};
constexpr int kUnknownGateCost = 5;
constexpr double kUnreadable = 50.0;  // the score of a circuit that cannot be read

void estimator_init(kv::Call& c) {
  py::dict costs;
  for (auto [name, cost] : kGateCosts) costs[name] = py::int_(cost);
  py::setattr(c.self(), s_gate_costs, costs);
}

// str(op.gate) up to its first "("
py::str gate_name(py::handle op) {
  const std::string text = kv::str(py::getattr(op, s_gate));
  return kv::text(std::string_view(text).substr(0, text.find('(')));
}

py::object score(py::handle self, py::handle circuit) {
  Py_ssize_t n_qubits = py::len(circuit.attr("all_qubits")());
  py::object weighted = py::int_(0);
  py::object unknown = py::int_(kUnknownGateCost);
  for (py::handle moment : circuit)
    for (py::handle op : moment) {
      // gate_costs is read for every operation: a table replaced meanwhile is the one used
      py::object cost = py::getattr(self, s_gate_costs).attr("get")(gate_name(op), unknown);
      weighted = weighted + cost;
    }
  return weighted * py::float_(std::log2(static_cast<double>(n_qubits) + 1));
}

py::object estimate(kv::Call& c) {
  try {
    return score(c.self(), c["circuit"]);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;  // interrupts and exits pass
  }
  return py::float_(kUnreadable);
}

void define_CircuitComplexityEstimator(kv::Module& mod) {
  mod.class_("CircuitComplexityEstimator")
      .doc("Scores a Cirq-style circuit: the sum of gate_costs over its operations (5 for a gate not in the\n"
           "table) times log2(qubits + 1). A circuit that cannot be read scores 50.0, which a genuine\n"
           "score can equal.")
      .def("__init__(self)", estimator_init)
      .def("estimate(self, circuit)", estimate, "The complexity score of the circuit.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Adaptive batch sizing: AdaptiveBatchScheduler and CircuitComplexityEstimator.");
  deque = kv::import("collections").attr("deque");
  define_AdaptiveBatchScheduler(mod);
  define_CircuitComplexityEstimator(mod);
}
