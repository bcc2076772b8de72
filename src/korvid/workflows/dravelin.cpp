// korvid.workflows.dravelin: iterative parameter optimisation for hybrid quantum-classical
// algorithms. A loop evaluates the caller's loss, asks a convergence checker whether to stop, and
// otherwise moves the parameters by gradient descent, momentum or Adam.
//
// The update rules run natively (shared/steps.h) when the parameters and gradients are float64
// vectors, giving numpy's numbers bit for bit; the momentum and moment buffers are then updated in
// place. Anything else (other dtypes, shapes or array types) takes numpy's own arithmetic.
#include <climits>
#include <cmath>
#include <optional>

#include "shared/steps.h"
#include "kv/kv.h"

// Load-time imports: none of Korvid's modules (numpy).

namespace {

// These handles are empty until the module block at the end fills them from numpy. The numpy roads
// of momentum and Adam, and the gradient test in check, call through them, so they must be set
// before any of those can run.
kv::Kept zeros_like, numpy_sqrt, numpy_norm;
// Set by the define_ functions at import. loop_init builds its default checker from checker_cls,
// and run_dravelin builds its three objects through these handles.
kv::Kept update_cls, checker_cls, loop_cls;

const kv::Name s_learning_rate{"learning_rate"}, s_method{"method"}, s_velocity{"velocity"};
const kv::Name s_m{"m"}, s_v{"v"}, s_t{"t"};
const kv::Name s_tolerance{"tolerance"}, s_patience{"patience"}, s_check_gradient{"check_gradient"};
const kv::Name s_best_loss{"best_loss"}, s_no_improvement_count{"no_improvement_count"};
const kv::Name s_loss_history{"loss_history"};
const kv::Name s_loss_function{"loss_function"}, s_parameter_updater{"parameter_updater"};
const kv::Name s_convergence_checker{"convergence_checker"}, s_max_iterations{"max_iterations"};
const kv::Name s_check{"check"}, s_update{"update"}, s_copy{"copy"}, s_run{"run"};
const kv::Name s_parameters{"parameters"}, s_loss{"loss"}, s_iterations{"iterations"}, s_converged{"converged"};
// A keyword table names the trailing arguments of a call, in order: run passes parameters by
// position and gradients by name. The order of names here has to match the order of values at the
// call, or values reach the wrong argument.
const kv::Keywords kw_gradients{"gradients"};
const kv::Keywords kw_updater{"learning_rate", "method"};
const kv::Keywords kw_checker{"tolerance", "patience"};
const kv::Keywords kw_loop{"loss_function", "parameter_updater", "convergence_checker", "max_iterations"};
const kv::Keywords kw_run{"initial_parameters", "gradient_function"};

// The rules' fixed numbers. The complements are the doubles the host's 1 - 0.9 and 1 - 0.999 give.
constexpr double kMomentum = 0.9, kBeta1 = 0.9, kBeta2 = 0.999, kEpsilon = 1e-8;

constexpr const char* kDescentNeedsGradients = "Gradient descent requires gradients";
constexpr const char* kMomentumNeedsGradients = "Momentum requires gradients";
constexpr const char* kAdamNeedsGradients = "Adam requires gradients";
constexpr const char* kUnknownMethod = "Unknown update method: {}";

// ---------------------------------------------------------------- native inputs

// Below this many items a step is too short to be worth releasing the interpreter for.
constexpr Py_ssize_t kReleaseAt = 4096;

// Parameters and gradients as the native steps take them: contiguous float64 vectors of one
// length, and a plain float step size.
struct Inputs {
  // The steps receive raw pointers taken from these views, so an Inputs has to stay alive until
  // its step has finished.
  kv::Float64View p, g;
  double rate;
  Py_ssize_t n;
};

// An empty result is no error: it tells the caller to use numpy's arithmetic. Gradients are viewed
// only once the parameters have qualified.
std::optional<Inputs> native_inputs(py::handle parameters, py::handle gradients, py::handle rate) {
  std::optional<double> step = kv::exact_f64(rate);
  if (!step) return std::nullopt;  // a float subclass may multiply otherwise
  auto p = kv::Float64View::of(parameters);
  auto g = p ? kv::Float64View::of(gradients) : std::nullopt;
  // The sizes must be equal because the native loops do not broadcast. Parameters of 3 items with
  // gradients of 1 item go to numpy, which stretches the single item over all three.
  if (!p || !g || p->size() != g->size() || !p->contiguous() || !g->contiguous()) return std::nullopt;
  // Read before the next line moves the view out of p.
  const Py_ssize_t n = p->size();
  return Inputs{std::move(*p), std::move(*g), *step, n};
}

// Treats both as half-open ranges of n items. With n = 4, starts 4 items apart only touch and give
// false, while starts 3 items apart share one item and give true. Empty vectors never overlap.
bool overlaps(const double* a, const double* b, Py_ssize_t n) { return n > 0 && a < b + n && b < a + n; }

// A state array the step may update in place: a writable contiguous float64 vector of n items that
// shares no memory with the inputs. Anything else leaves the state to numpy's road.
std::optional<kv::Float64View> state_buffer(py::handle state, const Inputs& in) {
  // State left from parameters of another length fails the size test here, so a 3-item velocity is
  // never written as if it had 5 items.
  auto view = kv::Float64View::writable(state);
  if (!view || view->size() != in.n || !view->mutable_contiguous()) return std::nullopt;
  const double* data = view->mutable_contiguous();
  // The step writes the state while it reads p and g. With shared memory a write could change an
  // input, even the caller's own parameters, whereas numpy's road builds new arrays and leaves the
  // inputs alone.
  if (overlaps(data, in.p.contiguous(), in.n) || overlaps(data, in.g.contiguous(), in.n)) return std::nullopt;
  return view;
}

// A new float64 vector of n items and its writable view.
struct Fresh {
  // The array is what gets returned or stored; the view is only the way to write into it.
  py::object array;
  std::optional<kv::Float64View> view;
};

// Nothing here fills the items, so the step that follows has to write every one of them before the
// array is handed out.
Fresh fresh_vector(Py_ssize_t n) {
  Fresh out{kv::empty({n}, "float64"), std::nullopt};
  out.view = kv::Float64View::writable(out.array);
  return out;
}

// Runs the step on the calling thread, with the interpreter held for 4095 items and released for
// 4096. As the lock may be gone, a step must work on plain numbers and buffers and must not
// create, change or drop Python objects.
template <class F>
void run_native(Py_ssize_t n, F&& step) {
  if (n < kReleaseAt) {
    step();
    return;
  }
  // Held by scope, so the interpreter is taken back on return and also if the step throws.
  kv::release_gil unlocked;
  step();
}

// ---------------------------------------------------------------- ParameterUpdate

void update_init(kv::Call& c) {
  // None in velocity and m marks a rule that has not started, which is what momentum and Adam test
  // for. The method name is not checked here; an unknown one raises at the first update.
  py::object self = c.self();
  self.attr(s_learning_rate) = c["learning_rate"];
  self.attr(s_method) = c["method"];
  self.attr(s_velocity) = py::none();
  self.attr(s_m) = py::none();
  self.attr(s_v) = py::none();
  self.attr(s_t) = py::int_(0);
}

// Keeps no state between calls. The result goes to a new vector, so p stays as it was: p = 1.0, g
// = 2.0 and rate 0.01 give 0.98.
py::object descent(py::handle self, py::handle p, py::handle g) {
  py::object rate = self.attr(s_learning_rate);
  if (auto in = native_inputs(p, g, rate)) {
    Fresh out = fresh_vector(in->n);
    run_native(in->n, [&] {
      shared::DescentStep(in->rate, in->p.contiguous(), in->g.contiguous(), out.view->mutable_contiguous(),
                          static_cast<engine::index_t>(in->n));
    });
    return out.array;
  }
  return py::reinterpret_borrow<py::object>(p) - rate * py::reinterpret_borrow<py::object>(g);
}

// The velocity is created on the first call and carried on after that. With g = 2.0 twice, it goes
// from about 0.2 to 0.9 * 0.2 + 0.2 = 0.38, and at rate 0.01 the first call moves p = 1.0 to
// 0.998.
py::object momentum(py::handle self, py::handle p, py::handle g) {
  py::object rate = self.attr(s_learning_rate), velocity = self.attr(s_velocity);
  // The complement is computed rather than written as 0.1, since 1.0 - 0.9 in doubles is slightly
  // below 0.1 and the results would differ in the last bits.
  const py::float_ keep(kMomentum), take(1.0 - kMomentum);
  if (auto in = native_inputs(p, g, rate)) {
    const bool first = velocity.is_none();
    Fresh made;
    std::optional<kv::Float64View> buffer;
    if (first) made = fresh_vector(in->n);
    else buffer = state_buffer(velocity, *in);
    // A null target means the stored velocity cannot be updated in place. Nothing has been written
    // by then, so the numpy road below starts from unchanged state.
    double* target = first ? (made.view ? made.view->mutable_contiguous() : nullptr)
                           : (buffer ? buffer->mutable_contiguous() : nullptr);
    if (target) {
      Fresh out = fresh_vector(in->n);
      run_native(in->n, [&] {
        // On the first step the old velocity is passed as null, matching the zeros the numpy road
        // starts from. Later the same buffer is both read and written.
        shared::MomentumStep(kMomentum, 1.0 - kMomentum, in->rate, in->p.contiguous(), in->g.contiguous(),
                             first ? nullptr : target, target, out.view->mutable_contiguous(),
                             static_cast<engine::index_t>(in->n));
      });
      // Stored only after the step has run, so a failure before this leaves the velocity at None.
      // Later steps need no store, because the buffer already belongs to the rule.
      if (first) self.attr(s_velocity) = made.array;
      return out.array;
    }
  }
  if (velocity.is_none()) {
    velocity = kv::call(zeros_like, p);
    self.attr(s_velocity) = velocity;
  }
  // Builds a new array and rebinds the attribute, so a reference held to the old velocity keeps
  // its values here, unlike on the native road.
  velocity = keep * velocity + take * py::reinterpret_borrow<py::object>(g);
  self.attr(s_velocity) = velocity;
  return py::reinterpret_borrow<py::object>(p) - rate * velocity;
}

// The native Adam step, or an empty object when some value needs numpy's own arithmetic (nothing
// has changed then).
py::object adam_natively(py::handle self, py::handle p, py::handle g, py::handle rate) {
  py::object m = self.attr(s_m), t = self.attr(s_t);
  const std::optional<long long> exact_steps = kv::exact_i64(t);
  // The LLONG_MAX test keeps steps + 1 from overflowing further down; Python's integers in adam
  // can count past it.
  if (!exact_steps || *exact_steps == LLONG_MAX) return {};  // a bool, a subclass or a larger count: numpy's road
  const long long steps = *exact_steps;
  auto in = native_inputs(p, g, rate);
  if (!in) return {};
  // m alone decides whether this is the first step, so m and v have to be set and cleared
  // together, as adam and update_reset do.
  const bool first = m.is_none();
  py::object v;
  Fresh new_m, new_v;
  std::optional<kv::Float64View> m_buffer, v_buffer;
  double *m_data = nullptr, *v_data = nullptr;
  if (first) {
    new_m = fresh_vector(in->n);
    new_v = fresh_vector(in->n);
    m = new_m.array;
    v = new_v.array;
    // The new arrays are still only local, so leaving here drops them and the rule stays
    // unstarted.
    if (!new_m.view || !new_v.view) return {};
    m_data = new_m.view->mutable_contiguous();
    v_data = new_v.view->mutable_contiguous();
  } else {
    v = self.attr(s_v);
    m_buffer = state_buffer(m, *in);
    v_buffer = state_buffer(v, *in);
    if (!m_buffer || !v_buffer) return {};
    m_data = m_buffer->mutable_contiguous();
    v_data = v_buffer->mutable_contiguous();
    // Both moments are written in the same step, so if they shared memory one would overwrite the
    // other.
    if (overlaps(m_data, v_data, in->n)) return {};
  }
  if (!m_data || !v_data) return {};
  // The count goes up before the corrections are computed, because at 0 both would be 1 - 1 = 0
  // and the step divides by them.
  const long long t_next = steps + 1;
  // the bias corrections as the host works them out: 1 - float ** int
  const double correction1 = 1.0 - std::pow(kBeta1, static_cast<double>(t_next));
  // At the first step the corrections are about 0.1 and 0.001. For g = 2.0 the moments are 0.2 and
  // 0.004, corrected to 2 and 4, so the parameter moves by 2 / (2 + 1e-8) times the rate, nearly
  // the rate itself.
  const double correction2 = 1.0 - std::pow(kBeta2, static_cast<double>(t_next));
  const shared::AdamCoefficients coefficients{kBeta1, kBeta2, kEpsilon, in->rate};
  Fresh out = fresh_vector(in->n);
  run_native(in->n, [&] {
    shared::AdamStep(coefficients, correction1, correction2, in->p.contiguous(), in->g.contiguous(),
                     first ? nullptr : m_data, first ? nullptr : v_data, m_data, v_data,
                     out.view->mutable_contiguous(), static_cast<engine::index_t>(in->n));
  });
  // The attributes change only after the step has finished. On later steps the buffers have been
  // updated in place, and only the count remains to be stored.
  if (first) {
    self.attr(s_m) = m;
    self.attr(s_v) = v;
  }
  self.attr(s_t) = py::int_(t_next);
  return out.array;
}

py::object adam(py::handle self, py::handle p, py::handle g) {
  py::object rate = self.attr(s_learning_rate);
  // An empty result means that no state was touched, so the numpy road can do the whole step from
  // the start without counting it twice.
  if (py::object out = adam_natively(self, p, g, rate)) return out;
  py::object params = py::reinterpret_borrow<py::object>(p), grads = py::reinterpret_borrow<py::object>(g);
  const py::float_ beta1(kBeta1), beta2(kBeta2), take1(1.0 - kBeta1), take2(1.0 - kBeta2);
  const py::int_ one(1);
  // Zeros shaped like the parameters stand in for the missing moments, and both are made at once
  // to keep them paired.
  if (self.attr(s_m).is_none()) {
    self.attr(s_m) = kv::call(zeros_like, params);
    self.attr(s_v) = kv::call(zeros_like, params);
  }
  py::object t = py::object(self.attr(s_t)) + one;
  self.attr(s_t) = t;
  py::object m = beta1 * py::object(self.attr(s_m)) + take1 * grads;
  self.attr(s_m) = m;
  py::object v = beta2 * py::object(self.attr(s_v)) + take2 * kv::power(grads, py::int_(2));
  self.attr(s_v) = v;
  py::object m_hat = m / (one - kv::power(beta1, t));
  py::object v_hat = v / (one - kv::power(beta2, t));
  // Epsilon is added after the root. For an item whose gradients have all been zero this gives 0 /
  // 1e-8 = 0 instead of 0 / 0.
  return params - (rate * m_hat) / (kv::call(numpy_sqrt, v_hat) + py::float_(kEpsilon));
}

// The method attribute is read at each call, so changing it takes effect at the next update.
// Missing gradients are refused before any state changes.
py::object update(kv::Call& c) {
  py::object self = c.self(), p = c["parameters"], g = c["gradients"];
  py::object method = self.attr(s_method);
  if (kv::equal(method, "gradient_descent")) {
    if (g.is_none()) kv::value_error(kDescentNeedsGradients);
    return descent(self, p, g);
  }
  if (kv::equal(method, "momentum")) {
    if (g.is_none()) kv::value_error(kMomentumNeedsGradients);
    return momentum(self, p, g);
  }
  if (kv::equal(method, "adam")) {
    if (g.is_none()) kv::value_error(kAdamNeedsGradients);
    return adam(self, p, g);
  }
  kv::value_error(kv::sformat(kUnknownMethod, method));
}

// Keeps the learning rate and method. The count must return to 0 together with the moments, since
// the bias corrections assume that both started at the same step. The arrays are let go, not
// zeroed.
void update_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_velocity) = py::none();
  self.attr(s_m) = py::none();
  self.attr(s_v) = py::none();
  self.attr(s_t) = py::int_(0);
}

