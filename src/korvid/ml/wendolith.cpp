// IonQ native-gate compiler for gate dictionaries in the IonQ JSON form.
//
// Native gates, phases in radians (IonQ's turns times 2*pi):
//   GPI(p)  = [[0, e^-ip], [e^ip, 0]]
//   GPI2(p) = [[1, -i e^-ip], [-i e^ip, 1]] / sqrt(2)
//   MS(p0, p1) with the job format's entangling angle pi/4 (IonQ's 0.25
//     turns), the fully entangling exp(-i pi/4 (cos p0 X + sin p0 Y)(cos p1 X + sin p1 Y)).
// Every rule below equals its gate up to a global phase, read in circuit
// order (first step applied first); tests check each one against the
// unitaries of cirq-ionq's gates. Merges go through the same 2x2 algebra,
// so what leaves this module for the IonQ service is the circuit it got.
#include <chrono>
#include <cmath>
#include <complex>
#include <span>

#include "kv/kv.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
constexpr double kHalfPi = kPi / 2;
constexpr double kMsAngle = kPi / 4;  // fully entangling in the job format
// Below this, two phases count as equal and a rotation as none.
constexpr double kTolerance = 1e-6;

// ---------------------------------------------------------------- rule table
// Shared with the hardware backend's compiler: pure data, no host objects.
namespace rules {

enum class Native : unsigned char { GPI, GPI2, MS };
enum class Wire : unsigned char { Target, Control };

// phase = theta_scale * theta + offset; MS acts on (Control, Target) with phases [0, 0].
struct Step {
  Native kind;
  Wire wire;
  double theta_scale;
  double offset;
};

struct Rule {
  std::span<const Step> steps;
  double fidelity;
  double count_reduction;
};

constexpr Wire T = Wire::Target;
constexpr Wire C = Wire::Control;
constexpr Step kH[] = {{Native::GPI2, T, 0, kHalfPi}, {Native::GPI, T, 0, 0}};
constexpr Step kX[] = {{Native::GPI, T, 0, 0}};
constexpr Step kY[] = {{Native::GPI, T, 0, kHalfPi}};
constexpr Step kZ[] = {{Native::GPI2, T, 0, kHalfPi}, {Native::GPI, T, 0, 0}, {Native::GPI2, T, 0, -kHalfPi}};
// RY(t) = RZ(pi) RY(-t) RZ(-pi), written as GPI2 . GPI . GPI2
constexpr Step kRY[] = {{Native::GPI2, T, 0, kPi}, {Native::GPI, T, 0.5, 0}, {Native::GPI2, T, 0, kPi}};
// GPI(t/2) after GPI(0) is diag(e^-it/2, e^it/2)
constexpr Step kRZ[] = {{Native::GPI, T, 0, 0}, {Native::GPI, T, 0.5, 0}};
// RX(t) = RZ(pi/2) RY(-t) RZ(-pi/2)
constexpr Step kRX[] = {{Native::GPI2, T, 0, kHalfPi}, {Native::GPI, T, 0.5, kHalfPi}, {Native::GPI2, T, 0, kHalfPi}};
// RY(pi/2) on c; MS; RX(-pi/2) on c and t; RY(-pi/2) on c
constexpr Step kCNOT[] = {{Native::GPI2, C, 0, kHalfPi},
                          {Native::MS, C, 0, 0},
                          {Native::GPI2, C, 0, kPi},
                          {Native::GPI2, T, 0, kPi},
                          {Native::GPI2, C, 0, -kHalfPi}};
constexpr Step kCZ[] = {{Native::GPI2, C, 0, kHalfPi}, {Native::GPI2, T, 0, kHalfPi}, {Native::MS, C, 0, 0},
                        {Native::GPI2, C, 0, kPi},     {Native::GPI2, C, 0, -kHalfPi}, {Native::GPI2, T, 0, kPi},
                        {Native::GPI2, T, 0, -kHalfPi}};

constexpr Rule kHadamard{kH, 0.999, 0.0};
constexpr Rule kPauliX{kX, 0.9995, 0.0};
constexpr Rule kPauliY{kY, 0.9995, 0.0};
constexpr Rule kPauliZ{kZ, 0.999, 0.0};
constexpr Rule kRotY{kRY, 0.9995, 0.66};
constexpr Rule kRotZ{kRZ, 0.9995, 0.66};
constexpr Rule kRotX{kRX, 0.999, 0.0};
constexpr Rule kCnot{kCNOT, 0.995, 0.2};
constexpr Rule kCz{kCZ, 0.995, 0.0};
constexpr double kSwapFidelity = 0.985;

inline double phase_of(const Step& s, double theta) { return s.theta_scale == 0 ? s.offset : s.theta_scale * theta + s.offset; }

}  // namespace rules

