// The dataset's description and container: DatasetSource, DatasetConfig, and Dataset with its
// archive and HDF5 files.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "loaders.h"

namespace korvid::data::loaders {
namespace {

// ---------------------------------------------------------------- DatasetSource

constexpr std::pair<const char*, const char*> kSources[] = {
    {"KERAS", "keras"}, {"HUGGINGFACE", "huggingface"}, {"BACKEND_API", "backend_api"}, {"LOCAL_FILES", "local_files"}};

// ---------------------------------------------------------------- DatasetConfig

constexpr const char* kEmptyName = "Dataset name cannot be empty";
constexpr const char* kInvalidSource = "Invalid source type: {}";
constexpr const char* kBadRatios = "Split ratios must sum to 1.0, got {}";

// Runs after the record's fields are set and checks them in order: name, source, then split
// ratios, so the first bad one decides the error. The config itself is changed in one place only,
// where a source_params of None is replaced.
void config_post_init(kv::Call& c) {
  py::object self = c.self();
  py::object name = self.attr("name");
  if (name.is_none() || !kv::is_true(name)) kv::value_error(kEmptyName);
  py::object source = self.attr("source");
  // The value must be a member of the enum that define_DatasetSource stored in dataset_source; the
  // plain string "keras" is refused.
  if (!py::isinstance(source, dataset_source)) kv::value_error(kv::sformat(kInvalidSource, source));
  // The field's default is already a dict, but a caller can pass None explicitly. After this line
  // code such as hf_load can look keys up without testing for None.
  if (self.attr("source_params").is_none()) self.attr("source_params") = py::dict();
  py::object split = self.attr("split_config");
  // None and an empty dict both mean that no split is wanted, so neither reaches the sum, which
  // would be 0 and fail.
  if (!split.is_none() && kv::is_true(split)) {
    py::object total = py::int_(0);  // the host's sum, so the total prints as the host would
    for (py::handle ratio : split.attr("values")()) total = total + ratio;
    // Accepts 0.99 to 1.01 inclusive to allow for rounded ratios: 0.8 + 0.195 = 0.995 passes, 0.7
    // + 0.15 + 0.1 = 0.95 does not. Testing for "not inside" rather than "outside" also refuses a
    // NaN total, since every comparison with NaN is false.
    if (!kv::compare(total, py::float_(0.99), Py_GE) || !kv::compare(total, py::float_(1.01), Py_LE))
      kv::value_error(kv::sformat(kBadRatios, total));
  }
}

// ---------------------------------------------------------------- Dataset

constexpr const char* kValLengths = "Validation data and labels must have same length: {} vs {}";
constexpr const char* kTestLengths = "Test data and labels must have same length: {} vs {}";

// Stores the arguments first and checks lengths afterwards; a mismatch raises out of __init__, so
// the constructor call yields no dataset. The loaders go through here as well, which means arrays
// read from a file get the same checks.
void dataset_init(kv::Call& c) {
  py::object self = c.self();
  const char* arrays[] = {"x_train", "y_train", "x_val", "y_val", "x_test", "y_test"};
  self.attr("name") = c["name"];
  for (const char* a : arrays) self.attr(a) = c[a];
  py::object metadata = c["metadata"];
  // None and an empty mapping both become a new dict, so metadata is never None. A non-empty one
  // is stored as the same object, not a copy, and later changes by the caller show up here.
  self.attr("metadata") = (!metadata.is_none() && kv::is_true(metadata)) ? metadata : py::dict();

  // Compares len(), the size of the first axis: data of shape (100, 28, 28) needs 100 labels,
  // whatever shape each label has.
  auto check = [](py::handle data, py::handle labels, const char* message) {
    size_t a = py::len(data), b = py::len(labels);
    if (a != b) kv::value_error(kv::sformat(message, a, b));
  };
  check(c["x_train"], c["y_train"], kTrainLengths);
  // An optional split is checked only when both halves are there. Data without labels are accepted
  // in memory; require_labels turns them down when the dataset is saved.
  if (!c.is_none("x_val") && !c.is_none("y_val")) check(c["x_val"], c["y_val"], kValLengths);
  if (!c.is_none("x_test") && !c.is_none("y_test")) check(c["x_test"], c["y_test"], kTestLengths);
}

// Counts data rows, not labels: 100 training rows, 20 validation rows and no test split give 120.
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
  // The sum over all parts is used below to weigh the size of a table against the number of labels
  // it would serve.
  size_t total = 0;
  for (auto [data, n] : parts) total += size_t(n);
  // Labels are mostly small non-negative class numbers: one pass over a small table for those,
  // given up at the first value outside it.
  {
    constexpr uint64_t cap = 4096;
    uint8_t seen[cap] = {};
    bool fits = true;
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      for (Py_ssize_t i = 0; i < n && fits; ++i) {
        // The cast to the unsigned type is one-to-one, so distinct labels keep distinct slots. For
        // one-byte types every value lands below 256, negative ones included (-1 becomes 255), and
        // this pass always settles the count; for wider types a negative value exceeds the cap and
        // ends it.
        uint64_t k = uint64_t(U(p[i]));  // a negative value wraps far past the table
        if (k < cap) seen[k] = 1;
        else fits = false;
      }
    }
    // Each slot holds 0 or 1 however often its label occurs, so the number of ones is the number
    // of distinct labels: 3, 3, 7 gives 2.
    if (fits) return std::count(seen, seen + cap, uint8_t{1});
  }
  // Starting from the opposite extremes lets the first label replace both bounds.
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
  for (auto [data, n] : parts) {
    const T* p = static_cast<const T*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
  }
  if (total == 0) return 0;
  // Subtracting in the unsigned type avoids signed overflow when the labels span most of the type.
  // For int16_t with lo = -5 and hi = 10000 it computes 10000 - 65531, which wraps to 10005. The
  // outer cast matters for narrow types, whose arithmetic is promoted to int and would otherwise
  // stay negative.
  uint64_t range = uint64_t(U(U(hi) - U(lo)));
  constexpr uint64_t kTableValues = uint64_t{1} << 20;   // a 1 MB byte table at most
  constexpr uint64_t kBitmapValues = uint64_t{1} << 27;  // a 16 MB bitmap at most
  // The table must be small in itself and in proportion to the labels, or clearing and counting it
  // would cost more than it saves. With a range of 5000, 1000 labels qualify (5000 <= 8000), while
  // 500 do not (5000 > 4000) and move on to the bitmap.
  if (range < kTableValues && range <= 8 * uint64_t(total)) {
    // plain stores, no read of what was there: the usual case of a few classes
    std::vector<uint8_t> seen(range + 1, 0);
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) seen[size_t(U(U(p[i]) - U(lo)))] = 1;
    }
    return std::count(seen.begin(), seen.end(), uint8_t{1});
  }
  // One bit per value allows a sparser range than the byte table. The 500 labels with range 5000
  // pass here (5000 <= 32000) and need 5000 / 64 + 1 = 79 words.
  if (range < kBitmapValues && range <= 64 * uint64_t(total)) {
    std::vector<uint64_t> seen(range / 64 + 1, 0);
    Py_ssize_t count = 0;
    for (auto [data, n] : parts) {
      const T* p = static_cast<const T*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        // Offsets from lo run from 0 to range, so the index stays inside the vector. Offset 130 is
        // bit 2 of word 2.
        uint64_t k = uint64_t(U(U(p[i]) - U(lo)));
        uint64_t bit = uint64_t{1} << (k & 63);
        // Counts a label only while its bit is still clear, so this must come before the bit is
        // set; it also saves a final pass over the bitmap.
        count += (seen[k >> 6] & bit) == 0;
        seen[k >> 6] |= bit;
      }
    }
    return count;
  }
  // Wide, sparse labels end up here. Sorting needs a copy because the parts point into the
  // callers' arrays, which must not be reordered.
  std::vector<T> all;
  all.reserve(total);
  for (auto [data, n] : parts) all.insert(all.end(), static_cast<const T*>(data), static_cast<const T*>(data) + n);
  std::sort(all.begin(), all.end());
  return std::unique(all.begin(), all.end()) - all.begin();
}

