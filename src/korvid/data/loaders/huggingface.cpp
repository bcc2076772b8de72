// Datasets from the HuggingFace hub, through the datasets library.
#include <vector>

#include "loaders.h"

namespace korvid::data::loaders {
namespace {

// ---------------------------------------------------------------- HuggingFaceSourceAdapter

constexpr const char* kHfMissing = "HuggingFace datasets library is required. Install with: pip install datasets";
constexpr const char* kNoHfName =
    "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}";
constexpr const char* kHfLoading = "Loading HuggingFace dataset: {}";
constexpr const char* kHfLoaded = "HuggingFace dataset loaded. Available splits: {}";
constexpr const char* kHfFailed = "Failed to load HuggingFace dataset '{}': {}";

// A missing library or dataset name is reported before the try block and keeps its own error type.
// Ordinary Python errors after that point, including the ValueError for a missing train split,
// reach the caller as a RuntimeError that carries the original as its cause.
py::object hf_load(kv::Call& c) {
  if (!available(kHfFlag)) kv::import_error(kHfMissing);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object dataset_name = given(params, "dataset_name");
  if (!dataset_name) kv::value_error(kNoHfName);
  // An entry that was not given becomes None, which load_dataset takes as its default, so both
  // keywords can be passed unconditionally.
  py::object config_name = or_none(kv::get_or(params, "config_name"));
  py::object revision = or_none(kv::get_or(params, "revision"));
  try {
    logger.info(kv::sformat(kHfLoading, dataset_name));
    // remote dataset code is never enabled
    py::object hf_dataset = library("hf_load_dataset")(dataset_name, py::arg("name") = config_name,
                                                       py::arg("revision") = revision,
                                                       py::arg("cache_dir") = c["cache_dir"],
                                                       py::arg("trust_remote_code") = false);
    // No split is requested from the library, so it returns a mapping from split name to data.
    // These are the Hub's own names and go into the metadata unchanged, even if split_config later
    // divides the rows differently.
    py::list splits(hf_dataset.attr("keys")());
    logger.info(kv::sformat(kHfLoaded, splits));
    // Called through self, so an override in a Python subclass takes effect.
    Six s = Six::from(self.attr("_convert_hf_dataset_to_numpy")(hf_dataset, config));
    py::dict metadata;
    metadata["source"] = "huggingface";
    metadata["dataset_name"] = dataset_name;
    metadata["config_name"] = config_name;
    metadata["revision"] = revision;
    metadata["splits"] = splits;
    return new_dataset(config.attr("name"), s, metadata);
  } catch (py::error_already_set& e) {
    // Errors that do not count as ordinary are passed on as they are instead of being wrapped.
    if (!kv::is_ordinary_error(e)) throw;
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kHfFailed, dataset_name, kv::error_text(e)), e);
  }
}

constexpr const char* kNoHfTrain = "No 'train' split found in HuggingFace dataset";

// Reads the library's splits into up to six arrays, then divides them again if split_config asks
// for it and a split is missing. Column names are detected once and used for every split, so all
// splits must share them.
py::object hf_to_numpy(kv::Call& c) {
  py::object self = c.self(), hf_dataset = c["hf_dataset"], config = c["config"];
  std::vector<py::object> columns = kv::unpack(self.attr("_detect_columns")(hf_dataset), 2);
  py::object names = hf_dataset.attr("keys")();
  if (!kv::contains(names, py::str("train"))) kv::value_error(kNoHfTrain);
  py::object convert = self.attr("_convert_data_column");
  // (data, labels) of one split; the labels are converted first
  auto read = [&](const char* name, py::object& x, py::object& y) {
    py::object split = hf_dataset[py::str(name)];
    py::object data = split[columns[0]];
    py::object labels = split[columns[1]];
    // If both columns are faulty, this order makes the label error the one that is seen.
    y = kv::numpy().attr("array")(labels);
    x = convert(data);
  };
  Six s;
  read("train", s.x_train, s.y_train);
  // only these exact names: a split called "val" is the library's, not ours
  if (kv::contains(names, py::str("validation"))) read("validation", s.x_val, s.y_val);
  if (kv::contains(names, py::str("test"))) read("test", s.x_test, s.y_test);
  py::object split = config.attr("split_config");
  // split_config matters only while validation or test is missing; a dataset that brings both
  // keeps its own division. One missing split is enough to pool everything: 60000 training and
  // 10000 test rows without validation become 70000 rows that are shuffled and divided anew, so
  // the Hub's test rows can end up in training.
  if (!split.is_none() && kv::is_true(split) && (!present(s.x_val) || !present(s.x_test))) {
    py::list xs, ys;
    for (auto [x, y] : {std::pair{&s.x_train, &s.y_train}, std::pair{&s.x_val, &s.y_val},
                        std::pair{&s.x_test, &s.y_test}}) {
      // Absent splits are skipped in both lists at once, which keeps each data row at the same
      // position as its label after concatenation.
      if (!present(*x)) continue;
      xs.append(*x);
      ys.append(*y);
    }
    py::object concatenate = kv::numpy().attr("concatenate");
    // Joining along axis 0 needs samples of equal shape in all splits. The result replaces all six
    // parts, including those read from the Hub.
    s = Six::from(self.attr("_apply_split_config")(concatenate(xs, py::arg("axis") = 0),
                                                   concatenate(ys, py::arg("axis") = 0),
                                                   py::arg("split_config") = split, py::arg("shuffle") = true));
  }
  return s.tuple();
}

constexpr const char* kDataCandidates[] = {"image", "img", "pixel_values", "text", "sentence", "input"};
constexpr const char* kLabelCandidates[] = {"label", "labels", "target", "class", "category"};
constexpr const char* kDetectedColumns = "Detected columns: data='{}', label='{}'";

