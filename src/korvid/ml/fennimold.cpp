// korvid.ml.fennimold: when to stop training. Patience-based early stopping that keeps the best
// value, its epoch and its weights, a window-based convergence detector (plateau, divergence,
// oscillation, trend) and a factory that builds either by strategy name.
#include <cmath>
#include <limits>
#include <vector>

#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "shared/pairwise_sum.h"

// Load-time imports: none of Korvid's modules (numpy, for the comparison functions).

namespace {

namespace reductions = korvid::reductions;

// Empty until KV_MODULE runs at load. It assigns the logger first, then the define functions fill
// the two class handles below, which create_fennimold calls to build its objects.
kv::Logger logger;
kv::Kept early_stopping;        // EarlyStopping
kv::Kept convergence_detector;  // ConvergenceDetector

// The worst possible value in "min" mode and, negated, in "max" mode. With a finite min_delta, a
// finite first value beats it, so the first epoch counts as an improvement when there is no
// baseline.
constexpr double kInf = std::numeric_limits<double>::infinity();
using reductions::kNaN;

// Shared by both constructors, which accept the same two modes.
constexpr const char* kModeMessage = "Mode must be 'min' or 'max', got: {}";

// Read from the object at each call and compared with "min" alone, so whatever else the attribute
// holds is treated as "max". The constructors reject other modes; code that reassigns mode later
// has to keep to the same two strings.
bool is_min(py::handle self) { return kv::equal(self.attr("mode"), "min"); }
// Settings stay host objects on the instance and are converted at each use, so a value reassigned
// after construction takes effect at the next call.
double real(py::handle self, const char* field) { return kv::as_f64(self.attr(field)); }
bool verbose(py::handle self) { return kv::is_true(self.attr("verbose")); }

// ---------------------------------------------------------------- EarlyStopping

constexpr const char* kPatienceMessage = "Patience must be non-negative, got: {}";
constexpr const char* kMinDeltaMessage = "min_delta must be non-negative, got: {}";
constexpr const char* kEarlyInit = "Initialized EarlyStopping: patience={}, min_delta={}, mode={}";
// The second slot receives the mode, so a line reads "Epoch 3: min improved to 0.480000".
constexpr const char* kImproved = "Epoch {}: {} improved to {:.6f}";
constexpr const char* kNoImprovement = "Epoch {}: No improvement for {} epochs (patience: {})";
constexpr const char* kTriggered = "Early stopping triggered at epoch {}. Best epoch: {} with value: {:.6f}";

// The baseline, or the worst value of the mode.
py::object starting_best(py::handle self) {
  // A baseline stands in for the best value from the start. With baseline 0.5, mode "min" and
  // min_delta 0.0, a first epoch at 0.6 is already a miss and raises wait to 1, where without a
  // baseline it would have become the best value.
  py::object baseline = self.attr("baseline");
  if (!baseline.is_none()) return baseline;
  return py::float_(is_min(self) ? kInf : -kInf);
}

// Validation comes before the first attribute is stored, so a rejected argument leaves a new
// object without settings. Patience is compared as a host integer and stored as passed, not
// narrowed to a C++ type.
void early_init(kv::Call& c) {
  py::object self = c.self();
  std::string mode = c.str("mode");
  if (mode != "min" && mode != "max") kv::value_error(kv::sformat(kModeMessage, c["mode"]));
  if (kv::compare(c["patience"], py::int_(0), Py_LT)) kv::value_error(kv::sformat(kPatienceMessage, c["patience"]));
  if (c.f64("min_delta") < 0) kv::value_error(kv::sformat(kMinDeltaMessage, c["min_delta"]));
  for (const char* name : {"patience", "min_delta", "mode", "restore_best_weights", "baseline", "verbose"})
    self.attr(name) = c[name];
  // The counters and best values set from here on are the state that should_stop updates and reset
  // restores. Zero in stopped_epoch and best_epoch also means "nothing yet", so epoch numbers that
  // start at 0 cannot be told apart from it.
  self.attr("wait") = py::int_(0);
  self.attr("stopped_epoch") = py::int_(0);
  self.attr("best_epoch") = py::int_(0);
  self.attr("best_value") = py::none();
  self.attr("best_weights") = py::none();
  self.attr("monitor_op") = kv::numpy().attr(mode == "min" ? "less" : "greater");
  // starting_best reads baseline and mode from the object, so it has to run after the loop above
  // has stored them.
  self.attr("best_value") = starting_best(self);
  logger.info(kv::sformat(kEarlyInit, c["patience"], c["min_delta"], c["mode"]));
}

// Both comparisons are strict and min_delta shifts the bar. In "min" mode with best 0.50 and
// min_delta 0.01 the bar is 0.49: 0.495 is no improvement, 0.48 is. With min_delta 0.0 an equal
// value is no improvement either, and a NaN value fails both comparisons, so it counts as a miss.
py::object early_is_improvement(kv::Call& c) {
  py::object self = c.self();
  double value = c.f64("current_value");
  double best = real(self, "best_value");
  double min_delta = real(self, "min_delta");
  return py::bool_(is_min(self) ? value < best - min_delta : value > best + min_delta);
}

// One call per epoch: a better value becomes the new best and clears wait, another value adds one
// to wait, and the answer is True once wait reaches patience. With patience 3 and values 0.5, 0.6,
// 0.6, 0.6 at epochs 0 to 3, wait goes 0, 1, 2, 3 and epoch 3 returns True with best_epoch still
// 0.
py::object early_should_stop(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = c["epoch"];
  py::object value = c["current_value"];
  // through the object, so a subclass's own test decides
  if (kv::is_true(self.attr("_is_improvement")(value))) {
    // The host object is stored as passed and converted when the next comparison reads it.
    self.attr("best_value") = value;
    self.attr("best_epoch") = epoch;
    self.attr("wait") = py::int_(0);
    // The very object passed: the caller hands over a snapshot.
    py::object weights = c["weights"];
    // The object is stored without a copy, so a caller that goes on training in place would change
    // the kept weights too. Nothing is stored when restore_best_weights is off or no weights were
    // passed.
    if (kv::is_true(self.attr("restore_best_weights")) && !weights.is_none()) self.attr("best_weights") = weights;
    if (verbose(self)) logger.info(kv::sformat(kImproved, epoch, self.attr("mode"), value));
    return py::bool_(false);
  }
  // Added as host integers and written back before the comparison, so get_state shows the miss
  // even when the answer is False.
  py::object wait = py::object(self.attr("wait")) + py::int_(1);
  self.attr("wait") = wait;
  py::object patience = self.attr("patience");
  if (verbose(self)) logger.info(kv::sformat(kNoImprovement, epoch, wait, patience));
  // Patience 0 and patience 1 act alike: wait is at least 1 here, so the first miss stops training
  // in both cases.
  if (!kv::compare(wait, patience, Py_GE)) return py::bool_(false);
  // Nothing latches the stop. A further miss returns True again and moves stopped_epoch on, while
  // a later improvement clears wait and returns False, leaving stopped_epoch as it was.
  self.attr("stopped_epoch") = epoch;
  if (verbose(self)) logger.info(kv::sformat(kTriggered, epoch, self.attr("best_epoch"), self.attr("best_value")));
  return py::bool_(true);
}

// Puts the tracking state back to what the constructor set, including a baseline if there is one.
// The settings are kept, so the object can serve a new run with the same patience, min_delta and
// mode.
void early_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("wait") = py::int_(0);
  self.attr("stopped_epoch") = py::int_(0);
  self.attr("best_epoch") = py::int_(0);
  self.attr("best_value") = starting_best(self);
  self.attr("best_weights") = py::none();
  if (verbose(self)) logger.info("Early stopping state reset");
}

