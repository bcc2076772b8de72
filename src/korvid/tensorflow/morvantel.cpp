// korvid.tensorflow.morvantel: gradient estimates of any forward function of
// (inputs, parameter vector) from forward evaluations alone: SPSA, the
// parameter-shift rule and forward finite differences, as TensorFlow tensors.
#include "engine/shift_rule.h"
#include "kv/kv.h"

// Load-time imports: none of Korvid; tensorflow without a guard.

namespace {

// Empty until KV_MODULE imports tensorflow into it; the gradient functions all read it through
// get(), so the import has to come before any call.
kv::Kept tf;

// A copy of `params` with element i raised by `step`.
py::object with_element_moved(py::handle params, long long i, const py::object& step) {
  // tensor_scatter_nd_update wants a list of index vectors, hence the nesting: for params [0.1,
  // 0.2, 0.3], i = 1 and step 0.5, indices is [[1]], updates is [0.7] and the result is [0.1, 0.7,
  // 0.3].
  py::list position, indices, updates;
  position.append(py::int_(i));
  indices.append(position);
  updates.append(py::object(params[py::int_(i)]) + step);
  // Returns a new tensor and leaves `params` as it was, so each pass of a caller's loop starts
  // from the unshifted vector.
  return tf.get().attr("tensor_scatter_nd_update")(params, indices, updates);
}

// ---------------------------------------------------------------- spsa_gradient

// The +-1 perturbation takes the parameters' dtype, so float64 parameters add
// to it without a type mismatch.
py::object spsa_gradient(kv::Call& c) {
  py::object tfm = tf.get();
  py::object params = c["params"], forward = c["forward_fn"], inputs = c["inputs"];
  py::object epsilon = c["epsilon"];
  py::object dtype = params.attr("dtype");
  py::object draw = tfm.attr("random").attr("uniform")(py::arg("shape") = params.attr("shape"), py::arg("minval") = 0,
                                                       py::arg("maxval") = 1, py::arg("dtype") = dtype);
  // The draw lies in [0, 1): values below 0.5 become -1, and 0.5 itself goes to +1. Zero never
  // occurs, which matters because delta is a divisor below.
  py::object signs = tfm.attr("where")(draw.attr("__lt__")(py::float_(0.5)), py::float_(-1.0), py::float_(1.0));
  py::object delta = tfm.attr("cast")(signs, dtype);
  py::object step = epsilon * delta;
  // Both evaluations must use the same step, since the estimate is a central difference along this
  // one direction.
  py::object output_plus = forward(inputs, params + step);
  py::object output_minus = forward(inputs, params - step);
  // Dividing by delta gives each parameter its own sign: with epsilon 0.01 and an output
  // difference of 0.04, an element with delta -1 gets 0.04 / -0.02 = -2, one with +1 gets 2. The
  // difference has to broadcast against delta, so outputs of shape (batch, 1) give (batch,
  // n_params) here. epsilon must not be zero.
  py::object gradients = (output_plus - output_minus) / ((py::float_(2.0) * epsilon) * delta);
  return tfm.attr("reduce_mean")(gradients, py::arg("axis") = 0);
}

void define_spsa_gradient(kv::Module& mod) {
  mod.def("spsa_gradient(forward_fn, params, inputs, epsilon: float = 0.01)", spsa_gradient,
          "SPSA: one random +-1 direction, two forward evaluations; the per-element estimate averaged over axis 0.");
}

// ---------------------------------------------------------------- parameter_shift_gradient

py::object parameter_shift_gradient(kv::Call& c) {
  py::object tfm = tf.get();
  py::object params = c["params"], forward = c["forward_fn"], inputs = c["inputs"];
  // Negated here because with_element_moved only adds.
  py::object shift = c["shift"], minus_shift = py::float_(-c.f64("shift"));
  // The loop runs on the host, so the leading dimension must be a concrete number.
  const long long n = kv::as_i64(params.attr("shape")[py::int_(0)]);
  py::list grads;
  for (long long i = 0; i < n; ++i) {
    py::object output_plus = forward(inputs, with_element_moved(params, i, shift));
    py::object output_minus = forward(inputs, with_element_moved(params, i, minus_shift));
    // Output differences of 0.4 and 0.2 are halved to 0.2 and 0.1, and their mean 0.15 is the
    // scalar kept for parameter i.
    grads.append(tfm.attr("reduce_mean")((output_plus - output_minus) / py::float_(2.0)));
  }
  // Joins the n scalars, in parameter order, into one vector of shape (n,).
  return tfm.attr("stack")(grads);
}

void define_parameter_shift_gradient(kv::Module& mod) {
  mod.def("parameter_shift_gradient(forward_fn, params, inputs, shift: float = $shift)", parameter_shift_gradient,
          "The parameter-shift rule: per parameter, the mean of (f(+shift) - f(-shift)) / 2 over every output "
          "element (the divisor is 2 whatever the shift).",
          {{"shift", py::float_(engine::kStandardShift.shift)}});
}

// ---------------------------------------------------------------- finite_difference_gradient

py::object finite_difference_gradient(kv::Call& c) {
  py::object tfm = tf.get();
  py::object params = c["params"], forward = c["forward_fn"], inputs = c["inputs"];
  py::object epsilon = c["epsilon"];
  const long long n = kv::as_i64(params.attr("shape")[py::int_(0)]);
  // Evaluated once and reused for every parameter, so forward_fn must give repeatable outputs: a
  // change of 1e-6 between calls, divided by an epsilon of 1e-5, would shift the estimate by 0.1.
  py::object output_base = forward(inputs, params);
  py::list grads;
  for (long long i = 0; i < n; ++i) {
    py::object output_pert = forward(inputs, with_element_moved(params, i, epsilon));
    grads.append(tfm.attr("reduce_mean")((output_pert - output_base) / epsilon));
  }
  return tfm.attr("stack")(grads);
}

void define_finite_difference_gradient(kv::Module& mod) {
  mod.def("finite_difference_gradient(forward_fn, params, inputs, epsilon: float = 1e-05)",
          finite_difference_gradient,
          "Forward differences, for debugging: n_params + 1 forward evaluations, each difference quotient averaged "
          "over every output element.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gradient estimates for TensorFlow from forward evaluations: SPSA, parameter shift, finite differences.");
  tf = kv::import("tensorflow");
  define_spsa_gradient(mod);
  define_parameter_shift_gradient(mod);
  define_finite_difference_gradient(mod);
}
