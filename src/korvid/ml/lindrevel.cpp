// korvid.ml.lindrevel: a monitor of the gradients of a training run: per-step statistics, the
// signal-to-noise ratio over a window of recent gradients, stability warnings, advice on the
// number of SPSA samples, plateau detection and a summary.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/types.h"
#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "shared/pairwise_sum.h"

// Load-time imports: none of Korvid.

namespace {

namespace reductions = korvid::reductions;

// The two per-update loops over the gradient: an AVX2 clone beside the baseline, and the cost model
// that lets them vectorise with a remainder loop (the build's -O2 leaves them scalar).
#define VECTORISED ENGINE_HOT __attribute__((optimize("vect-cost-model=dynamic")))

constexpr double kNoiseFloor = 1e-8;  // added to every component's noise, so a steady one stays finite
// Number of trailing records that both advice methods average over; advice_basis passes it as
// n_steps.
constexpr Py_ssize_t kAdviceSteps = 10;

kv::Logger logger;
// Host collections.deque, looked up at module load. tracker_init calls it, so it must be set
// before an instance is made.
kv::Kept deque;
kv::Kept statistics_cls;  // GradientStatistics

// ---------------------------------------------------------------- GradientStatistics

void define_GradientStatistics(kv::Module& mod) {
  // compute_statistics fills these fields by position, so their order here and the argument order
  // there must change together.
  statistics_cls = mod.record("GradientStatistics")
                       .doc("Statistics of one training step's gradient")
                       .field("step", "int")
                       .field("gradient_norm", "float")
                       .field("gradient_variance", "float")
                       .field("gradient_snr", "float")
                       .field("gradient_max", "float")
                       .field("gradient_min", "float")
                       .field("mean_gradient_magnitude", "float")
                       .build();
}

// ---------------------------------------------------------------- GradientNoiseTracker

constexpr const char* kWindowTooWide = "compute_snr_window ({}) must be <= window_size ({})";
constexpr const char* kInitialized = "Initialized GradientNoiseTracker: window_size={}, snr_window={}";

// The width check comes before the first attribute is set, so a rejected call leaves the instance
// without any state. Equal widths pass: 10 of 10 is accepted, 11 of 10 raises ValueError.
void tracker_init(kv::Call& c) {
  py::handle self = c.self();
  py::object window = c["window_size"], snr_window = c["compute_snr_window"];
  if (kv::compare(snr_window, window, Py_GT)) kv::value_error(kv::sformat(kWindowTooWide, snr_window, window));
  self.attr("window_size") = window;
  self.attr("compute_snr_window") = snr_window;
  // maxlen makes the deque drop its oldest entry on append: with a window of 100, the 101st
  // gradient pushes out the first. stats_history is a plain list and keeps growing until reset.
  self.attr("gradient_history") = deque(py::arg("maxlen") = window);
  self.attr("stats_history") = py::list();
  logger.info(kv::sformat(kInitialized, window, snr_window));
}

// The gradient enters the history before its statistics are taken, so the SNR window includes the
// current step: with compute_snr_window at 10, the tenth update is the first to get a real SNR.
// Both helpers are looked up on self, so an override in a subclass takes effect.
py::object update(kv::Call& c) {
  py::object self = c.self();
  py::object gradient = c["gradient"];
  // numpy.array copies by default, so a training loop that reuses one gradient buffer does not
  // rewrite the entries kept here.
  kv::append(self.attr("gradient_history"), kv::numpy().attr("array")(gradient));
  py::object stats = self.attr("_compute_statistics")(gradient, c["step"]);
  kv::append(self.attr("stats_history"), stats);
  self.attr("_check_stability")(stats);
  return stats;
}

// The wording NumPy itself uses for the maximum of an empty array.
constexpr const char* kEmptyMaximum = "zero-size array to reduction operation maximum which has no identity";

// Plain doubles, so that moments_of can fill them without holding the interpreter lock.
struct Moments {
  double norm, variance, largest, smallest, magnitude;
};

// The per-gradient statistics of n > 0 values, the sums in numpy's pairwise order.
VECTORISED Moments moments_of(const double* __restrict g, size_t n) {
  // For the values 3 and -4 the results are: norm 5, mean -0.5, variance (12.25 + 12.25) / 2 =
  // 12.25, largest 3, smallest -4, magnitude 3.5.
  Moments out;
  // One scratch array serves three passes in turn: squares, squared deviations, absolute values.
  // Each sum must be taken before the next pass overwrites the terms.
  std::vector<double> buffer(n);
  double* __restrict work = buffer.data();
  for (size_t i = 0; i < n; ++i) work[i] = g[i] * g[i];
  out.norm = std::sqrt(shared::PairwiseSum(work, n));
  const double mean = shared::PairwiseSum(g, n) / static_cast<double>(n);
  // The mean must be complete before this pass. Dividing by n rather than n - 1 gives the
  // population variance, so a single value yields 0 instead of dividing by zero.
  for (size_t i = 0; i < n; ++i) work[i] = (g[i] - mean) * (g[i] - mean);
  out.variance = shared::PairwiseSum(work, n) / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) work[i] = std::fabs(g[i]);
  out.magnitude = shared::PairwiseSum(work, n) / static_cast<double>(n);
  double largest = g[0], smallest = g[0];
  // std::max and std::min compare with <, which is false for NaN, so a NaN after the first value
  // would vanish from the extremes. The flag records it, and both extremes then become NaN. There
  // is no early exit, which keeps the loop body free of branches.
  bool nan = false;
  for (size_t i = 0; i < n; ++i) {
    nan |= std::isnan(g[i]);
    largest = std::max(largest, g[i]);
    smallest = std::min(smallest, g[i]);
  }
  out.largest = nan ? reductions::kNaN : largest;
  out.smallest = nan ? reductions::kNaN : smallest;
  return out;
}

