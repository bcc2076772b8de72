// korvid.tensorflow.layers: Keras layers over circuit-model templates: a
// variational circuit layer run per sample on a managed backend, and two
// encoding layers that shape feature rows for amplitude or angle encoding.
//
// Bit order: a result's state vector holds qubit q at bit q of the index.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/shift_rule.h"
#include "kv/kv.h"

#include "korvid/tensorflow/common/config.h"
#include "korvid/tensorflow/common/expectations.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType), korvid.backends
// (BackendManager, create_default_backend_manager).

namespace {

namespace tensorflow = korvid::tensorflow;

kv::Kept module_handle;   // this module: `_global_backend_manager` lives on it
kv::Kept tf;              // tensorflow, or None
kv::Kept keras;           // keras, or None
kv::Kept layer_base;      // keras.layers.Layer, or object without TensorFlow
kv::Kept asyncio;
kv::Kept unified_circuit;
kv::Kept gate_type;
bool has_tensorflow = false;

constexpr engine::Shift kShift = engine::kStandardShift;  // the template is RY/RZ only: exact
constexpr long long kShots = 1000;
constexpr const char* kEncodingPrefix = "input_encoding";

template <class... T>
py::list list_of(T&&... items) {
  py::list out;
  (out.append(std::forward<T>(items)), ...);
  return out;
}

// ---------------------------------------------------------------- get_backend_manager

constexpr const char* kManagerAttr = "_global_backend_manager";

py::object get_backend_manager() {
  py::object manager = module_handle.get().attr(kManagerAttr);
  if (manager.is_none()) {
    // through the module, as the name is looked up at call time
    manager = module_handle.get().attr("create_default_backend_manager")();
    // building it may let another thread in first: keep whichever came first
    if (module_handle.get().attr(kManagerAttr).is_none()) module_handle.get().attr(kManagerAttr) = manager;
    manager = module_handle.get().attr(kManagerAttr);
  }
  return manager;
}

void define_get_backend_manager(kv::Module& mod) {
  mod.def("get_backend_manager()", [](kv::Call&) -> py::object { return get_backend_manager(); },
          "The process-wide backend manager, created by create_default_backend_manager() on first use.");
}

// compute_output_shape: (batch, the width held in `attribute`).
kv::Body output_shape(const char* attribute) {
  return [attribute](kv::Call& c) -> py::object {
    return py::make_tuple(c["input_shape"][py::int_(0)], c.self().attr(attribute));
  };
}

// ---------------------------------------------------------------- QuantumLayer

constexpr const char* kNeedsTensorflowLayer =
    "TensorFlow is required for QuantumLayer. Install with: pip install tensorflow";
constexpr const char* kNoExecute = "Backend {} has neither execute_circuit() nor execute() method";
constexpr const char* kLoopRunning = "asyncio.run() cannot be called from a running event loop";

constexpr const char* kUnknownObservable =
    "Unknown observable {!r}{}: measurement takes 'X', 'Y' or 'Z' (or a list of them, one per qubit)";
constexpr const char* kObservableType =
    "measurement must be 'X', 'Y' or 'Z' (or a list of them, one per qubit), not {}{}";
constexpr const char* kForQubit = " for qubit {}";

// An observable the layer has an expectation value of: any other would read 0.0 with a zero
// gradient, and a model would train on constants. `where` names the qubit of a list's entry.
void require_observable(py::handle name, const std::string& where) {
  if (!py::isinstance<py::str>(name))
    kv::type_error(kv::sformat(kObservableType, kv::type_name(name), kv::text(where)));
  if (tensorflow::basis_of(name) == 0) kv::value_error(kv::sformat(kUnknownObservable, name, kv::text(where)));
}

bool angle_encoded(py::handle self) { return kv::str(self.attr("input_encoding")) == "angle"; }
long long n_qubits_of(py::handle self) { return kv::as_i64(self.attr("n_qubits")); }

void layer_init(kv::Call& c) {
  if (!has_tensorflow) kv::raise(PyExc_ImportError, kNeedsTensorflowLayer);
  py::object self = c.self();
  layer_base.get().attr("__init__")(self, **c.kwargs());
  // the circuits run in a host function, which XLA cannot compile: Keras then keeps the layer's
  // model out of XLA, also under jit_compile="auto" where a device would turn it on
  self.attr("supports_jit") = py::bool_(false);
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("depth") = c["depth"];
  self.attr("backend_name") = c["backend"];
  self.attr("entanglement") = c["entanglement"];
  py::object measurement = c["measurement"];
  if (py::isinstance<py::list>(measurement)) {
    long long q = 0;
    for (py::handle name : kv::each(measurement)) require_observable(name, kv::sformat(kForQubit, q++));
  } else {
    require_observable(measurement, "");
    py::list expanded;
    for (long long q = 0; q < c.i64("n_qubits"); ++q) expanded.append(measurement);
    measurement = expanded;
  }
  // past the Keras tracker, which would store a copy: the layer keeps the list it was given
  if (PyObject_GenericSetAttr(self.ptr(), kv::interned("measurement").ptr(), measurement.ptr()) != 0)
    throw py::error_already_set();
  self.attr("input_encoding") = c["input_encoding"];
  self.attr("circuit_template") = py::none();
  self.attr("n_parameters") = py::none();
  self.attr("theta") = py::none();
  self.attr("backend") = py::none();
}

void layer_build(kv::Call& c) {
  py::object self = c.self();
  py::object tmpl = self.attr("_build_circuit_template")();
  self.attr("circuit_template") = tmpl;
  self.attr("n_parameters") = tmpl.attr("n_parameters");
  py::object init = keras.get().attr("initializers").attr("RandomUniform")(py::arg("minval") = -std::numbers::pi,
                                                                           py::arg("maxval") = std::numbers::pi);
  self.attr("theta") = self.attr("add_weight")(
      py::arg("name") = "quantum_parameters", py::arg("shape") = py::make_tuple(self.attr("n_parameters")),
      py::arg("initializer") = init, py::arg("trainable") = true, py::arg("dtype") = tf.get().attr("float32"));
  self.attr("backend") = get_backend_manager().attr("get_backend")(self.attr("backend_name"));
  layer_base.get().attr("build")(self, c["input_shape"]);
}

py::object build_circuit_template(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = unified_circuit(py::arg("n_qubits") = self.attr("n_qubits"));
  py::object ry = gate_type.get().attr("RY"), rz = gate_type.get().attr("RZ");
  if (angle_encoded(self)) circuit.attr("add_parameterized_layer")(ry, kEncodingPrefix);
  const long long depth = kv::as_i64(self.attr("depth"));
  for (long long l = 0; l < depth; ++l) {
    circuit.attr("add_parameterized_layer")(ry, "theta_y_" + std::to_string(l));
    circuit.attr("add_parameterized_layer")(rz, "theta_z_" + std::to_string(l));
    if (l < depth - 1 || depth == 1)
      circuit.attr("add_entangling_layer")(gate_type.get().attr("CNOT"),
                                           py::arg("pattern") = self.attr("entanglement"));
  }
  return circuit;
}

// The names of one sample's circuit and where their values come from: the
// bound weight entries in template order (entry i binds weight_names[i]),
// then, under angle encoding, the encoding names of qubits 0..n-1.
struct Binding {
  std::vector<py::object> weight_names;
  std::vector<py::object> encoding_names;
};

Binding binding_of(py::handle self, size_t n_weights) {
  Binding b;
  const bool angle = angle_encoded(self);
  py::list names = self.attr("circuit_template").attr("get_parameter_names")();
  for (py::handle name : kv::each(names)) {
    if (angle && kv::str(name).starts_with(kEncodingPrefix)) continue;
    if (b.weight_names.size() < n_weights) b.weight_names.push_back(py::reinterpret_borrow<py::object>(name));
  }
  if (angle)
    for (long long q = 0; q < n_qubits_of(self); ++q)
      b.encoding_names.push_back(kv::text(std::string(kEncodingPrefix) + "_" + std::to_string(q)));
  return b;
}

// One sample's values: the weight entries, and each encoded qubit's feature
// (0.0 past the row's end, as AngleEncoding zero-fills, so every circuit runs).
py::dict sample_values(const Binding& b, const double* row, size_t n_features, const double* weights) {
  py::dict values;
  for (size_t q = 0; q < b.encoding_names.size(); ++q)
    values[b.encoding_names[q]] = py::float_(q < n_features ? row[q] : 0.0);
  for (size_t i = 0; i < b.weight_names.size(); ++i) values[b.weight_names[i]] = py::float_(weights[i]);
  return values;
}

py::object prepare_circuits_numpy(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = kv::ascontiguousarray(c["inputs_np"], "float64");
  py::object params = kv::ascontiguousarray(c["params_np"], "float64");
  kv::ArrayView x(inputs), p(params);
  if (x.ndim() != 2) kv::value_error("inputs_np must be two-dimensional (batch, features)");
  const Py_ssize_t batch = x.shape(0), features = x.shape(1);
  Binding b = binding_of(self, static_cast<size_t>(p.size()));
  py::object tmpl = self.attr("circuit_template");
  py::list circuits;
  for (Py_ssize_t i = 0; i < batch; ++i)
    circuits.append(tmpl.attr("bind_parameters")(
        sample_values(b, x.as<const double>() + i * features, features, p.as<const double>())));
  return circuits;
}

// Runs a layer call's coroutine on one new event loop, closed when the call
// ends; a new loop per circuit costs more than the mock's whole run.
class CallLoop {
 public:
  CallLoop() = default;
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;
  ~CallLoop() {
    if (!loop_) return;
    py::error_scope keep;  // closing must not hide an error on its way out
    try {
      loop_.attr("close")();
    } catch (...) {  // a destructor: a failure here, even of memory, must not end the process
    }
  }
  py::object run(py::object coroutine) {
    if (!loop_) {
      if (!asyncio.get().attr("_get_running_loop")().is_none()) {
        if (py::hasattr(coroutine, "close")) coroutine.attr("close")();
        kv::runtime_error(kLoopRunning);
      }
      loop_ = asyncio.get().attr("new_event_loop")();
    }
    return loop_.attr("run_until_complete")(coroutine);
  }

