// Datasets that ship with Keras.
#include <initializer_list>
#include <vector>

#include "loaders.h"

namespace korvid::data::loaders {
namespace {

// ---------------------------------------------------------------- KerasSourceAdapter

struct KerasEntry {
  const char* name;
  const char* module;
  const char* description;
  int num_classes;
  // Only a view of the braces' backing array: it stays valid because the table's entries are
  // static objects initialised in place.
  std::initializer_list<int> input_shape;
};

// Used for listing only: keras_load takes its module path from source_params and does not require
// it to appear here.
const KerasEntry kKerasDatasets[] = {
    {"mnist", "tensorflow.keras.datasets.mnist", "MNIST handwritten digits (60k train, 10k test, 28x28 grayscale)",
     10, {28, 28}},
    {"fashion_mnist", "tensorflow.keras.datasets.fashion_mnist",
     "Fashion MNIST clothing items (60k train, 10k test, 28x28 grayscale)", 10, {28, 28}},
    {"cifar10", "tensorflow.keras.datasets.cifar10", "CIFAR-10 images (50k train, 10k test, 32x32 RGB)", 10,
     {32, 32, 3}},
    {"cifar100", "tensorflow.keras.datasets.cifar100",
     "CIFAR-100 images (50k train, 10k test, 32x32 RGB, 100 classes)", 100, {32, 32, 3}},
};

py::dict keras_table() {
  py::dict table;
  for (const KerasEntry& e : kKerasDatasets) {
    py::dict entry;
    entry["module"] = e.module;
    entry["description"] = e.description;
    entry["num_classes"] = e.num_classes;
    // Collected in a list first because the length varies: (28, 28) for mnist, (32, 32, 3) for
    // cifar10.
    py::list shape;
    for (int axis : e.input_shape) shape.append(axis);
    entry["input_shape"] = py::tuple(shape);
    table[e.name] = entry;
  }
  return table;
}

constexpr const char* kNoKerasModule =
    "dataset_module required in source_params. Example: 'tensorflow.keras.datasets.fashion_mnist'";
constexpr const char* kKerasImportFailed =
    "Failed to import {}. Make sure TensorFlow is installed: pip install tensorflow";
constexpr const char* kKerasModuleLoaded = "Loaded Keras dataset module: {}";
constexpr const char* kKerasShapes = "Loaded Keras dataset: train={}, test={}";
constexpr const char* kKerasFailed = "Failed to load Keras dataset: {}";

// Expects load_data() to give ((x_train, y_train), (x_test, y_test)). Without a split
// configuration those parts are kept and validation stays empty; with one, both parts are pooled
// and cut anew.
py::object keras_read(py::handle self, py::handle config, py::handle module, py::handle dataset_module) {
  std::vector<py::object> pairs = kv::unpack(module.attr("load_data")(), 2);
  std::vector<py::object> train = kv::unpack(pairs[0], 2), test = kv::unpack(pairs[1], 2);
  logger.info(kv::sformat(kKerasShapes, train[0].attr("shape"), test[0].attr("shape")));
  Six s{train[0], train[1], {}, {}, test[0], test[1]};
  py::object split = config.attr("split_config");
  py::object pooled_rows;
  if (!split.is_none() && kv::is_true(split)) {
    // Data and labels are joined in the same order, train then test, so row i still matches label
    // i. For MNIST, 60000 + 10000 rows give 70000.
    py::object x_all = kv::numpy().attr("concatenate")(py::make_tuple(train[0], test[0]), py::arg("axis") = 0);
    py::object y_all = kv::numpy().attr("concatenate")(py::make_tuple(train[1], test[1]), py::arg("axis") = 0);
    pooled_rows = py::int_(py::len(x_all));
    // Shuffling is requested because the pooled rows still lie in order, with all former test rows
    // at the end.
    s = Six::from(self.attr("_apply_split_config")(x_all, y_all, py::arg("split_config") = split,
                                                   py::arg("shuffle") = true));
  }
  py::dict metadata;
  metadata["source"] = "keras";
  metadata["module"] = dataset_module;
  // Validation data can exist only after the pooling branch, so pooled_rows is set whenever it is
  // chosen.
  metadata["original_train_size"] = present(s.x_val) ? pooled_rows : py::object(py::int_(py::len(s.x_train)));
  return new_dataset(config.attr("name"), s, metadata);
}

// The missing-parameter ValueError is raised outside both try blocks and so reaches the caller
// unwrapped; import failures and read failures are translated separately.
py::object keras_load(kv::Call& c) {
  py::object config = c["config"];
  py::object dataset_module = kv::get_or(config.attr("source_params"), "dataset_module");
  // An absent key gives a null object, which has to be ruled out before the truth test.
  if (!dataset_module || !kv::is_true(dataset_module)) kv::value_error(kNoKerasModule);
  py::object module;
  try {
    module = importlib.attr("import_module")(dataset_module);
  } catch (py::error_already_set& e) {
    // ImportError includes ModuleNotFoundError; errors of other types raised while the module runs
    // pass on unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    kv::raise_from(PyExc_ImportError, kv::sformat(kKerasImportFailed, dataset_module), e);
  }
  logger.info(kv::sformat(kKerasModuleLoaded, dataset_module));
  try {
    return keras_read(c.self(), config, module, dataset_module);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kKerasFailed, kv::error_text(e)), e);
  }
}

// Reads the table through self, so a subclass that overrides SUPPORTED_DATASETS changes the
// listing.
py::object keras_list(kv::Call& c) {
  py::list out;
  for (auto [name, entry] : kv::items(py::dict(c.self().attr("SUPPORTED_DATASETS")))) {
    py::dict item;
    item["name"] = name;
    item["source"] = "keras";
    // Copied into a new dict, so a caller that edits an item leaves the class's table alone.
    for (auto [key, value] : kv::items(py::reinterpret_borrow<py::dict>(entry))) item[key] = value;
    out.append(item);
  }
  return out;
}

}  // namespace

// SourceAdapter is looked up on the module here, so it must be bound before this runs.
void define_KerasSourceAdapter(kv::Module& mod) {
  mod.class_("KerasSourceAdapter")
      .base(mod.handle().attr("SourceAdapter"))
      .doc("Adapter for the built-in Keras dataset modules")
      .attr("SUPPORTED_DATASETS", keras_table())
      .def("load(self, config: DatasetConfig, cache_dir: str | None = None)", keras_load,
           "Load a Keras dataset by the module path under 'dataset_module' in source_params")
      .def("list_datasets(self)", keras_list, "List the well-known Keras datasets")
      .build();
}

}  // namespace korvid::data::loaders