// Does not append to the history itself: the SNR comes from whatever gradient_history holds at the
// call, while the other statistics come from the argument.
py::object compute_statistics(kv::Call& c) {
  py::object self = c.self();
  // values and view must stay in scope until moments_of returns, because g points into the array's
  // memory.
  py::object values = kv::ascontiguousarray(c["gradient"], "float64");
  kv::ArrayView view(values);
  const double* g = view.as<double>();
  const size_t n = static_cast<size_t>(view.size());
  // moments_of reads g[0] and divides by n, so an empty gradient has to be turned away first.
  if (n == 0) kv::value_error(kEmptyMaximum);
  Moments moments;
  {
    // The inner block bounds the release: the lock is held again at its closing brace, before the
    // code below touches Python objects. Inside it, only raw doubles are used.
    py::gil_scoped_release nogil;
    moments = moments_of(g, n);
  }
  // Until the history holds compute_snr_window gradients the SNR stays 0.0, which check_stability,
  // should_increase_samples and get_summary treat as no measurement rather than as a poor one.
  double snr = 0.0;
  if (kv::compare(py::int_(py::len(self.attr("gradient_history"))), self.attr("compute_snr_window"), Py_GE))
    snr = reductions::real_of(py::object(self.attr("_compute_snr")()).ptr());
  return statistics_cls(c["step"], py::float_(moments.norm), py::float_(moments.variance), py::float_(snr),
                        py::float_(moments.largest), py::float_(moments.smallest), py::float_(moments.magnitude));
}

// The last `count` entries of a sequence, as the host's seq[-count:] selects them.
py::object tail(py::handle sequence, py::handle count) {
  // A count of 10 gives a start of -10, and a sequence of 3 entries is then returned whole. A
  // count of 0 gives a start of 0, which also selects everything; a negative count such as -5
  // skips the first five entries.
  py::object start = -py::reinterpret_borrow<py::object>(count);
  // A list can be sliced directly; a deque does not support slices, so it is copied into a list
  // first.
  if (py::isinstance<py::list>(sequence)) return kv::slice(sequence, start, py::none());
  return kv::slice(py::list(py::reinterpret_borrow<py::object>(sequence)), start, py::none());
}

