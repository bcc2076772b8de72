// korvid.kernels.ebbenwold: the trainable kernel, whose feature map takes trainable parameters besides
// the data, fitted to labelled data with SciPy's minimize or a coordinate search, and the scores that
// judge a kernel matrix against labels.
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kv/kv.h"

// Load-time imports: korvid.kernels.carnivel (QuantumKernel, kernel_target_alignment), korvid.core
// (UnifiedCircuit).

namespace {

// Scores kernel matrices against labels and searches for the feature-map parameters that raise the
// score. The kernel object holds the shared state: update_parameters replaces its parameter array,
// feature map and cache, the inherited compute_matrix then builds a matrix through that feature
// map, and loss_of reduces the matrix to one number, larger being better. Both searches work by
// moving the kernel itself, so between steps it stands at the last candidate tried, and each
// search ends by installing the point it returns. The module body must fill the kept handles
// before a kernel is built or a score taken.
kv::Kept numpy_array, numpy_float64, minimize, partial;
kv::Kept base_init, target_alignment, trainable_kernel;
kv::Kept feature_map_at;  // _feature_map_at(kernel, x)

const kv::Name s_parameterized_feature_map{"parameterized_feature_map"};
const kv::Name s_parameters{"parameters"};
const kv::Name s_feature_map{"feature_map"};
const kv::Name s_kernel_cache{"_kernel_cache"};
const kv::Name s_update_parameters{"update_parameters"};
const kv::Name s_get_parameters{"get_parameters"};
const kv::Name s_compute_matrix{"compute_matrix"};
const kv::Name s_train{"train"};
const kv::Name s_copy{"copy"};
// The names belong to the last arguments of a call, in order: real_array's call reads
// array(values, dtype=float64), and train's passes the objective and start by position, then
// method and options by name.
const kv::Keywords kw_dtype{"dtype"};
const kv::Keywords kw_minimize{"method", "options"};

constexpr const char* kUnknownLoss = "Unknown loss type: {}";
constexpr const char* kTooSmall = "K must have at least {} rows and columns for {} labels, got shape {}";

// ---------------------------------------------------------------- kernel_loss

py::object real_array(py::handle values) { return kv::call(numpy_array, kw_dtype, values, numpy_float64); }

// A NaN or infinite parameter would become a NaN angle.
void refuse_non_finite_parameters(py::handle values, std::string_view name) {
  kv::refuse_non_finite(values, name, "parameters");
}

// The kernel's own float64 copy of `values`.
py::object parameter_array(py::handle values, std::string_view name) {
  py::object out = real_array(values);
  // The check runs on the converted copy and before the caller assigns it, so a refused vector
  // never reaches the kernel's attribute.
  refuse_non_finite_parameters(out, name);
  return out;
}

// Example: K = [[1, 0.2], [0.2, 1]] with labels [0, 1] has 2 inside and 0.4 across, giving (2 -
// 0.4) / 4 = 0.4. With labels [1, 1] everything is inside and the result is 2.4 / 4 = 0.6.
double margin(py::handle K_in, py::handle y) {
  py::object labels = kv::asarray(y).attr("reshape")(-1, 1);
  // Comparing the label column with its own transpose broadcasts to an n x n mask, 1.0 where two
  // samples share a label and 0.0 elsewhere; its complement selects the cross-class entries.
  py::object same = labels.attr("__eq__")(labels.attr("T")).attr("astype")(numpy_float64);
  py::object K = kv::asarray(K_in);
  py::object sum = kv::numpy().attr("sum");
  // The diagonal counts as same-class, so a kernel with ones there gains n / n^2 = 1/n from it
  // alone.
  const double inside = kv::as_f64(sum(K * same));
  const double across = kv::as_f64(sum(K * (py::float_(1.0) - same)));
  const double n = static_cast<double>(py::len(labels));
  return (inside - across) / (n * n);  // no labels: 0 / 0, NaN
}

// Leave-one-out nearest neighbour: each sample takes the label of the other sample of largest kernel
// value (the lowest index among equals, a NaN counting as the largest, as numpy's argmax does).
double accuracy(py::handle K_in, py::handle y) {
  const Py_ssize_t n = py::len(y);
  if (n == 0) kv::raise(PyExc_ZeroDivisionError, "division by zero");
  py::object K = real_array(K_in);  // a float64 copy: integer matrices take the -inf too
  // The row-major view is what makes k[i * columns + j] the entry (i, j), whatever memory layout
  // the given matrix had.
  kv::ArrayView view(kv::ascontiguousarray(K, "float64"));
  if (view.ndim() != 2 || view.shape(0) < n || view.shape(1) < n)
    kv::value_error(kv::sformat(kTooSmall, py::int_(n), py::int_(n), K.attr("shape")));
  const double* k = view.as<double>();
  const Py_ssize_t columns = view.shape(1);
  Py_ssize_t correct = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Index 0 stands when nothing exceeds minus infinity. A single sample with a 1 x 1 matrix is
    // therefore compared with itself and scores 1.0 for an ordinary label.
    Py_ssize_t nearest = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (Py_ssize_t j = 0; j < columns; ++j) {
      // The sample's own entry is masked because a fidelity kernel has its largest value there,
      // and each sample would otherwise pick itself. Example: row 0 = [1, 0.3, 0.7] with labels
      // [0, 1, 0] skips the 1, settles on index 2 and counts as correct.
      const double v = j == i ? -std::numeric_limits<double>::infinity() : k[i * columns + j];
      // NaN compares false with everything, so the test below would pass over it; the explicit
      // branch ends the scan at the first one. A NaN on the diagonal is already masked.
      if (std::isnan(v)) {
        nearest = j;
        break;
      }
      if (v > best) {
        best = v;
        nearest = j;
      }
    }
    py::object label = y[py::int_(i)], other = y[py::int_(nearest)];
    if (kv::equal(label, other)) ++correct;
  }
  return static_cast<double>(correct) / static_cast<double>(n);
}