 private:
  py::object loop_;
};

kv::Name s_execute_circuit{"execute_circuit"};
kv::Name s_execute{"execute"};
kv::Keywords kw_shots{"shots"};

// Row i of the float32 output: the expectation values `compute` reads from one run's result.
void store_row(py::handle out, Py_ssize_t i, Py_ssize_t n, py::handle compute, py::handle result) {
  py::object values = kv::call(compute, result);
  float* row = kv::ArrayView(out, true).as<float>() + i * n;
  if (auto v = kv::Float64View::of(values)) {  // what _compute_expectations gives, read in place
    for (Py_ssize_t q = 0; q < n && q < v->size(); ++q) row[q] = static_cast<float>((*v)[q]);
    return;
  }
  py::object array = kv::ascontiguousarray(values, "float64");
  kv::ArrayView v(array);
  const double* e = v.as<const double>();
  for (Py_ssize_t q = 0; q < n && q < v.size(); ++q) row[q] = static_cast<float>(e[q]);
}

// Awaits the backend's run of each circuit in turn, one execute_circuit call
// per circuit. All of a call's circuits go through one pass of its event loop:
// a run that finishes without waiting hands its result straight to the next.
kv::Coro run_in_turn(py::object execute_circuit, py::tuple circuits, py::object compute, py::object out,
                     Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(circuits.size()); ++i) {
    py::object circuit = circuits[i];
    py::object result = co_await kv::call(execute_circuit, kw_shots, circuit, kShots);
    store_row(out, i, n, compute, result);
  }
  co_return py::none();
}

