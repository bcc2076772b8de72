// korvid.ml.dorvatine: SPSA gradients of a model's mean batch loss, every circuit of an estimate
// (a forward and a backward one per sample) submitted in one batch-manager call; and the same on
// a random subsample of the batch.
//
// The layer's parameters are swapped to θ+ and θ− while the circuits are built and put back
// before the batch is submitted, all without giving way to the event loop, so no other task
// sees the perturbed values.
#include "engine/bitorder.h"
#include "kv/kv.h"

#include "korvid/common/backend_interface.h"
#include "korvid/common/counts.h"
#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"

// Load-time imports: korvid.backends.brisgane (ExecutionResult, QuantumBackend, QuantumCircuit),
// korvid.ml.tobrecan (CircuitBatchManager).

namespace {

namespace backends = korvid::backends;
namespace counts = korvid::counts;
namespace spsa = korvid::ml::spsa;
namespace reductions = korvid::reductions;

// Names an estimate reads and writes, made once.
kv::Name s_batch_manager{"batch_manager"}, s_batch_size{"batch_size"}, s_build_circuit{"build_circuit"},
    s_copy{"copy"}, s_current_full_model{"_current_full_model"}, s_execute_batch{"execute_batch"},
    s_output_dim{"output_dim"}, s_parameters{"parameters"}, s_process_measurements{"_process_measurements"},
    s_process_result{"_process_result"}, s_total_circuits{"total_circuits"}, s_verrimont{"verrimont"};

// These two bounds hold for adjust_subsample_size alone: the constructor stores any
// subsample_size, 1 or 50 included, and the estimate later takes what the batch allows.
constexpr long long kLargestSubsample = 10;
constexpr long long kSmallestSubsample = 2;

kv::Logger logger;
kv::Kept batch_manager_cls;  // CircuitBatchManager
kv::Kept gradient_result;    // GradientResult
kv::Kept parallel_cls;       // ParallelSPSAEstimator
kv::Kept text_parallel, text_subsampled;
backends::Interface brisgane;

// The model's quantum layer: its `verrimont` when it has one, else the model itself.
py::object layer_of(py::handle model) {
  py::object layer = kv::maybe_attr(model, s_verrimont);
  return layer ? layer : py::reinterpret_borrow<py::object>(model);
}

// ---------------------------------------------------------------- GradientResult

void define_GradientResult(kv::Module& mod) {
  gradient_result = spsa::define_gradient_result(mod, "spsa_parallel_batch");
}

// ---------------------------------------------------------------- ParallelSPSAEstimator

void parallel_init(kv::Call& c) {
  py::handle self = c.self();
  py::object backend = c["backend"], manager = c["batch_manager"];
  self.attr("backend") = backend;
  self.attr("batch_manager") = kv::is_true(manager) ? manager : batch_manager_cls(backend);
  self.attr("c_decay") = c["c_decay"];
  self.attr("a_decay") = c["a_decay"];
  self.attr("c_initial") = c["c_initial"];
  self.attr("a_initial") = c["a_initial"];
  self.attr(spsa::s_iteration) = py::int_(0);
  self.attr("total_circuits") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
}

// With the default gains iteration 0 gives k = 1 and so (0.1, 0.01), the initial values
// themselves; by the formula in the method's doc both shrink from there.
py::object get_gain_parameters(kv::Call& c) { return spsa::gain_pair(c.self(), c.i64("iteration")); }

// Dividing the batch losses by the number of samples needs at least one.
constexpr const char* kEmptyBatch = "Cannot estimate a batch gradient of an empty batch";
constexpr const char* kSubsampleBelowOne = "subsample_size must be at least 1 to estimate a gradient, got {}";

struct Perturbation {
  // c_k and delta go on to spsa::complete together with the two losses, while a_k is carried for
  // the result's metadata alone.
  py::object c_k, a_k, delta;
  py::object circuits;  // the forward circuits of the samples, then the backward ones
};

// θ+ and θ− into the layer for each sample in turn. θ is put back in every case, so a sample
// that cannot be built does not leave perturbed values in the caller's layer.
py::object build_pairs(py::handle layer, py::handle theta, py::handle plus, py::handle minus, py::handle samples) {
  // Builds alternate sides, x0 at θ+, x0 at θ−, x1 at θ+ and so on, but two lists collect them, so
  // three samples give f0 f1 f2 b0 b1 b2. batch_losses relies on that layout when it splits the
  // results in the middle.
  py::list forward, backward;
  py::object build = layer.attr(s_build_circuit);
  kv::CollectorPause pause;  // every circuit of the estimate is kept: none of its records is garbage
  try {
    for (py::handle x : samples) {
      // The build call receives the sample and no parameter values; those it finds in the layer,
      // so the assignment has to come right before each build.
      layer.attr(s_parameters) = plus;
      forward.append(build(x));
      layer.attr(s_parameters) = minus;
      backward.append(build(x));
    }
  } catch (...) {
    // Catches C++ and Python errors alike, from the iteration over the samples as well as from a
    // build, and passes them on once θ is back.
    layer.attr(s_parameters) = theta;
    throw;
  }
  // θ here is the copy made in perturb_and_build, so the layer is handed an array with the old
  // values, not the array object it held before.
  layer.attr(s_parameters) = theta;
  return forward + backward;
}

constexpr const char* kBuilding = "Building {} circuits for batch gradient...";

// Stores the model, draws δ over the layer's parameters and builds every circuit of the estimate.
Perturbation perturb_and_build(py::handle self, py::handle model, py::handle samples, Py_ssize_t count,
                               bool log_building) {
  // Set before the circuits are built, because process_result prefers this model to its argument
  // when the results come in.
  self.attr(s_current_full_model) = model;
  py::object layer = layer_of(model);
  // The copy keeps θ intact whatever a build does to the layer's own array; it serves both for the
  // shifted vectors and for the restore.
  py::object theta = layer.attr(s_parameters).attr(s_copy)();
  Perturbation p;
  std::tie(p.c_k, p.a_k) = spsa::gains_through(self);
  // One δ with an entry per parameter is drawn for the whole estimate, so the samples share θ+ and
  // θ− and the loss difference between the sides belongs to a single direction.
  p.delta = spsa::draw_perturbation(py::len(theta));
  auto [plus, minus] = spsa::shifted(theta, p.delta, p.c_k);
  if (log_building && logger.debugging()) logger.debug(kv::sformat(kBuilding, 2 * count));
  p.circuits = build_pairs(layer, theta, plus, minus, samples);
  return p;
}

// The sum of loss(output, target) over results paired by position with the targets; the pairs
// stop at the shorter of the two.
double side_loss(py::handle process, py::handle model, py::handle results, py::handle targets,
                 py::handle loss_function) {
  double sum = 0.0;
  py::iterator target = py::iter(targets);
  for (py::handle result : results) {
    // The target test comes before the result is processed, so results past the last target cost
    // nothing and add nothing.
    if (target == py::iterator::sentinel()) break;
    py::object output = process(model, result);
    sum += reductions::real_of(loss_function(output, *target).ptr());
    ++target;
  }
  return sum;
}

struct Losses {
  double plus, minus;
};

// L+ over the first `count` results, L− over the rest, each divided by `count`.
Losses batch_losses(py::handle self, py::handle model, py::handle results, py::handle targets,
                    py::handle loss_function, Py_ssize_t count) {
  py::object process = self.attr(s_process_result);
  py::int_ split(count);
  // With four samples results[:4] are the θ+ side and results[4:] the θ− side. Both calls walk the
  // targets from the start, so these must be a collection that can be iterated twice; a generator
  // would be used up by the first call.
  double plus = side_loss(process, model, kv::slice(results, py::handle(), split), targets, loss_function);
  double minus = side_loss(process, model, kv::slice(results, split, py::handle()), targets, loss_function);
  double n = static_cast<double>(count);
  return {plus / n, minus / n};
}

constexpr const char* kSubmitting = "SPSA batch gradient: Submitting {} circuits (batch_size={}, perturbations=2)";
constexpr const char* kBatchDone =
    "SPSA batch gradient: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, circuits={}, throughput={:.1f} circuits/s";

// The call record is taken by value: the coroutine is suspended while the circuits run, and its
// frame has to own the arguments until it resumes.
kv::Coro parallel_estimate(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"], batch_x = c["batch_x"];
  double start = kv::host_time();
  Py_ssize_t batch = py::len(batch_x);
  // Raised before the model is stored, δ is drawn or the layer is touched, so an empty batch
  // leaves the estimator as it was.
  if (batch == 0) kv::value_error(kEmptyBatch);
  Perturbation p = perturb_and_build(self, model, batch_x, batch, true);
  Py_ssize_t n_circuits = 2 * batch;
  if (logger.enabled(kv::Logger::kInfo)) logger.info(kv::sformat(kSubmitting, n_circuits, batch));
  // The results must come back in the order of p.circuits, since nothing but position ties a
  // result to its side and its target.
  py::object results = co_await self.attr(s_batch_manager)
                           .attr(s_execute_batch)(py::arg("circuits") = p.circuits, py::arg("shots") = c["shots"],
                                                      py::arg("wait_for_results") = true);
  Losses loss = batch_losses(self, model, results, c["batch_y"], c["loss_function"], batch);
  spsa::Completed done =
      spsa::complete(self, s_total_circuits, n_circuits, loss.plus, loss.minus, p.c_k, p.delta, start);
  // The test spares the norm and the formatting when INFO is off. 16 circuits in 250 ms are logged
  // as 16 / 0.25 = 64.0 circuits/s.
  if (logger.enabled(kv::Logger::kInfo)) {
    // a finished estimate measured at zero time has an infinite rate, not a failure
    double rate = static_cast<double>(n_circuits) / (done.elapsed_ms / 1000.0);
    logger.info(
        kv::sformat(kBatchDone, done.value, reductions::norm(done.gradients), done.elapsed_ms, n_circuits, rate));
  }
  py::dict metadata;
  metadata[spsa::s_iteration] = self.attr(spsa::s_iteration);
  metadata[spsa::s_c_k] = p.c_k;
  metadata[spsa::s_a_k] = p.a_k;
  metadata[s_batch_size] = py::int_(batch);
  metadata[spsa::s_loss_plus] = py::float_(loss.plus);
  metadata[spsa::s_loss_minus] = py::float_(loss.minus);
  metadata[spsa::s_perturbation_norm] = py::float_(spsa::perturbation_norm(p.delta));
  co_return gradient_result(done.gradients, py::float_(done.value), py::int_(n_circuits), py::float_(done.elapsed_ms),
                            text_parallel, metadata);
}

constexpr const char* kNoCounts = "Cannot process result without counts or _process_measurements method";
constexpr const char* kEmptyCounts = "Cannot process result with empty counts";
constexpr const char* kZeroCounts = "Cannot process result whose counts sum to zero";
constexpr const char* kNotBitstring = "Cannot process result: counts key {!r} is not a bitstring of 0 and 1";
constexpr const char* kUnequalLengths =
    "Cannot process result: bitstrings differ in length ({!r} has {} characters, {!r} has {})";

// count / total at the index each bitstring denotes in base 2 (first character most significant),
// in a vector of 2^n zeros sized by the first bitstring. The counts are read as the readout
// mitigator reads them (korvid/common/counts.h).
py::object counts_vector(py::handle table) {
  // Counts {"00": 3, "10": 1} have the total 4, and "10" is index 2, so the result is [0.75, 0,
  // 0.25, 0]. The indices and the tally must grow together, one entry per key, because share(i) is
  // written at indices[i].
  std::vector<unsigned long long> indices;
  counts::Tally tally;
  py::object first;
  Py_ssize_t width = 0;
  for (auto [key, count] : kv::items(table)) {
    if (!py::isinstance<py::str>(key)) kv::value_error(kv::sformat(kNotBitstring, key));
    std::string bits = kv::utf8(key);
    if (!first) {
      first = py::reinterpret_borrow<py::object>(key);
      width = static_cast<Py_ssize_t>(bits.size());
    } else if (static_cast<Py_ssize_t>(bits.size()) != width) {
      // Mixed lengths have to be refused: "1" and "01" both denote 1 in base 2 and would land on
      // the same entry, and the vector is sized for a single width.
      kv::value_error(kv::sformat(kUnequalLengths, first, width, key, bits.size()));
    }
    // The empty test matters for a first key "", which sets the width to 0 without a length
    // comparison; find_first_not_of has nothing to report for an empty string.
    if (bits.empty() || bits.find_first_not_of("01") != std::string::npos)
      kv::value_error(kv::sformat(kNotBitstring, key));
    // a key past 63 characters has no index: the allocation below refuses its width as numpy does
    indices.push_back(bits.size() <= 63 ? engine::Base2ToIndex(bits) : 0);
    tally.add(key, count);
  }
  if (indices.empty()) kv::value_error(kEmptyCounts);
  tally.close();
  if (tally.zero_total()) kv::value_error(kZeroCounts);
  // 2 ** n through numpy, so a width no vector can hold fails as numpy does
  py::object size = kv::power(py::int_(2), py::int_(width));
  py::object out = kv::numpy().attr("zeros")(size);
  kv::ArrayView view(out, true);
  double* values = view.as<double>();
  // Assignment is enough, with no adding up, because distinct bitstrings of one length have
  // distinct indices. Entries that no key names keep the 0.0 from numpy's zeros.
  for (size_t i = 0; i < indices.size(); ++i) values[indices[i]] = tally.share(i);
  return out;
}

py::object process_result(kv::Call& c) {
  py::object self = c.self();
  // While the attribute does not exist the argument is used; once an estimate has stored its
  // model, that one wins even if another is passed.
  py::object model = kv::maybe_attr(self, s_current_full_model);
  if (!model) model = c["model"];
  py::object result = c["result"];
  py::object layer = layer_of(model);
  py::object output;
  // The order matters: a layer with _process_measurements decides the output itself, and the
  // counts are then not looked at, so the bitstring checks do not apply to them.
  if (py::object measure = kv::maybe_attr(layer, s_process_measurements)) {
    output = measure(result);
  } else if (py::object table = kv::maybe_attr(result, "counts")) {
    output = counts_vector(table);
  } else {
    kv::value_error(kNoCounts);
  }
  // An output of 8 entries with output_dim 4 keeps the first 4, without rescaling. One shorter
  // than output_dim stays as it is, since a slice does not pad.
  py::object output_dim = kv::maybe_attr(model, s_output_dim);
  if (output_dim && kv::compare(py::int_(py::len(output)), output_dim, Py_NE))
    output = kv::slice(output, py::handle(), output_dim);
  return output;
}

void define_ParallelSPSAEstimator(kv::Module& mod) {
  // The class is kept because the subsampled estimator needs it twice, as its base and for the
  // explicit __init__ call, so this must run before define_SubsampledSPSAEstimator.
  parallel_cls =
      mod.class_("ParallelSPSAEstimator")
          .doc("SPSA gradient of a model's mean batch loss: one ±1 perturbation for the whole batch, a forward and "
               "a backward circuit per sample built through the model's layer, all 2·B circuits in one batch-manager "
               "call. Every parameter is perturbed, frozen ones included: keeping them fixed is the update's task.")
          .def("__init__(self, backend: QuantumBackend, batch_manager: Optional[CircuitBatchManager] = None, "
               "c_decay: float = 0.101, a_decay: float = 0.602, c_initial: float = 0.1, a_initial: float = 0.01)",
               parallel_init)
          .def("get_gain_parameters(self, iteration: int)", get_gain_parameters,
               "(c_k, a_k) = (c_initial / k**c_decay, a_initial / k**a_decay) with k = iteration + 1.")
          .def_async("estimate_batch_gradient(self, model, batch_x: np.ndarray, batch_y: np.ndarray, loss_function, "
                     "shots: int = 1000)",
                     parallel_estimate,
                     "Estimates the gradient of the mean of loss_function(output, target) over the batch. The "
                     "layer's parameters hold their values again when the circuits are submitted.")
          .def("_process_result(self, model, result: ExecutionResult)", process_result,
               "The output vector of one result: the layer's _process_measurements, else count frequencies by "
               "bitstring (counts finite numbers >= 0, read as the readout mitigator reads them); cut to the "
               "model's output_dim when it has one. The model of the latest estimate takes precedence over the "
               "argument.")
          .build();
}

// ---------------------------------------------------------------- SubsampledSPSAEstimator

void subsampled_init(kv::Call& c) {
  py::object self = c.self();
  // The base initialiser is called through the class, with self as its first argument. The further
  // keywords are passed on unread, so its signature decides which names are accepted.
  parallel_cls.attr("__init__")(self, c["backend"], c["batch_manager"], **c.kwargs());
  self.attr("subsample_size") = c["subsample_size"];
}

constexpr const char* kSubsampled = "Subsampled {}/{} samples for gradient estimation";
constexpr const char* kSubmittingSubset = "SPSA subsampled gradient: {} circuits (subsample={}/{})";
constexpr const char* kSubsetDone = "SPSA subsampled: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, circuits={}";

kv::Coro subsampled_estimate(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"], batch_x = c["batch_x"];
  double start = kv::host_time();
  Py_ssize_t batch = py::len(batch_x);
  py::object wanted = self.attr("subsample_size");
  // The smaller of the two: size 5 takes 5 from a batch of 32 and 3 from a batch of 3. In the
  // second case every sample is used once, in a random order.
  py::object k = kv::compare(wanted, py::int_(batch), Py_LT) ? wanted : py::object(py::int_(batch));
  // Tested before k, because an empty batch brings k below 1 and the next line would then blame
  // subsample_size.
  if (batch == 0) kv::value_error(kEmptyBatch);
  if (kv::compare(k, py::int_(1), Py_LT)) kv::value_error(kv::sformat(kSubsampleBelowOne, k));
  py::object positions = kv::numpy().attr(spsa::s_random)
                             .attr("choice")(batch, py::arg("size") = k, py::arg("replace") = false);
  // One array of positions picks from both, so sample and target stay paired. Indexing by such an
  // array works for numpy arrays; plain lists do not support it.
  py::object subset_x = batch_x[positions];
  py::object subset_y = c["batch_y"][positions];
  // From here on the drawn count takes the place of the batch size: it gives the number of
  // circuits, splits the results and divides the losses.
  Py_ssize_t drawn = py::len(positions);
  if (logger.debugging()) logger.debug(kv::sformat(kSubsampled, drawn, batch));
  Perturbation p = perturb_and_build(self, model, subset_x, drawn, false);
  Py_ssize_t n_circuits = 2 * drawn;
  if (logger.enabled(kv::Logger::kInfo)) logger.info(kv::sformat(kSubmittingSubset, n_circuits, drawn, batch));
  py::object results =
      co_await self.attr(s_batch_manager).attr(s_execute_batch)(p.circuits, py::arg("shots") = c["shots"]);
  Losses loss = batch_losses(self, model, results, subset_y, c["loss_function"], drawn);
  spsa::Completed done =
      spsa::complete(self, s_total_circuits, n_circuits, loss.plus, loss.minus, p.c_k, p.delta, start);
  if (logger.enabled(kv::Logger::kInfo))
    logger.info(kv::sformat(kSubsetDone, done.value, reductions::norm(done.gradients), done.elapsed_ms, n_circuits));
  py::dict metadata;
  metadata[spsa::s_iteration] = self.attr(spsa::s_iteration);
  metadata["subsample_size"] = py::int_(drawn);
  metadata["full_batch_size"] = py::int_(batch);
  // Five of 32 samples give 0.15625. The checks above keep the divisor from being zero.
  metadata["subsample_ratio"] = py::float_(static_cast<double>(drawn) / static_cast<double>(batch));
  metadata[spsa::s_c_k] = p.c_k;
  metadata[spsa::s_a_k] = p.a_k;
  co_return gradient_result(done.gradients, py::float_(done.value), py::int_(n_circuits), py::float_(done.elapsed_ms),
                            text_subsampled, metadata);
}

constexpr const char* kIncreasing = "Increasing subsample size: {} → {} (variance={:.4f})";
constexpr const char* kDecreasing = "Decreasing subsample size: {} → {} (variance={:.4f})";

void adjust_subsample_size(kv::Call& c) {
  py::object self = c.self();
  double variance = c.f64("gradient_variance"), target = c.f64("target_variance");
  py::object old = self.attr("subsample_size");
  py::object updated;
  const char* line = nullptr;
  // With the default target 0.1 a variance above 0.1 adds one and a variance below 0.05 takes one
  // away. Values from 0.05 to 0.1 leave the size alone, as does NaN, for which both comparisons
  // are false.
  if (variance > target) {
    updated = kv::smaller(old + py::int_(1), py::int_(kLargestSubsample));
    line = kIncreasing;
  } else if (variance < target * 0.5) {
    updated = kv::larger(old - py::int_(1), py::int_(kSmallestSubsample));
    line = kDecreasing;
  }
  // At a limit nothing changes: size 10 with a high variance gives the smaller of 11 and 10, equal
  // to the old size, so neither a log line nor an assignment follows.
  if (!line || kv::equal(updated, old)) return;
  logger.info(kv::sformat(line, old, updated, variance));
  self.attr("subsample_size") = updated;
}

void define_SubsampledSPSAEstimator(kv::Module& mod) {
  mod.class_("SubsampledSPSAEstimator")
      .base(parallel_cls)
      .doc("The batch SPSA estimator on a random subset of the batch: k = min(subsample_size, batch size) distinct "
           "samples drawn from numpy's global generator, 2·k circuits per estimate.")
      .def("__init__(self, backend: QuantumBackend, batch_manager: Optional[CircuitBatchManager] = None, "
           "subsample_size: int = 5, **kwargs)",
           subsampled_init, "Further keywords are the gains of ParallelSPSAEstimator.")
      .def_async("estimate_batch_gradient(self, model, batch_x: np.ndarray, batch_y: np.ndarray, loss_function, "
                 "shots: int = 1000)",
                 subsampled_estimate,
                 "Estimates the gradient of the mean loss over a subsample drawn for this estimate; the subsample "
                 "draw comes before the perturbation draw.")
      .def("adjust_subsample_size(self, gradient_variance: float, target_variance: float = 0.1)",
           adjust_subsample_size,
           "One step up (to at most 10) when the variance exceeds the target, one step down (to at least 2) when "
           "it is below half the target.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Batch SPSA gradient estimation over a circuit batch manager: the parallel batch estimator (also named "
          "SPSABatchGradientEstimator) and its subsampled variant.");
  text_parallel = py::str("spsa_parallel_batch");
  text_subsampled = py::str("spsa_subsampled");
  brisgane.load(mod, {"ExecutionResult", "QuantumBackend", "QuantumCircuit"});
  batch_manager_cls = kv::import("korvid.ml.tobrecan").attr("CircuitBatchManager");
  mod.attr("CircuitBatchManager", batch_manager_cls.get());
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_GradientResult(mod);
  define_ParallelSPSAEstimator(mod);
  // A second name for the same class object, so isinstance tests and subclassing work alike
  // through either name.
  mod.attr("SPSABatchGradientEstimator", parallel_cls.get());
  define_SubsampledSPSAEstimator(mod);
}
