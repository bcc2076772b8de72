// korvid.ml.schedulers: learning-rate schedules for the trainer (step, exponential, cosine, cyclic,
// one-cycle, plateau and warm-up) on one abstract base, and a factory that builds them by name.
//
// Rates are host floats, computed in doubles in the order the formulas are written, so they agree
// with the same expression evaluated by the host to the last bit. Integer steps (epochs, step sizes,
// counters) stay host integers and go through the host's own operators: they never overflow, and a
// zero divisor or 0.0 raised to a negative power fails with exactly the host's error.
#include <cmath>
#include <numbers>

#include "kv/kv.h"

// Load-time imports: none of Korvid's modules.

namespace {

kv::Logger logger;
kv::Kept lr_scheduler;  // LRScheduler, the base of every schedule

// A cyclic, cosine, one-cycle or warm-up step smaller than this writes no change line.
constexpr double kChangeTolerance = 1e-8;

// ---------------------------------------------------------------- host arithmetic
// The operations of the formulas that can fail, with the host's own semantics and errors.

// a / b on host numbers: int / int is rounded correctly whatever their size ("division by zero").
double ratio(py::handle a, py::handle b) {
  return kv::as_f64(py::reinterpret_borrow<py::object>(a) / py::reinterpret_borrow<py::object>(b));
}

// base ** exponent as the host's float power ("0.0 cannot be raised to a negative power", overflow).
double power(double base, py::handle exponent) {
  return kv::as_f64(kv::power(py::float_(base), exponent));
}

// Float division, refusing a zero divisor as the host does where C++ would give an infinity.
double quotient(double a, double b) {
  if (b == 0.0) kv::raise(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

double real(py::handle self, const char* field) { return kv::as_f64(self.attr(field)); }

// ---------------------------------------------------------------- LRScheduler

constexpr const char* kStepDoc =
    "Update learning rate.\n\n"
    "Args:\n    epoch: Current epoch or step (if None, uses the internal counter)\n\n"
    "Returns:\n    New learning rate";

void init_base(py::handle self, py::object initial_lr, py::object verbose) {
  self.attr("initial_lr") = initial_lr;
  self.attr("verbose") = verbose;
  self.attr("current_lr") = initial_lr;
  self.attr("step_count") = py::int_(0);
}

// The epoch (iteration, step) a step uses: the one given, or the counter, which then advances.
py::object step_value(py::handle self, py::object given) {
  if (!given.is_none()) return given;
  py::object count = self.attr("step_count");
  self.attr("step_count") = count + py::int_(1);
  return count;
}

// Writes the change line when the change test holds and verbose is on, then stores the new rate.
py::object finish_step(py::handle self, bool changed, int level, const char* line, py::handle when,
                       double old_lr, double new_lr) {
  if (changed && kv::is_true(self.attr("verbose"))) logger.log(level, kv::sformat(line, when, old_lr, new_lr));
  py::object lr = py::float_(new_lr);
  self.attr("current_lr") = lr;
  return lr;
}

bool moved(double old_lr, double new_lr) { return std::fabs(new_lr - old_lr) > kChangeTolerance; }

void define_LRScheduler(kv::Module& mod) {
  lr_scheduler = mod.abstract_class("LRScheduler")
                     .doc("Base class for learning rate schedulers.")
                     .def("__init__(self, initial_lr: float, verbose: bool = False)",
                          [](kv::Call& c) { init_base(c.self(), c["initial_lr"], c["verbose"]); })
                     .def_abstract("step(self, epoch: Optional[int] = None)", {}, kStepDoc)
                     .def("reset(self)",
                          [](kv::Call& c) {
                            py::object self = c.self();
                            self.attr("current_lr") = self.attr("initial_lr");
                            self.attr("step_count") = py::int_(0);
                          },
                          "Reset scheduler to its initial state.")
                     .def("get_lr(self)", [](kv::Call& c) -> py::object { return c.self().attr("current_lr"); },
                          "Get the current learning rate.")
                     .build();
}

// A schedule class on the abstract base.
kv::ClassDef schedule(kv::Module& mod, const char* name, const char* doc) {
  kv::ClassDef cls = mod.class_(name);
  cls.base(lr_scheduler).doc(doc);
  return cls;
}

constexpr const char* kEpochLine = "Epoch {}: LR {:.6f} -> {:.6f}";
constexpr const char* kIterationLine = "Iteration {}: LR {:.6f} -> {:.6f}";
constexpr const char* kStepLine = "Step {}: LR {:.6f} -> {:.6f}";

// ---------------------------------------------------------------- StepLR

constexpr const char* kStepLRInit = "Initialized StepLR: initial_lr={}, step_size={}, gamma={}";

void step_lr_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, c["initial_lr"], c["verbose"]);
  self.attr("step_size") = c["step_size"];
  self.attr("gamma") = c["gamma"];
  logger.info(kv::sformat(kStepLRInit, c["initial_lr"], c["step_size"], c["gamma"]));
}

py::object step_lr_step(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = step_value(self, c["epoch"]);
  py::object decay_steps = kv::floor_divide(epoch, self.attr("step_size"));
  double new_lr = real(self, "initial_lr") * power(real(self, "gamma"), decay_steps);
  double old_lr = real(self, "current_lr");
  return finish_step(self, new_lr != old_lr, kv::Logger::kInfo, kEpochLine, epoch, old_lr, new_lr);
}

void define_StepLR(kv::Module& mod) {
  schedule(mod, "StepLR", "Decay the learning rate by gamma every step_size epochs.")
      .def("__init__(self, initial_lr: float, step_size: int, gamma: float = 0.1, verbose: bool = False)",
           step_lr_init)
      .def("step(self, epoch: Optional[int] = None)", step_lr_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- ExponentialLR

constexpr const char* kExponentialInit = "Initialized ExponentialLR: initial_lr={}, gamma={}";

void exponential_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, c["initial_lr"], c["verbose"]);
  self.attr("gamma") = c["gamma"];
  logger.info(kv::sformat(kExponentialInit, c["initial_lr"], c["gamma"]));
}

py::object exponential_step(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = step_value(self, c["epoch"]);
  double new_lr = real(self, "initial_lr") * power(real(self, "gamma"), epoch);
  double old_lr = real(self, "current_lr");
  return finish_step(self, new_lr != old_lr, kv::Logger::kInfo, kEpochLine, epoch, old_lr, new_lr);
}

void define_ExponentialLR(kv::Module& mod) {
  schedule(mod, "ExponentialLR", "Decay the learning rate by gamma every epoch.")
      .def("__init__(self, initial_lr: float, gamma: float = 0.95, verbose: bool = False)", exponential_init)
      .def("step(self, epoch: Optional[int] = None)", exponential_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- CosineAnnealingLR

constexpr const char* kCosineInit = "Initialized CosineAnnealingLR: initial_lr={}, T_max={}, eta_min={}";

void cosine_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, c["initial_lr"], c["verbose"]);
  self.attr("T_max") = c["T_max"];
  self.attr("eta_min") = c["eta_min"];
  logger.info(kv::sformat(kCosineInit, c["initial_lr"], c["T_max"], c["eta_min"]));
}

py::object cosine_step(kv::Call& c) {
  py::object self = c.self();
  py::object epoch = step_value(self, c["epoch"]);
  double eta_min = real(self, "eta_min");
  double a = std::numbers::pi * kv::as_f64(epoch);
  double b = quotient(a, real(self, "T_max"));
  if (std::isinf(b)) kv::value_error("math domain error");  // the host's cos refuses an infinite angle
  double d = (real(self, "initial_lr") - eta_min) * (1 + std::cos(b));
  double new_lr = eta_min + d / 2;
  double old_lr = real(self, "current_lr");
  return finish_step(self, moved(old_lr, new_lr), kv::Logger::kInfo, kEpochLine, epoch, old_lr, new_lr);
}

void define_CosineAnnealingLR(kv::Module& mod) {
  schedule(mod, "CosineAnnealingLR", "Anneal the learning rate along a cosine from initial_lr to eta_min.")
      .def("__init__(self, initial_lr: float, T_max: int, eta_min: float = 0.0, verbose: bool = False)", cosine_init)
      .def("step(self, epoch: Optional[int] = None)", cosine_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- CyclicLR

constexpr const char* kCyclicInit = "Initialized CyclicLR: base_lr={}, max_lr={}, step_size={}, mode={}";
constexpr const char* kUnsupportedMode = "Unsupported mode: {}";

// math.floor, refusing what has no integer as the host does.
double floor_whole(double v) {
  if (std::isnan(v)) kv::value_error("cannot convert float NaN to integer");
  if (std::isinf(v)) kv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  return std::floor(v);
}

// 1 / 2 ** (cycle - 1) for a whole cycle: the host's integer power is exact, so its reciprocal is
// the correctly rounded power of two; a negative power goes through the float power.
double halving(double cycle) {
  double k = cycle - 1;
  if (k < 0) return quotient(1.0, power(2.0, py::float_(k)));
  return k > 2000 ? 0.0 : std::ldexp(1.0, -static_cast<int>(k));
}

void cyclic_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, c["base_lr"], c["verbose"]);
  self.attr("base_lr") = c["base_lr"];
  self.attr("max_lr") = c["max_lr"];
  self.attr("step_size") = c["step_size"];
  self.attr("mode") = c["mode"];
  self.attr("gamma") = c["gamma"];
  logger.info(kv::sformat(kCyclicInit, c["base_lr"], c["max_lr"], c["step_size"], c["mode"]));
}

py::object cyclic_step(kv::Call& c) {
  py::object self = c.self();
  py::object iteration = step_value(self, c["iteration"]);
  py::object step_size = self.attr("step_size");
  double cycle = floor_whole(1 + ratio(iteration, py::int_(2) * step_size));
  double x = std::fabs(ratio(iteration, step_size) - 2 * cycle + 1);
  py::object mode = self.attr("mode");
  double scale_factor;
  if (kv::equal(mode, "triangular"))
    scale_factor = 1.0;
  else if (kv::equal(mode, "triangular2"))
    scale_factor = halving(cycle);
  else if (kv::equal(mode, "exp_range"))
    scale_factor = power(real(self, "gamma"), iteration);
  else
    kv::value_error(kv::sformat(kUnsupportedMode, mode));
  double base_lr = real(self, "base_lr");
  double rise = 1 - x > 0 ? 1 - x : 0.0;
  double new_lr = base_lr + (real(self, "max_lr") - base_lr) * rise * scale_factor;
  double old_lr = real(self, "current_lr");
  return finish_step(self, moved(old_lr, new_lr), kv::Logger::kDebug, kIterationLine, iteration, old_lr, new_lr);
}

void define_CyclicLR(kv::Module& mod) {
  schedule(mod, "CyclicLR", "Cyclic learning rate policy.")
      .def("__init__(self, base_lr: float, max_lr: float, step_size: int, mode: str = 'triangular', "
           "gamma: float = 1.0, verbose: bool = False)",
           cyclic_init)
      .def("step(self, iteration: Optional[int] = None)", cyclic_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- OneCycleLR

constexpr const char* kOneCycleInit = "Initialized OneCycleLR: max_lr={}, total_steps={}, pct_start={}";

void one_cycle_init(kv::Call& c) {
  py::object self = c.self();
  double max_lr = c.f64("max_lr");
  // A zero div_factor would start the cycle at an infinite rate and make every later rate NaN.
  init_base(self, py::float_(quotient(max_lr, c.f64("div_factor"))), c["verbose"]);
  self.attr("max_lr") = c["max_lr"];
  self.attr("total_steps") = c["total_steps"];
  self.attr("pct_start") = c["pct_start"];
  self.attr("div_factor") = c["div_factor"];
  self.attr("final_div_factor") = c["final_div_factor"];
  // int(total_steps * pct_start): truncated, with the host's errors for an infinite or NaN product
  py::float_ rising(kv::as_f64(c["total_steps"]) * c.f64("pct_start"));
  py::object step_size_up = kv::int_of(rising);
  self.attr("step_size_up") = step_size_up;
  self.attr("step_size_down") = c["total_steps"] - step_size_up;
  logger.info(kv::sformat(kOneCycleInit, c["max_lr"], c["total_steps"], c["pct_start"]));
}

py::object one_cycle_step(kv::Call& c) {
  py::object self = c.self();
  py::object iteration = step_value(self, c["iteration"]);
  py::object step_size_up = self.attr("step_size_up");
  double max_lr = real(self, "max_lr");
  double lr;
  if (kv::compare(iteration, step_size_up, Py_LT)) {
    double initial_lr = real(self, "initial_lr");
    double pct = ratio(iteration, step_size_up);
    lr = initial_lr + pct * (max_lr - initial_lr);
  } else {
    // Not clamped: past total_steps the line keeps falling, below the final rate and then below 0.
    double pct = ratio(iteration - step_size_up, self.attr("step_size_down"));
    double final_lr = quotient(max_lr, real(self, "final_div_factor"));
    lr = max_lr - pct * (max_lr - final_lr);
  }
  double old_lr = real(self, "current_lr");
  return finish_step(self, moved(old_lr, lr), kv::Logger::kDebug, kIterationLine, iteration, old_lr, lr);
}

void define_OneCycleLR(kv::Module& mod) {
  schedule(mod, "OneCycleLR", "One-cycle learning rate policy.")
      .def("__init__(self, max_lr: float, total_steps: int, pct_start: float = 0.3, div_factor: float = 25, "
           "final_div_factor: float = 10000, verbose: bool = False)",
           one_cycle_init)
      .def("step(self, iteration: Optional[int] = None)", one_cycle_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- ReduceLROnPlateau

constexpr const char* kPlateauMode = "mode must be 'min' or 'max', got {}";
constexpr const char* kPlateauInit = "Initialized ReduceLROnPlateau: initial_lr={}, mode={}, factor={}, patience={}";
constexpr const char* kPlateauLine = "Metric plateau detected. Reducing LR: {:.6f} -> {:.6f}";

void plateau_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, c["initial_lr"], c["verbose"]);
  std::string mode = c.str("mode");
  if (mode != "min" && mode != "max") kv::value_error(kv::sformat(kPlateauMode, c["mode"]));
  self.attr("mode") = c["mode"];
  self.attr("factor") = c["factor"];
  self.attr("patience") = c["patience"];
  self.attr("threshold") = c["threshold"];
  self.attr("min_lr") = c["min_lr"];
  self.attr("best_metric") = py::none();
  self.attr("num_bad_epochs") = py::int_(0);
  logger.info(kv::sformat(kPlateauInit, c["initial_lr"], c["mode"], c["factor"], c["patience"]));
}

py::object plateau_step(kv::Call& c) {
  py::object self = c.self();
  py::object metric_value = c["metric"];
  py::object best = self.attr("best_metric");
  if (best.is_none()) {
    self.attr("best_metric") = metric_value;
    return self.attr("current_lr");
  }
  double metric = kv::as_f64(metric_value);
  double threshold = real(self, "threshold");
  bool improved = kv::equal(self.attr("mode"), "min") ? metric < kv::as_f64(best) - threshold
                                                                  : metric > kv::as_f64(best) + threshold;
  if (improved) {
    self.attr("best_metric") = metric_value;
    self.attr("num_bad_epochs") = py::int_(0);
  } else {
    self.attr("num_bad_epochs") = py::object(self.attr("num_bad_epochs")) + py::int_(1);
  }
  if (kv::compare(self.attr("num_bad_epochs"), self.attr("patience"), Py_GE)) {
    double current_lr = real(self, "current_lr");
    double new_lr = current_lr * real(self, "factor");
    double min_lr = real(self, "min_lr");
    if (min_lr > new_lr) new_lr = min_lr;
    // At the floor nothing changes, and the count keeps growing.
    if (new_lr != current_lr) {
      if (kv::is_true(self.attr("verbose"))) logger.info(kv::sformat(kPlateauLine, current_lr, new_lr));
      self.attr("current_lr") = py::float_(new_lr);
      self.attr("num_bad_epochs") = py::int_(0);
    }
  }
  return self.attr("current_lr");
}

void define_ReduceLROnPlateau(kv::Module& mod) {
  schedule(mod, "ReduceLROnPlateau", "Reduce learning rate when a metric has stopped improving.")
      .def("__init__(self, initial_lr: float, mode: str = 'min', factor: float = 0.1, patience: int = 10, "
           "threshold: float = 1e-4, min_lr: float = 1e-7, verbose: bool = False)",
           plateau_init)
      .def("step(self, metric: float)", plateau_step,
           "Update learning rate from the monitored metric.\n\n"
           "Args:\n    metric: Metric value to monitor\n\nReturns:\n    New learning rate")
      .build();
}

// ---------------------------------------------------------------- WarmupScheduler

constexpr const char* kWarmupInit = "Initialized WarmupScheduler: target_lr={}, warmup_steps={}";

void warmup_init(kv::Call& c) {
  py::object self = c.self();
  init_base(self, py::float_(0.0), c["verbose"]);
  self.attr("target_lr") = c["target_lr"];
  self.attr("warmup_steps") = c["warmup_steps"];
  self.attr("base_scheduler") = c["base_scheduler"];
  logger.info(kv::sformat(kWarmupInit, c["target_lr"], c["warmup_steps"]));
}

py::object warmup_step(kv::Call& c) {
  py::object self = c.self();
  py::object step = step_value(self, c["step"]);
  py::object warmup_steps = self.attr("warmup_steps");
  double lr;
  if (kv::compare(step, warmup_steps, Py_LT)) {
    double raised = real(self, "target_lr") * kv::as_f64(step + py::int_(1));
    lr = quotient(raised, kv::as_f64(warmup_steps));
  } else if (py::object base = self.attr("base_scheduler"); kv::is_true(base)) {
    lr = kv::as_f64(base.attr("step")(step - warmup_steps));
  } else {
    lr = real(self, "target_lr");
  }
  double old_lr = real(self, "current_lr");
  return finish_step(self, moved(old_lr, lr), kv::Logger::kDebug, kStepLine, step, old_lr, lr);
}

void define_WarmupScheduler(kv::Module& mod) {
  schedule(mod, "WarmupScheduler", "Learning rate warmup scheduler.")
      .def("__init__(self, target_lr: float, warmup_steps: int, base_scheduler: Optional[LRScheduler] = None, "
           "verbose: bool = False)",
           warmup_init)
      .def("step(self, step: Optional[int] = None)", warmup_step, kStepDoc)
      .build();
}

// ---------------------------------------------------------------- create_scheduler

// The factory's keys in order, each with its class and the keyword that receives initial_lr.
struct Entry {
  const char* key;
  const char* class_name;
  const char* rate_keyword;
};
constexpr Entry kSchedules[] = {
    {"step", "StepLR", "initial_lr"},          {"exponential", "ExponentialLR", "initial_lr"},
    {"cosine", "CosineAnnealingLR", "initial_lr"}, {"cyclic", "CyclicLR", "base_lr"},
    {"onecycle", "OneCycleLR", "max_lr"},      {"plateau", "ReduceLROnPlateau", "initial_lr"},
    {"warmup", "WarmupScheduler", "target_lr"}};
kv::Kept schedule_classes[std::size(kSchedules)];

constexpr const char* kUnsupportedScheduler = "Unsupported scheduler type: {}. Supported: {}";

py::object create_scheduler(kv::Call& c) {
  std::string type = c.str("scheduler_type");
  for (size_t i = 0; i < std::size(kSchedules); ++i) {
    if (type != kSchedules[i].key) continue;
    // The rate goes in under the class's own keyword, replacing one the caller passed.
    py::dict kwargs = c.kwargs();
    kwargs[kSchedules[i].rate_keyword] = c["initial_lr"];
    return schedule_classes[i](**kwargs);
  }
  py::list supported;
  for (const Entry& e : kSchedules) supported.append(e.key);
  kv::value_error(kv::sformat(kUnsupportedScheduler, c["scheduler_type"], supported));
}

void define_create_scheduler(kv::Module& mod) {
  for (size_t i = 0; i < std::size(kSchedules); ++i)
    schedule_classes[i] = mod.handle().attr(kSchedules[i].class_name);
  mod.def("create_scheduler(scheduler_type: str, initial_lr: float, **kwargs)", create_scheduler,
          "Convenience function to create a learning rate scheduler.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Learning-rate schedules: step, exponential, cosine, cyclic, one-cycle, plateau and warm-up, "
          "on the abstract LRScheduler, and create_scheduler to build one by name.");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_LRScheduler(mod);
  define_StepLR(mod);
  define_ExponentialLR(mod);
  define_CosineAnnealingLR(mod);
  define_CyclicLR(mod);
  define_OneCycleLR(mod);
  define_ReduceLROnPlateau(mod);
  define_WarmupScheduler(mod);
  define_create_scheduler(mod);
}
