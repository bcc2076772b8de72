/*
 * Turns Python circuit objects of two shapes into the engine's Circuit, and lists the angles such
 * circuits carry. A circuit-model gate goes through AppendUnifiedGate and a backend-interface gate
 * through the loop of LowerInterfaceCircuit; both read qubits with qubits_of and angles with
 * param, so range and missing-angle refusals agree. ParameterAngles and GateAngles walk the same
 * gates without building operations, and count positions as the matching lowering does so that
 * their results can be lined up with it. Everything here touches Python objects and so needs the
 * GIL.
 */
#include "engine/host/lowering.h"

#include "kv/call.h"
#include "kv/errors.h"
#include "kv/host.h"
#include "kv/kinds.h"
#include "kv/ops.h"
#include "kv/walk.h"

#include <pybind11/cast.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine {
namespace py = pybind11;

namespace {

// Attribute and key names read for every gate, interned once: a lookup by C string makes a new
// str each time, which costs as much as the rest of a small gate's lowering.
struct Names {
  kv::Name n_qubits{"n_qubits"}, gates{"gates"}, gate_type{"gate_type"}, targets{"targets"},
      parameters{"parameters"}, angle{"angle"};
};
// Built on the first call, when an interpreter is already running, and shared by the later ones.
const Names& names() {
  static const Names n;
  return n;
}

// PyObject_GetAttr hands back a new reference, so it is stolen rather than borrowed; borrowing
// would leak one count per attribute read.
py::object get(py::handle o, py::handle name) {
  PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

[[noreturn]] void value_error(const std::string& message) { kv::value_error(message); }

// Placeholders are filled in order: this text and the next take the parameter's name and then the
// gate kind, while kNeedsParameter takes the kind first.
constexpr const char* kNoValue = "Parameter '{}' of {} has no value; bind it first";
constexpr const char* kNotANumber = "Parameter '{}' of {} is not a number";
constexpr const char* kNeedsParameter = "{} gate needs the parameter '{}'";

// Accepts integers and objects with __index__; a float such as 2.0 raises TypeError instead of
// being truncated to a qubit number.
long long int_of(py::handle v) {
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!as_int) throw py::error_already_set();
  return kv::as_i64(as_int);
}

QubitList qubits_of(py::handle list, long long n) {
  QubitList out;
  auto take = [&](py::handle q) {
    std::optional<long long> exact = kv::exact_i64(q);
    long long i = exact ? *exact : int_of(q);
    // Checked while still signed and 64 bits wide: cast first, -1 would become 4294967295. With n
    // = 3 the accepted indices are 0, 1 and 2.
    if (i < 0 || i >= n)
      value_error(kv::sformat(kQubitOutOfRange, n, i));
    out.push_back(static_cast<unsigned>(i));
  };
  // Converting an item may run its __index__, Python code that could shrink this very list, so
  // neither the length nor a borrowed item can be relied on across a call to take.
  if (PyList_CheckExact(list.ptr())) {
    // by index with a fresh length each time, each item held while it is read
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k)
      take(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), k)));
    return out;
  }
  for (py::handle q : py::iter(list)) take(q);
  return out;
}

// A number, or a bound Parameter record's value; with `bound_only` a record still symbolic is
// refused even when it holds a value.
double angle_of(py::handle value, const char* name, const std::string& kind, bool bound_only) {
  PyObject* v = value.ptr();
  // Plain numbers are tested first, so the common case skips the attribute lookup. Whatever else
  // has `is_symbolic` is treated as a Parameter record, whatever its class.
  if (!PyFloat_Check(v) && !PyLong_Check(v) && PyObject_HasAttrString(v, "is_symbolic")) {
    py::object bound = value.attr("value");
    if (bound.is_none())
      value_error(kv::sformat(kNoValue, kv::text(kv::utf8(py::str(value.attr("name")))), kv::text(kind)));
    if (bound_only && kv::is_true(value.attr("is_symbolic")))
      value_error(kv::sformat(kSymbolicParameter, value.attr("name")));
    return kv::as_f64(bound);
  }
  // Text stands for an unbound parameter's name, so it gets the "has no value" message with the
  // text itself as the name, not the "is not a number" one.
  if (PyUnicode_Check(v))
    value_error(kv::sformat(kNoValue, kv::text(kv::utf8(py::str(value))), kv::text(kind)));
  try {
    return kv::as_f64(value);
  } catch (py::error_already_set&) {
    value_error(kv::sformat(kNotANumber, kv::text(name), kv::text(kind)));
  }
}

