// korvid.torch.verrimont: a small PyTorch quantum layer. Each sample is angle encoded into a
// layered circuit with trainable angles, simulated on the native engine, and read out as the X, Y
// and Z expectation of every qubit; gradients come from the parameter-shift rule.
//
// Circuit of one sample on n qubits: RY(x_j) on qubit j for each feature j (at most n; missing
// features are 0), then per layer l an RY(w[l, q, 0]) and an RZ(w[l, q, 1]) on every qubit q and a
// CNOT chain (q, q + 1). Output row: <X> of qubits 0..n-1, then <Y>, then <Z>.
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/circuit.h"
#include "engine/expectation.h"
#include "engine/parallel.h"
#include "engine/runner.h"
#include "engine/shift_rule.h"
#include "kv/array.h"
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Kept torch;
kv::Kept nn_module;   // torch.nn.Module
kv::Kept parameter;   // torch.nn.Parameter
kv::Kept float32;     // torch.float32
kv::Kept float64;     // torch.float64
kv::Kept layer_function;  // the autograd Function of the layer

constexpr engine::Shift kShift = engine::kStandardShift;  // the layer is RY/RZ only: exact

// ---------------------------------------------------------------- native evaluation

struct Layout {
  unsigned n = 0;         // qubits
  unsigned layers = 0;    // variational layers
  unsigned features = 0;  // encoded features per sample (<= n)
  unsigned outputs() const { return 3 * n; }
  unsigned angles() const { return 2 * n * layers; }
};

// The sample's circuit, expectations written to out[0 .. 3n).
void evaluate(const Layout& s, const double* x, const double* w, double* out) {
  engine::Circuit circuit(s.n);
  for (unsigned j = 0; j < s.features; ++j) circuit.RY(j, x[j]);
  for (unsigned l = 0; l < s.layers; ++l) {
    for (unsigned q = 0; q < s.n; ++q) {
      circuit.RY(q, w[(l * s.n + q) * 2]);
      circuit.RZ(q, w[(l * s.n + q) * 2 + 1]);
    }
    for (unsigned q = 0; q + 1 < s.n; ++q) circuit.CNOT(q, q + 1);
  }
  // each sample runs on one thread, and its few-qubit state costs less than the pool or fusion plans
  const engine::StateVector<double> state = engine::FinalState(circuit, engine::RunMode::kSequential);
  engine::SequentialFor pf;
  constexpr char kBases[] = {'X', 'Y', 'Z'};
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned q = 0; q < s.n; ++q)
      out[b * s.n + q] = engine::ExpectationValue(pf, state, engine::PauliTerm::FromPairs({{q, kBases[b]}}));
}

// Samples are spread over the engine's pool once there is enough work; each runs on one thread.
template <typename F>
void for_samples(unsigned batch, unsigned evaluations_per_sample, unsigned n, F&& f) {
  engine::ParallelFor<> pf;
  const engine::index_t work = engine::index_t(batch) * evaluations_per_sample << n;
  pf.Run(work, batch, 1, [&](engine::index_t b0, engine::index_t b1) {
    for (engine::index_t b = b0; b < b1; ++b) f(static_cast<unsigned>(b));
  });
}

void forward_all(const Layout& s, unsigned batch, const double* x, const double* w, double* out) {
  for_samples(batch, 1, s.n, [&](unsigned b) { evaluate(s, x + b * s.features, w, out + b * s.outputs()); });
}

