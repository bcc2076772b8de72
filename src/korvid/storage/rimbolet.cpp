// korvid.storage.rimbolet: a daemon thread that drains a buffer of metric records and appends them in
// batches to one gzip Parquet file, by count or by time since the last write.
//
// Every write reads the whole file, joins the new rows after the old ones and replaces the file: a
// temporary file in the same directory is moved over it, so a failed or killed write leaves the rows
// already written where they were. The counters are attributes written by the writer thread alone;
// under the GIL each read of them from another thread sees a whole value.
#include "kv/kv.h"
#include "kv/files.h"

// Load-time imports: no Korvid module (threading, pathlib, os, pandas, builtins).

namespace {

kv::Kept thread_cls;  // threading.Thread
kv::Kept event_cls;   // threading.Event
kv::Kept path_cls;    // pathlib.Path
kv::Kept pandas;
kv::Kept print_fn;    // builtins.print

kv::Name s_pop{"pop"};
kv::Name s_rows{"rows"};
kv::Name s_flush{"_flush"};
kv::Keywords kw_timeout{"timeout"};
kv::Keywords kw_thread{"name", "daemon"};
kv::Keywords kw_parents{"parents", "exist_ok"};
kv::Keywords kw_concat{"ignore_index"};
kv::Keywords kw_parquet{"compression", "index", "engine"};

constexpr const char* kThreadName = "AsyncMetricsWriter";
constexpr double kTakeWait = 0.5;    // longest wait for one record; bounds the reaction to stop()
constexpr double kErrorPause = 0.1;  // after a failed turn, so a lasting fault does not spin
constexpr double kStopWait = 5.0;

constexpr const char* kStarted = "\U0001f4dd AsyncMetricsWriter started: {}";
constexpr const char* kStopped = "\u2713 AsyncMetricsWriter stopped: {} rows written, {} flushes";
constexpr const char* kTurnFailed = "\u26a0\ufe0f  AsyncMetricsWriter error: {}";
constexpr const char* kWriteFailed = "\u26a0\ufe0f  Error writing metrics: {}";

void say(const std::string& line) { print_fn(line); }

// self.<counter> += by
void add_to(py::handle self, const char* counter, py::handle by) {
  self.attr(counter) = py::object(self.attr(counter)) + py::reinterpret_borrow<py::object>(by);
}

std::string_view bytes_of(py::handle data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // the host's TypeError for anything but bytes, where pybind11's bytes view fails with its own
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
  return {bytes, static_cast<size_t>(size)};
}

// A path in the file system's own encoding, for the native write.

// ---------------------------------------------------------------- AsyncMetricsWriter

void writer_init(kv::Call& c) {
  py::object self = c.self();
  kv::call(thread_cls.attr("__init__"), kw_thread, self, kThreadName, true);
  self.attr("buffer") = c["buffer"];
  py::object path = path_cls(c["output_path"]);
  self.attr("output_path") = path;
  self.attr("flush_interval") = c["flush_interval"];
  self.attr("flush_seconds") = c["flush_seconds"];
  self.attr("rows") = py::list();
  self.attr("_stop_event") = event_cls();
  self.attr("_last_flush") = py::float_(kv::host_time());
  self.attr("rows_written") = py::int_(0);
  self.attr("flushes") = py::int_(0);
  self.attr("errors") = py::int_(0);
  kv::call(path.attr("parent").attr("mkdir"), kw_parents, true, true);
}

// One turn of the loop: take a record, then write when enough have gathered or enough time passed.
void take_one(py::handle self) {
  py::object record = kv::call_method(self.attr("buffer"), s_pop, kw_timeout, kTakeWait);
  py::object rows = self.attr(s_rows);
  if (!record.is_none()) kv::append(rows, record);
  py::object pending = py::int_(py::len(rows));
  bool due = kv::compare(pending, self.attr("flush_interval"), Py_GE) ||
             kv::host_time() - kv::as_f64(self.attr("_last_flush")) >= kv::as_f64(self.attr("flush_seconds"));
  if (due && py::len(rows) > 0) kv::call_method(self, s_flush);
}

// What the producer pushed before stop() belongs in the final write: take as many items as the
// buffer holds at this moment, without waiting (a queued None is skipped, as in the loop). A buffer
// that cannot tell its length is taken until it gives None.
void take_remaining(py::handle self) {
  py::object buffer = self.attr("buffer");
  Py_ssize_t held = -1;
  try {
    held = static_cast<Py_ssize_t>(py::len(buffer));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  py::object rows = self.attr(s_rows);
  for (Py_ssize_t taken = 0; held < 0 || taken < held; ++taken) {
    py::object record = kv::call_method(buffer, s_pop, kw_timeout, 0.0);
    if (!record.is_none()) kv::append(rows, record);
    else if (held < 0) break;
  }
}

// Runs one step of the loop; an ordinary error is printed and counted, and the loop goes on.
template <class Step>
bool survived(py::handle self, Step step) {
  try {
    step();
    return true;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;  // interrupts and exits end the thread
    say(kv::sformat(kTurnFailed, kv::error_text(e)));
    add_to(self, "errors", py::int_(1));
    return false;
  }
}

void writer_run(kv::Call& c) {
  py::object self = c.self();
  say(kv::sformat(kStarted, py::str(self.attr("output_path"))));
  py::object stop_requested = self.attr("_stop_event").attr("is_set");
  while (!kv::is_true(stop_requested()))
    if (!survived(self, [&] { take_one(self); })) kv::sleep(kErrorPause);
  survived(self, [&] { take_remaining(self); });
  if (py::len(self.attr(s_rows)) > 0) kv::call_method(self, s_flush);
  say(kv::sformat(kStopped, self.attr("rows_written"), self.attr("flushes")));
}

// The pending rows after the file's rows, written to a temporary file that replaces the old one.
void write_table(py::handle self, py::handle rows) {
  py::object table = pandas.attr("DataFrame")(rows);
  py::object path = self.attr("output_path");
  if (kv::is_true(path.attr("exists")())) {
    py::object old = pandas.attr("read_parquet")(path);
    table = kv::call(pandas.attr("concat"), kw_concat, py::make_tuple(old, table), true);
  }
  py::object data = kv::call(table.attr("to_parquet"), kw_parquet, py::none(), "gzip", false, "pyarrow");
  kv::replace_file(kv::fs_path(path.attr("parent")), kv::fs_path(path.attr("name")), bytes_of(data));
}

void writer_flush(kv::Call& c) {
  py::object self = c.self();
  py::object rows = self.attr(s_rows);
  if (py::len(rows) == 0) return;
  try {
    write_table(self, rows);
    add_to(self, "rows_written", py::int_(py::len(rows)));
    add_to(self, "flushes", py::int_(1));
    self.attr("_last_flush") = py::float_(kv::host_time());
    rows.attr("clear")();
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    // the rows stay pending, and the write is due again at the next turn
    say(kv::sformat(kWriteFailed, kv::error_text(e)));
    add_to(self, "errors", py::int_(1));
  }
}

void writer_stop(kv::Call& c) {
  py::object self = c.self();
  self.attr("_stop_event").attr("set")();
  self.attr("join")(kStopWait);
}

py::object writer_stats(kv::Call& c) {
  py::object self = c.self();
  py::dict stats;
  stats["rows_written"] = self.attr("rows_written");
  stats["flushes"] = self.attr("flushes");
  stats["errors"] = self.attr("errors");
  stats["pending_rows"] = py::int_(py::len(self.attr(s_rows)));
  stats["output_path"] = py::str(self.attr("output_path"));
  return stats;
}

void define_AsyncMetricsWriter(kv::Module& mod) {
  mod.class_("AsyncMetricsWriter")
      .base(thread_cls)
      .doc("Daemon thread that appends the records of a buffer to one Parquet file.\n\n"
           "It takes one record per turn (`buffer.pop(timeout=0.5)`) and writes the pending ones when "
           "`flush_interval` have gathered or `flush_seconds` have passed since the last write. Each write "
           "reads the file, appends the new rows (gzip, no index column) and replaces the file whole. "
           "stop() writes the pending records and what the buffer still holds, and ends the thread. "
           "Failures are printed and counted in `errors`, never raised to the producer.")
      .def("__init__(self, buffer: Any, output_path: Path, flush_interval: int = 100, flush_seconds: float = 10.0)",
           writer_init)
      .def("run(self)", writer_run, "The thread body; start() runs it on the writer's own thread.")
      .def("_flush(self)", writer_flush, "Append the pending records to the file.")
      .def("stop(self)", writer_stop, "Ask the thread to end and wait for it at most 5 seconds.")
      .def("stats(self)", writer_stats, "rows_written, flushes, errors, pending_rows and output_path.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("A background thread that writes metric records from a buffer to a Parquet file in batches.");
  py::object threading = kv::import("threading");
  thread_cls = threading.attr("Thread");
  event_cls = threading.attr("Event");
  path_cls = kv::import("pathlib").attr("Path");
  pandas = kv::import("pandas");
  print_fn = kv::import("builtins").attr("print");
  define_AsyncMetricsWriter(mod);
}
