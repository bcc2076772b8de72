// korvid.ml.bristovan: how many measurement shots each circuit of a training batch gets. Few early,
// a base number mid-training, many late; raised or lowered by the spread of recent gradient norms and
// clipped to [min_shots, max_shots].
//
// The "variance" of the log lines and of the statistics is the population standard deviation of the
// gradient norms, as numpy computes both; the names stay as callers read them.
#include "kv/kv.h"

// Load-time imports: none of Korvid's modules (numpy, for norms, spreads and means).

namespace {

kv::Logger logger;

constexpr double kEarlyPhaseEnd = 0.3;
constexpr double kLatePhaseStart = 0.7;
constexpr Py_ssize_t kMinHistory = 3;    // history entries before the history is used
constexpr Py_ssize_t kMinGradients = 2;  // gradients before any adjustment
constexpr long long kTrimFactor = 2;     // the history is cut back once it exceeds this many windows

// ---------------------------------------------------------------- AdaptiveShotAllocator

constexpr const char* kInitLine = "Initialized adaptive shot allocator: shots {}-{}, base={}";
constexpr const char* kAllocationLine = "Shot allocation: epoch {}/{} (progress={:.2%}) \u2192 {} shots";
constexpr const char* kHighLine = "High gradient variance ({:.4f}) \u2192 increasing shots by {}x";
constexpr const char* kLowLine = "Low gradient variance ({:.4f}) \u2192 decreasing shots by {}x";

void allocator_init(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"min_shots", "max_shots", "base_shots", "variance_window", "high_variance_threshold",
                           "low_variance_threshold", "high_variance_multiplier", "low_variance_multiplier"})
    self.attr(name) = c[name];
  self.attr("gradient_history") = py::list();
  self.attr("shot_history") = py::list();
  logger.info(kv::sformat(kInitLine, c["min_shots"], c["max_shots"], c["base_shots"]));
}

// numpy's norm of each gradient, in order.
py::list norms_of(py::handle gradients) {
  py::object norm = kv::numpy().attr("linalg").attr("norm");
  py::list norms;
  for (py::handle g : gradients) norms.append(norm(g));
  return norms;
}

// The last `window` entries, as the host's slice [-window:] takes them (0 takes all).
py::object last_entries(py::handle items, py::object window) {
  return kv::slice(items, (-window), {});
}

py::object get_shots_for_batch(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = c["epoch"];
  py::object total_epochs = c["total_epochs"];
  py::object one = py::int_(1);
  py::object divisor = kv::compare(one, total_epochs, Py_GT) ? one : total_epochs;
  py::object progress = epoch / divisor;

  const char* phase = kv::compare(progress, py::float_(kEarlyPhaseEnd), Py_LT)     ? "min_shots"
                      : kv::compare(progress, py::float_(kLatePhaseStart), Py_LT) ? "base_shots"
                                                                                   : "max_shots";
  py::object shots = self.attr(phase);
  py::object recent = c["recent_gradients"];
  if (!recent.is_none() && py::len(recent) > 0) {
    shots = self.attr("_adjust_for_variance")(shots, recent);
  } else {
    py::object history = self.attr("gradient_history");
    if (static_cast<Py_ssize_t>(py::len(history)) >= kMinHistory)
      shots = self.attr("_adjust_for_variance")(shots, last_entries(history, self.attr("variance_window")));
  }
  // numpy's clip: min(max(shots, min_shots), max_shots), so max_shots wins when the bounds cross
  py::object low = self.attr("min_shots");
  py::object high = self.attr("max_shots");
  if (kv::compare(shots, low, Py_LT)) shots = low;
  if (kv::compare(shots, high, Py_GT)) shots = high;
  shots = kv::int_of(shots);

  kv::append(self.attr("shot_history"), shots);
  if (logger.debugging()) logger.debug(kv::sformat(kAllocationLine, epoch, total_epochs, progress, shots));
  return shots;
}

