// korvid.ml.gossamund: the hardware-efficient variational layer the trainer drives. RY and RZ on
// every qubit, then a CNOT pattern, per variational layer, behind an optional min-max angle encoding
// and before a measurement of every qubit; counts come back as a vector over all basis states.
//
// A circuit is built per sample and per perturbation (2·B per training batch), so build_circuit
// works out the gate list in C++ and makes the interface records once. It falls back to the step
// by step road, through a CircuitBuilder and the layer's own operations, whenever a subclass or an
// instance replaces one of those operations or an attribute holds something other than the plain
// values the layer sets (an int count, a float64 vector, text): both roads give the same circuit.
#include <climits>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/bitorder.h"
#include "korvid/ml/common/interface_circuits.h"
#include "kv/kv.h"

// Load-time imports: korvid.backends.brisgane (CircuitBuilder, ExecutionResult, GateType,
// QuantumBackend, QuantumCircuit).

namespace {

using korvid::ml::InterfaceOp;
using korvid::ml::PlannedGate;

kv::Logger logger;
kv::Kept builtins;
kv::Kept circuit_builder;  // CircuitBuilder
korvid::ml::InterfaceCircuits interface;

constexpr double kInitScale = 6.0;       // bound = sqrt(6 / (n_qubits + 1))
constexpr double kScaleEpsilon = 1e-8;   // keeps the min-max scaling finite for a constant input
constexpr long long kFastMaxQubits = 1 << 16;
constexpr long long kFastMaxDepth = 1 << 20;
constexpr long long kFastMaxOutcomeQubits = 30;  // 2^30 doubles: beyond that numpy decides
constexpr long long kExactInteger = 1LL << 53;   // counts and shots a double holds exactly

// ---------------------------------------------------------------- HardwareEfficientLayerConfig

void define_HardwareEfficientLayerConfig(kv::Module& mod) {
  mod.record("HardwareEfficientLayerConfig")
      .doc("Configuration for hardware-efficient quantum layer")
      .field("n_qubits", "int")
      .field("depth", "int")
      .field("entanglement", "str", py::str("hardware_aware"))
      .field("rotation_gates", "str", py::str("ry_rz"))
      .field("measurement_basis", "str", py::str("computational"))
      .field("trainable", "bool", py::bool_(true))
      .field("use_hardware_topology", "bool", py::bool_(true))
      .build();
}

// ---------------------------------------------------------------- HardwareEfficientQuantumLayer

// The CNOT patterns, by their exact names.
enum class Pattern : unsigned char { None, Linear, Circular, Full, HardwareAware };

Pattern pattern_of(py::handle name) {
  if (kv::equal(name, "hardware_aware")) return Pattern::HardwareAware;
  if (kv::equal(name, "linear")) return Pattern::Linear;
  if (kv::equal(name, "circular")) return Pattern::Circular;
  if (kv::equal(name, "full")) return Pattern::Full;
  return Pattern::None;
}

// CNOT pairs of the fixed patterns, in order. The ring closes only from 2 qubits on: on one qubit
// it would be CNOT(0, 0), which no backend runs, and on none CNOT(-1, 0).
std::vector<std::pair<long long, long long>> fixed_pairs(Pattern pattern, long long n) {
  std::vector<std::pair<long long, long long>> pairs;
  if (pattern == Pattern::Linear || pattern == Pattern::Circular) {
    for (long long i = 0; i + 1 < n; ++i) pairs.emplace_back(i, i + 1);
    if (pattern == Pattern::Circular && n >= 2) pairs.emplace_back(n - 1, 0);
  } else if (pattern == Pattern::Full) {
    for (long long i = 0; i < n; ++i)
      for (long long j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  }
  return pairs;
}

// len(range(value)), as range itself reads a count.
long long count_of(py::handle value) { return kv::as_i64(kv::index(value)); }

constexpr const char* kCreatedLine =
    "Created hardware-efficient layer: {} qubits, depth {}, {} parameters (33% reduction from standard)";

void layer_init(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"n_qubits", "depth", "backend", "ansatz_type", "entanglement", "measurement_basis"})
    self.attr(name) = c[name];
  self.attr("backend_caps") = c["backend"].attr("get_capabilities")();
  py::object n_parameters = c["depth"] * c["n_qubits"] * py::int_(2);
  self.attr("n_parameters") = n_parameters;
  self.attr("parameters") = self.attr("_initialize_parameters")();
  self.attr("_frozen_params") = py::set();
  self.attr("_param_history") = py::list();
  logger.info(kv::sformat(kCreatedLine, c["n_qubits"], c["depth"], n_parameters));
}

