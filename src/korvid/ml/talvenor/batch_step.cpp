// QuantumTrainer.train_batch: one optimisation step on one batch. The gradient comes from the
// estimator once for the batch or once per sample (averaged), is clipped by norm, and the
// optimiser's new parameters go into the model's layer; the tracker records the batch.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "korvid/common/reductions.h"
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

// The two per-sample closures are one function each, made once, bound to a sample with
// functools.partial: a batch makes two small objects per sample rather than two new functions.
kv::Kept partial;           // functools.partial
kv::Kept circuit_builder;   // circuit_builder(layer, x, params)
kv::Kept loss_from_result;  // loss_from_result(trainer, model, layer, y, result)

// circuit_builder(params): the layer's circuit for x built under params. The layer's parameters
// are set back in every case, so a build that fails leaves no perturbed values installed.
py::object build_under(kv::Call& c) {
  py::object layer = c["layer"];
  py::object saved = layer.attr("parameters").attr("copy")();
  layer.attr("parameters") = c["params"];
  py::object circuit;
  try {
    circuit = layer.attr("build_circuit")(c["x"]);
  } catch (...) {
    layer.attr("parameters") = saved;
    throw;
  }
  layer.attr("parameters") = saved;
  return circuit;
}

// loss_from_result(result): the trainer's current loss of the layer's output, cut to the model's
// output_dim, against y.
py::object loss_of_result(kv::Call& c) {
  py::object predictions = c["layer"].attr("_process_measurements")(c["result"]);
  py::object output_dim = c["model"].attr("output_dim");
  if (kv::compare(py::int_(py::len(predictions)), output_dim, Py_NE))
    predictions = kv::slice(predictions, py::handle(), output_dim);
  return c["trainer"].attr("loss_function")(predictions, c["y"]);
}

py::object circuit_builder_for(py::handle layer, py::handle x) { return partial(circuit_builder, layer, x); }

py::object loss_from_result_for(py::handle trainer, py::handle model, py::handle layer, py::handle y) {
  return partial(loss_from_result, trainer, model, layer, y);
}

// What an estimate leaves for the rest of the step.
struct Estimate {
  py::object gradient;    // of the batch-mean loss
  py::object loss;        // the batch loss
  py::object n_circuits;  // circuit executions the estimator reported
  py::object last;        // the last gradient result
};

constexpr const char* kEmptyBatch = "Empty batch";

// Gradient-clipping settings that would turn the update around or scale it by zero are refused
// before the optimiser or the layer is touched; so is a gradient whose norm is not finite.
constexpr const char* kBadClipValue = "gradient_clip_value must be positive when gradient clipping is on, got {}";
constexpr const char* kNotFinite = "Gradient norm is not finite ({}); the parameters are left unchanged";

double norm_of(py::handle gradient) { return korvid::reductions::norm(gradient); }

// The gradient after clipping by norm, as the configuration asks.
py::object clipped(py::object gradient, py::handle config) {
  if (!kv::is_true(config.attr("use_gradient_clipping"))) return gradient;
  py::object clip = config.attr("gradient_clip_value");
  if (!kv::compare(clip, py::int_(0), Py_GT)) kv::value_error(kv::sformat(kBadClipValue, clip));
  double norm = norm_of(gradient);
  if (!std::isfinite(norm)) kv::value_error(kv::sformat(kNotFinite, py::float_(norm)));
  py::float_ norm_value(norm);
  if (kv::compare(norm_value, clip, Py_GT)) return gradient * (clip / norm_value);
  return gradient;
}

// The tracker's record of the batch, under the epoch and 0-based index the epoch loop passes in.
void record_batch(py::handle self, py::handle batch_idx, py::handle epoch, const Estimate& e, double gradient_norm,
                  double time_ms) {
  py::object tracker = self.attr("ruskenpel");
  if (tracker.is_none()) return;
  py::object cache = self.attr("nimbrow");
  py::object cache_stats = cache.is_none() ? py::none() : py::object(cache.attr("get_stats")());
  py::object method = kv::maybe_attr(e.last, "method");
  tracker.attr("log_batch")(py::arg("batch_idx") = batch_idx, py::arg("epoch") = epoch, py::arg("loss") = e.loss,
                            py::arg("gradient_norm") = py::float_(gradient_norm),
                            py::arg("n_circuits") = e.n_circuits, py::arg("time_ms") = py::float_(time_ms),
                            py::arg("learning_rate") = self.attr("config").attr("learning_rate"),
                            py::arg("cache_stats") = cache_stats,
                            py::arg("method_used") = method ? method : py::none());
}

// The hot names of the per-sample walk, and the keyword names of its estimator calls: keyword
// arguments would build a dictionary and new names per sample.
kv::Name s_estimate_batch_gradient{"estimate_batch_gradient"}, s_estimate_gradient{"estimate_gradient"},
    s_compute_gradients{"compute_gradients"};
kv::Name s_parameters{"parameters"}, s_frozen_params{"_frozen_params"}, s_function_value{"function_value"},
    s_n_circuit_executions{"n_circuit_executions"}, s_gradients{"gradients"};
kv::Keywords kw_batch{"model", "batch_x", "batch_y", "loss_function", "shots"};
kv::Keywords kw_sample{"circuit_builder", "loss_function", "parameters", "frozen_indices", "shots"};
kv::Keywords kw_compute{"circuit_builder", "loss_function", "parameters", "frozen_indices"};