// The operations are looked up before anything runs: an error raised inside
// the backend's execute_circuit (an AttributeError too) reaches the caller
// instead of sending the circuit to execute.
py::object execute_circuits_numpy(kv::Call& c) {
  py::object self = c.self();
  const Py_ssize_t n = n_qubits_of(self);
  py::tuple circuits(c["circuits"]);  // a snapshot: the rows are counted once
  const Py_ssize_t count = static_cast<Py_ssize_t>(circuits.size());
  py::object out = kv::zeros({count, n}, "float32");
  if (count == 0) return out;
  py::object backend = self.attr("backend");
  py::object compute = self.attr("_compute_expectations");
  if (py::object execute_circuit = kv::maybe_attr(backend, s_execute_circuit)) {
    CallLoop loop;
    loop.run(kv::make_coroutine(run_in_turn(execute_circuit, circuits, compute, out, n),
                                "QuantumLayer._execute_circuits_numpy.<locals>.run_in_turn"));
    return out;
  }
  py::object execute = kv::maybe_attr(backend, s_execute);
  if (!execute) kv::raise(PyExc_AttributeError, kv::sformat(kNoExecute, kv::type_name(backend)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object circuit = circuits[i];
    store_row(out, i, n, compute, kv::call(execute, kw_shots, circuit, kShots));
  }
  return out;
}

py::object compute_expectations(kv::Call& c) {
  py::object self = c.self();
  py::list measurement(self.attr("measurement"));
  const long long n = n_qubits_of(self);
  std::vector<char> bases(static_cast<size_t>(std::max(0LL, n)));
  for (long long q = 0; q < n; ++q)
    bases[q] = q < static_cast<long long>(measurement.size()) ? tensorflow::basis_of(measurement[q]) : 'Z';
  std::vector<double> values = tensorflow::expectations_of(c["measurement_result"], bases);
  py::object out = kv::empty({static_cast<Py_ssize_t>(values.size())}, "float64");
  kv::ArrayView view(out, true);
  std::copy(values.begin(), values.end(), view.as<double>());
  return out;
}

// Forward computation on the values of the two tensors. The cycle collector
// waits until it ends: each circuit and each result is dozens of short-lived
// host records, and every collection they would set off walks TensorFlow's
// objects again (about a tenth of a training step).
py::object forward_numpy(py::handle self, py::handle inputs, py::handle params) {
  kv::CollectorPause pause;
  py::object x = inputs.attr("numpy")(), p = params.attr("numpy")();
  py::object circuits = self.attr("_prepare_circuits_numpy")(x, p);
  py::object results = self.attr("_execute_circuits_numpy")(circuits);
  return kv::ascontiguousarray(results, "float32").attr("reshape")(py::make_tuple(py::len(x), self.attr("n_qubits")));
}

// The vector-Jacobian product of the forward computation by the
// parameter-shift rule: for each sample, each bound weight entry and each
// encoded feature is shifted by +-pi/2, both circuits run on the layer's
// backend, and the upstream row is contracted with (e+ - e-) / 2. Unbound
// entries and features beyond n_qubits get 0.
//
// Each sample's circuit is bound once; a shifted circuit rebinds one name of
// it. The shifted circuits of several samples go to one
// `_execute_circuits_numpy` call (one pass of one event loop for a few hundred
// runs); a sample's circuits never straddle two calls.
constexpr size_t kCircuitsPerCall = 512;
constexpr const char* kBadRows = "_execute_circuits_numpy returned shape {} for {} circuits of {} qubits";
constexpr const char* kNotBatch = "inputs must be two-dimensional (batch, features), got shape {}";
constexpr const char* kBadUpstream = "the upstream gradient of shape {} does not fit {} samples of {} qubits";

kv::Name s_bind_parameters{"bind_parameters"};

py::object backward_numpy(py::handle self, py::handle inputs, py::handle params, py::handle upstream) {
  kv::CollectorPause pause;  // as in the forward computation
  py::object x_arr = kv::ascontiguousarray(inputs.attr("numpy")(), "float64");
  py::object p_arr = kv::ascontiguousarray(params.attr("numpy")(), "float64");
  py::object dy_arr = kv::ascontiguousarray(upstream.attr("numpy")(), "float64");
  kv::ArrayView x(x_arr), p(p_arr), dy(dy_arr);
  if (x.ndim() != 2) kv::value_error(kv::sformat(kNotBatch, x_arr.attr("shape")));
  const Py_ssize_t batch = x.shape(0), features = x.shape(1), n_params = p.size();
  const Py_ssize_t n = n_qubits_of(self);
  // n_qubits as read now: the forward run may have had another
  if (dy.size() != batch * n) kv::value_error(kv::sformat(kBadUpstream, dy_arr.attr("shape"), batch, n));
  Binding b = binding_of(self, static_cast<size_t>(n_params));
  const size_t n_weights = b.weight_names.size();
  const size_t n_encoded = std::min<size_t>(b.encoding_names.size(), static_cast<size_t>(features));
  const size_t pairs = n_weights + n_encoded;
  py::object dx_arr = kv::zeros({batch, features}, "float32");
  py::object dp_arr = kv::zeros({n_params}, "float32");
  kv::ArrayView dx(dx_arr, true), dp(dp_arr, true);
  std::vector<double> dp_sum(static_cast<size_t>(n_params), 0.0);
  py::object tmpl = self.attr("circuit_template");
  py::object execute = self.attr("_execute_circuits_numpy");

  py::list shifted;
  Py_ssize_t first = 0;  // the first sample whose circuits are in `shifted`
  auto run_pending = [&](Py_ssize_t end) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(shifted.size());
    py::object e_arr = kv::ascontiguousarray(execute(shifted), "float64");
    kv::ArrayView e(e_arr);
    if (e.ndim() != 2 || e.shape(0) != count || e.shape(1) != n)
      kv::value_error(kv::sformat(kBadRows, e_arr.attr("shape"), count, n));
    for (Py_ssize_t s = first; s < end; ++s) {
      const double* rows = e.as<const double>() + (s - first) * static_cast<Py_ssize_t>(2 * pairs) * n;
      const double* up = dy.as<const double>() + s * n;
      auto contracted = [&](size_t pair) {
        double g = 0;
        for (Py_ssize_t q = 0; q < n; ++q) g += up[q] * kShift.coefficient * (rows[(2 * pair) * n + q] - rows[(2 * pair + 1) * n + q]);
        return g;
      };
      for (size_t i = 0; i < n_weights; ++i) dp_sum[i] += contracted(i);
      for (size_t j = 0; j < n_encoded; ++j)
        dx.as<float>()[s * features + j] = static_cast<float>(contracted(n_weights + j));
    }
    shifted = py::list();
    first = end;
  };
  if (pairs > 0) {
    for (Py_ssize_t s = 0; s < batch; ++s) {
      const double* row = x.as<const double>() + s * features;
      py::dict base = sample_values(b, row, static_cast<size_t>(features), p.as<const double>());
      py::object bound = kv::call_method(tmpl, s_bind_parameters, base);
      auto add_pair = [&](const py::object& name) {
        const double value = kv::as_f64(base[name]);
        for (double sign : {1.0, -1.0}) {
          py::dict one;
          one[name] = py::float_(value + sign * kShift.shift);
          shifted.append(kv::call_method(bound, s_bind_parameters, one));
        }
      };
      for (const py::object& name : b.weight_names) add_pair(name);
      for (size_t j = 0; j < n_encoded; ++j) add_pair(b.encoding_names[j]);
      if (shifted.size() >= kCircuitsPerCall) run_pending(s + 1);
    }
    if (!shifted.empty()) run_pending(batch);
  }
  for (Py_ssize_t i = 0; i < n_params; ++i) dp.as<float>()[i] = static_cast<float>(dp_sum[i]);
  return py::make_tuple(dx_arr, dp_arr);
}

