// korvid.layers.quantum_core.brandolet: the quantum feature extractor. Every sample is amplitude
// encoded, bound into its own copy of a parameterised circuit record and run through the async
// executor with the rest of its batch; the expectation values per basis become its features.
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/layers/common/array_text.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module (korvid.runtime is imported by each extractor's
// constructor, not here).

namespace {

using korvid::layers::RowNorm;

kv::Kept hashlib;
kv::Kept max_size;        // sys.maxsize: no summarisation threshold
kv::Kept quantum_circuit;  // QuantumCircuit

kv::Kept empty_args;  // ()
kv::Name s_n_qubits{"n_qubits"}, s_gates{"gates"}, s_parameters{"parameters"}, s_measurement_bases{"measurement_bases"};
kv::Name s_type{"type"}, s_qubit{"qubit"}, s_param{"param"}, s_control{"control"}, s_target{"target"}, s_data{"data"},
    s_expectations{"expectations"};

// ---------------------------------------------------------------- QuantumCircuit

// The print options under which arrays of floats print as the native text writes them: numpy's
// defaults apart from the line width, which is read; 0 when another option is set.
size_t native_line_width() {
  py::dict options = kv::numpy().attr("get_printoptions")();
  auto is = [&](const char* key, py::handle value) { return kv::equal(options[key], value); };
  if (!is("suppress", py::bool_(false)) || !is("sign", py::str("-")) || !is("nanstr", py::str("nan")) ||
      !is("infstr", py::str("inf")) || !is("legacy", py::bool_(false)) || !options["formatter"].is_none() ||
      !kv::get_or(options, "override_repr").is_none())
    return 0;
  py::object width = options["linewidth"];
  std::optional<long long> w = kv::exact_i64(width);  // anything else leaves the printing to numpy
  return w && *w >= 8 ? static_cast<size_t>(*w) : 0;
}

// The generated text form (class name, then every field as its repr), with every array in full
// and round-trip: the executor's result cache keys on this text, and numpy's abbreviated form
// would give samples that differ only inside the ellipsis, or beyond eight digits, one key and so
// each other's results.

// The text written natively, when the record holds only plain values and float arrays (what the
// extractor binds); an empty string otherwise.
std::string native_text(py::handle self) {
  size_t width = native_line_width();
  std::string text = kv::str(self.attr("__class__").attr("__qualname__")) + "(n_qubits=";
  if (!korvid::layers::append_plain_repr(self.attr(s_n_qubits), text, width)) return {};
  text += ", gates=";
  if (!korvid::layers::append_plain_repr(self.attr(s_gates), text, width)) return {};
  text += ", parameters=";
  if (!korvid::layers::append_plain_repr(self.attr(s_parameters), text, width)) return {};
  text += ", measurement_bases=";
  if (!korvid::layers::append_plain_repr(self.attr(s_measurement_bases), text, width)) return {};
  return text + ")";
}

// The text by the host's reprs under numpy's options for full arrays ("..." for a record inside
// itself, as the generated form writes it).
std::string host_text(py::handle self) {
  int entered = Py_ReprEnter(self.ptr());
  if (entered < 0) throw py::error_already_set();
  if (entered > 0) return "...";
  std::string text;
  try {
    text = kv::str(self.attr("__class__").attr("__qualname__")) + "(n_qubits=" + kv::repr(self.attr(s_n_qubits)) +
           ", gates=" + kv::repr(self.attr(s_gates)) + ", parameters=" + kv::repr(self.attr(s_parameters)) +
           ", measurement_bases=" + kv::repr(self.attr(s_measurement_bases)) + ")";
  } catch (...) {
    Py_ReprLeave(self.ptr());
    throw;
  }
  Py_ReprLeave(self.ptr());
  return text;
}

py::object circuit_repr(kv::Call& c) {
  std::string text = native_text(c.self());
  if (!text.empty()) return kv::text(text);
  py::object options = kv::numpy().attr("printoptions")(py::arg("threshold") = max_size.get(),
                                                  py::arg("floatmode") = "unique");
  options.attr("__enter__")();
  try {
    text = host_text(c.self());
  } catch (py::error_already_set&) {
    options.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  options.attr("__exit__")(py::none(), py::none(), py::none());
  return kv::text(text);
}

// A digest of the structure only (qubit count, gate count, bases): no gate content, angle or data.
py::object circuit_hash(kv::Call& c) {
  py::object self = c.self();
  std::string summary = kv::str(self.attr("n_qubits")) + "_" + std::to_string(py::len(self.attr("gates"))) + "_" +
                        kv::str(self.attr("measurement_bases"));
  py::bytes utf8(summary);
  return hashlib.attr("md5")(utf8).attr("hexdigest")();
}

// A new record of this module's type with the four fields, as its generated __init__ stores them
// (in order, as given); made directly, since every sample of a batch makes one.
py::object new_record(py::handle n_qubits, py::handle gates, py::handle parameters, py::handle bases) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(quantum_circuit.ptr());
  py::object record = kv::steal(PyBaseObject_Type.tp_new(type, empty_args.ptr(), nullptr));
  // attribute by attribute, as __init__ stores them: the host keeps such values inline, with no
  // dictionary object per record
  for (auto [key, value] : {std::pair{s_n_qubits.ptr(), n_qubits.ptr()}, {s_gates.ptr(), gates.ptr()},
                            {s_parameters.ptr(), parameters.ptr()}, {s_measurement_bases.ptr(), bases.ptr()}})
    if (PyObject_GenericSetAttr(record.ptr(), key, value) < 0) throw py::error_already_set();
  return record;
}

// A copy of the record with `data` under "data": a new gate list holding the same dictionaries, a
// new parameter dictionary, the same bases list.
py::object bound(py::handle record, py::handle data) {
  // a copy of the list, which py::list would keep as it is
  py::object gates = kv::list_of(record.attr(s_gates));
  // dict(parameters): a copy of a dictionary, or the host's own conversion of anything else
  py::object given = record.attr(s_parameters);
  py::object parameters = kv::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), given);
  parameters[s_data] = data;
  return new_record(record.attr(s_n_qubits), gates, parameters, record.attr(s_measurement_bases));
}