// d<sum_o dy_o f_o>/d(angle) = sum_o dy_o (f_o(angle + pi/2) - f_o(angle - pi/2)) / 2, exactly, for
// every RY and RZ angle (the encoding angles included). Per-sample weight gradients are summed in
// sample order afterwards, so the result does not depend on the thread count.
void backward_all(const Layout& s, unsigned batch, const double* x, const double* w, const double* dy,
                  double* grad_w_per_sample, double* grad_x) {
  const unsigned P = s.angles(), F = s.features, O = s.outputs();
  for_samples(batch, 2 * (P + (grad_x ? F : 0)), s.n, [&](unsigned b) {
    std::vector<double> plus(O), minus(O), angles(w, w + P), inputs(x + b * F, x + (b + 1) * F);
    const double* g = dy + b * O;
    auto contraction = [&] {
      double sum = 0;
      for (unsigned o = 0; o < O; ++o) sum += g[o] * (plus[o] - minus[o]);
      return kShift.coefficient * sum;
    };
    for (unsigned k = 0; k < P; ++k) {
      angles[k] = w[k] + kShift.shift;
      evaluate(s, inputs.data(), angles.data(), plus.data());
      angles[k] = w[k] - kShift.shift;
      evaluate(s, inputs.data(), angles.data(), minus.data());
      angles[k] = w[k];
      grad_w_per_sample[b * P + k] = contraction();
    }
    if (!grad_x) return;
    for (unsigned j = 0; j < F; ++j) {
      const double xj = inputs[j];
      inputs[j] = xj + kShift.shift;
      evaluate(s, inputs.data(), w, plus.data());
      inputs[j] = xj - kShift.shift;
      evaluate(s, inputs.data(), w, minus.data());
      inputs[j] = xj;
      grad_x[b * F + j] = contraction();
    }
  });
}

// ---------------------------------------------------------------- the autograd Function

py::object as_float64(py::handle tensor) {
  return kv::ascontiguousarray(py::reinterpret_borrow<py::object>(tensor).attr("detach")().attr("cpu")().attr("to")(
                         float64.get()).attr("numpy")(),
                     "float64");
}

constexpr long long kMaxQubits = 24;  // a state of 2^24 amplitudes per sample and thread is plenty
constexpr const char* kBadQubits = "n_qubits must be between 1 and {}, got {}";
constexpr const char* kBadLayers = "n_layers must not be negative, got {}";
constexpr const char* kBadInputs = "inputs must be a 1-D or 2-D tensor of at most {} features, got shape {}";
constexpr const char* kBadBatch = "inputs must be a 2-D tensor of at most {} features, got shape {}";
constexpr const char* kBadWeights = "weights must hold 2 * n_qubits * n_layers = {} values, got {}";
constexpr const char* kBadGradient = "grad_output must hold batch * 3 * n_qubits = {} values, got {}";

// The count as a host int, refused unless it lies in [low, high] (high < 0: no upper bound).
long long count_of(py::handle value, const char* name, long long low, long long high, const char* message,
                   py::handle shown_bound = {}) {
  py::object n = kv::to_int(value, name);
  bool fits = kv::compare(n, py::int_(low), Py_GE) && (high < 0 || kv::compare(n, py::int_(high), Py_LE));
  if (!fits) {
    if (shown_bound) kv::value_error(kv::sformat(message, shown_bound, value));
    kv::value_error(kv::sformat(message, value));
  }
  return kv::as_i64(n);
}

// The evaluation's sizes, every one checked against the arrays it reads: the function is public,
// so its arguments are not the layer's checked ones.
Layout layout_of(py::handle inputs_array, py::handle weights_array, py::handle n_qubits, py::handle n_layers) {
  Layout s;
  s.n = static_cast<unsigned>(count_of(n_qubits, "n_qubits", 1, kMaxQubits, kBadQubits, py::int_(kMaxQubits)));
  long long layers = count_of(n_layers, "n_layers", 0, -1, kBadLayers);
  py::object shape = inputs_array.attr("shape");
  if (py::len(shape) != 2 || kv::as_i64(shape[py::int_(1)]) > s.n)
    kv::value_error(kv::sformat(kBadBatch, s.n, shape));
  s.features = static_cast<unsigned>(kv::as_i64(shape[py::int_(1)]));
  long long given = kv::as_i64(weights_array.attr("size"));
  // compared before the product is formed: a huge layer count must not overflow it
  if (layers > given / (2 * static_cast<long long>(s.n)) || 2 * s.n * layers != given)
    kv::value_error(kv::sformat(kBadWeights, py::int_(2 * s.n) * py::int_(layers), given));
  s.layers = static_cast<unsigned>(layers);
  return s;
}

