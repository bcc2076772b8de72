// korvid.ml.delvarine: a two-level cache of IonQ JSON circuits for callers that build many circuits of
// one structure with changing values: templates with numbered parameter slots under the caller's
// structure key, and finished circuits under that key joined with a digest of the values. Both tables
// keep their entries in order of last use and evict the least recently used.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "kv/kv.h"

// Load-time imports: none of Korvid's modules (collections, hashlib, numpy, time).

namespace {

kv::Logger logger;
// These kept objects stay unset until KV_MODULE at the end of the file fills them, and the
// functions here use them without a test, so a new one has to be assigned there before anything
// can call into it.
kv::Kept module;
kv::Kept ordered_dict;  // collections.OrderedDict
kv::Kept md5;           // hashlib.md5
kv::Kept template_cls;  // CircuitTemplate

constexpr double kAssumedBuildMs = 25.0;  // the assumed cost of building a circuit from scratch
// Fixed sizes per entry that get_stats multiplies by the table lengths; nothing is measured. Full
// tables at the default limits, 100 templates and 1000 circuits, come to 10 + 50 = 60 KB.
constexpr double kTemplateKb = 0.1, kBoundKb = 0.05;
constexpr int kKeyPrefix = 16;
constexpr const char* kRule = "============================================================";

std::string prefix(const std::string& key) { return key.substr(0, kKeyPrefix); }

void bump(py::handle self, const char* counter) {
  py::setattr(self, counter, py::object(self.attr(counter)) + py::int_(1));
}

// ---------------------------------------------------------------- CircuitTemplate

void define_CircuitTemplate(kv::Module& mod) {
  // extract_template passes the fields by position, so their order here and in that call must
  // agree. circuit_keys comes last with a default of None, which lets a template be made by hand
  // from the first five fields; bind_parameters picks its shorter path by that None.
  template_cls = mod.record("CircuitTemplate")
                     .doc("A circuit's gate sequence with numbered parameter slots in place of its angles, and\n"
                          "in circuit_keys the circuit's own keys in the builder's order (None for a template\n"
                          "made by hand).")
                     .field("structure_hash", "str")
                     .field("gate_sequence", "List[Dict[str, Any]]")
                     .field("n_qubits", "int")
                     .field("n_parameters", "int")
                     .field("metadata", "Dict[str, Any]")
                     // the builder's circuit as it wrote it, "circuit" (None) where the bound gates go
                     .field("circuit_keys", "Optional[Dict[str, Any]]", py::none())
                     .build();
}

// ---------------------------------------------------------------- the parameter digest

// The digest input starts with both vector lengths and the element type, so values cannot slide
// between parameters and inputs, nor equal bytes of two element types meet.
void put_header(std::string& out, uint64_t n_parameters, uint64_t n_inputs, const std::string& dtype) {
  // Three 8-byte words and the type name: with "<f8" the header takes 24 + 3 = 27 bytes.
  // Parameters [1, 2] with input [3] start with the words 2, 1, 3, while [1] with [2, 3] start
  // with 1, 2, 3, so the same joined values hash differently.
  uint64_t words[3] = {n_parameters, n_inputs, dtype.size()};
  out.append(reinterpret_cast<const char*>(words), sizeof words);
  out += dtype;
}

// numpy.round(x, 6) for one double: x * 1e6, rounded half to even, / 1e6, as numpy computes it.
double round6(double x) { return std::nearbyint(x * 1e6) / 1e6; }

// Both arrays are C-ordered float64 ndarrays: the bytes numpy would give, without building arrays.
bool digest_doubles(py::handle parameters, py::handle input_data, std::string& out) {
  // The tests that return false all come before the first write to out, so parameter_digest can
  // start its numpy path from a string that is still empty.
  if (!kv::is_exact_ndarray(parameters) || !kv::is_exact_ndarray(input_data)) return false;
  auto pv = kv::buffer_of(parameters), xv = kv::buffer_of(input_data);  // none for some dtypes: numpy's path
  if (!pv || !xv) return false;
  const kv::ArrayView &p = *pv, &x = *xv;
  // The bytes are read in memory order, so both arrays have to be native float64 without gaps. A
  // strided slice sends the pair to the numpy path, which must go on giving the same digest for
  // the same values, or a circuit stored through one path would be missed through the other.
  if (!kv::native_items(p, 'f') || !kv::native_items(x, 'f') || !p.contiguous() || !x.contiguous()) return false;
  Py_ssize_t np_ = p.size(), nx = x.size();
  put_header(out, np_, nx, "<f8");
  size_t at = out.size();
  out.resize(at + 8 * (np_ + nx));
  char* dst = out.data() + at;  // after the header: not aligned for double
  // The lambda holds dst by reference and moves it on, so the second call writes straight after
  // the values of the first. Parameters therefore have to be put before inputs, as the numpy path
  // joins them.
  auto put_rounded = [&dst](const double* src, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i, dst += sizeof(double)) {
      // 0.12345649 becomes 123456.49, then 123456, then 0.123456, so values that close share one
      // bound circuit. The sign of zero survives: -1e-7 rounds to -0.0, whose bytes differ from
      // those of 0.0.
      double v = round6(src[i]);
      std::memcpy(dst, &v, sizeof v);
    }
  };
  put_rounded(p.as<double>(), np_);
  put_rounded(x.as<double>(), nx);
  return true;
}

