// korvid.ml.ruskenpel: the training performance tracker. One record per batch and per closed epoch,
// running totals, a statistics summary, three JSON logs rewritten in a directory every
// save_interval batches and at every closed epoch, and analyses of speed-up, convergence and
// bottlenecks over the records.
//
// The logs are the host's own JSON text (json.dumps(..., indent=2)), made one record at a time. A
// record's text is kept while the record and its field values stay the same objects, so a save,
// which rewrites every record, renders only the new or changed ones. Each file is written beside
// its final name and moved over it only when complete, so a failed save leaves the last good log.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/kv.h"
#include "kv/files.h"
#include "korvid/common/reductions.h"

// Load-time imports: none of Korvid's modules (dataclasses, json, os, pathlib, time, weakref).

namespace {

namespace reductions = korvid::reductions;

kv::Logger logger;
kv::Kept path_class;    // pathlib.Path
kv::Kept asdict;        // dataclasses.asdict
kv::Kept json_encoder;  // json.JSONEncoder(indent=2): what json.dumps(obj, indent=2) uses
kv::Kept weak_ref;      // weakref.ref
kv::Kept batch_record;  // BatchMetrics
kv::Kept epoch_record;  // EpochMetrics


// The two records' fields, in order: also the key order of their log files.
struct Field {
  const char* name;
  const char* type;
  bool optional;  // defaults to None
};
constexpr Field kBatchFields[] = {
    {"batch_idx", "int", false},
    {"epoch", "int", false},
    {"loss", "float", false},
    {"gradient_norm", "float", false},
    {"n_circuits", "int", false},
    {"time_ms", "float", false},
    {"learning_rate", "float", false},
    {"timestamp", "float", false},
    {"cache_hit_rate", "Optional[float]", true},
    {"method_used", "Optional[str]", true},
    {"param_variance", "Optional[float]", true}};
constexpr Field kEpochFields[] = {
    {"epoch", "int", false},
    {"avg_loss", "float", false},
    {"min_loss", "float", false},
    {"max_loss", "float", false},
    {"total_time_ms", "float", false},
    {"total_circuits", "int", false},
    {"avg_gradient_norm", "float", false},
    {"timestamp", "float", false},
    {"cache_hit_rate", "Optional[float]", true}};

// The field names of the two records, interned: every save and every statistics call reads them
// from each record.
kv::Kept batch_names[std::size(kBatchFields)];
kv::Kept epoch_names[std::size(kEpochFields)];
// positions in the tables above
enum BatchField { kLoss = 2, kGradientNorm = 3, kCircuits = 4, kTime = 5, kHitRate = 8 };
enum EpochField { kAvgLoss = 1, kTotalTime = 4 };

// A snapshot of a record list, so the walks below see a fixed sequence.
py::list records_of(py::handle self, const char* name) {
  // list(x): py::list would hand back a list itself
  return kv::list_of(self.attr(name));
}

std::vector<double> numbers(const py::list& records, const kv::Kept& name) {
  std::vector<double> out;
  out.reserve(py::len(records));
  for (py::handle record : kv::each(records)) out.push_back(reductions::real_of(py::getattr(record, name).ptr()));
  return out;
}

// The hit rates of the records that have one.
std::vector<double> hit_rates(const py::list& records) {
  std::vector<double> out;
  for (py::handle record : kv::each(records)) {
    py::object rate = py::getattr(record, batch_names[kHitRate]);
    if (!rate.is_none()) out.push_back(reductions::real_of(rate.ptr()));
  }
  return out;
}

// Left to right, as the host's sum() and the running totals add.
double running_sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// ---------------------------------------------------------------- BatchMetrics, EpochMetrics

// A record class from its field table; its field names are interned into `names`.
template <size_t N>
py::object record_class(kv::Module& mod, const char* name, const char* doc, const Field (&fields)[N],
                        kv::Kept (&names)[N]) {
  kv::ClassDef cls = mod.record(name);
  cls.doc(doc);
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].optional)
      cls.field(fields[i].name, fields[i].type, py::none());
    else
      cls.field(fields[i].name, fields[i].type);
    names[i] = kv::interned(fields[i].name);
  }
  return cls.build();
}