// ---------------------------------------------------------------- 2x2 algebra

using Cx = std::complex<double>;
struct M2 {
  Cx a, b, c, d;  // [[a, b], [c, d]]
};

M2 mul(const M2& x, const M2& y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}
M2 adjoint(const M2& x) { return {std::conj(x.a), std::conj(x.c), std::conj(x.b), std::conj(x.d)}; }

M2 gpi(double p) { return {0.0, std::polar(1.0, -p), std::polar(1.0, p), 0.0}; }
M2 gpi2(double p) {
  const double s = 1 / std::sqrt(2.0);
  const Cx mi(0, -1);
  return {s, mi * std::polar(s, -p), mi * std::polar(s, p), s};
}

// Rotation angle of x, ignoring a global phase: 0 for a multiple of the identity.
double rotation_angle(const M2& x) {
  Cx det = x.a * x.d - x.b * x.c;
  Cx root = std::sqrt(det);
  if (std::abs(root) == 0) return kPi;
  Cx u = x.a / root, v = x.c / root;
  double s = std::sqrt(u.imag() * u.imag() + std::norm(v));
  return 2 * std::atan2(s, std::abs(u.real()));
}

// Python's float %: floored, result takes the sign of the divisor.
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r != 0) {
    if ((m < 0) != (r < 0)) r += m;
  } else {
    r = std::copysign(0.0, m);
  }
  return r;
}

struct NativeOp {
  rules::Native kind;
  double phase;
};

M2 product(std::span<const NativeOp> ops) {
  M2 u{1.0, 0.0, 0.0, 1.0};
  for (const auto& op : ops) u = mul(op.kind == rules::Native::GPI ? gpi(op.phase) : gpi2(op.phase), u);
  return u;
}

bool equivalent(const M2& u, std::span<const NativeOp> ops) {
  return rotation_angle(mul(u, adjoint(product(ops)))) <= kTolerance;
}

// The shortest native sequence found for u: none, one GPI or GPI2, a
// Z rotation as two GPI, or the general GPI2 . GPI . GPI2.
std::vector<NativeOp> synthesize(const M2& u) {
  using rules::Native;
  if (rotation_angle(u) <= kTolerance) return {};
  // rounding can leave a phase of 0 just below 2*pi
  auto wrap = [](double p) {
    double r = floor_mod(p, kTwoPi);
    return kTwoPi - r < 1e-12 ? 0.0 : r;
  };
  std::vector<std::vector<NativeOp>> candidates;
  candidates.push_back({{Native::GPI, wrap(std::arg(u.c * std::conj(u.b)) / 2)}});
  candidates.push_back({{Native::GPI2, wrap(std::arg(Cx(0, 1) * u.c * std::conj(u.a)))}});
  candidates.push_back({{Native::GPI, 0.0}, {Native::GPI, wrap(std::arg(u.d * std::conj(u.a)) / 2)}});
  Cx root = std::sqrt(u.a * u.d - u.b * u.c);
  Cx su = u.a / root, sv = u.c / root;
  double beta = 2 * std::atan2(std::abs(sv), std::abs(su));
  double au = std::arg(su), av = std::arg(sv);
  candidates.push_back({{Native::GPI2, wrap(au + av)}, {Native::GPI, wrap(av - beta / 2)}, {Native::GPI2, wrap(av - au)}});
  for (auto& c : candidates)
    if (equivalent(u, c)) return c;
  return candidates.back();
}

// ---------------------------------------------------------------- host objects

