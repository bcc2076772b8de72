// QuantumTrainer's storage of training samples in a Pinecone index: connecting and opening (or
// creating) the index, one upsert of fixed-length records per batch, and the storage figures.
// Every client call blocks the event loop's thread, as the client library is synchronous; a
// failure is a warning and training goes on without storage.
#include <optional>
#include <string>

#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

constexpr Py_ssize_t kDimension = 768;  // the index's dimension, and the length of every record

// ---------------------------------------------------------------- _init_pinecone

constexpr const char* kNotInstalled = "Pinecone package not installed. Checkpointing to Pinecone disabled.";
constexpr const char* kSkipping = "Skipping Pinecone initialization (mock mode or no API key)";
constexpr const char* kPlaceholderKey = "fake-pin";
constexpr const char* kCreating = "Creating Pinecone index: {}";
constexpr const char* kCreated = "Pinecone index '{}' created successfully";
constexpr const char* kUsingExisting = "Using existing Pinecone index: {}";
constexpr const char* kConnected = "Pinecone connection established for model checkpointing and vector storage";
constexpr const char* kInitFailed = "Failed to initialize Pinecone: {}. Continuing without Pinecone.";
constexpr const char* kCannotImport = "cannot import name '{}' from '{}'";

// `from module import name`, obtained at each attempt so an absent library is only this
// operation's concern.
py::object import_name(const char* module, const char* name) {
  return kv::import_from(module, name, kv::sformat(kCannotImport, name, module));
}

bool no_usable_key(py::handle key) {
  return !kv::is_true(key) || kv::equal(key, py::str(kPlaceholderKey));
}

void connect(py::handle self) {
  py::object config = self.attr("config");
  py::object serverless_spec, client_class;
  try {
    serverless_spec = import_name("pinecone", "ServerlessSpec");
    client_class = import_name("pinecone.grpc", "PineconeGRPC");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    logger.warning(kNotInstalled);
    return;
  }
  py::object key = config.attr("pinecone_api_key");
  if (no_usable_key(key)) {
    logger.info(kSkipping);
    return;
  }
  py::object client = client_class(py::arg("api_key") = key);
  py::list names;
  for (py::handle description : client.attr("list_indexes")()) names.append(description.attr("name"));
  py::object name = config.attr("pinecone_index_name");
  if (!kv::contains(names, name)) {
    logger.info(kv::sformat(kCreating, name));
    py::object spec =
        serverless_spec(py::arg("cloud") = "aws", py::arg("region") = config.attr("pinecone_environment"));
    client.attr("create_index")(py::arg("name") = name, py::arg("dimension") = py::int_(kDimension),
                                py::arg("metric") = "cosine", py::arg("spec") = spec);
    logger.info(kv::sformat(kCreated, name));
  } else {
    logger.info(kv::sformat(kUsingExisting, name));
  }
  py::object index = client.attr("Index")(name);
  self.attr("_pinecone_index") = index;
  self.attr("_pinecone_client") = client;
  self.attr("_pinecone_initialized") = py::bool_(true);
  self.attr("_enable_vector_storage") = py::bool_(true);
  logger.info(kConnected);
}

kv::Coro init_pinecone(kv::Call c) {
  py::object self = c.self();
  if (kv::is_true(self.attr("_pinecone_initialized"))) co_return py::none();
  try {
    connect(self);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kInitFailed, kv::error_text(e)));
  }
  co_return py::none();
}

// ---------------------------------------------------------------- _store_training_batch_to_pinecone

constexpr const char* kStored = "Stored {} training vectors to Pinecone";
constexpr const char* kStoreFailed = "Failed to store training vectors to Pinecone: {}";

// The first 768 of n values, padded with zeros: what one record holds.
py::list values_of(const double* data, Py_ssize_t n) {
  py::list values(kDimension);
  for (Py_ssize_t i = 0; i < kDimension; ++i)
    PyList_SET_ITEM(values.ptr(), i, py::float_(i < n ? data[i] : 0.0).release().ptr());
  return values;
}

// The sample's values in row-major order, cut after or padded with zeros to 768, keeping the
// element type (numpy's flatten, pad and tolist); a float64 sample is read in place.
py::list record_values(py::handle sample) {
  py::handle numpy = kv::numpy();
  py::object flat = kv::asarray(sample).attr("flatten")();
  if (auto native = kv::Float64View::of(flat)) {
    std::vector<double> scratch;
    return values_of(native->run(scratch), native->size());
  }
  Py_ssize_t n = py::len(flat);
  if (n < kDimension) flat = numpy.attr("pad")(flat, py::make_tuple(0, kDimension - n));
  else if (n > kDimension) flat = kv::slice(flat, py::handle(), py::int_(kDimension));
  return flat.attr("tolist")();
}