// The layer's operation: a py_function inside custom_gradient, over a
// function of the two tensors alone (custom_gradient converts every argument
// to a tensor).
py::object layer_call(kv::Call& c) {
  py::object self = c.self();
  py::object tfm = tf.get();
  py::object n_qubits = self.attr("n_qubits");
  py::object forward_fn = kv::function(kv::kModuleName, "quantum_forward(inputs, params)", [self](kv::Call& f) {
    return forward_numpy(self, f["inputs"], f["params"]);
  });
  py::object backward_fn = kv::function(kv::kModuleName, "quantum_backward(inputs, params, upstream)",
                                        [self](kv::Call& f) {
                                          return backward_numpy(self, f["inputs"], f["params"], f["upstream"]);
                                        });
  py::object op = kv::function(kv::kModuleName, "quantum_layer_op(inputs, params)", [=](kv::Call& f) {
    py::object inputs = f["inputs"], params = f["params"];
    py::object outputs = tfm.attr("py_function")(py::arg("func") = forward_fn, py::arg("inp") = list_of(inputs, params),
                                                 py::arg("Tout") = tfm.attr("float32"));
    outputs.attr("set_shape")(list_of(py::none(), n_qubits));
    py::object grad_fn = kv::function(kv::kModuleName, "quantum_layer_grad(upstream)", [=](kv::Call& g) {
      py::object float32 = tfm.attr("float32");
      py::list grads = tfm.attr("py_function")(py::arg("func") = backward_fn,
                                               py::arg("inp") = list_of(inputs, params, g["upstream"]),
                                               py::arg("Tout") = list_of(float32, float32));
      grads[0].attr("set_shape")(inputs.attr("shape"));
      grads[1].attr("set_shape")(params.attr("shape"));
      return py::make_tuple(grads[0], grads[1]);
    });
    return py::make_tuple(outputs, grad_fn);
  });
  py::object inputs = tfm.attr("convert_to_tensor")(c["inputs"], py::arg("dtype") = tfm.attr("float32"));
  py::object params = tfm.attr("convert_to_tensor")(self.attr("theta"));
  return tfm.attr("custom_gradient")(op)(inputs, params);
}