struct Keys {
  py::str gate{"gate"}, target{"target"}, targets{"targets"}, control{"control"}, phase{"phase"}, phases{"phases"},
      angle{"angle"}, rotation{"rotation"}, qubits{"qubits"}, circuit{"circuit"}, gpi{"gpi"}, gpi2{"gpi2"},
      ms{"ms"}, empty{""};
};
struct Host {
  Keys k;
  py::object decomposition_cls;
  py::object numpy;
  py::object unbound_local;
  kv::Logger log;
};
Host* host = nullptr;  // lives as long as the process

py::object dict_get(py::handle d, py::handle key, py::handle fallback) {
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return py::reinterpret_borrow<py::object>(v);
}
bool dict_has(py::handle d, py::handle key) {
  int r = PyDict_Contains(d.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
py::object lower(py::handle name) { return name.attr("lower")(); }
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
py::object add(py::handle a, py::handle b) { return kv::steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::dict single(const py::str& name, py::handle target, double phase) {
  py::dict g;
  g[host->k.gate] = name;
  g[host->k.target] = target;
  g[host->k.phase] = py::float_(phase);
  return g;
}
py::dict ms(py::handle a, py::handle b) {
  py::dict g;
  g[host->k.gate] = host->k.ms;
  py::list targets;
  targets.append(a);
  targets.append(b);
  g[host->k.targets] = targets;
  py::list phases;
  phases.append(py::float_(0.0));
  phases.append(py::float_(0.0));
  g[host->k.phases] = phases;
  g[host->k.angle] = py::float_(kMsAngle);
  return g;
}

py::list emit(const rules::Rule& rule, py::handle target, py::handle control, double theta) {
  py::list out;
  for (const auto& s : rule.steps) {
    py::handle q = s.wire == rules::Wire::Target ? target : control;
    switch (s.kind) {
      case rules::Native::GPI: out.append(single(host->k.gpi, q, rules::phase_of(s, theta))); break;
      case rules::Native::GPI2: out.append(single(host->k.gpi2, q, rules::phase_of(s, theta))); break;
      case rules::Native::MS: out.append(ms(control, target)); break;
    }
  }
  return out;
}

py::object decomposition(py::list gates, double fidelity, double reduction) {
  return host->decomposition_cls(gates, py::float_(fidelity), py::float_(reduction));
}

// "target", else the first of "targets", else 0; a present "targets" is always read.
py::object single_target(const py::dict& g) {
  py::object first;
  if (dict_has(g, host->k.targets)) {
    py::object targets = g[host->k.targets];
    if (PySequence_Check(targets.ptr()) && PyObject_Length(targets.ptr()) == 0)
      kv::value_error("Gate dictionary has an empty 'targets' list");
    first = targets[py::int_(0)];
  }
  if (dict_has(g, host->k.target)) return g[host->k.target];
  if (first) return first;
  return py::int_(0);
}

double rotation(const py::dict& g) {
  return kv::as_f64(kv::to_float(dict_get(g, host->k.rotation, py::float_(0.0)), "rotation"));
}

py::object one_qubit_rule(kv::Call& c, const rules::Rule& rule, bool rotates) {
  py::dict g = c["gate_dict"];
  py::object t = single_target(g);
  double theta = rotates ? rotation(g) : 0.0;
  return decomposition(emit(rule, t, t, theta), rule.fidelity, rule.count_reduction);
}

py::object two_qubit_rule(kv::Call& c, const rules::Rule& rule) {
  py::dict g = c["gate_dict"];
  py::object control = dict_get(g, host->k.control, py::int_(0));
  py::object target = dict_get(g, host->k.target, py::int_(1));
  return decomposition(emit(rule, target, control, 0.0), rule.fidelity, rule.count_reduction);
}

py::object decompose_swap(kv::Call& c) {
  py::dict g = c["gate_dict"];
  py::list fallback;
  fallback.append(0);
  fallback.append(1);
  py::object pair = dict_get(g, host->k.targets, fallback);
  if (py::len(pair) != 2) {
    py::list p;
    p.append(dict_get(g, host->k.control, py::int_(0)));
    p.append(dict_get(g, host->k.target, py::int_(1)));
    pair = p;
  }
  py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
  py::object cnot = c.self().attr("_decompose_cnot");
  py::list out;
  auto run = [&](py::handle control, py::handle target) {
    py::dict d;
    d[host->k.control] = control;
    d[host->k.target] = target;
    for (auto gate : py::iter(cnot(d).attr("native_gates"))) out.append(gate);
  };
  run(a, b);
  run(b, a);
  run(a, b);
  return decomposition(out, rules::kSwapFidelity, 0.0);
}

py::object decompose_gate(kv::Call& c) {
  py::dict g = c["gate_dict"];
  py::object self = c.self();
  std::string name = kv::str(lower(dict_get(g, host->k.gate, host->k.empty)));
  const char* rule = nullptr;
  if (name == "h") rule = "_decompose_hadamard";
  else if (name == "x" || name == "pauli_x") rule = "_decompose_pauli_x";
  else if (name == "y" || name == "pauli_y") rule = "_decompose_pauli_y";
  else if (name == "z" || name == "pauli_z") rule = "_decompose_pauli_z";
  else if (name == "ry") rule = "_decompose_ry";
  else if (name == "rz") rule = "_decompose_rz";
  else if (name == "rx") rule = "_decompose_rx";
  else if (name == "cnot") rule = "_decompose_cnot";
  else if (name == "cz") rule = "_decompose_cz";
  else if (name == "swap") rule = "_decompose_swap";
  if (rule) return self.attr(rule)(g);
  py::list same;
  same.append(g);
  if (name == "gpi" || name == "gpi2" || name == "ms") return decomposition(same, 0.9995, 0.0);
  host->log.warning("Unsupported gate type: " + name + ", passing through");
  return decomposition(same, 1.0, 0.0);
}

// ---------------------------------------------------------------- standard compilation

py::object compile_circuit(kv::Call& c) {
  double start = wall_clock();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object gates = dict_get(circuit, host->k.circuit, py::list());
  Py_ssize_t original = PyObject_Length(gates.ptr());
  if (original < 0) throw py::error_already_set();
  host->log.info(kv::sformat("Compiling {} gates to native format...", original));

  py::object decompose = self.attr("_decompose_gate");
  py::list native;
  for (auto gate : py::iter(gates))
    for (auto out : py::iter(decompose(gate).attr("native_gates"))) native.append(out);
  py::object result = native;
  if (kv::is_true(self.attr("optimize_depth"))) result = self.attr("_optimize_gate_sequence")(native);

  Py_ssize_t count = PyObject_Length(result.ptr());
  if (count < 0) throw py::error_already_set();
  self.attr("gates_compiled") = add(self.attr("gates_compiled"), py::int_(original));
  self.attr("gates_reduced") = add(self.attr("gates_reduced"), py::int_(original - count));
  double elapsed_ms = (wall_clock() - start) * 1000;
  self.attr("compilation_time_ms") = add(self.attr("compilation_time_ms"), py::float_(elapsed_ms));
  if (host->log.enabled(20)) {
    py::object pct = original > 0 ? py::object(py::float_(double(original - count) / double(original) * 100))
                                  : py::object(py::int_(0));
    host->log.info(kv::sformat("Compilation complete: {} \u2192 {} gates ({:.1f}% reduction) in {:.2f}ms", original,
                               count, pct, elapsed_ms));
  }
  py::dict out;
  out[host->k.qubits] = dict_get(circuit, host->k.qubits, py::int_(0));
  out[host->k.circuit] = result;
  return out;
}

py::object optimize_gate_sequence(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (!kv::is_true(self.attr("optimize_depth"))) return gates;
  py::object merge = self.attr("_try_merge_gates");
  py::list out;
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(gates.ptr())) {
    if (i + 1 < PyList_GET_SIZE(gates.ptr())) {
      py::object merged = merge(gates[i], gates[i + 1]);
      if (!merged.is_none()) {
        if (kv::is_true(merged)) out.append(merged);
        i += 2;
        continue;
      }
    }
    out.append(gates[i]);
    i += 1;
  }
  return out;
}

double phase_value(const py::dict& g) {
  return kv::as_f64(kv::to_float(dict_get(g, host->k.phase, py::float_(0.0)), "phase"));
}

bool same_phase(double a, double b, double period) {
  double d = floor_mod(a - b, period);
  return d < kTolerance || period - d < kTolerance;
}

// Two adjacent single-qubit native gates become one gate or none only when
// their product is one: GPI(a) GPI(a) and GPI2(a) GPI2(a+pi) are the
// identity, GPI2(a) GPI2(a) is GPI(a). Anything else stays as it is.
py::object try_merge_gates(kv::Call& c) {
  py::dict g1 = c["gate1"], g2 = c["gate2"];
  const Keys& k = host->k;
  if (!dict_has(g1, k.target) || !dict_has(g2, k.target)) return py::none();
  py::object target = g1[k.target];
  if (!kv::equal(target, g2[k.target])) return py::none();
  py::object n1 = dict_get(g1, k.gate, py::none()), n2 = dict_get(g2, k.gate, py::none());
  if (!kv::equal(n1, n2) || !PyUnicode_Check(n1.ptr())) return py::none();
  std::string name = kv::str(n1);
  if (name == "gpi") {
    if (same_phase(phase_value(g1), phase_value(g2), kPi)) return py::dict();
    return py::none();
  }
  if (name == "gpi2") {
    double a = phase_value(g1), b = phase_value(g2);
    if (same_phase(a, b, kTwoPi)) return single(k.gpi, target, floor_mod(a, kTwoPi));
    if (same_phase(a + kPi, b, kTwoPi)) return py::dict();
  }
  return py::none();
}

py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object compiled = self.attr("gates_compiled"), reduced = self.attr("gates_reduced");
  py::object time = self.attr("compilation_time_ms");
  py::dict out;
  out["total_gates_compiled"] = compiled;
  out["total_gates_reduced"] = reduced;
  int positive = PyObject_RichCompareBool(compiled.ptr(), py::int_(0).ptr(), Py_GT);
  if (positive < 0) throw py::error_already_set();
  bool any = positive == 1;
  py::object hundred = py::int_(100);
  out["avg_reduction_pct"] = any ? py::object(kv::steal(PyNumber_Multiply(
                                       kv::steal(PyNumber_TrueDivide(reduced.ptr(), compiled.ptr())).ptr(), hundred.ptr())))
                                 : py::object(py::int_(0));
  out["avg_compilation_time_ms"] =
      any ? kv::steal(PyNumber_TrueDivide(time.ptr(), compiled.ptr())) : py::object(py::int_(0));
  return out;
}

py::object init(kv::Call& c) {
  py::object self = c.self();
  self.attr("optimize_depth") = c["optimize_depth"];
  self.attr("optimize_fidelity") = c["optimize_fidelity"];
  self.attr("gates_compiled") = py::int_(0);
  self.attr("gates_reduced") = py::int_(0);
  self.attr("compilation_time_ms") = py::float_(0.0);
  return py::none();
}

// ---------------------------------------------------------------- extended compilation

py::object compile_circuit_v4_1(kv::Call& c) {
  double start = wall_clock();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object native = self.attr("compile_circuit")(circuit);
  if (!c.flag("enable_advanced_opts")) return native;
  py::object gates = native[host->k.circuit];
  gates = self.attr("_eliminate_swap_gates_v4_1")(gates);
  gates = self.attr("_merge_rotations_advanced_v4_1")(gates);
  gates = self.attr("_reorder_commuting_gates_v4_1")(gates);
  double elapsed_ms = (wall_clock() - start) * 1000;
  py::object input = dict_get(circuit, host->k.circuit, py::list());
  host->log.info(kv::sformat("v4.1 Enhanced compilation: {} \u2192 {} gates in {:.2f}ms", py::len(input),
                             py::len(gates), elapsed_ms));
  py::dict out;
  out[host->k.qubits] = native.attr("get")(host->k.qubits, 0);
  out[host->k.circuit] = gates;
  return out;
}

py::object eliminate_swap_gates(kv::Call& c) {
  py::list gates = c["gates"];
  const Keys& k = host->k;
  py::dict mapping;
  py::list out;
  auto image_of = [&](py::handle label) { return py::object(mapping.attr("get")(label, label)); };
  for (auto item : gates) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(dict_get(g, k.gate, k.empty)));
    if (kind == "swap") {
      py::object control = dict_get(g, k.control, py::none()), target = dict_get(g, k.target, py::none());
      if (!control.is_none() && !target.is_none()) {
        py::object pc = image_of(control), pt = image_of(target);
        mapping[control] = pt;
        mapping[target] = pc;
        if (host->log.enabled(10))
          host->log.debug(kv::sformat("Eliminated SWAP({}, {}) via mapping", control, target));
      }
      continue;
    }
    py::dict copy = kv::steal(PyDict_Copy(g.ptr()));
    if (dict_has(copy, k.target)) copy[k.target] = image_of(copy[k.target]);
    if (dict_has(copy, k.control)) copy[k.control] = image_of(copy[k.control]);
    if (dict_has(copy, k.targets)) {
      py::list mapped;
      for (auto q : py::iter(copy[k.targets])) mapped.append(image_of(q));
      copy[k.targets] = mapped;
    }
    out.append(copy);
  }
  return out;
}

