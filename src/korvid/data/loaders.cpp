// korvid.data.loaders: datasets for training. The dataset configuration and container with its
// archive and HDF5 files, the process-wide registry of source adapters, and the Keras,
// HuggingFace, dataset-service and local-file sources (NumPy, CSV, image directories, HDF5, Parquet).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/parallel.h"
#include "kv/kv.h"

// Load-time imports: no other Korvid module. The dataset-service source imports
// korvid.data.mirrowen (BackendAPIClient) at each call instead.

namespace {

// These handles stay empty until KV_MODULE fills them at import. The three class handles further
// down are filled by their define_ functions instead, so a function that uses one may run only
// after the matching define_ call.
kv::Kept numpy;
kv::Kept ndarray;       // numpy.ndarray
kv::Kept builtins;
kv::Kept os_path;       // os.path
kv::Kept importlib;
kv::Kept path_type;     // pathlib.Path
kv::Kept this_module;   // the flags and optional libraries are read here at each call, so tests can patch them
// Set by define_DatasetSource. config_post_init tests sources against it, and
// register_default_adapters reads its members.
kv::Kept dataset_source;  // DatasetSource
// new_dataset calls this class from the source adapters, so a dataset they build passes the same
// length checks in dataset_init as one built by a user.
kv::Kept dataset_cls;     // Dataset
kv::Kept dataset_loader;  // DatasetLoader
kv::Logger logger;

// Optional libraries: the flag each sets and the module attribute it binds.
constexpr const char* kHfFlag = "HF_AVAILABLE";
constexpr const char* kPandasFlag = "PANDAS_AVAILABLE";
constexpr const char* kH5pyFlag = "H5PY_AVAILABLE";
constexpr const char* kParquetFlag = "PARQUET_AVAILABLE";
constexpr const char* kPilFlag = "PIL_AVAILABLE";

// A flag is true only when optional_name both imported the package and found the wanted name.
// While it is false the paired attribute is None, so a loader checks the flag before it calls
// anything on library(...).
bool available(const char* flag) { return kv::is_true(this_module.attr(flag)); }
py::object library(const char* name) { return this_module.attr(name); }

// Absence has two forms here: a null handle for a part that was not filled in, and the host's None
// for a part that came back through a tuple. Testing only one of them would take the other for
// data.
bool present(const py::object& v) { return v && !v.is_none(); }
// Turns the null handle into None, which is needed before a part or parameter is passed to a
// Python call.
py::object or_none(py::object v) { return v ? v : py::object(py::none()); }

// A source parameter that counts as given only when it is true by the host's truth test.
py::object given(py::handle params, const char* key) {
  // A key stored with None, an empty string, an empty list or 0 gives the same null result as a
  // missing key. Callers can therefore write one test for "not supplied", but a meaningful 0
  // cannot be passed through here.
  py::object v = kv::get_or(params, key);
  return (v && kv::is_true(v)) ? v : py::object();
}

// params.get(key, default): a key that is present with None passes None on.
py::object param_or(py::handle params, const char* key, py::object fallback) {
  // Unlike given(), this keeps false values. A CSV "header" stored as None reaches pandas as None,
  // which means the file has no header row, while a missing "header" becomes the fallback 0.
  py::object v = kv::get_or(params, key);
  return v ? v : fallback;
}

// Loaders raise this themselves before they open a path, so the message says which kind of file
// was looked for. Through DatasetLoader.load it arrives as the cause of a RuntimeError.
void raise_file_not_found(std::string_view message) { kv::raise(PyExc_FileNotFoundError, message); }

bool path_exists(py::handle path) { return kv::is_true(os_path.attr("exists")(path)); }

// Runs body and closes the file handle afterwards, also when body fails.
template <class F>
auto closing(py::object handle, F&& body) {
  // The close after a successful body also stands inside the try. If that close raises, the
  // handler calls close once more, ignores a second failure and passes the first error on.
  try {
    // A void body needs its own branch because there is no result to hold in a variable.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      handle.attr("close")();
    } else {
      // The result is held while the handle is closed and is returned afterwards. A body must
      // therefore return values that do not need the open handle, which is why the HDF5 readers
      // copy the data out inside it.
      auto result = body();
      handle.attr("close")();
      return result;
    }
  } catch (py::error_already_set&) {
    try {
      handle.attr("close")();
    } catch (py::error_already_set&) {
      // the body's failure is the one worth reporting
    }
    throw;
  }
}

// The six parts of a split, in the order the container takes them.
struct Six {
  // A null member means the split is absent. After from() an absent split may be None instead, so
  // code that tests a member uses present().
  py::object x_train, y_train, x_val, y_val, x_test, y_test;

  Six() = default;
  Six(py::object x, py::object y) : x_train(std::move(x)), y_train(std::move(y)) {}
  Six(py::object xt, py::object yt, py::object xv, py::object yv, py::object xs, py::object ys)
      : x_train(std::move(xt)), y_train(std::move(yt)), x_val(std::move(xv)), y_val(std::move(yv)),
        x_test(std::move(xs)), y_test(std::move(ys)) {}

  // Takes the six-part tuple that _apply_split_config or _convert_hf_dataset_to_numpy returns.
  // Both are called through the Python object, so a subclass that overrides one must keep the
  // order x_train, y_train, x_val, y_val, x_test, y_test.
  static Six from(py::handle parts) {
    std::vector<py::object> p = kv::unpack(parts, 6);
    return {p[0], p[1], p[2], p[3], p[4], p[5]};
  }
  // The training pair is passed as it is, without or_none, so it must be set before this call. The
  // other four may be null and come out as None.
  py::tuple tuple() const {
    return py::make_tuple(x_train, y_train, or_none(x_val), or_none(y_val), or_none(x_test), or_none(y_test));
  }
};

// Null parts become None here, the training pair included. A missing validation or test part is
// accepted, but a None x_train raises in dataset_init, where its length is taken.
py::object new_dataset(py::handle name, const Six& s, py::object metadata) {
  return dataset_cls(name, or_none(s.x_train), or_none(s.y_train), or_none(s.x_val), or_none(s.y_val), or_none(s.x_test),
                     or_none(s.y_test), py::arg("metadata") = metadata);
}

// ---------------------------------------------------------------- DatasetSource

constexpr std::pair<const char*, const char*> kSources[] = {
    {"KERAS", "keras"}, {"HUGGINGFACE", "huggingface"}, {"BACKEND_API", "backend_api"}, {"LOCAL_FILES", "local_files"}};

// Has to run before a DatasetConfig is validated and before the default adapters are registered.
// The member values, such as "keras", appear in the log messages and are the keys of the
// dictionary that list_available returns.
void define_DatasetSource(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("DatasetSource");
  cls.doc("Supported dataset sources");
  for (auto [name, value] : kSources) cls.member(name, value);
  dataset_source = cls.build();
}

// ---------------------------------------------------------------- DatasetConfig

constexpr const char* kEmptyName = "Dataset name cannot be empty";
constexpr const char* kInvalidSource = "Invalid source type: {}";
constexpr const char* kBadRatios = "Split ratios must sum to 1.0, got {}";

// Checks the configuration as it is built. Changes made to its fields afterwards are not checked
// again by this function.
void config_post_init(kv::Call& c) {
  py::object self = c.self();
  py::object name = self.attr("name");
  if (name.is_none() || !kv::is_true(name)) kv::value_error(kEmptyName);
  py::object source = self.attr("source");
  if (!py::isinstance(source, dataset_source)) kv::value_error(kv::sformat(kInvalidSource, source));
  // An explicit None becomes an empty dict, because the adapters look up keys in source_params
  // without testing for None first.
  if (self.attr("source_params").is_none()) self.attr("source_params") = py::dict();
  py::object split = self.attr("split_config");
  // An empty split_config passes like None. The adapters treat it the same way and leave the data
  // uncut.
  if (!split.is_none() && kv::is_true(split)) {
    py::object total = py::int_(0);  // the host's sum, so the total prints as the host would
    for (py::handle ratio : split.attr("values")()) total = total + ratio;
    // Both bounds are inclusive, so 0.33 + 0.33 + 0.33 passes within rounding while {"train": 0.7,
    // "val": 0.2} is refused with a sum near 0.9. The values are summed whatever their keys are.
    // The comparisons are negated so that a NaN sum, for which both are false, is refused too.
    if (!kv::compare(total, py::float_(0.99), Py_GE) || !kv::compare(total, py::float_(1.01), Py_LE))
      kv::value_error(kv::sformat(kBadRatios, total));
  }
}

// source_params comes from a factory, so two configurations built without it do not share one
// dict. config_post_init runs as __post_init__, after the fields are set.
void define_DatasetConfig(kv::Module& mod) {
  mod.record("DatasetConfig")
      .doc("Configuration for dataset loading")
      .field("name", "str")
      .field("source", "DatasetSource")
      .field_factory("source_params", "Optional[Dict[str, Any]]", kv::factory::dict())
      .field("preprocessing", "Optional[Dict[str, Any]]", py::none())
      .field("split_config", "Optional[Dict[str, float]]", py::none())
      .field("cache_dir", "Optional[str]", py::none())
      .def("__post_init__(self)", config_post_init, "Validate configuration")
      .build();
}

// ---------------------------------------------------------------- Dataset

constexpr const char* kTrainLengths = "Training data and labels must have same length: {} vs {}";
constexpr const char* kValLengths = "Validation data and labels must have same length: {} vs {}";
constexpr const char* kTestLengths = "Test data and labels must have same length: {} vs {}";