// The argument names in the signature strings are the keys the functions look up through c[...],
// so a rename has to be made in both places.
void define_ParameterUpdate(kv::Module& mod) {
  update_cls =
      mod.class_("ParameterUpdate")
          .doc("A parameter update rule: 'gradient_descent' (p - lr g), 'momentum' (velocity = 0.9 velocity +\n"
               "0.1 g, p - lr velocity) or 'adam' (beta1 0.9, beta2 0.999, eps 1e-8, bias-corrected). Each\n"
               "update returns new parameters; the momentum and moment buffers (`velocity`, `m`, `v`) are\n"
               "the rule's own state, and float64 vectors are updated in place.")
          .def("__init__(self, learning_rate: float = 0.01, method: str = 'gradient_descent')", update_init)
          .def("update(self, parameters, gradients=None, loss_change: float | None = None)", update,
               "New parameters by the rule `method` names; every rule needs gradients. loss_change has no\n"
               "effect.")
          .def("reset(self)", update_reset, "Forgets the velocity, the moments and the Adam step count.")
          .build();
}

// ---------------------------------------------------------------- ConvergenceChecker

void checker_init(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_tolerance) = c["tolerance"];
  self.attr(s_patience) = c["patience"];
  self.attr(s_check_gradient) = c["check_gradient"];
  // With infinity as the best loss, the first finite loss counts as an improvement under any
  // finite tolerance.
  self.attr(s_best_loss) = py::float_(INFINITY);
  self.attr(s_no_improvement_count) = py::int_(0);
  self.attr(s_loss_history) = py::list();
}

