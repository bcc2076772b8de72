// korvid.layers.quantum_core.traskelin: the quantum nonlinearity layer, activations named after
// quantum channels (amplitude damping, phase damping) and a parametric tanh, computed classically.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "kv/kv.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Kept float32_type;  // numpy.float32

constexpr double kNegativeScale = 0.1;  // for non-positive values, whatever the strength
constexpr double kNoiseScale = 0.1;

void nonlinearity_init(kv::Call& c) {
  py::object self = c.self();
  korvid::layers::store_arguments(c, {"n_qubits", "nonlinearity_type", "strength", "learnable", "backend"});
  if (c.flag("learnable")) {
    py::list values;
    values.append(c["strength"]);
    self.attr("strength_param") = kv::numpy().attr("array")(values, py::arg("dtype") = "float32");
  }
  self.attr("executor") = py::none();
}

// strength_param[0] while learnable (a float32 scalar), strength otherwise; read at every call.
py::object effective_strength(py::handle self) {
  if (kv::is_true(self.attr("learnable"))) return self.attr("strength_param")[py::int_(0)];
  return self.attr("strength");
}

py::object clipped(py::handle strength) { return kv::numpy().attr("clip")(strength, 0.0, 1.0); }

// sqrt(1 - gamma) as numpy computes it: float64, or float32 for a float32 strength.
py::object damping_factor(py::handle self) {
  return kv::numpy().attr("sqrt")(py::int_(1) - clipped(effective_strength(self)));
}

constexpr const char* kUnknownType = "Unknown nonlinearity type: {}";

kv::Coro nonlinearity_call_async(kv::Call c) {
  py::object self = c.self();
  py::object kind = self.attr("nonlinearity_type");
  const char* method = nullptr;
  if (kv::equal(kind, "amplitude_damping")) method = "_amplitude_damping";
  else if (kv::equal(kind, "phase_damping")) method = "_phase_damping";
  else if (kv::equal(kind, "parametric")) method = "_parametric_evolution";
  else kv::value_error(kv::sformat(kUnknownType, py::str(kind)));
  co_return co_await self.attr(method)(c["inputs"], c["training"]);
}

// ---------------------------------------------------------------- amplitude damping

// The per-element rule in numpy's arithmetic for an element type T: x * factor for x > 0 and
// x * 0.1 otherwise, stored as T. `Narrow` is true when numpy computes x * factor in float32 (a
// float32 factor with an element type that float32 holds), and a float32 element times the
// Python float 0.1 is float32 arithmetic too.
// `out_of_range` is set for a value no T holds: only a 64-bit integer that rounds up to 2**63 as a
// double, which numpy's own store refuses with its OverflowError.
template <class T>
T store(double v, bool& out_of_range) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0.0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if constexpr (std::is_same_v<T, int64_t>) {
      constexpr double limit = 9223372036854775808.0;
      if (!(v < limit && v >= -limit)) {
        out_of_range = true;
        return 0;
      }
    }
    return static_cast<T>(v);  // truncation toward zero
  }
}

// a ? b : c by bit masks: the signs of real data defeat a branch predictor, and the compiler
// keeps a branch for the conditional
inline double pick(bool a, double b, double c) {
  uint64_t bb, cb;
  std::memcpy(&bb, &b, sizeof bb);
  std::memcpy(&cb, &c, sizeof cb);
  uint64_t mask = 0 - static_cast<uint64_t>(a);
  uint64_t r = (bb & mask) | (cb & ~mask);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// False when a value is out of T's range (nothing is then to be kept of `out`).
template <class T, bool Narrow>
bool damp(const T* in, T* out, Py_ssize_t n, double factor) {
  const float negative32 = static_cast<float>(kNegativeScale);
  bool out_of_range = false;
  kv::release_gil unlocked;
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x = in[i];
    double positive = static_cast<double>(x) * factor;
    if constexpr (Narrow) positive = static_cast<float>(positive);
    double other;
    if constexpr (std::is_same_v<T, float>) other = x * negative32;
    else other = static_cast<double>(x) * kNegativeScale;
    out[i] = store<T>(pick(x > 0, positive, other), out_of_range);
  }
  return !out_of_range;
}

// Element types the native rule covers, and whether numpy multiplies each by a float32 in float32.
template <class F>
bool dispatch(korvid::layers::Elem kind, F&& f) {
  using korvid::layers::Elem;
  switch (kind) {
    case Elem::F64: return f(double{}, false);
    case Elem::F32: return f(float{}, true);
    case Elem::I64: return f(int64_t{}, false);
    case Elem::I32: return f(int32_t{}, false);
    case Elem::I16: return f(int16_t{}, true);
    case Elem::I8: return f(int8_t{}, true);
    case Elem::U32: return f(uint32_t{}, false);
    case Elem::U16: return f(uint16_t{}, true);
    case Elem::U8: return f(uint8_t{}, true);
    case Elem::Bool: return f(bool{}, true);
    default: return false;  // 64-bit unsigned values may round past their range as doubles
  }
}