// Stores the arrays as they were passed, without copying, so a later change to the caller's array
// shows in the dataset. The length checks come after the assignments; when one fails, the
// constructor raises and the caller gets no object.
void dataset_init(kv::Call& c) {
  py::object self = c.self();
  const char* arrays[] = {"x_train", "y_train", "x_val", "y_val", "x_test", "y_test"};
  self.attr("name") = c["name"];
  for (const char* a : arrays) self.attr(a) = c[a];
  py::object metadata = c["metadata"];
  // A non-empty metadata dict is kept as the same object the caller holds. None or an empty dict
  // is replaced by a new one.
  self.attr("metadata") = (!metadata.is_none() && kv::is_true(metadata)) ? metadata : py::dict();

  // Compares lengths along the first axis only; shapes beyond it are not looked at. Data of 100
  // rows with 99 labels raises with both numbers in the message.
  auto check = [](py::handle data, py::handle labels, const char* message) {
    size_t a = py::len(data), b = py::len(labels);
    if (a != b) kv::value_error(kv::sformat(message, a, b));
  };
  check(c["x_train"], c["y_train"], kTrainLengths);
  // Data without labels is allowed here, and so are labels without data. require_labels refuses
  // the first case when the dataset is saved.
  if (!c.is_none("x_val") && !c.is_none("y_val")) check(c["x_val"], c["y_val"], kValLengths);
  if (!c.is_none("x_test") && !c.is_none("y_test")) check(c["x_test"], c["y_test"], kTestLengths);
}

// Counts the rows of the data arrays and does not look at the labels. With 60000 training and
// 10000 test rows and no validation part, the result is 70000.
py::object num_samples(kv::Call& c) {
  py::object self = c.self();
  size_t n = py::len(self.attr("x_train"));
  for (const char* split : {"x_val", "x_test"}) {
    py::object x = self.attr(split);
    if (!x.is_none()) n += py::len(x);
  }
  return py::int_(n);
}

// Distinct integer labels without numpy's sort: a table or a bitmap over the value range when
// it is small, a sort of one native copy otherwise. The values are what np.unique would see.
template <class T>
Py_ssize_t distinct_integers(const std::vector<std::pair<const void*, Py_ssize_t>>& parts) {
  using U = std::make_unsigned_t<T>;
  // The element count decides below how much memory a table or bitmap may take in proportion to
  // the labels.
  size_t total = 0;
  for (auto [data, n] : parts) total += size_t(n);
  // Labels are mostly small non-negative class numbers: one pass over a small table for those,
  // given up at the first value outside it.
  {
    // Labels 0 to 4095 are handled by this first pass alone, without looking for the minimum and
    // maximum. The table is small enough to live on the stack.
    constexpr uint64_t cap = 4096;
    uint8_t seen[cap] = {};
    bool fits = true;
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      for (Py_ssize_t i = 0; i < n && fits; ++i) {
        // The mapping to the unsigned type is one to one, so the count holds for negative values
        // that do land in the table. For int8_t, -1 becomes 255 and marks its own slot; for
        // int16_t, -1 becomes 65535, which is outside, and the pass is given up.
        uint64_t k = uint64_t(U(p[i]));  // a negative value wraps far past the table
        if (k < cap) seen[k] = 1;
        else fits = false;
      }
    }
    // When no label was read at all, fits is still true and the count is 0, so empty arrays are
    // answered here.
    if (fits) return std::count(seen, seen + cap, uint8_t{1});
  }
  // Starting from the opposite ends of the type lets the first value set both bounds.
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
  for (auto [data, n] : parts) {
    const T* p = static_cast<const T*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
  }
  if (total == 0) return 0;
  // The difference is taken in the unsigned type so that it cannot overflow, and cast back because
  // small types are widened to int. For int16_t with lo = -5 and hi = 5000 it is 5000 - 65531
  // modulo 65536, which gives 5005.
  uint64_t range = uint64_t(U(U(hi) - U(lo)));
  constexpr uint64_t kTableValues = uint64_t{1} << 20;   // a 1 MB byte table at most
  constexpr uint64_t kBitmapValues = uint64_t{1} << 27;  // a 16 MB bitmap at most
  // The second condition keeps sparse labels from paying for a large table. For 1000 labels the
  // table serves a range up to 8000, the bitmap a range up to 64000, and a wider range goes to the
  // sort. The strict bound on range also ensures that range + 1 cannot wrap to 0.
  if (range < kTableValues && range <= 8 * uint64_t(total)) {
    // plain stores, no read of what was there: the usual case of a few classes
    std::vector<uint8_t> seen(range + 1, 0);
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      // Each value is shifted by lo, so the lowest label uses slot 0 and the highest uses slot
      // range, which is why the table has range + 1 entries.
      for (Py_ssize_t i = 0; i < n; ++i) seen[size_t(U(U(p[i]) - U(lo)))] = 1;
    }
    return std::count(seen.begin(), seen.end(), uint8_t{1});
  }
  if (range < kBitmapValues && range <= 64 * uint64_t(total)) {
    // One bit per possible value. An offset k lives in word k >> 6 at bit k & 63: k = 130 is bit 2
    // of word 2. The extra word covers the last, partly used group of 64.
    std::vector<uint64_t> seen(range / 64 + 1, 0);
    Py_ssize_t count = 0;
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        uint64_t k = uint64_t(U(U(p[i]) - U(lo)));
        uint64_t bit = uint64_t{1} << (k & 63);
        // Counts a value when its bit is still clear, before the next line sets it. Swapping the
        // two lines would leave the count at 0.
        count += (seen[k >> 6] & bit) == 0;
        seen[k >> 6] |= bit;
      }
    }
    return count;
  }
  // The labels are copied because sorting in place would reorder the caller's arrays.
  std::vector<T> all;
  all.reserve(total);
  for (auto [data, n] : parts) all.insert(all.end(), static_cast<const T*>(data), static_cast<const T*>(data) + n);
  std::sort(all.begin(), all.end());
  // After the sort equal values are neighbours. unique moves one of each run to the front, and the
  // distance to the end it returns is the count.
  return std::unique(all.begin(), all.end()) - all.begin();
}