// The order of the candidates decides, not that of the columns: for columns "text" and "image" the
// answer is "image". An empty object means no match, and the caller tests for that.
template <size_t N>
py::object first_candidate(py::handle columns, const char* const (&candidates)[N]) {
  for (const char* name : candidates)
    if (kv::contains(columns, py::str(name))) return py::str(name);
  return {};
}

template <size_t N>
bool is_candidate(py::handle column, const char* const (&candidates)[N]) {
  for (const char* name : candidates)
    if (kv::equal(column, py::str(name))) return true;
  return false;
}

// Only the first split's columns are looked at.
py::object hf_detect_columns(kv::Call& c) {
  // Prefers known names and falls back on position. Columns "audio" and "digit" match no
  // candidate, so the data column is "audio", the first that is not a label name, and the label
  // column is "digit", the last.
  py::list names(c["hf_dataset"].attr("keys")());
  py::object first = names.attr("__getitem__")(0);  // the host's IndexError when there is no split
  py::list columns(c["hf_dataset"][first].attr("column_names"));
  py::object data = first_candidate(columns, kDataCandidates);
  if (!data)
    for (py::handle column : kv::each(columns))
      if (!is_candidate(column, kLabelCandidates)) {
        // The loop's handle only borrows from the list; taking a reference of its own lets data
        // outlive the loop.
        data = py::reinterpret_borrow<py::object>(column);
        break;
      }
  py::object label = first_candidate(columns, kLabelCandidates);
  // Python's negative index picks the last column, and raises IndexError if there are no columns.
  if (!label) label = columns.attr("__getitem__")(-1);
  // Data are still empty here only if every column has a label name; None then takes their place
  // in the log and the result.
  data = or_none(data);
  logger.info(kv::sformat(kDetectedColumns, data, label));
  return py::make_tuple(data, label);
}

constexpr const char* kColumnFallback = "Failed to convert data column to numpy: {}";

// Tries the cheapest form first: an existing array is returned without a copy, images are stacked,
// and other values go to numpy, with an object array as the last resort.
py::object hf_convert_column(kv::Call& c) {
  py::object column = c["data_col"];
  if (py::isinstance(column, ndarray)) return column;
  // Only the first item is probed for the "mode" attribute that Pillow images have, and its answer
  // stands for the whole column. The length test comes first because an empty column has no item
  // 0.
  if (available(kPilFlag) && py::len(column) > 0 && kv::maybe_attr(column[py::int_(0)], "mode")) {
    // Pillow images, each in its own layout and element type; a stack of differing sizes fails
    py::list images;
    // Each image becomes its own array before stacking: 100 greyscale images of 28 x 28 pixels
    // give (100, 28, 28). This happens outside the try block below, so a failure is raised and not
    // turned into an object array.
    for (py::handle image : column) images.append(kv::numpy().attr("array")(image));
    return kv::numpy().attr("array")(images);
  }
  try {
    return kv::numpy().attr("array")(column);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kColumnFallback, kv::error_text(e)));
  }
  // Reached after a logged failure, for example with rows of unequal length. Each element is then
  // kept as a Python object; if this fails as well, the error goes to the caller.
  return kv::numpy().attr("array")(column, py::arg("dtype") = "object");
}

// The pointers refer to string literals in the constant table below, so nothing has to be freed.
struct HubEntry {
  const char* name;
  const char* description;
  const char* task;
};

constexpr HubEntry kHubDatasets[] = {
    {"fashion_mnist", "Fashion MNIST - 70K fashion product images", "image-classification"},
    {"mnist", "MNIST - Handwritten digits dataset", "image-classification"},
    {"cifar10", "CIFAR-10 - 60K 32x32 color images in 10 classes", "image-classification"},
    {"cifar100", "CIFAR-100 - 60K 32x32 color images in 100 classes", "image-classification"},
    {"imdb", "IMDB - Movie review sentiment dataset", "text-classification"},
    {"glue", "GLUE - General Language Understanding Evaluation", "text-classification"},
};

// Built anew on each call: the caller owns what it gets.
py::object hf_list(kv::Call&) {
  py::list out;
  for (const HubEntry& e : kHubDatasets) {
    py::dict item;
    item["name"] = e.name;
    item["description"] = e.description;
    // The table holds one task per dataset, but callers receive a list.
    py::list tasks;
    tasks.append(e.task);
    item["tasks"] = tasks;
    item["source"] = "huggingface";
    out.append(item);
  }
  return out;
}

}  // namespace

// SourceAdapter is looked up in the module at this moment, so it must be defined earlier. The
// underscored helpers are registered as methods because hf_load and hf_to_numpy call them by name
// on self; renaming one here means changing those calls too.
void define_HuggingFaceSourceAdapter(kv::Module& mod) {
  mod.class_("HuggingFaceSourceAdapter")
      .base(mod.handle().attr("SourceAdapter"))
      .doc("Adapter for datasets of the HuggingFace Hub, read through the datasets library")
      .def("load(self, config: DatasetConfig, cache_dir: str | None = None)", hf_load,
           "Load every split of the dataset named by 'dataset_name' in source_params")
      .def("_convert_hf_dataset_to_numpy(self, hf_dataset, config: DatasetConfig)", hf_to_numpy,
           "The six parts from the library's 'train', 'validation' and 'test' splits")
      .def("_detect_columns(self, hf_dataset)", hf_detect_columns,
           "(data column, label column) of the first split, found by their names")
      .def("_convert_data_column(self, data_col)", hf_convert_column,
           "One column as an array; Pillow images are stacked as they are")
      .def("list_datasets(self)", hf_list, "A few well-known Hub datasets (the Hub is not asked)")
      .build();
}

}  // namespace korvid::data::loaders
