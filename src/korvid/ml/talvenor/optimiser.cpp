// QuantumTrainer's optimiser updates: Adam with bias correction and SGD with momentum, each keeping
// its running state in the trainer's optimizer_state dictionary. Every step makes new arrays; the
// coefficients are read from the dictionary and the learning rate from the configuration each time.
#include <optional>

#include <vector>

#include "shared/steps.h"
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

py::object learning_rate(py::handle self) { return self.attr("config").attr("learning_rate"); }

py::object optimizer_step(kv::Call& c) {
  py::object self = c.self();
  py::object name = self.attr("config").attr("optimizer");
  if (kv::equal(name, "adam")) return self.attr("_adam_step")(c["parameters"], c["gradients"]);
  if (kv::equal(name, "sgd")) return self.attr("_sgd_step")(c["parameters"], c["gradients"]);
  return c["parameters"] - learning_rate(self) * c["gradients"];
}

// ---------------------------------------------------------------- Adam

// The native step (shared/steps.h), taken when every value is a plain float64 vector or a plain float:
// numpy's operations in numpy's order, element by element, so the results are numpy's.

// state[key] of a plain dictionary, or an empty object when it is missing (the host's road then
// raises the missing-key error at the point the step reads it).
py::object entry(py::handle state, const char* key) {
  if (!PyDict_CheckExact(state.ptr())) return {};  // a subclass's lookups are its own
  return kv::get_or(state, key);
}

// The native road, or an empty object when some value needs numpy's own arithmetic.
py::object adam_natively(py::handle state, py::handle parameters, py::handle gradients, py::handle rate) {
  py::object m0 = entry(state, "m"), t = entry(state, "t");
  py::object beta1 = entry(state, "beta1"), beta2 = entry(state, "beta2"), epsilon = entry(state, "epsilon");
  if (!m0 || !t || !PyLong_CheckExact(t.ptr())) return {};  // exact: a bool or subclass steps on the host
  if (!beta1 || !beta2 || !epsilon) return {};
  // exact floats: a subclass may add otherwise
  std::optional<double> b1 = kv::exact_f64(beta1), b2 = kv::exact_f64(beta2), eps = kv::exact_f64(epsilon),
                        step = kv::exact_f64(rate);
  if (!b1 || !b2 || !eps || !step) return {};
  auto p = kv::Float64View::of(parameters), g = kv::Float64View::of(gradients);
  if (!p || !g || p->size() != g->size()) return {};
  Py_ssize_t n = p->size();
  std::optional<kv::Float64View> m, v;
  if (!m0.is_none()) {
    py::object v0 = entry(state, "v");
    if (!v0) return {};
    m = kv::Float64View::of(m0);
    v = kv::Float64View::of(v0);
    if (!m || !v || m->size() != n || v->size() != n) return {};
  }
  py::object t_next = t + py::int_(1);
  // the bias corrections as the host works them out (float ** int)
  double correction1 = (py::int_(1) - kv::power(beta1, t_next)).cast<double>();
  double correction2 = (py::int_(1) - kv::power(beta2, t_next)).cast<double>();
  shared::AdamCoefficients in{*b1, *b2, *eps, *step};
  py::object m_new = kv::empty({n}, "float64"), v_new = kv::empty({n}, "float64"), out = kv::empty({n}, "float64");
  {
    kv::ArrayView mv(m_new, true), vv(v_new, true), ov(out, true);
    std::vector<double> scratch[4];
    const double* m_old = m ? m->run(scratch[0]) : nullptr;
    const double* v_old = v ? v->run(scratch[1]) : nullptr;
    const double* p_run = p->run(scratch[2]);
    const double* g_run = g->run(scratch[3]);
    kv::release_gil unlocked;
    shared::AdamStep(in, correction1, correction2, p_run, g_run, m_old, v_old, mv.as<double>(), vv.as<double>(),
                     ov.as<double>(), static_cast<engine::index_t>(n));
  }
  state["t"] = t_next;
  state["m"] = m_new;
  state["v"] = v_new;
  return out;
}

// state[key], the host's missing-key error when it is not there.
py::object at(py::handle state, const char* key) { return state[key]; }

py::object adam_step(kv::Call& c) {
  py::object self = c.self();
  py::object s = self.attr("optimizer_state");
  py::object parameters = c["parameters"], g = c["gradients"];
  py::object rate = learning_rate(self);
  if (py::object out = adam_natively(s, parameters, g, rate)) return out;
  py::handle numpy = kv::numpy();
  py::object one = py::int_(1);
  if (at(s, "m").is_none()) {
    s["m"] = numpy.attr("zeros_like")(parameters);
    s["v"] = numpy.attr("zeros_like")(parameters);
  }
  s["t"] = at(s, "t") + one;
  s["m"] = at(s, "beta1") * at(s, "m") + (one - at(s, "beta1")) * g;
  s["v"] = at(s, "beta2") * at(s, "v") + (one - at(s, "beta2")) * kv::power(g, py::int_(2));
  py::object m_hat = at(s, "m") / (one - kv::power(at(s, "beta1"), at(s, "t")));
  py::object v_hat = at(s, "v") / (one - kv::power(at(s, "beta2"), at(s, "t")));
  py::object update = rate * m_hat / (numpy.attr("sqrt")(v_hat) + at(s, "epsilon"));
  return parameters - update;
}

// ---------------------------------------------------------------- SGD with momentum

py::object sgd_step(kv::Call& c) {
  py::object self = c.self();
  py::object state = self.attr("optimizer_state");
  py::object parameters = c["parameters"];
  if (at(state, "velocity").is_none()) state["velocity"] = kv::numpy().attr("zeros_like")(parameters);
  state["velocity"] = at(state, "momentum") * at(state, "velocity") + learning_rate(self) * c["gradients"];
  return parameters - at(state, "velocity");
}

}  // namespace

void add_optimiser(kv::ClassDef& cls) {
  cls.def("_optimizer_step(self, parameters: np.ndarray, gradients: np.ndarray)", optimizer_step,
          "The next parameters by config.optimizer: Adam, SGD with momentum, or plain gradient descent.")
      .def("_adam_step(self, parameters: np.ndarray, gradients: np.ndarray)", adam_step,
           "Adam with bias correction; advances 'm', 'v' and 't' of the optimiser state.")
      .def("_sgd_step(self, parameters: np.ndarray, gradients: np.ndarray)", sgd_step,
           "Gradient descent with momentum; advances 'velocity' of the optimiser state.");
}

}  // namespace korvid::ml::talvenor