// The native count when every label array is a plain contiguous numpy array of one integer
// (or bool) dtype that np.concatenate would join as it stands; -1 leaves the answer to numpy.
Py_ssize_t native_distinct(const std::vector<py::object>& labels) {
  // The list is not empty: num_classes puts y_train in first.
  py::object first = labels[0];
  // The type must be exactly ndarray. A subclass, such as a masked array, may give its elements
  // another meaning, so it goes to numpy.
  if (Py_TYPE(first.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return -1;
  py::object dtype = first.attr("dtype");
  std::string kind = kv::str(dtype.attr("kind"));
  // Raw memory is read as native integers below, so an array in the other byte order would give
  // wrong values and is left to numpy.
  if ((kind != "i" && kind != "u" && kind != "b") || !kv::is_true(dtype.attr("isnative"))) return -1;
  py::object trailing = kv::slice(first.attr("shape"), py::int_(1), {});
  for (const py::object& y : labels) {
    // One dtype for the whole list is required because a single element type is chosen for the
    // count; mixed integer types are promoted by np.concatenate instead.
    if (Py_TYPE(y.ptr()) != Py_TYPE(first.ptr()) || !kv::equal(y.attr("dtype"), dtype)) return -1;
    // np.concatenate refuses 0-d arrays and differing trailing axes: leave those to it
    if (labels.size() > 1 && (py::len(y.attr("shape")) == 0 ||
                              !kv::equal(kv::slice(y.attr("shape"), py::int_(1), {}), trailing)))
      return -1;
  }
  // The views keep the array memory reachable while parts holds bare pointers into it, so they
  // must outlive the counting.
  std::vector<std::unique_ptr<kv::ArrayView>> views;
  std::vector<std::pair<const void*, Py_ssize_t>> parts;
  for (const py::object& y : labels) {
    views.push_back(std::make_unique<kv::ArrayView>(y));
    if (!views.back()->contiguous()) return -1;
    // The size is the element count over all axes, which matches np.unique flattening its input.
    // Integer one-hot labels of shape (100, 10) enter as 1000 elements and give 2 distinct values.
    parts.emplace_back(views.back()->data(), views.back()->size());
  }
  // Booleans take the unsigned path: they occupy one byte and are counted as 0 and 1.
  bool is_signed = kind == "i";
  Py_ssize_t itemsize = views[0]->itemsize();
  // From here on no Python object may be touched. As the last local declared, this guard is
  // destroyed first, so the GIL is held again when the views and Python objects above are
  // released.
  kv::release_gil nogil;
  switch (itemsize) {
    case 1: return is_signed ? distinct_integers<int8_t>(parts) : distinct_integers<uint8_t>(parts);
    case 2: return is_signed ? distinct_integers<int16_t>(parts) : distinct_integers<uint16_t>(parts);
    case 4: return is_signed ? distinct_integers<int32_t>(parts) : distinct_integers<uint32_t>(parts);
    case 8: return is_signed ? distinct_integers<int64_t>(parts) : distinct_integers<uint64_t>(parts);
    default: return -1;
  }
}

// Uses the native count when it applies and falls back to numpy when native_distinct answers -1,
// for example for float or string labels. Both paths look at the labels of the splits together, so
// a class found only in the test labels counts too.
py::object num_classes(kv::Call& c) {
  py::object self = c.self();
  std::vector<py::object> labels{self.attr("y_train")};
  for (const char* split : {"y_val", "y_test"}) {
    py::object y = self.attr(split);
    if (!y.is_none()) labels.push_back(y);
  }
  Py_ssize_t count = native_distinct(labels);
  if (count >= 0) return py::int_(count);
  py::object joined = labels[0];
  // A single label array goes to np.unique directly, which avoids a copy by concatenate.
  if (labels.size() > 1) {
    py::list all;
    for (const py::object& y : labels) all.append(y);
    joined = numpy.attr("concatenate")(all);
  }
  return py::int_(py::len(numpy.attr("unique")(joined)));
}

// Drops the first axis of the training data: (60000, 28, 28) gives (28, 28). One-dimensional data
// gives an empty tuple.
py::object input_shape(kv::Call& c) {
  return py::tuple(kv::slice(c.self().attr("x_train").attr("shape"), py::int_(1), {}));
}

// Multiplies the axes of input_shape, so (28, 28) gives 784. An empty shape leaves the starting
// value 1, meaning one value per sample. The product uses Python integers and does not overflow.
py::object num_features(kv::Call& c) {
  py::object product = py::int_(1);
  for (py::handle axis : c.self().attr("input_shape")) product = product * axis;
  return builtins.attr("int")(product);
}

constexpr const char* kNoValSplit = "Validation split not available";
constexpr const char* kNoTestSplit = "Test split not available";
constexpr const char* kInvalidSplit = "Invalid split: {}. Must be 'train', 'val', or 'test'";

// Raises for a split that is absent and for an unknown name. The presence test looks at the data
// only, so a split stored without labels is returned with None as its second part.
py::object get_split(kv::Call& c) {
  py::object self = c.self();
  std::string split = c.str("split");
  if (split == "train") return py::make_tuple(self.attr("x_train"), self.attr("y_train"));
  if (split == "val") {
    if (self.attr("x_val").is_none()) kv::value_error(kNoValSplit);
    return py::make_tuple(self.attr("x_val"), self.attr("y_val"));
  }
  if (split == "test") {
    if (self.attr("x_test").is_none()) kv::value_error(kNoTestSplit);
    return py::make_tuple(self.attr("x_test"), self.attr("y_test"));
  }
  kv::value_error(kv::sformat(kInvalidSplit, c["split"]));
}

// An unknown name gives False here, where get_split would raise. The training split counts as
// present without a look at it, since dataset_init requires it.
py::object has_split(kv::Call& c) {
  std::string split = c.str("split");
  if (split == "train") return py::bool_(true);
  if (split == "val") return py::bool_(!c.self().attr("x_val").is_none());
  if (split == "test") return py::bool_(!c.self().attr("x_test").is_none());
  return py::bool_(false);
}

constexpr const char* kUnsupportedSave = "Unsupported format: {}. Use 'npz' or 'hdf5'";
constexpr const char* kH5pyForFiles = "h5py is required for HDF5 format. Install with: pip install h5py";
constexpr const char* kValLabelsMissing = "Validation labels missing for validation data";
constexpr const char* kTestLabelsMissing = "Test labels missing for test data";
constexpr const char* kSaved = "Saved dataset to {}";

// The file entries in their order: a split is written when its data are present.
std::vector<std::pair<const char*, py::object>> file_entries(py::handle self) {
  // The training pair is listed without a test. The names used here are the keys that load_archive
  // and load_hdf5_file look up, so a change to one side must be made to the other.
  std::vector<std::pair<const char*, py::object>> entries{{"x_train", self.attr("x_train")},
                                                          {"y_train", self.attr("y_train")}};
  for (auto [x, y] : {std::pair{"x_val", "y_val"}, std::pair{"x_test", "y_test"}}) {
    py::object data = self.attr(x);
    if (data.is_none()) continue;
    entries.emplace_back(x, data);
    // The labels are added without a test for None, which is why dataset_save runs require_labels
    // first.
    entries.emplace_back(y, self.attr(y));
  }
  return entries;
}

// Neither file form can hold a split's data without its labels (the archive would hold a
// pickled None that loading refuses), so such a dataset is refused before anything is written.
void require_labels(py::handle self) {
  // Labels without data pass this check. file_entries then skips the pair, so such labels are not
  // written to the file.
  if (!self.attr("x_val").is_none() && self.attr("y_val").is_none()) kv::value_error(kValLabelsMissing);
  if (!self.attr("x_test").is_none() && self.attr("y_test").is_none()) kv::value_error(kTestLabelsMissing);
}

// Mode "w" replaces an existing file at that path. The metadata entries become attributes of the
// file's root, from which load_hdf5_file rebuilds the dict.
void save_hdf5(py::handle self, py::object path) {
  py::object file = library("h5py").attr("File")(path, "w");
  closing(file, [&] {
    for (auto& [name, array] : file_entries(self))
      file.attr("create_dataset")(name, py::arg("data") = array, py::arg("compression") = "gzip");
    py::object attrs = file.attr("attrs");
    for (auto [key, value] : py::dict(self.attr("metadata"))) attrs[key] = value;
  });
}

// The format, the labels and, for HDF5, the library are checked before a file is created, so a
// refused call leaves an existing file untouched. The dataset's name is not stored in either form;
// loading takes it from the file name.
void dataset_save(kv::Call& c) {
  py::object self = c.self();
  std::string format = c.str("format");
  if (format != "npz" && format != "hdf5") kv::value_error(kv::sformat(kUnsupportedSave, c["format"]));
  require_labels(self);
  if (format == "npz") {
    py::dict entries;
    for (auto& [name, array] : file_entries(self)) entries[name] = array;
    // The archive holds arrays only, and the metadata is not written. numpy appends ".npz" when
    // the path does not end with it, while the log message shows the path as it was given.
    numpy.attr("savez_compressed")(c["path"], **entries);
  } else {
    if (!available(kH5pyFlag)) kv::import_error(kH5pyForFiles);
    // The path is used as given, with no suffix added. dataset_load recognises HDF5 files by ".h5"
    // or ".hdf5", so a file saved under another ending is not accepted there.
    save_hdf5(self, c["path"]);
  }
  logger.info(kv::sformat(kSaved, c["path"]));
}

constexpr const char* kUnsupportedFile = "Unsupported file format: {}";
constexpr const char* kOptionalEntries[] = {"x_val", "y_val", "x_test", "y_test"};

// numpy opens an .npz lazily and reads an array when its key is indexed, so the entries are
// fetched before closing() shuts the archive. A missing x_train or y_train raises; a missing
// optional entry becomes None. No metadata is passed, so the new dataset starts with an empty
// dict.
py::object load_archive(py::handle cls, py::handle path, py::handle stem) {
  py::object archive = numpy.attr("load")(path);
  return closing(archive, [&] {
    py::dict kw;
    kw["x_train"] = archive[py::str("x_train")];
    kw["y_train"] = archive[py::str("y_train")];
    for (const char* entry : kOptionalEntries) {
      py::str key(entry);
      kw[key] = kv::contains(archive, key) ? py::object(archive[key]) : py::object(py::none());
    }
    return cls(stem, **kw);
  });
}

// Indexing with an empty tuple reads a whole HDF5 dataset into a numpy array. Without it the
// dataset object would hold handles that stop working once the file is closed. The attributes are
// copied into a plain dict for the same reason.
py::object load_hdf5_file(py::handle cls, py::handle path, py::handle stem) {
  py::object file = library("h5py").attr("File")(path, "r");
  return closing(file, [&] {
    py::object metadata = builtins.attr("dict")(file.attr("attrs"));
    py::dict kw;
    kw["x_train"] = file[py::str("x_train")][py::tuple()];
    kw["y_train"] = file[py::str("y_train")][py::tuple()];
    for (const char* entry : kOptionalEntries) {
      py::str key(entry);
      kw[key] = kv::contains(file, key) ? py::object(file[key][py::tuple()]) : py::object(py::none());
    }
    kw["metadata"] = metadata;
    return cls(stem, **kw);
  });
}

// The suffix alone chooses the reader, and the comparison is case sensitive, so "digits.NPZ" is
// refused. The stem becomes the dataset's name: "runs/mnist.npz" gives "mnist". Building through
// cls makes a subclass load as itself.
py::object dataset_load(kv::Call& c) {
  py::object path = c["path"];
  py::object parts = path_type(path);
  std::string suffix = kv::str(parts.attr("suffix"));
  py::object stem = parts.attr("stem");
  if (suffix == ".npz") return load_archive(c["cls"], path, stem);
  if (suffix == ".h5" || suffix == ".hdf5") {
    if (!available(kH5pyFlag)) kv::import_error(kH5pyForFiles);
    return load_hdf5_file(c["cls"], path, stem);
  }
  kv::value_error(kv::sformat(kUnsupportedFile, parts.attr("suffix")));
}

constexpr const char* kDatasetText = "Dataset(name='{}', samples={}, classes={}, input_shape={}, splits=({}))";

// Reads num_classes, so turning a dataset into text counts the distinct labels over the splits.
// loader_load does this for its log message on each successful load, so the cost is part of
// loading. The split part reads like "train=60000, test=10000".
py::object dataset_text(kv::Call& c) {
  py::object self = c.self();
  std::string splits = "train=" + std::to_string(py::len(self.attr("x_train")));
  for (auto [field, label] : {std::pair{"x_val", ", val="}, std::pair{"x_test", ", test="}}) {
    py::object x = self.attr(field);
    if (!x.is_none()) splits += label + std::to_string(py::len(x));
  }
  return py::str(kv::sformat(kDatasetText, self.attr("name"), self.attr("num_samples"), self.attr("num_classes"),
                             self.attr("input_shape"), splits));
}

// Stores the built class in dataset_cls for new_dataset. The same text function serves __repr__
// and __str__.
void define_Dataset(kv::Module& mod) {
  dataset_cls =
      mod.class_("Dataset")
          .doc("Container for dataset splits")
          .def("__init__(self, name: str, x_train: np.ndarray, y_train: np.ndarray, x_val=None, y_val=None, "
               "x_test=None, y_test=None, metadata: dict | None = None)",
               dataset_init)
          .property("num_samples", num_samples, {}, "Total number of samples across all splits")
          .property("num_classes", num_classes, {}, "Number of distinct label values over all splits")
          .property("input_shape", input_shape, {}, "Shape of one sample")
          .property("num_features", num_features, {}, "Number of values in one sample")
          .def("get_split(self, split: str)", get_split, "Get data and labels of one split ('train', 'val', 'test')")
          .def("has_split(self, split: str)", has_split, "Whether the split is available")
          .def("save(self, path: str, format: str = 'npz')", dataset_save,
               "Save the dataset as a compressed archive ('npz') or an HDF5 file ('hdf5')")
          .def_classmethod("load(cls, path: str)", dataset_load,
                           "Load a dataset from an .npz archive or an .h5/.hdf5 file")
          .def("__repr__(self)", dataset_text)
          .def("__str__(self)", dataset_text)
          .build();
}

// ---------------------------------------------------------------- SourceAdapter

constexpr Py_ssize_t kParallelGatherBytes = Py_ssize_t{1} << 16;

// rows[order] for a plain C-contiguous array of plain values, gathered on the engine's pool with
// the GIL released; anything else is indexed by numpy itself.
py::object take_rows(py::handle rows, py::handle order, const Py_ssize_t* index, Py_ssize_t n) {
  // memcpy is valid only for plain values: copying object references would bypass their reference
  // counts. The array must also be one C-ordered block, so that row i starts at i * row_bytes. The
  // length must equal n, since index holds positions for exactly n rows.
  bool plain = Py_TYPE(rows.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()) && n > 0 &&
               !kv::is_true(rows.attr("dtype").attr("hasobject")) &&
               kv::is_true(rows.attr("flags").attr("c_contiguous")) && py::len(rows.attr("shape")) > 0 &&
               static_cast<Py_ssize_t>(py::len(rows)) == n;
  // numpy checks the index range itself, so an array shorter than the order raises there instead
  // of being read past its end.
  if (!plain) return rows[order];
  py::object out = numpy.attr("empty")(rows.attr("shape"), py::arg("dtype") = rows.attr("dtype"));
  kv::ArrayView src(rows), dst(out, true);
  const char* from = static_cast<const char*>(src.data());
  char* to = static_cast<char*>(dst.data());
  // Elements per row times bytes per element: 60000 images of 28x28 uint8 give 784.
  size_t row_bytes = size_t(src.size() / n) * size_t(src.itemsize());
  // Rows without elements, such as shape (n, 0), need no copying, because out already has the
  // right shape and dtype.
  if (row_bytes == 0) return out;
  // The arrays and views are created before this point because that needs the GIL. The loop below
  // works on raw pointers alone.
  kv::release_gil nogil;
  // Each row i of the output is written once, from source row index[i], so ranges on different
  // threads do not write to the same memory. index must be a permutation of 0 to n - 1, because
  // the copy does not check bounds.
  engine::ParallelFor<kParallelGatherBytes>().Run(Py_ssize_t(row_bytes) * n, n, 1, [&](Py_ssize_t b, Py_ssize_t e) {
    for (Py_ssize_t i = b; i < e; ++i)
      std::memcpy(to + size_t(i) * row_bytes, from + size_t(index[i]) * row_bytes, row_bytes);
  });
  return out;
}

py::object apply_split_config(kv::Call& c) {
  py::object x = c["x_data"], y = c["y_data"];
  py::object split = c["split_config"];
  // None returns the data whole and unshuffled. An empty dict does not stop here: it is cut with
  // the default ratios 0.7 and 0.0, which is why the adapters test split_config for truth before
  // they call.
  if (split.is_none()) return Six{x, y}.tuple();
  if (c.flag("shuffle")) {
    Py_ssize_t n = py::len(x);
    // A private RandomState leaves numpy's global generator alone, and the same seed and length
    // give the same order each time. One order is used for both arrays, which keeps a sample with
    // its label.
    py::object order = numpy.attr("random").attr("RandomState")(c["random_seed"]).attr("permutation")(n);
    // Makes the order a contiguous block of pointer-sized integers, so that take_rows can read it
    // as Py_ssize_t. Both arrays must be reordered while view is alive, since idx points into it.
    py::object index = numpy.attr("ascontiguousarray")(order, py::arg("dtype") = numpy.attr("intp"));
    kv::ArrayView view(index);
    const Py_ssize_t* idx = view.as<Py_ssize_t>();
    x = take_rows(x, index, idx, n);
    y = take_rows(y, index, idx, n);
  }
  py::int_ n(py::len(x));
  py::object to_int = builtins.attr("int");
  py::object train_ratio = param_or(split, "train", py::float_(0.7));
  py::object val_ratio = param_or(split, "val", py::float_(0.0));
  // Both sizes are cut down to whole rows, and the test part takes what is left. With n = 101,
  // train 0.7 and val 0.2, they are 70 and 20, so val_end is 90 and 11 rows go to test. The "test"
  // ratio is not read.
  py::object train_size = to_int(n * train_ratio);
  py::object val_end = train_size + to_int(n * val_ratio);
  Six s;
  s.x_train = kv::slice(x, py::int_(0), train_size);
  s.y_train = kv::slice(y, py::int_(0), train_size);
  // The ratio decides, not the resulting size. With 3 rows and a ratio of 0.1 the size is 0, and
  // the validation part is an empty array and not None.
  if (kv::compare(val_ratio, py::int_(0), Py_GT)) {
    s.x_val = kv::slice(x, train_size, val_end);
    s.y_val = kv::slice(y, train_size, val_end);
  }
  // Rows lost to rounding also end up here. With n = 101, train 0.8 and val 0.2, the sizes are 80
  // and 20, val_end is 100, and one row forms a test part. When val_end reaches n, the test part
  // stays absent.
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

// Has to be built before the source adapters, which fetch it from the module as their base class.
// They call _apply_split_config through self, so a Python subclass can replace the way data is
// cut.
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

// Reads the dict from the class the method was called on. A subclass shares the registry of
// DatasetLoader unless it defines an _adapters of its own.
py::object registry(kv::Call& c) { return c["cls"].attr("_adapters"); }

// A second registration for a source replaces the adapter but keeps its place in the dict, so the
// order that get_registered_sources shows does not change.
void register_adapter(kv::Call& c) {
  registry(c)[c["source"]] = c["adapter"];
  logger.info(kv::sformat(kRegistered, c["source"].attr("value")));
}

void unregister_adapter(kv::Call& c) {
  py::object adapters = registry(c);
  py::object source = c["source"];
  // Removing a source that is not registered does nothing and logs nothing.
  if (!kv::contains(adapters, source)) return;
  adapters.attr("pop")(source);
  logger.info(kv::sformat(kUnregistered, source.attr("value")));
}

// Finds the adapter by config.source and hands it the configuration. An unregistered source is a
// plain ValueError that lists the registered ones. Failures inside the adapter are reported as
// RuntimeError, so a caller that wants to tell a missing file from a bad parameter has to look at
// the exception's cause.
py::object loader_load(kv::Call& c) {
  py::object adapters = registry(c);
  py::object config = c["config"];
  py::object source = config.attr("source");
  if (!kv::contains(adapters, source))
    kv::value_error(kv::sformat(kNoAdapterList, source, py::list(adapters)));
  py::object adapter = adapters[source];
  py::object value = source.attr("value");
  logger.info(kv::sformat(kLoading, config.attr("name"), value));
  py::object cache_dir = c["cache_dir"];
  // The argument wins over the configuration. An empty string counts as not given and falls back
  // to config.cache_dir like None.
  if (cache_dir.is_none() || !kv::is_true(cache_dir)) cache_dir = config.attr("cache_dir");
  try {
    py::object dataset = adapter.attr("load")(config, cache_dir);
    // This text is built inside the try, so an error while describing the dataset, for example in
    // counting its classes, is also reported as a failed load.
    logger.info(kv::sformat(kLoaded, py::str(dataset)));
    return dataset;
  } catch (py::error_already_set& e) {
    // Exceptions that is_ordinary_error does not accept pass through unchanged and are not logged
    // here.
    if (!kv::is_ordinary_error(e)) throw;
    std::string error = kv::error_text(e);
    logger.error(kv::sformat(kLoadFailed, error));
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kLoadFailedFrom, value, error), e);
  }
}

py::object list_available(kv::Call& c) {
  py::object adapters = registry(c);
  py::object source = c["source"];
  py::dict result;
  if (!source.is_none()) {
    if (!kv::contains(adapters, source)) kv::value_error(kv::sformat(kNoAdapterFor, source));
    // A request for one named source lets the adapter's error reach the caller. The loop below,
    // which asks the registered sources in turn, logs a failure and goes on with an empty list, so
    // one broken source does not hide the others.
    result[source.attr("value")] = adapters[source].attr("list_datasets")();
    return result;
  }
  for (auto [registered, adapter] : py::dict(adapters)) {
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

// _adapters is created once, as a class attribute, and then changed in place. The class is kept in
// dataset_loader because register_default_adapters needs it at the end of the import.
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

// ---------------------------------------------------------------- KerasSourceAdapter

struct KerasEntry {
  const char* name;
  const char* module;
  const char* description;
  int num_classes;
  std::initializer_list<int> input_shape;
};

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

// Builds the table used for listing. keras_load does not consult it, so a module path outside the
// table can be loaded as well.
py::dict keras_table() {
  py::dict table;
  for (const KerasEntry& e : kKerasDatasets) {
    py::dict entry;
    entry["module"] = e.module;
    entry["description"] = e.description;
    entry["num_classes"] = e.num_classes;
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

// Reads ((x_train, y_train), (x_test, y_test)) from the module's load_data. Without a split
// configuration these two parts are passed on and there is no validation part.
py::object keras_read(py::handle self, py::handle config, py::handle module, py::handle dataset_module) {
  std::vector<py::object> pairs = kv::unpack(module.attr("load_data")(), 2);
  std::vector<py::object> train = kv::unpack(pairs[0], 2), test = kv::unpack(pairs[1], 2);
  logger.info(kv::sformat(kKerasShapes, train[0].attr("shape"), test[0].attr("shape")));
  Six s{train[0], train[1], {}, {}, test[0], test[1]};
  py::object split = config.attr("split_config");
  py::object pooled_rows;
  // With a split configuration the library's own division is given up: both parts are joined,
  // shuffled and cut anew. For 60000 training and 10000 test rows the ratios apply to 70000, and
  // the new test part can contain rows from the original training part.
  if (!split.is_none() && kv::is_true(split)) {
    py::object x_all = numpy.attr("concatenate")(py::make_tuple(train[0], test[0]), py::arg("axis") = 0);
    py::object y_all = numpy.attr("concatenate")(py::make_tuple(train[1], test[1]), py::arg("axis") = 0);
    pooled_rows = py::int_(py::len(x_all));
    s = Six::from(self.attr("_apply_split_config")(x_all, y_all, py::arg("split_config") = split,
                                                   py::arg("shuffle") = true));
  }
  py::dict metadata;
  metadata["source"] = "keras";
  metadata["module"] = dataset_module;
  // Holds the pooled row count when the cut produced a validation part, otherwise the length of
  // the training part handed over. x_val can be present only after the pooling above, so
  // pooled_rows is set whenever it is used.
  metadata["original_train_size"] = present(s.x_val) ? pooled_rows : py::object(py::int_(py::len(s.x_train)));
  return new_dataset(config.attr("name"), s, metadata);
}

// The import and the reading are guarded separately: a module that cannot be imported gives an
// ImportError with an installation hint, and a later failure gives a RuntimeError.
py::object keras_load(kv::Call& c) {
  py::object config = c["config"];
  py::object dataset_module = kv::get_or(config.attr("source_params"), "dataset_module");
  if (!dataset_module || !kv::is_true(dataset_module)) kv::value_error(kNoKerasModule);
  py::object module;
  try {
    module = importlib.attr("import_module")(dataset_module);
  } catch (py::error_already_set& e) {
    // Only ImportError is reworded. Another exception raised while the module's own code runs goes
    // on unchanged.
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

py::object keras_list(kv::Call& c) {
  py::list out;
  for (auto [name, entry] : py::dict(c.self().attr("SUPPORTED_DATASETS"))) {
    py::dict item;
    item["name"] = name;
    item["source"] = "keras";
    // The entry's pairs are copied into the new item, so adding or replacing keys in a listed item
    // leaves the class's table as it was. The borrow does not check the type: the values of
    // SUPPORTED_DATASETS must be dicts.
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(entry)) item[key] = value;
    out.append(item);
  }
  return out;
}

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

// ---------------------------------------------------------------- HuggingFaceSourceAdapter

constexpr const char* kHfMissing = "HuggingFace datasets library is required. Install with: pip install datasets";
constexpr const char* kNoHfName =
    "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}";
constexpr const char* kHfLoading = "Loading HuggingFace dataset: {}";
constexpr const char* kHfLoaded = "HuggingFace dataset loaded. Available splits: {}";
constexpr const char* kHfFailed = "Failed to load HuggingFace dataset '{}': {}";

// The flag is tested first because hf_load_dataset is None without the library. A missing library
// or dataset name raises before the try and keeps its own type; what goes wrong later is wrapped
// in a RuntimeError that names the dataset.
py::object hf_load(kv::Call& c) {
  if (!available(kHfFlag)) kv::import_error(kHfMissing);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object dataset_name = given(params, "dataset_name");
  if (!dataset_name) kv::value_error(kNoHfName);
  py::object config_name = or_none(kv::get_or(params, "config_name"));
  py::object revision = or_none(kv::get_or(params, "revision"));
  try {
    logger.info(kv::sformat(kHfLoading, dataset_name));
    // remote dataset code is never enabled
    py::object hf_dataset = library("hf_load_dataset")(dataset_name, py::arg("name") = config_name,
                                                       py::arg("revision") = revision,
                                                       py::arg("cache_dir") = c["cache_dir"],
                                                       py::arg("trust_remote_code") = false);
    // No split is asked for, so the library returns a mapping from split names to tables, and its
    // keys are the names recorded in the metadata.
    py::list splits(hf_dataset.attr("keys")());
    logger.info(kv::sformat(kHfLoaded, splits));
    Six s = Six::from(self.attr("_convert_hf_dataset_to_numpy")(hf_dataset, config));
    py::dict metadata;
    metadata["source"] = "huggingface";
    metadata["dataset_name"] = dataset_name;
    metadata["config_name"] = config_name;
    metadata["revision"] = revision;
    metadata["splits"] = splits;
    return new_dataset(config.attr("name"), s, metadata);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kHfFailed, dataset_name, kv::error_text(e)), e);
  }
}

constexpr const char* kNoHfTrain = "No 'train' split found in HuggingFace dataset";

py::object hf_to_numpy(kv::Call& c) {
  py::object self = c.self(), hf_dataset = c["hf_dataset"], config = c["config"];
  // The column names are detected once and used for the splits read below, so those splits must
  // share the column names of the first one.
  std::vector<py::object> columns = kv::unpack(self.attr("_detect_columns")(hf_dataset), 2);
  py::object names = hf_dataset.attr("keys")();
  if (!kv::contains(names, py::str("train"))) kv::value_error(kNoHfTrain);
  py::object convert = self.attr("_convert_data_column");
  // (data, labels) of one split; the labels are converted first
  auto read = [&](const char* name, py::object& x, py::object& y) {
    py::object split = hf_dataset[py::str(name)];
    py::object data = split[columns[0]];
    py::object labels = split[columns[1]];
    y = numpy.attr("array")(labels);
    x = convert(data);
  };
  Six s;
  read("train", s.x_train, s.y_train);
  // only these exact names: a split called "val" is the library's, not ours
  if (kv::contains(names, py::str("validation"))) read("validation", s.x_val, s.y_val);
  if (kv::contains(names, py::str("test"))) read("test", s.x_test, s.y_test);
  py::object split = config.attr("split_config");
  // Splits of the library are kept when both validation and test exist, and the split
  // configuration then has no effect. If one is missing, the splits that were read are pooled and
  // cut anew: train and test of 60000 and 10000 rows become 70000. split_rule differs here, as it
  // cuts the training rows alone.
  if (!split.is_none() && kv::is_true(split) && (!present(s.x_val) || !present(s.x_test))) {
    py::list xs, ys;
    for (auto [x, y] : {std::pair{&s.x_train, &s.y_train}, std::pair{&s.x_val, &s.y_val},
                        std::pair{&s.x_test, &s.y_test}}) {
      // Data and labels are skipped or added together, so the two joined arrays stay aligned row
      // by row.
      if (!present(*x)) continue;
      xs.append(*x);
      ys.append(*y);
    }
    py::object concatenate = numpy.attr("concatenate");
    s = Six::from(self.attr("_apply_split_config")(concatenate(xs, py::arg("axis") = 0),
                                                   concatenate(ys, py::arg("axis") = 0),
                                                   py::arg("split_config") = split, py::arg("shuffle") = true));
  }
  return s.tuple();
}

constexpr const char* kDataCandidates[] = {"image", "img", "pixel_values", "text", "sentence", "input"};
constexpr const char* kLabelCandidates[] = {"label", "labels", "target", "class", "category"};
constexpr const char* kDetectedColumns = "Detected columns: data='{}', label='{}'";

template <size_t N>
py::object first_candidate(py::handle columns, const char* const (&candidates)[N]) {
  // The order of the candidates decides, not that of the columns: for the columns "text" and
  // "image" the result is "image". Without a match the result is null, and the caller chooses a
  // fallback.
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
  // Falls back on position when no known name matches. The columns "label" and "body" give "body"
  // as data, the first one that is not a label name. The columns "a" and "b" give "a" as data and
  // "b", the last one, as label.
  py::list names(c["hf_dataset"].attr("keys")());
  py::object first = names.attr("__getitem__")(0);  // the host's IndexError when there is no split
  py::list columns(c["hf_dataset"][first].attr("column_names"));
  py::object data = first_candidate(columns, kDataCandidates);
  if (!data)
    for (py::handle column : columns)
      if (!is_candidate(column, kLabelCandidates)) {
        data = py::reinterpret_borrow<py::object>(column);
        break;
      }
  py::object label = first_candidate(columns, kLabelCandidates);
  // With a single unknown column the same name is chosen for data and label. An empty column list
  // raises IndexError here.
  if (!label) label = columns.attr("__getitem__")(-1);
  data = or_none(data);
  logger.info(kv::sformat(kDetectedColumns, data, label));
  return py::make_tuple(data, label);
}

constexpr const char* kColumnFallback = "Failed to convert data column to numpy: {}";

// Tries the cheapest reading first: an array is returned as it is, images are converted one by
// one, and other values go to np.array in one call.
py::object hf_convert_column(kv::Call& c) {
  py::object column = c["data_col"];
  if (py::isinstance(column, ndarray)) return column;
  // Looks at the first element only and takes a "mode" attribute as the sign of a Pillow image.
  // The length test comes before it because an empty column has no first element.
  if (available(kPilFlag) && py::len(column) > 0 && kv::maybe_attr(column[py::int_(0)], "mode")) {
    // Pillow images, each in its own layout and element type; a stack of differing sizes fails
    py::list images;
    for (py::handle image : column) images.append(numpy.attr("array")(image));
    return numpy.attr("array")(images);
  }
  try {
    return numpy.attr("array")(column);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kColumnFallback, kv::error_text(e)));
  }
  // Reached when np.array refuses the values, for example lists of unequal length. An object array
  // keeps them as Python objects, one per row where their shapes differ.
  return numpy.attr("array")(column, py::arg("dtype") = "object");
}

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
    py::list tasks;
    tasks.append(e.task);
    item["tasks"] = tasks;
    item["source"] = "huggingface";
    out.append(item);
  }
  return out;
}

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

