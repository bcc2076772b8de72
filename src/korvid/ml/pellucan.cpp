// korvid.ml.pellucan: natural gradients: a finite-difference gradient of the loss, each evaluation
// paired with one run of the circuit, turned by the inverse of the regularised quantum Fisher
// information matrix of the circuit's state, which the native engine works out and a FIFO cache keeps.
#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/fisher.h"
#include "engine/runner.h"
#include "engine/shift_rule.h"
#include "engine/statespace.h"
#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"
#include "korvid/ml/common/vectors.h"

// Load-time imports: korvid.backends.brisgane (QuantumBackend, QuantumCircuit),
// korvid.ml.gradient_computer (GradientResult). On first use: korvid.core.ambrelith (UnifiedCircuit).

namespace {

using Policy = engine::ParallelFor<>;
using State = engine::StateVector<double>;

// Step of the five-point stencil for the state's derivatives: its truncation error (h⁴) and its
// rounding error (ε/h) both stay near 1e-12.
constexpr double kStateStep = 1e-3;

kv::Logger logger;
kv::Kept asyncio, hashlib;
kv::Kept gradient_result;  // korvid.ml.gradient_computer.GradientResult
// The backend-interface QuantumCircuit class, set at load. lowered() tests circuits against it to
// choose the lowering.
kv::Kept interface_circuit;
kv::Kept qfim_result;  // QFIMResult
kv::LazyModule ambrelith("korvid.core.ambrelith");


void add_one(py::handle self, const char* counter) {
  self.attr(counter) = py::object(self.attr(counter)) + py::int_(1);
}

// ---------------------------------------------------------------- QFIMResult

void define_QFIMResult(kv::Module& mod) {
  // The field order is also the order of the positional arguments in compute_qfim: matrix,
  // milliseconds, executions, hit flag.
  qfim_result = mod.record("QFIMResult")
                    .doc("A quantum Fisher information matrix and how it was obtained")
                    .field("qfim", "np.ndarray")
                    .field("computation_time_ms", "float")
                    .field("n_circuit_executions", "int")
                    .field("cache_hit", "bool", py::bool_(false))
                    .build();
}

// ---------------------------------------------------------------- NaturalGradientEstimator

constexpr const char* kInitialized = "Initialized natural gradient estimator: regularization={}, cache_size={}";

void estimator_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("backend") = c["backend"];
  self.attr("regularization") = c["regularization"];
  self.attr("cache_size") = c["cache_size"];
  self.attr("parameter_shift_delta") = c["parameter_shift_delta"];
  self.attr("use_qfim_cache") = kv::truth(c["use_qfim_cache"]);
  // A plain dict, because eviction relies on its keeping insertion order.
  self.attr("qfim_cache") = py::dict();
  self.attr("cache_hits") = py::int_(0);
  self.attr("cache_misses") = py::int_(0);
  logger.info(kv::sformat(kInitialized, self.attr("regularization"), self.attr("cache_size")));
}

constexpr const char* kComputing = "Computing natural gradient for {} parameters (shots={})";
constexpr const char* kNaturalDone = "Natural gradient computed: {} circuit executions, {}ms, QFIM cache_hit={}";

// The call is taken by value, unlike in the synchronous methods: the coroutine's frame outlives
// the statement that started it, and a reference could dangle after the first suspension.
kv::Coro estimate_natural_gradient(kv::Call c) {
  py::object self = c.self();
  py::object circuit_fn = c["circuit_fn"], parameters = c["parameters"], loss_fn = c["loss_fn"], shots = c["shots"];
  double start = kv::host_time();
  Py_ssize_t n = py::len(parameters);
  if (logger.debugging()) logger.debug(kv::sformat(kComputing, py::int_(n), shots));
  // Finishes before the QFIM is begun, so an error in any loss evaluation ends the estimate
  // without touching the cache.
  py::object step = co_await self.attr("_parameter_shift_gradient")(circuit_fn, parameters, loss_fn, shots);
  std::vector<py::object> gradient = kv::unpack(step, 2);
  py::object qfim = co_await self.attr("_compute_qfim")(circuit_fn, parameters, shots);
  py::object inverse = self.attr("_invert_qfim")(qfim.attr("qfim"));
  py::object natural = kv::numpy().attr("matmul")(inverse, gradient[0]);
  // Read before the last loss_fn call, so the reported time covers the gradient, the QFIM, the
  // inversion and the product, but not that evaluation.
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  // Adds the gradient's 2n to the count carried by the QFIM record, which is n for a computed
  // matrix and 0 for a cached one. Three parameters give 9 or 6.
  py::object total = gradient[1] + py::object(qfim.attr("n_circuit_executions"));
  if (logger.debugging())
    logger.debug(kv::sformat(kNaturalDone, total, kv::fixed(elapsed_ms, 2),
                             py::str(qfim.attr("cache_hit"))));
  py::object function_value = loss_fn(parameters);
  co_return gradient_result(py::arg("gradients") = natural, py::arg("function_value") = function_value,
                            py::arg("n_circuit_executions") = total,
                            py::arg("computation_time_ms") = py::float_(elapsed_ms));
}

