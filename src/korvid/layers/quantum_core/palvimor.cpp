// korvid.layers.quantum_core.palvimor: the quantum readout layer, the classification head that maps
// measurement features to class probabilities by a computational (angle-rotated logits) or an
// expectation (softmax of the leading features) readout. Both compute classically.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Name s_compute_logits{"_compute_logits"}, s_softmax{"_softmax"};

kv::Kept own_compute_logits;  // the class's own _compute_logits and _softmax, so the batch path
kv::Kept own_softmax;         // knows when a subclass has replaced neither

constexpr double kAngleScale = 0.1;

py::object theta_key(long long qubit) { return kv::text("readout_theta_" + std::to_string(qubit)); }

constexpr const char* kTooManyClasses = "Need {} qubits for {} classes, got {}";

void readout_init(kv::Call& c) {
  py::object self = c.self();
  korvid::layers::store_arguments(c, {"n_qubits", "n_classes", "readout_type", "backend", "backend_instance"});
  py::object max_classes = kv::power(py::int_(2), c["n_qubits"]);
  if (kv::compare(c["n_classes"], max_classes, Py_GT)) {
    py::object bits = kv::numpy().attr("ceil")(kv::numpy().attr("log2")(c["n_classes"]));
    kv::value_error(kv::sformat(kTooManyClasses, py::int_(bits), c["n_classes"], c["n_qubits"]));
  }
  self.attr("readout_params") = self.attr("_initialize_parameters")();
  self.attr("executor") = py::none();
}

// One standard-normal draw per qubit, in qubit order; randn(n) gives the numbers of n single draws.
py::object initialize_parameters(kv::Call& c) {
  long long n = kv::as_i64(c.self().attr("n_qubits"));
  py::dict params;
  if (n <= 0) return params;
  const kv::Float64Run d(kv::numpy().attr("random").attr("randn")(n), n, "numpy.random.randn");
  for (long long q = 0; q < n; ++q) params[theta_key(q)] = py::float_(d[q] * kAngleScale);
  return params;
}

void set_parameters(kv::Call& c) { c.self().attr("readout_params") = c["params"]; }

constexpr const char* kUnknownReadout = "Unknown readout type: {}";

kv::Coro readout_call_async(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  // the batch size: an input without one fails here
  py::object batch = inputs.attr("shape")[py::int_(0)];
  (void)batch;
  py::object kind = self.attr("readout_type");
  if (kv::equal(kind, "computational"))
    co_return co_await self.attr("_computational_readout")(inputs, c["training"]);
  if (kv::equal(kind, "expectation"))
    co_return co_await self.attr("_expectation_readout")(inputs, c["training"]);
  kv::value_error(kv::sformat(kUnknownReadout, py::str(kind)));
}


// logits[i] = features[i] * cos(theta) + sin(theta), theta the angle of qubit i mod n_qubits (0.0
// when the parameters lack it); entries from the feature count on stay 0.
py::object compute_logits(kv::Call& c) {
  py::object self = c.self();
  py::object features = c["features"];
  py::object n_qubits = self.attr("n_qubits");
  py::object params = self.attr("readout_params");
  py::int_ n_features(py::len(features));
  py::object max_states = kv::power(py::int_(2), n_qubits);
  py::object logits = kv::numpy().attr("zeros")(max_states);
  py::object limit = kv::compare(max_states, n_features, Py_LT) ? max_states : py::object(n_features);
  py::object cos = kv::numpy().attr("cos"), sin = kv::numpy().attr("sin");
  py::object zero = py::float_(0.0);
  long long count = kv::as_i64(limit);
  for (long long i = 0; i < count; ++i) {
    py::int_ index(i);
    py::object qubit = kv::remainder(index, n_qubits);
    py::object theta = params.attr("get")(kv::text("readout_theta_" + kv::str(qubit)), zero);
    logits[index] = py::object(features[index]) * cos(theta) + sin(theta);
  }
  return logits;
}