py::object get_affected_qubits(kv::Call& c) {
  py::dict g = c["gate"];
  const Keys& k = host->k;
  py::list qubits;
  if (dict_has(g, k.target)) qubits.append(g[k.target]);
  if (dict_has(g, k.control)) qubits.append(g[k.control]);
  if (dict_has(g, k.targets))
    for (auto q : py::iter(g[k.targets])) qubits.append(q);
  return qubits;
}

py::object merge_rotations_advanced(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (py::len(gates) == 0) return gates;
  const Keys& k = host->k;
  py::object affected_of = self.attr("_get_affected_qubits");
  py::object merge = self.attr("_merge_rotation_sequence");
  py::list out;
  py::dict pending;
  auto flush = [&](py::handle label) {
    py::object held = pending.attr("pop")(label);
    for (auto g : py::iter(merge(held))) out.append(g);
  };
  for (auto item : gates) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(dict_get(g, k.gate, k.empty)));
    py::object target = dict_get(g, k.target, py::none());
    if ((kind == "gpi" || kind == "gpi2") && !target.is_none()) {
      pending.attr("setdefault")(target, py::list()).attr("append")(g);
      continue;
    }
    py::list affected = affected_of(g);
    bool known = py::len(affected) > 0;
    for (auto q : affected)
      if (q.is_none()) known = false;
    if (known) {
      for (auto q : affected)
        if (dict_has(pending, q)) flush(q);
    } else {
      // a gate whose qubits are not known may touch any held rotation
      for (auto label : py::list(pending.attr("keys")())) flush(label);
    }
    out.append(g);
  }
  py::list labels = kv::steal(PySequence_List(pending.ptr()));
  if (PyList_Sort(labels.ptr()) < 0) throw py::error_already_set();
  for (auto label : labels)
    for (auto g : py::iter(merge(pending[label]))) out.append(g);
  return out;
}