// The evaluation runs in float64 whatever the angles' dtype; the output takes the angles' dtype
// when that is float64 (a module after .double()), float32 otherwise.
py::object output_dtype(py::handle weights) {
  py::object dtype = weights.attr("dtype");
  return kv::equal(dtype, float64.get()) ? dtype : py::object(float32.get());
}

// A NaN or an infinity would run as an angle and give rows of NaN: refused by name.
void refuse_non_finite(py::handle x, py::handle w) {
  kv::refuse_non_finite(x, "inputs", "features");
  kv::refuse_non_finite(w, "weights", "rotation angles");
}

py::object function_forward(kv::Call& c) {
  py::object ctx = c["ctx"];
  py::object x = as_float64(c["inputs"]);
  py::object w = as_float64(c["weights"]);
  Layout s = layout_of(x, w, c["n_qubits"], c["n_layers"]);
  refuse_non_finite(x, w);
  const unsigned batch = static_cast<unsigned>(kv::as_i64(x.attr("shape")[py::int_(0)]));
  py::object out = kv::empty({Py_ssize_t(batch), Py_ssize_t(s.outputs())}, "float64");
  {
    kv::ArrayView xv(x), wv(w), ov(out, true);
    py::gil_scoped_release nogil;
    forward_all(s, batch, xv.as<double>(), wv.as<double>(), ov.as<double>());
  }
  ctx.attr("save_for_backward")(c["inputs"], c["weights"]);
  ctx.attr("n_qubits") = c["n_qubits"];
  ctx.attr("n_layers") = c["n_layers"];
  return torch.get().attr("from_numpy")(out).attr("to")(output_dtype(c["weights"]));
}

py::object function_backward(kv::Call& c) {
  py::object ctx = c["ctx"];
  py::tuple saved = ctx.attr("saved_tensors");
  py::object inputs = saved[0], weights = saved[1];
  py::tuple needs = ctx.attr("needs_input_grad");
  const bool want_x = kv::is_true(needs[0]), want_w = kv::is_true(needs[1]);
  py::object x = as_float64(inputs), w = as_float64(weights), dy = as_float64(c["grad_output"]);
  Layout s = layout_of(x, w, ctx.attr("n_qubits"), ctx.attr("n_layers"));
  const unsigned batch = static_cast<unsigned>(kv::as_i64(x.attr("shape")[py::int_(0)]));
  const long long outputs = static_cast<long long>(batch) * s.outputs(), given = kv::as_i64(dy.attr("size"));
  if (given != outputs) kv::value_error(kv::sformat(kBadGradient, outputs, given));
  py::object grad_x = py::none(), grad_w = py::none();
  if (want_x || want_w) {
    std::vector<double> per_sample(std::size_t(batch) * s.angles());
    py::object gx = kv::zeros({Py_ssize_t(batch), Py_ssize_t(s.features)}, "float64");
    {
      kv::ArrayView xv(x), wv(w), dv(dy), gxv(gx, true);
      py::gil_scoped_release nogil;
      backward_all(s, batch, xv.as<double>(), wv.as<double>(), dv.as<double>(), per_sample.data(),
                   want_x ? gxv.as<double>() : nullptr);
    }
    if (want_w) {
      py::object gw = kv::zeros({Py_ssize_t(s.angles())}, "float64");
      kv::ArrayView gwv(gw, true);
      double* total = gwv.as<double>();
      for (unsigned b = 0; b < batch; ++b)
        for (unsigned k = 0; k < s.angles(); ++k) total[k] += per_sample[std::size_t(b) * s.angles() + k];
      grad_w = torch.get().attr("from_numpy")(gw).attr("to")(weights.attr("dtype")).attr("reshape")(
          weights.attr("shape"));
    }
    if (want_x) grad_x = torch.get().attr("from_numpy")(gx).attr("to")(inputs.attr("dtype"));
  }
  return py::make_tuple(grad_x, grad_w, py::none(), py::none());
}