// The whole batch natively, or an empty object for inputs the rule above does not cover.
py::object damp_batch(py::handle inputs, py::handle factor) {
  korvid::layers::Elem kind = korvid::layers::plain_elements(inputs, 2);
  if (kind == korvid::layers::Elem::Other || kind == korvid::layers::Elem::U64) return {};
  bool factor32 = py::isinstance(factor, float32_type);
  if (!factor32 && !py::isinstance<py::float_>(factor)) return {};
  double f = kv::as_f64(factor);
  py::object output = kv::numpy().attr("zeros_like")(inputs);
  kv::ArrayView in(inputs), out(output, true);
  bool stored = dispatch(kind, [&](auto tag, bool small) {
    using T = decltype(tag);
    if (factor32 && small) return damp<T, true>(in.as<T>(), out.as<T>(), in.size(), f);
    return damp<T, false>(in.as<T>(), out.as<T>(), in.size(), f);
  });
  return stored ? output : py::object();
}

kv::Coro amplitude_damping(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object shape = inputs.attr("shape");
  py::object batch = shape[py::int_(0)], n_features = shape[py::int_(1)];
  py::object factor = damping_factor(self);
  if (py::object out = damp_batch(inputs, factor)) co_return out;
  // any other input, element by element with the host's own arithmetic
  py::object output = kv::numpy().attr("zeros_like")(inputs);
  py::object scale = py::float_(kNegativeScale), zero = py::int_(0);
  long long rows = kv::as_i64(py::int_(batch)), cols = kv::as_i64(py::int_(n_features));
  for (long long i = 0; i < rows; ++i)
    for (long long j = 0; j < cols; ++j) {
      py::tuple at = py::make_tuple(i, j);
      py::object x = inputs[at];
      output[at] = kv::compare(x, zero, Py_GT) ? x * factor : x * scale;
    }
  co_return output;
}

// ---------------------------------------------------------------- phase damping and parametric

kv::Coro phase_damping(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object gamma = clipped(effective_strength(self));
  py::object damped = inputs * kv::numpy().attr("sqrt")(py::int_(1) - gamma);
  if (!c.flag("training")) co_return damped;
  py::object noise = kv::numpy().attr("random").attr("randn")(*py::tuple(inputs.attr("shape"))) * gamma;
  co_return damped + noise * py::float_(kNoiseScale);
}

kv::Coro parametric_evolution(kv::Call c) {
  py::object theta = effective_strength(c.self());
  co_return kv::numpy().attr("tanh")(c["inputs"] * theta);
}

// ---------------------------------------------------------------- settings

// A learnable layer keeps the new value in strength_param only: strength keeps the value it had.
void set_strength(kv::Call& c) {
  py::object self = c.self();
  if (kv::is_true(self.attr("learnable"))) self.attr("strength_param")[py::int_(0)] = c["strength"];
  else self.attr("strength") = c["strength"];
}

py::object nonlinearity_config(kv::Call& c) {
  return korvid::layers::attributes(c.self(), {"n_qubits", "nonlinearity_type", "strength", "learnable", "backend"});
}

void define_QuantumNonlinearity(kv::Module& mod) {
  mod.class_("QuantumNonlinearity")
      .doc("Quantum-inspired nonlinearity layer.\n\n"
           "'amplitude_damping' damps positive values by sqrt(1 - strength) and scales the others by\n"
           "0.1; 'phase_damping' damps every value by sqrt(1 - strength), with small Gaussian noise\n"
           "while training; 'parametric' is tanh(inputs * strength).")
      .def("__init__(self, n_qubits: int, nonlinearity_type: str = 'amplitude_damping', strength: float = 0.1, "
           "learnable: bool = False, backend: str = 'ionq', **kwargs)",
           nonlinearity_init)
      .def_async("call_async(self, inputs, training: bool = False)", nonlinearity_call_async,
                 "Apply the selected nonlinearity.")
      .def_async("_amplitude_damping(self, inputs, training: bool = False)", amplitude_damping,
                 "Amplitude-damping nonlinearity.")
      .def_async("_phase_damping(self, inputs, training: bool = False)", phase_damping,
                 "Phase-damping nonlinearity.")
      .def_async("_parametric_evolution(self, inputs, training: bool = False)", parametric_evolution,
                 "Parametric tanh nonlinearity.")
      .def("set_strength(self, strength: float)", set_strength, "Set the nonlinearity strength.")
      .def("get_config(self)", nonlinearity_config, "Get layer configuration.")
      .def("__call__(self, inputs, training: bool = False)", korvid::layers::sync_call,
           "Synchronous call (runs the async call on the thread's event loop).")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum nonlinearity layer.");
  kv::import("asyncio");
  float32_type = kv::numpy().attr("float32");
  define_QuantumNonlinearity(mod);
}