// The native count when every label array is a plain contiguous numpy array of one integer
// (or bool) dtype that np.concatenate would join as it stands; -1 leaves the answer to numpy.
Py_ssize_t native_distinct(const std::vector<py::object>& labels) {
  // The list must not be empty; num_classes always puts y_train first. The first array sets the
  // dtype and trailing shape that the others have to match.
  py::object first = labels[0];
  // An exact type match, so subclasses of ndarray, which may give their elements another meaning,
  // are left to numpy.
  if (Py_TYPE(first.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return -1;
  py::object dtype = first.attr("dtype");
  std::string kind = kv::str(dtype.attr("kind"));
  // Values are read straight from memory as C++ integers, so arrays in foreign byte order cannot
  // be counted here. Floats, strings and objects go to numpy too.
  if ((kind != "i" && kind != "u" && kind != "b") || !kv::is_true(dtype.attr("isnative"))) return -1;
  py::object trailing = kv::slice(first.attr("shape"), py::int_(1), {});
  for (const py::object& y : labels) {
    if (Py_TYPE(y.ptr()) != Py_TYPE(first.ptr()) || !kv::equal(y.attr("dtype"), dtype)) return -1;
    // np.concatenate refuses 0-d arrays and differing trailing axes: leave those to it
    if (labels.size() > 1 && (py::len(y.attr("shape")) == 0 ||
                              !kv::equal(kv::slice(y.attr("shape"), py::int_(1), {}), trailing)))
      return -1;
  }
  // The views stay in this vector until the function returns, because parts holds only raw
  // pointers into their memory.
  std::vector<std::unique_ptr<kv::ArrayView>> views;
  std::vector<std::pair<const void*, Py_ssize_t>> parts;
  for (const py::object& y : labels) {
    views.push_back(std::make_unique<kv::ArrayView>(y));
    if (!views.back()->contiguous()) return -1;
    parts.emplace_back(views.back()->data(), views.back()->size());
  }
  bool is_signed = kind == "i";
  Py_ssize_t itemsize = views[0]->itemsize();
  // Everything that touches Python objects is done by now; the counting works on raw memory alone.
  // Being declared after views, this guard is destroyed before them, so the GIL is held again when
  // they are released.
  kv::release_gil nogil;
  // Item size and signedness together pick the C++ type. Bool arrays have kind "b" and are counted
  // as uint8_t.
  switch (itemsize) {
    case 1: return is_signed ? distinct_integers<int8_t>(parts) : distinct_integers<uint8_t>(parts);
    case 2: return is_signed ? distinct_integers<int16_t>(parts) : distinct_integers<uint16_t>(parts);
    case 4: return is_signed ? distinct_integers<int32_t>(parts) : distinct_integers<uint32_t>(parts);
    case 8: return is_signed ? distinct_integers<int64_t>(parts) : distinct_integers<uint64_t>(parts);
    default: return -1;
  }
}

// Counts distinct values over all present splits together, not per split: y_train of 0, 1, 2 and
// y_val of 2, 3 give 4. The scan runs on every call, as nothing is stored here.
py::object num_classes(kv::Call& c) {
  py::object self = c.self();
  std::vector<py::object> labels{self.attr("y_train")};
  for (const char* split : {"y_val", "y_test"}) {
    py::object y = self.attr(split);
    if (!y.is_none()) labels.push_back(y);
  }
  Py_ssize_t count = native_distinct(labels);
  // Zero is a real answer, for empty labels; only a negative count sends the work on to np.unique.
  if (count >= 0) return py::int_(count);
  py::object joined = labels[0];
  if (labels.size() > 1) {
    py::list all;
    for (const py::object& y : labels) all.append(y);
    joined = kv::numpy().attr("concatenate")(all);
  }
  return py::int_(py::len(kv::numpy().attr("unique")(joined)));
}

// Drops the sample axis of x_train: (60000, 28, 28) becomes (28, 28), and one-dimensional data
// give an empty tuple.
py::object input_shape(kv::Call& c) {
  return py::tuple(kv::slice(c.self().attr("x_train").attr("shape"), py::int_(1), {}));
}

// Multiplies the axes of input_shape: (28, 28) gives 784, and an empty shape gives 1. The product
// is built from Python integers and cannot overflow.
py::object num_features(kv::Call& c) {
  py::object product = py::int_(1);
  for (py::handle axis : c.self().attr("input_shape")) product = product * axis;
  return builtins.attr("int")(product);
}

constexpr const char* kNoValSplit = "Validation split not available";
constexpr const char* kNoTestSplit = "Test split not available";
constexpr const char* kInvalidSplit = "Invalid split: {}. Must be 'train', 'val', or 'test'";

// Whether a split exists is judged by its data alone, as in has_split; the labels are passed on as
// they are and may be None.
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

// Unlike get_split, an unknown name gives False instead of an error. The training split always
// counts as present.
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
  // These names are the keys in both file forms, and load_archive and load_hdf5_file look for the
  // same ones, so a rename has to be made in all three.
  std::vector<std::pair<const char*, py::object>> entries{{"x_train", self.attr("x_train")},
                                                          {"y_train", self.attr("y_train")}};
  for (auto [x, y] : {std::pair{"x_val", "y_val"}, std::pair{"x_test", "y_test"}}) {
    py::object data = self.attr(x);
    // Without data the split is left out whole, even if its labels are set.
    if (data.is_none()) continue;
    entries.emplace_back(x, data);
    entries.emplace_back(y, self.attr(y));
  }
  return entries;
}

// Neither file form can hold a split's data without its labels (the archive would hold a
// pickled None that loading refuses), so such a dataset is refused before anything is written.
void require_labels(py::handle self) {
  if (!self.attr("x_val").is_none() && self.attr("y_val").is_none()) kv::value_error(kValLabelsMissing);
  if (!self.attr("x_test").is_none() && self.attr("y_test").is_none()) kv::value_error(kTestLabelsMissing);
}

void save_hdf5(py::handle self, py::object path) {
  // Mode "w" empties an existing file at once, which is why dataset_save finishes its checks
  // before calling this.
  py::object file = library("h5py").attr("File")(path, "w");
  closing(file, [&] {
    for (auto& [name, array] : file_entries(self))
      file.attr("create_dataset")(name, py::arg("data") = array, py::arg("compression") = "gzip");
    py::object attrs = file.attr("attrs");
    // Metadata become attributes of the file's root, where load_hdf5_file picks them up; keys and
    // values must be of kinds that h5py can store as attributes.
    for (auto [key, value] : kv::items(py::dict(self.attr("metadata")))) attrs[key] = value;
  });
}

// Format, labels and the h5py check all come before the write, so a refused call leaves an
// existing file untouched. The format argument decides the form, not the path's suffix, whereas
// dataset_load goes by the suffix: an HDF5 file should be named .h5 or .hdf5 to be loadable there.
void dataset_save(kv::Call& c) {
  py::object self = c.self();
  std::string format = c.str("format");
  if (format != "npz" && format != "hdf5") kv::value_error(kv::sformat(kUnsupportedSave, c["format"]));
  require_labels(self);
  if (format == "npz") {
    py::dict entries;
    for (auto& [name, array] : file_entries(self)) entries[name] = array;
    // Only arrays go into the archive; the name and metadata are not written. Numpy appends ".npz"
    // to a path string that lacks it.
    kv::numpy().attr("savez_compressed")(c["path"], **entries);
  } else {
    if (!available(kH5pyFlag)) kv::import_error(kH5pyForFiles);
    save_hdf5(self, c["path"]);
  }
  logger.info(kv::sformat(kSaved, c["path"]));
}

constexpr const char* kUnsupportedFile = "Unsupported file format: {}";
constexpr const char* kOptionalEntries[] = {"x_val", "y_val", "x_test", "y_test"};

// Numpy reads an archive entry when it is indexed, so all entries are fetched before the archive
// is closed. The dataset takes its name from the file's stem, and its metadata start out empty.
py::object load_archive(py::handle cls, py::handle path, py::handle stem) {
  py::object archive = kv::numpy().attr("load")(path);
  return closing(archive, [&] {
    py::dict kw;
    kw["x_train"] = archive[py::str("x_train")];
    kw["y_train"] = archive[py::str("y_train")];
    for (const char* entry : kOptionalEntries) {
      py::str key(entry);
      // An absent entry becomes None, the constructor's sign for a missing split; x_train and
      // y_train above are required, and their absence raises.
      kw[key] = kv::contains(archive, key) ? py::object(archive[key]) : py::object(py::none());
    }
    return cls(stem, **kw);
  });
}

py::object load_hdf5_file(py::handle cls, py::handle path, py::handle stem) {
  py::object file = library("h5py").attr("File")(path, "r");
  return closing(file, [&] {
    // Copied into a plain dict because the attributes object cannot be read once the file is
    // closed.
    py::object metadata = builtins.attr("dict")(file.attr("attrs"));
    py::dict kw;
    // Indexing with an empty tuple reads the whole HDF5 dataset into memory; without it the result
    // would be a handle that dies with the file.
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

// Chooses the reader by the last suffix, compared case-sensitively, so ".NPZ" is refused.
// "runs/digits.npz" yields a dataset named "digits". The object is built through cls, so a
// subclass loads as itself.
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
constexpr const char* kTrainSplit = "train={}";
constexpr const char* kOtherSplit = ", {}={}";

// Serves both repr and str. It reads num_classes, so printing a large dataset scans its labels.
// With 100 training and 20 validation rows the splits part reads "train=100, val=20".
py::object dataset_text(kv::Call& c) {
  py::object self = c.self();
  std::string splits = kv::sformat(kTrainSplit, py::len(self.attr("x_train")));
  for (auto [field, label] : {std::pair{"x_val", "val"}, std::pair{"x_test", "test"}}) {
    py::object x = self.attr(field);
    if (!x.is_none()) splits += kv::sformat(kOtherSplit, label, py::len(x));
  }
  return kv::text(kv::sformat(kDatasetText, self.attr("name"), self.attr("num_samples"), self.attr("num_classes"),
                             self.attr("input_shape"), splits));
}

}  // namespace

// Sets dataset_source, which config_post_init tests against, so this has to run before the first
// DatasetConfig is created.
void define_DatasetSource(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("DatasetSource");
  cls.doc("Supported dataset sources");
  for (auto [name, value] : kSources) cls.member(name, value);
  dataset_source = cls.build();
}

// source_params has a factory so that each config gets its own dict; the other defaults are None
// and can be shared.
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

// The parameter names in these signature strings are the keys the functions read through c["..."],
// so a rename must be made in both places.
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

}  // namespace korvid::data::loaders
