// Datasets from local files: NumPy, CSV, image directories, HDF5 and Parquet.
#include <string>
#include <vector>

#include "loaders.h"

namespace korvid::data::loaders {
namespace {

// ---------------------------------------------------------------- LocalFilesSourceAdapter

constexpr const char* kFormats[] = {"numpy", "csv", "images", "hdf5", "parquet"};
// Parallel to kFormats: the same index pairs a format with its method, so "hdf5" at index 3 leads
// to "_load_hdf5". A new format needs an entry at the same position in both arrays and a matching
// .def below.
constexpr const char* kReaders[] = {"_load_numpy", "_load_csv", "_load_images", "_load_hdf5", "_load_parquet"};

constexpr const char* kNoFormat =
    "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: {}";
constexpr const char* kUnsupportedLocal = "Unsupported format: {}. Supported formats: {}";
constexpr const char* kLoadingLocal = "Loading dataset from local files (format: {})";
constexpr const char* kNoHandler = "Format handler not implemented: {}";

// Checks the format name and hands the whole config to that format's method, which builds the
// Dataset itself. The method is looked up on self, so a subclass can replace one reader without
// touching the dispatch.
py::object local_load(kv::Call& c) {
  py::object self = c.self(), config = c["config"];
  py::object formats = self.attr("SUPPORTED_FORMATS");
  // A missing key, None and an empty string all count as no format and get the same error.
  py::object format = given(config.attr("source_params"), "format");
  if (!format) kv::value_error(kv::sformat(kNoFormat, formats));
  if (!kv::contains(formats, format)) kv::value_error(kv::sformat(kUnsupportedLocal, format, formats));
  logger.info(kv::sformat(kLoadingLocal, format));
  for (size_t i = 0; i < std::size(kFormats); ++i)
    if (kv::equal(format, py::str(kFormats[i]))) return self.attr(kReaders[i])(config);
  // Reached only when SUPPORTED_FORMATS, which a subclass can extend, holds a name that kFormats
  // lacks.
  kv::value_error(kv::sformat(kNoHandler, format));
}

// Splits given as files meet the split configuration: when validation or test files are
// missing, the training files alone are cut anew and whatever else was read is dropped.
Six split_rule(py::handle self, py::handle config, Six s) {
  py::object split = config.attr("split_config");
  // Both validation and test data must be present to keep the files' own splits. With 1000
  // training rows, 200 validation rows and no test file, a split configuration cuts only the 1000
  // and the 200 are dropped.
  if (split.is_none() || !kv::is_true(split) || (present(s.x_val) && present(s.x_test))) return s;
  // Unlike the Keras source, this passes no shuffle argument and leaves that choice to the
  // method's default.
  return Six::from(self.attr("_apply_split_config")(s.x_train, s.y_train, py::arg("split_config") = split));
}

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
  // The caller has already checked train_file and label_column; only the optional files are looked
  // up here.
  py::object params = config.attr("source_params");
  Six s;
  std::vector<py::object> train = kv::unpack(read(train_file), 2);
  s.x_train = train[0];
  s.y_train = train[1];
  // The flag picks the target: true fills the validation pair, false the test pair.
  for (auto [key, val] : {std::pair{"val_file", true}, std::pair{"test_file", false}}) {
    py::object file = given(params, key);
    // A split without a file stays null, which split_rule reads as missing and new_dataset turns
    // into None.
    if (!file) continue;
    std::vector<py::object> pair = kv::unpack(read(file), 2);
    (val ? s.x_val : s.x_test) = pair[0];
    (val ? s.y_val : s.y_test) = pair[1];
  }
  // Has to follow the loop, because the rule depends on which splits were actually read.
  s = split_rule(self, config, s);
  py::dict metadata = local_metadata(format);
  metadata["train_file"] = train_file;
  metadata["label_column"] = label_column;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kNumpyNeedsPaths =
    "NumPy format requires 'train_data' and 'train_labels' paths, or a single 'data_file' (.npz archive)";

// Takes either one archive or separate .npy files for data and labels. Files are read through
// self's _load_npy_file, so an override of that method applies to each of them.
py::object load_numpy(kv::Call& c) {
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  // data_file wins: when it is given, the separate path parameters are not looked at.
  if (py::object data_file = given(params, "data_file")) return self.attr("_load_numpy_archive")(config, data_file);
  py::object train_data = given(params, "train_data"), train_labels = given(params, "train_labels");
  if (!train_data || !train_labels) kv::value_error(kNumpyNeedsPaths);
  py::object read = self.attr("_load_npy_file");
  // Braced initialisation evaluates left to right, so the data file is read, and its errors are
  // raised, before the labels file.
  Six s{read(train_data), read(train_labels)};
  for (auto [data_key, labels_key, val] : {std::tuple{"val_data", "val_labels", true},
                                           std::tuple{"test_data", "test_labels", false}}) {
    py::object data = given(params, data_key), labels = given(params, labels_key);
    // A split counts only with both paths. val_data without val_labels is passed over, and
    // split_rule then sees validation as missing.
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

// Loads all splits from one .npz file. x_train and y_train are required; the other four names are
// optional and each is looked up on its own.
py::object load_numpy_archive(kv::Call& c) {
  py::object path = c["archive_path"], config = c["config"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kArchiveNotFound, path));
  logger.info(kv::sformat(kLoadingArchive, path));
  py::object archive = kv::numpy().attr("load")(path);
  // np.load opens an .npz lazily and reads a member only when it is indexed, so the arrays must be
  // fetched before closing shuts the archive.
  Six s = closing(archive, [&] {
    py::object keys = py::list(archive.attr("files"));
    // Raised inside the closing body, so the archive is closed on this path too.
    if (!kv::contains(keys, py::str("x_train")) || !kv::contains(keys, py::str("y_train")))
      kv::value_error(kv::sformat(kArchiveKeys, keys));
    // Gives a null object for an absent name, where indexing the archive directly would raise
    // KeyError.
    auto entry = [&](const char* name) {
      py::str key(name);
      return kv::contains(keys, key) ? py::object(archive[key]) : py::object();
    };
    return Six{entry("x_train"), entry("y_train"), entry("x_val"), entry("y_val"), entry("x_test"), entry("y_test")};
  });
  // Recorded as "numpy_archive", although the format requested in source_params is "numpy"; this
  // tells the two NumPy layouts apart.
  py::dict metadata = local_metadata("numpy_archive");
  metadata["archive_path"] = path;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kFileNotFound = "File not found: {}";
constexpr const char* kLoadingFile = "Loading: {}";

// Checks for the file first, so that a missing path is reported with this loader's own message.
// Logs at debug level because one dataset can call it up to six times.
py::object load_npy_file(kv::Call& c) {
  py::object path = c["file_path"];
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kFileNotFound, path));
  logger.debug(kv::sformat(kLoadingFile, path));
  return kv::numpy().attr("load")(path);
}

constexpr const char* kPandasForCsv = "pandas is required for CSV loading. Install with: pip install pandas";
constexpr const char* kCsvNeedsKeys = "CSV format requires 'train_file' and 'label_column' in source_params";

// Gathers the options that all splits share and leaves the order of reading to
// load_file_per_split. Each file goes through _load_csv_file with the same label column, features,
// separator and header.
py::object load_csv(kv::Call& c) {
  // Tested before the parameters, so a missing pandas is reported even when the configuration is
  // incomplete too.
  if (!available(kPandasFlag)) kv::import_error(kPandasForCsv);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object train_file = given(params, "train_file"), label_column = given(params, "label_column");
  if (!train_file || !label_column) kv::value_error(kCsvNeedsKeys);
  py::object sep = param_or(params, "sep", py::str(","));
  // Uses param_or because false values carry meaning here: 0 names the first row as header, and an
  // explicit None tells pandas that there is no header row.
  py::object header = param_or(params, "header", py::int_(0));
  py::object features = param_or(params, "feature_columns", py::none());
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
  // None and an empty list both mean every column but the label: columns a, b, label with
  // label_column "label" give [a, b], in the file's own order. The None test must come first,
  // since None has no length.
  if (feature_columns.is_none() || py::len(feature_columns) == 0) {
    for (py::handle name : columns)
      if (!kv::equal(name, label_column)) names.append(name);
  } else {
    // Gathers all unknown names before failing, so that one error reports them together.
    py::set missing;
    for (py::handle name : feature_columns)
      if (!kv::contains(columns, name)) missing.add(name);
    if (py::len(missing) > 0) kv::value_error(kv::sformat(kFeaturesNotFound, missing));
    // An explicit list keeps the caller's order, which becomes the order of the data's columns.
    names = py::list(py::reinterpret_borrow<py::object>(feature_columns));
  }
  // Indexing with a list keeps two dimensions even for one feature: 100 rows give (100, 1), while
  // the labels, taken by a single name, have shape (100,). Columns of different types are brought
  // to one common dtype, which can be object.
  py::object data = frame[names].attr("to_numpy")();
  return py::make_tuple(data, labels);
}

constexpr const char* kCsvNotFound = "CSV file not found: {}";
constexpr const char* kLoadingCsv = "Loading CSV: {}";

// The label and feature checks run on every file, so a validation or test file that lacks a named
// column fails just as the training file would.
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
constexpr const char* kOutsideImageDir = "Image file name {!r} resolves outside image_dir {}";
constexpr const char* kLoadedImages = "Loaded {} images";

// One image as an array: opened, converted to the colour mode, resized, and closed again.
py::object read_image(py::handle open, py::handle path, const std::string* mode, py::handle size) {
  py::object image = open(path);
  // Pillow reads pixels lazily, so conversion, resizing and the copy into an array all have to
  // happen before the image is closed. convert and resize return new images, hence the separate
  // variable: closing still acts on the one that was opened.
  return closing(image, [&] {
    py::object shown = image;
    // A null mode keeps the image's own colour mode.
    if (mode) shown = shown.attr("convert")(*mode);
    // None or an empty size skips resizing. Pillow takes (width, height) while the array has rows
    // first, so a size of (64, 32) gives an RGB array of shape (32, 64, 3).
    if (kv::is_true(size)) shown = shown.attr("resize")(size);
    return kv::numpy().attr("array")(shown);
  });
}

// The labels CSV decides what is loaded: its rows set the order of the samples, and images in the
// directory that it does not name are ignored.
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
  // Any other value leaves mode empty, and read_image then converts nothing.
  if (kv::equal(color_mode, "grayscale")) mode = "L";
  else if (kv::equal(color_mode, "rgb")) mode = "RGB";
  logger.info(kv::sformat(kLoadingImages, image_dir));

