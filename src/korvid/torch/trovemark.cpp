// korvid.torch.trovemark: QuantumLinear, the quantum layer in the place of a linear layer: three
// outputs per qubit and an optional trainable bias that starts at zero.
#include "kv/kv.h"

// Load-time imports: korvid.torch.verrimont (QuantumLayer).

namespace {

// Extends QuantumLayer by an optional bias: construction and evaluation are delegated to the base
// class's own methods, called with self, and the bias is added to their result. The use_bias flag
// set at construction decides in each forward call whether the addition happens.
kv::Kept torch;
kv::Kept parameter;      // torch.nn.Parameter
kv::Kept quantum_layer;  // QuantumLayer

// ---------------------------------------------------------------- QuantumLinear

void linear_init(kv::Call& c) {
  py::object self = c.self();
  // Must come first: it runs torch.nn.Module's own init, without which assigning a Parameter below
  // would raise.
  quantum_layer.get().attr("__init__")(self, py::arg("n_qubits") = c["n_qubits"], py::arg("n_layers") = c["n_layers"],
                                       py::arg("backend") = c["backend"], py::arg("shots") = c["shots"]);
  self.attr("use_bias") = c["bias"];
  // Four qubits give 12, the width of the base layer's output row, which the bias must match.
  self.attr("out_features") = c["n_qubits"] * py::int_(3);
  if (kv::is_true(self.attr("use_bias"))) {
    py::object zeros = torch.get().attr("zeros")(self.attr("out_features"));
    // Assigning a Parameter registers it with the module, so optimizers and state_dict see it.
    self.attr("bias") = parameter(zeros, py::arg("requires_grad") = true);
  } else {
    self.attr("register_parameter")("bias", py::none());
  }
}

py::object linear_forward(kv::Call& c) {
  py::object self = c.self();
  py::object output = quantum_layer.get().attr("forward")(self, c["inputs"]);
  // Broadcasting adds the same bias to each row of a [batch, 12] output, and equally to the single
  // row a 1-D input gives.
  if (kv::is_true(self.attr("use_bias"))) output = output + self.attr("bias");
  return output;
}

void define_QuantumLinear(kv::Module& mod) {
  mod.class_("QuantumLinear")
      .base(quantum_layer.get())
      .doc("Quantum layer in the place of a linear layer.\n\n"
           "`out_features` is n_qubits * 3 (<X>, <Y>, <Z> of every qubit, not 2**n_qubits). With `bias` a "
           "trainable float32 bias of out_features zeros is added to the quantum output; without it `bias` reads "
           "None and the module has no bias parameter.")
      .def("__init__(self, n_qubits: int, n_layers: int = 2, bias: bool = False, backend: str = 'simulator', "
           "shots: int = 1024)",
           linear_init)
      .def("forward(self, inputs)", linear_forward, "The quantum layer's output, plus the bias when there is one.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("QuantumLinear: a quantum layer with linear-layer output width and an optional bias.");
  torch = kv::import("torch");
  kv::import("torch.nn");
  kv::numpy();
  parameter = torch.get().attr("nn").attr("Parameter");
  quantum_layer = kv::import_from("korvid.torch.verrimont", "QuantumLayer");
  define_QuantumLinear(mod);
}