py::object bind_data(kv::Call& c) { return bound(c.self(), c["data"]); }

void define_QuantumCircuit(kv::Module& mod) {
  quantum_circuit = mod.record("QuantumCircuit")
                       .doc("Simplified quantum circuit representation.")
                       .field("n_qubits", "int")
                       .field("gates", "List[Dict[str, Any]]")
                       .field("parameters", "Dict[str, Any]")
                       .field("measurement_bases", "List[str]")
                       .def("hash(self)", circuit_hash, "Compute hash for caching.")
                       .def("bind_data(self, data: np.ndarray)", bind_data, "Bind input data to circuit.")
                       .def("__repr__(self)", circuit_repr)
                       .build();
}

// ---------------------------------------------------------------- QuantumFeatureExtractor

constexpr const char* kDefaultBases[] = {"Z", "X", "Y"};
constexpr double kAngleScale = 0.1;
constexpr double kNormGuard = 1e-8;

std::string angle_name(long long layer, long long qubit, char axis) {
  return "theta_" + std::to_string(layer) + "_" + std::to_string(qubit) + "_" + axis;
}

// The parameter names in canonical order: by layer, then qubit, the y angle before the z angle.
std::vector<std::string> angle_names(py::handle self) {
  long long n = kv::as_i64(self.attr("n_qubits")), depth = kv::as_i64(self.attr("depth"));
  std::vector<std::string> names;
  for (long long l = 0; l < depth; ++l)
    for (long long q = 0; q < n; ++q) {
      names.push_back(angle_name(l, q, 'y'));
      names.push_back(angle_name(l, q, 'z'));
    }
  return names;
}