// A snapshot of the counters, the best value and three settings. The weights are left out and have
// to be fetched with get_best_weights.
py::object early_get_state(kv::Call& c) {
  py::object self = c.self();
  py::dict state;
  for (const char* name : {"wait", "stopped_epoch", "best_epoch", "best_value", "patience", "min_delta", "mode"})
    state[name] = self.attr(name);
  return state;
}

void define_EarlyStopping(kv::Module& mod) {
  early_stopping =
      mod.class_("EarlyStopping")
          .doc("Stop training when a monitored metric has stopped improving for patience epochs,\n"
               "keeping the best value, its epoch and the weights passed with it.")
          .def("__init__(self, patience: int = 10, min_delta: float = 0.0, mode: str = 'min', "
               "restore_best_weights: bool = True, baseline: Optional[float] = None, verbose: bool = True)",
               early_init)
          .def("should_stop(self, epoch: int, current_value: float, weights: Optional[Any] = None)",
               early_should_stop,
               "Record one epoch's value and answer whether training should stop.\n\n"
               "Args:\n    epoch: Current epoch number\n    current_value: Current value of the monitored metric\n"
               "    weights: Model weights to keep if this epoch is the best so far\n\n"
               "Returns:\n    True if training should stop")
          .def("_is_improvement(self, current_value: float)", early_is_improvement,
               "Whether current_value beats the best value by more than min_delta.")
          .def("get_best_weights(self)", [](kv::Call& c) -> py::object { return c.self().attr("best_weights"); },
               "The weights kept with the best epoch, or None.")
          .def("reset(self)", early_reset, "Reset the tracking state.")
          .def("get_state(self)", early_get_state, "The tracking state as a dictionary.")
          .build();
}

