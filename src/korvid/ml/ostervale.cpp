// korvid.ml.ostervale: per-metric histories (values with their steps and recording times), a tracker
// keeping one history per metric name with cached statistics, export and import, and an analyzer
// of trends, overfitting and convergence.
//
// A history's three lists are its state: users and the tracker read, edit and replace them, so the
// native loops read the lists in place, each within its own bounds, and keep no copy that could
// go stale. Statistics agree with numpy's to the last bit (korvid/common/reductions.h).
#include <cmath>
#include <vector>

#include "kv/kv.h"
#include "korvid/common/reductions.h"

// Load-time imports: none of Korvid's modules.

namespace {

namespace reductions = korvid::reductions;

kv::Logger logger;
kv::Kept metric_history;   // MetricHistory
kv::Kept metrics_tracker;  // MetricsTracker

// Slopes and variances below these are "stable" and "converged".
constexpr double kStableSlope = 0.001;
constexpr double kConvergedVariance = 0.001;

// The attribute names read on every add and every statistics call, made once: a name given
// as text is made and hashed anew at each read.
kv::Name s_values{"values"}, s_steps{"steps"}, s_timestamps{"timestamps"}, s_histories{"histories"},
    s_stats_cache{"_stats_cache"}, s_cache_valid{"_cache_valid"}, s_history_limit{"history_limit"},
    s_auto_compute_stats{"auto_compute_stats"};
const kv::Name* const kHistoryLists[] = {&s_values, &s_steps, &s_timestamps};

// values[-window:], the last `window` values (the whole list for a window of 0).
py::object last(py::handle values, py::handle window) {
  return kv::slice(values, -py::reinterpret_borrow<py::object>(window), py::none());
}

// ---------------------------------------------------------------- MetricHistory

void history_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("name") = c["name"];
  self.attr(s_values) = py::list();
  self.attr(s_steps) = py::list();
  self.attr(s_timestamps) = py::list();
}

// value is already a host float, step a host int or None, timestamp a host float or None.
// Returns the number of values.
Py_ssize_t history_add(py::handle self, py::handle value, py::handle step, py::handle timestamp) {
  py::object values = py::getattr(self, s_values);
  kv::append(values, value);
  // the default step is the new value's position in the list as it now stands
  Py_ssize_t count = py::len(values);
  kv::append(py::getattr(self, s_steps), step.is_none() ? py::int_(count - 1) : py::reinterpret_borrow<py::object>(step));
  kv::append(py::getattr(self, s_timestamps),
         timestamp.is_none() ? py::float_(kv::host_time()) : py::reinterpret_borrow<py::object>(timestamp));
  return count;
}

py::object history_latest(py::handle self) {
  py::object values = py::getattr(self, s_values);
  if (!kv::is_true(values)) return py::none();
  return values[py::int_(-1)];
}

// list(values): a copy, where py::list would hand back the list itself
py::object history_all(py::handle self) { return kv::list_of(py::getattr(self, s_values)); }

// The value at the first position whose step equals `step`; values[position] as the host indexes
// it, so a values list shorter than the steps list gives the host's IndexError.
py::object history_at_step(py::handle self, py::handle step) {
  py::object values = py::getattr(self, s_values);
  // a copy of the steps, which py::list would not make of a list
  py::list steps = kv::list_of(py::getattr(self, s_steps));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(steps.ptr()); ++i) {
    py::object s = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(steps.ptr(), i));
    if (kv::equal(s, step)) return py::reinterpret_borrow<py::sequence>(values)[static_cast<size_t>(i)];
  }
  return py::none();
}

// (step, value) pairs with start <= step <= end, in recorded order, up to the shorter list's end.
py::object history_range(py::handle self, py::handle start, py::handle end) {
  // copies, which py::list would not make of a list
  py::list steps = kv::list_of(py::getattr(self, s_steps));
  py::list values = kv::list_of(py::getattr(self, s_values));
  Py_ssize_t n = std::min(PyList_GET_SIZE(steps.ptr()), PyList_GET_SIZE(values.ptr()));
  py::list out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle s = PyList_GET_ITEM(steps.ptr(), i);
    if (kv::compare(start, s, Py_LE) && kv::compare(s, end, Py_LE))
      out.append(py::make_tuple(s, py::handle(PyList_GET_ITEM(values.ptr(), i))));
  }
  return out;
}