std::string parameter_digest(py::handle parameters, py::handle input_data) {
  static_assert(std::endian::native == std::endian::little, "the float64 digest assumes little-endian bytes");
  std::string bytes;
  if (!digest_doubles(parameters, input_data, bytes)) {
    // any other arrays: numpy's own flatten, concatenate, round and bytes
    py::object p = parameters.attr("flatten")();
    py::object x = input_data.attr("flatten")();
    py::object joined = kv::numpy().attr("concatenate")(py::make_tuple(p, x));
    py::object rounded = kv::numpy().attr("round")(joined, py::arg("decimals") = 6);
    // The type is taken after concatenate, which promotes mixed inputs: an int64 array beside a
    // float64 one gives "<f8", two float32 arrays give "<f4".
    put_header(bytes, py::len(p), py::len(x), kv::str(rounded.attr("dtype").attr("str")));
    bytes += rounded.attr("tobytes")().cast<std::string>();
  }
  py::object hex = md5(py::bytes(bytes)).attr("hexdigest")();
  return kv::utf8(hex).substr(0, 16);
}

// ---------------------------------------------------------------- templates and binding

// The gate keys, made once: a template hit reads and writes a handful per gate.
kv::Name s_rotation{"rotation"}, s_phase{"phase"}, s_rotation_idx{"rotation_param_idx"},
    s_phase_idx{"phase_param_idx"}, s_qubits{"qubits"}, s_circuit{"circuit"};

void put(PyObject* dict, py::handle key, py::handle value) {
  py::handle table(dict);
  table[key] = value;
}

constexpr const char* kGateNotDict = "gate entries must be dictionaries, got {}";

// A gate's template: its "rotation" and "phase" become numbered slots in the place they hold, and
// every other key stays as the builder wrote it, so a bound template is the builder's circuit. So
// do the circuit's own keys, "circuit" marking the gates' place.
py::object extract_template(py::handle circuit, py::handle structure_key, py::handle n_qubits,
                            py::handle metadata) {
  kv::exact_dict(circuit, "circuit");
  py::dict keys;
  // The None under "circuit" holds the key's position, so a circuit with the keys "qubits",
  // "circuit" and "name" comes back from bind_parameters with them in that order. The other values
  // are the builder's own objects, not copies.
  for (auto [key, value] : kv::items(circuit)) put(keys.ptr(), key, kv::equal(key, s_circuit) ? Py_None : value);
  py::list sequence;
  long long slot = 0;
  if (py::object gates = kv::get_or(circuit, s_circuit)) {
    for (py::handle source : py::iter(gates)) {
      if (!py::isinstance<py::dict>(source)) kv::type_error(kv::sformat(kGateNotDict, kv::type_name(source)));
      // a gate's rotation takes its slot before its phase, whatever order the keys are in
      py::object rotation_slot, phase_slot;
      // Slots run on through the whole circuit: a gate with rotation and phase followed by one
      // with rotation alone gets 0, 1 and 2, and n_parameters is 3. These numbers later index the
      // parameter vector, so the order here fixes which value each angle receives.
      if (kv::get_or(source, s_rotation)) rotation_slot = py::int_(slot++);
      if (kv::get_or(source, s_phase)) phase_slot = py::int_(slot++);
      py::dict t;
      for (auto [key, value] : kv::items(source)) {
        if (rotation_slot && kv::equal(key, s_rotation)) put(t.ptr(), s_rotation_idx, rotation_slot);
        else if (phase_slot && kv::equal(key, s_phase)) put(t.ptr(), s_phase_idx, phase_slot);
        else put(t.ptr(), key, value);
      }
      sequence.append(t);
    }
  }
  py::object meta = metadata.is_none() || py::len(metadata) == 0 ? py::dict() : py::reinterpret_borrow<py::object>(metadata);
  return template_cls(py::str(structure_key), sequence, n_qubits, py::int_(slot), meta, keys);
}

