// QuantumTrainer's JSON checkpoints: save_checkpoint writes checkpoint_epoch_<n>.json (model state,
// optimiser state, the epoch's figures, three settings) in the layout of json.dump(..., indent=2);
// load_checkpoint restores the model, the optimiser state and current_epoch from such a file.
//
// The text is made whole before the file is touched and then replaces the file in one rename, so a
// value that cannot be written, or a failing disk, leaves the previous checkpoint as it was.
#include <unordered_set>

#include "kv/files.h"
#include "kv/json_text.h"
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

// ---------------------------------------------------------------- array conversions

// For writing: arrays become nested lists, numpy scalars plain numbers (the host's writer refuses
// integer and boolean scalars), containers new ones; everything else passes as it is. A container
// met again inside itself, or nesting past the host's recursion limit, is refused as the host's
// writer refuses it, before any file is touched.
class Writable {
 public:
  py::object operator()(py::handle value) {
    py::handle numpy = kv::numpy();
    if (py::isinstance(value, numpy.attr("ndarray"))) return value.attr("tolist")();
    if (py::isinstance(value, numpy.attr("generic"))) return value.attr("item")();
    if (py::isinstance<py::dict>(value)) {
      Open open(*this, value);
      py::dict converted;
      for (auto [key, item] : kv::items(value)) converted[key] = (*this)(item);
      return converted;
    }
    if (py::isinstance<py::list>(value)) {
      Open open(*this, value);
      py::list converted;
      for (py::handle item : kv::each(value)) converted.append((*this)(item));
      return converted;
    }
    return py::reinterpret_borrow<py::object>(value);
  }

 private:
  struct Open {
    Open(Writable& w, py::handle container) : w(w), container(container.ptr()) {
      if (!w.open_.insert(container.ptr()).second) kv::value_error("Circular reference detected");
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
        w.open_.erase(container.ptr());
        throw py::error_already_set();
      }
    }
    ~Open() {
      Py_LeaveRecursiveCall();
      w.open_.erase(container);
    }
    Writable& w;
    PyObject* container;
  };
  std::unordered_set<PyObject*> open_;
};

// For reading the optimiser state: a list becomes one array built from the whole list.
py::object readable(py::handle value) {
  if (py::isinstance<py::dict>(value)) {
    py::dict converted;
    for (auto [key, item] : kv::items(py::reinterpret_borrow<py::dict>(value))) converted[key] = readable(item);
    return converted;
  }
  if (py::isinstance<py::list>(value)) return kv::numpy().attr("array")(value);
  return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------- save_checkpoint

constexpr const char* kFileName = "checkpoint_epoch_{}.json";
constexpr const char* kSaved = "Saved checkpoint to {}";

py::dict checkpoint_of(py::handle self, py::handle model, py::handle epoch, py::handle metrics) {
  py::object config = self.attr("config");
  py::dict figures;
  for (const char* name : {"loss", "gradient_norm", "learning_rate"}) figures[name] = metrics.attr(name);
  py::dict settings;
  for (const char* name : {"learning_rate", "optimizer", "batch_size"}) settings[name] = config.attr(name);
  py::dict checkpoint;
  checkpoint["epoch"] = epoch;
  checkpoint["model_state"] = model.attr("save_state")();
  checkpoint["optimizer_state"] = self.attr("optimizer_state");
  checkpoint["metrics"] = figures;
  checkpoint["config"] = settings;
  return checkpoint;
}

kv::Coro save_checkpoint(kv::Call c) {
  py::object self = c.self();
  py::object directory = self.attr("config").attr("checkpoint_directory");
  kv::import("os").attr("makedirs")(directory, py::arg("exist_ok") = true);
  py::str name = kv::text(kv::sformat(kFileName, c["epoch"]));
  py::object folder = kv::import("pathlib").attr("Path")(directory);
  py::object path = folder / name;
  py::object checkpoint = Writable()(checkpoint_of(self, c["model"], c["epoch"], c["metrics"]));
  kv::JsonText text;
  text.value(checkpoint, 0);
  kv::replace_file(kv::fs_path(folder), kv::fs_path(name), text.bytes());
  logger.info(kv::sformat(kSaved, path));
  co_return py::none();
}

// ---------------------------------------------------------------- load_checkpoint

constexpr const char* kLoaded = "Loaded checkpoint from epoch {}";

kv::Coro load_checkpoint(kv::Call c) {
  py::object self = c.self();
  py::object text = kv::import("pathlib").attr("Path")(c["checkpoint_path"]).attr("read_text")();
  py::object checkpoint = kv::import("json").attr("loads")(text);
  c["model"].attr("load_state")(checkpoint["model_state"]);
  self.attr("optimizer_state") = readable(checkpoint["optimizer_state"]);
  self.attr("current_epoch") = checkpoint["epoch"];
  logger.info(kv::sformat(kLoaded, self.attr("current_epoch")));
  co_return py::none();
}

}  // namespace

void add_checkpoints(kv::ClassDef& cls) {
  cls.def_async("save_checkpoint(self, model: QuantumModel, epoch: int, metrics: TrainingMetrics)", save_checkpoint,
                "Write config.checkpoint_directory/checkpoint_epoch_{epoch}.json: the model's state, the\n"
                "optimiser state, the epoch's loss, gradient norm and learning rate, and the learning rate,\n"
                "optimiser and batch size of the configuration. The file is replaced only when complete.")
      .def_async("load_checkpoint(self, checkpoint_path: str, model: QuantumModel)", load_checkpoint,
                 "Restore the model's state, the optimiser state (lists as arrays) and current_epoch from a\n"
                 "checkpoint file.");
}

}  // namespace korvid::ml::talvenor