py::object history_statistics(py::handle self) {
  py::object values = py::getattr(self, s_values);
  std::vector<double> v = reductions::reals(values);
  py::dict stats;
  if (v.empty()) return stats;
  double mean = reductions::mean(v);
  stats["count"] = py::int_(v.size());
  stats["mean"] = py::float_(mean);
  stats["std"] = py::float_(std::sqrt(reductions::variance(v, mean)));
  stats["min"] = py::float_(reductions::minimum(v));
  stats["max"] = py::float_(reductions::maximum(v));
  stats["median"] = py::float_(reductions::median(std::move(v)));
  stats["latest"] = history_latest(self);
  return stats;
}

void history_clear(py::handle self) {
  self.attr(s_values) = py::list();
  self.attr(s_steps) = py::list();
  self.attr(s_timestamps) = py::list();
}

void define_MetricHistory(kv::Module& mod) {
  metric_history =
      mod.class_("MetricHistory")
          .doc("The history of one metric: parallel lists of values, their steps and their recording\n"
               "times (seconds since the Unix epoch), oldest first.")
          .def("__init__(self, name: str)", history_init)
          .def("add(self, value: float, step: Optional[int] = None, timestamp: Optional[float] = None)",
               [](kv::Call& c) { history_add(c.self(), c["value"], c["step"], c["timestamp"]); },
               "Record a value. The step defaults to the value's position, the timestamp to the current time.")
          .def("get_latest(self)", [](kv::Call& c) { return history_latest(c.self()); },
               "The last value, or None when there is none.")
          .def("get_all(self)", [](kv::Call& c) { return history_all(c.self()); }, "A copy of the values.")
          .def("get_at_step(self, step: int)", [](kv::Call& c) { return history_at_step(c.self(), c["step"]); },
               "The first value recorded at the step, or None.")
          .def("get_range(self, start_step: int, end_step: int)",
               [](kv::Call& c) { return history_range(c.self(), c["start_step"], c["end_step"]); },
               "The (step, value) pairs with start_step <= step <= end_step, in recorded order.")
          .def("get_statistics(self)", [](kv::Call& c) { return history_statistics(c.self()); },
               "count, mean, std (population), min, max, median and latest; {} without values.")
          .def("clear(self)", [](kv::Call& c) { history_clear(c.self()); }, "Forget every value.")
          .def("__len__(self)",
               [](kv::Call& c) -> py::object { return py::int_(py::len(py::getattr(c.self(), s_values))); })
          .build();
}

// ---------------------------------------------------------------- MetricEntry

void define_MetricEntry(kv::Module& mod) {
  mod.record("MetricEntry")
      .doc("One observation of a metric.")
      .field("name", "str")
      .field("value", "float")
      .field("step", "Optional[int]", py::none())
      .field("timestamp", "Optional[float]", py::none())
      .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
      .build();
}

// ---------------------------------------------------------------- MetricsTracker

constexpr const char* kTrackerInit = "MetricsTracker initialized";
constexpr const char* kResetMetric = "Reset metric: {}";
constexpr const char* kResetAll = "Reset all metrics";
constexpr const char* kImported = "Imported {} metrics";
constexpr const char* kTrackerRepr = "MetricsTracker({} metrics, {} entries)";

// histories[name], or an empty object for a missing metric.
py::object history_of(py::handle self, py::handle name) { return kv::get_or(py::getattr(self, s_histories), name); }

void mark_stale(py::handle self, py::handle name) {
  py::object valid = py::getattr(self, s_cache_valid);
  valid[name] = py::bool_(false);
}

void tracker_init(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_auto_compute_stats) = c["auto_compute_stats"];
  self.attr(s_history_limit) = c["history_limit"];
  self.attr(s_histories) = py::dict();
  self.attr(s_stats_cache) = py::dict();
  self.attr(s_cache_valid) = py::dict();
  logger.info(kTrackerInit);
}