// A copy of the vector with entry i moved by `step`, as the caller's array type copies and adds.
py::object moved(py::handle parameters, Py_ssize_t i, py::handle step, bool up) {
  // The shift is written to a copy, so the caller's vector stays as it was and each evaluation in
  // flight has a vector of its own.
  py::object copy = parameters.attr("copy")();
  py::object entry = parameters[py::int_(i)];
  copy[py::int_(i)] = up ? entry + py::reinterpret_borrow<py::object>(step)
                         : entry - py::reinterpret_borrow<py::object>(step);
  return copy;
}

kv::Coro parameter_shift_gradient(kv::Call c) {
  py::object self = c.self();
  py::object circuit_fn = c["circuit_fn"], parameters = c["parameters"], loss_fn = c["loss_fn"], shots = c["shots"];
  Py_ssize_t n = py::len(parameters);
  py::object delta = self.attr("parameter_shift_delta");
  // Holds the plus shift of parameter i at index 2i and its minus shift at 2i + 1. The loop that
  // forms the differences reads the results by the same rule, so the two must change together.
  py::list shifted;
  for (Py_ssize_t i = 0; i < n; ++i) {
    shifted.append(moved(parameters, i, delta, true));
    shifted.append(moved(parameters, i, delta, false));
  }
  py::object evaluate = self.attr("_evaluate_loss");
  py::list evaluations = kv::make_coroutines(
      shifted, [&](py::handle theta, Py_ssize_t) { return evaluate(circuit_fn, theta, loss_fn, shots); });
  // gather returns results in the order of its arguments, not of completion, which is what lets
  // the index pair below find its two losses. The first exception raised is passed on to this
  // await.
  py::object results = co_await asyncio.attr("gather")(*evaluations);
  py::object gradient = kv::zeros({n}, "float64");
  // the difference over the whole span 2δ, as the host's arithmetic gives it
  py::object span = py::float_(2.0) * delta;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object plus = results[py::int_(2 * i)], minus = results[py::int_(2 * i + 1)];
    // A central difference. For L(θ) = θ² at θ = 1 with δ = 0.5 it gives (2.25 − 0.25) / 1 = 2,
    // the exact slope.
    gradient[py::int_(i)] = (plus - minus) / span;
  }
  co_return py::make_tuple(gradient, py::int_(2 * n));
}

kv::Coro evaluate_loss(kv::Call c) {
  py::object self = c.self();
  py::object parameters = c["parameters"];
  py::object circuit = c["circuit_fn"](parameters);
  // Awaited before the loss is worked out, so a failed execution raises here and loss_fn is not
  // called for that vector.
  co_await self.attr("backend").attr("execute_circuit")(circuit, c["shots"]);
  co_return c["loss_fn"](parameters);
}

// The circuit's state before measurement, on the native engine.
constexpr const char* kNotACircuit =
    "circuit_fn must return a backend-interface QuantumCircuit or a UnifiedCircuit, got {}";