// The target as text: an array by the text of its nested list of plain numbers.
py::str label_text(py::handle target, py::handle ndarray) {
  if (py::isinstance(target, ndarray)) return py::str(target.attr("tolist")());
  return py::str(target);
}

// A C-ordered float64 batch (the usual case) is read in place, row by row: its rows are the
// samples that numpy's iteration would give.
struct FloatRows {
  std::optional<kv::ArrayView> view;
  Py_ssize_t rows = 0, width = 0;
  explicit FloatRows(py::handle batch) {
    if (!kv::is_exact_ndarray(batch)) return;
    view.emplace(batch);
    if (!kv::native_items(*view, 'f') || !view->contiguous() || view->ndim() < 1) {
      view.reset();
      return;
    }
    rows = view->shape(0);
    width = rows > 0 ? view->size() / rows : 0;
  }
  explicit operator bool() const { return view.has_value(); }
  const double* row(Py_ssize_t i) const { return view->as<double>() + i * width; }
};

kv::Name s_epoch{"epoch"}, s_batch{"batch"}, s_sample_idx{"sample_idx"}, s_label{"label"}, s_type{"type"};
kv::Name s_id{"id"}, s_values{"values"}, s_metadata{"metadata"};

void store_batch(py::handle self, py::handle batch_x, py::handle batch_y, py::handle epoch, py::handle batch_num) {
  std::string prefix = "train_e" + kv::str(epoch) + "_b" + kv::str(batch_num) + "_s";
  py::object ndarray = kv::numpy().attr("ndarray");
  py::str type_text("training_data");
  py::list records;
  auto add = [&](Py_ssize_t i, py::list values, py::handle target) {
    py::dict metadata;
    metadata[s_epoch] = epoch;
    metadata[s_batch] = batch_num;
    metadata[s_sample_idx] = py::int_(i);
    metadata[s_label] = label_text(target, ndarray);
    metadata[s_type] = type_text;
    py::dict record;
    record[s_id] = kv::text(prefix + std::to_string(i));
    record[s_values] = values;
    record[s_metadata] = metadata;
    records.append(record);
  };
  if (FloatRows rows(batch_x); rows) {
    Py_ssize_t i = 0;
    for (py::handle target : batch_y) {  // pairs stop at the shorter of the two, as zip's do
      if (i == rows.rows) break;
      add(i, values_of(rows.row(i), rows.width), target);
      ++i;
    }
  } else {
    Py_ssize_t i = 0;
    for (py::handle pair : kv::import("builtins").attr("zip")(batch_x, batch_y)) {
      std::vector<py::object> xy = kv::unpack(pair, 2);
      add(i, record_values(xy[0]), xy[1]);
      ++i;
    }
  }
  if (records.empty()) return;
  self.attr("_pinecone_index").attr("upsert")(py::arg("vectors") = records);
  py::object stored = self.attr("_training_vectors_stored");
  self.attr("_training_vectors_stored") = stored + py::int_(py::len(records));
  logger.debug(kv::sformat(kStored, py::len(records)));
}

kv::Coro store_training_batch(kv::Call c) {
  try {
    store_batch(c.self(), c["batch_x"], c["batch_y"], c["epoch"], c["batch_num"]);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kStoreFailed, kv::error_text(e)));
  }
  co_return py::none();
}

// ---------------------------------------------------------------- get_pinecone_stats

py::object get_pinecone_stats(kv::Call& c) {
  py::object self = c.self();
  py::object initialized = self.attr("_pinecone_initialized");
  py::dict stats;
  stats["enabled"] = self.attr("_enable_vector_storage");
  stats["initialized"] = initialized;
  stats["vectors_stored"] = self.attr("_training_vectors_stored");
  stats["index_name"] = py::none();
  if (kv::is_true(initialized)) stats["index_name"] = self.attr("config").attr("pinecone_index_name");
  return stats;
}

}  // namespace

void add_vector_storage(kv::ClassDef& cls) {
  cls.def_async("_init_pinecone(self)", init_pinecone,
                "Connect with config.pinecone_api_key and open config.pinecone_index_name, creating it as a\n"
                "serverless cosine index of dimension 768 when it is missing; once, and never raising.")
      .def_async("_store_training_batch_to_pinecone(self, batch_x: np.ndarray, batch_y: np.ndarray, epoch: int, "
                 "batch_num: int)",
                 store_training_batch,
                 "Upsert one record per sample: id train_e{epoch}_b{batch_num}_s{i}, the sample's values cut or\n"
                 "padded to 768, and the target as text in the metadata; failures are warnings.")
      .def("get_pinecone_stats(self)", get_pinecone_stats,
           "{'enabled', 'initialized', 'vectors_stored', 'index_name'} of the sample storage.");
}

}  // namespace korvid::ml::talvenor