  py::object open = library("Image").attr("open");
  py::object join = os_path.attr("join"), realpath = os_path.attr("realpath");
  // Resolved once, so that the comparison in the loop also holds when image_dir is relative or a
  // symbolic link; commonpath raises an error when absolute and relative paths are mixed.
  py::object root = realpath(image_dir);
  py::list images, labels;
  py::object names = table[py::str("filename")].attr("tolist")();
  py::object values = table[py::str("label")].attr("tolist")();
  // Walks in step with the names; both lists come from the same table and so have equal length.
  py::iterator value = py::iter(values);
  for (py::handle filename : names) {
    // Takes its own reference before the iterator moves on. The step comes ahead of the skip
    // below, so a missing file cannot shift later labels: for a, b, c with b missing, the kept
    // labels are those of a and c.
    py::object label = py::reinterpret_borrow<py::object>(*value);
    ++value;
    py::object path = join(image_dir, filename);
    // a name such as "../x.png" or an absolute path must not reach files beside the directory
    py::list both;
    both.append(root);
    both.append(realpath(path));
    // With root /data/img, the name "../x.png" resolves to /data/x.png, the common path is /data,
    // and the load fails. commonpath compares whole components, so /data/img2 does not pass as
    // lying under /data/img. The test precedes the existence check, so such a name is an error
    // even when no file is there.
    if (!kv::equal(os_path.attr("commonpath")(both), root))
      kv::value_error(kv::sformat(kOutsideImageDir, filename, image_dir));
    // A missing image costs one sample and a warning, whereas an image that exists but cannot be
    // read ends the whole load.
    if (!path_exists(path)) {
      logger.warning(kv::sformat(kImageMissing, path));
      continue;
    }
    images.append(read_image(open, path, mode.empty() ? nullptr : &mode, image_size));
    labels.append(label);
  }
  // Stacking needs images of equal shape: ten RGB images resized to (64, 32) give (10, 32, 64, 3).
  // Without image_size the files must already agree in size and mode. If every image was skipped,
  // both arrays are empty.
  Six s{kv::numpy().attr("array")(images), kv::numpy().attr("array")(labels)};
  logger.info(kv::sformat(kLoadedImages, py::len(images)));
  py::object split = config.attr("split_config");
  // This format has no separate validation or test input, so a split configuration applies to all
  // loaded images.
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

// Reads all splits from one file. The dataset names can be set in source_params and default to
// x_train, y_train and so on, so a file with those names needs no key parameters.
py::object load_hdf5(kv::Call& c) {
  if (!available(kH5pyFlag)) kv::import_error(kH5pyForLoading);
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object path = given(params, "hdf5_file");
  if (!path) kv::value_error(kHdf5NeedsFile);
  if (!path_exists(path)) raise_file_not_found(kv::sformat(kHdf5NotFound, path));
  logger.info(kv::sformat(kLoadingHdf5, path));
  auto key = [&](const char* name, const char* fallback) { return param_or(params, name, py::str(fallback)); };
  py::object file = library("h5py").attr("File")(path, "r");
  py::object metadata;
  // h5py datasets cannot be read once their file is closed, so arrays and attributes are both
  // copied out inside this body; metadata is filled by reference alongside the returned splits.
  Six s = closing(file, [&] {
    py::object x_key = key("train_data_key", "x_train"), y_key = key("train_labels_key", "y_train");
    if (!kv::contains(file, x_key) || !kv::contains(file, y_key))
      kv::value_error(kv::sformat(kHdf5Keys, x_key, y_key, py::list(file.attr("keys")())));
    // Indexing with an empty tuple reads the complete dataset into memory; file[k] alone would be
    // a handle tied to the open file.
    auto read = [&](py::handle k) { return py::object(file[k][py::tuple()]); };
    Six read_six{read(x_key), read(y_key)};
    for (auto [data_name, data_default, labels_name, labels_default, val] :
         {std::tuple{"val_data_key", "x_val", "val_labels_key", "y_val", true},
          std::tuple{"test_data_key", "x_test", "test_labels_key", "y_test", false}}) {
      py::object dk = key(data_name, data_default), lk = key(labels_name, labels_default);
      // A split is taken only when both its data and its labels are in the file; otherwise both
      // parts stay null.
      if (!kv::contains(file, dk) || !kv::contains(file, lk)) continue;
      py::object x = read(dk);
      (val ? read_six.x_val : read_six.x_test) = x;
      (val ? read_six.y_val : read_six.y_test) = read(lk);
    }
    py::object attrs = file.attr("attrs");
    // The file's own attributes become the base of the metadata, copied to a plain dict that
    // outlives the file.
    metadata = py::len(attrs) > 0 ? builtins.attr("dict")(attrs) : py::dict();
    return read_six;
  });
  s = split_rule(self, config, s);
  // Written after the attributes were copied, so a file attribute named "source" or "format" is
  // overwritten by the loader's value.
  metadata["source"] = "local_files";
  metadata["format"] = "hdf5";
  metadata["hdf5_file"] = path;
  return new_dataset(config.attr("name"), s, metadata);
}

constexpr const char* kPyarrowForParquet = "pyarrow is required for Parquet loading. Install with: pip install pyarrow";
constexpr const char* kParquetNeedsKeys = "Parquet format requires 'train_file' and 'label_column' in source_params";

// Follows the same path as CSV, but has no separator or header options because a Parquet file
// stores its own column names and types.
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
  // The whole table is read and converted first; feature_columns narrows it only afterwards, so
  // memory use follows the full file.
  py::object frame = library("pq").attr("read_table")(path).attr("to_pandas")();
  return select_columns(frame, c["label_column"], c["feature_columns"], "Parquet file");
}

}  // namespace

// The names in the .def calls must match kReaders and the self.attr lookups above, since the
// readers find each other by name at run time. SourceAdapter must already be bound on the module.
void define_LocalFilesSourceAdapter(kv::Module& mod) {
  py::list formats;
  // Built from kFormats, so the list that local_load checks against and the one it dispatches on
  // start out equal.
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

}  // namespace korvid::data::loaders