// ---------------------------------------------------------------- ConvergenceDetector

constexpr const char* kWindowMessage = "window_size must be at least 2, got: {}";
// The two class definitions are independent of each other; what they share are the helpers at the
// top and the mode message.
constexpr const char* kDetectorInit = "Initialized ConvergenceDetector: window_size={}, plateau_threshold={}, mode={}";
constexpr const char* kPlateauLine = "Plateau detected: CV={:.6f} < threshold={}";
constexpr const char* kDivergenceLine = "Divergence detected: trend={:.6f}, threshold={}";
constexpr const char* kOscillationLine = "Oscillation detected: ratio={:.2f}, changes={}/{}";
// Below this the mean counts as zero and the plateau test uses the absolute spread.
constexpr double kZeroMean = 1e-10;

// Both figures describe one window; the plateau test and get_statistics read them from the same
// helper, so they agree on the definition of the deviation.
struct Spread {
  double mean;
  double std;  // population deviation
};

// The mean is computed once and handed to the variance, whose root is the deviation. The values 1,
// 3 give mean 2 and, as a population deviation, 1.
Spread spread(const std::vector<double>& v) {
  double mean = reductions::mean(v);
  return {mean, std::sqrt(reductions::variance(v, mean))};
}

using reductions::reals;

double pairwise_sum(const std::vector<double>& v) { return shared::PairwiseSum(v.data(), v.size()); }

// Least-squares slope of the values against their positions 0, 1, ..., n-1.
double trend_of(const std::vector<double>& y) {
  // Fewer than two points have no slope, so they give 0.0 instead of a zero denominator.
  size_t n = y.size();
  if (n < 2) return 0.0;
  std::vector<double> xy(n);
  for (size_t i = 0; i < n; ++i) xy[i] = static_cast<double>(i) * y[i];
  // the position sums are exact integers
  __int128 count = static_cast<__int128>(n);
  // 128-bit integers keep the products exact for large n; they turn into doubles only where they
  // meet the values. For n = 3 the sums are 0+1+2 = 3 and 0+1+4 = 5.
  __int128 sum_x = count * (count - 1) / 2;
  __int128 sum_xx = (count - 1) * count * (2 * count - 1) / 6;
  // For y = 1, 2, 4 the products i*y sum to 10 and the values to 7, so the numerator is 3*10 - 3*7
  // = 9. The denominator is 3*5 - 3*3 = 6 and the slope is 1.5 per step.
  double numerator = static_cast<double>(n) * pairwise_sum(xy) - static_cast<double>(sum_x) * pairwise_sum(y);
  __int128 denominator = count * sum_xx - sum_x * sum_x;
  if (denominator == 0) return 0.0;
  return numerator / static_cast<double>(denominator);
}