py::object layer_get_config(kv::Call& c) {
  return tensorflow::config_with(layer_base, c.self(),
                               {{"n_qubits", "n_qubits"},
                                {"depth", "depth"},
                                {"backend", "backend_name"},
                                {"entanglement", "entanglement"},
                                {"measurement", "measurement"},
                                {"input_encoding", "input_encoding"}});
}

py::object from_config(kv::Call& c) {
  py::dict config(c["config"]);  // dict(None) is the TypeError
  return c.self()(**config);
}

void define_QuantumLayer(kv::Module& mod) {
  mod.class_("QuantumLayer")
      .base(layer_base.get())
      .doc("A Keras layer running a variational circuit per sample: RY angle encoding of the features (when "
           "`input_encoding` is \"angle\"), then `depth` layers of RY and RZ rotations with CNOT entangling "
           "layers, on a backend of the process-wide manager. Outputs one expectation value per qubit, "
           "differentiable with respect to the inputs and the weight \"quantum_parameters\" by the "
           "parameter-shift rule.\n\n"
           "input_encoding: \"angle\" (the default) is the one encoding the layer adds. Any other text "
           "(\"none\", \"amplitude\", ...) adds no encoding gates: the inputs then only set the number of "
           "circuits, and the outputs do not depend on them.\n\n"
           "Angle encoding reads only the first n_qubits features of a row, one RY angle per qubit (0.0 for a "
           "missing one); the features past them are dropped and get a zero gradient. The weight has "
           "n_qubits * (2 * depth + 1) entries under angle encoding, and its last n_qubits bind nothing (the "
           "template's encoding angles come from the inputs): they never reach the circuit and their "
           "gradient is 0. AmplitudeEncoding, beside this layer in the module, makes rows of 2**n_qubits "
           "values, but this layer prepares no amplitudes: after AmplitudeEncoding it keeps the first n_qubits "
           "of those values as angles and drops the rest without a word (all of them under another "
           "input_encoding).\n\n"
           "measurement: \"X\", \"Y\" or \"Z\" for every qubit, or a list of them, one per qubit; any other "
           "observable (\"ZZ\", \"x\", ...) has no expectation value here and is refused when the layer is made.\n\n"
           "The circuits run in a host function (tf.py_function), which XLA cannot compile: supports_jit is "
           "False, so Keras keeps a model holding the layer out of XLA (jit_compile=True warns and runs "
           "without it).")
      .def("__init__(self, n_qubits: int, depth: int = 2, backend: str = 'mock_ideal', entanglement: str = 'linear', "
           "measurement = 'Z', input_encoding: str = 'angle', **kwargs)",
           layer_init)
      .def("build(self, input_shape)", layer_build, "Creates the circuit template, the weight and the backend.")
      .def("_build_circuit_template(self)", build_circuit_template)
      .def("call(self, inputs, training=None)", layer_call,
           "[batch, features] -> float32 [batch, n_qubits] expectation values.")
      .def("_prepare_circuits_numpy(self, inputs_np, params_np)", prepare_circuits_numpy,
           "One bound circuit per row of `inputs_np`.")
      .def("_execute_circuits_numpy(self, circuits)", execute_circuits_numpy,
           "Runs each circuit on the backend: float32 [len(circuits), n_qubits] expectation values.")
      .def("_compute_expectations(self, measurement_result)", compute_expectations,
           "Per-qubit <Z>, <X> or <Y> of a run's result (state vector, else <Z> from measurements); 0.0 for "
           "other observable names (which the layer refuses when it is made).")
      .def("get_config(self)", layer_get_config)
      .def_classmethod("from_config(cls, config)", from_config)
      .def("compute_output_shape(self, input_shape)", output_shape("n_qubits"))
      .build();
}