void define_BatchMetrics(kv::Module& mod) {
  batch_record = record_class(mod, "BatchMetrics", "Metrics for a single batch", kBatchFields, batch_names);
}

void define_EpochMetrics(kv::Module& mod) {
  epoch_record = record_class(mod, "EpochMetrics", "Metrics for a full epoch", kEpochFields, epoch_names);
}

// ---------------------------------------------------------------- the log files

// json.dumps(obj, indent=2); nested, the same text one level deeper, as an element of an array.
std::string json_text(py::handle obj, bool nested) {
  py::object text = json_encoder.attr("encode")(obj);
  Py_ssize_t size = 0;
  const char* ascii = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // ASCII: non-ASCII comes escaped
  if (!ascii) throw py::error_already_set();
  if (!nested) return std::string(ascii, static_cast<size_t>(size));
  std::string out = "  ";
  out.reserve(static_cast<size_t>(size) + static_cast<size_t>(size) / 4);
  for (Py_ssize_t i = 0; i < size; ++i) {
    out += ascii[i];
    if (ascii[i] == '\n') out += "  ";  // strings hold no raw line breaks: JSON escapes them
  }
  return out;
}

// One record's text and what it was made from. Values of these kinds never change in place, so
// while the record holds the very same values the text stands.
struct RecordText {
  py::object record;
  std::vector<py::object> values;
  std::string text;
};
using RecordTexts = std::vector<RecordText>;

// exact kinds: a subclass may print otherwise
bool fixed_value(PyObject* v) {
  return v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || py::isinstance<py::bool_>(v) ||
         PyUnicode_CheckExact(v);
}

struct RecordKind {
  const kv::Kept& cls;
  const kv::Kept* names;
  size_t count;
};

constexpr size_t kMostFields = std::size(kBatchFields);

// The text of a record, from `kept` when it still stands. Records of another class, or holding
// values of other kinds, go through dataclasses.asdict as the host would write them, each time.
const std::string& record_text(py::handle record, const RecordKind& kind, RecordText& kept, std::string& scratch) {
  if (Py_TYPE(record.ptr()) != reinterpret_cast<PyTypeObject*>(kind.cls.ptr())) {
    kept = RecordText{};
    return scratch = json_text(asdict(record), true);
  }
  // This walk runs for every record at every save: the values are held on the stack.
  py::object values[kMostFields];
  bool same = kept.record.ptr() == record.ptr();
  for (size_t i = 0; i < kind.count; ++i) {
    values[i] = py::getattr(record, kind.names[i]);
    same = same && values[i].ptr() == kept.values[i].ptr();
  }
  if (same) return kept.text;
  if (!std::all_of(values, values + kind.count, [](const py::object& v) { return fixed_value(v.ptr()); })) {
    kept = RecordText{};
    return scratch = json_text(asdict(record), true);
  }
  py::dict object;
  for (size_t i = 0; i < kind.count; ++i) object[kind.names[i]] = values[i];
  kept.text = json_text(object, true);
  kept.record = py::reinterpret_borrow<py::object>(record);
  kept.values.assign(values, values + kind.count);
  return kept.text;
}

// A JSON array of the records, one object per record with its fields in order, made in `out`
// (kept from save to save, so a long log is not allocated afresh each time).
const std::string& records_json(const py::list& records, const RecordKind& kind, RecordTexts& kept,
                                std::string& out) {
  size_t n = py::len(records);
  kept.resize(n);
  out.clear();
  if (n == 0) return out += "[]";
  out += "[\n";
  std::string scratch;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    out += record_text(PyList_GET_ITEM(records.ptr(), i), kind, kept[i], scratch);
  }
  return out += "\n]";
}

// What a tracker's last save rendered, forgotten with the tracker.
struct SavedTexts {
  py::object watch;  // weakref to the tracker, whose callback drops this entry
  RecordTexts batches;
  RecordTexts epochs;
  std::string text;  // the file being written
  bool busy = false;  // a save is under way (on another thread, or re-entered from a record's code)
};

