// The process-wide registry of source adapters: the SourceAdapter interface with its shared split
// handling, DatasetLoader, and the registration of the built-in adapters.
#include <cstring>
#include <string>

#include "engine/parallel.h"
#include "loaders.h"

namespace korvid::data::loaders {
namespace {

// ---------------------------------------------------------------- SourceAdapter

constexpr Py_ssize_t kParallelGatherBytes = Py_ssize_t{1} << 16;

// rows[order] for a plain C-contiguous array of plain values, gathered on the engine's pool with
// the GIL released; anything else is indexed by numpy itself.
py::object take_rows(py::handle rows, py::handle order, const Py_ssize_t* index, Py_ssize_t n) {
  // The raw copy needs all of this: an exact ndarray, since a subclass may index in its own way;
  // no Python objects, whose reference counts memcpy would bypass; C order, so that row i starts
  // at i * row_bytes; and as many rows as indices, so that the output can take the input's shape.
  // The shape is checked before len(rows) because len of a zero-dimensional array raises.
  bool plain = Py_TYPE(rows.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()) && n > 0 &&
               !kv::is_true(rows.attr("dtype").attr("hasobject")) &&
               kv::is_true(rows.attr("flags").attr("c_contiguous")) && py::len(rows.attr("shape")) > 0 &&
               static_cast<Py_ssize_t>(py::len(rows)) == n;
  // the order was handed to host code before (another part's indexing), which may have written to it
  for (Py_ssize_t i = 0; plain && i < n; ++i) plain = index[i] >= 0 && index[i] < n;
  if (!plain) return rows[order];
  py::object out = kv::numpy().attr("empty")(rows.attr("shape"), py::arg("dtype") = rows.attr("dtype"));
  kv::ArrayView src(rows), dst(out, true);
  const char* from = static_cast<const char*>(src.data());
  char* to = static_cast<char*>(dst.data());
  // A float32 array of shape (1000, 28, 28) has 784000 elements, so 784 per row and 3136 bytes.
  size_t row_bytes = size_t(src.size() / n) * size_t(src.itemsize());
  if (row_bytes == 0) return out;
  // Declared after the views and the output so that it is destroyed first: the GIL is held again
  // before they are released. Until then the code may touch only raw pointers and integers.
  kv::release_gil nogil;
  engine::ParallelFor<kParallelGatherBytes>().Run(Py_ssize_t(row_bytes) * n, n, 1, [&](Py_ssize_t b, Py_ssize_t e) {
    for (Py_ssize_t i = b; i < e; ++i)
      std::memcpy(to + size_t(i) * row_bytes, from + size_t(index[i]) * row_bytes, row_bytes);
  });
  return out;
}

// Shuffles samples and labels together, then cuts them by position: training first, validation
// next, the rest for testing. Python's int truncates, so with 11 rows and ratios 0.8 and 0.2 the
// parts take int(8.8) = 8 and int(2.2) = 2 rows; val_end is 10, and one row goes to testing
// although the ratios add up to 1.
py::object apply_split_config(kv::Call& c) {
  py::object x = c["x_data"], y = c["y_data"];
  py::object split = c["split_config"];
  // None means no split at all: no length check, no shuffle, and everything is the training part.
  // An empty dict is not None and goes on to be cut.
  if (split.is_none()) return Six{x, y}.tuple();
  // a permutation of the data's rows would drop the extra labels without a word
  size_t rows = py::len(x), labels = py::len(y);
  if (rows != labels) kv::value_error(kv::sformat(kTrainLengths, rows, labels));
  if (c.flag("shuffle")) {
    Py_ssize_t n = py::len(x);
    // A generator of its own leaves numpy's global random state alone, and the same integer seed
    // and row count give the same order on each call.
    py::object order = kv::numpy().attr("random").attr("RandomState")(c["random_seed"]).attr("permutation")(n);
    // take_rows reads the order through a raw Py_ssize_t pointer, which needs intp elements
    // without gaps. The pointer leads into this array, so index and view must outlive both
    // gathers, and one order for both keeps each sample with its label.
    py::object index = kv::ascontiguousarray(order, "intp");
    kv::ArrayView view(index);
    const Py_ssize_t* idx = view.as<Py_ssize_t>();
    x = take_rows(x, index, idx, n);
    y = take_rows(y, index, idx, n);
  }
  py::int_ n(py::len(x));
  py::object to_int = builtins.attr("int");
  py::object train_ratio = param_or(split, "train", py::float_(0.7));
  py::object val_ratio = param_or(split, "val", py::float_(0.0));
  py::object train_size = to_int(n * train_ratio);
  py::object val_end = train_size + to_int(n * val_ratio);
  Six s;
  s.x_train = kv::slice(x, py::int_(0), train_size);
  s.y_train = kv::slice(y, py::int_(0), train_size);
  // A ratio of 0 leaves the validation members unset instead of setting them to empty slices, so a
  // caller can tell a missing part from an empty one.
  if (kv::compare(val_ratio, py::int_(0), Py_GT)) {
    s.x_val = kv::slice(x, train_size, val_end);
    s.y_val = kv::slice(y, train_size, val_end);
  }
  // No test ratio is read: testing gets what is left, and stays unset when the first two parts
  // already reach n.
  if (kv::compare(val_end, n, Py_LT)) {
    s.x_test = kv::slice(x, val_end, {});
    s.y_test = kv::slice(y, val_end, {});
  }
  return s.tuple();
}

constexpr const char* kLoadDoc =
    "Load dataset from source\n\n"
    "Args:\n    config: Dataset configuration\n    cache_dir: Optional cache directory\n\n"
    "Returns:\n    Loaded dataset";
constexpr const char* kListDoc = "List available datasets from this source";
constexpr const char* kSplitDoc =
    "Cut one pool of samples into training, validation and test parts\n\n"
    "Returns:\n    (x_train, y_train, x_val, y_val, x_test, y_test)";

// ---------------------------------------------------------------- DatasetLoader

constexpr const char* kRegistered = "Registered adapter for source: {}";
constexpr const char* kUnregistered = "Unregistered adapter for source: {}";
constexpr const char* kNoAdapterFor = "No adapter registered for source: {}";
constexpr const char* kNoAdapterList = "No adapter registered for source: {}. Available sources: {}";
constexpr const char* kLoading = "Loading dataset '{}' from source: {}";
constexpr const char* kLoaded = "Successfully loaded dataset: {}";
constexpr const char* kLoadFailed = "Failed to load dataset: {}";
constexpr const char* kLoadFailedFrom = "Failed to load dataset from {}: {}";
constexpr const char* kListFailed = "Failed to list datasets from {}: {}";

// The live dict, not a copy, so writes through it change the registry. It is a class attribute: a
// subclass that does not define its own _adapters shares this one.
py::object registry(kv::Call& c) { return c["cls"].attr("_adapters"); }

void register_adapter(kv::Call& c) {
  registry(c)[c["source"]] = c["adapter"];
  logger.info(kv::sformat(kRegistered, c["source"].attr("value")));
}

void unregister_adapter(kv::Call& c) {
  py::object adapters = registry(c);
  py::object source = c["source"];
  if (!kv::contains(adapters, source)) return;
  adapters.attr("pop")(source);
  logger.info(kv::sformat(kUnregistered, source.attr("value")));
}

py::object loader_load(kv::Call& c) {
  py::object adapters = registry(c);
  py::object config = c["config"];
  py::object source = config.attr("source");
  // Checked outside the try block, so an unregistered source reaches the caller as ValueError,
  // while an ordinary failure inside the adapter becomes RuntimeError.
  if (!kv::contains(adapters, source))
    kv::value_error(kv::sformat(kNoAdapterList, source, py::list(adapters)));
  py::object adapter = adapters[source];
  py::object value = source.attr("value");
  logger.info(kv::sformat(kLoading, config.attr("name"), value));
  py::object cache_dir = c["cache_dir"];
  if (cache_dir.is_none() || !kv::is_true(cache_dir)) cache_dir = config.attr("cache_dir");
  try {
    py::object dataset = adapter.attr("load")(config, cache_dir);
    logger.info(kv::sformat(kLoaded, py::str(dataset)));
    return dataset;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    std::string error = kv::error_text(e);
    logger.error(kv::sformat(kLoadFailed, error));
    // Callers see one error type whatever the adapter raised, with the adapter's error as its
    // cause: the ValueError backend_load raises for a missing dataset_id arrives here and leaves
    // as RuntimeError.
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kLoadFailedFrom, value, error), e);
  }
}