py::object adjust_for_variance(kv::Call& c) {
  py::object self = c.self();
  py::object base_shots = c["base_shots"];
  py::list gradients = c["gradients"];
  if (static_cast<Py_ssize_t>(py::len(gradients)) < kMinGradients) return base_shots;
  py::object variance = kv::numpy().attr("std")(norms_of(gradients));
  py::object high = self.attr("high_variance_multiplier");
  if (kv::compare(variance, self.attr("high_variance_threshold"), Py_GT)) {
    py::object shots = kv::int_of(base_shots * high);
    logger.debug(kv::sformat(kHighLine, variance, high));
    return shots;
  }
  py::object low = self.attr("low_variance_multiplier");
  if (kv::compare(variance, self.attr("low_variance_threshold"), Py_LT)) {
    py::object shots = kv::int_of(base_shots * low);
    logger.debug(kv::sformat(kLowLine, variance, low));
    return shots;
  }
  return base_shots;
}

void update_gradient_history(kv::Call& c) {
  py::object self = c.self();
  // the copy first: a gradient without one leaves the history as it was
  py::object copy = c["gradient"].attr("copy")();
  py::object history = self.attr("gradient_history");
  kv::append(history, copy);
  py::object window = self.attr("variance_window");
  if (kv::compare(py::int_(py::len(history)), py::int_(kTrimFactor) * window, Py_GT))
    self.attr("gradient_history") = last_entries(history, window);
}

py::object get_statistics(kv::Call& c) {
  py::object self = c.self();
  py::dict stats;
  for (const char* name : {"min_shots", "max_shots", "base_shots"}) stats[name] = self.attr(name);
  py::object shots = self.attr("shot_history");
  stats["total_allocations"] = py::int_(py::len(shots));
  if (py::len(shots) > 0) {
    py::object builtins = kv::import("builtins");
    stats["average_shots"] = kv::numpy().attr("mean")(shots);
    stats["current_shots"] = shots[py::int_(-1)];
    stats["shot_range"] = py::make_tuple(builtins.attr("min")(shots), builtins.attr("max")(shots));
  }
  py::object history = self.attr("gradient_history");
  if (py::len(history) > 0) {
    py::list norms = norms_of(history);
    stats["gradient_variance"] = kv::numpy().attr("std")(norms);
    stats["gradient_mean_norm"] = kv::numpy().attr("mean")(norms);
  }
  return stats;
}

void reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("gradient_history").attr("clear")();
  self.attr("shot_history").attr("clear")();
}

void define_AdaptiveShotAllocator(kv::Module& mod) {
  mod.class_("AdaptiveShotAllocator")
      .doc("Chooses the shots per circuit from the training phase and the spread of recent gradient\n"
           "norms, clipped to [min_shots, max_shots]; keeps a bounded gradient history and every\n"
           "allocation made.")
      .def("__init__(self, min_shots: int = 500, max_shots: int = 2000, base_shots: int = 1000, "
           "variance_window: int = 5, high_variance_threshold: float = 0.1, low_variance_threshold: float = 0.01, "
           "high_variance_multiplier: float = 1.5, low_variance_multiplier: float = 0.75)",
           allocator_init)
      .def("get_shots_for_batch(self, epoch: int, total_epochs: int, "
           "recent_gradients: Optional[List[np.ndarray]] = None)",
           get_shots_for_batch,
           "Shots for the current batch.\n\n"
           "Args:\n    epoch: Current epoch (0-based)\n    total_epochs: Total number of epochs\n"
           "    recent_gradients: Gradients to judge the spread by (default: the history)\n\n"
           "Returns:\n    Number of shots")
      .def("_adjust_for_variance(self, base_shots: int, gradients: List[np.ndarray])", adjust_for_variance,
           "Raise or lower the shots by the spread of the gradient norms (not clipped).")
      .def("update_gradient_history(self, gradient: np.ndarray)", update_gradient_history,
           "Keep a copy of the gradient in the history.")
      .def("get_statistics(self)", get_statistics, "Allocation and gradient statistics.")
      .def("reset(self)", reset, "Empty the gradient and shot histories.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Adaptive shot allocation for training: AdaptiveShotAllocator picks the shots per batch from the "
          "training phase and the spread of recent gradient norms.");
  kv::numpy();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_AdaptiveShotAllocator(mod);
}