// |mean| / (population std + 1e-8) of each of the n components over w rows. Blocks of columns
// small enough for the first-level cache are taken row by row (contiguous, vectorised), so the
// second pass reads from cache; the sums come out as the column-wise ones do.
VECTORISED void snr_per_component(const double* const* data, size_t w, size_t n, double* __restrict ratio) {
  // 256 doubles take 2 KiB, so the two accumulators below need 4 KiB of stack. With n = 600 the
  // blocks hold 256, 256 and 88 columns.
  constexpr size_t kBlock = 256;
  const double rows = static_cast<double>(w);
  double m[kBlock], v[kBlock];
  for (size_t j0 = 0; j0 < n; j0 += kBlock) {
    const size_t b = std::min(kBlock, n - j0);
    // The accumulators are shared by all blocks, so they must be cleared for each one.
    for (size_t j = 0; j < b; ++j) m[j] = v[j] = 0.0;
    for (size_t k = 0; k < w; ++k) {
      const double* __restrict x = data[k] + j0;
      for (size_t j = 0; j < b; ++j) m[j] += x[j];
    }
    // From here on m holds means instead of sums; the deviations in the second pass depend on it.
    for (size_t j = 0; j < b; ++j) m[j] /= rows;
    for (size_t k = 0; k < w; ++k) {
      const double* __restrict x = data[k] + j0;
      for (size_t j = 0; j < b; ++j) v[j] += (x[j] - m[j]) * (x[j] - m[j]);
    }
    // Values 1 and 3 over two rows give mean 2, squared deviations summing to 2 and a deviation of
    // 1, so the ratio is about 2. A component steady at 0.5 gives 0.5 / 1e-8 = 5e7.
    for (size_t j = 0; j < b; ++j) ratio[j0 + j] = std::fabs(m[j]) / (std::sqrt(v[j] / rows) + kNoiseFloor);
  }
}

constexpr const char* kShapesDiffer = "all input arrays must have the same shape";

// mean over components of |mean| / (population std + 1e-8), each taken down the window.
py::object compute_snr(kv::Call& c) {
  // Converts the window to contiguous float64 rows, checks that they agree in shape, and leaves
  // the arithmetic to snr_per_component outside the interpreter lock.
  py::object self = c.self();
  py::object window = tail(self.attr("gradient_history"), self.attr("compute_snr_window"));
  std::vector<py::object> rows;
  std::vector<std::vector<Py_ssize_t>> shapes;
  for (py::handle g : window) {
    // rows owns the converted arrays; the raw pointers gathered in data below stay valid only as
    // long as it does.
    rows.push_back(kv::ascontiguousarray(g, "float64"));
    py::tuple shape = rows.back().attr("shape");
    std::vector<Py_ssize_t> dims;
    for (py::handle d : shape) dims.push_back(d.cast<Py_ssize_t>());
    // Shapes are compared, not sizes: a 2 by 3 and a 3 by 2 gradient both have 6 elements but do
    // not match component by component.
    if (!shapes.empty() && dims != shapes.front()) kv::value_error(kShapesDiffer);
    shapes.push_back(std::move(dims));
  }
  // An empty history, or a slice that selects nothing, ends here; views.front() below needs at
  // least one row.
  if (rows.empty()) kv::value_error("need at least one array to stack");
  std::vector<std::unique_ptr<kv::ArrayView>> views;
  std::vector<const double*> data;
  for (const py::object& row : rows) {
    views.push_back(std::make_unique<kv::ArrayView>(row));
    data.push_back(views.back()->as<double>());
  }
  // The shape check above lets the first row's size stand for all rows, so the kernel can read n
  // values from each pointer.
  const size_t w = rows.size(), n = static_cast<size_t>(views.front()->size());
  std::vector<double> ratio(n);
  {
    py::gil_scoped_release nogil;
    snr_per_component(data.data(), w, n, ratio.data());
  }
  return py::float_(reductions::mean(ratio));
}

constexpr const char* kLowSnr = "Step {}: Low gradient SNR ({}). Training may be unstable. Consider increasing SPSA "
                                "samples.";
constexpr const char* kHighVariance = "Step {}: High gradient variance ({}). Consider adaptive measurement or more "
                                      "shots.";
constexpr const char* kTinyNorm = "Step {}: Very small gradient norm ({}). Possible barren plateau!";

