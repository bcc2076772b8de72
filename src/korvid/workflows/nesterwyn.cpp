// korvid.workflows.nesterwyn: building blocks for hybrid quantum-classical models made of the caller's
// callables. Nothing here runs a circuit: the quantum stages build circuits through the caller's
// functions and hand them on, and whatever turns a circuit into numbers is a stage of the caller's.
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, the kind of value the circuit builders return).

namespace {

kv::Kept hybrid_cls;   // QuantumClassicalHybrid
kv::Kept randn;        // numpy.random.randn

const kv::Name s_quantum_component{"quantum_component"};
const kv::Name s_classical_preprocessor{"classical_preprocessor"};
const kv::Name s_classical_postprocessor{"classical_postprocessor"};
const kv::Name s_encoding_circuit{"encoding_circuit"};
const kv::Name s_circuit_builder{"circuit_builder"};
const kv::Name s_n_qubits{"n_qubits"}, s_n_parameters{"n_parameters"}, s_parameters{"parameters"};
const kv::Name s_processing_function{"processing_function"};
const kv::Name s_forward{"forward"}, s_encode{"encode"}, s_process{"process"}, s_copy{"copy"};

constexpr const char* kWrongLength = "Expected {} parameters, got {}";

// ---------------------------------------------------------------- QuantumClassicalHybrid

void hybrid_init(kv::Call& c) {
  // The stages are stored as given, without a check that they can be called; a wrong one shows at
  // the first forward.
  py::object self = c.self();
  self.attr(s_quantum_component) = c["quantum_component"];
  self.attr(s_classical_preprocessor) = c["classical_preprocessor"];
  self.attr(s_classical_postprocessor) = c["classical_postprocessor"];
}

// Threads one value through the stages. With a pre-processor that doubles, a component that adds 1
// and a post-processor that squares, an x of 3 becomes 6, then 7, then 49.
py::object hybrid_forward(kv::Call& c) {
  py::object self = c.self(), x = c["x"];
  py::object pre = self.attr(s_classical_preprocessor);
  if (!pre.is_none()) x = kv::call(pre, x);
  // Only the two classical stages may be None; the quantum component is called in every case. Each
  // stage is read from self just before its use, so one assigned to the model between calls takes
  // effect on the next.
  py::object component = self.attr(s_quantum_component);
  py::object output = kv::call(component, x);
  py::object post = self.attr(s_classical_postprocessor);
  // Without a post-processor the component's output is returned as it came, whatever its type.
  return post.is_none() ? output : kv::call(post, output);
}

void define_QuantumClassicalHybrid(kv::Module& mod) {
  hybrid_cls =
      mod.class_("QuantumClassicalHybrid")
          .doc("A model of an optional classical pre-processing stage, a quantum stage and an optional\n"
               "classical post-processing stage, each a callable of one argument.")
          .def("__init__(self, quantum_component, classical_preprocessor=None, classical_postprocessor=None)",
               hybrid_init)
          .def("forward(self, x)", hybrid_forward,
               "Runs the stages in turn: the pre-processor (when not None), the quantum component, the\n"
               "post-processor (when not None).")
          .def("__call__(self, x)", [](kv::Call& c) { return kv::call_method(c.self(), s_forward, c["x"]); })
          .build();
}

// ---------------------------------------------------------------- QuantumPreprocessor

void preprocessor_init(kv::Call& c) {
  // n_qubits is recorded for those who read the object; encode works from encoding_circuit alone.
  py::object self = c.self();
  self.attr(s_encoding_circuit) = c["encoding_circuit"];
  self.attr(s_n_qubits) = c["n_qubits"];
}

// The data reaches the function unchanged and its result is returned unchecked, so the function
// decides which inputs it accepts.
py::object encode(kv::Call& c) {
  py::object encoding = c.self().attr(s_encoding_circuit);
  return kv::call(encoding, c["data"]);
}

void define_QuantumPreprocessor(kv::Module& mod) {
  mod.class_("QuantumPreprocessor")
      .doc("A quantum stage that encodes its input into a UnifiedCircuit through encoding_circuit(data).")
      .def("__init__(self, encoding_circuit, n_qubits: int)", preprocessor_init)
      .def("encode(self, data)", encode, "The circuit encoding_circuit(data) builds.")
      .def("__call__(self, data)", [](kv::Call& c) { return kv::call_method(c.self(), s_encode, c["data"]); })
      .build();
}

// ---------------------------------------------------------------- QuantumLayer

void layer_init(kv::Call& c) {
  py::object self = c.self(), n_parameters = c["n_parameters"];
  self.attr(s_circuit_builder) = c["circuit_builder"];
  self.attr(s_n_qubits) = c["n_qubits"];
  self.attr(s_n_parameters) = n_parameters;
  // numpy's global generator, so a caller who seeds it gets reproducible layers
  self.attr(s_parameters) = kv::call(randn, n_parameters) * py::float_(0.1);
}

// Both the builder and the parameters are read on each call, so an update shows in the next
// circuit. Since the builder receives the stored array and no copy, a builder that writes into it
// changes the layer.
py::object layer_forward(kv::Call& c) {
  py::object self = c.self();
  py::object builder = self.attr(s_circuit_builder), parameters = self.attr(s_parameters);
  return kv::call(builder, c["x"], parameters);
}

// The length is checked before anything is stored, so a refused update leaves the old parameters
// in place. A layer of 3 parameters given 2 raises "Expected 3 parameters, got 2".
void update_parameters(kv::Call& c) {
  py::object self = c.self(), given = c["new_parameters"];
  py::object expected = self.attr(s_n_parameters);
  // This is Python's len, which for an array counts the first axis.
  py::int_ length(py::len(given));
  if (kv::compare(length, expected, Py_NE)) kv::value_error(kv::sformat(kWrongLength, expected, length));
  // The copy is made by the value's own copy method, so a list stays a list and a tuple, which has
  // no such method, raises AttributeError. Later changes to the caller's array do not reach the
  // layer.
  self.attr(s_parameters) = kv::call_method(given, s_copy);
}

// Writing into the returned copy does not change the layer; pass it to update_parameters to make
// it count.
py::object get_parameters(kv::Call& c) {
  py::object parameters = c.self().attr(s_parameters);
  return kv::call_method(parameters, s_copy);
}

void define_QuantumLayer(kv::Module& mod) {
  mod.class_("QuantumLayer")
      .doc("A parameter holder around circuit_builder(x, parameters): n_parameters values drawn from\n"
           "numpy's global generator (standard normal times 0.1), kept as a copy of what it is given and\n"
           "handed out as copies. forward passes the layer's own array to the builder.")
      .def("__init__(self, circuit_builder, n_qubits: int, n_parameters: int)", layer_init)
      .def("forward(self, x)", layer_forward, "The circuit circuit_builder(x, parameters) builds.")
      .def("update_parameters(self, new_parameters)", update_parameters,
           "Stores a copy of new_parameters, which must hold n_parameters values.")
      .def("get_parameters(self)", get_parameters, "A copy of the current parameters.")
      .def("__call__(self, x)", [](kv::Call& c) { return kv::call_method(c.self(), s_forward, c["x"]); })
      .build();
}

// ---------------------------------------------------------------- ClassicalPostprocessor

void postprocessor_init(kv::Call& c) { c.self().attr(s_processing_function) = c["processing_function"]; }

// The function is read from self on each call, and its result goes back to the caller as it is.
py::object process(kv::Call& c) {
  py::object function = c.self().attr(s_processing_function);
  return kv::call(function, c["quantum_output"]);
}

void define_ClassicalPostprocessor(kv::Module& mod) {
  mod.class_("ClassicalPostprocessor")
      .doc("A classical stage applying processing_function to the quantum stage's output.")
      .def("__init__(self, processing_function)", postprocessor_init)
      .def("process(self, quantum_output)", process, "processing_function(quantum_output).")
      .def("__call__(self, quantum_output)",
           [](kv::Call& c) { return kv::call_method(c.self(), s_process, c["quantum_output"]); })
      .build();
}

// ---------------------------------------------------------------- create_hybrid_model

void define_functions(kv::Module& mod) {
  // The arguments go on by position, so their order must match the constructor of
  // QuantumClassicalHybrid. A stage left at None is stored as None and skipped by forward.
  mod.def("create_hybrid_model(quantum_circuit, preprocessing=None, postprocessing=None)",
          [](kv::Call& c) { return kv::call(hybrid_cls, c["quantum_circuit"], c["preprocessing"], c["postprocessing"]); },
          "QuantumClassicalHybrid(quantum_circuit, preprocessing, postprocessing).");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Hybrid quantum-classical model patterns composed of caller-supplied stages.");
  // Loads korvid.core along with this module; the name itself is not kept.
  kv::import_from("korvid.core", "UnifiedCircuit");
  // randn is a method bound to numpy's global generator, so a later numpy.random.seed still
  // governs the draws even though the function is looked up only once.
  randn = kv::numpy().attr("random").attr("randn");
  // Sets hybrid_cls, which create_hybrid_model calls.
  define_QuantumClassicalHybrid(mod);
  define_QuantumPreprocessor(mod);
  define_QuantumLayer(mod);
  define_ClassicalPostprocessor(mod);
  define_functions(mod);
}
