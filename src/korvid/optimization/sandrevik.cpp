// korvid.optimization.sandrevik: a three-level cache hierarchy (parameters, compiled circuits,
// results), each level a bounded least-recently-used table under text keys with its own counters,
// and the three ways of deriving those keys (SHA-256 of raw bytes or of text forms).
//
// The tables are the host's OrderedDict and the counters plain attributes, so callers list and
// change them as they like; get, put and the key digests run in C++.
#include <string>

#include "kv/kv.h"
#include "kv/digest.h"

// Load-time imports: no other Korvid module.

namespace {

kv::Kept pickle_dumps;   // pickle.dumps
kv::Kept ordered_dict;   // collections.OrderedDict
kv::Kept ndarray_type;   // numpy.ndarray
kv::Kept lru_cache;      // LRUCache

constexpr size_t kKeyChars = 16;  // 64 bits of the digest

// Names read on every get and put, made once.
kv::Name s_maxsize{"maxsize"}, s_name{"name"}, s_cache{"cache"}, s_hits{"hits"}, s_misses{"misses"},
    s_evictions{"evictions"}, s_value{"value"}, s_timestamp{"timestamp"}, s_move_to_end{"move_to_end"},
    s_popitem{"popitem"}, s_l1{"l1"}, s_l2{"l2"}, s_l3{"l3"}, s_get{"get"},
    s_put{"put"}, s_clear{"clear"}, s_stats{"stats"};
kv::Keywords kw_last{"last"};

// a / b by the host: a divisor of 0 raises its ZeroDivisionError
py::object divide(py::handle a, py::handle b) { return a / b; }

// ---------------------------------------------------------------- LRUCache

// Method calls on the table make no bound method: get and put are a handful of table steps each,
// and a bound method per step would cost as much as the rest.
void move_to_end(py::handle table, py::handle key) { kv::call_method(table, s_move_to_end, key); }

// table.popitem(last=False): the host's own, so an empty table raises its KeyError.
void pop_oldest(py::handle table) { kv::call_method(table, s_popitem, kw_last, false); }

py::object item(py::handle table, py::handle key) { return py::object(table[key]); }

void lru_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_maxsize, c["maxsize"]);
  py::setattr(self, s_name, c["name"]);
  py::setattr(self, s_cache, ordered_dict());
  py::setattr(self, s_hits, py::int_(0));
  py::setattr(self, s_misses, py::int_(0));
  py::setattr(self, s_evictions, py::int_(0));
}