// One qubit's held rotations, rewritten as the fewest native gates with the
// same product; kept as they are unless that is shorter.
py::object merge_rotation_sequence(kv::Call& c) {
  py::list gates = c["rotation_gates"];
  Py_ssize_t n = PyList_GET_SIZE(gates.ptr());
  if (n == 0) return py::list();
  if (n == 1) return gates;
  const Keys& k = host->k;
  std::vector<NativeOp> ops;
  for (auto item : gates) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(g[k.gate]));
    if (kind != "gpi" && kind != "gpi2") return py::list(gates);
    ops.push_back({kind == "gpi" ? rules::Native::GPI : rules::Native::GPI2, phase_value(g)});
  }
  std::vector<NativeOp> merged = synthesize(product(ops));
  if (static_cast<Py_ssize_t>(merged.size()) >= n || !equivalent(product(ops), merged)) return py::list(gates);
  py::list out;
  py::dict first = gates[0];
  for (const auto& op : merged) {
    py::dict g = kv::steal(PyDict_Copy(first.ptr()));
    g[k.gate] = op.kind == rules::Native::GPI ? k.gpi : k.gpi2;
    g[k.phase] = py::float_(op.phase);
    out.append(g);
  }
  return out;
}

py::object benchmark_compilation(kv::Call& c) {
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  long long runs = c.i64("num_runs");
  py::list v34, v41;
  py::object r34, r41;
  py::object standard = self.attr("compile_circuit"), extended = self.attr("compile_circuit_v4_1");
  for (long long i = 0; i < runs; ++i) {
    double t = wall_clock();
    r34 = standard(circuit);
    v34.append(py::float_(wall_clock() - t));
  }
  for (long long i = 0; i < runs; ++i) {
    double t = wall_clock();
    r41 = extended(circuit);
    v41.append(py::float_(wall_clock() - t));
  }
  if (!r34) kv::raise(host->unbound_local.ptr(), "cannot access local variable 'result_v3_4' where it is not associated with a value");
  py::object np = host->numpy;
  double mean34 = py::cast<double>(np.attr("mean")(v34)), mean41 = py::cast<double>(np.attr("mean")(v41));
  double std34 = py::cast<double>(np.attr("std")(v34)), std41 = py::cast<double>(np.attr("std")(v41));
  long long n34 = py::len(r34[host->k.circuit]), n41 = py::len(r41[host->k.circuit]);
  auto side = [](double mean, double sd, long long count) {
    py::dict d;
    d["avg_time_ms"] = py::float_(mean * 1000);
    d["std_time_ms"] = py::float_(sd * 1000);
    d["gate_count"] = py::int_(count);
    return d;
  };
  py::dict improvement;
  improvement["time_speedup"] = py::float_(mean34 / mean41);
  improvement["gate_reduction"] = py::int_(n34 - n41);
  py::dict out;
  out["v3.4"] = side(mean34, std34, n34);
  out["v4.1"] = side(mean41, std41, n41);
  out["improvement"] = improvement;
  return out;
}

