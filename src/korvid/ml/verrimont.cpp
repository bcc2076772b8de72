// korvid.ml.verrimont: the variational layer a QuantumModel wraps when it is not hardware-efficient:
// the input's first values as RY angles, then per layer an RY on every qubit and a CNOT chain, and
// a measurement of every qubit; its output is ⟨Z⟩ of each qubit.
#include <numbers>
#include <vector>

#include "korvid/ml/common/interface_circuits.h"
#include "kv/kv.h"

// Load-time imports: korvid.backends.brisgane (QuantumBackend, QuantumCircuit, ExecutionResult).

namespace {

using korvid::ml::InterfaceOp;
using korvid::ml::PlannedGate;

// Filled when the module initialises; build_circuit then hands it a plain list of planned gates to
// turn into the circuit object.
korvid::ml::InterfaceCircuits interface;

// numpy.asarray(value, float64).ravel(): the values a circuit's angles are read from.
std::vector<double> reals_of(py::handle value) {
  // Converting and flattening first lets the callers index any array shape or nested list as one
  // flat run of doubles, whatever its original dtype.
  py::object array = kv::numpy().attr("ravel")(kv::asarray(value, "float64"));
  auto v = kv::Float64View::of(array);
  return v->values();
}

constexpr const char* kWrongLength = "Expected {} parameters, got {}";

// The parameters form one flat vector holding n_qubits values per layer. Positions in
// _frozen_params index that same vector, and none is frozen at the start.
void layer_init(kv::Call& c) {
  py::object self = c.self();
  long long n = c.i64("n_qubits"), depth = c.i64("depth");
  self.attr("n_qubits") = py::int_(n);
  self.attr("depth") = py::int_(depth);
  self.attr("backend") = c["backend"];
  self.attr("n_parameters") = py::int_(n * depth);
  // Drawn from numpy's global generator, so the starting angles, between -pi and pi, depend on
  // that generator's state when the layer is constructed.
  self.attr("parameters") = kv::numpy().attr("random").attr("uniform")(-std::numbers::pi, std::numbers::pi,
                                                                 py::arg("size") = n * depth);
  self.attr("_frozen_params") = py::set();
}

// Plans the gates in execution order: optional input encoding, the layers, then the measurements.
// Sizes and parameters are read from the attributes on each call, so a circuit reflects the values
// installed at that moment.
py::object build_circuit(kv::Call& c) {
  py::object self = c.self();
  long long n = kv::as_i64(self.attr("n_qubits")), depth = kv::as_i64(self.attr("depth"));
  std::vector<double> theta = reals_of(self.attr("parameters"));
  // The layer loop below indexes theta without bounds checks, so a shorter vector has to be
  // refused here. Values beyond n * depth are ignored.
  if (static_cast<long long>(theta.size()) < n * depth)
    kv::value_error(kv::sformat(kWrongLength, n * depth, theta.size()));
  std::vector<PlannedGate> gates;
  if (!c.is_none("input_data")) {
    std::vector<double> x = reals_of(c["input_data"]);
    // Stops at the shorter of the two lengths: with 4 qubits and 2 input values, only qubits 0 and
    // 1 get an encoding RY, and with 6 values the last two are unused.
    for (long long q = 0; q < n && q < static_cast<long long>(x.size()); ++q) gates.push_back({InterfaceOp::RY, q, 0, x[q]});
  }
  for (long long layer = 0; layer < depth; ++layer) {
    // Row-major indexing: with n = 3, qubit 2 of layer 1 takes theta[1 * 3 + 2], that is theta[5].
    // Changing this order would give saved parameters another meaning.
    for (long long q = 0; q < n; ++q) gates.push_back({InterfaceOp::RY, q, 0, theta[layer * n + q]});
    // Links neighbours only, without closing the ring: three qubits give (0, 1) and (1, 2), and a
    // single qubit gives none.
    for (long long q = 0; q + 1 < n; ++q) gates.push_back({InterfaceOp::CNOT, q, q + 1, 0.0});
  }
  for (long long q = 0; q < n; ++q) gates.push_back({InterfaceOp::MEASURE, q, 0, 0.0});
  return interface.build(n, gates);
}

constexpr const char* kNoShots = "Cannot read expectation values from a result with no shots";

// ⟨Z_q⟩ = (shots with qubit q at 0 − shots with it at 1) / total shots; character q of a bitstring is qubit q.
py::object process_measurements(kv::Call& c) {
  py::object result = c["result"];
  long long n = kv::as_i64(c.self().attr("n_qubits"));
  double total = kv::as_f64(result.attr("total_shots"));
  // Must come before the division at the end, which would otherwise yield NaN or infinity instead
  // of a clear error.
  if (total == 0.0) kv::value_error(kNoShots);
  std::vector<double> z(static_cast<size_t>(n), 0.0);
  for (py::handle item : result.attr("counts").attr("items")()) {
    std::vector<py::object> entry = kv::unpack(item, 2);
    std::string bits = kv::str(entry[0]);
    double count = kv::as_f64(entry[1]);
    // Each bitstring adds its count to a qubit's sum, or subtracts it where the character is '1'.
    // With counts {"00": 750, "01": 250} and 1000 shots, qubit 0 sums to 1000 and gives 1.0, while
    // qubit 1 sums to 750 - 250 = 500 and gives 0.5.
    for (long long q = 0; q < n && q < static_cast<long long>(bits.size()); ++q) z[q] += bits[q] == '1' ? -count : count;
  }
  py::object out = kv::empty({static_cast<Py_ssize_t>(n)}, "float64");
  kv::ArrayView view(out, true);
  for (long long q = 0; q < n; ++q) view.as<double>()[q] = z[q] / total;
  return out;
}

// A new float vector of the layer's length, with the frozen positions keeping their values.
py::object checked_vector(py::handle self, py::handle values) {
  // numpy.array copies by default, so writing frozen values into the result leaves the caller's
  // array untouched.
  py::object vector = kv::numpy().attr("array")(values, py::arg("dtype") = "float64");
  py::object expected = self.attr("n_parameters");
  py::int_ length(py::len(vector));
  if (!kv::equal(length, expected)) kv::value_error(kv::sformat(kWrongLength, expected, length));
  return vector;
}

void update_parameters(kv::Call& c) {
  py::object self = c.self();
  py::object vector = checked_vector(self, c["new_params"]);
  py::object current = self.attr("parameters");
  // Frozen values are copied from the old vector before the new one replaces it, so a failure in
  // this loop leaves the installed parameters as they were.
  for (py::handle position : self.attr("_frozen_params")) vector[position] = current[position];
  self.attr("parameters") = vector;
}

// The call is taken by value because a coroutine keeps its own copy of such parameters across the
// suspension; a reference could dangle by the time the backend answers. Both helper steps are
// looked up on self, so a Python subclass can override either.
kv::Coro forward(kv::Call c) {
  py::object self = c.self();
  py::object circuit = self.attr("build_circuit")(c["input_data"]);
  py::object result = co_await self.attr("backend").attr("execute_circuit")(circuit, py::arg("shots") = c["shots"]);
  co_return self.attr("_process_measurements")(result);
}

py::object save_state(kv::Call& c) {
  py::object self = c.self();
  py::dict state;
  state["n_qubits"] = self.attr("n_qubits");
  state["depth"] = self.attr("depth");
  state["parameters"] = kv::asarray(self.attr("parameters")).attr("tolist")();
  // Sorting turns the set into a list with a stable order, so equal frozen sets give equal states.
  state["frozen_params"] = kv::import("builtins").attr("sorted")(self.attr("_frozen_params"));
  return state;
}

void load_state(kv::Call& c) {
  py::object self = c.self();
  py::object state = c["state"];
  // The length is checked before anything is assigned, so a vector that does not fit this layer
  // changes neither attribute.
  py::object vector = checked_vector(self, state["parameters"]);
  py::object frozen = kv::get_or(state, "frozen_params");
  // A missing or None entry clears the frozen positions. Unlike update_parameters, loading does
  // not hold frozen values back: the saved vector is installed whole.
  self.attr("_frozen_params") = frozen && !frozen.is_none() ? py::set(frozen) : py::set();
  self.attr("parameters") = vector;
}

// forward finds build_circuit and _process_measurements by the names registered here, so renaming
// either means changing both places.
void define_QuantumLayer(kv::Module& mod) {
  mod.class_("QuantumLayer")
      .doc("A variational layer on a QuantumBackend: RY angle encoding of the input, then depth layers of an\n"
           "RY per qubit and a CNOT chain; n_qubits x depth parameters drawn from numpy's global generator.\n"
           "Its output is the Z expectation value of every qubit.")
      .def("__init__(self, n_qubits: int, depth: int, backend: QuantumBackend)", layer_init)
      .def("build_circuit(self, input_data: Optional[np.ndarray] = None)", build_circuit,
           "The layer's circuit for one sample under the current parameters.")
      .def("_process_measurements(self, result: ExecutionResult)", process_measurements,
           "<Z> of every qubit from the result's counts.")
      .def("update_parameters(self, new_params: np.ndarray)", update_parameters,
           "Install new parameters, keeping the frozen positions.")
      .def_async("forward(self, input_data: Optional[np.ndarray], shots: int = 1000)", forward,
                 "Run the layer's circuit on the backend and return <Z> of every qubit.")
      .def("save_state(self)", save_state, "The layer's sizes, parameters and frozen positions, as lists.")
      .def("load_state(self, state: dict)", load_state, "Restore parameters and frozen positions from save_state().")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The variational QuantumLayer of models that are not hardware-efficient.");
  kv::numpy();
  interface.load(mod, {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
  define_QuantumLayer(mod);
}
