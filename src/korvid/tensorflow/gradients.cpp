// korvid.tensorflow.gradients: TensorFlow operations over circuit-model
// circuits whose value is the mean over qubits of <Z>, differentiated by the
// parameter-shift rule on a backend or by adjoint differentiation on the
// native engine, an SPSA estimator of a caller's loss, and a method selector.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/adjoint.h"
#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/shift_rule.h"
#include "kv/kv.h"

#include "korvid/tensorflow/common/expectations.h"

// Load-time imports: korvid.core (UnifiedCircuit), korvid.backends (BackendManager).

namespace {

namespace tensorflow = korvid::tensorflow;

kv::Kept tf;  // tensorflow, or None
kv::Kept numpy_random;
kv::Kept backend_manager;
bool has_tensorflow = false;

constexpr long long kShots = 1000;
constexpr const char* kNeedsTensorflow = "TensorFlow is required. Install with: pip install tensorflow";

void require_tensorflow() {
  if (!has_tensorflow) kv::raise(PyExc_ImportError, kNeedsTensorflow);
}

// A computer's fields in order: `backend_name`, the named arguments of its
// own, then the backend the manager class hands out for the name.
void init_computer(kv::Call& c, std::initializer_list<const char*> fields) {
  require_tensorflow();
  py::object self = c.self();
  self.attr("backend_name") = c["backend"];
  for (const char* field : fields) self.attr(field) = c[field];
  self.attr("backend") = backend_manager.get().attr("get_backend")(c["backend"]);
}

py::object float32() { return tf.get().attr("float32"); }

py::object float32_constant(py::handle value) {
  return tf.get().attr("constant")(value, py::arg("dtype") = float32());
}

// A float32 vector tensor of the values.
py::object float32_vector(const std::vector<double>& values) {
  py::list out;
  for (double v : values) out.append(py::float_(v));
  return float32_constant(out);
}

// The parameter values as float64, whatever the caller's tensor or array.
std::vector<double> values_of(py::handle parameters) {
  py::object array = kv::ascontiguousarray(parameters, "float64");
  kv::ArrayView view(array);
  const double* data = view.as<const double>();
  return std::vector<double>(data, data + view.size());
}

// name -> value for the first len(values) registered names; the rest stay symbolic.
py::object bound_circuit(py::handle circuit, const std::vector<double>& values) {
  py::dict param_dict;
  size_t i = 0;
  for (py::handle name : circuit.attr("get_parameter_names")()) {
    if (i >= values.size()) break;
    param_dict[name] = py::float_(values[i++]);
  }
  return circuit.attr("bind_parameters")(param_dict);
}

// Forward value: the bound circuit runs once on the backend; its result gives
// the mean over qubits of <Z>.
py::object forward(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object bound = bound_circuit(circuit, values_of(c["parameters"]));
  py::object result = c.self().attr("backend").attr("execute")(bound, py::arg("shots") = kShots);
  const long long n = kv::as_i64(bound.attr("n_qubits"));
  std::vector<double> z = tensorflow::expectations_of(result, std::vector<char>(static_cast<size_t>(n), 'Z'));
  double mean = 0;
  for (double v : z) mean += v;
  return float32_constant(py::float_(n ? mean / double(n) : 0.0));
}

// compute_with_gradient: custom_gradient converts every argument of the
// function it wraps to a tensor, so it wraps a function of `parameters`
// alone; the gradient method named is reached through the object.
py::object with_gradient(kv::Call& c, const char* gradient_method) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object op = kv::function(kv::kModuleName, "circuit_value(parameters)", [self, circuit, gradient_method](kv::Call& f) {
    py::object parameters = f["parameters"];
    py::object output = self.attr("_forward")(circuit, parameters);
    py::object grad_fn = kv::function(kv::kModuleName, "grad_fn(dy)", [self, circuit, parameters, gradient_method](kv::Call& g) {
      return g["dy"] * self.attr(gradient_method)(circuit, parameters);
    });
    return py::make_tuple(output, grad_fn);
  });
  return tf.get().attr("custom_gradient")(op)(c["parameters"]);
}