class Busy {
 public:
  explicit Busy(SavedTexts& texts) : texts_(texts) { texts_.busy = true; }
  ~Busy() { texts_.busy = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  SavedTexts& texts_;
};

std::unordered_map<PyObject*, SavedTexts>& saved_texts() {
  static auto* texts = new std::unordered_map<PyObject*, SavedTexts>;  // outlives the interpreter
  return *texts;
}

// The tracker's kept texts; a tracker that takes no weak reference gets fresh ones at each save.
SavedTexts& texts_of(py::handle self, SavedTexts& fresh) {
  auto& all = saved_texts();
  if (auto it = all.find(self.ptr()); it != all.end()) return it->second;
  PyObject* key = self.ptr();
  py::object forget = kv::function(kv::kModuleName, "forget(ref)", [key](kv::Call&) { saved_texts().erase(key); });
  py::object watch;
  try {
    watch = kv::call(weak_ref, self, forget);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return fresh;
  }
  SavedTexts& texts = all[key];
  texts.watch = std::move(watch);
  return texts;
}



constexpr const char* kSaved = "Saved metrics to {}";
constexpr const char* kSaveFailed = "Error saving metrics: {}";

void save_metrics(py::handle self) {
  py::object log_dir = self.attr("log_dir");
  if (log_dir.is_none()) return;
  try {
    SavedTexts fresh;
    SavedTexts* texts = &texts_of(self, fresh);
    if (texts->busy) texts = &fresh;  // the save under way keeps its own
    SavedTexts& kept = *texts;
    Busy saving(kept);
    std::string dir = kv::fs_path(log_dir);
    RecordKind batches{batch_record, batch_names, std::size(batch_names)};
    RecordKind epochs{epoch_record, epoch_names, std::size(epoch_names)};
    kv::replace_file(dir, "batch_metrics.json",
                 records_json(records_of(self, "batch_metrics"), batches, kept.batches, kept.text));
    kv::replace_file(dir, "epoch_metrics.json",
                 records_json(records_of(self, "epoch_metrics"), epochs, kept.epochs, kept.text));
    kv::replace_file(dir, "statistics.json", json_text(self.attr("get_statistics")(), false));
    logger.debug(kv::sformat(kSaved, log_dir));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kSaveFailed, kv::text(kv::error_text(e))));
  }
}

// ---------------------------------------------------------------- PerformanceTracker

constexpr const char* kZeroInterval = "save_interval must not be 0: saves come every |save_interval| batches";
constexpr const char* kSavingTo = "Performance metrics will be saved to: {}";
constexpr const char* kBatchLine = "Batch {} epoch {}: loss={:.4f}, ||\u2207||={:.4f}, circuits={}, time={:.2f}ms";
constexpr const char* kNoBatches = "No batches recorded for epoch {}";
constexpr const char* kEpochLine = "Epoch {} completed: avg_loss={:.4f}, time={:.2f}s, circuits={}";
constexpr const char* kReset = "Reset performance tracker";
constexpr const char* kTrackerRepr = "PerformanceTracker(batches={}, epochs={}, circuits={}, time={:.1f}s)";

void refuse_zero_interval(py::handle interval) {
  if (kv::equal(interval, py::int_(0))) kv::value_error(kZeroInterval);
}

void tracker_init(kv::Call& c) {
  py::object self = c.self();
  py::object interval = c["save_interval"];
  // a periodic save every 0 batches would divide by zero after each record is stored
  refuse_zero_interval(interval);
  py::object log_dir = c["log_dir"];
  py::object dir = log_dir.is_none() || py::len(log_dir) == 0 ? py::none() : path_class(log_dir);
  self.attr("log_dir") = dir;
  self.attr("save_interval") = interval;
  self.attr("batch_metrics") = py::list();
  self.attr("epoch_metrics") = py::list();
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
  self.attr("start_time") = py::float_(kv::host_time());
  self.attr("current_epoch_batches") = py::list();
  if (dir.is_none()) return;
  dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  logger.info(kv::sformat(kSavingTo, dir));
}