void extractor_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("n_qubits") = c["n_qubits"];
  self.attr("depth") = c["depth"];
  self.attr("entanglement") = c["entanglement"];
  py::object bases = c["measurement_bases"];
  if (bases.is_none() || py::len(bases) == 0) {
    py::list fresh;
    for (const char* b : kDefaultBases) fresh.append(py::str(b));
    bases = fresh;
  }
  self.attr("measurement_bases") = bases;
  self.attr("backend") = c["backend"];
  self.attr("backend_instance") = c["backend_instance"];
  self.attr("output_dim") = c["n_qubits"] * py::int_(py::len(bases));
  self.attr("n_parameters") = self.attr("_count_parameters")();
  self.attr("parameters") = self.attr("_initialize_parameters")();
  self.attr("pqc") = self.attr("_build_pqc")();
  // at every construction: loading this module imports nothing of the package
  py::object executor_cls = kv::import_from("korvid.runtime", "AsyncQuantumExecutor");
  py::dict kwargs;
  kwargs["backend"] = c["backend"];
  kwargs["backend_instance"] = c["backend_instance"];
  for (auto [key, value] : kv::items(c.kwargs())) kwargs[key] = value;
  self.attr("executor") = executor_cls(**kwargs);
}

py::object count_parameters(kv::Call& c) {
  py::object self = c.self();
  return py::int_(2) * self.attr("n_qubits") * self.attr("depth");
}

// One draw of the global standard normal per angle, in canonical order; randn(n) gives the same
// numbers as n single draws.
py::object initialize_parameters(kv::Call& c) {
  std::vector<std::string> names = angle_names(c.self());
  py::dict parameters;
  if (names.empty()) return parameters;
  const Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
  const kv::Float64Run d(kv::numpy().attr("random").attr("randn")(count), count, "numpy.random.randn");
  for (size_t i = 0; i < names.size(); ++i) parameters[kv::text(names[i])] = py::float_(d[i] * kAngleScale);
  return parameters;
}

py::dict gate(const char* type) {
  py::dict g;
  g[s_type] = py::str(type);
  return g;
}

py::dict rotation(const char* type, long long qubit, const std::string& param) {
  py::dict g = gate(type);
  g[s_qubit] = py::int_(qubit);
  g[s_param] = kv::text(param);
  return g;
}

py::dict cnot(long long control, long long target) {
  py::dict g = gate("CNOT");
  g[s_control] = py::int_(control);
  g[s_target] = py::int_(target);
  return g;
}

