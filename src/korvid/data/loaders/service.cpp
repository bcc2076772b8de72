// Datasets from the dataset service, through korvid.data.mirrowen's BackendAPIClient.
#include <string>
#include <vector>

#include "loaders.h"

namespace korvid::data::loaders {
namespace {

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
  // "val" and "validation" fill the same part, so if the service lists both, the later successful
  // download wins. The returned pointers lead into the caller's Six and must not outlive it.
  auto is = [&](const char* name) { return kv::equal(split, py::str(name)); };
  if (is("train")) return {&s.x_train, &s.y_train};
  if (is("val") || is("validation")) return {&s.x_val, &s.y_val};
  if (is("test")) return {&s.x_test, &s.y_test};
  return {nullptr, nullptr};
}

// Asks the client for the dataset's record, downloads its splits, and may cut a validation part
// from the training data if none came. An error from get_dataset ends the load, unlike a failed
// split.
py::object backend_read(py::handle self, py::handle config, py::handle client, py::handle dataset_id) {
  logger.info(kv::sformat(kFetching, dataset_id));
  py::object info = client.attr("get_dataset")(dataset_id);
  py::object splits = info.attr("splits");
  // BackendAPIClient's records hold an empty list when the service's answer has no splits key;
  // these two names are then tried.
  if (splits.is_none() || !kv::is_true(splits)) splits = py::make_tuple("train", "test");
  Six s;
  py::object download = client.attr("download_dataset_data");
  // one split at a time; a split that fails is left out with a warning
  for (py::handle split : splits) {
    try {
      logger.info(kv::sformat(kDownloading, split, dataset_id));
      // Both halves are in hand before either is stored, so a failed download cannot leave samples
      // without labels.
      std::vector<py::object> pair = kv::unpack(
          download(py::arg("dataset_id") = dataset_id, py::arg("split") = split, py::arg("format") = "numpy"), 2);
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
  // An empty split_config means no cut here, although _apply_split_config itself would cut for an
  // empty dict.
  if (!present(s.x_val) && present(s.x_train) && !split_config.is_none() && kv::is_true(split_config)) {
    logger.info(kCutValidation);
    // Called through self, so a subclass can override it; shuffling and seed 42 are its defaults.
    // With 1000 training rows and {'train': 0.8, 'val': 0.1}, 800 stay for training, 100 become
    // validation and 100 are cut off for testing.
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
  // The record's own source goes under a separate key, since 'source' already names this adapter.
  metadata["backend_source"] = info.attr("source");
  metadata["description"] = info.attr("description");
  metadata["backend_metadata"] = info.attr("metadata");
  py::object name = config.attr("name");
  if (!kv::is_true(name)) name = info.attr("name");
  py::object dataset = new_dataset(name, s, metadata);
  logger.info(kv::sformat(kBackendLoaded, py::str(dataset)));
  return dataset;
}

py::object backend_load(kv::Call& c) {
  py::object cls;
  try {
    // The import comes before the parameters are read, so a client module that cannot be imported
    // is reported even when the caller supplies api_client.
    cls = client_class();
  } catch (py::error_already_set& e) {
    // Only an import failure gets the hint; any other error raised while the module loads passes
    // unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    kv::raise_from(PyExc_ImportError, kNoClientModule, e);
  }
  py::object self = c.self(), config = c["config"];
  py::object params = config.attr("source_params");
  py::object dataset_id = given(params, "dataset_id");
  if (!dataset_id) kv::value_error(kNoDatasetId);
  // a caller's client stays the caller's: used as it is and left open
  if (py::object client = given(params, "api_client")) return backend_read(self, config, client, dataset_id);
  py::object base_url = param_or(params, "base_url", py::str(kLocalService));
  // An absent key gives a null object, so or_none turns it into a None that can be passed on. If
  // both credentials are given, the client sends only the bearer token.
  py::object client = cls(py::arg("base_url") = base_url, py::arg("api_key") = or_none(kv::get_or(params, "api_key")),
                          py::arg("jwt_token") = or_none(kv::get_or(params, "jwt_token")));
  logger.info(kv::sformat(kClientCreated, base_url));
  // This client was made here, so it is closed here. The arrays do not need it afterwards: the
  // client reads each body into memory before it returns them.
  return closing(client, [&] { return backend_read(self, config, client, dataset_id); });
}

constexpr const char* kListFailedBackend = "Failed to list datasets from backend: {}";
constexpr const char* kListedBackend = "Listed {} datasets from backend";
// These serve both as attribute names on the client's records and as keys of the listed dicts, so
// a field renamed in BackendDatasetInfo must be renamed here too.
constexpr const char* kListedFields[] = {"name", "id", "source", "description", "num_samples", "num_classes",
                                         "splits"};

// Never fails: the local service is asked without credentials, and any failure is an empty list.
py::object backend_list(kv::Call&) {
  // The import is inside the try block as well, so a client module that cannot be loaded also
  // gives an empty list. A failure partway through the records discards those already gathered.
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

}  // namespace

void define_BackendAPISourceAdapter(kv::Module& mod) {
  // The base is looked up on the module, so define_SourceAdapter must have run. Defining both load
  // and list_datasets is what lets register_default_adapters create an instance.
  mod.class_("BackendAPISourceAdapter")
      .base(mod.handle().attr("SourceAdapter"))
      .doc("Adapter for datasets held by the dataset backend service, read through its REST client")
      .def("load(self, config: DatasetConfig, cache_dir: str | None = None)", backend_load,
           "Load the dataset named by 'dataset_id' in source_params, one split per download")
      .def("list_datasets(self)", backend_list, "The datasets of the service on this machine")
      .build();
}

}  // namespace korvid::data::loaders
