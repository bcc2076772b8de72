// The arithmetic that the SPSA estimators share: the gain schedule, the ±1 perturbation drawn on
// numpy's global generator, the shifted parameter pair and the difference-quotient gradient, and
// their result record. Vectors of float64 are worked out natively; any other array kind goes
// through numpy's own arithmetic, so the values are numpy's either way.
#pragma once
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "kv/kv.h"
#include "korvid/ml/common/reductions.h"

namespace korvid::ml::spsa {

// The result record: six fields, the method's name defaulting per module.
inline py::object define_gradient_result(kv::Module& mod, std::string_view default_method) {
  return mod.record("GradientResult")
      .doc("Result of one gradient estimate")
      .field("gradients", "np.ndarray")
      .field("function_value", "float")
      .field("n_circuit_executions", "int")
      .field("computation_time_ms", "float")
      .field("method", "str", py::str(std::string(default_method)))
      .field("metadata", "Optional[Dict[str, Any]]", py::none())
      .build();
}

// Modules kept for the process (each extension module has its own copy of these statics).
inline PyObject* numpy_module() {
  static PyObject* numpy = kv::import("numpy").release().ptr();
  return numpy;
}

// The host's wall clock: time.time looked up at each use, as the host's own call is.
inline double wall_clock() {
  static PyObject* time = kv::import("time").release().ptr();
  return py::handle(time).attr("time")().cast<double>();
}

// initial / k ** decay. Worked out natively for k >= 1 when the power is finite and non-zero;
// otherwise by the host's own arithmetic, so k = 0 (a division by zero), a negative k (a complex
// power) and an overflowing power fail or give what the host gives.
inline py::object gain(py::handle initial, py::handle decay, long long k) {
  if (k >= 1 && PyFloat_Check(initial.ptr()) && PyFloat_Check(decay.ptr())) {
    double power = std::pow(static_cast<double>(k), PyFloat_AS_DOUBLE(decay.ptr()));
    if (std::isfinite(power) && power != 0.0) return py::float_(PyFloat_AS_DOUBLE(initial.ptr()) / power);
  }
  py::object power = kv::steal(PyNumber_Power(py::int_(k).ptr(), decay.ptr(), Py_None));
  return py::reinterpret_borrow<py::object>(initial) / power;
}

// (c_k, a_k) for the zero-based iteration, gains read afresh from the estimator. With a floor,
// c_k is raised to it when the floor is greater (an equal c_k stays).
inline py::tuple gain_pair(py::handle self, long long iteration, py::handle floor = {}) {
  long long k = iteration + 1;
  py::object c_k = gain(self.attr("c_initial"), self.attr("c_decay"), k);
  py::object a_k = gain(self.attr("a_initial"), self.attr("a_decay"), k);
  if (floor && kv::compare(floor, c_k, Py_GT)) c_k = py::reinterpret_borrow<py::object>(floor);
  return py::make_tuple(c_k, a_k);
}

// (c_k, a_k) as the estimator's (possibly overridden) get_gain_parameters gives them.
inline std::pair<py::object, py::object> gains_through(py::handle self) {
  std::vector<py::object> pair = kv::unpack(self.attr("get_gain_parameters")(self.attr("iteration")), 2);
  return {pair[0], pair[1]};
}

// numpy.random.choice([-1, 1], size=n): the entries as the global generator draws them.
inline py::object draw_perturbation(Py_ssize_t n) {
  py::list values;
  values.append(py::int_(-1));
  values.append(py::int_(1));
  return py::handle(numpy_module()).attr("random").attr("choice")(values, py::arg("size") = n);
}

// Whether the value is exactly a numpy array; only those are read in place.
inline bool is_ndarray(py::handle value) {
  static PyObject* ndarray = py::object(py::handle(numpy_module()).attr("ndarray")).release().ptr();
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray);
}