// Slot i's value: parameters[i] as the host's float(), 0.0 past the end. A float64 vector is read
// directly.
class SlotValues {
 public:
  // Members are initialised in the order they are declared below, and length_ reads direct_, so
  // direct_ has to stay declared before it. The length comes from the view when there is one and
  // from Python's len otherwise.
  explicit SlotValues(py::handle parameters)
      : parameters_(parameters), direct_(kv::Float64View::of(parameters)),
        length_(direct_ ? direct_->size() : py::len(parameters)) {}
  py::object operator()(py::handle index) const {
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());  // ints only: kv::as_i64 would also take an __index__
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // With three parameters slot 2 gives parameters[2] and slot 3 gives 0.0. A negative index,
    // possible in a template made by hand, passes this test and goes on to the host's own
    // indexing, which for a list or an array counts from the end.
    if (i >= length_) return py::float_(0.0);
    if (direct_ && i >= 0) return py::float_((*direct_)[i]);
    return kv::float_of(parameters_[index]);
  }

 private:
  // A borrowed handle: the parameters must outlive this object. bind_parameters keeps it as a
  // local for one call, during which its caller holds them.
  py::handle parameters_;
  std::optional<kv::Float64View> direct_;
  Py_ssize_t length_ = 0;
};

// Slot i takes parameters[i], so a bound template equals the builder's circuit when the builder's
// angles, gate by gate with rotation before phase, are the parameters in order.
// example_circuit_builder is written that way.
py::object bind_parameters(py::handle tmpl, py::handle parameters) {
  SlotValues value(parameters);
  py::list gates;
  for (py::handle source : tmpl.attr("gate_sequence")) {
    if (!py::isinstance<py::dict>(source)) kv::type_error(kv::sformat(kGateNotDict, kv::type_name(source)));
    // The gate gets a new dict, but the values under its other keys are the template's own
    // objects. A change inside such a value, a list for instance, would show in the template and
    // in the other circuits bound from it.
    py::dict g;
    for (auto [key, item] : kv::items(source)) {
      if (kv::equal(key, s_rotation_idx)) put(g.ptr(), s_rotation, value(item));
      else if (kv::equal(key, s_phase_idx)) put(g.ptr(), s_phase, value(item));
      else put(g.ptr(), key, item);
    }
    gates.append(g);
  }
  py::dict circuit;
  py::object keys = tmpl.attr("circuit_keys");
  if (keys.is_none()) {  // a template made by hand: its qubit count and gates
    put(circuit.ptr(), s_qubits, tmpl.attr("n_qubits"));
    put(circuit.ptr(), s_circuit, gates);
    return circuit;
  }
  for (auto [key, value] : kv::items(keys))
    put(circuit.ptr(), key, kv::equal(key, s_circuit) ? py::handle(gates) : value);
  return circuit;
}

// ---------------------------------------------------------------- the two tables

kv::Name s_move_to_end{"move_to_end"}, s_popitem{"popitem"};
kv::Keywords kw_last{"last"};

// A key already held keeps its value and is only refreshed; a maximum below 1 stores nothing.
void insert(py::handle table, py::handle maximum, py::handle key, py::handle value) {
  if (kv::contains(table, key)) {
    kv::call_method(table, s_move_to_end, key);
    return;
  }
  // This test has to come before the eviction: with a maximum of 0 and an empty table the length
  // test below would hold, 0 >= 0, and popitem on an empty OrderedDict raises KeyError.
  if (kv::compare(maximum, py::int_(1), Py_LT)) return;
  // The front of the table is the entry unused the longest, because a use moves an entry to the
  // back. With a maximum of 2 and a, b held, storing c drops a. One entry goes per new one, so a
  // maximum lowered later does not shrink the table.
  if (kv::compare(py::int_(py::len(table)), maximum, Py_GE)) kv::call_method(table, s_popitem, kw_last, false);
  table[key] = value;
}

void add_template(py::handle self, py::handle key, py::handle tmpl) {
  insert(self.attr("template_cache"), self.attr("max_templates"), key, tmpl);
}