py::object list_available(kv::Call& c) {
  py::object adapters = registry(c);
  py::object source = c["source"];
  py::dict result;
  // A single named source lets its adapter's error through. When all sources are listed, a failing
  // one is logged and given an empty list, so the others are still listed.
  if (!source.is_none()) {
    if (!kv::contains(adapters, source)) kv::value_error(kv::sformat(kNoAdapterFor, source));
    result[source.attr("value")] = adapters[source].attr("list_datasets")();
    return result;
  }
  for (auto [registered, adapter] : kv::items(py::dict(adapters))) {
    py::object value = registered.attr("value");
    try {
      result[value] = adapter.attr("list_datasets")();
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kListFailed, value, kv::error_text(e)));
      result[value] = py::list();
    }
  }
  return result;
}

// ---------------------------------------------------------------- _register_default_adapters

void register_default_adapters(kv::Call&) {
  // Registers through the public classmethod, so built-in adapters replace earlier ones and are
  // logged like any other. The adapter classes are looked up on the module by name, so they must
  // all be defined before this runs.
  py::object registry = dataset_loader.attr("register_adapter");
  registry(dataset_source.attr("KERAS"), this_module.attr("KerasSourceAdapter")());
  registry(dataset_source.attr("HUGGINGFACE"), this_module.attr("HuggingFaceSourceAdapter")());
  registry(dataset_source.attr("BACKEND_API"), this_module.attr("BackendAPISourceAdapter")());
  registry(dataset_source.attr("LOCAL_FILES"), this_module.attr("LocalFilesSourceAdapter")());
}

}  // namespace