// ---------------------------------------------------------------- BackendAPISourceAdapter

constexpr const char* kClientModule = "korvid.data.mirrowen";
constexpr const char* kLocalService = "http://localhost:8000";
constexpr const char* kNoClientModule =
    "mirrowen module is required for BackendAPISourceAdapter. Ensure mirrowen is available in korvid.data/";

// `from korvid.data.mirrowen import BackendAPIClient`, at each call, so the loader imports
// whether or not the client can be loaded.
py::object client_class() {
  return kv::import_from(kClientModule, "BackendAPIClient",
                         "cannot import name 'BackendAPIClient' from '" + std::string(kClientModule) + "'");
}

constexpr const char* kNoDatasetId =
    "BackendAPISourceAdapter requires 'dataset_id' in source_params. Example: source_params={'dataset_id': "
    "'uuid-123', ...}";
constexpr const char* kClientCreated = "Created BackendAPIClient for {}";
constexpr const char* kFetching = "Fetching dataset metadata for {}";
constexpr const char* kDownloading = "Downloading {} split for dataset {}";
constexpr const char* kDownloadFailed = "Failed to download {} split: {}";
constexpr const char* kCutValidation = "No validation split found, applying split_config to training data";
constexpr const char* kBackendLoaded = "Successfully loaded dataset from backend: {}";