// Keeps the last `limit` entries of each list. A list nobody else holds is shortened in place:
// replacing it would look the same from outside, and this runs on every add at the limit.
void trim(py::handle history, Py_ssize_t limit) {
  for (const kv::Name* name : kHistoryLists) {
    py::object list = py::getattr(history, *name);
    if (PyList_CheckExact(list.ptr()) && Py_REFCNT(list.ptr()) == 2) {  // the history's and ours
      Py_ssize_t excess = PyList_GET_SIZE(list.ptr()) - limit;
      if (excess > 0 && PyList_SetSlice(list.ptr(), 0, excess, nullptr) < 0) throw py::error_already_set();
    } else {
      history.attr(*name) = last(list, py::int_(limit));
    }
  }
}

void record_metric(py::handle self, py::handle name, py::handle value, py::handle step, py::handle timestamp) {
  py::object histories = py::getattr(self, s_histories);
  py::object history = kv::get_or(histories, name);
  if (!history) {
    history = metric_history(name);
    histories[name] = history;
  }
  Py_ssize_t count = history_add(history, value, step, timestamp);
  mark_stale(self, name);
  py::object limit = py::getattr(self, s_history_limit);
  Py_ssize_t keep;
  if (PyLong_CheckExact(limit.ptr())) {  // exact: a bool or subclass takes the host's comparisons below
    keep = PyLong_AsSsize_t(limit.ptr());
    if (keep == -1 && PyErr_Occurred()) {  // beyond any length: nothing is ever dropped
      PyErr_Clear();
      return;
    }
  } else {  // set to another kind by hand: compared and used as the host would
    if (!kv::compare(limit, py::int_(0), Py_GT) || !kv::compare(py::int_(count), limit, Py_GT)) return;
    keep = PyNumber_AsSsize_t(limit.ptr(), nullptr);
    if (keep == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  if (keep > 0 && count > keep) trim(history, keep);
}

void add_metrics(kv::Call& c) {
  py::object self = c.self();
  // through the object, so a subclass's own add_metric records each one
  py::object add_metric = self.attr("add_metric");
  py::object step = c["step"];
  py::list items(c["metrics"].attr("items")());
  for (py::handle item : kv::each(items)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    add_metric(pair[0], pair[1], py::arg("step") = step);
  }
}

py::object tracker_latest(kv::Call& c) {
  py::object history = history_of(c.self(), c["name"]);
  if (!history) return py::none();
  py::object latest = history_latest(history);
  if (latest.is_none()) return latest;
  return py::float_(reductions::real_of(latest.ptr()));
}

py::object tracker_all_values(py::handle self, py::handle name) {
  py::object history = history_of(self, name);
  return history ? history_all(history) : py::list();
}

py::object tracker_statistics(py::handle self, py::handle name) {
  py::object history = history_of(self, name);
  if (!history) return py::dict();
  bool caching = kv::is_true(py::getattr(self, s_auto_compute_stats));
  if (caching) {
    py::object valid = kv::get_or(py::getattr(self, s_cache_valid), name);
    if (valid && kv::is_true(valid)) return py::object(py::getattr(self, s_stats_cache)[name]);
  }
  py::object stats = history_statistics(history);
  if (caching) {
    py::object cache = py::getattr(self, s_stats_cache);
    cache[name] = stats;
    py::object valid = py::getattr(self, s_cache_valid);
    valid[name] = py::bool_(true);
  }
  return stats;
}

py::object metrics_summary(kv::Call& c) {
  py::object self = c.self();
  py::dict summary;
  for (py::handle name : kv::each(py::list(py::getattr(self, s_histories)))) summary[name] = tracker_statistics(self, name);
  return summary;
}

// Pearson's r of two equally long lists, paired by position; NaN for one value or a constant list.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = reductions::mean(x), my = reductions::mean(y);
  std::vector<double> xy(x.size()), xx(x.size()), yy(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double dx = x[i] - mx, dy = y[i] - my;
    xy[i] = dx * dy;
    xx[i] = dx * dx;
    yy[i] = dy * dy;
  }
  double r = reductions::sum(xy) / (std::sqrt(reductions::sum(xx)) * std::sqrt(reductions::sum(yy)));
  // rounding may carry a perfect correlation just past 1
  if (r > 1.0) return 1.0;
  if (r < -1.0) return -1.0;
  return r;
}

py::object correlation(py::handle self, py::handle metric1, py::handle metric2) {
  std::vector<double> x = reductions::reals(tracker_all_values(self, metric1));
  std::vector<double> y = reductions::reals(tracker_all_values(self, metric2));
  if (x.size() != y.size() || x.empty()) return py::none();
  return py::float_(pearson(x, y));
}

py::object compare_metrics(kv::Call& c) {
  py::object self = c.self();
  py::object metric1 = c["metric1"], metric2 = c["metric2"];
  if (!history_of(self, metric1) || !history_of(self, metric2)) return py::dict();
  py::object stats1 = tracker_statistics(self, metric1);
  py::object stats2 = tracker_statistics(self, metric2);
  if (!kv::is_true(stats1) || !kv::is_true(stats2)) return py::dict();
  py::dict result;
  result["mean_diff"] = stats1[py::str("mean")] - stats2[py::str("mean")];
  result["std_diff"] = stats1[py::str("std")] - stats2[py::str("std")];
  result["correlation"] = correlation(self, metric1, metric2);
  return result;
}

py::object best_value(kv::Call& c) {
  py::object history = history_of(c.self(), c["name"]);
  if (!history) return py::none();
  std::vector<double> v = reductions::reals(py::getattr(history, s_values));
  if (v.empty()) return py::none();
  return py::float_(c.str("mode") == "min" ? reductions::minimum(v) : reductions::maximum(v));
}

// The mean of the window before the last `window` values minus the mean of the last `window`
// values: values[-2*window:-window] and values[-window:], as the host slices them.
py::object improvement(kv::Call& c) {
  py::object history = history_of(c.self(), c["name"]);
  if (!history) return py::none();
  py::object values = history_all(history);
  py::object window = c["window"];
  if (kv::compare(py::int_(py::len(values)), window, Py_LT)) return py::none();
  py::object back = -window;
  std::vector<double> newer = reductions::reals(kv::slice(values, back, py::none()));
  std::vector<double> older = reductions::reals(kv::slice(values, py::int_(2) * back, back));
  return py::float_(reductions::mean(older) - reductions::mean(newer));
}

void reset_metric(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object history = history_of(self, name);
  if (!history) return;
  history_clear(history);
  mark_stale(self, name);
  logger.info(kv::sformat(kResetMetric, name));
}

void reset_all(kv::Call& c) {
  py::object self = c.self();
  for (const kv::Name* name : {&s_histories, &s_stats_cache, &s_cache_valid})
    py::getattr(self, *name).attr("clear")();
  logger.info(kResetAll);
}

// New lists and a new statistics mapping: the export is the caller's to change or write out, and
// it must not reach back into the histories or the statistics cache.
py::object export_to_dict(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  // the table read as the dict it was made, without a subclass's items(); the lists copied, which
  // py::list would not do
  py::list items = kv::steal(PyDict_Items(py::getattr(self, s_histories).ptr()));
  for (py::handle item : kv::each(items)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object history = pair[1];
    py::dict entry;
    for (const kv::Name* name : kHistoryLists) entry[*name] = kv::list_of(py::getattr(history, *name));
    py::object stats = tracker_statistics(self, pair[0]);
    entry["statistics"] = kv::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), stats);
    out[pair[0]] = entry;
  }
  return out;
}

