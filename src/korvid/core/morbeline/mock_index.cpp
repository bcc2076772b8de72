// MockPineconeIndex: the in-memory vector index. `vectors` holds every record as it was upserted;
// a query answers with the stored records nearest to the query vector by cosine similarity.
//
// The index reads a record's values into native form the first time a query sees that record
// object (a record replaced in `vectors`, by upsert or by hand, is read again), as the service
// keeps what it was sent: a record changed in place afterwards is scored as it was read.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "shared/vectors.h"
#include "morbeline.h"

namespace korvid::core::morbeline {
namespace {

kv::Name s_vectors{"vectors"}, s_index{"_index"}, s_id{"id"}, s_values{"values"}, s_metadata{"metadata"},
    s_score{"score"}, s_matches{"matches"};

constexpr const char* kNoValues = "Stored record {!r} has no \"values\"";
constexpr const char* kNotOneDimensional = "The values of stored record {!r} must be one-dimensional";
constexpr const char* kDimensionMismatch = "Query vector has {} values but stored record {!r} has {}";
constexpr const char* kNoStore = "MockPineconeIndex._index was replaced; the index cannot answer";

// One stored record as a query scores it.
struct Row {
  py::object key;     // the id it is stored under
  py::object record;  // the record itself: another object under the key means it was replaced
  std::shared_ptr<const std::vector<double>> values;
  double norm = 0.0;
};
using Rows = std::vector<Row>;

// The rows in the order of `vectors` when a query last read it. A set of rows never changes once
// made, so a query may score it without the GIL while another thread reads the index anew.
struct Store {
  std::shared_ptr<const Rows> rows = std::make_shared<Rows>();
};

Store& store_of(py::handle self) {
  py::object held = py::getattr(self, s_index);
  if (!py::isinstance<py::capsule>(held)) kv::runtime_error(kNoStore);
  return *py::reinterpret_borrow<py::capsule>(held).get_pointer<Store>();
}

// A host sequence of numbers as doubles: an exact list of exact floats is read in place through the
// C API, anything else through numpy (whose errors a value that is not a number gets).
std::vector<double> doubles_of(py::handle values, py::handle key) {
  if (PyList_CheckExact(values.ptr())) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(values.ptr())));
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(values.ptr()); ++i) {
      PyObject* item = PyList_GET_ITEM(values.ptr(), i);
      if (std::optional<double> x = kv::exact_f64(item)) out.push_back(*x);
      else plain = false;
    }
    if (plain) return out;
  }
  py::object array = kv::asarray(values, "float64");
  if (kv::as_i64(array.attr("ndim")) != 1) kv::value_error(kv::sformat(kNotOneDimensional, key));
  kv::ArrayView view(kv::ascontiguousarray(array));
  const double* data = view.as<double>();
  return std::vector<double>(data, data + view.size());
}

Row read_row(py::handle key, py::handle record) {
  py::object values = kv::get_or(record, s_values);
  if (!values) kv::value_error(kv::sformat(kNoValues, key));
  auto data = std::make_shared<const std::vector<double>>(doubles_of(values, key));
  double norm = std::sqrt(shared::RealSquaredNorm(data->data(), data->size()));
  return Row{py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(record), data, norm};
}

// Whether `vectors` still holds exactly the rows' records, in order. Pointer comparisons only:
// nothing here calls into the host, so the walk of the dictionary cannot be disturbed.
bool in_sync(py::handle vectors, const Rows& rows) {
  PyObject* d = vectors.ptr();
  if (!py::isinstance<py::dict>(vectors) || static_cast<size_t>(PyDict_GET_SIZE(d)) != rows.size()) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *record;
  for (size_t i = 0; PyDict_Next(d, &pos, &key, &record); ++i)
    if (record != rows[i].record.ptr() || key != rows[i].key.ptr()) return false;
  return true;
}

// The rows of `vectors` now, reusing those whose record is unchanged.
std::shared_ptr<const Rows> reread(py::handle vectors, const Rows& old) {
  std::unordered_map<PyObject*, const Row*> by_record;
  for (const Row& row : old) by_record.emplace(row.record.ptr(), &row);
  py::list items(vectors.attr("items")());  // a snapshot: reading values may call into the host
  auto rows = std::make_shared<Rows>();
  rows->reserve(py::len(items));
  for (py::handle item : kv::each(items)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object key = pair[0], record = pair[1];
    auto found = by_record.find(record.ptr());
    if (found != by_record.end() && found->second->key.is(key)) rows->push_back(*found->second);
    else rows->push_back(read_row(key, record));
  }
  return rows;
}