engine::Circuit lowered(py::handle circuit) {
  if (py::isinstance(circuit, interface_circuit)) return engine::LowerInterfaceCircuit(circuit);
  // Reached only when the first test fails, so a caller who uses backend-interface circuits never
  // triggers the import of ambrelith from here.
  if (py::isinstance(circuit, ambrelith.attr("UnifiedCircuit"))) return engine::LowerUnifiedCircuit(circuit);
  kv::type_error(kv::sformat(kNotACircuit, kv::text(kv::type_name(circuit))));
}

State simulate(const engine::Circuit& circuit) {
  // Lets other Python threads run during the simulation. Nothing in this scope may touch a Python
  // object, which is why lowering has to be finished beforehand.
  py::gil_scoped_release nogil;
  return engine::FinalState(circuit);
}

constexpr const char* kWidthsDiffer = "circuit_fn gave circuits of {} and {} qubits for one parameter vector";

// F_ij = 4·Re(⟨∂iψ|∂jψ⟩ − ⟨∂iψ|ψ⟩⟨ψ|∂jψ⟩) for |ψ⟩ the state of circuit_fn(θ), each ∂iψ from the
// five-point stencil at θ ± h·e_i, θ ± 2h·e_i.
py::object fisher_matrix(py::handle circuit_fn, py::handle parameters) {
  // np.array makes a float64 copy, so neither the caller's array nor its element type is
  // disturbed. ravel then flattens any shape into one row of n values.
  py::object values = kv::numpy().attr("array")(parameters, py::arg("dtype") = "float64");
  std::vector<double> theta = korvid::reductions::reals(values.attr("ravel")().attr("tolist")());
  const Py_ssize_t n = static_cast<Py_ssize_t>(theta.size());
  auto state_at = [&](Py_ssize_t i, double step, std::optional<unsigned>& width) {
    engine::Circuit circuit = lowered(circuit_fn(korvid::ml::moved_copy(theta, i, step)));
    // States of different widths cannot be added: 2 qubits have 4 amplitudes, 3 have 8. The first
    // call sets the width and every later one must match it, which catches a circuit_fn whose size
    // depends on the parameter values.
    if (width && *width != circuit.num_qubits())
      kv::value_error(kv::sformat(kWidthsDiffer, py::int_(*width), py::int_(circuit.num_qubits())));
    width = circuit.num_qubits();
    return simulate(circuit);
  };
  std::optional<unsigned> width;
  // Must come before the derivatives: it fixes the width, and its qubit count sizes every
  // derivative vector.
  State psi = state_at(-1, 0.0, width);
  std::vector<State> derivatives;
  derivatives.reserve(static_cast<size_t>(n));
  // Weight k belongs to step k. For f(θ) = θ at 0 the sum is −2h + 8h + 8h − 2h = 12h, and
  // dividing by 12h gives the slope 1. The weights add up to 0, so a constant part cancels.
  const double weights[4] = {-1.0, 8.0, -8.0, 1.0}, steps[4] = {2.0, 1.0, -1.0, -2.0};
  const engine::StateSpace<Policy> space;
  // Each parameter takes four states. With the unshifted one that makes 4n + 1 simulations, 13 for
  // three parameters.
  for (Py_ssize_t i = 0; i < n; ++i) {
    State d = State::Create(psi.num_qubits());
    // The vector gathers the four weighted states, and AddScaled adds to what is already there, so
    // it has to start at zero.
    space.SetAllZeros(d);
    for (int k = 0; k < 4; ++k) {
      State s = state_at(i, steps[k] * kStateStep, width);
      // Released only after state_at has returned, since that calls the Python circuit_fn. The
      // guard ends with the iteration, so the lock is held again for the next call.
      py::gil_scoped_release nogil;
      space.AddScaled(d, weights[k] / (12.0 * kStateStep), s);
    }
    // Moved rather than copied, as a state holds 2^q amplitudes for q qubits.
    derivatives.push_back(std::move(d));
  }
  // kv::empty is used instead of zeros, so the matrix depends on FisherInformation writing all n ×
  // n entries.
  py::object matrix = kv::empty({n, n}, "float64");
  kv::ArrayView view(matrix, true);
  // The pointer is taken while the lock is still held; matrix and view both outlive the block that
  // writes through it.
  double* f = view.as<double>();
  {
    py::gil_scoped_release nogil;
    engine::FisherInformation(psi, derivatives, f);
  }
  return matrix;
}