void add_bound(py::handle self, py::handle key, py::handle circuit) {
  insert(self.attr("bound_cache"), self.attr("max_bound_circuits"), key, circuit);
}

// ---------------------------------------------------------------- SmartCircuitCache

void cache_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, "max_templates", c["max_templates"]);
  py::setattr(self, "max_bound_circuits", c["max_bound_circuits"]);
  py::setattr(self, "enable_statistics", c["enable_statistics"]);
  py::setattr(self, "template_cache", ordered_dict());
  py::setattr(self, "bound_cache", ordered_dict());
  for (const char* counter : {"template_hits", "template_misses", "bound_hits", "bound_misses"})
    py::setattr(self, counter, py::int_(0));
  py::setattr(self, "total_time_saved_ms", py::float_(0.0));
}

constexpr const char* kBoundHit = "Cache HIT (bound): {}... ({}ms)";
constexpr const char* kTemplateHit = "Cache HIT (template): {}... ({}ms)";
constexpr const char* kMiss = "Cache MISS: Building circuit for {}...";
constexpr const char* kBuilt = "Circuit built and cached in {}ms";

// The bound table is asked first, then the template table, then the builder, and what a later step
// makes is stored for the earlier ones. n_qubits, metadata and builder_func are no part of either
// key, so one structure key must stand for one circuit shape and one builder.
py::object get_or_build(kv::Call& c) {
  py::object self = c.self();
  double start = kv::host_time();
  py::object parameters = c["parameters"], input_data = c["input_data"];
  std::string key = c.str("structure_key");
  std::string full_key = key + "_" + parameter_digest(parameters, input_data);
  py::str bound_key = kv::text(full_key);
  bool debug = logger.debugging();

  py::object bound = self.attr("bound_cache");
  py::object stored = kv::get_or(bound, bound_key);
  // A bound hit returns before the template table is touched: the template's place in its order
  // and both template counters stay as they were. A call that gets past this block counts one
  // bound miss, then a template hit or a template miss.
  if (stored) {
    bump(self, "bound_hits");
    kv::call_method(bound, s_move_to_end, bound_key);
    double elapsed = (kv::host_time() - start) * 1000;
    if (debug) logger.debug(kv::sformat(kBoundHit, kv::text(prefix(full_key)), kv::text(kv::fixed(elapsed, 2))));
    // The stored object itself goes out, and a first build likewise returns the object it has just
    // stored, so callers share one dict per key and must treat it as read-only.
    return stored;
  }
  bump(self, "bound_misses");

  py::object structure_key = c["structure_key"];
  py::object templates = self.attr("template_cache");
  py::object tmpl = kv::get_or(templates, structure_key);
  if (tmpl) {
    bump(self, "template_hits");
    kv::call_method(templates, s_move_to_end, structure_key);
    py::object circuit = bind_parameters(tmpl, parameters);
    add_bound(self, bound_key, circuit);
    double elapsed = (kv::host_time() - start) * 1000;
    // Binding in 0.4 ms adds 25.0 - 0.4 = 24.6 ms. A bind slower than 25 ms lowers the total, and
    // bound hits add nothing to it.
    py::setattr(self, "total_time_saved_ms", py::object(self.attr("total_time_saved_ms")) + py::float_(kAssumedBuildMs - elapsed));
    if (debug) logger.debug(kv::sformat(kTemplateHit, kv::text(prefix(key)), kv::text(kv::fixed(elapsed, 2))));
    return circuit;
  }

  bump(self, "template_misses");
  if (debug) logger.debug(kv::sformat(kMiss, kv::text(prefix(key))));
  // Both misses are counted by now, so a builder that raises leaves them counted and stores
  // nothing.
  py::object circuit = c["builder_func"](parameters, input_data);
  // The template is extracted before either table changes, so a circuit with a gate that is not a
  // dict raises here and is not stored as a bound circuit either.
  add_template(self, structure_key, extract_template(circuit, structure_key, c["n_qubits"], c["metadata"]));
  add_bound(self, bound_key, circuit);
  double elapsed = (kv::host_time() - start) * 1000;
  if (debug) logger.debug(kv::sformat(kBuilt, kv::text(kv::fixed(elapsed, 2))));
  return circuit;
}

// th / (th + tm) as a float, the integer 0 without requests
py::object rate(py::handle hits, py::handle misses) {
  py::object total = hits + misses;
  // The test keeps Python from dividing by zero before the first request. 19 hits and 1 miss give
  // 19 / 20 = 0.95, logged as 95.0%.
  if (!kv::compare(total, py::int_(0), Py_GT)) return py::int_(0);
  return hits / total;
}