py::object initialize_parameters(kv::Call& c) {
  py::object self = c.self();
  py::object bound = kv::numpy().attr("sqrt")(py::float_(kInitScale) / (py::object(self.attr("n_qubits")) + py::int_(1)));
  return kv::numpy().attr("random").attr("uniform")(-bound, bound, py::arg("size") = self.attr("n_parameters"));
}

// ---- the step by step road: the layer's operations over a CircuitBuilder

py::object build_stepwise(py::handle self, py::handle input_data) {
  py::object builder = circuit_builder(self.attr("n_qubits"));
  if (!input_data.is_none()) self.attr("_add_stavemire")(builder, input_data);
  py::object position = py::int_(0);
  for (py::handle layer : builtins.attr("range")(self.attr("depth"))) {
    (void)layer;
    position = self.attr("_add_rotation_layer")(builder, position);
    self.attr("_add_entanglement_layer")(builder);
  }
  if (kv::equal(self.attr("measurement_basis"), "hadamard"))
    for (py::handle q : builtins.attr("range")(self.attr("n_qubits"))) builder.attr("h")(q);
  builder.attr("measure_all")();
  return builder.attr("build")();
}

// (x - min(x)) / (max(x) - min(x) + 1e-8) * pi, with the array's own min, max and arithmetic.
py::object scaled_angles(py::handle data) {
  py::object low = data.attr("min")();
  py::object high = data.attr("max")();
  return (data - low) / (high - low + py::float_(kScaleEpsilon)) * py::float_(std::numbers::pi);
}

void add_stavemire(kv::Call& c) {
  py::object data = c["data"];
  py::object builder = c["builder"];
  py::object angles = scaled_angles(data);
  py::object count = builtins.attr("min")(py::int_(py::len(data)), c.self().attr("n_qubits"));
  py::object ry = builder.attr("ry");
  for (py::handle i : builtins.attr("range")(count)) ry(i, angles[i]);
}

py::object add_rotation_layer(kv::Call& c) {
  py::object self = c.self();
  py::object builder = c["builder"];
  py::object parameters = self.attr("parameters");
  py::object position = c["start_idx"];
  py::object one = py::int_(1), two = py::int_(2);
  for (py::handle q : builtins.attr("range")(self.attr("n_qubits"))) {
    builder.attr("ry")(q, parameters[position]);
    builder.attr("rz")(q, parameters[position + one]);
    position = position + two;
  }
  return position;
}

void add_entanglement_layer(kv::Call& c) {
  py::object self = c.self();
  py::object cnot = c["builder"].attr("cnot");
  py::object n = self.attr("n_qubits");
  Pattern pattern = pattern_of(self.attr("entanglement"));
  if (pattern == Pattern::HardwareAware) {
    py::object connectivity = self.attr("backend_caps").attr("connectivity");
    if (kv::is_true(connectivity)) {
      for (py::handle pair : connectivity) {
        std::vector<py::object> ends = kv::unpack(pair, 2);
        if (kv::compare(ends[0], n, Py_LT) && kv::compare(ends[1], n, Py_LT)) cnot(ends[0], ends[1]);
      }
      return;
    }
    pattern = Pattern::None;
  }
  for (auto [control, target] : fixed_pairs(pattern, count_of(n))) cnot(control, target);
}

// ---- the native road

// Whether `self.<name>` is this module's own operation, bound to self.
bool own_operation(py::handle self, const char* name, py::handle own) {
  return kv::is_bound_method(self.attr(name), own, self);
}

kv::Kept own_stavemire, own_rotation, own_entanglement;

// exact ints within 64 bits only: a bool, a subclass or a larger int takes the host's road
std::optional<long long> plain_int(py::handle value, long long low, long long high) {
  std::optional<long long> v = kv::exact_i64(value);
  if (!v || *v < low || *v > high) return std::nullopt;
  return v;
}