// The matrix is computed before the name is looked at, so in train an unknown loss_fn is reported
// at the first objective evaluation, not on entry.
double loss_of(py::handle K, py::handle y, py::handle loss_type) {
  auto is = [&](const char* mode) { return kv::equal(loss_type, mode); };
  // The labels enter as numbers through y y^T, so their coding matters: with [1, -1] and K = [[1,
  // 0.2], [0.2, 1]] the score is 1.6 / (sqrt(2.08) * 2), about 0.555, while a label of 0 blanks
  // its whole row and column of the target.
  if (is("alignment")) return kv::as_f64(kv::call(target_alignment, K, y));
  if (is("margin")) return margin(K, y);
  if (is("accuracy")) return accuracy(K, y);
  kv::value_error(kv::sformat(kUnknownLoss, loss_type));
}

py::object kernel_loss(kv::Call& c) { return py::float_(loss_of(c["K"], c["y"], c["loss_type"])); }

// The alignment score of the kernel's matrix over X at its present parameters.
double alignment_score(py::handle kernel, py::handle X, py::handle y) {
  static const kv::Name alignment{"alignment"};
  // X is passed alone, so the matrix is X against itself, as the labels on both axes require.
  return loss_of(kv::call_method(kernel, s_compute_matrix, X), y, alignment);
}

// ---------------------------------------------------------------- TrainableQuantumKernel

py::object feature_map_at_parameters(kv::Call& c) {
  py::object kernel = c["kernel"];
  // Both attributes are looked up on each call, so a feature map bound to the kernel follows
  // whichever parameter array is installed at that moment.
  py::object map = kernel.attr(s_parameterized_feature_map), parameters = kernel.attr(s_parameters);
  return kv::call(map, c["x"], parameters);
}