[[noreturn]] void non_finite(std::size_t index, py::handle kind, const char* name, double value) {
  value_error(kv::sformat(kNonFiniteAngle, index, kind, py::repr(py::str(name)), py::float_(value)));
}

// Gives the angle under key `name`, or raises; it doesn't test for infinities or NaN, which is
// left to the callers that lower gates.
double param(py::handle params, const char* name, const std::string& kind, bool bound_only = false) {
  PyObject* v = nullptr;
  if (PyDict_Check(params.ptr())) {  // anything else holds no angle
    // Both lookups give a borrowed reference, kept alive by the dict. "angle" uses the interned
    // key and avoids building a str for the commonest name.
    v = std::string_view(name) == "angle" ? PyDict_GetItemWithError(params.ptr(), names().angle.ptr())
                                          : PyDict_GetItemString(params.ptr(), name);
    // A null result means either an absent key or a failed lookup; only the pending error tells
    // them apart, and it must not be reported as a missing parameter.
    if (!v && PyErr_Occurred()) throw py::error_already_set();
  }
  if (!v) MissingParameter(kind, name);
  return angle_of(v, name, kind, bound_only);
}

}  // namespace

void MissingParameter(const std::string& kind, const std::string& name) {
  value_error(kv::sformat(kNeedsParameter, kv::text(kind), kv::text(name)));
}

// A gate kind's name: a text enum member is a str holding its value, read
// directly (its `value` property costs more than the rest of the gate's
// lowering); other kinds give their `value`, or their text.
static std::string kind_text(py::handle type) {
  if (PyUnicode_Check(type.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
    if (!text) throw py::error_already_set();
    // Copied because the UTF-8 buffer belongs to the str object.
    return std::string(text, static_cast<size_t>(size));
  }
  return kv::utf8(py::str(PyObject_HasAttrString(type.ptr(), "value") ? type.attr("value") : type));
}

// The span views the kind's table row and stops at max_params, so unused key slots are never read.
std::span<const char* const> UnifiedAngleKeys(GateKind kind) {
  const GateInfo& info = InfoOf(kind);
  return {info.keys.data(), info.max_params};
}

// Appends one circuit-model gate, gate `index` of its circuit, to `out` (of n qubits).
static void AppendUnifiedGate(Circuit& out, py::handle gate, long long n, std::size_t index, bool bound_only) {
  // Qubits and angles are read in full before Append, so a gate refused while being read leaves
  // `out` as it was.
  const Names& k_names = names();
  py::object type = get(gate, k_names.gate_type);
  std::string kind = kind_text(type);
  std::optional<GateKind> k = KindFromName(kind);
  if (!k || *k == GateKind::kMatrix) value_error(kv::sformat(kUnsupportedGate, kv::text(kind)));
  // targets hold every qubit; a gate's controls are carried on its record, never applied
  QubitList qubits = qubits_of(get(gate, k_names.targets), n);
  py::object params = get(gate, k_names.parameters);
  // Room for kMaxAngles values. The loop asks for max_params angles, not min_params, so theta of
  // an MS gate must be present even though the engine's own matrix has a default for it.
  double p[3];
  unsigned count = 0;
  for (const char* key : UnifiedAngleKeys(*k)) {
    p[count] = param(params, key, kind, bound_only);
    if (!std::isfinite(p[count])) non_finite(index, kv::text(kind), key, p[count]);
    ++count;
  }
  try {
    out.Append(*k, qubits, p, count);
  } catch (const std::invalid_argument& e) {
    value_error(e.what());
  }
}

Circuit LowerUnifiedCircuit(py::handle circuit) { return LowerUnifiedCircuit(circuit, nullptr); }

// Shared body of the three circuit-model entry points, which differ only in `refuse` and
// `bound_only`.
static Circuit LowerUnified(py::handle circuit, GateRefusal refuse, bool bound_only) {
  const Names& k_names = names();
  const long long n = int_of(get(circuit, k_names.n_qubits));
  // Must come before the cast, which would turn a negative count into a huge register.
  if (n < 0) value_error("n_qubits must not be negative");
  Circuit out(static_cast<unsigned>(n));
  py::object gates = get(circuit, k_names.gates);
  out.reserve(static_cast<std::size_t>(py::len(gates)));
  std::size_t index = 0;
  for (py::handle gate : gates) {
    try {
      AppendUnifiedGate(out, gate, n, index, bound_only);
    } catch (py::error_already_set& e) {
      // Only ValueErrors, the refusals of a gate, go to the callback; a TypeError or an interrupt
      // keeps its own type.
      if (!refuse || !e.matches(PyExc_ValueError)) throw;
      refuse(index, gate, e);
      // Reached only if `refuse` returns without raising; the original error then goes on.
      throw;
    }
    ++index;
  }
  return out;
}

Circuit LowerUnifiedCircuit(py::handle circuit, GateRefusal refuse) { return LowerUnified(circuit, refuse, false); }

Circuit LowerBoundUnifiedCircuit(py::handle circuit) { return LowerUnified(circuit, nullptr, true); }

// Lowers into a throwaway one-gate circuit, so the refusals are those of a whole circuit, and
// returns a copy of its operation, as `one` dies here.
Op LowerUnifiedGate(py::handle gate, unsigned num_qubits) {
  Circuit one(num_qubits);
  AppendUnifiedGate(one, gate, num_qubits, 0, false);
  return one.ops().front();
}

}  // namespace engine