// The minimum of 2 gives the trend two points to fit. As in EarlyStopping, the checks come before
// the first attribute is stored.
void detector_init(kv::Call& c) {
  py::object self = c.self();
  std::string mode = c.str("mode");
  if (mode != "min" && mode != "max") kv::value_error(kv::sformat(kModeMessage, c["mode"]));
  if (kv::compare(c["window_size"], py::int_(2), Py_LT)) kv::value_error(kv::sformat(kWindowMessage, c["window_size"]));
  for (const char* name : {"window_size", "plateau_threshold", "divergence_threshold", "mode", "verbose"})
    self.attr(name) = c[name];
  // Parallel lists: entry i of epochs is the epoch of entry i of history. Code that changes one
  // has to change the other in the same way.
  self.attr("history") = py::list();
  self.attr("epochs") = py::list();
  logger.info(kv::sformat(kDetectorInit, c["window_size"], c["plateau_threshold"], c["mode"]));
}

// history[-n:] and epochs[-n:], sliced as the host slices.
py::object last(py::handle seq, py::handle n) {
  // The negative start keeps the last n entries, or the whole sequence when it is shorter. n has
  // to be above zero, because a start of -0 would select everything; window_size of at least 2
  // ensures that.
  return seq[py::slice(-py::reinterpret_borrow<py::object>(n), py::none(), py::none())];
}

// Appends the new pair, then trims both lists to three windows. With window_size 10 the 31st
// update cuts them back to the latest 30 entries, so memory stays bounded over a long run while
// the checks still have a full window.
void detector_update(kv::Call& c) {
  py::object self = c.self();
  kv::append(self.attr("history"), c["value"]);
  kv::append(self.attr("epochs"), c["epoch"]);
  py::object max_history = py::int_(3) * self.attr("window_size");
  if (!kv::compare(py::int_(py::len(self.attr("history"))), max_history, Py_GT)) return;
  // Trimming replaces the list with a new one, so a reference to the old history taken from
  // outside stops following the detector.
  self.attr("history") = last(self.attr("history"), max_history);
  self.attr("epochs") = last(self.attr("epochs"), max_history);
}

// The last window_size values, or nothing while there are fewer.
bool window(py::handle self, py::object& out) {
  // The common gate of the checks: False leaves out untouched, and each caller then returns its
  // own "not enough data" answer. With window_size 10, nine values give False and the tenth opens
  // the window.
  py::object history = self.attr("history");
  py::object size = self.attr("window_size");
  if (kv::compare(py::int_(py::len(history)), size, Py_LT)) return false;
  out = py::list(last(history, size));
  return true;
}

// The window's trend as the object computes it.
double object_trend(py::handle self, py::handle values) {
  // Goes through the method, so a subclass that overrides _calculate_trend changes the divergence
  // test, the trend direction and the reported trend together.
  return kv::as_f64(self.attr("_calculate_trend")(values));
}

// Measures the spread relative to the mean, so the threshold does not depend on the metric's
// scale. Mean 2.0 and deviation 0.0001 give 0.00005, below the default 1e-4, hence a plateau. A
// mean near zero would blow the ratio up, so the deviation is then used alone.
py::object detector_has_plateaued(kv::Call& c) {
  py::object self = c.self();
  py::object values;
  if (!window(self, values)) return py::bool_(false);
  Spread s = spread(reals(values));
  double cv = std::fabs(s.mean) < kZeroMean ? s.std : s.std / std::fabs(s.mean);
  py::object threshold = self.attr("plateau_threshold");
  bool plateau = cv < kv::as_f64(threshold);
  if (plateau && verbose(self)) logger.info(kv::sformat(kPlateauLine, cv, threshold));
  return py::bool_(plateau);
}

