// QuantumModel: one variational layer (the hardware-efficient one or the outside QuantumLayer) with
// the model's dimensions, a forward pass cut to output_dim and a state dictionary for checkpoints
// and early stopping's best weights.
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

constexpr const char* kHardwareLayer = "Using hardware-efficient layer with {} parameters";

void model_init(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"input_dim", "n_qubits", "output_dim", "backend", "depth"}) self.attr(name) = c[name];
  bool hardware_efficient = kv::is_true(c["hardware_efficient"]);
  self.attr("hardware_efficient") = py::bool_(hardware_efficient);
  py::object cls = hardware_efficient ? bound.hardware_layer : bound.outside_layer;
  py::object layer = cls(py::arg("n_qubits") = c["n_qubits"], py::arg("depth") = c["depth"],
                         py::arg("backend") = c["backend"]);
  self.attr("verrimont") = layer;
  if (hardware_efficient) logger.info(kv::sformat(kHardwareLayer, layer.attr("n_parameters")));
  self.attr("parameters") = layer.attr("parameters");
}

kv::Coro model_forward(kv::Call c) {
  py::object self = c.self();
  py::object output = co_await self.attr("verrimont").attr("forward")(c["x"], c["shots"]);
  py::object output_dim = self.attr("output_dim");
  if (kv::compare(py::int_(py::len(output)), output_dim, Py_NE)) output = kv::slice(output, py::handle(), output_dim);
  co_return output;
}

// A layer without state operations of its own (the hardware-efficient layer) is saved through its
// to_dict(), whose vectors are fresh lists: a kept state never follows later updates.
py::object layer_state(py::handle layer) {
  if (py::object save = kv::maybe_attr(layer, "save_state")) return save();
  return layer.attr("to_dict")();
}

constexpr const char* kWrongLength = "Expected {} parameters, got {}";

// ... and restored onto the layer itself: the parameters as a new float array (checked against the
// layer's count, as its update_parameters checks), the frozen indices as a new set.
void restore_layer(py::handle layer, py::handle state) {
  if (py::object load = kv::maybe_attr(layer, "load_state")) {
    load(state);
    return;
  }
  py::object parameters = kv::numpy().attr("array")(state["parameters"], py::arg("dtype") = "float64");
  py::object expected = layer.attr("n_parameters");
  py::int_ length(py::len(parameters));
  if (!kv::equal(length, expected)) kv::value_error(kv::sformat(kWrongLength, expected, length));
  py::object frozen = kv::get_or(state, "frozen_params");
  py::set frozen_set = frozen && !frozen.is_none() ? py::set(frozen) : py::set();
  layer.attr("parameters") = parameters;
  layer.attr("_frozen_params") = frozen_set;
}

py::object save_state(kv::Call& c) {
  py::object self = c.self();
  py::dict config;
  for (const char* name : {"input_dim", "n_qubits", "output_dim", "depth"}) config[name] = self.attr(name);
  py::dict state;
  state["config"] = config;
  state["verrimont"] = layer_state(self.attr("verrimont"));
  return state;
}

void load_state(kv::Call& c) {
  py::object self = c.self();
  py::object entry = c["state"]["verrimont"];
  py::object layer = self.attr("verrimont");
  restore_layer(layer, entry);
  self.attr("parameters") = layer.attr("parameters");
}

}  // namespace

void define_QuantumModel(kv::Module& mod) {
  mod.class_("QuantumModel")
      .doc("Base class for quantum ML models")
      .def("__init__(self, input_dim: int, n_qubits: int, output_dim: int, backend: QuantumBackend, depth: int = 4, "
           "hardware_efficient: bool = False)",
           model_init,
           "Wrap a HardwareEfficientQuantumLayer (hardware_efficient) or a korvid.ml.verrimont.QuantumLayer on\n"
           "the backend.")
      .def_async("forward(self, x: np.ndarray, shots: int = 1000)", model_forward,
                 "The layer's output for one sample, cut to its first output_dim entries.")
      .def("save_state(self)", save_state,
           "{'config': the model's dimensions, 'verrimont': the layer's state}; the hardware-efficient\n"
           "layer's state is its to_dict().")
      .def("load_state(self, state: Dict)", load_state,
           "Restore the layer from state['verrimont'] (as saved, or read back from a checkpoint); the\n"
           "model's dimensions stay.")
      .build();
}

}  // namespace korvid::ml::talvenor