// x -> parameterized_feature_map(x, kernel.parameters), the parameters read at the call. A partial,
// so the kernel -> feature map -> kernel cycle is one the collector sees.
py::object feature_map_of(py::handle kernel) { return kv::call(partial, feature_map_at, kernel); }

void init(kv::Call& c) {
  py::handle self = c.self();
  self.attr(s_parameterized_feature_map) = c["parameterized_feature_map"];
  // A NaN or infinite start stops construction here, before the base initialiser has run.
  self.attr(s_parameters) = parameter_array(c["initial_parameters"], "initial_parameters");
  self.attr("n_qubits") = c["n_qubits"];
  self.attr(s_kernel_cache) = py::dict();
  // The base initialiser is called unbound, hence the explicit self. It is what stores
  // feature_map; it also sets n_qubits and the cache again, to the same width and another empty
  // dict.
  kv::call(base_init, self, feature_map_of(self), c["n_qubits"]);
}

void update_parameters(kv::Call& c) {
  py::handle self = c.self();
  // This must stay the first assignment: if the conversion or the check throws, the parameters,
  // feature map and cache are all still the old ones. n_qubits is not touched, so a width filled
  // in by an earlier evaluation carries over.
  self.attr(s_parameters) = parameter_array(c["new_parameters"], "new_parameters");
  self.attr(s_feature_map) = feature_map_of(self);
  self.attr(s_kernel_cache) = py::dict();
}

py::object train(kv::Call& c) {
  py::object self = c.self(), X = c["X_train"], y = c["y_train"], loss_fn = c["loss_fn"];
  // SciPy minimises while the scores improve upwards, hence the minus sign. Each evaluation
  // installs p on the kernel and recomputes the whole training matrix.
  py::object objective = kv::function(
      kv::kModuleName, "objective(p)",
      [self, X, y, loss_fn](kv::Call& o) -> py::object {
        kv::call_method(self, s_update_parameters, o["p"]);
        return py::float_(-loss_of(kv::call_method(self, s_compute_matrix, X), y, loss_fn));
      },
      "Minus the kernel's score at parameters p.", {}, "TrainableQuantumKernel.train.<locals>.objective");
  py::dict options;
  options["maxiter"] = c["max_iter"];
  // This is the kernel's own array, not a copy. The objective's updates replace the attribute
  // instead of writing into the array, so they leave the starting point intact.
  py::object start = self.attr(s_parameters);
  py::object result = kv::call(minimize, kw_minimize, objective, start, c["method"], options);
  py::object best = result.attr("x");
  // The last point evaluated need not be the best one, so the result is installed explicitly. The
  // kernel takes its own copy, leaving the returned final_parameters independent of it.
  kv::call_method(self, s_update_parameters, best);
  py::dict out;
  out["final_parameters"] = best;
  // Undoes the objective's negation: a score of 0.8 is seen by minimize as -0.8 and reported as
  // 0.8, so a larger final_loss is better.
  out["final_loss"] = py::float_(-kv::as_f64(result.attr("fun")));
  out["n_evaluations"] = kv::to_int(result.attr("nfev"), "nfev");
  out["success"] = kv::truth(result.attr("success"));
  return out;
}

py::object get_parameters(kv::Call& c) {
  py::object parameters = c.self().attr(s_parameters);
  // Callers may edit the result in place, as the searches below do with their vectors, without
  // changing the kernel behind its feature map and cache.
  return kv::call_method(parameters, s_copy);
}