// The part a split name of the service fills; null for a name that is dropped.
std::pair<py::object*, py::object*> part_of(Six& s, py::handle split) {
  // The pointers lead into the caller's Six, so they are valid only while it lives. "val" and
  // "validation" fill the same part; if a service lists both, the one downloaded later stays.
  auto is = [&](const char* name) { return kv::equal(split, py::str(name)); };
  if (is("train")) return {&s.x_train, &s.y_train};
  if (is("val") || is("validation")) return {&s.x_val, &s.y_val};
  if (is("test")) return {&s.x_test, &s.y_test};
  return {nullptr, nullptr};
}

py::object backend_read(py::handle self, py::handle config, py::handle client, py::handle dataset_id) {
  logger.info(kv::sformat(kFetching, dataset_id));
  py::object info = client.attr("get_dataset")(dataset_id);
  py::object splits = info.attr("splits");
  // A service that names no splits is asked for "train" and "test".
  if (splits.is_none() || !kv::is_true(splits)) splits = py::make_tuple("train", "test");
  Six s;
  py::object download = client.attr("download_dataset_data");
  // one split at a time; a split that fails is left out with a warning
  for (py::handle split : splits) {
    try {
      logger.info(kv::sformat(kDownloading, split, dataset_id));
      std::vector<py::object> pair = kv::unpack(
          download(py::arg("dataset_id") = dataset_id, py::arg("split") = split, py::arg("format") = "numpy"), 2);
      // The pair is unpacked completely before a part is assigned, so a failed download cannot
      // leave data without labels. A split whose name is not known is dropped after its download.
      auto [x, y] = part_of(s, split);
      if (!x) continue;
      *x = pair[0];
      *y = pair[1];
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kDownloadFailed, split, kv::error_text(e)));
    }
  }
  py::object split_config = config.attr("split_config");
  // Only the training rows are cut, and only when no validation part arrived. With 1000 training
  // rows, train 0.8 and val 0.1, the parts are 800 and 100, and the remaining 100 become the test
  // part if none was downloaded.
  if (!present(s.x_val) && present(s.x_train) && !split_config.is_none() && kv::is_true(split_config)) {
    logger.info(kCutValidation);
    Six cut = Six::from(self.attr("_apply_split_config")(s.x_train, s.y_train, py::arg("split_config") = split_config));
    s.x_train = cut.x_train;
    s.y_train = cut.y_train;
    s.x_val = cut.x_val;
    s.y_val = cut.y_val;
    // a downloaded test split stays the test part; the rows cut off for testing are dropped
    if (!present(s.x_test)) {
      s.x_test = cut.x_test;
      s.y_test = cut.y_test;
    }
  }
  py::dict metadata;
  metadata["source"] = "backend_api";
  metadata["dataset_id"] = dataset_id;
  metadata["backend_source"] = info.attr("source");
  metadata["description"] = info.attr("description");
  metadata["backend_metadata"] = info.attr("metadata");
  py::object name = config.attr("name");
  if (!kv::is_true(name)) name = info.attr("name");
  // A failed validation or test download is tolerated, but without a training part None is passed
  // on and the length check in dataset_init raises.
  py::object dataset = new_dataset(name, s, metadata);
  logger.info(kv::sformat(kBackendLoaded, py::str(dataset)));
  return dataset;
}