// ---------------------------------------------------------------- module parts

void define_NativeGateType(kv::Module& mod) {
  mod.text_enum("NativeGateType").doc("IonQ native gate types").member("GPI", "gpi").member("GPI2", "gpi2").member("MS", "ms").build();
}

void define_GateDecomposition(kv::Module& mod) {
  host->decomposition_cls = mod.record("GateDecomposition")
                                .doc("Result of gate decomposition")
                                .field("native_gates", "List[Dict[str, Any]]")
                                .field("fidelity_estimate", "float")
                                .field("gate_count_reduction", "float")
                                .build();
}

template <const rules::Rule& R, bool Rotates>
py::object single_rule(kv::Call& c) {
  return one_qubit_rule(c, R, Rotates);
}
template <const rules::Rule& R>
py::object pair_rule(kv::Call& c) {
  return two_qubit_rule(c, R);
}

void define_IonQNativeGateCompiler(kv::Module& mod) {
  mod.class_("IonQNativeGateCompiler")
      .doc("Compiles IonQ JSON circuits into GPi, GPi2 and MS gate dictionaries.")
      .def("__init__(self, optimize_depth: bool = True, optimize_fidelity: bool = True)", init)
      .def("compile_circuit(self, circuit: dict)", compile_circuit,
           "Compiles one IonQ JSON circuit to native gates and records the statistics.")
      .def("_decompose_gate(self, gate_dict: dict)", decompose_gate, "The native gates of one gate dictionary.")
      .def("_decompose_hadamard(self, gate_dict: dict)", single_rule<rules::kHadamard, false>)
      .def("_decompose_pauli_x(self, gate_dict: dict)", single_rule<rules::kPauliX, false>)
      .def("_decompose_pauli_y(self, gate_dict: dict)", single_rule<rules::kPauliY, false>)
      .def("_decompose_pauli_z(self, gate_dict: dict)", single_rule<rules::kPauliZ, false>)
      .def("_decompose_ry(self, gate_dict: dict)", single_rule<rules::kRotY, true>)
      .def("_decompose_rz(self, gate_dict: dict)", single_rule<rules::kRotZ, true>)
      .def("_decompose_rx(self, gate_dict: dict)", single_rule<rules::kRotX, true>)
      .def("_decompose_cnot(self, gate_dict: dict)", pair_rule<rules::kCnot>)
      .def("_decompose_cz(self, gate_dict: dict)", pair_rule<rules::kCz>)
      .def("_decompose_swap(self, gate_dict: dict)", decompose_swap)
      .def("_optimize_gate_sequence(self, gates: list)", optimize_gate_sequence,
           "One left-to-right sweep merging disjoint adjacent pairs.")
      .def("_try_merge_gates(self, gate1: dict, gate2: dict)", try_merge_gates,
           "The single gate equal to the pair, {} when they cancel, None when they do not merge.")
      .def("get_stats(self)", get_stats)
      .def("compile_circuit_v4_1(self, circuit: dict, enable_advanced_opts: bool = True)", compile_circuit_v4_1,
           "Standard compilation followed by SWAP relabelling and per-qubit rotation merging.")
      .def("_eliminate_swap_gates_v4_1(self, gates: list)", eliminate_swap_gates)
      .def("_merge_rotations_advanced_v4_1(self, gates: list)", merge_rotations_advanced)
      .def("_merge_rotation_sequence(self, rotation_gates: list)", merge_rotation_sequence)
      .def("_reorder_commuting_gates_v4_1(self, gates: list)", [](kv::Call& c) -> py::object { return c["gates"]; })
      .def("_get_affected_qubits(self, gate: dict)", get_affected_qubits)
      .def("benchmark_compilation(self, circuit: dict, num_runs: int = 10)", benchmark_compilation,
           "Times the standard and the extended compilation and compares their gate counts.")
      .build();
}