// Records the loss first, then tests patience, gradient norm and latest change in that order; the
// first that holds ends the check. The state is updated even when the answer is to stop.
py::object check(kv::Call& c) {
  py::object self = c.self(), loss = c["loss"], gradients = c["gradients"];
  py::object history = self.attr(s_loss_history);
  kv::append(history, loss);
  py::object tolerance = self.attr(s_tolerance);
  py::object best = self.attr(s_best_loss);
  py::object count;
  // With best 1.0 and tolerance 0.1, a loss of 0.95 is no improvement, as it is not below 0.9, and
  // best stays 1.0; 0.85 is one. A NaN loss compares false and so adds to the count.
  if (kv::compare(loss, best - tolerance, Py_LT)) {
    self.attr(s_best_loss) = loss;
    count = py::int_(0);
  } else {
    count = py::object(self.attr(s_no_improvement_count)) + py::int_(1);
  }
  self.attr(s_no_improvement_count) = count;
  if (kv::compare(count, py::object(self.attr(s_patience)), Py_GE)) return py::bool_(true);
  // The norm is computed only when the test is switched on and gradients were given; without them
  // the check moves on to the losses.
  if (kv::is_true(self.attr(s_check_gradient)) && !gradients.is_none() &&
      kv::compare(kv::call(numpy_norm, gradients), tolerance, Py_LT))
    return py::bool_(true);
  const Py_ssize_t n = py::len(history);
  // A single loss has no predecessor to compare with.
  if (n < 2) return py::bool_(false);
  py::object latest = history[py::int_(n - 1)], previous = history[py::int_(n - 2)];
  // Compares neighbouring losses, not the best one, and a small rise counts like a small fall.
  // Patience therefore matters for losses that keep jumping without a new best, such as 1.0, 1.5,
  // 1.0, 1.5.
  py::object change = kv::absolute(latest - previous);
  return py::bool_(kv::compare(change, tolerance, Py_LT));
}