void import_from_dict(kv::Call& c) {
  py::object self = c.self();
  py::object data = c["data"];
  py::object histories = py::getattr(self, s_histories);
  py::list items(data.attr("items")());
  for (py::handle item : kv::each(items)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0], entry = pair[1];
    py::object history = metric_history(name);
    // the lists as given: no conversion, no length check, no trimming
    for (const kv::Name* list : kHistoryLists) history.attr(*list) = entry[*list];
    histories[name] = history;
    mark_stale(self, name);
  }
  logger.info(kv::sformat(kImported, py::len(data)));
}

py::object tracker_repr(kv::Call& c) {
  py::object histories = py::getattr(c.self(), s_histories);
  size_t entries = 0;
  for (py::handle history : kv::each(py::list(histories.attr("values")()))) entries += py::len(py::getattr(history, s_values));
  return kv::text(kv::sformat(kTrackerRepr, py::len(histories), entries));
}

void define_MetricsTracker(kv::Module& mod) {
  metrics_tracker =
      mod.class_("MetricsTracker")
          .doc("One MetricHistory per metric name, in the order the names arrived, with statistics cached\n"
               "per metric, comparisons, export to and import from a nested mapping.")
          .def("__init__(self, auto_compute_stats: bool = True, history_limit: int = 0)", tracker_init)
          .def("add_metric(self, name: str, value: float, step: Optional[int] = None, "
               "timestamp: Optional[float] = None, metadata: Optional[dict] = None)",
               // by position: the hot path of a training loop, where looking the names up shows
               [](kv::Call& c) { record_metric(c[0], c[1], c[2], c[3], c[4]); },
               "Record a value of a metric; history_limit above 0 keeps only the newest entries.\n"
               "metadata is accepted and not kept.")
          .def("add_metrics(self, metrics: dict, step: Optional[int] = None)", add_metrics,
               "Record several metrics at once, all with the same step.")
          .def("get_latest(self, name: str)", tracker_latest, "The metric's last value, or None.")
          .def("get_history(self, name: str)",
               [](kv::Call& c) -> py::object {
                 py::object history = history_of(c.self(), c["name"]);
                 return history ? history : py::none();
               },
               "The metric's stored MetricHistory, or None.")
          .def("get_all_values(self, name: str)",
               [](kv::Call& c) { return tracker_all_values(c.self(), c["name"]); },
               "A copy of the metric's values; [] for a missing metric.")
          .def("get_statistics(self, name: str)", [](kv::Call& c) { return tracker_statistics(c.self(), c["name"]); },
               "The metric's statistics, cached while auto_compute_stats is on; {} for a missing metric.")
          .def("get_all_metrics(self)",
               [](kv::Call& c) -> py::object { return py::list(py::getattr(c.self(), s_histories)); },
               "The metric names, in order.")
          .def("get_metrics_summary(self)", metrics_summary, "The statistics of every metric, by name.")
          .def("compare_metrics(self, metric1: str, metric2: str)", compare_metrics,
               "mean_diff, std_diff and correlation of two metrics; {} when either has no values.")
          .def("_compute_correlation(self, metric1: str, metric2: str)",
               [](kv::Call& c) { return correlation(c.self(), c["metric1"], c["metric2"]); },
               "Pearson correlation of two equally long metrics, paired by position; None otherwise.")
          .def("get_best_value(self, name: str, mode: str = 'min')", best_value,
               "The smallest value for mode 'min', the largest for any other mode; None without values.")
          .def("get_improvement(self, name: str, window: int = 10)", improvement,
               "Mean of the window before the last `window` values minus the mean of the last `window`\n"
               "values (positive when the metric went down); None with fewer than `window` values.")
          .def("reset_metric(self, name: str)", reset_metric, "Forget a metric's values; it keeps its place.")
          .def("reset_all(self)", reset_all, "Forget every metric.")
          .def("export_to_dict(self)", export_to_dict,
               "Every metric's values, steps, timestamps and statistics, as a JSON-ready mapping.")
          .def("import_from_dict(self, data: dict)", import_from_dict,
               "Load metrics from a mapping in the export format, replacing metrics of the same name.")
          .def("__repr__(self)", tracker_repr)
          .build();
}