// The three tests are independent, so one record can log up to three warnings. An SNR of exactly 0
// is skipped as not yet measured; 0.3 warns and 0.5 does not.
void check_stability(kv::Call& c) {
  py::object stats = c["stats"];
  py::object step = stats.attr("step");
  py::object snr = stats.attr("gradient_snr"), variance = stats.attr("gradient_variance");
  py::object norm = stats.attr("gradient_norm");
  if (kv::compare(snr, py::int_(0), Py_GT) && kv::compare(snr, py::float_(0.5), Py_LT))
    logger.warning(kv::sformat(kLowSnr, step, kv::format(snr, ".3f")));
  if (kv::compare(variance, py::float_(1.0), Py_GT))
    logger.warning(kv::sformat(kHighVariance, step, kv::format(variance, ".3f")));
  if (kv::compare(norm, py::float_(1e-6), Py_LT)) logger.warning(kv::sformat(kTinyNorm, step, kv::format(norm, ".2e")));
}

// Gathers one attribute of every record as doubles, in record order, for the reductions to work
// on.
std::vector<double> field_of(py::handle records, const char* name) {
  std::vector<double> out;
  for (py::handle r : records) out.push_back(reductions::real_of(py::object(r.attr(name)).ptr()));
  return out;
}

py::object get_recent_statistics(kv::Call& c) {
  py::object history = c.self().attr("stats_history");
  py::dict out;
  if (py::len(history) == 0) return out;
  py::object recent = tail(history, c["n_steps"]);
  // A non-empty history can still give an empty slice: n_steps = -5 on three records starts at
  // index 5. The averages need at least one record.
  if (py::len(recent) == 0) return out;
  out["avg_gradient_norm"] = py::float_(reductions::mean(field_of(recent, "gradient_norm")));
  out["avg_gradient_variance"] = py::float_(reductions::mean(field_of(recent, "gradient_variance")));
  // Records from before the SNR window filled count here with their 0.0, whereas get_summary
  // leaves them out.
  out["avg_gradient_snr"] = py::float_(reductions::mean(field_of(recent, "gradient_snr")));
  out["avg_gradient_magnitude"] = py::float_(reductions::mean(field_of(recent, "mean_gradient_magnitude")));
  // The number of records averaged, not the number asked for: 3 when ten are requested and three
  // exist.
  out["n_steps"] = py::int_(py::len(recent));
  return out;
}

// The last ten records' averages through the (possibly replaced) get_recent_statistics; empty
// when there is nothing to advise on.
py::object advice_basis(py::handle self) {
  if (py::len(self.attr("stats_history")) == 0) return py::dict();
  return self.attr("get_recent_statistics")(py::arg("n_steps") = kAdviceSteps);
}

// Either sign of noise is enough. With the default thresholds, a variance of 0.6 says yes whatever
// the SNR, and a variance of 0.2 says yes at an SNR of 0.8 but not at 0, which means no
// measurement.
py::object should_increase_samples(kv::Call& c) {
  py::object r = advice_basis(c.self());
  if (py::len(r) == 0) return py::bool_(false);
  py::object snr = r["avg_gradient_snr"];
  bool high_variance = kv::compare(r["avg_gradient_variance"], c["variance_threshold"], Py_GT);
  bool low_snr = kv::compare(snr, c["snr_threshold"], Py_LT) && kv::compare(snr, py::int_(0), Py_GT);
  return py::bool_(high_variance || low_snr);
}

// Both conditions must hold here. With the default thresholds there is a neutral band, such as a
// variance of 0.3 with an SNR of 2, where neither advice method says yes.
py::object should_decrease_samples(kv::Call& c) {
  py::object r = advice_basis(c.self());
  if (py::len(r) == 0) return py::bool_(false);
  return py::bool_(kv::compare(r["avg_gradient_variance"], c["variance_threshold"], Py_LT) &&
                   kv::compare(r["avg_gradient_snr"], c["snr_threshold"], Py_GT));
}

constexpr const char* kPlateau = "Training plateau detected: gradient norm < {} for {} consecutive steps";

py::object detect_plateau(kv::Call& c) {
  py::object history = c.self().attr("stats_history");
  py::object window = c["window"], threshold = c["threshold"];
  // Fewer records than the window cannot show a plateau, so the first window - 1 steps answer
  // false without a warning.
  if (kv::compare(py::int_(py::len(history)), window, Py_LT)) return py::bool_(false);
  bool plateau = true;
  // One norm at or above the threshold anywhere in the window settles the answer, so the scan
  // stops there.
  for (py::handle r : tail(history, window))
    if (!kv::compare(r.attr("gradient_norm"), threshold, Py_LT)) {
      plateau = false;
      break;
    }
  if (plateau) logger.warning(kv::sformat(kPlateau, kv::text(kv::repr(threshold)), window));
  return py::bool_(plateau);
}