// ---------------------------------------------------------------- encoding layers

constexpr const char* kNeedsTensorflow = "TensorFlow is required. Install with: pip install tensorflow";

// Rows made exactly `width` wide: zero-filled or cut on the right. A static
// width decides in C++; an unknown one gets graph conditionals.
py::object fit_width(py::object inputs, long long width) {
  py::object tfm = tf.get();
  py::object static_width = py::list(inputs.attr("shape"))[py::int_(-1)];
  auto pad = [tfm, width](py::object x, py::object d) {
    py::list widths;
    widths.append(list_of(0, 0));
    widths.append(list_of(0, py::int_(width) - d));
    return tfm.attr("pad")(x, widths);
  };
  auto cut = [width](py::object x) -> py::object {  // x[:, :width]
    return x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), py::int_(width), py::none()))];
  };
  if (!static_width.is_none()) {
    const long long d = kv::as_i64(static_width);
    if (d < width) return pad(inputs, py::int_(d));
    if (d > width) return cut(inputs);
    return inputs;
  }
  py::object d = tfm.attr("shape")(inputs)[py::int_(1)];
  py::object pad_inputs = kv::function(kv::kModuleName, "pad_inputs()", [=](kv::Call&) { return pad(inputs, d); });
  py::object truncate_inputs = kv::function(kv::kModuleName, "truncate_inputs()", [=](kv::Call&) { return cut(inputs); });
  py::object keep_inputs = kv::function(kv::kModuleName, "keep_inputs()", [=](kv::Call&) { return inputs; });
  py::object w = py::int_(width);
  py::object inner = kv::function(kv::kModuleName, "fit_inner()", [=](kv::Call&) {
    return tfm.attr("cond")(d.attr("__gt__")(w), truncate_inputs, keep_inputs);
  });
  return tfm.attr("cond")(d.attr("__lt__")(w), pad_inputs, inner);
}