// ---------------------------------------------------------------- MetricsAnalyzer

constexpr const char* kInsufficient = "insufficient_data";

// Least-squares slope of the values against their positions 0, 1, ..., n-1; 0 for one value. With the
// positions centred, the slope is sum((2i - (n - 1)) y_i) * 6 / (n (n^2 - 1)): the values themselves
// are not centred (a huge one would cancel all the others in their mean), and the sum is taken
// exactly, each product split into its rounded part and its error.
double slope(const std::vector<double>& y) {
  size_t n = y.size();
  if (n < 2) return 0.0;
  const double last = static_cast<double>(n - 1);
  double top = 0.0;
  bool finite = true;
  for (double v : y) {
    finite = finite && std::isfinite(v);
    top = std::max(top, std::fabs(v));
  }
  if (!finite) return reductions::kNaN;  // no slope: such a trend is never judged improving
  std::vector<double> terms;
  terms.reserve(2 * n);
  // values near the largest double are scaled down by a power of two (exactly) so no product or
  // partial sum overflows
  int room = top > 0.0 ? std::ilogb(top) + 2 * std::ilogb(static_cast<double>(n)) + 4 : 0;
  int shift = room > 1000 ? 1000 - room : 0;
  for (size_t i = 0; i < n; ++i) {
    double w = 2.0 * static_cast<double>(i) - last, v = std::ldexp(y[i], shift);
    double product = w * v;
    terms.push_back(product);
    terms.push_back(std::fma(w, v, -product));
  }
  __int128 count = static_cast<__int128>(n);
  double spread = static_cast<double>(count * (count * count - 1));  // n(n^2 - 1), from 2 values on
  return std::ldexp(reductions::exact_sum(terms) * 6.0 / spread, -shift);
}