// The slope has to pass the threshold strictly and in the bad direction for the mode. With the
// default 0.1, a slope of 0.15 is divergence in "min" mode, while in "max" mode it takes a slope
// below -0.1.
py::object detector_is_diverging(kv::Call& c) {
  py::object self = c.self();
  py::object values;
  if (!window(self, values)) return py::bool_(false);
  double trend = object_trend(self, values);
  py::object threshold = self.attr("divergence_threshold");
  double bound = kv::as_f64(threshold);
  bool diverging = is_min(self) ? trend > bound : trend < -bound;
  if (diverging && verbose(self)) logger.warning(kv::sformat(kDivergenceLine, trend, threshold));
  return py::bool_(diverging);
}

// -1, 0 or +1; NaN for NaN, which differs from every sign, itself included.
double sign(double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : v == 0 ? 0.0 : kNaN; }

// Compares the signs of neighbouring steps. The window 1, 3, 2, 4 has steps +2, -1, +2, so both of
// its two comparisons are changes and the ratio is 1.0. A move from rising to flat counts as a
// change, a continued flat run does not.
py::object detector_is_oscillating(kv::Call& c) {
  py::object self = c.self();
  py::object values;
  if (!window(self, values)) return py::bool_(false);
  std::vector<double> v = reals(values);
  long long changes = 0;
  for (size_t i = 2; i < v.size(); ++i)
    if (!(sign(v[i] - v[i - 1]) == sign(v[i - 1] - v[i - 2]))) ++changes;
  // n values have n - 1 steps and n - 2 neighbouring pairs. A window of 2 has no pair, which gives
  // ratio 0.0 instead of a division by zero.
  long long max_changes = static_cast<long long>(v.size()) - 2;
  double ratio = max_changes > 0 ? static_cast<double>(changes) / static_cast<double>(max_changes) : 0.0;
  bool oscillating = ratio > c.f64("oscillation_threshold");
  if (oscillating && verbose(self)) logger.info(kv::sformat(kOscillationLine, ratio, changes, max_changes));
  return py::bool_(oscillating);
}

// The base implementation behind object_trend; it takes the values as an argument and reads
// nothing from the object.
py::object detector_calculate_trend(kv::Call& c) { return py::float_(trend_of(reals(c["values"]))); }

py::object detector_trend_direction(kv::Call& c) {
  py::object self = c.self();
  py::object values;
  if (!window(self, values)) return py::str("insufficient_data");
  double trend = object_trend(self, values);
  // The slope's size is held against plateau_threshold, the same setting that has_plateaued
  // compares with a relative spread. The two answers can therefore differ: a window swinging
  // around a level may have almost no slope and be "stable" without being a plateau.
  if (std::fabs(trend) < real(self, "plateau_threshold")) return py::str("stable");
  bool improving = is_min(self) ? trend < 0 : trend > 0;
  return py::str(improving ? "improving" : "degrading");
}

// min() or max() of the host over the values: the first of equal values, and a NaN only where it
// comes first.
py::object best_of(py::handle values, bool smallest) {
  py::object best;
  double best_value = 0.0;
  for (py::handle v : values) {
    // The comparison uses doubles, but the host object itself is returned, so an integer in the
    // history comes back as an integer.
    double x = kv::as_f64(v);
    if (!best || (smallest ? x < best_value : x > best_value)) {
      best = py::reinterpret_borrow<py::object>(v);
      best_value = x;
    }
  }
  if (!best) kv::value_error(smallest ? "min() arg is an empty sequence" : "max() arg is an empty sequence");
  return best;
}