// An LRUCache's attributes as get and put reach them. An instance of exactly LRUCache has no
// descriptors over its fields, so they are read and written in its __dict__ directly: a get is
// little more than its attribute reads, and a dictionary lookup is the shorter path (about a fifth
// of a get, measured). Instances of subclasses take the host's generic attribute path.
class Fields {
 public:
  explicit Fields(py::handle self) : self_(self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(lru_cache.ptr()))
      dict_ = kv::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  }
  py::object operator[](py::handle name) const {
    if (dict_) {
      if (PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr())) return kv::borrow(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::getattr(self_, name);  // a deleted attribute: the host's AttributeError
  }
  void assign(py::handle name, py::handle value) const {
    if (!dict_) return py::setattr(self_, name, value);
    if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  // self.<counter> += 1
  void bump(py::handle counter) const {
    assign(counter, (*this)[counter] + py::int_(1));
  }

 private:
  py::handle self_;
  py::object dict_;
};

py::object lru_get(py::handle self, py::handle key) {
  Fields fields(self);
  py::object table = fields[s_cache];
  if (!kv::contains(table, key)) {
    fields.bump(s_misses);
    return py::none();
  }
  move_to_end(table, key);
  fields.bump(s_hits);
  return item(item(table, key), s_value);
}

void lru_put(py::handle self, py::handle key, py::handle value) {
  Fields fields(self);
  py::object table = fields[s_cache];
  if (kv::contains(table, key)) {
    move_to_end(table, key);
  } else if (kv::compare(py::int_(py::len(table)), fields[s_maxsize], Py_GE)) {
    pop_oldest(table);
    fields.bump(s_evictions);
  }
  py::object now = py::float_(kv::host_time());
  py::dict entry;
  entry[s_value] = value;
  entry[s_timestamp] = now;
  table[key] = entry;
}

py::object lru_stats(kv::Call& c) {
  py::object self = c.self();
  py::object hits = py::getattr(self, s_hits), misses = py::getattr(self, s_misses);
  py::object total = hits + misses;
  py::object size = py::int_(py::len(py::getattr(self, s_cache)));
  py::object maxsize = py::getattr(self, s_maxsize);
  py::dict stats;
  stats["name"] = py::getattr(self, s_name);
  stats["size"] = size;
  stats["maxsize"] = maxsize;
  stats["hits"] = hits;
  stats["misses"] = misses;
  stats["evictions"] = py::getattr(self, s_evictions);
  stats["hit_rate"] = kv::compare(total, py::int_(0), Py_GT) ? divide(hits, total) : py::object(py::int_(0));
  stats["utilization"] = divide(size, maxsize);
  return stats;
}

void define_LRUCache(kv::Module& mod) {
  lru_cache = mod.class_("LRUCache")
                  .doc("A bounded table of values under text keys, least recently used first.\n\n"
                       "`cache` is an OrderedDict in recency order whose entries are {'value', 'timestamp'}\n"
                       "dictionaries; hits, misses and evictions are counted for the cache's whole life.")
                  .def("__init__(self, maxsize: int, name: str = 'cache')", lru_init)
                  .def("get(self, key: str)", [](kv::Call& c) { return lru_get(c.self(), c[1]); },
                       "The stored value (now the most recent), or None on a miss.")
                  .def("put(self, key: str, value)", [](kv::Call& c) { lru_put(c.self(), c[1], c[2]); },
                       "Store a value as the most recent, evicting the least recent entry for a new key when full.")
                  .def("clear(self)", [](kv::Call& c) { py::getattr(c.self(), s_cache).attr(s_clear)(); },
                       "Remove every entry; the counters stay.")
                  .def("stats(self)", lru_stats, "Name, size, capacity, counters, hit rate and utilization.")
                  .build();
}

// ---------------------------------------------------------------- MultiLevelCache

std::string hex_key(const void* data, size_t size) { return kv::sha256_hex(data, size, kKeyChars); }

// hashlib.sha256(data): any object exporting a simple buffer; text and the rest are the host's TypeError.
// Through the C API: pybind11's buffer request asks for strides and a format, and words its refusal itself.
std::string buffer_key(py::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  std::string key = hex_key(view.buf, static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return key;
}

// A C-contiguous array of numbers is hashed in place: its memory is what tobytes() would copy. Through
// the C API, for the contiguous request and its refusal without a C++ throw.
bool array_in_place_key(py::handle params, std::string& key) {
  if (Py_TYPE(params.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray_type.ptr())) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(params.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();  // no plain buffer (an object or datetime array): tobytes() decides
    return false;
  }
  bool objects = view.format && std::string_view(view.format).find('O') != std::string_view::npos;
  if (!objects) key = hex_key(view.buf, static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return !objects;
}

void append_utf8(std::string& out, py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // strict: a lone surrogate is an error
  if (!data) throw py::error_already_set();
  out.append(data, static_cast<size_t>(size));
}

py::str text_form(py::handle value) { return py::str(value); }

// str(hash(value))[:16]
py::object hash_key(py::handle value) {
  std::string digits = std::to_string(static_cast<long long>(py::hash(value)));
  return kv::text(digits.substr(0, kKeyChars));
}

py::object hash_params(kv::Call& c) {
  py::object params = c["params"];
  try {
    std::string key;
    if (array_in_place_key(params, key)) return kv::text(key);
    py::object tobytes = kv::maybe_attr(params, "tobytes");
    py::object data = tobytes ? tobytes() : pickle_dumps(params);
    return kv::text(buffer_key(data));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  return hash_key(text_form(params));
}

// SHA-256 of the UTF-8 of the concatenated text forms of the parts that are not None.
std::string text_key(std::initializer_list<py::handle> parts) {
  std::string text;
  for (py::handle part : parts)
    if (!part.is_none()) append_utf8(text, text_form(part));
  return hex_key(text.data(), text.size());
}

py::object hash_circuit(kv::Call& c) {
  try {
    return kv::text(text_key({c["circuit"], c["params"]}));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  return hash_key(text_form(c["circuit"]));
}

py::object hash_result(kv::Call& c) {
  try {
    return kv::text(text_key({c["circuit"], c["params"], c["shots"]}));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
  return hash_key(py::make_tuple(text_form(c["circuit"]), text_form(c["params"]), c["shots"]));
}

void multi_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_l1, lru_cache(py::arg("maxsize") = c["l1_size"], py::arg("name") = "L1_params"));
  py::setattr(self, s_l2, lru_cache(py::arg("maxsize") = c["l2_size"], py::arg("name") = "L2_circuits"));
  py::setattr(self, s_l3, lru_cache(py::arg("maxsize") = c["l3_size"], py::arg("name") = "L3_results"));
}

bool plain_level(py::handle level) { return Py_TYPE(level.ptr()) == reinterpret_cast<PyTypeObject*>(lru_cache.ptr()); }

// level.get(key); a level of exactly LRUCache is served without a second trip through the host
kv::Body forward_get(const kv::Name& level_name) {
  return [&level_name](kv::Call& c) -> py::object {
    py::object level = py::getattr(c.self(), level_name);
    if (plain_level(level)) return lru_get(level, c["key"]);
    return level.attr(s_get)(c["key"]);
  };
}

kv::Body forward_put(const kv::Name& level_name) {
  return [&level_name](kv::Call& c) {
    py::object level = py::getattr(c.self(), level_name);
    if (plain_level(level)) lru_put(level, c["key"], c["value"]);
    else level.attr(s_put)(c["key"], c["value"]);
  };
}

void clear_all(kv::Call& c) {
  py::object self = c.self();
  for (const kv::Name* level : {&s_l1, &s_l2, &s_l3}) py::getattr(self, *level).attr(s_clear)();
}

py::object multi_stats(kv::Call& c) {
  py::object self = c.self();
  py::object levels[] = {py::getattr(self, s_l1), py::getattr(self, s_l2), py::getattr(self, s_l3)};
  py::dict stats;
  stats["l1"] = levels[0].attr(s_stats)();
  stats["l2"] = levels[1].attr(s_stats)();
  stats["l3"] = levels[2].attr(s_stats)();
  py::object hits = py::getattr(levels[0], s_hits) + py::getattr(levels[1], s_hits) + py::getattr(levels[2], s_hits);
  py::object misses = py::getattr(levels[0], s_misses) + py::getattr(levels[1], s_misses) + py::getattr(levels[2], s_misses);
  py::object total = hits + misses;
  stats["total_hits"] = hits;
  stats["total_misses"] = misses;
  stats["overall_hit_rate"] = kv::compare(total, py::int_(0), Py_GT) ? divide(hits, total) : py::object(py::int_(0));
  return stats;
}

void define_MultiLevelCache(kv::Module& mod) {
  mod.class_("MultiLevelCache")
      .doc("Three independent LRUCache levels: l1 for parameter values, l2 for compiled circuits, l3 for\n"
           "measurement results, with the key operations for each.\n\n"
           "hash_params digests raw bytes (tobytes(), else pickle), so arrays of the same bytes share a key\n"
           "whatever their shape or type. hash_circuit and hash_result digest the concatenated text forms\n"
           "without a separator, so hash_result(c, 1, 0) == hash_result(c, None, 10). A value that cannot\n"
           "be digested gets up to 16 characters of the host's hash of its text form instead.")
      .def("__init__(self, l1_size: int = 100, l2_size: int = 1000, l3_size: int = 10000)", multi_init)
      .def("hash_params(self, params)", hash_params, "Key for L1: the SHA-256 of params' bytes.")
      .def("hash_circuit(self, circuit, params=None)", hash_circuit,
           "Key for L2: the SHA-256 of str(circuit) + str(params).")
      .def("hash_result(self, circuit, params=None, shots: Optional[int] = None)", hash_result,
           "Key for L3: the SHA-256 of str(circuit) + str(params) + str(shots).")
      .def("get_l1(self, key: str)", forward_get(s_l1), "l1.get(key)")
      .def("put_l1(self, key: str, value)", forward_put(s_l1), "l1.put(key, value)")
      .def("get_l2(self, key: str)", forward_get(s_l2), "l2.get(key)")
      .def("put_l2(self, key: str, value)", forward_put(s_l2), "l2.put(key, value)")
      .def("get_l3(self, key: str)", forward_get(s_l3), "l3.get(key)")
      .def("put_l3(self, key: str, value)", forward_put(s_l3), "l3.put(key, value)")
      .def("clear_all(self)", clear_all, "Clear l1, then l2, then l3; the counters stay.")
      .def("stats(self)", multi_stats, "Each level's stats and the combined hits, misses and hit rate.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Multi-level caching: LRUCache and MultiLevelCache.");
  pickle_dumps = kv::import("pickle").attr("dumps");
  ordered_dict = kv::import("collections").attr("OrderedDict");
  ndarray_type = kv::numpy().attr("ndarray");
  define_LRUCache(mod);
  define_MultiLevelCache(mod);
}