void amplitude_init(kv::Call& c) {
  if (!has_tensorflow) kv::raise(PyExc_ImportError, kNeedsTensorflow);
  py::object self = c.self();
  layer_base.get().attr("__init__")(self, **c.kwargs());
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("n_features") = kv::power(py::int_(2), c["n_qubits"]);
  self.attr("normalize") = c["normalize"];
}

py::object amplitude_call(kv::Call& c) {
  py::object self = c.self();
  py::object tfm = tf.get();
  py::object x = fit_width(c["inputs"], kv::as_i64(self.attr("n_features")));
  if (kv::is_true(self.attr("normalize"))) {
    py::object norm = tfm.attr("norm")(x, py::arg("axis") = 1, py::arg("keepdims") = true);
    x = x.attr("__truediv__")(norm.attr("__add__")(py::float_(1e-8)));
  }
  return tfm.attr("stop_gradient")(x);
}

py::object amplitude_get_config(kv::Call& c) {
  return tensorflow::config_with(layer_base, c.self(), {{"n_qubits", "n_qubits"}, {"normalize", "normalize"}});
}

void define_AmplitudeEncoding(kv::Module& mod) {
  mod.class_("AmplitudeEncoding")
      .base(layer_base.get())
      .doc("Makes every row 2**n_qubits values long (zero-filled or cut on the right) and, when `normalize`, "
           "divides it by its Euclidean norm + 1e-8. Passes no gradient back.")
      .def("__init__(self, n_qubits: int, normalize: bool = True, **kwargs)", amplitude_init)
      .def("call(self, inputs)", amplitude_call)
      .def("get_config(self)", amplitude_get_config)
      .def("compute_output_shape(self, input_shape)", output_shape("n_features"))
      .build();
}

