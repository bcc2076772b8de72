// QuantumTrainer's training loop: train runs epochs (scheduler, validation, callbacks, early
// stopping, checkpoints), train_epoch one pass over an asynchronous loader, validate the mean loss
// of a validation loader, get_training_history the records of the passes.
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {


// ---------------------------------------------------------------- host helpers

// `async for item in loader`: `co_await items.next()` gives each item, then the end marker
// (`items.done(item)`). aiter() runs at once, so a loader that is not an asynchronous iterable fails
// as the host's own loop does, when the iteration begins.
struct AsyncItems {
  // The end marker is a fresh object made for this iteration, so no item a loader yields can be
  // mistaken for it.
  py::object iterator, anext, end;
  explicit AsyncItems(py::handle loader) {
    py::object builtins = kv::import("builtins");
    iterator = builtins.attr("aiter")(loader);
    // Given a default, the host's anext produces that default when the iterator is exhausted, so
    // the loops need no StopAsyncIteration handling.
    anext = builtins.attr("anext");
    end = builtins.attr("object")();
  }
  py::object next() const { return anext(iterator, end); }
  // Identity rather than equality, since an item may hold arrays whose == gives an array and not a
  // truth value.
  bool done(py::handle item) const { return item.is(end); }
};

// a % b as the host computes it, so an interval of 0 raises its ZeroDivisionError.
bool is_multiple(py::handle count, py::handle interval) {
  return kv::equal(kv::import("operator").attr("mod")(count, interval), py::int_(0));
}

bool has_operation(py::handle obj, const char* name) { return static_cast<bool>(kv::maybe_attr(obj, name)); }

// Looked up on the module at each call, so the record class is whatever the module binds to that
// name at that moment.
py::object metrics_record() { return kv::import(kv::kModuleName).attr("TrainingMetrics"); }

// ---------------------------------------------------------------- train_epoch

constexpr const char* kBatchLine = "Epoch {}, Batch {}: Loss={:.4f}, Grad Norm={:.4f}";

// The Call is taken by value because the coroutine frame must own its arguments: a reference could
// dangle once the body suspends. validate and train do the same.
kv::Coro train_epoch(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"], loader = c["data_loader"], epoch = c["epoch"];
  double epoch_start = kv::host_time();
  // The totals are host objects, so each addition follows the host's rules for whatever number
  // type train_batch returns.
  py::object total_loss = py::float_(0.0), total_gradient_norm = py::float_(0.0);
  py::object total_circuits = py::int_(0), total_circuit_time = py::float_(0.0);
  long long batch_count = 0;
  AsyncItems items(loader);
  while (true) {
    py::object item = co_await items.next();
    if (items.done(item)) break;
    // An item that does not unpack into exactly two parts is an error here, before any training on
    // it.
    std::vector<py::object> xy = kv::unpack(item, 2);
    // the batch's own epoch and 0-based index reach the tracker's record
    py::object batch = co_await self.attr("train_batch")(model, xy[0], xy[1], py::arg("epoch") = epoch,
                                                        py::arg("batch_idx") = py::int_(batch_count));
    py::object loss = batch["loss"], gradient_norm = batch["gradient_norm"];
    total_loss = total_loss + loss;
    total_gradient_norm = total_gradient_norm + gradient_norm;
    total_circuits = total_circuits + batch["n_circuits"];
    total_circuit_time = total_circuit_time + batch["circuit_time_ms"];
    // Counted only after train_batch succeeds. The first batch therefore trains with batch_idx 0
    // but is stored and logged as 1, and a log_interval of 10 logs batches 10, 20 and so on.
    ++batch_count;
    py::int_ count(batch_count);
    // The store call is awaited before the next item is requested, so its duration is part of the
    // epoch time.
    if (kv::is_true(self.attr("_enable_vector_storage")) && !self.attr("_pinecone_index").is_none())
      co_await self.attr("_store_training_batch_to_pinecone")(xy[0], xy[1], epoch, count);
    if (is_multiple(count, self.attr("config").attr("log_interval")))
      logger.info(kv::sformat(kBatchLine, epoch, count, loss, gradient_norm));
  }
  // Wall time of the whole pass in milliseconds, including waits on the loader; train divides it
  // by 1000 for its log line.
  double epoch_time_ms = (kv::host_time() - epoch_start) * 1000.0;
  py::dict fields;
  fields["epoch"] = epoch;
  // An empty loader would otherwise divide by zero; it yields a record of zeros that is still
  // appended to the history.
  if (batch_count > 0) {
    py::int_ count(batch_count);
    // A mean over batches, not samples: a batch of 32 with loss 0.2 and one of 8 with loss 0.6
    // give 0.4, where weighting by size would give 0.28. The circuit time is likewise a mean per
    // batch, while n_circuit_executions stays a sum.
    fields["loss"] = total_loss / count;
    fields["gradient_norm"] = total_gradient_norm / count;
    fields["circuit_execution_time_ms"] = total_circuit_time / count;
  } else {
    fields["loss"] = py::float_(0.0);
    fields["gradient_norm"] = py::float_(0.0);
    fields["circuit_execution_time_ms"] = py::float_(0.0);
  }
  fields["learning_rate"] = self.attr("config").attr("learning_rate");
  fields["epoch_time_ms"] = py::float_(epoch_time_ms);
  fields["n_circuit_executions"] = total_circuits;
  py::object metrics = metrics_record()(**fields);
  // The history holds the same object that is returned, so the learning rate train later writes on
  // it shows in the history too.
  kv::append(self.attr("training_history"), metrics);
  co_return metrics;
}

// ---------------------------------------------------------------- validate

kv::Coro validate(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"];
  py::object total_loss = py::float_(0.0);
  long long count = 0;
  AsyncItems items(c["val_loader"]);
  while (true) {
    py::object item = co_await items.next();
    if (items.done(item)) break;
    std::vector<py::object> xy = kv::unpack(item, 2);
    // zip ends at the shorter of the two, so surplus entries in either half of a batch are not
    // counted.
    py::object pairs = kv::import("builtins").attr("zip")(xy[0], xy[1]);  // named: the loop suspends inside
    for (py::handle pair : pairs) {
      std::vector<py::object> sample = kv::unpack(pair, 2);
      py::object prediction =
          co_await model.attr("forward")(sample[0], py::arg("shots") = self.attr("config").attr("shots_per_circuit"));
      // Summed per sample, so unlike train_epoch's loss a small last batch weighs only by its
      // size. Nothing here updates the model or the history.
      total_loss = total_loss + self.attr("loss_function")(prediction, sample[1]);
      ++count;
    }
  }
  py::dict result;
  // Both arms are wrapped as py::object because the conditional needs one common type. The count
  // tells a loader without samples from a true mean of 0.0.
  result["loss"] = count > 0 ? py::object(total_loss / py::int_(count)) : py::object(py::float_(0.0));
  result["count"] = py::int_(count);
  co_return result;
}

// ---------------------------------------------------------------- train

constexpr const char* kStarting = "Starting training for {} epochs";
constexpr const char* kModelLine = "Model: {} qubits, depth {}";
constexpr const char* kBackendLine = "Backend: {}";
// The epoch is the 0-based index beside the total, so a run of 10 logs 0/10 through 9/10.
constexpr const char* kEpochLine = "Epoch {}/{}: Loss={:.4f}, Grad Norm={:.4f}, LR={:.6f}, Time={:.2f}s";
constexpr const char* kValidationLine = "Validation Loss: {:.4f}";
constexpr const char* kStopped = "Early stopping triggered at epoch {}. Best epoch was {}";
constexpr const char* kRestored = "Restored best model weights";
constexpr const char* kComplete = "Training complete!";

// A plateau scheduler watches the epoch's training loss; the others follow the epoch index.
py::object scheduler_argument(py::handle scheduler, py::handle epoch, py::handle metrics) {
  // Imported here, so korvid.ml.schedulers is needed only when the trainer has a scheduler. The
  // isinstance test also takes in subclasses of the plateau scheduler.
  py::object plateau = kv::import("korvid.ml.schedulers").attr("ReduceLROnPlateau");
  if (py::isinstance(scheduler, plateau)) return metrics.attr("loss");
  return py::reinterpret_borrow<py::object>(epoch);
}

// Early stopping on the monitored entry of the epoch's logs; true when the run is to stop.
bool stops_early(py::handle self, py::handle model, py::handle stopping, py::handle epoch, py::dict& epoch_logs) {
  // get yields None for a missing entry, such as 'val_loss' in a run without a validation loader;
  // should_stop is then not consulted for that epoch. Callbacks have already received this same
  // dictionary, so an entry they add can be monitored.
  py::object monitor_value = epoch_logs.attr("get")(self.attr("config").attr("fennimold_monitor"));
  if (monitor_value.is_none()) return false;
  // The state is taken every epoch, before it is known whether this one is the best, because
  // should_stop receives value and weights together. A model without save_state passes None.
  py::object weights = has_operation(model, "save_state") ? model.attr("save_state")() : py::none();
  py::object stop = stopping.attr("should_stop")(py::arg("epoch") = epoch, py::arg("current_value") = monitor_value,
                                                 py::arg("weights") = weights);
  if (!kv::is_true(stop)) return false;
  logger.info(kv::sformat(kStopped, epoch, stopping.attr("best_epoch")));
  if (kv::is_true(stopping.attr("restore_best_weights"))) {
    py::object best = stopping.attr("get_best_weights")();
    // With no kept weights, or a model without load_state, the run still stops and the model keeps
    // its latest parameters.
    if (kv::is_true(best) && has_operation(model, "load_state")) {
      model.attr("load_state")(best);
      logger.info(kRestored);
    }
  }
  return true;
}

kv::Coro train(kv::Call c) {
  py::object self = c.self();
  py::object model = c["model"], train_loader = c["train_loader"], val_loader = c["val_loader"];
  py::object config = self.attr("config");
  // Truthiness decides, so None and 0 both fall back to config.epochs.
  py::object epochs = kv::is_true(c["epochs"]) ? c["epochs"] : config.attr("epochs");
  // Made a plain int because range rejects floats: 5.0 becomes 5, and 3.7 is cut to 3.
  if (!epochs.is_none()) epochs = py::int_(epochs);
  co_await self.attr("_init_pinecone")();
  logger.info(kv::sformat(kStarting, epochs));
  logger.info(kv::sformat(kModelLine, model.attr("n_qubits"), model.attr("depth")));
  logger.info(kv::sformat(kBackendLine, self.attr("backend").attr("get_backend_info")()));
  // Read once for the whole run, whereas lr_scheduler and fennimold are read again each epoch and
  // may be replaced between epochs.
  py::object callbacks = self.attr("callbacks");
  if (kv::is_true(callbacks)) {
    py::dict params;
    params["epochs"] = epochs;
    params["batch_size"] = config.attr("batch_size");
    params["learning_rate"] = config.attr("learning_rate");
    params["n_qubits"] = model.attr("n_qubits");
    py::dict train_logs;
    train_logs["model"] = model;
    train_logs["params"] = params;
    callbacks.attr("on_train_begin")(train_logs);
  }
  py::object epoch_range = kv::import("builtins").attr("range")(epochs);  // named: the loop suspends inside
  for (py::handle epoch : epoch_range) {
    if (kv::is_true(callbacks)) callbacks.attr("on_epoch_begin")(epoch);
    py::object metrics = co_await self.attr("train_epoch")(model, train_loader, epoch);
    // Stands as the logged rate when there is no scheduler.
    py::object current_lr = config.attr("learning_rate");
    py::object scheduler = self.attr("lr_scheduler");
    if (!scheduler.is_none()) {
      current_lr = scheduler.attr("step")(scheduler_argument(scheduler, epoch, metrics));
      // The optimiser steps read the rate from the configuration each time, so this write is what
      // makes the new rate take effect. It also outlives the run: a later train call on the same
      // configuration starts from it.
      config.attr("learning_rate") = current_lr;
      // The step comes after the pass, so the record of epoch 0 ends up with the rate that epoch 1
      // trains with.
      metrics.attr("learning_rate") = current_lr;
    }
    py::object seconds = py::object(metrics.attr("epoch_time_ms")) / py::int_(1000);
    logger.info(kv::sformat(kEpochLine, epoch, epochs, metrics.attr("loss"), metrics.attr("gradient_norm"), current_lr,
                            seconds));
    // None marks an epoch without validation; a validation loss of 0.0 is a real value and still
    // reaches the logs.
    py::object val_loss = py::none();
    if (!val_loader.is_none()) {
      py::object val_metrics = co_await self.attr("validate")(model, val_loader);
      val_loss = val_metrics["loss"];
      logger.info(kv::sformat(kValidationLine, val_loss));
    }
    // One dictionary serves both the callbacks and early stopping, built after the scheduler step
    // and validation so that it holds their results. The rate appears under two keys, 'lr' and
    // 'learning_rate'.
    py::dict epoch_logs;
    epoch_logs["epoch"] = epoch;
    epoch_logs["loss"] = metrics.attr("loss");
    epoch_logs["gradient_norm"] = metrics.attr("gradient_norm");
    epoch_logs["lr"] = current_lr;
    epoch_logs["learning_rate"] = current_lr;
    epoch_logs["model"] = model;
    if (!val_loss.is_none()) epoch_logs["val_loss"] = val_loss;
    if (kv::is_true(callbacks)) callbacks.attr("on_epoch_end")(epoch, epoch_logs);
    py::object stopping = self.attr("fennimold");
    // The break passes over the checkpoint and the current_epoch update below, but on_train_end
    // still runs after the loop.
    if (!stopping.is_none() && stops_early(self, model, stopping, epoch, epoch_logs)) break;
    // The index is 0-based, so one is added: an interval of 5 saves after epochs 4 and 9, not
    // after epoch 0.
    if (is_multiple(epoch + py::int_(1), config.attr("checkpoint_interval")))
      co_await self.attr("save_checkpoint")(model, epoch, metrics);
    // Set last, so during an epoch's pass, callbacks and checkpoint current_epoch still holds its
    // earlier value.
    self.attr("current_epoch") = epoch;
  }
  if (kv::is_true(callbacks)) {
    py::dict final_logs;
    final_logs["model"] = model;
    final_logs["final_epoch"] = self.attr("current_epoch");
    // The trainer's own list; train does not clear it, so a second run's records follow those of
    // the first.
    final_logs["training_history"] = self.attr("training_history");
    callbacks.attr("on_train_end")(final_logs);
  }
  logger.info(kComplete);
  co_return py::none();
}

py::object get_training_history(kv::Call& c) {
  return kv::check_return(c.self().attr("training_history"), kv::Kind::List);
}

}  // namespace

// The loop reaches train_epoch, validate and train_batch by attribute lookup on the trainer, so a
// subclass that overrides one of them changes what train runs. Renaming one here means changing
// those lookups too.
void add_training_loop(kv::ClassDef& cls) {
  cls.def_async("train(self, model: QuantumModel, train_loader, val_loader=None, epochs: int | None = None)", train,
                "Train for epochs (config.epochs when None or 0): per epoch one pass over train_loader, the\n"
                "learning-rate step, validation on val_loader, the callbacks, early stopping and, every\n"
                "config.checkpoint_interval epochs, a checkpoint.")
      .def_async("train_epoch(self, model: QuantumModel, data_loader, epoch: int)", train_epoch,
                 "One pass over the asynchronous loader's (batch_x, batch_y) items; returns the epoch's\n"
                 "TrainingMetrics after appending it to the history.")
      .def_async("validate(self, model: QuantumModel, val_loader)", validate,
                 "The mean loss of the model's forward pass over the loader's samples:\n"
                 "{'loss': mean, 'count': samples}.")
      .def("get_training_history(self)", get_training_history,
           "The trainer's list of TrainingMetrics, one per pass, itself (not a copy).");
}

}  // namespace korvid::ml::talvenor