// A view of a one-dimensional contiguous array of 8-byte floats ('f') or integers ('i'), when
// the value is one.
class Vector {
 public:
  Vector(py::handle value, char kind) {
    if (!is_ndarray(value)) return;
    view_.emplace(value);
    std::string format = view_->format();
    if (!format.empty() && (format[0] == '=' || format[0] == '<' || format[0] == '@')) format.erase(0, 1);
    bool kind_ok = kind == 'i' ? (format == "l" || format == "q") : format == "d";
    ok_ = kind_ok && view_->ndim() == 1 && view_->itemsize() == 8 && view_->contiguous();
  }
  explicit operator bool() const { return ok_; }
  Py_ssize_t size() const { return view_->size(); }
  const double* reals() const { return view_->as<double>(); }
  const long long* integers() const { return view_->as<long long>(); }

 private:
  std::optional<kv::ArrayView> view_;
  bool ok_ = false;
};

// θ + c·δ and θ − c·δ, two new arrays.
inline std::pair<py::object, py::object> shifted(py::handle theta, py::handle delta, py::handle c_k) {
  if (PyFloat_Check(c_k.ptr())) {
    Vector t(theta, 'f'), d(delta, 'i');
    if (t && d && t.size() == d.size()) {
      Py_ssize_t n = t.size();
      py::object plus = kv::empty({n}, "float64"), minus = kv::empty({n}, "float64");
      kv::ArrayView p(plus, true), m(minus, true);
      const double c = PyFloat_AS_DOUBLE(c_k.ptr());
      const double* tv = t.reals();
      const long long* dv = d.integers();
      double *pv = p.as<double>(), *mv = m.as<double>();
      for (Py_ssize_t i = 0; i < n; ++i) {
        double step = c * static_cast<double>(dv[i]);
        pv[i] = tv[i] + step;
        mv[i] = tv[i] - step;
      }
      return {plus, minus};
    }
  }
  py::object step = py::reinterpret_borrow<py::object>(c_k) * py::reinterpret_borrow<py::object>(delta);
  return {py::reinterpret_borrow<py::object>(theta) + step, py::reinterpret_borrow<py::object>(theta) - step};
}

// quotient · δ as a new float array.
inline py::object scaled(double quotient, py::handle delta) {
  Vector d(delta, 'i');
  if (!d) return py::float_(quotient) * py::reinterpret_borrow<py::object>(delta);
  Py_ssize_t n = d.size();
  py::object out = kv::empty({n}, "float64");
  kv::ArrayView o(out, true);
  const long long* dv = d.integers();
  double* ov = o.as<double>();
  for (Py_ssize_t i = 0; i < n; ++i) ov[i] = quotient * static_cast<double>(dv[i]);
  return out;
}

inline double numpy_norm(py::handle vector) {
  return py::handle(numpy_module()).attr("linalg").attr("norm")(vector).cast<double>();
}

// The Euclidean norm of a float vector, for log lines (numpy's for any other array).
inline double norm(py::handle vector) {
  Vector v(vector, 'f');
  if (!v) return numpy_norm(vector);
  const double* x = v.reals();
  double squares = 0.0;
  for (Py_ssize_t i = 0; i < v.size(); ++i) squares += x[i] * x[i];
  return std::sqrt(squares);
}

// The Euclidean norm of a perturbation: the square root of the sum of its squared entries, exact
// for entries of -1, 0 and 1 (numpy's for any other array).
inline double perturbation_norm(py::handle delta) {
  Vector d(delta, 'i');
  if (!d) return numpy_norm(delta);
  const long long* dv = d.integers();
  double squares = 0.0;
  for (Py_ssize_t i = 0; i < d.size(); ++i) squares += static_cast<double>(dv[i] * dv[i]);
  return std::sqrt(squares);
}

inline std::string fixed(double value, const char* spec) { return kv::format(py::float_(value), spec); }

}  // namespace korvid::ml::spsa
