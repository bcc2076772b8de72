// korvid.storage.dunnerel: the schema of one logged metrics row (a basic training row and an extended
// quantum row, both plain dataclasses) and the logger that training code awaits: it builds a row and
// pushes its dictionary into a drop-on-full buffer, and a writer thread puts the rows in a Parquet file.
//
// The logging coroutines never wait on anything: a row costs one record, one dictionary and one
// non-blocking push.
#include <array>

#include "kv/kv.h"
#include "kv/records.h"

// Load-time imports: korvid.storage.cobbleran (AsyncBuffer), korvid.storage.rimbolet (AsyncMetricsWriter).

namespace {

// These handles are empty until the module body at the end has run. The two record classes are
// filled later than the rest, by their define functions, because each exists only once its build()
// returns.
kv::Kept async_buffer;        // AsyncBuffer
kv::Kept metrics_writer;      // AsyncMetricsWriter
kv::Kept training_metrics;    // TrainingMetrics
kv::Kept quantum_metrics;     // QuantumMetrics
kv::Kept asdict;              // dataclasses.asdict
kv::Kept path_cls;            // pathlib.Path

// The three names push_row looks up for each logged row.
kv::Name s_to_dict{"to_dict"};
kv::Name s_push{"push"};
kv::Name s_buffer{"buffer"};

// ---------------------------------------------------------------- records

using Default = kv::Setting::Default;

// Both records take these defaults. log_epoch also falls back on the backend name, so a summary
// without one reads like a step row without one.
constexpr int kDefaultShots = 1024;
constexpr const char* kDefaultBackend = "simulator";

// The order here is the order of the keys in to_dict(). The required fields must stay in front,
// since a dataclass refuses a field without a default after one that has one. A text default sits
// in the fourth place and a numeric one in the fifth, hence the nullptr in the numeric rows.
constexpr kv::Setting kTrainingFields[] = {
    {"epoch", "int", Default::Required},
    {"step", "int", Default::Required},
    {"timestamp", "float", Default::Required},
    {"train_loss", "float", Default::Required},
    {"val_loss", "Optional[float]", Default::None},
    {"grad_norm", "float", Default::Real, nullptr, 0.0},
    {"grad_max", "float", Default::Real, nullptr, 0.0},
    {"grad_min", "float", Default::Real, nullptr, 0.0},
    {"circuit_execution_time_ms", "float", Default::Real, nullptr, 0.0},
    {"circuits_executed", "int", Default::Integer, nullptr, 0},
    {"qubits_used", "int", Default::Integer, nullptr, 0},
    {"shots_per_circuit", "int", Default::Integer, nullptr, kDefaultShots},
    {"backend", "str", Default::Text, kDefaultBackend},
    {"queue_time_ms", "Optional[float]", Default::None},
    {"cost_usd", "Optional[float]", Default::None},
    {"credits_used", "Optional[float]", Default::None},
    {"batch_time_ms", "float", Default::Real, nullptr, 0.0},
    {"throughput_samples_per_sec", "float", Default::Real, nullptr, 0.0},
};

// Every name in kTrainingFields occurs here too, though in another order, and to_training_metrics
// depends on that: renaming a shared field here makes its attribute lookup fail. cost_usd starts
// as None and estimated_cost_usd as 0.0, so an unset actual cost can be told from a figure.
constexpr kv::Setting kQuantumFields[] = {
    {"epoch", "int", Default::Required},
    {"step", "int", Default::Required},
    {"timestamp", "float", Default::Required},
    {"train_loss", "float", Default::Required},
    {"val_loss", "Optional[float]", Default::None},
    {"grad_norm", "float", Default::Real, nullptr, 0.0},
    {"gradient_variance", "float", Default::Real, nullptr, 0.0},
    {"gradient_snr", "float", Default::Real, nullptr, 0.0},
    {"circuit_depth", "int", Default::Integer, nullptr, 0},
    {"entangling_gates", "int", Default::Integer, nullptr, 0},
    {"measurement_bases_used", "int", Default::Integer, nullptr, 1},
    {"shots_per_circuit", "int", Default::Integer, nullptr, kDefaultShots},
    {"expressibility_score", "Optional[float]", Default::None},
    {"entanglement_entropy", "Optional[float]", Default::None},
    {"circuit_execution_time_ms", "float", Default::Real, nullptr, 0.0},
    {"measurement_efficiency", "float", Default::Real, nullptr, 1.0},
    {"cache_hit_rate", "float", Default::Real, nullptr, 0.0},
    {"shots_used", "int", Default::Integer, nullptr, 0},
    {"estimated_cost_usd", "float", Default::Real, nullptr, 0.0},
    {"circuits_executed", "int", Default::Integer, nullptr, 0},
    {"qubits_used", "int", Default::Integer, nullptr, 0},
    {"backend", "str", Default::Text, kDefaultBackend},
    {"queue_time_ms", "Optional[float]", Default::None},
    {"grad_max", "float", Default::Real, nullptr, 0.0},
    {"grad_min", "float", Default::Real, nullptr, 0.0},
    {"cost_usd", "Optional[float]", Default::None},
    {"credits_used", "Optional[float]", Default::None},
    {"batch_time_ms", "float", Default::Real, nullptr, 0.0},
    {"throughput_samples_per_sec", "float", Default::Real, nullptr, 0.0},
};

// The field names of each record, interned once, in field order.
template <size_t N>
using FieldNames = std::array<kv::Kept, N>;
// The sizes come from the tables, so a field added there needs no change here.
FieldNames<std::size(kTrainingFields)> training_names;
FieldNames<std::size(kQuantumFields)> quantum_names;

// N is deduced from both arguments, so pairing a table with the array of the other record (18
// names against 29) does not compile.
template <size_t N>
void intern_names(FieldNames<N>& into, const kv::Setting (&fields)[N]) {
  for (size_t i = 0; i < N; ++i) into[i] = kv::interned(fields[i].name);
}

// Values the host's deep copy hands back as they are: it goes by exact type.
bool copies_as_itself(PyObject* v) {
  // Exact checks matter because a subclass may copy differently: a numpy.float64 is a float
  // subclass, fails here and sends its row to asdict. bool needs its own test, since
  // PyLong_CheckExact turns it down as a subclass of int.
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
         py::isinstance<py::bool_>(v);
}

// dataclasses.asdict(self). A row of plain numbers and text, the usual case, is read field by field:
// its deep copy would give the same values, at ten times the cost.
template <size_t N>
py::object record_to_dict(py::handle self, py::handle cls, const FieldNames<N>& names) {
  // Only the class itself takes the short way. A subclass may have added fields that `names` does
  // not list, and they would be missing from the row.
  if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) {
    py::dict row;
    bool plain = true;
    for (const kv::Kept& name : names) {
      py::object value = py::getattr(self, name);
      if (!copies_as_itself(value.ptr())) {
        // One value that needs a real copy, such as a list, gives up the whole attempt. The partly
        // filled dictionary is discarded and asdict starts again from the first field.
        plain = false;
        break;
      }
      // Dictionaries keep insertion order, so walking `names` gives the same key order as asdict.
      row[name] = value;
    }
    if (plain) return row;
  }
  // asdict also converts nested dataclasses and copies containers, so a list the caller changes
  // later does not change a row already queued.
  return asdict(self);
}