// Numerically stable softmax of a vector, or of every row along axis 1.
py::object softmax(kv::Call& c) {
  py::object x = c["x"];
  if (kv::equal(x.attr("ndim"), py::int_(1))) {
    py::object e = kv::numpy().attr("exp")(x - kv::numpy().attr("max")(x));
    return e / kv::numpy().attr("sum")(e);
  }
  py::object m = kv::numpy().attr("max")(x, py::arg("axis") = 1, py::arg("keepdims") = true);
  py::object e = kv::numpy().attr("exp")(x - m);
  return e / kv::numpy().attr("sum")(e, py::arg("axis") = 1, py::arg("keepdims") = true);
}

// The computational readout of a whole batch at once: the logits of the first n_classes positions
// of every row and their softmax, as _compute_logits and _softmax give them sample by sample (the
// sines, cosines and exponentials by numpy, the sums in numpy's pairwise order). An empty object
// when the batch is not a plain 2-D real array or the layer's figures are out of the usual range.
py::object batch_readout(py::handle self, py::handle inputs) {
  // every native kind multiplies by a float64 cosine as float64, so the row is read as float64
  if (korvid::layers::plain_elements(inputs, 2) == korvid::layers::Elem::Other) return {};
  py::object nq = self.attr("n_qubits"), nc = self.attr("n_classes");
  std::optional<long long> exact_qubits = kv::exact_i64(nq), exact_classes = kv::exact_i64(nc);
  if (!exact_qubits || !exact_classes) return {};  // a bool, a subclass or past 64 bits: the host's road
  long long n_qubits = *exact_qubits, n_classes = *exact_classes;
  if (n_qubits < 1 || n_qubits > 62 || n_classes < 1 || n_classes > (1LL << n_qubits)) return {};
  py::object rows = kv::ascontiguousarray(inputs, "float64");
  kv::ArrayView in(rows);
  if (in.ndim() != 2) return {};  // reshaped while the layer's figures were read: the host's road
  Py_ssize_t batch = in.shape(0), n_features = in.shape(1);
  if (batch == 0) return {};
  long long used = std::min<long long>(n_classes, n_features);
  long long angles = std::min<long long>(n_qubits, used);
  py::object params = self.attr("readout_params");
  py::list thetas;
  py::object zero = py::float_(0.0);
  for (long long q = 0; q < angles; ++q) thetas.append(params.attr("get")(theta_key(q), zero));
  py::object theta_array = kv::ascontiguousarray(thetas, "float64");
  py::object cosines = kv::ascontiguousarray(kv::numpy().attr("cos")(theta_array), "float64");
  py::object sines = kv::ascontiguousarray(kv::numpy().attr("sin")(theta_array), "float64");
  kv::ArrayView cv(cosines), sv(sines);
  // one number per angle, or the host's road (whose assignment refuses an array-valued angle)
  if (cv.ndim() != 1 || cv.size() != angles || sv.size() != angles) return {};
  const double* cs = cv.as<double>();
  const double* sn = sv.as<double>();
  const double* x = in.as<double>();
  Py_ssize_t k = static_cast<Py_ssize_t>(n_classes);
  py::object shifted = kv::empty({batch, k}, "float64");
  {
    kv::ArrayView zv(shifted, true);
    double* z = zv.as<double>();
    kv::release_gil unlocked;
    for (Py_ssize_t b = 0; b < batch; ++b) {
      double* row = z + b * k;
      double top = -std::numeric_limits<double>::infinity();
      bool nan = false;
      for (Py_ssize_t i = 0; i < k; ++i) {
        long long q = i % n_qubits;
        row[i] = i < used ? x[b * n_features + i] * cs[q] + sn[q] : 0.0;
        if (std::isnan(row[i])) nan = true;
        else if (row[i] > top) top = row[i];
      }
      if (nan) top = std::numeric_limits<double>::quiet_NaN();  // np.max propagates NaN
      for (Py_ssize_t i = 0; i < k; ++i) row[i] -= top;
    }
  }
  py::object exps = kv::ascontiguousarray(kv::numpy().attr("exp")(shifted), "float64");
  py::object out = kv::empty({batch, k}, "float32");
  kv::ArrayView ev(exps), ov(out, true);
  const double* e = ev.as<double>();
  float* o = ov.as<float>();
  {
    kv::release_gil unlocked;
    for (Py_ssize_t b = 0; b < batch; ++b) {
      const double* row = e + b * k;
      double total = 0.0 + shared::PairwiseSum(row, static_cast<size_t>(k));
      for (Py_ssize_t i = 0; i < k; ++i) o[b * k + i] = static_cast<float>(row[i] / total);
    }
  }
  return out;
}

