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

// The names an estimate reads and writes, made once at module load: every attribute, keyword and
// metadata key of the hot path would otherwise be a new str, decoded and hashed at each use.
struct Names {
  kv::Kept numpy, time;  // the modules
  kv::Kept iteration, c_initial, c_decay, a_initial, a_decay, min_perturbation, get_gain_parameters;
  kv::Kept backend, execute_circuit, batch_manager, execute_batch, process_result, current_full_model;
  kv::Kept parameters, build_circuit, copy, total_circuits_executed, total_circuits, total_time_ms;
  kv::Kept random, choice, gather, clock, verrimont, process_measurements, output_dim;
  kv::Kept c_k, a_k, loss_plus, loss_minus, perturbation_norm, batch_size;
  kv::Kept shots_keyword, size_keyword;  // one-name keyword tuples for vectorcalls
  void make() {
    numpy = kv::import("numpy");
    time = kv::import("time");
    for (auto [slot, text] : {std::pair<kv::Kept*, const char*>{&iteration, "iteration"},
                              {&c_initial, "c_initial"},
                              {&c_decay, "c_decay"},
                              {&a_initial, "a_initial"},
                              {&a_decay, "a_decay"},
                              {&min_perturbation, "min_perturbation"},
                              {&get_gain_parameters, "get_gain_parameters"},
                              {&backend, "backend"},
                              {&execute_circuit, "execute_circuit"},
                              {&batch_manager, "batch_manager"},
                              {&execute_batch, "execute_batch"},
                              {&process_result, "_process_result"},
                              {&current_full_model, "_current_full_model"},
                              {&parameters, "parameters"},
                              {&build_circuit, "build_circuit"},
                              {&copy, "copy"},
                              {&total_circuits_executed, "total_circuits_executed"},
                              {&total_circuits, "total_circuits"},
                              {&total_time_ms, "total_time_ms"},
                              {&random, "random"},
                              {&choice, "choice"},
                              {&gather, "gather"},
                              {&clock, "time"},
                              {&verrimont, "verrimont"},
                              {&process_measurements, "_process_measurements"},
                              {&output_dim, "output_dim"},
                              {&c_k, "c_k"},
                              {&a_k, "a_k"},
                              {&loss_plus, "loss_plus"},
                              {&loss_minus, "loss_minus"},
                              {&perturbation_norm, "perturbation_norm"},
                              {&batch_size, "batch_size"}})
      *slot = kv::interned(text);
    shots_keyword = py::make_tuple(kv::interned("shots"));
    size_keyword = py::make_tuple(kv::interned("size"));
  }
};
inline Names names;  // each extension module has its own copy; KV_MODULE calls names.make()

// fn(positional, keyword=value) in one vectorcall, `keyword` a kept one-name tuple (a hot path:
// pybind11's keyword arguments build a dict and a new name each time).
inline py::object call_with_keyword(py::handle fn, py::handle positional, py::handle keyword, py::handle value) {
  PyObject* args[] = {positional.ptr(), value.ptr()};
  return kv::steal(PyObject_Vectorcall(fn.ptr(), args, 1, keyword.ptr()));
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
  py::object c_k = gain(self.attr(names.c_initial), self.attr(names.c_decay), k);
  py::object a_k = gain(self.attr(names.a_initial), self.attr(names.a_decay), k);
  if (floor && kv::compare(floor, c_k, Py_GT)) c_k = py::reinterpret_borrow<py::object>(floor);
  return py::make_tuple(c_k, a_k);
}

// (c_k, a_k) as the estimator's (possibly overridden) get_gain_parameters gives them.
inline std::pair<py::object, py::object> gains_through(py::handle self) {
  std::vector<py::object> pair = kv::unpack(self.attr(names.get_gain_parameters)(self.attr(names.iteration)), 2);
  return {pair[0], pair[1]};
}

// numpy.random.choice([-1, 1], size=n): the entries as the global generator draws them.
inline py::object draw_perturbation(Py_ssize_t n) {
  py::list values;
  values.append(py::int_(-1));
  values.append(py::int_(1));
  return call_with_keyword(names.numpy.attr(names.random).attr(names.choice), values, names.size_keyword, py::int_(n));
}

// Whether the value is exactly a numpy array; only those are read in place.
inline bool is_ndarray(py::handle value) {
  static PyObject* ndarray = py::object(names.numpy.attr("ndarray")).release().ptr();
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
  return names.numpy.attr("linalg").attr("norm")(vector).cast<double>();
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

// What a completed estimate reports: the gradient ((L+ − L−) / (2·c_k))·δ, the loss figure
// (L+ + L−) / 2 and its time. Counting it (1 iteration, the circuits under `circuits_counter`,
// the time) comes only here, after both losses are known, so a failed estimate counts nothing.
struct Completed {
  py::object gradients;
  double value;
  double elapsed_ms;
};
inline Completed complete(py::handle self, py::handle circuits_counter, Py_ssize_t n_circuits, double plus,
                          double minus, py::handle c_k, py::handle delta, double start) {
  Completed out;
  out.gradients = scaled((plus - minus) / (2.0 * korvid::ml::real_of(c_k.ptr())), delta);
  out.value = (plus + minus) / 2.0;
  auto add = [&](py::handle counter, py::object amount) {
    self.attr(counter) = py::object(self.attr(counter)) + amount;
  };
  add(names.iteration, py::int_(1));
  add(circuits_counter, py::int_(n_circuits));
  out.elapsed_ms = (kv::host_time() - start) * 1000.0;
  add(names.total_time_ms, py::float_(out.elapsed_ms));
  return out;
}

}  // namespace korvid::ml::spsa