// Both containers are emptied in place, so a caller holding a reference to either sees it empty
// too. The SNR returns to 0.0 until the window fills again.
void reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("gradient_history").attr("clear")();
  self.attr("stats_history").attr("clear")();
  logger.info("Reset GradientNoiseTracker");
}

py::object get_summary(kv::Call& c) {
  py::object history = c.self().attr("stats_history");
  py::dict out;
  // Set before the empty check, so total_steps is present in every summary and is the sole key
  // when there are no records.
  out["total_steps"] = py::int_(py::len(history));
  if (py::len(history) == 0) return out;
  std::vector<double> norms = field_of(history, "gradient_norm");
  std::vector<double> positive;
  // Zeros mark steps without an SNR and would drag the mean down: 0, 0, 2 and 4 average to 3 here,
  // not 1.5. If no positive value remains, the summary reports 0.0.
  for (double snr : field_of(history, "gradient_snr"))
    if (snr > 0.0) positive.push_back(snr);
  out["mean_gradient_norm"] = py::float_(reductions::mean(norms));
  out["std_gradient_norm"] = py::float_(std::sqrt(reductions::variance(norms)));
  out["mean_variance"] = py::float_(reductions::mean(field_of(history, "gradient_variance")));
  out["mean_snr"] = py::float_(positive.empty() ? 0.0 : reductions::mean(positive));
  out["min_gradient_norm"] = py::float_(reductions::minimum(norms));
  out["max_gradient_norm"] = py::float_(reductions::maximum(norms));
  return out;
}

// The parameter names in these signatures are the keys the functions read from the call, so
// renaming one means changing both places.
void define_GradientNoiseTracker(kv::Module& mod) {
  mod.class_("GradientNoiseTracker")
      .doc("Monitors the gradients of a training run: keeps copies of the last window_size gradients and one "
           "GradientStatistics per step, the SNR taken over the last compute_snr_window gradients.")
      .def("__init__(self, window_size: int = 100, compute_snr_window: int = 10)", tracker_init)
      .def("update(self, gradient, step: int)", update,
           "Keeps a copy of the gradient, records its statistics, warns when they look unstable and returns them.")
      .def("_compute_statistics(self, gradient, step: int)", compute_statistics,
           "Norm, population variance, SNR (0.0 until the SNR window is full), extremes and mean magnitude.")
      .def("_compute_snr(self)", compute_snr,
           "Mean over components of |mean| / (std + 1e-8), both taken over the last compute_snr_window gradients.")
      .def("_check_stability(self, stats)", check_stability,
           "Warns on a low SNR, a high variance or a vanishing norm.")
      .def("get_recent_statistics(self, n_steps: int = 10)", get_recent_statistics,
           "Averages over the last n_steps records; empty when there are none.")
      .def("should_increase_samples(self, variance_threshold: float = 0.5, snr_threshold: float = 1.0)",
           should_increase_samples, "Whether the last 10 steps are noisy: a high variance or a low positive SNR.")
      .def("should_decrease_samples(self, variance_threshold: float = 0.1, snr_threshold: float = 3.0)",
           should_decrease_samples, "Whether the last 10 steps are quiet: a low variance and a high SNR.")
      .def("detect_plateau(self, window: int = 20, threshold: float = 0.0001)", detect_plateau,
           "Whether the last `window` norms are all below the threshold; warns when they are.")
      .def("reset(self)", reset, "Forgets every gradient and record; the window sizes stay.")
      .def("get_summary(self)", get_summary, "Totals over every record since construction or the last reset.")
      .build();
}

}  // namespace

// The deque type and the logger are set before the classes are defined, since tracker_init uses
// both.
KV_MODULE(mod) {
  mod.doc("Gradient-noise tracking for training loops: statistics, SNR, warnings, sample-count advice, plateaus.");
  kv::numpy();
  deque = kv::import("collections").attr("deque");
  logger = mod.logger();
  define_GradientStatistics(mod);
  define_GradientNoiseTracker(mod);
}