// Has to run before define_BackendAPISourceAdapter, which looks SourceAdapter up on the module as
// its base. A concrete adapter supplies both abstract methods and inherits the split handling.
void define_SourceAdapter(kv::Module& mod) {
  auto nothing = [](kv::Call&) {};
  mod.abstract_class("SourceAdapter")
      .doc("Base class for dataset source adapters")
      .def_abstract("load(self, config: DatasetConfig, cache_dir: str | None = None)", nothing, kLoadDoc)
      .def_abstract("list_datasets(self)", nothing, kListDoc)
      .def("_apply_split_config(self, x_data: np.ndarray, y_data: np.ndarray, split_config: dict | None = None, "
           "shuffle: bool = True, random_seed: int = 42)",
           apply_split_config, kSplitDoc)
      .build();
}

void define_DatasetLoader(kv::Module& mod) {
  dataset_loader =
      mod.class_("DatasetLoader")
          .doc("Loads datasets through the source adapter registered for each source (one registry per process)")
          .attr("_adapters", py::dict())
          .def_classmethod("register_adapter(cls, source: DatasetSource, adapter: SourceAdapter)", register_adapter,
                           "Register an adapter for a source, replacing any adapter already registered")
          .def_classmethod("unregister_adapter(cls, source: DatasetSource)", unregister_adapter,
                           "Remove the adapter of a source, if any")
          .def_classmethod("load(cls, config: DatasetConfig, cache_dir: str | None = None)", loader_load,
                           "Load a dataset through the adapter registered for its source")
          .def_classmethod("list_available_datasets(cls, source: DatasetSource | None = None)", list_available,
                           "List the datasets of one registered source, or of all of them")
          .def_classmethod("get_registered_sources(cls)",
                           [](kv::Call& c) -> py::object { return py::list(registry(c)); },
                           "The registered sources, in registration order")
          .build();
}

// As a module function it can be called again after adapters were removed: each call builds fresh
// adapter objects.
void define_register_default_adapters(kv::Module& mod) {
  mod.def("_register_default_adapters()", register_default_adapters, "Register the built-in source adapters");
}

}  // namespace korvid::data::loaders