kv::Coro computational_readout(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  if (kv::own_method(self, s_compute_logits, own_compute_logits) && kv::own_method(self, s_softmax, own_softmax))
    if (py::object probs = batch_readout(self, inputs)) co_return probs;
  py::object n_classes = self.attr("n_classes");
  py::object head = py::slice(py::none(), n_classes, py::none());
  py::object compute = self.attr("_compute_logits"), soft = self.attr("_softmax");
  long long batch = kv::as_i64(py::int_(inputs.attr("shape")[py::int_(0)]));
  py::list probs;
  for (long long b = 0; b < batch; ++b) {
    py::object logits = compute(inputs[py::int_(b)]);
    probs.append(soft(logits[head]));
  }
  co_return kv::numpy().attr("array")(probs, py::arg("dtype") = "float32");
}

kv::Coro expectation_readout(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object shape = inputs.attr("shape");
  py::object batch = shape[py::int_(0)];
  py::object n_classes = self.attr("n_classes");
  py::object columns = shape[py::int_(1)];
  py::object n_features = kv::compare(columns, n_classes, Py_LT) ? columns : n_classes;
  py::object all = py::slice();
  py::object head = py::slice(py::none(), n_features, py::none());
  py::object scores = inputs[py::make_tuple(all, head)];
  if (kv::compare(n_features, n_classes, Py_LT)) {
    py::object zeros = kv::numpy().attr("zeros")(py::make_tuple(batch, n_classes - n_features));
    scores = kv::numpy().attr("concatenate")(py::make_tuple(scores, zeros), py::arg("axis") = 1);
  }
  co_return self.attr("_softmax")(scores);
}

py::object readout_config(kv::Call& c) {
  return korvid::layers::attributes(c.self(), {"n_qubits", "n_classes", "readout_type", "backend"});
}

void define_QuantumReadout(kv::Module& mod) {
  py::object cls =
      mod.class_("QuantumReadout")
          .doc("Quantum readout layer: measurement features to class probabilities.\n\n"
               "readout_type 'computational' rotates each feature by its qubit's readout angle into\n"
               "logits and takes their softmax; 'expectation' takes the softmax of the first n_classes\n"
               "features. Both compute classically.")
          .def("__init__(self, n_qubits: int, n_classes: int, readout_type: str = 'computational', "
               "backend: str = 'ionq', backend_instance=None, **kwargs)",
               readout_init)
          .def("_initialize_parameters(self)", initialize_parameters, "Initialize readout parameters.")
          .def_async("call_async(self, inputs, training: bool = False)", readout_call_async,
                     "Async readout: class probabilities of shape (batch, n_classes).")
          .def_async("_computational_readout(self, inputs, training: bool = False)", computational_readout,
                     "Readout in the computational basis.")
          .def_async("_expectation_readout(self, inputs, training: bool = False)", expectation_readout,
                     "Readout from expectation values.")
          .def("_compute_logits(self, features)", compute_logits, "Compute logits for one sample.")
          .def("_softmax(self, x)", softmax, "Numerically stable softmax.")
          .def("set_parameters(self, params: dict)", set_parameters, "Set readout parameters.")
          .def("get_config(self)", readout_config, "Get layer configuration.")
          .def("__call__(self, inputs, training: bool = False)", korvid::layers::sync_call,
               "Synchronous readout (runs the async call on the thread's event loop).")
          .build();
  own_compute_logits = cls.attr("_compute_logits");
  own_softmax = cls.attr("_softmax");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum readout layer.");
  kv::import("asyncio");
  kv::numpy();
  define_QuantumReadout(mod);
}