py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object th = self.attr("template_hits"), tm = self.attr("template_misses");
  py::object bh = self.attr("bound_hits"), bm = self.attr("bound_misses");
  Py_ssize_t templates = py::len(self.attr("template_cache")), bound = py::len(self.attr("bound_cache"));
  py::dict stats;
  stats["template_cache_size"] = py::int_(templates);
  stats["bound_cache_size"] = py::int_(bound);
  stats["template_hits"] = th;
  stats["template_misses"] = tm;
  stats["template_hit_rate"] = rate(th, tm);
  stats["bound_hits"] = bh;
  stats["bound_misses"] = bm;
  stats["bound_hit_rate"] = rate(bh, bm);
  stats["total_time_saved_ms"] = self.attr("total_time_saved_ms");
  stats["estimated_memory_kb"] = py::float_(kTemplateKb * templates + kBoundKb * bound);
  return stats;
}

void log_stats(kv::Call& c) {
  py::object self = c.self();
  // Goes through the instance's get_stats attribute, so a subclass that overrides it changes the
  // log as well. The method's doc string promises 17 lines; a line added or removed below has to
  // change that number too.
  py::object s = self.attr("get_stats")();
  auto line = [](const std::string& text) { logger.info(text); };
  line(kRule);
  line("SMART CIRCUIT CACHE STATISTICS");
  line(kRule);
  line("Template Cache:");
  line(kv::sformat("  Size: {}/{}", s["template_cache_size"], self.attr("max_templates")));
  line(kv::sformat("  Hits: {}", s["template_hits"]));
  line(kv::sformat("  Misses: {}", s["template_misses"]));
  line(kv::sformat("  Hit Rate: {:.1%}", s["template_hit_rate"]));
  line("Bound Circuit Cache:");
  line(kv::sformat("  Size: {}/{}", s["bound_cache_size"], self.attr("max_bound_circuits")));
  line(kv::sformat("  Hits: {}", s["bound_hits"]));
  line(kv::sformat("  Misses: {}", s["bound_misses"]));
  line(kv::sformat("  Hit Rate: {:.1%}", s["bound_hit_rate"]));
  line("Performance:");
  line(kv::sformat("  Time Saved: {:.0f}ms", s["total_time_saved_ms"]));
  line(kv::sformat("  Memory Usage: {:.1f}KB", s["estimated_memory_kb"]));
  line(kRule);
}

void define_SmartCircuitCache(kv::Module& mod) {
  mod.class_("SmartCircuitCache")
      .doc("Two-level cache of IonQ JSON circuits: templates with parameter slots under a structure key,\n"
           "and finished circuits under that key and a digest of the parameter and input values.")
      .def("__init__(self, max_templates: int = 100, max_bound_circuits: int = 1000, enable_statistics: bool = True)",
           cache_init)
      .def("get_or_build(self, structure_key: str, parameters, input_data, builder_func, n_qubits: int, "
           "metadata: Optional[dict] = None)",
           get_or_build,
           "The circuit for these values: a stored one, a stored template bound to `parameters`, or\n"
           "builder_func(parameters, input_data), whose template is kept. A template turns each gate's\n"
           "\"rotation\" and \"phase\" into numbered slots and keeps every other key as the builder wrote it,\n"
           "the circuit's own keys too: a bound template is the builder's circuit for those values.")
      .def("_hash_parameters(self, parameters, input_data)",
           [](kv::Call& c) -> py::object { return kv::text(parameter_digest(c["parameters"], c["input_data"])); },
           "16 hexadecimal digits over both vector lengths, the element type and the values rounded to 6 decimals.")
      .def("_extract_template(self, circuit: dict, structure_key: str, n_qubits: int, parameters, "
           "metadata: Optional[dict] = None)",
           [](kv::Call& c) { return extract_template(c["circuit"], c["structure_key"], c["n_qubits"], c["metadata"]); })
      .def("_bind_parameters(self, template, parameters, input_data)",
           [](kv::Call& c) { return bind_parameters(c["template"], c["parameters"]); },
           "A new circuit from the template, every slot filled from `parameters` in slot order, its keys the\n"
           "builder's (\"qubits\" n_qubits and \"circuit\" for a template without circuit_keys).")
      .def("_add_to_template_cache(self, key: str, template)",
           [](kv::Call& c) { add_template(c.self(), c["key"], c["template"]); })
      .def("_add_to_bound_cache(self, key: str, circuit: dict)",
           [](kv::Call& c) { add_bound(c.self(), c["key"], c["circuit"]); })
      .def("_move_to_end(self, cache, key: str)", [](kv::Call& c) { kv::call_method(c["cache"], s_move_to_end, c["key"]); })
      .def("clear(self)",
           [](kv::Call& c) {
             // Just the tables are emptied; the hit and miss counts and the saved time run on, so
             // the rates afterwards still include requests from before the clearing.
             c.self().attr("template_cache").attr("clear")();
             c.self().attr("bound_cache").attr("clear")();
             logger.info("Circuit cache cleared");
           })
      .def("clear_bound_cache(self)",
           [](kv::Call& c) {
             // Templates stay, so the next request for a structure still held binds its template
             // and does not call the builder.
             c.self().attr("bound_cache").attr("clear")();
             logger.info("Bound circuit cache cleared");
           })
      .def("get_stats(self)", get_stats)
      .def("log_stats(self)", log_stats, "Write the statistics to the log, 17 INFO lines.")
      .def("print_stats(self)",
           [](kv::Call& c) {
             logger.warning("print_stats() is deprecated, use log_stats() instead");
             c.self().attr("log_stats")();
           })
      .build();
}

