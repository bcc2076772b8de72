// korvid.runtime.tessomir: the executor's result cache. A bounded table of
// results by key text with least-recently-used eviction, hit and miss counts,
// and the key derivation from a circuit's text form.
#include "kv/kv.h"

// Load-time imports: no Korvid module (collections, threading, hashlib, json, sys); the circuit
// classes of korvid.core.ambrelith and korvid.backends.brisgane are read once those are loaded.

namespace {

kv::Kept ordered_dict;  // collections.OrderedDict
kv::Kept rlock;         // threading.RLock
kv::Kept sha256;        // hashlib.sha256
kv::Kept json_dumps;    // json.dumps
kv::Kept sys_modules;   // sys.modules: numpy's print options matter only once numpy is loaded
kv::Kept max_int;       // sys.maxsize

constexpr int kKeyDigits = 16;  // hex digits kept of the digest: its first 8 bytes

// Names read on every call, made once.
kv::Name s_cache{"cache"}, s_hits{"hits"}, s_misses{"misses"}, s_lock{"lock"}, s_max_size{"max_size"};
kv::Name s_move_to_end{"move_to_end"}, s_popitem{"popitem"};
kv::Keywords kw_last{"last"};

void count(py::handle self, py::handle counter) { py::setattr(self, counter, py::getattr(self, counter) + py::int_(1)); }

// The entry becomes the most recently used.
void touch(py::handle table, py::handle key) { kv::call_method(table, s_move_to_end, key); }

// The instance's lock, held for a whole operation and released on every way out.
struct Held {
  kv::LockGuard guard;
  explicit Held(py::handle self) : guard(py::getattr(self, s_lock)) {}
};

// ---------------------------------------------------------------- ResultCache

void cache_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("max_size") = c["max_size"];
  self.attr("cache") = ordered_dict();
  self.attr("hits") = py::int_(0);
  self.attr("misses") = py::int_(0);
  self.attr("lock") = rlock();
}

py::object cache_get(kv::Call& c) {
  py::handle self = c.self();
  py::object key = c["key"];
  Held held(self);
  py::object table = py::getattr(self, s_cache);
  py::object value = kv::get_or(table, key);
  if (!value) {
    count(self, s_misses);
    return py::none();
  }
  count(self, s_hits);
  touch(table, key);
  return value;
}

// A limit below 1 leaves no room at all: such a cache keeps nothing, rather than
// failing on an empty table's eviction.
void cache_put(kv::Call& c) {
  py::handle self = c.self();
  py::object key = c["key"];
  Held held(self);
  py::object table = py::getattr(self, s_cache);
  if (kv::contains(table, key)) {
    touch(table, key);
  } else {
    py::object limit = py::getattr(self, s_max_size);
    if (kv::compare(limit, py::int_(1), Py_LT)) return;
    if (kv::compare(py::int_(py::len(table)), limit, Py_GE))
      kv::call_method(table, s_popitem, kw_last, false);
  }
  table[key] = c["value"];
}

py::object cache_contains(kv::Call& c) {
  Held held(c.self());
  return py::bool_(kv::contains(py::getattr(c.self(), s_cache), c["key"]));
}

py::object cache_len(kv::Call& c) {
  Held held(c.self());
  return py::int_(py::len(py::getattr(c.self(), s_cache)));
}

void cache_clear(kv::Call& c) {
  py::handle self = c.self();
  Held held(self);
  py::getattr(self, s_cache).attr("clear")();
  py::setattr(self, s_hits, py::int_(0));
  py::setattr(self, s_misses, py::int_(0));
}

py::object cache_stats(kv::Call& c) {
  py::handle self = c.self();
  Held held(self);
  py::object hits = py::getattr(self, s_hits), misses = py::getattr(self, s_misses);
  py::object total = hits + misses;
  py::object rate = kv::compare(total, py::int_(0), Py_GT)
                        ? hits / total
                        : py::object(py::float_(0.0));
  py::dict stats;
  stats["size"] = py::len(py::getattr(self, s_cache));
  stats["max_size"] = py::getattr(self, s_max_size);
  stats["hits"] = hits;
  stats["misses"] = misses;
  stats["total_requests"] = total;
  stats["hit_rate"] = rate;
  return stats;
}

// numpy keeps its print options in a context variable; setting it directly gives
// what numpy.printoptions(...) gives at a small part of that context manager's
// cost (keys are made for every submitted circuit). Where the variable is not
// found, the public context manager is used.
kv::Kept print_options;     // numpy._core.printoptions.format_options, or None
kv::Kept seen_options;      // the options dict last seen there
kv::Kept exact_options;     // it with the overrides below
bool print_options_looked_up = false;

py::dict exact_overrides() {
  py::dict overrides;
  overrides["threshold"] = max_int;
  overrides["floatmode"] = "unique";
  overrides["formatter"] = py::none();  // numpy.printoptions resets these two as well
  overrides["override_repr"] = py::none();
  return overrides;
}

py::object circuit_form(py::handle circuit);

// The circuit's form between set() and restore(token), restored on every way out.
template <class Set, class Restore>
py::object text_between(py::handle circuit, Set set, Restore restore) {
  py::object token = set();
  py::object text;
  try {
    text = circuit_form(circuit);
  } catch (py::error_already_set&) {
    restore(token);
    throw;
  }
  restore(token);
  return text;
}

