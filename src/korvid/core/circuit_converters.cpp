// korvid.core.circuit_converters: the converters between the circuit model and
// the backends' own forms. It holds the converter the optimizer's "ionq_native"
// strategy calls, and UnifiedCircuit.to_cirq, attached here so the circuit model
// itself never imports Cirq.
#include "kv/kv.h"

namespace {

constexpr double kPi = 3.141592653589793;  // numpy.pi
constexpr const char* kNeedCirq = "cirq is required for UnifiedCircuit.to_cirq. Install with: pip install cirq";
constexpr const char* kNeedCirqIonq =
    "cirq-ionq is required to convert GPI, GPI2 and MS gates. Install with: pip install cirq-ionq";

// Kept for the life of the process: objects with destructors at namespace scope
// would be released after the interpreter has gone.
struct Refs {
  PyObject* parameter = nullptr;  // korvid.core.ambrelith.Parameter
  PyObject* cirq = nullptr;       // imported on first conversion
  PyObject* cirq_ionq = nullptr;
  PyObject* sympy = nullptr;
};
Refs refs;

py::object lazy(PyObject*& slot, const char* name, const char* missing = nullptr) {
  if (!slot) {
    try {
      slot = kv::import(name).release().ptr();
    } catch (py::error_already_set& e) {
      if (missing && e.matches(PyExc_ImportError)) kv::import_error(missing);
      throw;
    }
  }
  return py::reinterpret_borrow<py::object>(slot);
}
py::object cirq_module() { return lazy(refs.cirq, "cirq", kNeedCirq); }

bool is_number(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  // numpy scalars and other registered reals
  int r = PyObject_IsInstance(v.ptr(), kv::import("numbers").attr("Real").ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A gate parameter as Cirq takes it: a float, or a sympy symbol while it is unbound.
struct Angle {
  py::object value;
  bool symbolic = false;
  std::string symbol;
};

Angle read_angle(py::handle gate, const char* key, double fallback) {
  py::object table = gate.attr("parameters");
  if (table.is_none()) return {py::float_(fallback), false, {}};
  py::object v = table.attr("get")(key, py::none());
  if (v.is_none()) return {py::float_(fallback), false, {}};
  if (is_number(v)) return {kv::steal(PyNumber_Float(v.ptr())), false, {}};
  std::string name;
  if (PyUnicode_Check(v.ptr())) {
    name = kv::str(v);
  } else {
    int r = PyObject_IsInstance(v.ptr(), refs.parameter);
    if (r < 0) throw py::error_already_set();
    if (!r)
      kv::type_error(kv::sformat("Parameter '{}' of {} must be a number or a Parameter, got {}", key,
                                 gate.attr("gate_type"), kv::type_name(v)));
    py::object bound = v.attr("value");
    if (!kv::is_true(v.attr("is_symbolic")) && !bound.is_none()) return {kv::steal(PyNumber_Float(bound.ptr())), false, {}};
    name = kv::str(v.attr("name"));
  }
  return {lazy(refs.sympy, "sympy").attr("Symbol")(name), true, name};
}

// Native gates take phases in turns; cirq-ionq's gates cannot carry a symbol.
double native_angle(py::handle gate, const char* key, double fallback) {
  Angle a = read_angle(gate, key, fallback);
  if (a.symbolic)
    kv::value_error(kv::sformat("Parameter '{}' of {} is the unbound symbolic parameter '{}'; bind it before "
                                "converting to Cirq",
                                key, gate.attr("gate_type"), a.symbol));
  return a.value.cast<double>();
}

py::object qubit_list(py::handle indices, const py::list& qubits, Py_ssize_t n_qubits) {
  py::list out;
  for (py::handle q : indices) {
    Py_ssize_t i = PyNumber_AsSsize_t(q.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= n_qubits) kv::value_error(kv::sformat("Qubit indices must be in range [0, {})", n_qubits));
    out.append(qubits[i]);
  }
  return out;
}

py::object cirq_gate(py::handle gate, const std::string& kind) {
  py::object cirq = cirq_module();
  if (kind == "H" || kind == "X" || kind == "Y" || kind == "Z" || kind == "S" || kind == "T" || kind == "CNOT" ||
      kind == "CZ" || kind == "SWAP" || kind == "CCX" || kind == "CSWAP")
    return cirq.attr(kind.c_str());
  if (kind == "RX" || kind == "RY" || kind == "RZ") {
    std::string fn = kind == "RX" ? "rx" : kind == "RY" ? "ry" : "rz";
    return cirq.attr(fn.c_str())(read_angle(gate, "angle", 0.0).value);
  }
  if (kind == "GPI" || kind == "GPI2" || kind == "MS") {
    py::object ionq = lazy(refs.cirq_ionq, "cirq_ionq", kNeedCirqIonq);
    if (kind == "MS")
      return ionq.attr("MSGate")(py::arg("phi0") = native_angle(gate, "phi0", 0.0) / (2 * kPi),
                                 py::arg("phi1") = native_angle(gate, "phi1", 0.0) / (2 * kPi),
                                 // radians with pi/4 fully entangling; cirq-ionq counts that as 0.25
                                 py::arg("theta") = native_angle(gate, "theta", kPi / 4) / kPi);
    return ionq.attr(kind == "GPI" ? "GPIGate" : "GPI2Gate")(py::arg("phi") = native_angle(gate, "phi", 0.0) /
                                                                                 (2 * kPi));
  }
  kv::value_error(kv::sformat("{} has no Cirq counterpart", gate.attr("gate_type")));
}

// Every qubit of the circuit appears in the result, idle ones under an identity, so
// simulators see the full width and outcome bits line up with qubit indices.
py::object to_cirq(kv::Call& c) {
  py::object cirq = cirq_module();
  py::handle self = c.self();
  Py_ssize_t n = PyNumber_AsSsize_t(py::object(self.attr("n_qubits")).ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // the per-qubit table first, so a circuit too wide to convert is refused before any qubit is made
  std::vector<bool> used(static_cast<size_t>(std::max<Py_ssize_t>(n, 0)), false);
  py::list qubits;
  for (Py_ssize_t i = 0; i < n; ++i) qubits.append(cirq.attr("LineQubit")(i));
  py::list ops;
  for (py::handle gate : self.attr("gates")) {
    std::string kind = kv::str(gate.attr("gate_type").attr("value"));
    // targets hold every qubit; a gate's controls are carried on its record, never applied
    py::object targets = qubit_list(gate.attr("targets"), qubits, n);
    py::object op = kv::steal(PyObject_Call(cirq_gate(gate, kind).ptr(), py::tuple(targets).ptr(), nullptr));
    for (py::handle q : op.attr("qubits")) used[q.attr("x").cast<Py_ssize_t>()] = true;
    ops.append(op);
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!used[i]) ops.append(cirq.attr("I")(qubits[i]));
  return cirq.attr("Circuit")(ops);
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Converters between the circuit model and backend-native forms.");
  mod.class_("IonQNativeConverter")
      .doc("Converts circuits to IonQ's native gate set (GPi, GPi2, MS).")
      .def_staticmethod("to_ionq_native(circuit, optimize: bool = False)",
                        [](kv::Call& c) -> py::object { return c.get("circuit"); },
                        "Returns the circuit it is given; native-gate compilation lives in the compiler.")
      .build();

  py::object model = kv::import("korvid.core.ambrelith");
  refs.parameter = py::object(model.attr("Parameter")).release().ptr();
  py::object fn = kv::function(mod.name(), "to_cirq(self)", to_cirq,
                               "A new Cirq circuit on line qubits 0..n_qubits-1, one operation per gate in order "
                               "(GPI, GPI2 and MS as cirq-ionq's native gates, phases converted from radians to "
                               "turns), idle qubits under an identity, no measurement. Unbound parameters of "
                               "rotations become sympy symbols.",
                               {}, "UnifiedCircuit.to_cirq");
  model.attr("UnifiedCircuit").attr("to_cirq") = fn;
}