// The client class is imported before the parameters are read, so the import must succeed even
// when the caller brings an api_client.
py::object backend_load(kv::Call& c) {
  py::object cls;
  try {
    cls = client_class();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    kv::raise_from(PyExc_ImportError, kNoClientModule, e);
  }
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object dataset_id = given(params, "dataset_id");
  if (!dataset_id) kv::value_error(kNoDatasetId);
  // a caller's client stays the caller's: used as it is and left open
  if (py::object client = given(params, "api_client")) return backend_read(self, config, client, dataset_id);
  // A base_url stored as None is passed on as None; the local address is used only when the key is
  // missing.
  py::object base_url = param_or(params, "base_url", py::str(kLocalService));
  py::object client = cls(py::arg("base_url") = base_url, py::arg("api_key") = or_none(kv::get_or(params, "api_key")),
                          py::arg("jwt_token") = or_none(kv::get_or(params, "jwt_token")));
  logger.info(kv::sformat(kClientCreated, base_url));
  // This client was created here, so it is closed here, also when reading fails.
  return closing(client, [&] { return backend_read(self, config, client, dataset_id); });
}

constexpr const char* kListFailedBackend = "Failed to list datasets from backend: {}";
constexpr const char* kListedBackend = "Listed {} datasets from backend";
constexpr const char* kListedFields[] = {"name", "id", "source", "description", "num_samples", "num_classes",
                                         "splits"};

// Never fails: the local service is asked without credentials, and any failure is an empty list.
py::object backend_list(kv::Call&) {
  // The class import stands inside the try as well, so a failed import is treated like a service
  // that does not answer. Unlike backend_load, this method has no configuration to take an address
  // from.
  try {
    py::object client = client_class()(py::arg("base_url") = kLocalService);
    return closing(client, [&] {
      py::list out;
      for (py::handle info : client.attr("list_datasets")()) {
        py::dict item;
        for (const char* field : kListedFields) item[field] = info.attr(field);
        out.append(item);
      }
      logger.info(kv::sformat(kListedBackend, py::len(out)));
      return py::object(out);
    });
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kListFailedBackend, kv::error_text(e)));
    return py::list();
  }
}

void define_BackendAPISourceAdapter(kv::Module& mod) {
  mod.class_("BackendAPISourceAdapter")
      .base(mod.handle().attr("SourceAdapter"))
      .doc("Adapter for datasets held by the dataset backend service, read through its REST client")
      .def("load(self, config: DatasetConfig, cache_dir: str | None = None)", backend_load,
           "Load the dataset named by 'dataset_id' in source_params, one split per download")
      .def("list_datasets(self)", backend_list, "The datasets of the service on this machine")
      .build();
}

// ---------------------------------------------------------------- LocalFilesSourceAdapter

constexpr const char* kFormats[] = {"numpy", "csv", "images", "hdf5", "parquet"};
// Parallel to kFormats: the reader at index i serves the format at index i. A new format needs an
// entry at the same place in both arrays, and the method must be defined on the class.
constexpr const char* kReaders[] = {"_load_numpy", "_load_csv", "_load_images", "_load_hdf5", "_load_parquet"};

constexpr const char* kNoFormat =
    "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: {}";
constexpr const char* kUnsupportedLocal = "Unsupported format: {}. Supported formats: {}";
constexpr const char* kLoadingLocal = "Loading dataset from local files (format: {})";
constexpr const char* kNoHandler = "Format handler not implemented: {}";

// Checks the format against SUPPORTED_FORMATS on the object, then finds its reader in the arrays
// above. The reader is called through self, so a subclass can override it.
py::object local_load(kv::Call& c) {
  py::object self = c.self(), config = c["config"];
  py::object formats = self.attr("SUPPORTED_FORMATS");
  py::object format = given(config.attr("source_params"), "format");
  if (!format) kv::value_error(kv::sformat(kNoFormat, formats));
  if (!kv::contains(formats, format)) kv::value_error(kv::sformat(kUnsupportedLocal, format, formats));
  logger.info(kv::sformat(kLoadingLocal, format));
  for (size_t i = 0; i < std::size(kFormats); ++i)
    if (kv::equal(format, py::str(kFormats[i]))) return self.attr(kReaders[i])(config);
  // Reached when a subclass or a caller has added a name to SUPPORTED_FORMATS that has no entry in
  // kFormats.
  kv::value_error(kv::sformat(kNoHandler, format));
}

// Splits given as files meet the split configuration: when validation or test files are
// missing, the training files alone are cut anew and whatever else was read is dropped.
Six split_rule(py::handle self, py::handle config, Six s) {
  // With 1000 training rows, a validation file of 200 rows, no test file, and ratios 0.8 and 0.1,
  // the result is 800, 100 and 100 rows from the training file, and the 200 are not used. shuffle
  // is not passed, so the defaults of _apply_split_config apply: shuffled with seed 42.
  py::object split = config.attr("split_config");
  if (split.is_none() || !kv::is_true(split) || (present(s.x_val) && present(s.x_test))) return s;
  return Six::from(self.attr("_apply_split_config")(s.x_train, s.y_train, py::arg("split_config") = split));
}

// Returns a new dict on each call, to which the loaders add their own keys.
py::dict local_metadata(const char* format) {
  py::dict metadata;
  metadata["source"] = "local_files";
  metadata["format"] = format;
  return metadata;
}