constexpr const char* kCacheHit = "QFIM cache hit (key={}...)";
constexpr const char* kQfimDone = "QFIM computed: {}×{} matrix, {} executions, {}ms";

// The body never awaits, so on one event loop the lookup, the computation and the store run
// without another task in between. Adding an await would let two tasks miss on the same key and
// both compute it.
kv::Coro compute_qfim(kv::Call c) {
  py::object self = c.self();
  py::object circuit_fn = c["circuit_fn"], parameters = c["parameters"];
  py::object cache = self.attr("qfim_cache");
  // With the cache switched off neither counter moves and nothing is stored.
  if (kv::is_true(self.attr("use_qfim_cache"))) {
    py::object key = self.attr("_get_cache_key")(circuit_fn, parameters);
    if (kv::contains(cache, key)) {
      add_one(self, "cache_hits");
      if (logger.debugging()) logger.debug(kv::sformat(kCacheHit, kv::slice(key, py::int_(0), py::int_(8))));
      py::object cached = cache[key];
      // A hit hands out a new record around a copy of the matrix, so a caller who edits it leaves
      // the cached entry intact. Time and executions are 0 because nothing was computed.
      co_return qfim_result(cached.attr("qfim").attr("copy")(), py::float_(0.0), py::int_(0), py::bool_(true));
    }
    add_one(self, "cache_misses");
  }
  double start = kv::host_time();
  Py_ssize_t n = py::len(parameters);
  py::object matrix = fisher_matrix(circuit_fn, parameters);
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  py::object result = qfim_result(matrix, py::float_(elapsed_ms), py::int_(n), py::bool_(false));
  if (kv::is_true(self.attr("use_qfim_cache"))) {
    cache[self.attr("_get_cache_key")(circuit_fn, parameters)] = result;
    // Checked after the insertion, so with a limit of 100 the 101st entry pushes out the first.
    // With a limit of 0 the entry just stored is itself removed.
    if (kv::compare(py::int_(py::len(cache)), self.attr("cache_size"), Py_GT)) {
      // The first key of a dict is the one inserted earliest. A hit does not move its entry, so
      // age alone decides what goes, not use.
      py::object oldest = py::iter(cache).attr("__next__")();
      cache.attr("pop")(oldest);
    }
  }
  if (logger.debugging())
    logger.debug(kv::sformat(kQfimDone, py::int_(n), py::int_(n), py::int_(n), kv::fixed(elapsed_ms, 2)));
  co_return result;
}

constexpr const char* kPseudoInverse = "QFIM inversion failed, using pseudo-inverse";

py::object invert_qfim(kv::Call& c) {
  py::object self = c.self();
  py::object qfim = c["qfim"];
  py::object rows = py::int_(py::len(qfim));
  // A Fisher matrix has no negative eigenvalues but may have zero ones, for instance when a
  // parameter does not affect the state. Adding 0.01 to the diagonal lifts such an eigenvalue to
  // 0.01, and its inverse to 100 instead of infinity.
  py::object regularised = qfim + py::object(self.attr("regularization")) * kv::numpy().attr("eye")(rows);
  py::object linalg = kv::numpy().attr("linalg");
  try {
    return linalg.attr("inv")(regularised);
  } catch (py::error_already_set& e) {
    // Only numpy's LinAlgError leads to the pseudo-inverse; any other error, such as one for a
    // wrong type, goes on to the caller.
    if (!e.matches(linalg.attr("LinAlgError"))) throw;
  }
  logger.warning(kPseudoInverse);
  return linalg.attr("pinv")(regularised);
}

py::object get_cache_key(kv::Call& c) {
  // A function named f with three parameters gives the text "f_3". The callable must have a
  // __name__, which a functools.partial object, for example, lacks.
  std::string text = kv::str(c["circuit_fn"].attr("__name__")) + "_" + std::to_string(py::len(c["parameters"]));
  return hashlib.attr("md5")(py::bytes(text)).attr("hexdigest")();
}

