// QuantumTrainer.load_dataset: a dataset through korvid.data's loader, described by a given
// DatasetConfig or by the training configuration's dataset_source, dataset_name and dataset_params.
#include <array>
#include <string>

#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

// Accepted source names (after lower-casing), in the order the error lists them, and their members.
constexpr std::array<std::pair<const char*, const char*>, 4> kSources{{
    {"keras", "KERAS"}, {"huggingface", "HUGGINGFACE"}, {"backend_api", "BACKEND_API"}, {"local", "LOCAL_FILES"}}};

constexpr const char* kNoSource = "No dataset_source specified in training config";
constexpr const char* kInvalidSource = "Invalid dataset_source: {}. Must be one of: {}";
constexpr const char* kLoaded = "Loaded dataset '{}' from {}: x_train shape={}, y_train shape={}";
constexpr const char* kUnavailable = "Data management layer not available. Cannot load dataset.";
constexpr const char* kFailed = "Failed to load dataset: {}";
constexpr const char* kCannotImport = "cannot import name '{}' from 'korvid.data'";

// `from korvid.data import name`
py::object data_name(const char* name) { return kv::import_from("korvid.data", name, kv::sformat(kCannotImport, name)); }

// "['keras', 'huggingface', 'backend_api', 'local']"
std::string source_choices() {
  // The opening bracket makes the length 1, so the first name gets no comma before it and each
  // later one does.
  std::string text = "[";
  for (const auto& [name, member] : kSources) text += (text.size() > 1 ? ", '" : "'") + std::string(name) + "'";
  return text + "]";
}

// The dataset_source checks run before dataset_params and dataset_name are read, so a bad source
// is the first error the caller sees. The two classes come in from load, which has already
// imported them.
py::object config_from_training(py::handle config, py::handle dataset_config_class, py::handle source_enum) {
  py::object source = config.attr("dataset_source");
  if (source.is_none()) kv::value_error(kNoSource);
  // The host's own lower() does the folding, so 'Keras' and 'KERAS' both match the 'keras' entry.
  py::object lowered = source.attr("lower")();
  py::object member;
  for (const auto& [name, member_name] : kSources)
    if (kv::equal(lowered, py::str(name))) member = source_enum.attr(member_name);
  // An unmatched name leaves member a null object, which is what this tests. The message quotes
  // the source as the configuration spells it, not the lowered form.
  if (!member) kv::value_error(kv::sformat(kInvalidSource, source, source_choices()));
  py::object params = config.attr("dataset_params");
  // None and an empty mapping both become a fresh dict, so source_params is not None.
  if (!kv::is_true(params)) params = py::dict();
  return dataset_config_class(py::arg("name") = config.attr("dataset_name"), py::arg("source") = member,
                              py::arg("source_params") = params);
}

// All three names are imported even when the caller gives a dataset_config, so an import error
// comes before any complaint about the configuration.
py::object load(py::handle self, py::object dataset_config) {
  py::object loader = data_name("DatasetLoader");
  py::object config_class = data_name("DatasetConfig");
  py::object source_enum = data_name("DatasetSource");
  if (dataset_config.is_none()) dataset_config = config_from_training(self.attr("config"), config_class, source_enum);
  py::object dataset = loader.attr("load")(dataset_config);
  // The shapes are read before dataset_loader is assigned, so a result without x_train or y_train
  // raises here and the trainer keeps its earlier dataset_loader.
  logger.info(kv::sformat(kLoaded, dataset_config.attr("name"), dataset_config.attr("source").attr("value"),
                          dataset.attr("x_train").attr("shape"), dataset.attr("y_train").attr("shape")));
  self.attr("dataset_loader") = dataset;
  return dataset;
}

py::object load_dataset(kv::Call& c) {
  try {
    return load(c.self(), c["dataset_config"]);
  } catch (py::error_already_set& e) {
    // An ImportError raised inside the loader's own load call also lands here, not just one from
    // data_name. Either way the error is only logged and then goes on to the caller unchanged.
    if (e.matches(PyExc_ImportError)) logger.error(kUnavailable);
    else if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kFailed, kv::error_text(e)));
    throw;
  }
}

}  // namespace

void add_dataset_loading(kv::ClassDef& cls) {
  cls.def("load_dataset(self, dataset_config=None)", load_dataset,
          "Load a dataset through korvid.data's DatasetLoader, from dataset_config or, when None, from the\n"
          "configuration's dataset_source ('keras', 'huggingface', 'backend_api' or 'local', any case),\n"
          "dataset_name and dataset_params; the dataset is returned and kept as dataset_loader.");
}

}  // namespace korvid::ml::talvenor