// The formats with one file per split (CSV, Parquet): the training file, then the validation and
// test files when given, each read by read(path) as (data, labels); then the split rule, and
// metadata naming the training file and the label column.
template <class Read>
py::object load_file_per_split(py::handle self, py::handle config, const char* format, py::handle train_file,
                               py::handle label_column, Read&& read) {
  py::object params = config.attr("source_params");
  Six s;
  std::vector<py::object> train = kv::unpack(read(train_file), 2);
  s.x_train = train[0];
  s.y_train = train[1];
  // An empty "val_file" or "test_file" counts as not given. The flag in the pair selects the
  // validation or the test half of the Six.
  for (auto [key, val] : {std::pair{"val_file", true}, std::pair{"test_file", false}}) {
    py::object file = given(params, key);
    if (!file) continue;
    std::vector<py::object> pair = kv::unpack(read(file), 2);
    (val ? s.x_val : s.x_test) = pair[0];
    (val ? s.y_val : s.y_test) = pair[1];
  }
  // The rule runs after the files are read, because it needs to know which parts exist. The
  // metadata below names the training file whether or not its rows were cut.
  s = split_rule(self, config, s);
  py::dict metadata = local_metadata(format);
  metadata["train_file"] = train_file;
  metadata["label_column"] = label_column;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kNumpyNeedsPaths =
    "NumPy format requires 'train_data' and 'train_labels' paths, or a single 'data_file' (.npz archive)";

py::object load_numpy(kv::Call& c) {
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  // "data_file" takes precedence: when it is given, "train_data" and the other path keys are not
  // read.
  if (py::object data_file = given(params, "data_file")) return self.attr("_load_numpy_archive")(config, data_file);
  py::object train_data = given(params, "train_data"), train_labels = given(params, "train_labels");
  if (!train_data || !train_labels) kv::value_error(kNumpyNeedsPaths);
  py::object read = self.attr("_load_npy_file");
  Six s{read(train_data), read(train_labels)};
  for (auto [data_key, labels_key, val] : {std::tuple{"val_data", "val_labels", true},
                                           std::tuple{"test_data", "test_labels", false}}) {
    py::object data = given(params, data_key), labels = given(params, labels_key);
    // A validation or test part needs both paths. With only one of them the pair is skipped
    // without a message, and a split configuration then treats that part as missing.
    if (!data || !labels) continue;
    py::object x = read(data);
    (val ? s.x_val : s.x_test) = x;
    (val ? s.y_val : s.y_test) = read(labels);
  }
  s = split_rule(self, config, s);
  py::dict metadata = local_metadata("numpy");
  metadata["train_data"] = train_data;
  metadata["train_labels"] = train_labels;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kArchiveNotFound = "Archive file not found: {}";
constexpr const char* kLoadingArchive = "Loading NumPy archive: {}";
constexpr const char* kArchiveKeys = "Archive must contain 'x_train' and 'y_train'. Found keys: {}";

// Reads the splits as the archive holds them. No split rule runs here, so split_config does not
// change the result.
py::object load_numpy_archive(kv::Call& c) {
  py::object path = c["archive_path"], config = c["config"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kArchiveNotFound, path));
  logger.info(kv::sformat(kLoadingArchive, path));
  py::object archive = numpy.attr("load")(path);
  // The entries are read inside closing() because numpy loads them from the archive only when they
  // are indexed. An optional entry that is missing stays null.
  Six s = closing(archive, [&] {
    py::object keys = py::list(archive.attr("files"));
    if (!kv::contains(keys, py::str("x_train")) || !kv::contains(keys, py::str("y_train")))
      kv::value_error(kv::sformat(kArchiveKeys, keys));
    auto entry = [&](const char* name) {
      py::str key(name);
      return kv::contains(keys, key) ? py::object(archive[key]) : py::object();
    };
    return Six{entry("x_train"), entry("y_train"), entry("x_val"), entry("y_val"), entry("x_test"), entry("y_test")};
  });
  py::dict metadata = local_metadata("numpy_archive");
  metadata["archive_path"] = path;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kFileNotFound = "File not found: {}";
constexpr const char* kLoadingFile = "Loading: {}";

py::object load_npy_file(kv::Call& c) {
  py::object path = c["file_path"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kFileNotFound, path));
  logger.debug(kv::sformat(kLoadingFile, path));
  return numpy.attr("load")(path);
}

constexpr const char* kPandasForCsv = "pandas is required for CSV loading. Install with: pip install pandas";
constexpr const char* kCsvNeedsKeys = "CSV format requires 'train_file' and 'label_column' in source_params";

py::object load_csv(kv::Call& c) {
  if (!available(kPandasFlag)) kv::import_error(kPandasForCsv);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  // The label column must be true by the truth test. In a file read with header None the columns
  // are numbered from 0, and the number 0 counts as not given, while 1 or 4 is accepted.
  py::object train_file = given(params, "train_file"), label_column = given(params, "label_column");
  if (!train_file || !label_column) kv::value_error(kCsvNeedsKeys);
  py::object sep = param_or(params, "sep", py::str(","));
  py::object header = param_or(params, "header", py::int_(0));
  py::object features = param_or(params, "feature_columns", py::none());
  // The lambda below passes the same separator, header and columns for each file, so the
  // validation and test files must have the layout of the training file.
  py::object read = self.attr("_load_csv_file");
  return load_file_per_split(self, config, "csv", train_file, label_column,
                             [&](py::handle file) { return read(file, label_column, features, sep, header); });
}

constexpr const char* kLabelNotFound = "Label column '{}' not found in {}. Available columns: {}";
constexpr const char* kFeaturesNotFound = "Feature columns not found: {}";

// (data, labels) of a frame: the label column, and the feature columns (all others by default).
py::object select_columns(py::handle frame, py::handle label_column, py::handle feature_columns, const char* where) {
  py::object columns = frame.attr("columns");
  if (!kv::contains(columns, label_column))
    kv::value_error(kv::sformat(kLabelNotFound, label_column, where, py::list(columns)));
  py::object labels = frame[label_column].attr("to_numpy")();
  py::list names;
  // By default the feature columns are those that do not equal the label, in file order: "a", "b"
  // and "y" with label "y" give "a" and "b". An empty list means the same as None.
  if (feature_columns.is_none() || py::len(feature_columns) == 0) {
    for (py::handle name : columns)
      if (!kv::equal(name, label_column)) names.append(name);
  } else {
    // The missing names are collected first, so one error reports them together.
    py::set missing;
    for (py::handle name : feature_columns)
      if (!kv::contains(columns, name)) missing.add(name);
    if (py::len(missing) > 0) kv::value_error(kv::sformat(kFeaturesNotFound, missing));
    // The caller's order becomes the order of the data's columns. The label column is not removed
    // if the caller lists it.
    names = py::list(py::reinterpret_borrow<py::object>(feature_columns));
  }
  // Selecting with a list gives a two-dimensional array even for one column. Columns of different
  // types are brought to one common dtype, which is object when text and numbers mix.
  py::object data = frame[names].attr("to_numpy")();
  return py::make_tuple(data, labels);
}

constexpr const char* kCsvNotFound = "CSV file not found: {}";
constexpr const char* kLoadingCsv = "Loading CSV: {}";

// Uses pandas without testing the flag, since load_csv has done so. A direct call needs pandas to
// be present.
py::object load_csv_file(kv::Call& c) {
  py::object path = c["file_path"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kCsvNotFound, path));
  logger.info(kv::sformat(kLoadingCsv, path));
  py::object frame = library("pd").attr("read_csv")(path, py::arg("sep") = c["sep"], py::arg("header") = c["header"]);
  return select_columns(frame, c["label_column"], c["feature_columns"], "CSV");
}

constexpr const char* kPilForImages = "PIL/Pillow is required for image loading. Install with: pip install pillow";
constexpr const char* kPandasForLabels =
    "pandas is required for reading labels file. Install with: pip install pandas";
constexpr const char* kImagesNeedKeys = "Images format requires 'image_dir' and 'labels_file' in source_params";
constexpr const char* kImageDirNotFound = "Image directory not found: {}";
constexpr const char* kLabelsNotFound = "Labels file not found: {}";
constexpr const char* kLoadingLabels = "Loading labels from: {}";
constexpr const char* kLabelsColumns = "Labels CSV must contain 'filename' and 'label' columns";
constexpr const char* kLoadingImages = "Loading images from: {}";
constexpr const char* kImageMissing = "Image not found: {}, skipping";
constexpr const char* kLoadedImages = "Loaded {} images";

// One image as an array: opened, converted to the colour mode, resized, and closed again.
py::object read_image(py::handle open, py::handle path, const std::string* mode, py::handle size) {
  // The pixels are copied into an array before the image is closed. A null mode keeps the image's
  // own mode, and a false size keeps its dimensions. Pillow takes the size as (width, height),
  // while the array is (height, width, ...): (64, 32) in RGB gives shape (32, 64, 3).
  py::object image = open(path);
  return closing(image, [&] {
    py::object shown = image;
    if (mode) shown = shown.attr("convert")(*mode);
    if (kv::is_true(size)) shown = shown.attr("resize")(size);
    return numpy.attr("array")(shown);
  });
}