// The position in `values` of each registered name given a value: the first len(values) names.
std::unordered_map<std::string, size_t> bound_slots(py::handle circuit, size_t n_values) {
  std::unordered_map<std::string, size_t> slot_of;
  size_t i = 0;
  for (py::handle name : circuit.attr("get_parameter_names")()) {
    if (i >= n_values) break;
    slot_of.emplace(kv::str(name), i++);
  }
  return slot_of;
}

// ---------------------------------------------------------------- ParameterShiftGradient

void parameter_shift_init(kv::Call& c) { init_computer(c, {"shift_amount"}); }

constexpr const char* kNotFinite = "parameters must be finite, got {} at index {}";

kv::Name s_gates{"gates"}, s_parameters{"parameters"};

// The template with one occurrence of a parameter fixed at `angle`: its own copy, the other gates
// still reading the shared record, so binding the parameters sets everything else as before.
py::object with_angle(py::handle circuit, const engine::AngleSource& at, double angle) {
  py::object copy = circuit.attr("copy")();
  py::object gate = py::getattr(copy, s_gates)[py::int_(at.op)];
  py::getattr(gate, s_parameters)[py::str(at.key)] = py::float_(angle);
  return copy;
}

// A parameter that drives several gates moves each of them: the rule is applied to every
// occurrence on its own and the pairs are added (the chain rule over the gates). At the default
// shift each occurrence takes the exact rule of its angle's spectrum (one pair for RX, RY, RZ, GPI
// and MS's angle, two for GPI2 and MS's phases); any other shift is the caller's own rule, ±shift
// and the difference halved, on every gate.
py::object compute_gradients(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"], parameters = c["parameters"];
  const std::vector<double> values = values_of(parameters);
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) kv::value_error(kv::sformat(kNotFinite, py::float_(values[i]), py::int_(i)));
  const double shift = kv::as_f64(self.attr("shift_amount"));
  const std::unordered_map<std::string, size_t> slot_of = bound_slots(circuit, values.size());
  std::vector<std::vector<engine::AngleSource>> occurrences(values.size());
  for (engine::AngleSource& s : engine::ParameterAngles(circuit)) {
    auto it = slot_of.find(kv::str(s.parameter.attr("name")));
    if (it != slot_of.end()) occurrences[it->second].push_back(std::move(s));
  }
  std::vector<double> gradients(values.size(), 0.0);
  py::object forward_fn = self.attr("_forward");
  auto value_at = [&](const engine::AngleSource& at, double angle) {
    return kv::as_f64(py::float_(forward_fn(with_angle(circuit, at, angle), parameters)));
  };
  const bool exact = shift == engine::kStandardShift.shift;
  for (size_t i = 0; i < values.size(); ++i)
    for (const engine::AngleSource& at : occurrences[i]) {
      const std::vector<engine::Shift> rule =
          exact ? engine::ShiftRule(at.spectrum) : std::vector<engine::Shift>{{shift, 0.5}};
      for (const engine::Shift& s : rule)
        gradients[i] += s.coefficient * (value_at(at, values[i] + s.shift) - value_at(at, values[i] - s.shift));
    }
  return float32_vector(gradients);
}

py::object compute_batch(kv::Call& c) {
  py::object self = c.self();
  py::list circuits = c["circuits"];
  py::object parameters = c["parameters"];
  const long long n = kv::as_i64(parameters.attr("shape")[py::int_(1)]);
  py::object gradients = kv::zeros({static_cast<Py_ssize_t>(circuits.size()), static_cast<Py_ssize_t>(n)}, "float32");
  Py_ssize_t b = 0;
  for (py::handle circuit : kv::each(circuits)) {
    gradients[py::int_(b)] = self.attr("_compute_gradients")(circuit, parameters[py::int_(b)]).attr("numpy")();
    ++b;
  }
  return float32_constant(gradients);
}