// ---------------------------------------------------------------- main program

py::dict demo_gate(const char* name, std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::dict g;
  g["gate"] = name;
  for (auto& [k, v] : fields) g[k] = v;
  return g;
}

void define_main(kv::Module& mod) {
  py::object module = mod.handle();
  kv::main_entry(mod, [module](kv::Call&) -> py::object {
    py::object logging = kv::import("logging");
    // a demo run from the shell should show its info lines
    if (py::len(logging.attr("getLogger")().attr("handlers")) == 0) logging.attr("basicConfig")(py::arg("level") = 20);
    py::list gates;
    gates.append(demo_gate("h", {{"target", py::int_(0)}}));
    gates.append(demo_gate("ry", {{"target", py::int_(1)}, {"rotation", py::float_(0.5)}}));
    gates.append(demo_gate("rz", {{"target", py::int_(2)}, {"rotation", py::float_(1.2)}}));
    gates.append(demo_gate("cnot", {{"control", py::int_(0)}, {"target", py::int_(1)}}));
    gates.append(demo_gate("cnot", {{"control", py::int_(1)}, {"target", py::int_(2)}}));
    gates.append(demo_gate("ry", {{"target", py::int_(3)}, {"rotation", py::float_(-0.8)}}));
    py::dict circuit;
    circuit["qubits"] = 4;
    circuit["circuit"] = gates;
    py::object compiler = module.attr("IonQNativeGateCompiler")(py::arg("optimize_depth") = true,
                                                                 py::arg("optimize_fidelity") = true);
    py::object native = compiler.attr("compile_circuit")(circuit);
    py::object out = native["circuit"];
    const kv::Logger& log = host->log;
    log.info("Original circuit:");
    log.info(kv::sformat("  Gates: {}", py::len(gates)));
    log.info("Native circuit:");
    log.info(kv::sformat("  Gates: {}", py::len(out)));
    log.info("Native gates:");
    long long i = 0;
    for (auto g : py::iter(out)) log.info(kv::sformat("  {}: {}", i++, g));
    py::object stats = compiler.attr("get_stats")();
    log.info("Compilation statistics:");
    log.info(kv::sformat("  Gate reduction: {:.1f}%", stats["avg_reduction_pct"]));
    log.info(kv::sformat("  Compilation time: {:.2f}ms per gate", stats["avg_compilation_time_ms"]));
    return py::int_(0);
  });
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  host = new Host;
  kv::import("time");
  host->numpy = kv::import("numpy");
  host->unbound_local = kv::import("builtins").attr("UnboundLocalError");
  host->log = kv::Logger("korvid.ml.wendolith");
  mod.attr("logger", host->log.handle());
  define_NativeGateType(mod);
  define_GateDecomposition(mod);
  define_IonQNativeGateCompiler(mod);
  define_main(mod);
}