namespace engine {

namespace {

// Member names of the interface's GateType with a named engine gate.
constexpr std::pair<const char*, GateKind> kInterfaceKinds[] = {
    {"HADAMARD", GateKind::kH}, {"PAULI_X", GateKind::kX}, {"PAULI_Y", GateKind::kY}, {"PAULI_Z", GateKind::kZ},
    {"S", GateKind::kS},        {"T", GateKind::kT},       {"RX", GateKind::kRX},     {"RY", GateKind::kRY},
    {"RZ", GateKind::kRZ},      {"CNOT", GateKind::kCNOT}, {"CZ", GateKind::kCZ},     {"SWAP", GateKind::kSWAP},
    {"TOFFOLI", GateKind::kCCX}};

}  // namespace

// At most one of `kind`, `measure` and `phase` is set. A result with none set means the gate is
// unsupported, which the caller must refuse or pass over.
InterfaceKind ReadInterfaceKind(py::handle gate_type) {
  InterfaceKind out;
  // a kind that is no enumeration member (a record's type replaced by text) names nothing
  py::object member = kv::maybe_attr(gate_type, "name");
  if (!member || !py::isinstance<py::str>(member)) return out;
  std::string name = kv::utf8(member);
  if (name == "MEASURE") out.measure = true;
  else if (name == "PHASE") out.phase = true;
  for (auto [member, kind] : kInterfaceKinds)
    if (name == member) out.kind = kind;
  return out;
}

Circuit LowerInterfaceCircuit(py::handle circuit) {
  const long long n = int_of(circuit.attr("n_qubits"));
  if (n < 0) value_error("n_qubits must not be negative");
  // Optional so that the circuit can be constructed inside the try, where a refused width becomes
  // a ValueError, and still outlive it.
  std::optional<Circuit> out;
  try {
    out.emplace(static_cast<unsigned>(n));
  } catch (const std::invalid_argument& e) {
    value_error(e.what());
  }
  std::size_t index = 0;  // measurements count: the gate's place in the circuit's own list
  for (py::handle gate : circuit.attr("gates")) {
    py::object type = gate.attr("gate_type");
    InterfaceKind k = ReadInterfaceKind(type);
    // Skipped before its qubits are read. In H, MEASURE, RX(nan) the refusal names gate 2,
    // although RX would have been operation 1.
    if (k.measure) {
      ++index;
      continue;
    }
    if (!k.kind && !k.phase) value_error(kv::sformat(kUnsupportedGate, kv::text(kv::utf8(py::str(type)))));
    std::string name = kv::utf8(py::str(type.attr("name")));
    QubitList qubits = qubits_of(gate.attr("qubits"), n);
    py::object params = gate.attr("parameters");
    // the kind as the interface writes it ("rx"), as every backend names it
    auto angle_of_gate = [&] {
      // Run only for PHASE and kinds that need an angle, so a stray "angle" on an H gate is
      // ignored.
      const double angle = param(params, "angle", name);
      if (std::isfinite(angle)) return angle;
      py::object value = kv::maybe_attr(type, "value");
      non_finite(index, value ? value : type, "angle", angle);
    };
    try {
      if (k.phase) {
        // Row-major diag(1, turn): an angle of pi/2 gives turn = i, which is the matrix of S.
        const std::complex<double> turn = std::polar(1.0, angle_of_gate());
        out->AppendMatrix(qubits, Matrix{1.0, 0.0, 0.0, turn});
      } else {
        // One slot is enough, since no kind in kInterfaceKinds takes more than one angle. Kinds
        // without angles pass a count of 0.
        double angle[1];
        unsigned count = 0;
        if (InfoOf(*k.kind).min_params > 0) angle[count++] = angle_of_gate();
        out->Append(*k.kind, qubits, angle, count);
      }
    } catch (const std::invalid_argument& e) {
      value_error(e.what());
    }
    ++index;
  }
  return std::move(*out);
}

}  // namespace engine