void define_ParameterShiftGradient(kv::Module& mod) {
  mod.class_("ParameterShiftGradient")
      .doc("The circuit's value (mean over qubits of <Z> from one backend run) as a TensorFlow operation whose "
           "gradient is the parameter-shift rule, added over the gates a parameter drives. At the default "
           "shift_amount (π/2) each gate's angle takes the exact rule of its kind: two runs at ±π/2, the "
           "difference divided by 2, for RX/RY/RZ; two at ±π/4 for GPI's phase and MS's angle; four for GPI2's "
           "and MS's phases. Any other shift_amount runs two circuits per gate, its angle shifted by "
           "±shift_amount, and divides each difference by 2, whatever the gate.")
      .def("__init__(self, backend: str = 'qsim', shift_amount: float = $shift)", parameter_shift_init, {},
           {{"shift", py::float_(engine::kStandardShift.shift)}})
      .def("compute_with_gradient(self, circuit, parameters)",
           [](kv::Call& c) -> py::object { return with_gradient(c, "_compute_gradients"); })
      .def("compute_batch(self, circuits: list, parameters)", compute_batch,
           "[batch, n] float32 parameter-shift gradients, row b from circuit b and parameter row b.")
      .def("_forward(self, circuit, parameters)", forward)
      .def("_compute_gradients(self, circuit, parameters)", compute_gradients)
      .build();
}

// ---------------------------------------------------------------- AdjointGradient

void adjoint_init(kv::Call& c) { init_computer(c, {}); }