// The window's extremes as numpy gives them: NaN when the window holds one.
std::pair<double, double> extremes(const std::vector<double>& v) {
  if (v.empty()) kv::value_error("zero-size array to reduction operation minimum which has no identity");
  double lo = v[0], hi = v[0];
  for (double x : v) {
    if (std::isnan(x)) return {kNaN, kNaN};
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return {lo, hi};
}

// Before the window is full the dictionary has just status, samples and required, so callers
// should look for "status" before reading the figures.
py::object detector_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object history = self.attr("history");
  py::object values;
  py::dict stats;
  if (!window(self, values)) {
    stats["status"] = "insufficient_data";
    stats["samples"] = py::len(history);
    stats["required"] = self.attr("window_size");
    return stats;
  }
  std::vector<double> v = reals(values);
  stats["current_value"] = history[py::int_(-1)];
  // Taken over the whole kept history, up to three windows, while min and max below cover the
  // current window alone. The best value can therefore be better than both.
  stats["best_value"] = best_of(history, is_min(self));
  Spread s = spread(v);
  auto [lo, hi] = extremes(v);
  stats["mean"] = s.mean;
  stats["std"] = s.std;
  stats["min"] = lo;
  stats["max"] = hi;
  stats["trend"] = object_trend(self, values);
  // each check through the object, in this order, each logging its own finding
  stats["trend_direction"] = self.attr("get_trend_direction")();
  stats["has_plateaued"] = self.attr("has_plateaued")();
  stats["is_diverging"] = self.attr("is_diverging")();
  // Called without an argument, so the method's default oscillation_threshold applies here
  // whatever value callers pass elsewhere.
  stats["is_oscillating"] = self.attr("is_oscillating")();
  stats["samples_analyzed"] = py::len(values);
  return stats;
}

void detector_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("history") = py::list();
  self.attr("epochs") = py::list();
  if (verbose(self)) logger.info("Convergence detector state reset");
}

// Argument names and defaults live in these signature strings; the functions look arguments up by
// the same names, so both have to change together.
void define_ConvergenceDetector(kv::Module& mod) {
  convergence_detector =
      mod.class_("ConvergenceDetector")
          .doc("Watch a training metric over a window of recent values: plateau, divergence,\n"
               "oscillation and trend.")
          .def("__init__(self, window_size: int = 10, plateau_threshold: float = 1e-4, "
               "divergence_threshold: float = 0.1, mode: str = 'min', verbose: bool = True)",
               detector_init)
          .def("update(self, epoch: int, value: float)", detector_update, "Record one epoch's value.")
          .def("has_plateaued(self)", detector_has_plateaued,
               "Whether the window's coefficient of variation is below plateau_threshold.")
          .def("is_diverging(self)", detector_is_diverging,
               "Whether the window's trend moves the wrong way by more than divergence_threshold per step.")
          .def("is_oscillating(self, oscillation_threshold: float = 0.5)", detector_is_oscillating,
               "Whether the window changes direction more often than oscillation_threshold of the time.")
          .def("_calculate_trend(self, values: List[float])", detector_calculate_trend,
               "Least-squares slope of the values against their positions.")
          .def("get_trend_direction(self)", detector_trend_direction,
               "'improving', 'degrading', 'stable' or 'insufficient_data'.")
          .def("get_statistics(self)", detector_statistics, "Statistics of the recent values.")
          .def("reset(self)", detector_reset, "Forget the recorded values.")
          .build();
}

// ---------------------------------------------------------------- create_fennimold

constexpr const char* kUnsupportedStrategy = "Unsupported strategy: {}. Use 'patience' or 'convergence'";

// Keyword arguments go unchanged to the chosen class, whose constructor does the checking. The
// kept class handles are called directly, so rebinding the class names in the module does not
// change what is built here.
py::object create_fennimold(kv::Call& c) {
  std::string strategy = c.str("strategy");
  py::dict kwargs = c.kwargs();
  if (strategy == "patience") return early_stopping(**kwargs);
  if (strategy == "convergence") return convergence_detector(**kwargs);
  kv::value_error(kv::sformat(kUnsupportedStrategy, c["strategy"]));
}

void define_create_fennimold(kv::Module& mod) {
  mod.def("create_fennimold(strategy: str = 'patience', **kwargs)", create_fennimold,
          "Create an early-stopping or convergence-detection object.\n\n"
          "Args:\n    strategy: 'patience' (EarlyStopping) or 'convergence' (ConvergenceDetector)\n"
          "    **kwargs: Arguments for the chosen class\n\n"
          "Returns:\n    The new object");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Early stopping and convergence detection for training loops, and create_fennimold to build "
          "either by strategy name.");
  // The result is dropped here; early_init fetches its comparison function through the same
  // accessor.
  kv::numpy();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_EarlyStopping(mod);
  define_ConvergenceDetector(mod);
  define_create_fennimold(mod);
}