void define_QuantumLayerFunction(kv::Module& mod) {
  layer_function = mod.class_("QuantumLayerFunction")
                       .base(torch.get().attr("autograd").attr("Function"))
                       .doc("Autograd function of QuantumLayer: native forward evaluation, parameter-shift "
                            "backward pass for the angles and the inputs.")
                       .def_staticmethod("forward(ctx, inputs, weights, n_qubits, n_layers)", function_forward)
                       .def_staticmethod("backward(ctx, grad_output)", function_backward)
                       .build();
}

// ---------------------------------------------------------------- QuantumLayer

void layer_init(kv::Call& c) {
  py::object self = c.self();
  nn_module.get().attr("__init__")(self);
  long long n = c.i64("n_qubits"), layers = c.i64("n_layers");
  if (n < 1 || n > kMaxQubits) kv::value_error(kv::sformat(kBadQubits, kMaxQubits, c["n_qubits"]));
  if (layers < 0) kv::value_error(kv::sformat(kBadLayers, c["n_layers"]));
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("n_layers") = c["n_layers"];
  self.attr("backend") = c["backend"];
  self.attr("shots") = c["shots"];
  self.attr("out_features") = py::int_(3 * n);
  // torch's generator draws the initial angles, so torch.manual_seed repeats them
  py::object angles = torch.get().attr("rand")(c["n_layers"], c["n_qubits"], 2) * py::float_(2 * std::numbers::pi);
  self.attr("weights") = parameter(angles);
}

py::object layer_forward(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = torch.get().attr("as_tensor")(c["inputs"]);
  const long long n = kv::as_i64(self.attr("n_qubits"));
  const long long ndim = kv::as_i64(inputs.attr("dim")());
  const bool single = ndim == 1;
  py::object batch = single ? inputs.attr("unsqueeze")(0) : inputs;
  if ((ndim != 1 && ndim != 2) || kv::as_i64(batch.attr("shape")[py::int_(1)]) > n)
    kv::value_error(kv::sformat(kBadInputs, n, py::tuple(inputs.attr("shape"))));
  if (single) kv::refuse_non_finite(as_float64(inputs), "inputs", "features");  // named as the caller wrote it
  py::object out = layer_function.get().attr("apply")(batch, self.attr("weights"), self.attr("n_qubits"),
                                                       self.attr("n_layers"));
  return single ? out.attr("squeeze")(0) : out;
}

void define_QuantumLayer(kv::Module& mod) {
  mod.class_("QuantumLayer")
      .base(nn_module.get())
      .doc("A quantum layer for PyTorch models.\n\n"
           "Each sample's features (at most n_qubits) are encoded as RY angles, followed by n_layers layers of "
           "trainable RY and RZ rotations (`weights`, shape [n_layers, n_qubits, 2], drawn from [0, 2*pi)) and a "
           "CNOT chain. The circuit is simulated exactly on the native engine (in float64); `forward` gives "
           "[batch, n_qubits * 3] in the dtype of `weights` when that is float64 (after .double()), else float32: "
           "<X> of every qubit, then <Y>, then <Z>. Gradients for the angles and the inputs follow "
           "the parameter-shift rule. A NaN or infinite feature or angle is a ValueError naming its entry. `backend` and `shots` are kept for the caller and not used by the exact "
           "simulation.")
      .def("__init__(self, *, n_qubits: int, n_layers: int = 1, backend: str = 'simulator', shots: int = 1024)",
           layer_init)
      .def("forward(self, inputs)", layer_forward, "Expectation features of every sample (see the class).")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("A PyTorch quantum layer simulated on the native engine, with parameter-shift gradients.");
  torch = kv::import("torch");
  nn_module = torch.get().attr("nn").attr("Module");
  parameter = torch.get().attr("nn").attr("Parameter");
  float32 = torch.get().attr("float32");
  float64 = torch.get().attr("float64");
  define_QuantumLayerFunction(mod);
  define_QuantumLayer(mod);
}