void angle_init(kv::Call& c) {
  if (!has_tensorflow) kv::raise(PyExc_ImportError, kNeedsTensorflow);
  py::object self = c.self();
  layer_base.get().attr("__init__")(self, **c.kwargs());
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("scaling") = c["scaling"];
}

py::object angle_call(kv::Call& c) {
  py::object self = c.self();
  py::object x = fit_width(c["inputs"], kv::as_i64(self.attr("n_qubits")));
  return x.attr("__mul__")(self.attr("scaling"));
}

py::object angle_get_config(kv::Call& c) {
  return tensorflow::config_with(layer_base, c.self(), {{"n_qubits", "n_qubits"}, {"scaling", "scaling"}});
}

void define_AngleEncoding(kv::Module& mod) {
  mod.class_("AngleEncoding")
      .base(layer_base.get())
      .doc("Makes every row n_qubits values long (zero-filled or cut on the right) and multiplies it by "
           "`scaling`, one rotation angle per qubit. Works eagerly and inside compiled graphs.")
      .def("__init__(self, n_qubits: int, scaling: float = $pi, **kwargs)", angle_init, {},
           {{"pi", py::float_(std::numbers::pi)}})
      .def("call(self, inputs)", angle_call)
      .def("get_config(self)", angle_get_config)
      .def("compute_output_shape(self, input_shape)", output_shape("n_qubits"))
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Keras layers over circuit-model templates: QuantumLayer, AmplitudeEncoding and AngleEncoding.");
  module_handle = mod.handle();
  kv::OptionalModule tf_mod = kv::optional_import("tensorflow");
  kv::OptionalModule keras_mod = tf_mod.available ? kv::optional_import("keras") : kv::OptionalModule{};
  has_tensorflow = tf_mod.available && keras_mod.available;
  tf = has_tensorflow ? tf_mod.module : py::none();
  keras = has_tensorflow ? keras_mod.module : py::none();
  mod.attr("HAS_TENSORFLOW", py::bool_(has_tensorflow));
  mod.attr("tf", tf.get());
  mod.attr("keras", keras.get());
  layer_base = has_tensorflow ? keras.get().attr("layers").attr("Layer") : kv::import("builtins").attr("object");
  asyncio = kv::import("asyncio");
  py::object core = kv::import("korvid.core");
  unified_circuit = core.attr("UnifiedCircuit");
  gate_type = core.attr("GateType");
  py::object backends = kv::import("korvid.backends");
  mod.attr("BackendManager", backends.attr("BackendManager"));
  mod.attr("create_default_backend_manager", backends.attr("create_default_backend_manager"));
  mod.attr(kManagerAttr, py::none());
  define_get_backend_manager(mod);
  define_QuantumLayer(mod);
  define_AmplitudeEncoding(mod);
  define_AngleEncoding(mod);
  if (has_tensorflow)
    for (const char* name : {"QuantumLayer", "AmplitudeEncoding", "AngleEncoding"})
      tensorflow::register_keras_layer(keras.get(), mod.handle().attr(name));
}