void define_TrainableQuantumKernel(kv::Module& mod, py::handle base) {
  // Kept for init, which passes self to it; it has to be set before the first instance is made.
  base_init = base.attr("__init__");
  trainable_kernel =
      mod.class_("TrainableQuantumKernel")
          .base(base)
          .doc("A QuantumKernel whose circuits come from parameterized_feature_map(x, parameters) with the "
               "kernel's current parameters (its own float64 copy, replaced at every update). `feature_map` is "
               "rebuilt at every update and reads `parameters` when called; `_kernel_cache` is emptied.")
          .def("__init__(self, parameterized_feature_map, initial_parameters, n_qubits: int | None = None)", init)
          .def("update_parameters(self, new_parameters)", update_parameters,
               "Installs a copy of new_parameters, a fresh feature map and an empty cache; a NaN or infinite "
               "parameter is refused with ValueError and leaves the kernel as it was.")
          .def("train(self, X_train, y_train, loss_fn: str = 'alignment', max_iter: int = 100, "
               "method: str = 'COBYLA')",
               train,
               "Fits the parameters with scipy.optimize.minimize (the negated score as objective, "
               "options={'maxiter': max_iter}); the kernel is left at the best point.")
          .def("get_parameters(self)", get_parameters, "A copy of the current parameters.")
          .build();
}

// ---------------------------------------------------------------- functions

py::object optimize_kernel_parameters(kv::Call& c) {
  py::object kernel = kv::call(trainable_kernel, c["parameterized_feature_map"], c["initial_parameters"]);
  py::object result = kv::call_method(kernel, s_train, c["X"], c["y"], c["loss_fn"], c["max_iter"]);
  // Only two of train's results are handed on; the evaluation count and success flag are available
  // by calling train directly.
  return py::make_tuple(result["final_parameters"], result["final_loss"]);
}

// A copy of params with entry i moved by step.
py::object moved(py::handle params, Py_ssize_t i, py::handle step, bool up) {
  // Copying leaves params as the common centre from which every candidate of an iteration is
  // measured.
  py::object out = kv::call_method(params, s_copy);
  py::object entry = out[py::int_(i)];
  out[py::int_(i)] = up ? entry + py::reinterpret_borrow<py::object>(step)
                        : entry - py::reinterpret_borrow<py::object>(step);
  return out;
}

py::object gradient_free_optimization(kv::Call& c) {
  py::object X = c["X"], y = c["y"], kernel = c["kernel"], step = c["step_size"];
  const long long iterations = c.i64("n_iterations");
  py::object params = kv::call_method(kernel, s_get_parameters);
  for (long long it = 0; it < iterations; ++it) {
    // Relies on the kernel standing at params, which holds at the start and is restored at the end
    // of each iteration. An iteration costs 1 + 2 * size matrices, so 7 for three parameters.
    double best_loss = alignment_score(kernel, X, y);
    // If no candidate improves the score, this copy is what survives and the parameters stay where
    // they were.
    py::object best = kv::call_method(params, s_copy);
    const Py_ssize_t size = py::len(params);
    for (Py_ssize_t i = 0; i < size; ++i)
      for (bool up : {true, false}) {
        py::object candidate = moved(params, i, step, up);
        kv::call_method(kernel, s_update_parameters, candidate);
        const double loss = alignment_score(kernel, X, y);
        // Ties keep the earlier candidate, plus before minus, and a NaN score never wins. Example:
        // from 0.60, candidates scoring 0.62, 0.58, 0.65 and 0.61 leave the third, parameter 1
        // moved up; the gain of parameter 0 is not combined with it.
        if (loss > best_loss) {
          best_loss = loss;
          best = candidate;
        }
      }
    params = best;
    // The kernel still holds the last candidate tried, so the winner must be put back before the
    // next iteration scores it or the caller uses the kernel.
    kv::call_method(kernel, s_update_parameters, params);
  }
  return params;
}

py::object carnivel_svm_score(kv::Call& c) {
  py::object y_train = c["y_train"], y_test = c["y_test"];
  const Py_ssize_t n = py::len(y_test);
  if (n == 0) kv::raise(PyExc_ZeroDivisionError, "division by zero");
  // Rows are test samples and columns training samples, so each argmax indexes y_train: a row
  // [0.2, 0.9, 0.4] with training labels [0, 1, 0] predicts 1. Equal entries go to the lowest
  // index.
  py::object nearest = kv::numpy().attr("argmax")(kv::asarray(c["K_test"]), py::arg("axis") = 1);
  Py_ssize_t correct = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object index = nearest[py::int_(i)];
    py::object predicted = y_train[index], actual = y_test[py::int_(i)];
    if (kv::equal(predicted, actual)) ++correct;
  }
  return py::float_(static_cast<double>(correct) / static_cast<double>(n));
}