py::object get_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object hits = self.attr("cache_hits"), misses = self.attr("cache_misses");
  py::object lookups = hits + misses;
  py::dict stats;
  stats["cache_size"] = py::int_(py::len(self.attr("qfim_cache")));
  stats["cache_hits"] = hits;
  stats["cache_misses"] = misses;
  // Before the first lookup the rate is 0.0 rather than a division by zero. Three hits and one
  // miss give 0.75.
  stats["cache_hit_rate"] = kv::compare(lookups, py::int_(0), Py_GT) ? hits / lookups : py::object(py::float_(0.0));
  stats["regularization"] = self.attr("regularization");
  return stats;
}

void clear_cache(kv::Call& c) {
  py::object self = c.self();
  // Empties the dict in place, so other references to it see the change as well.
  self.attr("qfim_cache").attr("clear")();
  self.attr("cache_hits") = py::int_(0);
  self.attr("cache_misses") = py::int_(0);
}

void define_NaturalGradientEstimator(kv::Module& mod, py::object default_delta) {
  // Supplies the value for $delta in the __init__ signature below, so the default step follows the
  // engine's constant instead of a number repeated in the text.
  kv::Defaults defaults{{"delta", default_delta}};
  mod.class_("NaturalGradientEstimator")
      .doc("Natural gradients F⁻¹·g: g by symmetric differences of the loss (each evaluation paired with one run "
           "of the circuit on the backend, all evaluations of an estimate in flight together), F the quantum "
           "Fisher information matrix of the circuit's state, regularised and kept in a FIFO cache keyed by the "
           "circuit function's name and the parameter count.")
      .def("__init__(self, backend: QuantumBackend, regularization: float = 0.01, cache_size: int = 100, "
           "parameter_shift_delta: float = $delta, use_qfim_cache=True)",
           estimator_init, {}, defaults)
      .def_async("estimate_natural_gradient(self, circuit_fn, parameters, loss_fn, shots: int = 1000, "
                 "batch_x=None, batch_y=None)",
                 estimate_natural_gradient,
                 "The gradient, then the QFIM, then F⁻¹·g as a GradientResult; function_value is loss_fn at the "
                 "parameters. batch_x and batch_y are accepted and not used.")
      .def_async("_parameter_shift_gradient(self, circuit_fn, parameters, loss_fn, shots: int)",
                 parameter_shift_gradient, "(gradient, 2n): (L(θ+δe_i) − L(θ−δe_i)) / 2δ for every i.")
      .def_async("_evaluate_loss(self, circuit_fn, parameters, loss_fn, shots: int)", evaluate_loss,
                 "Runs circuit_fn(parameters) on the backend, then gives loss_fn(parameters).")
      .def_async("_compute_qfim(self, circuit_fn, parameters, shots: int)", compute_qfim,
                 "The QFIM of the state of circuit_fn(parameters) (a backend-interface QuantumCircuit or a "
                 "UnifiedCircuit, measurements left out), from the cache when it holds the key.")
      .def("_invert_qfim(self, qfim)", invert_qfim,
           "inv(qfim + regularization·I); the pseudo-inverse, with a warning, when numpy cannot invert it.")
      .def("_get_cache_key(self, circuit_fn, parameters)", get_cache_key,
           "MD5 hex digest of '<circuit_fn.__name__>_<len(parameters)>'.")
      .def("get_statistics(self)", get_statistics, "Cache entries, hits, misses, hit rate and regularization.")
      .def("clear_cache(self)", clear_cache, "Empties the cache and zeroes its counters.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Natural-gradient estimation with the quantum Fisher information matrix of the circuit's state.");
  asyncio = kv::import("asyncio");
  kv::numpy();
  hashlib = kv::import("hashlib");
  py::object brisgane = kv::import("korvid.backends.brisgane");
  mod.attr("QuantumBackend", brisgane.attr("QuantumBackend"));
  interface_circuit = brisgane.attr("QuantumCircuit");
  // Has to be set before any estimate runs, as estimate_natural_gradient builds its return value
  // with this class.
  gradient_result = kv::import("korvid.ml.gradient_computer").attr("GradientResult");
  mod.attr("GradientResult", gradient_result.get());
  logger = mod.logger();
  define_QFIMResult(mod);
  define_NaturalGradientEstimator(mod, py::float_(engine::kStandardShift.shift));
}