// The running sum of the per-sample gradients: in a native buffer while they are float64 vectors
// of one length (added in order, as numpy adds them), else by the host's +.
class GradientSum {
 public:
  void add(py::object g) {
    if (!sum_) {
      first_ = g;
      sum_ = g;
      return;
    }
    auto v = kv::Float64View::of(g);
    if (native_.empty() && !host_) {
      auto f = kv::Float64View::of(first_);
      if (f && v && f->size() == v->size()) native_ = f->values();
      else host_ = true;
    }
    if (!host_ && v && static_cast<size_t>(v->size()) == native_.size()) {
      for (size_t i = 0; i < native_.size(); ++i) native_[i] += (*v)[static_cast<Py_ssize_t>(i)];
      return;
    }
    if (!host_) {  // the kinds changed on the way: continue on the host from the native sum
      sum_ = to_array();
      host_ = true;
    }
    sum_ = sum_ + g;
  }
  bool empty() const { return !sum_; }
  // sum / count, as numpy divides an array by an int.
  py::object mean(py::handle count) {
    if (host_ || native_.empty()) return sum_ / count;
    double n = static_cast<double>(kv::as_i64(count));
    for (double& x : native_) x /= n;
    return to_array();
  }

 private:
  py::object to_array() {
    py::object out = kv::empty({static_cast<Py_ssize_t>(native_.size())}, "float64");
    kv::ArrayView view(out, true);
    std::copy(native_.begin(), native_.end(), view.as<double>());
    return out;
  }
  py::object first_, sum_;
  std::vector<double> native_;
  bool host_ = false;
};

kv::Coro train_batch(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"], batch_x = c["batch_x"], batch_y = c["batch_y"];
  double start = kv::host_time();
  py::object config = self.attr("config");
  py::object estimator = self.attr("gradient_computer");
  Estimate e;
  if (py::object call = kv::maybe_attr(estimator, s_estimate_batch_gradient)) {
    py::object pending =
        kv::call(call, kw_batch, model, batch_x, batch_y, self.attr("loss_function"), config.attr("shots_per_circuit"));
    e.last = co_await pending;
    e.gradient = py::getattr(e.last, s_gradients);
    e.loss = py::getattr(e.last, s_function_value);
    e.n_circuits = py::getattr(e.last, s_n_circuit_executions);
  } else {
    py::object layer = model.attr("verrimont");
    py::object total_loss = py::float_(0.0);
    e.n_circuits = py::int_(0);
    GradientSum sum;
    py::object pairs = kv::import("builtins").attr("zip")(batch_x, batch_y);
    for (py::handle pair : pairs) {
      std::vector<py::object> xy = kv::unpack(pair, 2);
      py::object builder = circuit_builder_for(layer, xy[0]);
      py::object loss_function = loss_from_result_for(self, model, layer, xy[1]);
      py::object parameters = py::getattr(layer, s_parameters);
      py::object pending;
      if (py::object call = kv::maybe_attr(estimator, s_estimate_gradient)) {
        pending = kv::call(call, kw_sample, builder, loss_function, parameters, py::getattr(layer, s_frozen_params),
                           config.attr("shots_per_circuit"));
      } else {
        py::object compute = py::getattr(estimator, s_compute_gradients);
        py::list frozen(py::getattr(layer, s_frozen_params));
        pending = kv::call(compute, kw_compute, builder, loss_function, parameters, frozen);
      }
      e.last = co_await pending;
      total_loss = total_loss + py::getattr(e.last, s_function_value);
      e.n_circuits = e.n_circuits + py::getattr(e.last, s_n_circuit_executions);
      sum.add(py::getattr(e.last, s_gradients));
    }
    if (sum.empty()) kv::value_error(kEmptyBatch);
    py::int_ count(py::len(batch_x));
    e.gradient = sum.mean(count);
    e.loss = total_loss / count;
  }
  e.gradient = clipped(e.gradient, config);
  py::object layer = model.attr("verrimont");
  py::object updated = self.attr("_optimizer_step")(layer.attr("parameters"), e.gradient);
  layer.attr("update_parameters")(updated);
  double time_ms = (kv::host_time() - start) * 1000.0;
  double gradient_norm = norm_of(e.gradient);
  record_batch(self, c["batch_idx"], c["epoch"], e, gradient_norm, time_ms);
  py::dict metrics;
  metrics["loss"] = e.loss;
  metrics["gradient_norm"] = py::float_(gradient_norm);
  metrics["n_circuits"] = e.n_circuits;
  metrics["circuit_time_ms"] = py::float_(time_ms);
  co_return metrics;
}

}  // namespace

void add_batch_step(kv::ClassDef& cls) {
  partial = kv::import("functools").attr("partial");
  circuit_builder = kv::function(kv::kModuleName, "circuit_builder(layer, x, params)", build_under, {}, {},
                                 "QuantumTrainer.train_batch.<locals>.circuit_builder");
  loss_from_result = kv::function(kv::kModuleName, "loss_from_result(trainer, model, layer, y, result)",
                                  loss_of_result, {}, {}, "QuantumTrainer.train_batch.<locals>.loss_from_result");
  cls.def_async("train_batch(self, model: QuantumModel, batch_x: np.ndarray, batch_y: np.ndarray, epoch: int = 0, "
                "batch_idx: int = 0)",
                train_batch,
                "One optimisation step on a batch: estimate the gradient of the batch-mean loss, clip it by\n"
                "norm, step the optimiser and install the new parameters in the model's layer.\n\n"
                "Returns:\n    {'loss', 'gradient_norm', 'n_circuits', 'circuit_time_ms'}");
}

}  // namespace korvid::ml::talvenor