void define_TrainingMetrics(kv::Module& mod) {
  kv::ClassDef cls = mod.record("TrainingMetrics");
  cls.doc("One logged training row: 18 fields, the first four required. Milliseconds in the _ms fields, "
          "seconds since the Unix epoch in `timestamp`, US dollars in `cost_usd`.");
  kv::add_settings(cls, kTrainingFields);
  // The lambda captures nothing and reads the global training_metrics when to_dict() is called. It
  // has to, because the class is not built yet when this method is added.
  cls.def("to_dict(self)", [](kv::Call& c) { return record_to_dict(c.self(), training_metrics, training_names); },
          "A new dictionary of the fields, in field order (values copied as dataclasses.asdict copies them).");
  // The kept class serves three uses: the exact type test in record_to_dict, the rows the logger
  // builds, and the conversion from the extended row.
  training_metrics = cls.build();
}

// The cost a basic row reports: the actual cost when one is set, else the estimate.
py::object reported_cost(py::handle self) {
  py::object cost = self.attr("cost_usd");
  // This is a truth test, so 0.0 counts as not set, like None: a cost_usd of 0.0 beside an
  // estimate of 0.12 reports 0.12.
  return kv::is_true(cost) ? cost : py::object(self.attr("estimated_cost_usd"));
}

// The 18 training fields less cost_usd, which is worked out separately. A field with a default
// that is added to kTrainingFields but not here would silently take that default in converted
// rows.
constexpr const char* kCarriedFields[] = {
    "epoch", "step", "timestamp", "train_loss", "val_loss", "grad_norm", "grad_max", "grad_min",
    "circuit_execution_time_ms", "circuits_executed", "qubits_used", "shots_per_circuit", "backend",
    "queue_time_ms", "credits_used", "batch_time_ms", "throughput_samples_per_sec"};

py::object to_training_metrics(kv::Call& c) {
  py::object self = c.self();
  py::dict fields;
  // Values are gathered by name and passed as keywords, so the different field orders of the two
  // records do not matter.
  for (const char* name : kCarriedFields) fields[name] = self.attr(name);
  fields["cost_usd"] = reported_cost(self);
  return kv::call_unpacked(training_metrics, fields);
}