// The connectivity pairs when every entry is a 2-tuple or 2-list of ints (exact kinds, read natively).
std::optional<std::vector<std::pair<long long, long long>>> plain_pairs(py::handle connectivity) {
  if (!PyList_CheckExact(connectivity.ptr()) && !PyTuple_CheckExact(connectivity.ptr())) return std::nullopt;
  std::vector<std::pair<long long, long long>> pairs;
  for (py::handle pair : connectivity) {
    if (!(PyTuple_CheckExact(pair.ptr()) || PyList_CheckExact(pair.ptr())) || py::len(pair) != 2) return std::nullopt;
    auto i = plain_int(pair[py::int_(0)], LLONG_MIN, LLONG_MAX), j = plain_int(pair[py::int_(1)], LLONG_MIN, LLONG_MAX);
    if (!i || !j) return std::nullopt;
    pairs.emplace_back(*i, *j);
  }
  return pairs;
}

// The angles of the min-max encoding. Where the native extremes could differ from numpy's (a NaN,
// or a zero whose sign numpy picks), the array's own min and max are asked.
std::vector<double> encoding_angles(py::handle data, const kv::Float64View& x, long long count) {
  double low = x[0], high = x[0];
  bool ask = false;
  for (Py_ssize_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    if (std::isnan(v)) ask = true;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (ask || low == 0.0 || high == 0.0) {
    low = kv::as_f64(data.attr("min")());
    high = kv::as_f64(data.attr("max")());
  }
  double span = high - low + kScaleEpsilon;
  std::vector<double> angles(static_cast<size_t>(count));
  for (long long i = 0; i < count; ++i) angles[i] = (x[i] - low) / span * std::numbers::pi;
  return angles;
}

// The encoding angles of another real 1-D array (integers, float32 and smaller floats: what datasets
// hold), computed as the step by step road computes them; float results narrower than float64
// widen exactly, as the builder's float conversion does.
std::optional<std::vector<double>> host_scaled_angles(py::handle data) {
  if (!kv::is_exact_ndarray(data)) return std::nullopt;
  py::object dtype = data.attr("dtype");
  std::string kind = kv::str(dtype.attr("kind"));
  if ((kind != "i" && kind != "u" && kind != "f") || kv::as_i64(data.attr("ndim")) != 1 ||
      kv::as_i64(data.attr("size")) == 0)
    return std::nullopt;
  py::object angles = scaled_angles(data);
  if (!kv::is_exact_ndarray(angles) ||
      kv::str(angles.attr("dtype").attr("kind")) != "f")
    return std::nullopt;
  if (kv::as_i64(angles.attr("dtype").attr("itemsize")) < 8) angles = angles.attr("astype")("float64");
  auto a = kv::Float64View::of(angles);
  if (!a) return std::nullopt;
  return a->values();
}

// The layer's circuit worked out natively, or nothing when the step by step road must run.
std::optional<std::vector<PlannedGate>> plan_natively(py::handle self, py::handle input_data) {
  if (!own_operation(self, "_add_stavemire", own_stavemire) ||
      !own_operation(self, "_add_rotation_layer", own_rotation) ||
      !own_operation(self, "_add_entanglement_layer", own_entanglement))
    return std::nullopt;
  auto n = plain_int(self.attr("n_qubits"), 0, kFastMaxQubits);
  auto depth = plain_int(self.attr("depth"), 0, kFastMaxDepth);
  if (!n || !depth) return std::nullopt;
  py::object parameters = self.attr("parameters");
  auto p = kv::Float64View::of(parameters);
  if (!p || p->size() < 2 * *n * *depth) return std::nullopt;

  py::object entanglement = self.attr("entanglement");
  if (!PyUnicode_CheckExact(entanglement.ptr())) return std::nullopt;  // a subclass may compare otherwise
  Pattern pattern = pattern_of(entanglement);
  std::vector<std::pair<long long, long long>> pairs;
  if (pattern == Pattern::HardwareAware) {
    py::object connectivity = self.attr("backend_caps").attr("connectivity");
    if (connectivity.is_none()) {
      pattern = Pattern::None;
    } else {
      auto given = plain_pairs(connectivity);
      if (!given) return std::nullopt;
      for (auto [i, j] : *given)
        if (i < *n && j < *n) pairs.emplace_back(i, j);
    }
  } else {
    pairs = fixed_pairs(pattern, *n);
  }
  py::object basis = self.attr("measurement_basis");
  if (!PyUnicode_CheckExact(basis.ptr())) return std::nullopt;  // likewise
  bool hadamard = kv::equal(basis, "hadamard");

  std::vector<double> encoding;
  if (!input_data.is_none()) {
    auto x = kv::Float64View::of(input_data);
    if (x && x->size() == 0) return std::nullopt;
    if (x) {
      encoding = encoding_angles(input_data, *x, std::min<long long>(x->size(), *n));
    } else if (auto angles = host_scaled_angles(input_data)) {
      encoding = std::move(*angles);
      encoding.resize(std::min<size_t>(encoding.size(), static_cast<size_t>(*n)));
    } else {
      return std::nullopt;
    }
  }

  std::vector<PlannedGate> gates;
  gates.reserve(encoding.size() + *depth * (2 * *n + pairs.size()) + (hadamard ? 2 : 1) * *n);
  for (size_t i = 0; i < encoding.size(); ++i)
    gates.push_back({InterfaceOp::RY, static_cast<long long>(i), 0, encoding[i]});
  Py_ssize_t position = 0;
  for (long long layer = 0; layer < *depth; ++layer) {
    for (long long q = 0; q < *n; ++q, position += 2) {
      gates.push_back({InterfaceOp::RY, q, 0, (*p)[position]});
      gates.push_back({InterfaceOp::RZ, q, 0, (*p)[position + 1]});
    }
    for (auto [control, target] : pairs) gates.push_back({InterfaceOp::CNOT, control, target, 0.0});
  }
  if (hadamard)
    for (long long q = 0; q < *n; ++q) gates.push_back({InterfaceOp::H, q, 0, 0.0});
  for (long long q = 0; q < *n; ++q) gates.push_back({InterfaceOp::MEASURE, q, 0, 0.0});
  return gates;
}

py::object build_circuit(kv::Call& c) {
  py::object self = c.self();
  py::object input_data = c["input_data"];
  std::optional<std::vector<PlannedGate>> planned = plan_natively(self, input_data);
  py::object circuit = planned ? interface.build(count_of(self.attr("n_qubits")), *planned)
                               : build_stepwise(self, input_data);
  py::object metadata = circuit.attr("metadata");
  metadata["ansatz_type"] = self.attr("ansatz_type");
  metadata["hardware_efficient"] = py::bool_(true);
  metadata["n_parameters"] = self.attr("n_parameters");
  return circuit;
}

// Nothing is awaited before the backend call, so the circuit carries the parameters current at the start.
kv::Coro forward(kv::Call c) {
  py::object self = c.self();
  py::object circuit = self.attr("build_circuit")(c["input_data"]);
  py::object result = co_await self.attr("backend").attr("execute_circuit")(circuit, py::arg("shots") = c["shots"]);
  co_return self.attr("_process_measurements")(result);
}

// Base-2 text of '0' and '1' only, short enough for a native index.
std::optional<unsigned long long> plain_bits(PyObject* key) {  // an exact str's ASCII read in place
  if (!PyUnicode_CheckExact(key)) return std::nullopt;
  std::optional<std::string_view> s = kv::ascii_view(key);
  if (!s || s->empty() || s->size() > 63 || s->find_first_not_of("01") != std::string_view::npos) return std::nullopt;
  return engine::Base2ToIndex(*s);
}

// The frequencies straight from the dictionary, or nothing when some entry needs the host's rules
// (keys int() reads otherwise, counts that are not plain ints, a zero total, an index out of range).
std::optional<py::object> frequencies_natively(py::handle counts, py::handle total, py::handle n_qubits) {
  auto n = plain_int(n_qubits, 0, kFastMaxOutcomeQubits);
  auto shots = plain_int(total, -kExactInteger, kExactInteger);
  if (!n || !shots || *shots == 0 || !PyDict_CheckExact(counts.ptr())) return std::nullopt;  // a subclass's own items()
  unsigned long long size = 1ULL << *n;
  std::vector<std::pair<unsigned long long, double>> entries;
  entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(counts.ptr())));
  for (auto [key, value] : kv::items(counts)) {
    auto index = plain_bits(key.ptr());
    auto count = plain_int(value, -kExactInteger, kExactInteger);
    if (!index || *index >= size || !count) return std::nullopt;
    // both exact in a double, so the quotient rounds as the host's int division does
    entries.emplace_back(*index, static_cast<double>(*count) / static_cast<double>(*shots));
  }
  py::object out = kv::zeros({static_cast<Py_ssize_t>(size)}, "float64");
  kv::ArrayView view(out, true);
  double* data = view.as<double>();
  for (auto [index, frequency] : entries) data[index] = frequency;
  return out;
}