// ---------------------------------------------------------------- example_circuit_builder, demonstration

py::object example_circuit_builder(kv::Call& c) {
  py::object parameters = c["parameters"];
  py::list gates;
  // Gate i reads parameters[i], the same index extract_template gives its slot, so binding and
  // building agree. input_data is in the signature because get_or_build passes it to its builder;
  // this one does not read it.
  for (int i = 0; i < 4; ++i) {
    py::dict g;
    g["gate"] = "ry";
    g["target"] = i;
    g["rotation"] = parameters[py::int_(i)];
    gates.append(g);
  }
  // The chain is 0 to 1, 1 to 2, 2 to 3. These gates carry neither "rotation" nor "phase" and take
  // no slots, so the template has 7 gates and 4 slots.
  for (int i = 0; i < 3; ++i) {
    py::dict g;
    g["gate"] = "cnot";
    g["control"] = i;
    g["target"] = i + 1;
    gates.append(g);
  }
  py::dict circuit;
  circuit["qubits"] = 4;
  circuit["circuit"] = gates;
  return circuit;
}

void define_example_circuit_builder(kv::Module& mod) {
  mod.def("example_circuit_builder(parameters, input_data)", example_circuit_builder,
          "A 4-qubit example: RY(parameters[i]) on each qubit, then a chain of CNOTs.");
}

void demonstration(kv::Call&) {
  kv::show_info_logs();
  py::object cache = module.attr("SmartCircuitCache")(py::arg("max_templates") = 10,
                                                      py::arg("max_bound_circuits") = 100);
  logger.info("Simulating 20 circuits with same structure...");
  py::object randn = kv::numpy().attr("random").attr("randn");
  py::object builder = module.attr("example_circuit_builder");
  // New values are drawn in each round under one structure key, so the first round builds and the
  // other 19 bind. With 1 template and 20 bound circuits the logged memory estimate is 0.1 + 1.0 =
  // 1.1 KB.
  for (int i = 0; i < 20; ++i) {
    py::object parameters = randn(4), input_data = randn(4);
    cache.attr("get_or_build")("layer_0_depth_2", parameters, input_data, builder, 4);
  }
  cache.attr("log_stats")();
  logger.info("Expected behavior:");
  logger.info("- First circuit: Template MISS + Bound MISS (build from scratch)");
  logger.info("- Remaining 19: Template HIT + Bound MISS (bind parameters)");
  logger.info("- 19x faster than rebuilding (0.05ms vs 25ms per circuit)");
}

void define_main(kv::Module& mod) { kv::main_entry(mod, demonstration); }

}  // namespace

KV_MODULE(mod) {
  mod.doc("Smart circuit cache: CircuitTemplate, SmartCircuitCache and example_circuit_builder, with a "
          "demonstration as the main program.");
  module = mod.handle();
  ordered_dict = kv::import("collections").attr("OrderedDict");
  md5 = kv::import("hashlib").attr("md5");
  kv::numpy();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_CircuitTemplate(mod);
  define_SmartCircuitCache(mod);
  define_example_circuit_builder(mod);
  // Last, after the class and the builder that the demonstration looks up on the module have been
  // added to it.
  define_main(mod);
}