void define_QuantumMetrics(kv::Module& mod) {
  kv::ClassDef cls = mod.record("QuantumMetrics");
  cls.doc("An extended logged row: 29 fields in an order of their own, adding gradient statistics, circuit "
          "structure, measurement, cache and cost figures. It is not a TrainingMetrics; "
          "to_training_metrics() makes one from it.");
  kv::add_settings(cls, kQuantumFields);
  cls.def("to_dict(self)", [](kv::Call& c) { return record_to_dict(c.self(), quantum_metrics, quantum_names); },
          "A new dictionary of the fields, in field order (values copied as dataclasses.asdict copies them).");
  cls.def("to_training_metrics(self)", to_training_metrics,
          "A TrainingMetrics of the shared fields; its cost_usd is this row's cost_usd when set (true), "
          "else estimated_cost_usd.");
  quantum_metrics = cls.build();
}

// ---------------------------------------------------------------- AsyncMetricsLogger

constexpr const char* kMetricsBufferName = "metrics";
// Worded like the host's own error for a repeated keyword. log_step has to raise it by hand,
// because merging dictionaries lets the later value win without complaint.
const std::string kTimestampTwice =
    std::string(kv::kModuleName) + ".TrainingMetrics() got multiple values for keyword argument 'timestamp'";

// Each list names the arguments of one call by position, so list and call must change together.
// Two names swapped in a row list would put values in the wrong fields unnoticed, as a dataclass
// does not check types.
kv::Keywords kw_buffer{"maxsize", "name"};
kv::Keywords kw_writer{"buffer", "output_path", "flush_interval"};
kv::Keywords kw_step_row{"epoch", "step", "timestamp", "train_loss", "grad_norm"};
kv::Keywords kw_epoch_row{"epoch",    "step",      "timestamp",
                          "train_loss", "val_loss", "grad_norm", "circuit_execution_time_ms",
                          "circuits_executed", "qubits_used", "backend"};

void logger_init(kv::Call& c) {
  py::object self = c.self();
  py::object path = path_cls(c["output_path"]);
  self.attr("output_path") = path;
  // A buffer_size of 0 or less makes the queue unbounded: no row is dropped then, and memory is
  // the only limit.
  py::object buffer = kv::call(async_buffer, kw_buffer, c["buffer_size"], kMetricsBufferName);
  self.attr("buffer") = buffer;
  // The writer gets the same buffer object that push_row fills, and that object is the only link
  // between the logging side and the thread.
  py::object writer = kv::call(metrics_writer, kw_writer, buffer, path, c["flush_interval"]);
  self.attr("writer") = writer;
  // Started last, when the buffer, path and writer are all stored on self, so an error in an
  // earlier step leaves no thread running.
  writer.attr("start")();
}

// The row's dictionary into the buffer; a full buffer drops and counts it, which is no failure here.
void push_row(py::handle self, py::handle row) {
  // The dictionary is made here, in the caller's thread, so the buffer holds a snapshot: setting a
  // field of a TrainingMetrics after logging it does not alter the queued row.
  kv::call_method(py::getattr(self, s_buffer), s_push, kv::call_method(row, s_to_dict));
}

// The call is taken by value, unlike in the plain methods, because a coroutine's frame may outlive
// the caller's arguments and a reference could dangle. The body awaits nothing, so it runs to its
// end without giving way to other tasks.
kv::Coro log_step(kv::Call c) {
  py::dict extra = c.kwargs();
  py::object now = py::float_(kv::host_time());
  py::object row;
  // Without further keywords the row is built directly, sparing a dictionary for each step. Both
  // branches fill the same five fields.
  if (PyDict_GET_SIZE(extra.ptr()) == 0) {
    row = kv::call(training_metrics, kw_step_row, c["epoch"], c["step"], now, c["train_loss"], c["grad_norm"]);
  } else {
    // timestamp is not a parameter of log_step, so a caller's value lands in `extra`, where the
    // update below would overwrite `now`. The other four names are parameters and cannot turn up
    // there.
    if (extra.contains("timestamp")) kv::type_error(kTimestampTwice);
    py::dict fields;
    fields["epoch"] = c["epoch"];
    fields["step"] = c["step"];
    fields["timestamp"] = now;
    fields["train_loss"] = c["train_loss"];
    fields["grad_norm"] = c["grad_norm"];
    // For instance val_loss=0.4 is added beside the five fixed entries. A keyword that is no field
    // of the row makes the constructor raise, and nothing is pushed.
    fields.attr("update")(extra);
    row = kv::call_unpacked(training_metrics, fields);
  }
  push_row(c.self(), row);
  co_return py::none();
}

// metrics.get(key, fallback), the value as it is
py::object entry_or(py::handle metrics, const char* key, py::object fallback) {
  py::object value = kv::get_or(metrics, key);
  // This tests for a null handle, not for Python truth: an entry holding 0 or None is returned as
  // it stands, and only a missing one gives the fallback.
  return value ? value : fallback;
}

