// korvid.tensorflow.blandrove: QuantumDense, the extractor-backed quantum layer in the place of a
// dense layer: an optional bias added to the quantum features and an optional activation after it.
#include "kv/kv.h"

#include "korvid/tensorflow/common/config.h"

// Load-time imports: korvid.tensorflow.verrimont (QuantumLayer).

namespace {

namespace tensorflow = korvid::tensorflow;

// Both handles are filled once at module load, before the class is defined; the methods below read
// them on every call.
kv::Kept activations;    // keras.activations
kv::Kept quantum_layer;  // QuantumLayer

// ---------------------------------------------------------------- QuantumDense

void dense_init(kv::Call& c) {
  py::object self = c.self();
  py::dict kwargs = c.kwargs();
  kwargs["n_qubits"] = c["n_qubits"];
  kwargs["n_layers"] = c["n_layers"];
  kwargs["backend"] = c["backend"];
  kwargs["shots"] = c["shots"];
  quantum_layer.get().attr("__init__")(self, **kwargs);
  // Keras resolves a name, a callable or None here; None becomes the linear activation.
  self.attr("activation") = activations.get().attr("get")(c["activation"]);
  self.attr("use_bias") = c["use_bias"];
  // Stays None until build creates the weight, and for good when use_bias is false.
  self.attr("bias") = py::none();
  // Three features per qubit: 4 qubits give 12, which is also the length of the bias.
  self.attr("output_dim") = c["n_qubits"] * py::int_(3);
}

void dense_build(kv::Call& c) {
  py::object self = c.self();
  // The base weights are created first, so the bias comes after them in the layer's weight order.
  quantum_layer.get().attr("build")(self, c["input_shape"]);
  if (kv::is_true(self.attr("use_bias")))
    self.attr("bias") = self.attr("add_weight")(py::arg("name") = "bias",
                                                py::arg("shape") = py::make_tuple(self.attr("output_dim")),
                                                py::arg("initializer") = "zeros", py::arg("trainable") = true,
                                                py::arg("dtype") = "float32");
}

py::object dense_call(kv::Call& c) {
  py::object self = c.self();
  // Called through the base class with self passed explicitly, since self.call would come straight
  // back to this override.
  py::object output = quantum_layer.get().attr("call")(self, c["inputs"], py::arg("training") = c["training"]);
  // The bias has one entry per feature and broadcasts over the batch; build must have run first,
  // or it is still None.
  if (kv::is_true(self.attr("use_bias"))) output = output + self.attr("bias");
  py::object activation = self.attr("activation");
  if (!activation.is_none()) output = activation(output);
  return output;
}

py::object dense_config(kv::Call& c) {
  py::object self = c.self();
  py::dict config = quantum_layer.get().attr("get_config")(self);
  // Stored in serialised form, which activations.get in __init__ accepts when the layer is rebuilt
  // from its config.
  config["activation"] = activations.get().attr("serialize")(self.attr("activation"));
  config["use_bias"] = self.attr("use_bias");
  return config;
}

void define_QuantumDense(kv::Module& mod) {
  mod.class_("QuantumDense")
      .base(quantum_layer.get())
      .doc("Quantum layer in the place of a dense layer: activation(quantum features + bias).\n\n"
           "`units` (read-only) is n_qubits * 3, the number of features per sample; the bias, when used, is a "
           "float32 weight \"bias\" of that length starting at zeros. Two variational layers by default.")
      .def("__init__(self, n_qubits: int, n_layers: int = 2, activation=None, use_bias: bool = False, "
           "backend: str = 'simulator', shots: int = 1024, **kwargs)",
           dense_init)
      .def("build(self, input_shape)", dense_build, "The base layer's weights, then the bias when used.")
      .def("call(self, inputs, training=None)", dense_call, "The quantum features, plus bias, through the activation.")
      .def("get_config(self)", dense_config, "The base configuration plus \"activation\" and \"use_bias\".")
      .property("units", [](kv::Call& c) -> py::object { return c.self().attr("output_dim"); },
                {}, "Number of output features: n_qubits * 3.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("QuantumDense: the extractor-backed quantum layer with a dense layer's bias and activation.");
  kv::import("tensorflow");
  kv::numpy();
  activations = kv::import("keras").attr("activations");
  // Must precede define_QuantumDense, which takes this class as its base.
  quantum_layer = kv::import_from("korvid.tensorflow.verrimont", "QuantumLayer");
  define_QuantumDense(mod);
  // The class must already be on the module. With no name given, it is registered as
  // korvid>QuantumDense, so renaming the class would stop older saved models from finding it.
  tensorflow::register_keras_layer(kv::import("keras"), mod.handle().attr("QuantumDense"));
}