void checker_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr(s_best_loss) = py::float_(INFINITY);
  self.attr(s_no_improvement_count) = py::int_(0);
  // A new list instead of clearing the old one, so a history someone still holds keeps its
  // entries.
  self.attr(s_loss_history) = py::list();
}

void define_ConvergenceChecker(kv::Module& mod) {
  checker_cls =
      mod.class_("ConvergenceChecker")
          .doc("Decides when an optimisation has converged: after `patience` checks in a row without an\n"
               "improvement of more than `tolerance`, when the gradient norm falls below the tolerance (if\n"
               "check_gradient), or when the last two losses differ by less than the tolerance.")
          .def("__init__(self, tolerance: float = 1e-6, patience: int = 10, check_gradient: bool = False)",
               checker_init)
          .def("check(self, loss: float, parameters=None, gradients=None)", check,
               "Records the loss and says whether the optimisation has converged. parameters has no effect.")
          .def("reset(self)", checker_reset, "Forgets the best loss, the counter and the loss history.")
          .build();
}

// ---------------------------------------------------------------- OptimizationLoop

void loop_init(kv::Call& c) {
  py::object self = c.self(), checker = c["convergence_checker"];
  self.attr(s_loss_function) = c["loss_function"];
  self.attr(s_parameter_updater) = c["parameter_updater"];
  // The choice goes by truth value, so a falsy checker is replaced as None is. The default has
  // tolerance 1e-6 and patience 10.
  self.attr(s_convergence_checker) = kv::is_true(checker) ? checker : checker_cls();
  self.attr(s_max_iterations) = c["max_iterations"];
}