// A float argument: any real number, refused with the host's own conversion error.
py::object real_argument(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);  // a subclass is converted
  return py::float_(reductions::real_of(value.ptr()));
}

// Whether the record about to become the count-th is due for a periodic save; asked before the
// record is stored, so an interval set to 0 (or to no number) afterwards changes nothing.
bool save_due(py::handle self, size_t count) {
  py::object interval = self.attr("save_interval");
  refuse_zero_interval(interval);
  py::object rest = kv::remainder(py::int_(count), interval);
  return kv::equal(rest, py::int_(0));
}

void log_batch(kv::Call& c) {
  py::object self = c.self();
  py::object loss = real_argument(c["loss"]);
  py::object gradient_norm = real_argument(c["gradient_norm"]);
  py::object time_ms = real_argument(c["time_ms"]);
  py::object learning_rate = real_argument(c["learning_rate"]);
  py::object cache_stats = c["cache_stats"];
  py::object hit_rate = py::none();
  if (!cache_stats.is_none() && PyDict_GET_SIZE(cache_stats.ptr()) > 0) {
    py::object found = kv::get_or(cache_stats, "hit_rate");
    if (found) hit_rate = found;
  }
  py::object batches = self.attr("batch_metrics");
  bool due = save_due(self, py::len(batches) + 1);
  py::object record = batch_record(c["batch_idx"], c["epoch"], loss, gradient_norm, c["n_circuits"], time_ms,
                                   learning_rate, py::float_(kv::host_time()), hit_rate, c["method_used"]);
  kv::append(batches, record);
  kv::append(self.attr("current_epoch_batches"), record);
  self.attr("total_circuits_executed") = py::object(self.attr("total_circuits_executed")) + c["n_circuits"];
  self.attr("total_time_ms") = py::object(self.attr("total_time_ms")) + time_ms;
  if (due) self.attr("_save_metrics")();
  if (logger.debugging())
    logger.debug(kv::sformat(kBatchLine, c["batch_idx"], c["epoch"], loss, gradient_norm, c["n_circuits"], time_ms));
}

void log_epoch(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = c["epoch"];
  py::object current = self.attr("current_epoch_batches");
  py::list batches = kv::list_of(current);
  if (py::len(batches) == 0) {
    logger.warning(kv::sformat(kNoBatches, epoch));
    return;
  }
  std::vector<double> losses = numbers(batches, batch_names[kLoss]);
  std::vector<double> gradient_norms = numbers(batches, batch_names[kGradientNorm]);
  double total_time_ms = running_sum(numbers(batches, batch_names[kTime]));
  py::object total_circuits = py::int_(0);
  for (py::handle record : kv::each(batches)) total_circuits = total_circuits + py::getattr(record, batch_names[kCircuits]);
  std::vector<double> rates = hit_rates(batches);
  py::object hit_rate = rates.empty() ? py::object(py::none()) : py::float_(reductions::mean(rates));
  py::object record = epoch_record(epoch, reductions::mean(losses), reductions::minimum(losses),
                                   reductions::maximum(losses), total_time_ms, total_circuits,
                                   reductions::mean(gradient_norms), py::float_(kv::host_time()), hit_rate);
  kv::append(self.attr("epoch_metrics"), record);
  logger.info(kv::sformat(kEpochLine, epoch, record.attr("avg_loss"), total_time_ms / 1000.0, total_circuits));
  current.attr("clear")();
  self.attr("_save_metrics")();
}

