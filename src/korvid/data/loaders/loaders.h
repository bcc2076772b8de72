// What the files of korvid.data.loaders share: the host objects the module body binds, the optional
// libraries' flags, and the small helpers every source uses. Each file defines its classes
// (define_<Class>) in the order the module body calls them.
#pragma once
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kv/kv.h"

namespace korvid::data::loaders {

inline kv::Kept ndarray;       // numpy.ndarray
inline kv::Kept builtins;
inline kv::Kept os_path;       // os.path
inline kv::Kept importlib;
inline kv::Kept path_type;     // pathlib.Path
inline kv::Kept this_module;   // the flags and optional libraries are read here at each call, so tests can patch them
inline kv::Kept dataset_source;  // DatasetSource
inline kv::Kept dataset_cls;     // Dataset
inline kv::Kept dataset_loader;  // DatasetLoader
inline kv::Logger logger;

// Optional libraries: the flag each sets and the module attribute it binds.
inline constexpr const char* kHfFlag = "HF_AVAILABLE";
inline constexpr const char* kPandasFlag = "PANDAS_AVAILABLE";
inline constexpr const char* kH5pyFlag = "H5PY_AVAILABLE";
inline constexpr const char* kParquetFlag = "PARQUET_AVAILABLE";
inline constexpr const char* kPilFlag = "PIL_AVAILABLE";

// Data and labels of one split hold one label row per sample.
inline constexpr const char* kTrainLengths = "Training data and labels must have same length: {} vs {}";

inline bool available(const char* flag) { return kv::is_true(this_module.attr(flag)); }
inline py::object library(const char* name) { return this_module.attr(name); }

inline bool present(const py::object& v) { return v && !v.is_none(); }
inline py::object or_none(py::object v) { return v ? v : py::object(py::none()); }

// A source parameter that counts as given only when it is true by the host's truth test.
inline py::object given(py::handle params, const char* key) {
  py::object v = kv::get_or(params, key);
  return (v && kv::is_true(v)) ? v : py::object();
}

// params.get(key, default): a key that is present with None passes None on.
inline py::object param_or(py::handle params, const char* key, py::object fallback) {
  py::object v = kv::get_or(params, key);
  return v ? v : fallback;
}

inline void raise_file_not_found(std::string_view message) { kv::raise(PyExc_FileNotFoundError, message); }

inline bool path_exists(py::handle path) { return kv::is_true(os_path.attr("exists")(path)); }

// Runs body and closes the file handle afterwards, also when body fails.
template <class F>
auto closing(py::object handle, F&& body) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      handle.attr("close")();
    } else {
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
  py::object x_train, y_train, x_val, y_val, x_test, y_test;

  Six() = default;
  Six(py::object x, py::object y) : x_train(std::move(x)), y_train(std::move(y)) {}
  Six(py::object xt, py::object yt, py::object xv, py::object yv, py::object xs, py::object ys)
      : x_train(std::move(xt)), y_train(std::move(yt)), x_val(std::move(xv)), y_val(std::move(yv)),
        x_test(std::move(xs)), y_test(std::move(ys)) {}

  static Six from(py::handle parts) {
    std::vector<py::object> p = kv::unpack(parts, 6);
    return {p[0], p[1], p[2], p[3], p[4], p[5]};
  }
  py::tuple tuple() const {
    return py::make_tuple(x_train, y_train, or_none(x_val), or_none(y_val), or_none(x_test), or_none(y_test));
  }
};

inline py::object new_dataset(py::handle name, const Six& s, py::object metadata) {
  return dataset_cls(name, or_none(s.x_train), or_none(s.y_train), or_none(s.x_val), or_none(s.y_val), or_none(s.x_test),
                     or_none(s.y_test), py::arg("metadata") = metadata);
}

void define_DatasetSource(kv::Module& mod);
void define_DatasetConfig(kv::Module& mod);
void define_Dataset(kv::Module& mod);
void define_SourceAdapter(kv::Module& mod);
void define_DatasetLoader(kv::Module& mod);
void define_register_default_adapters(kv::Module& mod);
void define_KerasSourceAdapter(kv::Module& mod);
void define_HuggingFaceSourceAdapter(kv::Module& mod);
void define_BackendAPISourceAdapter(kv::Module& mod);
void define_LocalFilesSourceAdapter(kv::Module& mod);

}  // namespace korvid::data::loaders