// The CNOT pairs of one variational layer; none for a pattern it does not know.
std::vector<std::pair<long long, long long>> entangling_pairs(py::handle pattern, long long n) {
  std::vector<std::pair<long long, long long>> pairs;
  if (kv::equal(pattern, "linear")) {
    for (long long i = 0; i + 1 < n; ++i) pairs.emplace_back(i, i + 1);
  } else if (kv::equal(pattern, "full")) {
    for (long long i = 0; i < n; ++i)
      for (long long j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  } else if (kv::equal(pattern, "circular")) {
    for (long long i = 0; i < n; ++i) pairs.emplace_back(i, (i + 1) % n);
  }
  return pairs;
}

py::object build_pqc(kv::Call& c) {
  py::object self = c.self();
  long long n = kv::as_i64(self.attr("n_qubits")), depth = kv::as_i64(self.attr("depth"));
  py::list gates;
  py::dict encoding = gate("encoding");
  encoding["method"] = py::str("amplitude");
  py::list qubits;
  for (long long q = 0; q < n; ++q) qubits.append(py::int_(q));
  encoding["qubits"] = qubits;
  gates.append(encoding);
  auto pairs = entangling_pairs(self.attr("entanglement"), n);
  for (long long l = 0; l < depth; ++l) {
    for (long long q = 0; q < n; ++q) {
      gates.append(rotation("RY", q, angle_name(l, q, 'y')));
      gates.append(rotation("RZ", q, angle_name(l, q, 'z')));
    }
    for (auto [control, target] : pairs) gates.append(cnot(control, target));
  }
  return quantum_circuit(self.attr("n_qubits"), gates, self.attr("parameters"), self.attr("measurement_bases"));
}

// 2**n_qubits as a native count, or -1 when it is no count the native path takes.
Py_ssize_t amplitude_count(py::handle n_qubits) {
  std::optional<long long> n = kv::exact_i64(n_qubits);  // a bool, a subclass or past 64 bits: the host's road
  return n && *n >= 0 && *n < 62 ? Py_ssize_t(1) << *n : -1;
}

// Rows normalised by their Euclidean norm plus 1e-8, then padded with float64 zeros or cut to
// 2**n_qubits columns; nothing is renormalised after a cut.
py::object encode_batch(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object normalized = korvid::layers::normalize_rows(inputs, RowNorm::L2);
  if (!normalized) {
    py::object norms = kv::numpy().attr("linalg").attr("norm")(inputs, py::arg("axis") = 1, py::arg("keepdims") = true);
    normalized = inputs / (norms + py::float_(kNormGuard));
  }
  py::object target = kv::power(py::int_(2), self.attr("n_qubits"));
  py::object shape = normalized.attr("shape");
  py::object columns = shape[py::int_(1)];
  if (kv::compare(columns, target, Py_LT)) {
    Py_ssize_t width = amplitude_count(self.attr("n_qubits"));
    if (width >= 0)
      if (py::object padded = korvid::layers::pad_columns(normalized, width, 0.0, korvid::layers::Elem::F64))
        return padded;
    py::object padding = kv::numpy().attr("zeros")(py::make_tuple(shape[py::int_(0)], target - columns));
    return kv::numpy().attr("concatenate")(py::make_tuple(normalized, padding), py::arg("axis") = 1);
  }
  py::object all = py::slice();
  py::object head = py::slice(py::none(), target, py::none());
  return normalized[py::make_tuple(all, head)];
}

kv::Coro execute_circuits_async(kv::Call c) {
  py::object submission;
  {
    py::object self = c.self();
    py::object pqc = self.attr("pqc");
    py::list circuits;
    // the record's own binding straight away, unless a subclass may have replaced it
    if (Py_IS_TYPE(pqc.ptr(), reinterpret_cast<PyTypeObject*>(quantum_circuit.ptr()))) {
      for (py::handle row : c["encoded_data"]) circuits.append(bound(pqc, row));
    } else {
      py::object bind = pqc.attr("bind_data");
      for (py::handle row : c["encoded_data"]) circuits.append(bind(row));
    }
    submission = self.attr("executor").attr("submit_batch")(circuits);
  }
  py::object results = co_await submission;
  co_return kv::check_return(results, kv::Kind::List);
}

// The classical substitute: tanh of each row's first n_qubits amplitudes plus 0.1 times fresh
// standard-normal noise, one draw per basis.
py::object execute_circuits_sync(kv::Call& c) {
  py::object self = c.self();
  py::object n = self.attr("n_qubits");
  py::object randn = kv::numpy().attr("random").attr("randn");
  py::object tanh = kv::numpy().attr("tanh");
  py::list results;
  for (py::handle row : c["encoded_data"]) {
    py::dict expectations, metadata;
    metadata["backend"] = self.attr("backend");
    for (py::handle basis : self.attr("measurement_bases")) {
      py::object head = kv::slice(row, py::int_(0), n);
      expectations[basis] = tanh(head + py::float_(kAngleScale) * randn(n));
    }
    py::dict result;
    result[s_expectations] = expectations;
    result["counts"] = py::dict();
    result["metadata"] = metadata;
    results.append(result);
  }
  return results;
}

// The feature rows as numpy builds a float32 array from them: one row per result, the values of
// every basis in order. Rows of plain numbers go straight into the array; anything else (a row of
// another length, a value of another kind) is left to numpy, with its own conversion and errors.
py::object extract_features(kv::Call& c) {
  py::object self = c.self();
  py::list results = c["results"];
  py::list bases = py::list(self.attr("measurement_bases"));
  py::list rows;
  std::vector<float> values;
  bool native = true;
  Py_ssize_t width = -1;
  for (py::handle result : kv::each(results)) {
    py::object expectations = result[s_expectations];
    py::list row;
    for (py::handle basis : kv::each(bases))
      for (py::handle v : expectations[basis]) {
        row.append(v);
        if (!native) continue;
        if (std::optional<double> d = kv::exact_f64(v)) values.push_back(static_cast<float>(*d));
        else if (PyLong_CheckExact(v.ptr())) values.push_back(static_cast<float>(kv::as_f64(v)));  // a bool: numpy's
        else native = false;
      }
    if (width < 0) width = py::len(row);
    if (py::len(row) != static_cast<size_t>(width)) native = false;
    rows.append(row);
  }
  if (!native || py::len(rows) == 0) return kv::numpy().attr("array")(rows, py::arg("dtype") = "float32");
  Py_ssize_t n = static_cast<Py_ssize_t>(py::len(rows));
  py::object out = kv::empty({n, width}, "float32");
  kv::ArrayView view(out, true);
  if (!values.empty()) std::memcpy(view.data(), values.data(), values.size() * sizeof(float));
  return out;
}

kv::Coro extractor_call_async(kv::Call c) {
  py::object self = c.self();
  py::object encoded = self.attr("_encode_batch")(c["inputs"]);
  py::object results = co_await self.attr("_execute_circuits_async")(encoded);
  co_return self.attr("_extract_features")(results);
}

void set_parameters(kv::Call& c) {
  py::object self = c.self();
  py::object params = c["params"];
  if (py::isinstance(params, kv::numpy().attr("ndarray"))) {
    py::dict named;
    Py_ssize_t i = 0;
    // every element read before anything changes: a short array fails with numpy's IndexError
    for (const std::string& name : angle_names(self)) named[kv::text(name)] = params[py::int_(i++)];
    params = named;
  }
  self.attr("parameters") = params;
  self.attr("pqc").attr("parameters") = params;
}

py::object extractor_config(kv::Call& c) {
  return korvid::layers::attributes(c.self(),
                                    {"n_qubits", "depth", "entanglement", "measurement_bases", "backend", "output_dim"});
}

void define_QuantumFeatureExtractor(kv::Module& mod) {
  mod.class_("QuantumFeatureExtractor")
      .doc("Quantum feature extraction layer.\n\n"
           "Amplitude-encodes each sample into its own copy of a parameterised circuit (RY and RZ\n"
           "rotations with CNOT entanglement per layer), runs the batch through the async executor\n"
           "and returns the expectation values per measurement basis as float32 features.")
      .def("__init__(self, n_qubits: int, depth: int = 3, entanglement: str = 'full', "
           "measurement_bases: list | None = None, backend: str = 'ionq', backend_instance=None, **kwargs)",
           extractor_init)
      .def("_count_parameters(self)", count_parameters, "Count total trainable parameters.")
      .def("_initialize_parameters(self)", initialize_parameters, "Initialize trainable parameters.")
      .def("_build_pqc(self)", build_pqc, "Build parameterized quantum circuit.")
      .def_async("call_async(self, inputs, training: bool = False)", extractor_call_async,
                 "Async forward pass through quantum layer.")
      .def("__call__(self, inputs, training: bool = False)", korvid::layers::sync_call,
           "Synchronous forward pass (runs the async call on the thread's event loop).")
      .def("_encode_batch(self, inputs)", encode_batch, "Encode classical data for quantum processing.")
      .def_async("_execute_circuits_async(self, encoded_data)", execute_circuits_async,
                 "Execute quantum circuits asynchronously.")
      .def("_execute_circuits_sync(self, encoded_data)", execute_circuits_sync,
           "Classical stand-in for circuit execution.")
      .def("_extract_features(self, results: list)", extract_features,
           "Extract features from quantum measurement results.")
      .def("set_parameters(self, params)", set_parameters, "Set trainable parameters.")
      .def("get_config(self)", extractor_config, "Get layer configuration.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum feature extraction layer and its circuit record.");
  kv::import("asyncio");
  kv::numpy();
  hashlib = kv::import("hashlib");
  max_size = kv::import("sys").attr("maxsize");
  empty_args = py::tuple();
  define_QuantumCircuit(mod);
  define_QuantumFeatureExtractor(mod);
}
