// korvid.tensorflow.verrimont: a Keras layer over the quantum feature extractor. The layer owns the
// circuit's angles as one weight, runs each evaluation through the extractor inside TensorFlow's
// host-function call, and estimates the angles' gradient by SPSA (two evaluations per backward pass).
#include <numbers>

#include "kv/kv.h"

#include "korvid/tensorflow/common/config.h"

// Load-time imports: korvid.layers.quantum_core (QuantumFeatureExtractor), korvid.runtime
// (AsyncQuantumExecutor).

namespace {

namespace tensorflow = korvid::tensorflow;

kv::Kept tf;
kv::Kept keras;
kv::Kept asyncio;
kv::Kept threading_lock;  // threading.Lock
kv::Kept weakref_finalize;
kv::Kept keras_layer;  // keras.layers.Layer
kv::Kept feature_extractor;
kv::Kept async_executor;

constexpr long long kExecutorConcurrency = 10;
constexpr const char* kBases[] = {"X", "Y", "Z"};

// ---------------------------------------------------------------- the layer's event loop

// One event loop per built layer serves every evaluation (the forward pass and both SPSA passes,
// on either path): the executor's single worker lives on the loop of its first submission and
// serves no other, so a fresh loop per evaluation would leave the second one waiting forever.
// When the layer goes away its loop is closed, after the tasks on it (the workers) have finished
// their cancellation.
void drain_and_close(py::handle loop) {
  if (kv::is_true(loop.attr("is_closed")())) return;
  try {
    py::list tasks(asyncio.attr("all_tasks")(loop));
    for (py::handle task : kv::each(tasks)) task.attr("cancel")();
    if (!tasks.empty())
      loop.attr("run_until_complete")(asyncio.attr("gather")(*tasks, py::arg("return_exceptions") = true));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  loop.attr("close")();
}

// A layer may be collected while another loop runs on this thread (say inside another layer's
// evaluation), where its own loop cannot run: a short thread of its own drains it then.
void close_loop(kv::Call& c) {
  py::object loop = c["loop"];
  if (asyncio.attr("_get_running_loop")().is_none()) return drain_and_close(loop);
  kv::start_thread(kv::function(kv::kModuleName, "_drain_event_loop()", [loop](kv::Call&) { drain_and_close(loop); }),
                   "korvid-event-loop-close");
}

kv::Kept loop_closer;

// ---------------------------------------------------------------- QuantumLayer

void layer_init(kv::Call& c) {
  py::object self = c.self();
  keras_layer.get().attr("__init__")(self, **c.kwargs());
  // each evaluation runs in a host function, which XLA cannot compile: Keras then keeps the
  // layer's model out of XLA, also under jit_compile="auto" where a device would turn it on
  self.attr("supports_jit") = py::bool_(false);
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("n_layers") = c["n_layers"];
  self.attr("backend_name") = c["backend"];
  self.attr("shots") = c["shots"];
  self.attr("gradient_method") = c["gradient_method"];
  self.attr("spsa_epsilon") = c["spsa_epsilon"];
  self.attr("async_execution") = c["async_execution"];
  self.attr("quantum_extractor") = py::none();
  self.attr("executor") = py::none();
}

void layer_build(kv::Call& c) {
  py::object self = c.self();
  py::list bases;
  for (const char* basis : kBases) bases.append(py::str(basis));
  py::object extractor = feature_extractor(py::arg("n_qubits") = self.attr("n_qubits"),
                                           py::arg("depth") = self.attr("n_layers"), py::arg("entanglement") = "full",
                                           py::arg("measurement_bases") = bases,
                                           py::arg("backend") = self.attr("backend_name"));
  self.attr("quantum_extractor") = extractor;
  self.attr("output_dim") = py::object(self.attr("n_qubits")) * py::int_(py::len(bases));
  if (kv::is_true(self.attr("async_execution"))) {
    py::object executor = async_executor(py::arg("backend") = self.attr("backend_name"),
                                         py::arg("max_concurrent") = kExecutorConcurrency);
    self.attr("executor") = executor;
    extractor.attr("executor") = executor;
  }
  py::object n_parameters = extractor.attr("n_parameters");
  py::object initializer = keras.attr("initializers").attr("RandomUniform")(
      py::arg("minval") = 0.0, py::arg("maxval") = 2 * std::numbers::pi);
  self.attr("quantum_params") =
      self.attr("add_weight")(py::arg("name") = "quantum_params", py::arg("shape") = py::make_tuple(n_parameters),
                              py::arg("initializer") = initializer, py::arg("trainable") = true,
                              py::arg("dtype") = "float32");
  py::object loop = asyncio.attr("new_event_loop")();
  self.attr("_event_loop") = loop;
  self.attr("_evaluation_lock") = threading_lock();
  weakref_finalize(self, loop_closer.get(), loop);
  keras_layer.get().attr("build")(self, c["input_shape"]);
}

// The host function of one evaluation. The extractor is shared state (its angles), so the
// evaluations of a layer run one at a time, whatever thread TensorFlow calls from.
py::object numpy_forward(kv::Call& c) {
  py::object self = c.self();
  kv::LockGuard one_at_a_time(self.attr("_evaluation_lock"));
  py::object extractor = self.attr("quantum_extractor");
  extractor.attr("set_parameters")(c["params"]);
  py::object loop = self.attr("_event_loop");
  asyncio.attr("set_event_loop")(loop);
  py::object features = kv::is_true(self.attr("async_execution"))
                            ? loop.attr("run_until_complete")(extractor.attr("call_async")(c["x"]))
                            : extractor(c["x"]);
  return kv::asarray(features, "float32");
}

py::object forward_pass(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::list args;
  args.append(inputs);
  args.append(c["params"]);
  py::object output = tf.attr("numpy_function")(self.attr("_numpy_forward"), args, tf.attr("float32"));
  py::object batch = py::list(inputs.attr("shape"))[0];
  py::list shape;
  shape.append(batch);
  shape.append(self.attr("output_dim"));
  output.attr("set_shape")(shape);
  return output;
}

py::object spsa_gradient(kv::Call& c) {
  py::object self = c.self();
  py::object params = c["params"];
  py::object epsilon = self.attr("spsa_epsilon");
  py::object f32 = tf.attr("float32");
  py::object draw = tf.attr("random").attr("uniform")(tf.attr("shape")(params), py::arg("dtype") = f32);
  py::object delta = tf.attr("where")(tf.attr("less")(draw, py::float_(0.5)), py::float_(-1.0), py::float_(1.0));
  delta = tf.attr("cast")(delta, f32);
  py::object step = tf.attr("cast")(epsilon, f32) * delta;
  py::object forward = self.attr("_forward_pass");
  py::object output_plus = forward(c["inputs"], params + step);
  py::object output_minus = forward(c["inputs"], params - step);
  py::object loss_diff = tf.attr("reduce_sum")(c["dy"] * (output_plus - output_minus));
  return loss_diff / (py::float_(2.0) * tf.attr("cast")(epsilon, f32) * delta);
}

// The weight enters as a tensor, so the custom gradient sees an input and no captured variable;
// its gradient reaches the weight through the conversion.
py::object layer_call(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object params = tf.attr("convert_to_tensor")(self.attr("quantum_params"));
  py::object quantum_forward_body = kv::function(
      kv::kModuleName, "quantum_forward(x, params)",
      [self](kv::Call& inner) -> py::object {
        py::object x = inner["x"], p = inner["params"];
        py::object output = self.attr("_forward_pass")(x, p);
        py::object grad_fn = kv::function(
            kv::kModuleName, "grad_fn(dy, variables=None)",
            [self, x, p](kv::Call& g) -> py::object {
              py::object grad_params = self.attr("_spsa_gradient")(x, p, g["dy"]);
              return py::make_tuple(py::none(), grad_params);
            },
            {}, {}, "QuantumLayer.call.<locals>.grad_fn");
        return py::make_tuple(output, grad_fn);
      },
      {}, {}, "QuantumLayer.call.<locals>.quantum_forward");
  py::object quantum_forward = tf.attr("custom_gradient")(quantum_forward_body);
  return quantum_forward(inputs, params);
}

py::object layer_config(kv::Call& c) {
  return tensorflow::config_with(keras_layer, c.self(),
                               {{"n_qubits", "n_qubits"},
                                {"n_layers", "n_layers"},
                                {"backend", "backend_name"},
                                {"shots", "shots"},
                                {"gradient_method", "gradient_method"},
                                {"spsa_epsilon", "spsa_epsilon"},
                                {"async_execution", "async_execution"}});
}

void define_QuantumLayer(kv::Module& mod) {
  mod.class_("QuantumLayer")
      .base(keras_layer.get())
      .doc("Keras layer of quantum features over a QuantumFeatureExtractor.\n\n"
           "Output (batch, n_qubits * 3): the <X> of every qubit, then <Y>, then <Z>, of the extractor's circuit "
           "(amplitude encoding, then n_layers layers of RY and RZ rotations with full CNOT entanglement). The "
           "angles are the weight \"quantum_params\" (2 * n_qubits * n_layers, from [0, 2*pi)); their gradient is "
           "an SPSA estimate (two evaluations per backward pass) whatever `gradient_method` says, and the inputs "
           "get none. `shots` is reported by get_config only. Every evaluation runs on one event loop kept for "
           "the layer's life, inside a host function (tf.numpy_function), which XLA cannot compile: "
           "supports_jit is False, so Keras keeps a model holding the layer out of XLA.")
      .def("__init__(self, n_qubits: int, n_layers: int = 1, backend: str = 'simulator', shots: int = 1024, "
           "gradient_method: str = 'spsa', spsa_epsilon: float = 0.01, async_execution: bool = True, **kwargs)",
           layer_init)
      .def("build(self, input_shape)", layer_build,
           "Creates the extractor, the executor (asynchronous path) and the angle weight.")
      .def("call(self, inputs, training=None)", layer_call, "Quantum features of the batch; `training` has no effect.")
      .def("_numpy_forward(self, x, params)", numpy_forward, "One evaluation on NumPy arrays (the host function).")
      .def("_forward_pass(self, inputs, params)", forward_pass, "One evaluation with an explicit angle vector.")
      .def("_spsa_gradient(self, inputs, params, dy)", spsa_gradient,
           "SPSA estimate of the angles' gradient: one +-1 direction for the whole batch.")
      .def("get_config(self)", layer_config, "Keras' configuration plus the layer's settings.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Keras layer over the quantum feature extractor, trained by SPSA.");
  tf = kv::import("tensorflow");
  keras = kv::import("keras");
  kv::numpy();
  asyncio = kv::import("asyncio");
  threading_lock = kv::import("threading").attr("Lock");
  weakref_finalize = kv::import("weakref").attr("finalize");
  keras_layer = keras.get().attr("layers").attr("Layer");
  feature_extractor = kv::import_from("korvid.layers.quantum_core", "QuantumFeatureExtractor");
  async_executor = kv::import_from("korvid.runtime", "AsyncQuantumExecutor");
  loop_closer = kv::function(kv::kModuleName, "_close_event_loop(loop)", close_loop);
  define_QuantumLayer(mod);
  // korvid.tensorflow.layers has a QuantumLayer too: one registered name each
  tensorflow::register_keras_layer(keras.get(), mod.handle().attr("QuantumLayer"), "ExtractorQuantumLayer");
}