kv::Coro log_epoch(kv::Call c) {
  py::object train = c["train_metrics"], val = c["val_metrics"];
  py::object val_loss = py::none();
  // No validation dictionary, an empty one, or one without "loss" all leave None, so a missing
  // validation is not mistaken for a loss of 0.0.
  if (!val.is_none() && py::len(val) > 0) val_loss = entry_or(val, "loss", py::none());
  // Step -1 sets a summary apart from step rows. The fallbacks repeat the record's own defaults,
  // except for train_loss, which is required there and gets 0.0 here. The entry "circuit_time_ms"
  // fills circuit_execution_time_ms. With {"loss": 0.5} and no validation, the row has train_loss
  // 0.5, val_loss None and grad_norm 0.0. Other entries of train_metrics are not read.
  py::object row = kv::call(
      training_metrics, kw_epoch_row, c["epoch"], -1, kv::host_time(), entry_or(train, "loss", py::float_(0.0)),
      val_loss, entry_or(train, "grad_norm", py::float_(0.0)), entry_or(train, "circuit_time_ms", py::float_(0.0)),
      entry_or(train, "circuits_executed", py::int_(0)), entry_or(train, "qubits_used", py::int_(0)),
      entry_or(train, "backend", py::str(kDefaultBackend)));
  push_row(c.self(), row);
  co_return py::none();
}

kv::Coro log_record(kv::Call c) {
  // The row keeps its own keys: a QuantumMetrics is queued with all 29, not reduced to the basic
  // 18. A caller who wants the basic form calls to_training_metrics() first.
  push_row(c.self(), c["metrics"]);
  co_return py::none();
}

py::object logger_stats(kv::Call& c) {
  py::object self = c.self();
  py::dict stats;
  // The two reports are taken one after the other while the writer may be running, so their
  // figures need not describe the same moment.
  stats["buffer"] = self.attr("buffer").attr("stats")();
  stats["writer"] = self.attr("writer").attr("stats")();
  return stats;
}

// stop() and stats() are plain methods, not coroutines: stop() called from a coroutine holds up
// that event loop until its wait is over.
void define_AsyncMetricsLogger(kv::Module& mod) {
  mod.class_("AsyncMetricsLogger")
      .doc("Logs metrics rows without waiting on disk.\n\n"
           "The logging coroutines build a TrainingMetrics row and push its dictionary into `buffer` (an "
           "AsyncBuffer of `buffer_size` rows, named \"metrics\"), dropping the row when the buffer is full. "
           "`writer`, an AsyncMetricsWriter thread started here, appends the rows to the Parquet file at "
           "`output_path` every `flush_interval` rows or 10 seconds. stop() ends the writer after a last "
           "write of what it and the buffer hold; rows logged afterwards stay in the buffer.")
      .def("__init__(self, output_path, buffer_size: int = 1000, flush_interval: int = 100)", logger_init)
      .def_async("log_step(self, epoch: int, step: int, train_loss: float, grad_norm: float = 0.0, **kwargs)",
                 log_step,
                 "Log one training step; further keywords set the row's fields of the same name (timestamp is "
                 "the current time).")
      .def_async("log_epoch(self, epoch: int, train_metrics: dict, val_metrics: Optional[dict] = None)", log_epoch,
                 "Log an epoch summary (step -1) from the entries \"loss\", \"grad_norm\", \"circuit_time_ms\", "
                 "\"circuits_executed\", \"qubits_used\" and \"backend\" of train_metrics and \"loss\" of "
                 "val_metrics.")
      .def_async("log(self, metrics: TrainingMetrics)", log_record,
                 "Log a ready row: anything with to_dict(), a QuantumMetrics too.")
      .def("stop(self)", [](kv::Call& c) { c.self().attr("writer").attr("stop")(); },
           "Stop the writer thread, waiting for it at most 5 seconds.")
      .def("stats(self)", logger_stats, "{\"buffer\": the buffer's stats, \"writer\": the writer's stats}.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The metrics rows of a training run and the asynchronous logger that streams them to a Parquet file.");
  async_buffer = kv::import_from("korvid.storage.cobbleran", "AsyncBuffer");
  metrics_writer = kv::import_from("korvid.storage.rimbolet", "AsyncMetricsWriter");
  asdict = kv::import("dataclasses").attr("asdict");
  path_cls = kv::import("pathlib").attr("Path");
  // The name arrays and asdict must be filled before the first to_dict(), which would otherwise
  // look up empty names. Filling them ahead of the class definitions ensures that.
  intern_names(training_names, kTrainingFields);
  intern_names(quantum_names, kQuantumFields);
  define_TrainingMetrics(mod);
  define_QuantumMetrics(mod);
  define_AsyncMetricsLogger(mod);
}