py::object kernel_parameter_sensitivity(kv::Call& c) {
  py::object X = c["X"], y = c["y"], kernel = c["kernel"], index = c["param_idx"], values = c["param_range"];
  refuse_non_finite_parameters(values, "param_range");  // before the kernel is moved off its parameters
  // Serves both as the base of each trial vector and as the state to go back to.
  py::object saved = kv::call_method(kernel, s_get_parameters);
  const Py_ssize_t n = py::len(values);
  py::object losses = kv::zeros({n}, "float64");
  Py_ssize_t i = 0;
  for (py::handle value : values) {
    if (i == n) break;
    // Starting from the saved vector each time keeps the trials independent: saved [0.1, 0.5],
    // index 1 and values 0 and 1 score [0.1, 0] and then [0.1, 1].
    py::object params = kv::call_method(saved, s_copy);
    params[index] = value;  // an index outside the vector fails here, before the kernel changes
    kv::call_method(kernel, s_update_parameters, params);
    losses[py::int_(i++)] = py::float_(alignment_score(kernel, X, y));
  }
  // Goes through update_parameters so that the feature map and cache are renewed along with the
  // vector. With no values the loop is skipped and an empty array is returned.
  kv::call_method(kernel, s_update_parameters, saved);
  return losses;
}

void define_functions(kv::Module& mod) {
  mod.def("optimize_kernel_parameters(X, y, parameterized_feature_map, initial_parameters, "
          "loss_fn: str = 'alignment', max_iter: int = 100)",
          optimize_kernel_parameters, "(final parameters, final score) of a new kernel trained with COBYLA.");
  mod.def("kernel_loss(K, y, loss_type: str = 'alignment')", kernel_loss,
          "The score of K against labels y, larger is better: \"alignment\" (kernel-target alignment), "
          "\"margin\" (same-class minus cross-class entries over n^2) or \"accuracy\" (leave-one-out "
          "nearest neighbour by kernel value).");
  mod.def("gradient_free_optimization(X, y, kernel, n_iterations: int = 50, step_size: float = 0.1)",
          gradient_free_optimization,
          "Coordinate search: each iteration tries every parameter moved by plus and minus step_size and keeps "
          "the one candidate of strictly best alignment; the kernel is left at the returned parameters.");
  mod.def("carnivel_svm_score(K_train, K_test, y_train, y_test)", carnivel_svm_score,
          "Nearest-neighbour accuracy: each test row takes the training label of its largest entry. K_train "
          "is not used.");
  mod.def("kernel_parameter_sensitivity(X, y, kernel, param_idx: int, param_range)", kernel_parameter_sensitivity,
          "The alignment with parameter param_idx set to each value of param_range in turn; the saved parameters "
          "are installed again at the end. A NaN or infinite value is refused before the kernel changes.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The trainable quantum kernel, its training and the scores of kernel matrices against labels.");
  numpy_array = kv::numpy().attr("array");
  numpy_float64 = kv::numpy().attr("float64");
  minimize = kv::import_from("scipy.optimize", "minimize");
  partial = kv::import_from("functools", "partial");
  py::object carnivel = kv::import("korvid.kernels.carnivel");
  target_alignment = carnivel.attr("kernel_target_alignment");
  kv::import("korvid.core");
  // feature_map_of binds this function to a kernel, so it must be in place before any kernel is
  // constructed or updated.
  feature_map_at = mod.def("_feature_map_at(kernel, x)", feature_map_at_parameters,
                           "parameterized_feature_map(x, parameters) of the kernel, read at the call.");
  define_TrainableQuantumKernel(mod, carnivel.attr("QuantumKernel"));
  define_functions(mod);
}