py::object process_measurements(kv::Call& c) {
  py::object result = c["result"];
  py::object counts = result.attr("counts");
  py::object total = result.attr("total_shots");
  py::object n_qubits = c.self().attr("n_qubits");
  if (auto out = frequencies_natively(counts, total, n_qubits)) return *out;
  py::object out = kv::numpy().attr("zeros")(kv::power(py::int_(2), n_qubits));
  for (py::handle item : counts.attr("items")()) {
    std::vector<py::object> entry = kv::unpack(item, 2);
    py::object index = py::isinstance<py::str>(entry[0]) ? builtins.attr("int")(entry[0], 2) : entry[0];
    out[index] = entry[1] / total;
  }
  return out;
}

constexpr const char* kWrongLength = "Expected {} parameters, got {}";

void update_parameters(kv::Call& c) {
  py::object self = c.self();
  py::object new_params = c["new_params"];
  py::object expected = self.attr("n_parameters");
  py::int_ length(py::len(new_params));
  if (!kv::equal(length, expected)) kv::value_error(kv::sformat(kWrongLength, expected, length));
  py::object parameters = self.attr("parameters");
  for (py::handle position : self.attr("_frozen_params")) new_params[position] = parameters[position];
  kv::append(self.attr("_param_history"), parameters.attr("copy")());
  self.attr("parameters") = new_params;
}