// The value lists a reply carries: a copy of the stored list (so a caller's change to the reply
// leaves the store alone), or the values read when the record holds another kind of sequence.
py::object reply_values(const Row& row) {
  py::object values = kv::get_or(row.record, s_values);
  // an exact list is copied; a subclass is read as any other sequence
  if (values && PyList_CheckExact(values.ptr())) return kv::list_of(values);
  py::list out(row.values->size());
  for (size_t i = 0; i < row.values->size(); ++i) out[i] = py::float_((*row.values)[i]);
  return out;
}

py::object reply_metadata(const Row& row) {
  py::object metadata = kv::get_or(row.record, s_metadata);
  if (!metadata || metadata.is_none()) return py::dict();
  return kv::call(kv::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)), metadata);  // dict(m): always a copy
}

void index_init(kv::Call& c) {
  py::setattr(c.self(), s_vectors, py::dict());
  py::setattr(c.self(), s_index, py::capsule(new Store, [](void* p) { delete static_cast<Store*>(p); }));
}

// Records in list order, each under its "id"; a record without one stops the call with the
// host's KeyError, those before it stored.
void index_upsert(kv::Call& c) {
  py::list records = c["vectors"];
  py::object stored = py::getattr(c.self(), s_vectors);
  for (size_t i = 0; i < py::len(records); ++i) {
    py::object record = records[i];
    stored[py::object(record[s_id])] = record;
  }
}

// The top_k stored records of highest cosine similarity to the vector (0 against a zero vector),
// equal scores in insertion order; include_metadata is not read.
py::object index_query(kv::Call& c) {
  py::object self = c.self();
  py::object query_list = c["vector"];
  std::vector<double> query = doubles_of(query_list, py::str("query"));
  const long long top_k = c.i64("top_k");

  Store& store = store_of(self);
  py::object vectors = py::getattr(self, s_vectors);
  if (!in_sync(vectors, *store.rows)) store.rows = reread(vectors, *store.rows);
  std::shared_ptr<const Rows> rows = store.rows;
  const size_t n = rows->size();
  const size_t count = top_k > 0 ? std::min<size_t>(static_cast<size_t>(top_k), n) : 0;

  py::list matches;
  py::dict reply;
  reply[s_matches] = matches;
  if (count == 0) return reply;
  std::vector<const double*> data(n);
  for (size_t r = 0; r < n; ++r) {
    const Row& row = (*rows)[r];
    if (row.values->size() != query.size())
      kv::value_error(kv::sformat(kDimensionMismatch, query.size(), row.key, row.values->size()));
    data[r] = row.values->data();
  }
  std::vector<double> score(n);
  std::vector<size_t> order(n);
  {
    py::gil_scoped_release nogil;
    shared::RealDots(query.data(), data.data(), n, query.size(), score.data());
    const double query_norm = std::sqrt(shared::RealSquaredNorm(query.data(), query.size()));
    for (size_t r = 0; r < n; ++r) {
      double norms = query_norm * (*rows)[r].norm;
      score[r] = norms > 0.0 ? score[r] / norms : 0.0;
    }
    // not-a-number (from values that hold one) ranks last
    auto rank = [&](size_t r) { return std::isnan(score[r]) ? -std::numeric_limits<double>::infinity() : score[r]; };
    std::iota(order.begin(), order.end(), size_t{0});
    std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](size_t a, size_t b) {
      return rank(a) > rank(b) || (rank(a) == rank(b) && a < b);
    });
  }
  for (size_t i = 0; i < count; ++i) {
    const Row& row = (*rows)[order[i]];
    py::dict match;
    match[s_id] = row.key;
    match[s_score] = py::float_(score[order[i]]);
    match[s_values] = reply_values(row);
    match[s_metadata] = reply_metadata(row);
    matches.append(match);
  }
  return reply;
}

}  // namespace

void define_MockPineconeIndex(kv::Module& mod) {
  bound.mock_index =
      mod.class_("MockPineconeIndex")
          .doc("Mock Pinecone index for testing without real backend")
          .def("__init__(self)", index_init)
          .def("upsert(self, vectors: list)", index_upsert,
               "Store each record under its \"id\", replacing a record stored there before.")
          .def("query(self, vector: list, top_k: int, include_metadata: bool = True)", index_query,
               "{\"matches\": [...]}: the top_k stored records nearest to `vector` by cosine similarity, "
               "best first (equal scores in insertion order), each {\"id\", \"score\", \"values\", "
               "\"metadata\"}.")
          .build();
}

}  // namespace korvid::core::morbeline
