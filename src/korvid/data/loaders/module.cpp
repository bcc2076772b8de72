// korvid.data.loaders: datasets for training. The dataset configuration and container with its
// archive and HDF5 files, the process-wide registry of source adapters, and the Keras,
// HuggingFace, dataset-service and local-file sources (NumPy, CSV, image directories, HDF5, Parquet).
#include "loaders.h"

// Load-time imports: no other Korvid module. The dataset-service source imports
// korvid.data.mirrowen (BackendAPIClient) at each call instead.

namespace korvid::data::loaders {
namespace {

// `from package import name` inside a guard that catches only ImportError: the flag, and the
// name bound on the module (None when the import failed).
void optional_name(kv::Module& mod, const char* package, const char* name, const char* flag, const char* bind) {
  kv::OptionalModule lib = kv::optional_import(package);
  py::object value = lib.available && name ? kv::maybe_attr(lib.module, name) : lib.module;
  bool ok = lib.available && value;
  mod.attr(flag, py::bool_(ok));
  mod.attr(bind, ok ? value : py::object(py::none()));
}

}  // namespace
}  // namespace korvid::data::loaders

KV_MODULE(mod) {
  using namespace korvid::data::loaders;
  mod.doc("Dataset loading: the dataset configuration and container, the registry of source adapters, and the "
          "Keras, HuggingFace, dataset-service and local-file sources.");
  this_module = mod.handle();
  builtins = kv::import("builtins");
  os_path = kv::import("os.path");
  importlib = kv::import("importlib");
  path_type = kv::import("pathlib").attr("Path");
  ndarray = kv::numpy().attr("ndarray");
  mod.attr("np", kv::numpy());
  optional_name(mod, "datasets", "load_dataset", kHfFlag, "hf_load_dataset");
  optional_name(mod, "pandas", nullptr, kPandasFlag, "pd");
  optional_name(mod, "h5py", nullptr, kH5pyFlag, "h5py");
  optional_name(mod, "pyarrow.parquet", nullptr, kParquetFlag, "pq");
  optional_name(mod, "PIL.Image", nullptr, kPilFlag, "Image");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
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
  this_module.attr("_register_default_adapters")();
}