// The circuit's form with arrays printed in full and to every digit that
// tells two values apart: numpy's default form abbreviates long arrays and
// rounds, so two different samples would share a key and one would be answered
// with the other's result.
py::object exact_array_text(py::handle circuit, py::handle numpy) {
  if (!print_options_looked_up) {
    print_options_looked_up = true;
    py::object holder = kv::get_or(sys_modules, "numpy._core.printoptions");
    py::object var = holder ? kv::maybe_attr(holder, "format_options") : py::object();
    print_options = var ? var : py::object(py::none());
  }
  if (print_options.is_none()) {
    py::object manager = numpy.attr("printoptions")(**exact_overrides());
    return text_between(
        circuit, [&] { return manager.attr("__enter__")(); },
        [&](py::handle) { manager.attr("__exit__")(py::none(), py::none(), py::none()); });
  }
  py::object current = print_options.attr("get")();
  if (!seen_options || !current.is(seen_options)) {
    exact_options = current | exact_overrides();
    seen_options = current;
  }
  return text_between(
      circuit, [] { return print_options.attr("set")(exact_options); },
      [](py::handle token) { print_options.attr("reset")(token); });
}

// A class of a Korvid module, once that module is loaded: a circuit of a module nobody imported
// cannot be an instance of its class.
struct LoadedClass {
  const char* module;
  const char* name;
  kv::Kept cls;
  py::handle get() {
    if (!cls) {
      py::object loaded = kv::get_or(sys_modules, module);
      if (loaded) cls = py::object(py::getattr(loaded, name));
    }
    return cls;
  }
};
LoadedClass unified_circuit{"korvid.core.ambrelith", "UnifiedCircuit", {}};
LoadedClass interface_circuit{"korvid.backends.brisgane", "QuantumCircuit", {}};

bool is_instance(py::handle circuit, LoadedClass& cls) {
  py::handle type = cls.get();
  return type && py::isinstance(circuit, type);
}

// The form a circuit is keyed by holds everything it computes. The text forms of the circuit model's
// circuits and of the backend interface's are summaries (qubit count, gate count, depth), so those are
// written as their gates with every parameter; any other circuit (a layer's record, whose text
// already holds every value) as its text.
kv::Name s_to_dict{"to_dict"}, s_n_qubits{"n_qubits"}, s_gates{"gates"};
py::object circuit_form(py::handle circuit) {
  if (is_instance(circuit, unified_circuit))
    return kv::text("UnifiedCircuit" + kv::repr(kv::call_method(circuit, s_to_dict)));
  if (is_instance(circuit, interface_circuit))
    return kv::text("QuantumCircuit(n_qubits=" + kv::repr(py::getattr(circuit, s_n_qubits)) +
                    ", gates=" + kv::repr(py::getattr(circuit, s_gates)) + ")");
  return py::str(circuit);
}

// A text circuit is its own text; without numpy loaded no array can be in the circuit.
kv::Name s_numpy{"numpy"};
py::object circuit_text(py::handle circuit) {
  if (py::isinstance<py::str>(circuit)) return py::reinterpret_borrow<py::object>(circuit);
  py::object numpy = kv::get_or(sys_modules, s_numpy);
  if (!numpy) return circuit_form(circuit);
  return exact_array_text(circuit, numpy);
}

kv::Name s_digest{"digest"};
py::object generate_key(kv::Call& c) {
  py::object text = circuit_text(c["circuit"]);
  py::object parameters = c["parameters"];
  if (!parameters.is_none() && py::len(parameters) > 0)
    text = text + json_dumps(parameters, py::arg("sort_keys") = true);
  // the digest reads the text's own UTF-8 form, which the host keeps with the string
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  py::object bytes = py::memoryview::from_memory(utf8, size);
  py::object digest = kv::call_method(kv::call(sha256, bytes), s_digest);
  std::string_view raw(PyBytes_AS_STRING(digest.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(digest.ptr())));
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < kKeyDigits / 2; ++i) {
    unsigned char byte = static_cast<unsigned char>(raw[i]);
    key += hex[byte >> 4];
    key += hex[byte & 15];
  }
  return kv::text(key);
}

void define_ResultCache(kv::Module& mod) {
  mod.class_("ResultCache")
      .doc("LRU cache for quantum execution results.\n\n"
           "Every operation holds the instance's re-entrant `lock` for its whole body.")
      .def("__init__(self, max_size: int = 1000)", cache_init)
      .def("get(self, key: str)", cache_get, "The cached result, or None when the key is absent.")
      .def("put(self, key: str, value)", cache_put, "Stores a result, evicting the least recently used entry when full.")
      .def("__contains__(self, key: str)", cache_contains)
      .def("__len__(self)", cache_len)
      .def("clear(self)", cache_clear, "Empties the cache and resets the counters.")
      .def("stats(self)", cache_stats, "Size, limit, hits, misses, total requests and hit rate.")
      .def_staticmethod("generate_key(circuit, parameters: dict | None = None)", generate_key,
                        "16 hex digits of the SHA-256 of a form holding all the circuit computes (the gates and "
                        "parameters of a UnifiedCircuit or an interface QuantumCircuit, the text form of anything "
                        "else; arrays in full), with the parameters' sorted JSON appended when given.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The LRU result cache of the async executor.");
  py::object sys = kv::import("sys");
  ordered_dict = kv::import("collections").attr("OrderedDict");
  rlock = kv::import("threading").attr("RLock");
  sha256 = kv::import("hashlib").attr("sha256");
  json_dumps = kv::import("json").attr("dumps");
  sys_modules = sys.attr("modules");
  max_int = sys.attr("maxsize");
  define_ResultCache(mod);
}