// The exact gradient of the forward value on the native engine: the bound
// circuit is lowered once and differentiated in one backward sweep; each
// angle's derivative goes to the parameter that gave it (summed when one
// parameter drives several gates). No backend call.
py::object compute_adjoint_gradients(kv::Call& c) {
  py::object circuit = c["circuit"];
  const std::vector<double> values = values_of(c["parameters"]);
  py::object bound = bound_circuit(circuit, values);
  engine::Circuit lowered = engine::LowerUnifiedCircuit(bound);
  const std::unordered_map<std::string, size_t> slot_of = bound_slots(circuit, values.size());
  std::vector<engine::AngleSource> sources = engine::ParameterAngles(bound);
  const unsigned n = lowered.num_qubits();
  engine::PauliSum mean_z;
  for (unsigned q = 0; q < n; ++q) mean_z.push_back(engine::PauliTerm::FromPairs({{q, 'Z'}}, 1.0 / n));
  engine::AdjointResult result;
  std::string refusal;
  {
    py::gil_scoped_release nogil;
    try {
      result = engine::AdjointGradients(engine::ParallelFor<>(), lowered, mean_z);
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
  }
  if (!refusal.empty()) kv::value_error(refusal);
  std::vector<double> gradients(values.size(), 0.0);
  for (const engine::AngleSource& s : sources) {
    auto it = slot_of.find(kv::str(s.parameter.attr("name")));
    if (it != slot_of.end()) gradients[it->second] += result.grads[s.op][s.slot];
  }
  return float32_vector(gradients);
}

void define_AdjointGradient(kv::Module& mod) {
  mod.class_("AdjointGradient")
      .doc("The circuit's value (mean over qubits of <Z> from one backend run) as a TensorFlow operation whose "
           "gradient comes from adjoint differentiation on the native engine, exact and without backend runs.")
      .def("__init__(self, backend: str = 'lightning')", adjoint_init)
      .def("compute_with_gradient(self, circuit, parameters)",
           [](kv::Call& c) -> py::object { return with_gradient(c, "_compute_adjoint_gradients"); })
      .def("_forward(self, circuit, parameters)", forward)
      .def("_compute_adjoint_gradients(self, circuit, parameters)", compute_adjoint_gradients)
      .build();
}

// ---------------------------------------------------------------- SPSAGradient

void spsa_init(kv::Call& c) { init_computer(c, {"epsilon", "num_samples"}); }

// The +-1 directions come from numpy's global generator; num_samples 0 gives
// NaN entries (0 / 0), as averaging no estimate does.
py::object spsa_compute(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"], loss_fn = c["loss_fn"];
  py::object array = kv::ascontiguousarray(c["parameters"]);
  const Py_ssize_t n = kv::as_i64(py::int_(py::len(array)));
  const double epsilon = kv::as_f64(self.attr("epsilon"));
  const long long samples = kv::as_i64(self.attr("num_samples"));
  std::vector<double> estimate(static_cast<size_t>(n), 0.0);
  py::list choices;
  choices.append(-1);
  choices.append(1);
  for (long long s = 0; s < samples; ++s) {
    py::object delta = kv::ascontiguousarray(numpy_random.get().attr("choice")(choices, py::arg("size") = n), "float64");
    // read before the losses run: a replaced generator may hand back another count
    const kv::Float64Run d(delta, n, "numpy.random.choice");
    py::object plus = array + py::float_(epsilon) * delta;
    py::object minus = array - py::float_(epsilon) * delta;
    double loss_plus = kv::as_f64(py::float_(loss_fn(circuit, tf.get().attr("constant")(plus))));
    double loss_minus = kv::as_f64(py::float_(loss_fn(circuit, tf.get().attr("constant")(minus))));
    for (Py_ssize_t i = 0; i < n; ++i) estimate[i] += (loss_plus - loss_minus) * d[i] / (2 * epsilon);
  }
  for (double& e : estimate) e /= double(samples);
  return float32_vector(estimate);
}

void define_SPSAGradient(kv::Module& mod) {
  mod.class_("SPSAGradient")
      .doc("SPSA estimate of the gradient of loss_fn(circuit, parameters): num_samples random +-1 directions, "
           "two loss evaluations each.")
      .def("__init__(self, backend: str = 'qsim', epsilon: float = 0.1, num_samples: int = 1)", spsa_init)
      .def("compute(self, circuit, parameters, loss_fn)", spsa_compute)
      .build();
}

// ---------------------------------------------------------------- select_gradient_method

constexpr long long kAdjointBelow = 20;
constexpr long long kShiftBelow = 10;

py::object select_gradient_method(kv::Call& c) {
  const long long n = kv::as_i64(c["circuit"].attr("n_parameters"));
  std::string name = kv::str(c["backend"].attr("lower")());
  if (name.find("lightning") != std::string::npos && n < kAdjointBelow) return py::str("adjoint");
  if (n < kShiftBelow) return py::str("parameter_shift");
  return py::str("spsa");
}

void define_select_gradient_method(kv::Module& mod) {
  mod.def("select_gradient_method(circuit, backend: str = 'qsim')", select_gradient_method,
          "\"adjoint\" for a Lightning backend and fewer than 20 parameters, else \"parameter_shift\" below 10 "
          "parameters, else \"spsa\".");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("TensorFlow gradient computers for circuit-model circuits: parameter shift, adjoint, SPSA.");
  kv::OptionalModule tf_mod = kv::optional_import("tensorflow", &mod, "HAS_TENSORFLOW");
  has_tensorflow = tf_mod.available;
  tf = tf_mod.module;
  numpy_random = kv::import("numpy.random");
  mod.attr("UnifiedCircuit", kv::import("korvid.core").attr("UnifiedCircuit"));
  backend_manager = kv::import("korvid.backends").attr("BackendManager");
  mod.attr("BackendManager", backend_manager.get());
  define_ParameterShiftGradient(mod);
  define_AdjointGradient(mod);
  define_SPSAGradient(mod);
  define_select_gradient_method(mod);
}