namespace engine {

// Collects records without reading their values, so unbound parameters are listed rather than
// refused.
std::vector<AngleSource> ParameterAngles(py::handle circuit) {
  std::vector<AngleSource> out;
  std::size_t op = 0;
  for (py::handle gate : circuit.attr("gates")) {
    std::optional<GateKind> k = KindFromName(kind_text(gate.attr("gate_type")));
    py::object params = gate.attr("parameters");
    unsigned slot = 0;
    if (k && !params.is_none())
      for (const char* key : UnifiedAngleKeys(*k)) {
        PyObject* v = PyDict_GetItemString(params.ptr(), key);
        // The same test for a record as in angle_of. `slot` advances past plain numbers too: an MS
        // gate with phi0 = 0.3 and a record under phi1 yields slot 1.
        if (v && !PyFloat_Check(v) && !PyLong_Check(v) && PyObject_HasAttrString(v, "is_symbolic"))
          out.push_back({op, slot, py::reinterpret_borrow<py::object>(v), key, SpectrumOf(*k, slot)});
        ++slot;
      }
    // Counted for unknown kinds as well, keeping `op` equal to the gate's position in the list.
    ++op;
  }
  return out;
}

}  // namespace engine

namespace engine {

// Unlike the lowering, it returns non-finite angles as they are and passes over kinds it doesn't
// know. A symbolic record holding a value gives that value.
std::vector<GateAngle> GateAngles(py::handle circuit, bool interface) {
  const Names& k_names = names();
  std::vector<GateAngle> out;
  std::size_t index = 0;
  for (py::handle gate : kv::each(get(circuit, k_names.gates))) {
    py::object type = get(gate, k_names.gate_type);
    if (interface) {
      InterfaceKind k = ReadInterfaceKind(type);
      if (k.phase || (k.kind && InfoOf(*k.kind).min_params > 0)) {
        std::string name = kv::utf8(py::str(type.attr("name")));
        const double value = param(get(gate, k_names.parameters), "angle", name);
        // PHASE borrows the spectrum of RZ: diag(1, e^{ia}) is e^{ia/2} RZ(a), and the global
        // phase cancels in the density matrix.
        out.push_back({index, "angle", value, SpectrumOf(k.phase ? GateKind::kRZ : *k.kind, 0), std::move(name)});
      }
    } else if (std::optional<GateKind> k = KindFromName(kind_text(type))) {
      py::object params = get(gate, k_names.parameters);
      unsigned slot = 0;
      for (const char* key : UnifiedAngleKeys(*k)) {
        const std::string kind(InfoOf(*k).name);
        out.push_back({index, key, param(params, key, kind), SpectrumOf(*k, slot), kind});
        ++slot;
      }
    }
    // Advances for measurements and gates without angles too, so `gate` is a position in the
    // circuit's own list and not an operation index.
    ++index;
  }
  return out;
}

}  // namespace engine