// The last `window` values the analyzer judges, read through the tracker; false while there are
// fewer (or, for a window of 0 or below, none at all).
bool recent_values(py::handle self, py::handle name, py::handle window, std::vector<double>& out) {
  py::object values = self.attr("tracker").attr("get_all_values")(name);
  if (kv::compare(py::int_(py::len(values)), window, Py_LT)) return false;
  out = reductions::reals(last(values, window));
  return !out.empty();
}

py::object detect_trend(kv::Call& c) {
  std::vector<double> recent;
  if (!recent_values(c.self(), c["name"], c["window"], recent)) return py::str(kInsufficient);
  double s = slope(recent);
  if (std::fabs(s) < kStableSlope) return py::str("stable");
  return py::str(s < 0 ? "improving" : "degrading");
}

py::object detect_overfitting(kv::Call& c) {
  py::object tracker = c.self().attr("tracker");
  py::object train_stats = tracker.attr("get_statistics")(c["train_metric"]);
  py::object val_stats = tracker.attr("get_statistics")(c["val_metric"]);
  if (!kv::is_true(train_stats) || !kv::is_true(val_stats)) return py::bool_(false);
  py::object gap = val_stats[py::str("latest")] - train_stats[py::str("latest")];
  return py::bool_(kv::compare(gap, c["threshold"], Py_GT));
}

py::object convergence_status(kv::Call& c) {
  py::object self = c.self();
  std::vector<double> recent;
  py::dict status;
  if (!recent_values(self, c["name"], c["window"], recent)) {
    status["converged"] = py::bool_(false);
    status["reason"] = kInsufficient;
    return status;
  }
  double mean = reductions::mean(recent);
  double variance = reductions::variance(recent, mean);
  status["converged"] = py::bool_(variance < kConvergedVariance);
  status["variance"] = py::float_(variance);
  // through the object: it reads the values from the tracker once more
  status["trend"] = self.attr("detect_trend")(c["name"], c["window"]);
  status["recent_mean"] = py::float_(mean);
  return status;
}

void define_MetricsAnalyzer(kv::Module& mod) {
  mod.class_("MetricsAnalyzer")
      .doc("Judges the metrics of a MetricsTracker, taking lower values as better (a loss):\n"
           "trend, overfitting and convergence.")
      .def("__init__(self, tracker)", [](kv::Call& c) { c.self().attr("tracker") = c["tracker"]; })
      .def("detect_trend(self, name: str, window: int = 10)", detect_trend,
           "'improving', 'degrading' or 'stable' by the least-squares slope of the last `window` values\n"
           "against their positions (stable below 0.001 per position); 'insufficient_data' with fewer.")
      .def("detect_overfitting(self, train_metric: str, val_metric: str, threshold: float = 0.1)",
           detect_overfitting, "Whether the latest validation value exceeds the latest training value by more "
           "than threshold.")
      .def("get_convergence_status(self, name: str, window: int = 20)", convergence_status,
           "converged (variance of the last `window` values below 0.001), variance, trend and recent_mean.")
      .build();
}

// ---------------------------------------------------------------- create_ostervale

void define_create_ostervale(kv::Module& mod) {
  mod.def("create_ostervale(**kwargs)", [](kv::Call& c) { return metrics_tracker(**c.kwargs()); },
          "Create a MetricsTracker from the constructor's keyword arguments.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Metric histories, the metrics tracker with cached statistics, export and import, the metrics "
          "analyzer, and create_ostervale to build a tracker.");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_MetricHistory(mod);
  define_MetricEntry(mod);
  define_MetricsTracker(mod);
  define_MetricsAnalyzer(mod);
  define_create_ostervale(mod);
}