constexpr const char* kFroze = "Froze {} parameters";

void freeze_parameters(kv::Call& c) {
  py::object indices = c["indices"];
  c.self().attr("_frozen_params").attr("update")(indices);
  logger.info(kv::sformat(kFroze, py::len(indices)));
}

void unfreeze_all(kv::Call& c) {
  c.self().attr("_frozen_params").attr("clear")();
  logger.info("Unfroze all parameters");
}

py::object trainable_count(kv::Call& c) {
  py::object self = c.self();
  return py::object(self.attr("n_parameters")) - py::int_(py::len(self.attr("_frozen_params")));
}

py::object estimate_circuit_depth(kv::Call& c) {
  py::object self = c.self();
  py::object per_layer = py::int_(2) + self.attr("_estimate_entanglement_depth")();
  return py::int_(1) + py::object(self.attr("depth")) * per_layer + py::int_(1);
}

py::object estimate_entanglement_depth(kv::Call& c) {
  py::object self = c.self();
  switch (pattern_of(self.attr("entanglement"))) {
    case Pattern::Linear: return py::int_(1);
    case Pattern::Full: return self.attr("n_qubits");
    default: return py::int_(2);  // "circular", "hardware_aware" and anything else
  }
}

py::object to_dict(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  for (const char* name : {"n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis", "n_parameters"})
    out[name] = self.attr(name);
  out["parameters"] = self.attr("parameters").attr("tolist")();
  out["frozen_params"] = py::list(self.attr("_frozen_params"));
  return out;
}

py::object setting_or(py::handle config, const char* key, const char* fallback) {
  py::object value = kv::get_or(config, key);
  return value ? value : py::str(fallback);
}

py::object from_dict(kv::Call& c) {
  py::object config = c["config"];
  py::object layer = c["cls"](py::arg("n_qubits") = config["n_qubits"], py::arg("depth") = config["depth"],
                              py::arg("backend") = c["backend"],
                              py::arg("ansatz_type") = setting_or(config, "ansatz_type", "hardware_efficient"),
                              py::arg("entanglement") = setting_or(config, "entanglement", "linear"),
                              py::arg("measurement_basis") = setting_or(config, "measurement_basis", "computational"));
  layer.attr("parameters") = kv::numpy().attr("array")(config["parameters"]);
  py::object frozen = kv::get_or(config, "frozen_params");
  layer.attr("_frozen_params") = frozen ? py::set(frozen) : py::set();
  return layer;
}

constexpr const char* kLayerText = "HardwareEfficientQuantumLayer(qubits={}, depth={}, params={}, trainable={})";

py::object layer_repr(kv::Call& c) {
  py::object self = c.self();
  return kv::text(kv::sformat(kLayerText, self.attr("n_qubits"), self.attr("depth"), self.attr("n_parameters"),
                             self.attr("get_trainable_parameter_count")()));
}