py::object statistics(py::handle self) {
  py::list batches = records_of(self, "batch_metrics");
  py::dict stats;
  size_t n = py::len(batches);
  if (n == 0) return stats;
  std::vector<double> losses = numbers(batches, batch_names[kLoss]);
  std::vector<double> times = numbers(batches, batch_names[kTime]);
  std::vector<double> circuits = numbers(batches, batch_names[kCircuits]);
  std::vector<double> rates = hit_rates(batches);
  py::object total_circuits = self.attr("total_circuits_executed");
  py::object total_time = self.attr("total_time_ms");
  py::object runtime = py::float_(kv::host_time()) - self.attr("start_time");
  py::int_ zero(0);
  stats["total_batches"] = py::int_(n);
  stats["total_epochs"] = py::int_(py::len(self.attr("epoch_metrics")));
  stats["total_circuits"] = total_circuits;
  stats["total_time_ms"] = total_time;
  stats["total_runtime_s"] = runtime;
  stats["final_loss"] = py::getattr(batches[n - 1], batch_names[kLoss]);
  stats["min_loss"] = py::float_(reductions::minimum(losses));
  stats["max_loss"] = py::float_(reductions::maximum(losses));
  stats["avg_loss"] = py::float_(reductions::mean(losses));
  stats["avg_batch_time_ms"] = py::float_(reductions::mean(times));
  stats["total_batch_time_s"] = py::float_(running_sum(times) / 1000.0);
  stats["avg_circuits_per_batch"] = py::float_(reductions::mean(circuits));
  stats["circuits_per_second"] = kv::compare(runtime, zero, Py_GT) ? total_circuits / runtime : zero;
  stats["ms_per_circuit"] = kv::compare(total_circuits, zero, Py_GT) ? total_time / total_circuits : zero;
  if (!rates.empty()) stats["avg_cache_hit_rate"] = py::float_(reductions::mean(rates));
  return stats;
}

void reset(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"batch_metrics", "epoch_metrics", "current_epoch_batches"})
    self.attr(name).attr("clear")();
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
  self.attr("start_time") = py::float_(kv::host_time());
  logger.info(kReset);
}

py::object tracker_repr(kv::Call& c) {
  py::object stats = c.self().attr("get_statistics")();
  auto read = [&stats](const char* key) -> py::object {
    py::object v = kv::get_or(stats, key);
    return v ? v : py::int_(0);
  };
  return kv::text(kv::sformat(kTrackerRepr, read("total_batches"), read("total_epochs"), read("total_circuits"),
                             read("total_runtime_s")));
}

// ---------------------------------------------------------------- analysis

// Divisions here follow floating point: no circuits give an infinite factor, no time a NaN speed-up.
py::object estimate_speedup(kv::Call& c) {
  py::list batches = records_of(c.self(), "batch_metrics");
  py::dict estimate;
  if (py::len(batches) == 0) return estimate;
  py::object baseline = c["baseline_circuits_per_batch"];
  double base = reductions::real_of(baseline.ptr());
  double circuits = reductions::mean(numbers(batches, batch_names[kCircuits]));
  double reduction = base / circuits;
  double time = reductions::mean(numbers(batches, batch_names[kTime]));
  double baseline_time = time * reduction;
  estimate["circuit_reduction_factor"] = py::float_(reduction);
  estimate["estimated_time_speedup"] = py::float_(baseline_time / time);
  estimate["avg_circuits_actual"] = py::float_(circuits);
  estimate["avg_circuits_baseline"] = baseline;
  estimate["circuits_saved_per_batch"] = py::float_(base - circuits);
  return estimate;
}

py::list values_of(const py::list& records, const kv::Kept& name) {
  py::list out;
  for (py::handle record : kv::each(records)) out.append(py::getattr(record, name));
  return out;
}

py::object convergence_data(kv::Call& c) {
  py::list batches = records_of(c.self(), "batch_metrics");
  py::list epochs = records_of(c.self(), "epoch_metrics");
  py::dict data;
  data["batch_losses"] = values_of(batches, batch_names[kLoss]);
  data["batch_times"] = values_of(batches, batch_names[kTime]);
  data["batch_circuits"] = values_of(batches, batch_names[kCircuits]);
  data["gradient_norms"] = values_of(batches, batch_names[kGradientNorm]);
  data["epoch_avg_losses"] = values_of(epochs, epoch_names[kAvgLoss]);
  data["epoch_times"] = values_of(epochs, epoch_names[kTotalTime]);
  return data;
}

constexpr size_t kSlowest = 5;