// The number of iterations a run makes, as the host's range takes it; negative runs none.
long long iteration_count(py::handle value) {
  // A negative count such as -5 is passed on as it is, and the loop's first test, 0 < -5, then
  // ends the run.
  const long long n = kv::clamped_i64(value);
  return n == LLONG_MIN ? 0 : n;
}

py::object run(kv::Call& c) {
  py::object self = c.self(), gradient_function = c["gradient_function"], callback = c["callback"];
  // The initial parameters must have a copy method; a plain Python float fails here.
  py::object parameters = kv::call_method(c["initial_parameters"], s_copy);
  py::list history;
  py::object loss_function = self.attr(s_loss_function);
  py::object updater = self.attr(s_parameter_updater), checker = self.attr(s_convergence_checker);
  py::object max_iterations = self.attr(s_max_iterations);
  // Read once before the loop, so a callback that changes max_iterations does not alter the length
  // of the current run.
  const long long count = iteration_count(max_iterations);
  // Stays at -1 when no iteration runs, which the converged entry relies on.
  long long last = -1;
  for (long long iteration = 0; iteration < count; ++iteration) {
    last = iteration;
    py::object loss = kv::call(loss_function, parameters);
    history.append(loss);
    py::object gradients = gradient_function.is_none() ? py::none() : kv::call(gradient_function, parameters);
    // a stop leaves the parameters at which the last loss was evaluated
    if (kv::is_true(kv::call_method(checker, s_check, loss, parameters, gradients))) break;
    parameters = kv::call_method(updater, s_update, kw_gradients, parameters, gradients);
    // The callback sees the parameters after the update, but the loss evaluated before it.
    if (!callback.is_none()) kv::call(callback, py::int_(iteration), parameters, loss);
  }
  py::dict result;
  const Py_ssize_t evaluated = py::len(history);
  result[s_parameters] = parameters;
  // After running out of iterations, the parameters are one update past the point where this loss
  // was evaluated. With no iterations the loss is None.
  result[s_loss] = evaluated ? py::object(history[py::int_(evaluated - 1)]) : py::none();
  result[s_loss_history] = history;
  // Counts evaluated losses, including the one that led to the stop: with a maximum of 100, a stop
  // at index 40 reports 41 iterations and converged, as 40 < 99.
  result[s_iterations] = py::int_(evaluated);
  // a stop at the last index reads like running out; a run of no iterations has not converged
  result[s_converged] = py::bool_(last >= 0 && kv::compare(py::int_(last), max_iterations - py::int_(1), Py_LT));
  return result;
}