// Reads the labels table first and opens one image per row. The table decides which images are
// loaded and in what order; other files in the directory are not looked at.
py::object load_images(kv::Call& c) {
  if (!available(kPilFlag)) kv::import_error(kPilForImages);
  if (!available(kPandasFlag)) kv::import_error(kPandasForLabels);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object image_dir = given(params, "image_dir"), labels_file = given(params, "labels_file");
  if (!image_dir || !labels_file) kv::value_error(kImagesNeedKeys);
  if (!path_exists(image_dir)) raise_file_not_found(kv::sformat(kImageDirNotFound, image_dir));
  if (!path_exists(labels_file)) raise_file_not_found(kv::sformat(kLabelsNotFound, labels_file));
  logger.info(kv::sformat(kLoadingLabels, labels_file));
  py::object table = library("pd").attr("read_csv")(labels_file);
  py::object columns = table.attr("columns");
  if (!kv::contains(columns, py::str("filename")) || !kv::contains(columns, py::str("label")))
    kv::value_error(kLabelsColumns);
  py::object image_size = param_or(params, "image_size", py::none());
  py::object color_mode = param_or(params, "color_mode", py::str("rgb"));
  std::string mode;
  // A colour mode other than these two, None included, leaves the string empty, and the images are
  // then read without conversion.
  if (kv::equal(color_mode, py::str("grayscale"))) mode = "L";
  else if (kv::equal(color_mode, py::str("rgb"))) mode = "RGB";
  logger.info(kv::sformat(kLoadingImages, image_dir));

  py::object open = library("Image").attr("open");
  py::object join = os_path.attr("join");
  py::list images, labels;
  py::object names = table[py::str("filename")].attr("tolist")();
  py::object values = table[py::str("label")].attr("tolist")();
  py::iterator value = py::iter(values);
  for (py::handle filename : names) {
    py::object label = py::reinterpret_borrow<py::object>(*value);
    // The iterator moves on before the file is tested. If it moved only after a successful read,
    // one missing image would shift the labels of the rows after it. Both lists come from the same
    // table, so they have the same length.
    ++value;
    py::object path = join(image_dir, filename);
    if (!path_exists(path)) {
      logger.warning(kv::sformat(kImageMissing, path));
      continue;
    }
    // Image and label are appended together, after the read succeeded, so the two lists stay the
    // same length. An image that exists but cannot be read ends the whole load; only a missing one
    // is skipped.
    images.append(read_image(open, path, mode.empty() ? nullptr : &mode, image_size));
    labels.append(label);
  }
  // Stacking into one numeric array needs images of equal shape, which image_size provides when
  // the files differ. Grayscale images give shape (n, height, width), RGB images (n, height,
  // width, 3).
  Six s{numpy.attr("array")(images), numpy.attr("array")(labels)};
  logger.info(kv::sformat(kLoadedImages, py::len(images)));
  // This format yields a single pool of samples, so a split configuration is applied directly,
  // with no validation or test files to consider.
  py::object split = config.attr("split_config");
  if (!split.is_none() && kv::is_true(split))
    s = Six::from(self.attr("_apply_split_config")(s.x_train, s.y_train, py::arg("split_config") = split));
  py::dict metadata = local_metadata("images");
  metadata["image_dir"] = image_dir;
  metadata["labels_file"] = labels_file;
  metadata["image_size"] = image_size;
  metadata["color_mode"] = color_mode;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kH5pyForLoading = "h5py is required for HDF5 loading. Install with: pip install h5py";
constexpr const char* kHdf5NeedsFile = "HDF5 format requires 'hdf5_file' in source_params";
constexpr const char* kHdf5NotFound = "HDF5 file not found: {}";
constexpr const char* kLoadingHdf5 = "Loading HDF5 file: {}";
constexpr const char* kHdf5Keys =
    "Training data keys not found in HDF5 file. Expected: '{}', '{}'. Available keys: {}";

py::object load_hdf5(kv::Call& c) {
  if (!available(kH5pyFlag)) kv::import_error(kH5pyForLoading);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object path = given(params, "hdf5_file");
  if (!path) kv::value_error(kHdf5NeedsFile);
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kHdf5NotFound, path));
  logger.info(kv::sformat(kLoadingHdf5, path));
  // A key name can be set in source_params, and its default matches the names Dataset.save writes,
  // so a file saved that way loads without extra parameters.
  auto key = [&](const char* name, const char* fallback) { return param_or(params, name, py::str(fallback)); };
  py::object file = library("h5py").attr("File")(path, "r");
  // Declared outside the body because the attributes must be copied while the file is open but are
  // needed after it is closed.
  py::object metadata;
  Six s = closing(file, [&] {
    py::object x_key = key("train_data_key", "x_train"), y_key = key("train_labels_key", "y_train");
    if (!kv::contains(file, x_key) || !kv::contains(file, y_key))
      kv::value_error(kv::sformat(kHdf5Keys, x_key, y_key, py::list(file.attr("keys")())));
    // The empty tuple reads the whole dataset into memory, so the arrays remain valid after the
    // file is closed.
    auto read = [&](py::handle k) { return py::object(file[k][py::tuple()]); };
    Six read_six{read(x_key), read(y_key)};
    for (auto [data_name, data_default, labels_name, labels_default, val] :
         {std::tuple{"val_data_key", "x_val", "val_labels_key", "y_val", true},
          std::tuple{"test_data_key", "x_test", "test_labels_key", "y_test", false}}) {
      py::object dk = key(data_name, data_default), lk = key(labels_name, labels_default);
      // A split with only data or only labels in the file is skipped without a message, and
      // split_rule then sees it as missing.
      if (!kv::contains(file, dk) || !kv::contains(file, lk)) continue;
      py::object x = read(dk);
      (val ? read_six.x_val : read_six.x_test) = x;
      (val ? read_six.y_val : read_six.y_test) = read(lk);
    }
    py::object attrs = file.attr("attrs");
    metadata = py::len(attrs) > 0 ? builtins.attr("dict")(attrs) : py::dict();
    return read_six;
  });
  s = split_rule(self, config, s);
  // Written after the file's attributes, so these three entries win. A file saved from a Keras
  // dataset carries source "keras", which becomes "local_files" here.
  metadata["source"] = "local_files";
  metadata["format"] = "hdf5";
  metadata["hdf5_file"] = path;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kPyarrowForParquet = "pyarrow is required for Parquet loading. Install with: pip install pyarrow";
constexpr const char* kParquetNeedsKeys = "Parquet format requires 'train_file' and 'label_column' in source_params";

// Works like load_csv without the separator and header, since a Parquet file carries its own
// column names. The flag is tested before "pq" is used by the file reader.
py::object load_parquet(kv::Call& c) {
  if (!available(kParquetFlag)) kv::import_error(kPyarrowForParquet);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object train_file = given(params, "train_file"), label_column = given(params, "label_column");
  if (!train_file || !label_column) kv::value_error(kParquetNeedsKeys);
  py::object features = param_or(params, "feature_columns", py::none());
  py::object read = self.attr("_load_parquet_file");
  return load_file_per_split(self, config, "parquet", train_file, label_column,
                             [&](py::handle file) { return read(file, label_column, features); });
}

constexpr const char* kParquetNotFound = "Parquet file not found: {}";
constexpr const char* kLoadingParquet = "Loading Parquet: {}";

py::object load_parquet_file(kv::Call& c) {
  py::object path = c["file_path"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kParquetNotFound, path));
  logger.info(kv::sformat(kLoadingParquet, path));
  // The table goes through a pandas frame so that select_columns can serve both CSV and Parquet.
  py::object frame = library("pq").attr("read_table")(path).attr("to_pandas")();
  return select_columns(frame, c["label_column"], c["feature_columns"], "Parquet file");
}

// SUPPORTED_FORMATS is filled from kFormats, so the list shown in the error messages and the
// dispatch in local_load start out the same.
void define_LocalFilesSourceAdapter(kv::Module& mod) {
  py::list formats;
  for (const char* f : kFormats) formats.append(f);
  mod.class_("LocalFilesSourceAdapter")
      .base(mod.handle().attr("SourceAdapter"))
      .doc("Adapter for datasets in local files (NumPy, CSV, image directories, HDF5, Parquet)")
      .attr("SUPPORTED_FORMATS", formats)
      .def("load(self, config: DatasetConfig, cache_dir: str | None = None)", local_load,
           "Load a dataset from the files named in source_params; 'format' chooses the reader")
      .def("_load_numpy(self, config: DatasetConfig)", load_numpy, "NumPy .npy files, or one .npz archive")
      .def("_load_numpy_archive(self, config: DatasetConfig, archive_path: str)", load_numpy_archive,
           "One .npz archive holding every split")
      .def("_load_npy_file(self, file_path: str)", load_npy_file, "One .npy file")
      .def("_load_csv(self, config: DatasetConfig)", load_csv, "CSV files, one per split")
      .def("_load_csv_file(self, file_path: str, label_column: str, feature_columns: list | None = None, "
           "sep: str = ',', header: int = 0)",
           load_csv_file, "One CSV file as (data, labels)")
      .def("_load_images(self, config: DatasetConfig)", load_images, "A directory of images with a labels CSV")
      .def("_load_hdf5(self, config: DatasetConfig)", load_hdf5, "One HDF5 file with the splits as datasets")
      .def("_load_parquet(self, config: DatasetConfig)", load_parquet, "Parquet files, one per split")
      .def("_load_parquet_file(self, file_path: str, label_column: str, feature_columns: list | None = None)",
           load_parquet_file, "One Parquet file as (data, labels)")
      .def("list_datasets(self)", [](kv::Call&) -> py::object { return py::list(); },
           "Local files can lie anywhere: nothing to list")
      .build();
}

// ---------------------------------------------------------------- _register_default_adapters

void register_default_adapters(kv::Call&) {
  // Calling this again installs new adapter objects and replaces custom ones registered for these
  // four sources. The classes are read from the module at call time, so a class patched there is
  // the one used.
  py::object registry = dataset_loader.attr("register_adapter");
  registry(dataset_source.attr("KERAS"), this_module.attr("KerasSourceAdapter")());
  registry(dataset_source.attr("HUGGINGFACE"), this_module.attr("HuggingFaceSourceAdapter")());
  registry(dataset_source.attr("BACKEND_API"), this_module.attr("BackendAPISourceAdapter")());
  registry(dataset_source.attr("LOCAL_FILES"), this_module.attr("LocalFilesSourceAdapter")());
}

void define_register_default_adapters(kv::Module& mod) {
  mod.def("_register_default_adapters()", register_default_adapters, "Register the built-in source adapters");
}

// `from package import name` inside a guard that catches only ImportError: the flag, and the
// name bound on the module (None when the import failed).
void optional_name(kv::Module& mod, const char* package, const char* name, const char* flag, const char* bind) {
  kv::OptionalModule lib = kv::optional_import(package);
  // Without a name the module itself is bound. With a name, a package that can be imported but
  // lacks it counts as unavailable: a "datasets" module without load_dataset leaves HF_AVAILABLE
  // false and hf_load_dataset None.
  py::object value = lib.available && name ? kv::maybe_attr(lib.module, name) : lib.module;
  bool ok = lib.available && value;
  mod.attr(flag, py::bool_(ok));
  mod.attr(bind, ok ? value : py::object(py::none()));
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Dataset loading: the dataset configuration and container, the registry of source adapters, and the "
          "Keras, HuggingFace, dataset-service and local-file sources.");
  // Set first because available() and library() read their values through this handle.
  this_module = mod.handle();
  builtins = kv::import("builtins");
  os_path = kv::import("os.path");
  importlib = kv::import("importlib");
  path_type = kv::import("pathlib").attr("Path");
  numpy = kv::import("numpy");
  // Needs numpy from the line above. The exact type tests in native_distinct and take_rows compare
  // against it.
  ndarray = numpy.attr("ndarray");
  mod.attr("np", numpy);
  // Each call sets a flag and a binding together, under the names that available() and library()
  // ask for. The import goes on when a package is missing, and the error comes when a loader needs
  // it.
  optional_name(mod, "datasets", "load_dataset", kHfFlag, "hf_load_dataset");
  optional_name(mod, "pandas", nullptr, kPandasFlag, "pd");
  optional_name(mod, "h5py", nullptr, kH5pyFlag, "h5py");
  optional_name(mod, "pyarrow.parquet", nullptr, kParquetFlag, "pq");
  optional_name(mod, "PIL.Image", nullptr, kPilFlag, "Image");
  // Assigned before the last step of the import, because register_adapter logs each registration.
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  // The order matters: the adapters look up SourceAdapter on the module as their base.
  define_DatasetSource(mod);
  define_DatasetConfig(mod);
  define_Dataset(mod);
  define_SourceAdapter(mod);
  define_DatasetLoader(mod);
  define_KerasSourceAdapter(mod);
  define_HuggingFaceSourceAdapter(mod);
  define_BackendAPISourceAdapter(mod);
  define_LocalFilesSourceAdapter(mod);
  define_register_default_adapters(mod);
  // Runs last because it needs the enum, the loader and the four adapter classes. After the import
  // the registry therefore holds the built-in sources without action by the user.
  this_module.attr("_register_default_adapters")();
}