py::object identify_bottlenecks(kv::Call& c) {
  py::list batches = records_of(c.self(), "batch_metrics");
  py::dict report;
  size_t n = py::len(batches);
  if (n == 0) return report;
  std::vector<double> times = numbers(batches, batch_names[kTime]);
  std::vector<py::object> efficiency(n);  // the record's time per circuit; the integer 0 without circuits
  std::vector<double> per_circuit(n);
  py::int_ zero(0);
  for (size_t i = 0; i < n; ++i) {
    py::object circuits = py::getattr(batches[i], batch_names[kCircuits]);
    bool any = kv::compare(circuits, zero, Py_GT);
    per_circuit[i] = any ? times[i] / reductions::real_of(circuits.ptr()) : 0.0;
    efficiency[i] = any ? py::float_(per_circuit[i]) : py::object(zero);
  }
  // Slowest first, equal times in record order; a NaN time, which compares with nothing, ranks
  // above every number so that it is shown.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&times](size_t a, size_t b) {
    bool nan_a = std::isnan(times[a]), nan_b = std::isnan(times[b]);
    if (nan_a || nan_b) return nan_a && !nan_b;
    return times[a] > times[b];
  });
  py::list slowest;
  for (size_t k = 0; k < std::min(n, kSlowest); ++k) {
    size_t i = order[k];
    py::dict entry;
    entry["batch_idx"] = py::int_(i);
    entry["time_ms"] = py::getattr(batches[i], batch_names[kTime]);
    entry["circuits"] = py::getattr(batches[i], batch_names[kCircuits]);
    entry["efficiency_ms_per_circuit"] = efficiency[i];
    slowest.append(entry);
  }
  report["slowest_batches"] = slowest;
  report["avg_ms_per_circuit"] = py::float_(reductions::mean(per_circuit));
  report["max_ms_per_circuit"] = py::float_(reductions::maximum(per_circuit));
  report["min_ms_per_circuit"] = py::float_(reductions::minimum(per_circuit));
  return report;
}

void define_PerformanceTracker(kv::Module& mod) {
  mod.class_("PerformanceTracker")
      .doc("Records the figures of a training run: one record per batch and per closed epoch, running\n"
           "totals, statistics, and the JSON logs batch_metrics.json, epoch_metrics.json and\n"
           "statistics.json in log_dir, rewritten every save_interval batches and at every closed epoch.")
      .def("__init__(self, log_dir: Optional[str] = None, save_interval: int = 10)", tracker_init)
      .def("log_batch(self, batch_idx: int, epoch: int, loss, gradient_norm, n_circuits: int, time_ms, "
           "learning_rate, cache_stats: Optional[dict] = None, method_used: Optional[str] = None)",
           log_batch,
           "Record one batch (loss, gradient_norm, time_ms and learning_rate are floats); cache_stats\n"
           "gives the hit rate under 'hit_rate'. Saves when the record count reaches a multiple of\n"
           "save_interval.")
      .def("log_epoch(self, epoch: int)", log_epoch,
           "Close the current epoch: one record from the batches logged since the last one, then a save.")
      .def("get_statistics(self)", [](kv::Call& c) { return statistics(c.self()); },
           "The statistics of the run so far; {} before the first batch.")
      .def("_save_metrics(self)", [](kv::Call& c) { save_metrics(c.self()); },
           "Write the three log files; a failure is logged, never raised.")
      .def("reset(self)", reset, "Forget every record and total and restart the clock.")
      .def("__repr__(self)", tracker_repr)
      .def("estimate_speedup(self, baseline_circuits_per_batch: int = 96)", estimate_speedup,
           "How many fewer circuits per batch than the baseline were run, and the time that saves.")
      .def("get_convergence_data(self)", convergence_data, "The batch and epoch series for convergence plots.")
      .def("identify_bottlenecks(self)", identify_bottlenecks,
           "The five slowest batches and the time per circuit over all batches.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The training performance tracker: batch and epoch records, statistics, JSON logs and analyses.");
  path_class = kv::import("pathlib").attr("Path");
  asdict = kv::import("dataclasses").attr("asdict");
  json_encoder = kv::import("json").attr("JSONEncoder")(py::arg("indent") = 2);
  weak_ref = kv::import("weakref").attr("ref");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_BatchMetrics(mod);
  define_EpochMetrics(mod);
  define_PerformanceTracker(mod);
}