void define_OptimizationLoop(kv::Module& mod) {
  loop_cls = mod.class_("OptimizationLoop")
                 .doc("Evaluates the loss, asks the checker whether to stop, and otherwise updates the\n"
                      "parameters, for at most max_iterations iterations. The updater and checker are held\n"
                      "by reference and carry their state from run to run.")
                 .def("__init__(self, loss_function, parameter_updater, convergence_checker=None, "
                      "max_iterations: int = 100)",
                      loop_init)
                 .def("run(self, initial_parameters, gradient_function=None, callback=None)", run,
                      "Runs the loop from a copy of initial_parameters and returns {parameters, loss,\n"
                      "loss_history, iterations, converged}. callback(iteration, parameters, loss) follows\n"
                      "each update.")
                 .build();
}

// ---------------------------------------------------------------- run_dravelin

py::object run_dravelin(kv::Call& c) {
  // Builds a new updater and checker for each call, so no moments, counts or losses carry over
  // between calls.
  py::object gradient_function = c["gradient_function"];
  py::str method(kv::is_true(gradient_function) ? "adam" : "gradient_descent");
  py::object updater = kv::call(update_cls, kw_updater, c["learning_rate"], method);
  // check_gradient is left at its default of False, so only the losses decide when this run stops.
  py::object checker = kv::call(checker_cls, kw_checker, c["tolerance"], py::int_(10));
  py::object loop = kv::call(loop_cls, kw_loop, c["loss_function"], updater, checker, c["max_iterations"]);
  return kv::call_method(loop, s_run, kw_run, c["initial_parameters"], gradient_function);
}

void define_functions(kv::Module& mod) {
  mod.def("run_dravelin(loss_function, initial_parameters, learning_rate: float = 0.01, max_iterations: int = 100, "
          "tolerance: float = 1e-6, gradient_function=None)",
          run_dravelin,
          "An OptimizationLoop with Adam (or gradient descent without a gradient function, which then fails\n"
          "at the first update) and a checker of the given tolerance and patience 10; returns its result.");
}

}  // namespace

// Runs at import. The numpy handles are fetched before the classes and the function are defined,
// so whatever the module offers finds them filled.
KV_MODULE(mod) {
  mod.doc("Optimisation loops for hybrid quantum-classical algorithms: update rules, convergence checks, the loop.");
  py::handle numpy = kv::numpy();
  zeros_like = numpy.attr("zeros_like");
  numpy_sqrt = numpy.attr("sqrt");
  numpy_norm = numpy.attr("linalg").attr("norm");
  define_ParameterUpdate(mod);
  define_ConvergenceChecker(mod);
  define_OptimizationLoop(mod);
  define_functions(mod);
}