void define_HardwareEfficientQuantumLayer(kv::Module& mod) {
  py::object cls =
      mod.class_("HardwareEfficientQuantumLayer")
          .doc("Hardware-efficient variational layer: RY and RZ on every qubit and a CNOT pattern per layer,\n"
               "after an optional angle encoding of the input and before a measurement of every qubit.\n"
               "Runs on any QuantumBackend; forward returns the frequency of every basis state.")
          .def("__init__(self, n_qubits: int, depth: int, backend: QuantumBackend, "
               "ansatz_type: str = 'hardware_efficient', entanglement: str = 'linear', "
               "measurement_basis: str = 'computational')",
               layer_init)
          .def("_initialize_parameters(self)", initialize_parameters,
               "Draw the parameters uniformly from [-sqrt(6/(n_qubits+1)), sqrt(6/(n_qubits+1))).")
          .def("build_circuit(self, input_data: Optional[np.ndarray] = None)", build_circuit,
               "Build the layer's circuit for the current parameters.\n\n"
               "Args:\n    input_data: Optional input, angle-encoded on the first qubits\n\n"
               "Returns:\n    QuantumCircuit ending with a measurement of every qubit")
          .def("_add_stavemire(self, builder: CircuitBuilder, data: np.ndarray)", add_stavemire,
               "Angle-encode the data, min-max scaled to [0, pi), with RY on the first qubits.")
          .def("_add_rotation_layer(self, builder: CircuitBuilder, start_idx: int)", add_rotation_layer,
               "RY and RZ on every qubit from the parameters at start_idx; returns the next position.")
          .def("_add_entanglement_layer(self, builder: CircuitBuilder)", add_entanglement_layer,
               "The CNOT gates of the entanglement pattern.")
          .def_async("forward(self, input_data: Optional[np.ndarray], shots: int = 1000)", forward,
                     "Run the layer's circuit on the backend.\n\n"
                     "Returns:\n    Frequencies of the 2**n_qubits basis states")
          .def("_process_measurements(self, result: ExecutionResult)", process_measurements,
               "Counts over total_shots as a vector indexed by the bitstrings (first character most significant).")
          .def("update_parameters(self, new_params: np.ndarray)", update_parameters,
               "Take new parameters, keeping the frozen positions; the previous vector goes to the history.")
          .def("freeze_parameters(self, indices: list)", freeze_parameters, "Keep these positions fixed in updates.")
          .def("unfreeze_all(self)", unfreeze_all, "Unfreeze every position.")
          .def("get_parameter_count(self)", [](kv::Call& c) -> py::object { return c.self().attr("n_parameters"); },
               "Number of parameters.")
          .def("get_trainable_parameter_count(self)", trainable_count, "Number of parameters not frozen.")
          .def("estimate_circuit_depth(self)", estimate_circuit_depth, "Estimated depth of the layer's circuit.")
          .def("_estimate_entanglement_depth(self)", estimate_entanglement_depth,
               "Estimated depth of one entanglement layer.")
          .def("to_dict(self)", to_dict, "Serialise the layer's settings, parameters and frozen positions.")
          .def_classmethod("from_dict(cls, config: dict, backend: QuantumBackend)", from_dict,
                           "Restore a layer from to_dict()'s form on the given backend.")
          .def("__repr__(self)", layer_repr)
          .build();
  own_stavemire = cls.attr("_add_stavemire");
  own_rotation = cls.attr("_add_rotation_layer");
  own_entanglement = cls.attr("_add_entanglement_layer");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The hardware-efficient variational layer: HardwareEfficientQuantumLayer builds, runs and trains "
          "RY/RZ + CNOT circuits on a QuantumBackend; HardwareEfficientLayerConfig records its settings.");
    builtins = kv::import("builtins");
  logger = mod.logger();
  mod.attr("np", kv::numpy());
  mod.attr("logger", logger.handle());
  interface.load(mod, {"CircuitBuilder", "ExecutionResult", "GateType", "QuantumBackend", "QuantumCircuit"});
  circuit_builder = kv::import("korvid.backends.brisgane").attr("CircuitBuilder");
  define_HardwareEfficientLayerConfig(mod);
  define_HardwareEfficientQuantumLayer(mod);
}
