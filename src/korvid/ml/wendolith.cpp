// korvid.ml.wendolith: the IonQ native-gate compiler for gate dictionaries in the
// IonQ JSON form.
//
// Phases are in radians (IonQ's turns times 2*pi) and the MS angle pi/4 is the
// fully entangling one: Korvid's units, not the service's, which reads turns (a job
// is converted where it is made for the service). The rules are the IonQ family's
// shared table (shared/ionq_rules.h, checked there against cirq-ionq's
// unitaries). Merges go through the same 2x2 algebra, so what leaves this
// module for the IonQ service is the circuit it got.
#include <cmath>
#include <complex>
#include <numbers>
#include <span>

#include "shared/ionq_rules.h"
#include "kv/kv.h"

// Load-time imports: no Korvid module (time, numpy).

namespace {

// Below this, two phases count as equal and a rotation as none.
constexpr double kTolerance = 1e-6;

// ---------------------------------------------------------------- rule table
// The native sequences are the IonQ family's one table (shared/ionq_rules.h);
// what this compiler adds are its figures for each rule.
namespace rules {

using shared::ionq::Native;

struct Rule {
  shared::ionq::Rule steps;
  double fidelity;
  double count_reduction;
};

constexpr Rule kHadamard{shared::ionq::kH, 0.999, 0.0};
constexpr Rule kPauliX{shared::ionq::kX, 0.9995, 0.0};
constexpr Rule kPauliY{shared::ionq::kY, 0.9995, 0.0};
constexpr Rule kPauliZ{shared::ionq::kZ, 0.999, 0.0};
constexpr Rule kRotY{shared::ionq::kRY, 0.9995, 0.66};
constexpr Rule kRotZ{shared::ionq::kRZ, 0.9995, 0.66};
constexpr Rule kRotX{shared::ionq::kRX, 0.999, 0.0};
constexpr Rule kCnot{shared::ionq::kCNOT, 0.995, 0.2};
constexpr Rule kCz{shared::ionq::kCZ, 0.995, 0.0};
constexpr double kSwapFidelity = 0.985;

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
  if (std::abs(root) == 0) return std::numbers::pi;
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
    double r = floor_mod(p, 2 * std::numbers::pi);
    return 2 * std::numbers::pi - r < 1e-12 ? 0.0 : r;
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

// The dictionary keys and gate names the compiler reads and writes, made once.
kv::Name s_gate{"gate"}, s_target{"target"}, s_targets{"targets"}, s_control{"control"}, s_phase{"phase"},
    s_phases{"phases"}, s_angle{"angle"}, s_rotation{"rotation"}, s_qubits{"qubits"}, s_circuit{"circuit"},
    s_gpi{"gpi"}, s_gpi2{"gpi2"}, s_ms{"ms"}, s_empty{""};
kv::Kept decomposition_cls;  // GateDecomposition
kv::Kept unbound_local;  // builtins.UnboundLocalError
kv::Kept range_type;     // builtins.range
kv::Logger logger;

// d.get(key, fallback) of a gate dictionary
py::object value_or(py::handle d, py::handle key, py::handle fallback) {
  py::object v = kv::get_or(d, key);
  return v ? v : py::reinterpret_borrow<py::object>(fallback);
}
py::object lower(py::handle name) { return name.attr("lower")(); }
// Gates are exact dictionaries (checked on entry): PyDict_Copy is their copy(), without
// a method call for each gate of the extended compilation.
py::dict copy_of(const py::dict& gate) { return kv::steal(PyDict_Copy(gate.ptr())); }

py::dict single(py::handle name, py::handle target, double phase) {
  py::dict g;
  g[s_gate] = name;
  g[s_target] = target;
  g[s_phase] = py::float_(phase);
  return g;
}
py::dict ms(py::handle a, py::handle b) {
  py::dict g;
  g[s_gate] = s_ms;
  py::list targets;
  targets.append(a);
  targets.append(b);
  g[s_targets] = targets;
  py::list phases;
  phases.append(py::float_(0.0));
  phases.append(py::float_(0.0));
  g[s_phases] = phases;
  g[s_angle] = py::float_(shared::ionq::kMsTheta);
  return g;
}

// `qubits`: the source gate's qubits in the table's wire order (the control first).
py::list emit(const rules::Rule& rule, std::initializer_list<py::handle> qubits, double theta) {
  py::list out;
  const py::handle* wires = qubits.begin();
  for (const auto& s : rule.steps) {
    py::handle q = wires[s.wire];
    switch (s.kind) {
      case rules::Native::GPI: out.append(single(s_gpi, q, shared::ionq::phase_of(s, theta))); break;
      case rules::Native::GPI2: out.append(single(s_gpi2, q, shared::ionq::phase_of(s, theta))); break;
      case rules::Native::MS: out.append(ms(wires[0], wires[1])); break;
    }
  }
  return out;
}

py::object decomposition(py::list gates, double fidelity, double reduction) {
  return decomposition_cls(gates, py::float_(fidelity), py::float_(reduction));
}

constexpr const char* kEmptyTargets = "Gate dictionary has an empty 'targets' list";

// "target", else the first of "targets", else 0; a present "targets" is always read.
py::object single_target(const py::dict& g) {
  py::object first;
  if (kv::contains(g, s_targets)) {
    py::object targets = g[s_targets];
    if (py::isinstance<py::sequence>(targets) && py::len(targets) == 0) kv::value_error(kEmptyTargets);
    first = targets[py::int_(0)];
  }
  if (kv::contains(g, s_target)) return g[s_target];
  if (first) return first;
  return py::int_(0);
}

double rotation(const py::dict& g) {
  return kv::as_f64(kv::to_float(value_or(g, s_rotation, py::float_(0.0)), "rotation"));
}

py::object one_qubit_rule(kv::Call& c, const rules::Rule& rule, bool rotates) {
  py::dict g = c["gate_dict"];
  py::object t = single_target(g);
  double theta = rotates ? rotation(g) : 0.0;
  return decomposition(emit(rule, {t}, theta), rule.fidelity, rule.count_reduction);
}

py::object two_qubit_rule(kv::Call& c, const rules::Rule& rule) {
  py::dict g = c["gate_dict"];
  py::object control = value_or(g, s_control, py::int_(0));
  py::object target = value_or(g, s_target, py::int_(1));
  return decomposition(emit(rule, {control, target}, 0.0), rule.fidelity, rule.count_reduction);
}

py::object decompose_swap(kv::Call& c) {
  py::dict g = c["gate_dict"];
  py::list fallback;
  fallback.append(0);
  fallback.append(1);
  py::object pair = value_or(g, s_targets, fallback);
  if (py::len(pair) != 2) {
    py::list p;
    p.append(value_or(g, s_control, py::int_(0)));
    p.append(value_or(g, s_target, py::int_(1)));
    pair = p;
  }
  py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
  py::object cnot = c.self().attr("_decompose_cnot");
  py::list out;
  auto run = [&](py::handle control, py::handle target) {
    py::dict d;
    d[s_control] = control;
    d[s_target] = target;
    for (auto gate : py::iter(cnot(d).attr("native_gates"))) out.append(gate);
  };
  run(a, b);
  run(b, a);
  run(a, b);
  return decomposition(out, rules::kSwapFidelity, 0.0);
}

constexpr const char* kPassingThrough = "Unsupported gate type: {}, passing through";

py::object decompose_gate(kv::Call& c) {
  py::dict g = c["gate_dict"];
  py::object self = c.self();
  std::string name = kv::str(lower(value_or(g, s_gate, s_empty)));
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
  logger.warning(kv::sformat(kPassingThrough, kv::text(name)));
  return decomposition(same, 1.0, 0.0);
}

// ---------------------------------------------------------------- standard compilation

constexpr const char* kCompiling = "Compiling {} gates to native format...";
constexpr const char* kCompiled = "Compilation complete: {} \u2192 {} gates ({:.1f}% reduction) in {:.2f}ms";

py::object compile_circuit(kv::Call& c) {
  double start = kv::host_time();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object gates = value_or(circuit, s_circuit, py::list());
  Py_ssize_t original = static_cast<Py_ssize_t>(py::len(gates));
  logger.info(kv::sformat(kCompiling, original));

  py::object decompose = self.attr("_decompose_gate");
  py::list native;
  for (auto gate : py::iter(gates))
    for (auto out : py::iter(decompose(gate).attr("native_gates"))) native.append(out);
  py::object result = native;
  if (kv::is_true(self.attr("optimize_depth"))) result = self.attr("_optimize_gate_sequence")(native);

  Py_ssize_t count = static_cast<Py_ssize_t>(py::len(result));
  // the running totals are the caller's to set: host arithmetic
  auto bump = [&](const char* name, py::object by) { self.attr(name) = py::object(self.attr(name)) + by; };
  bump("gates_compiled", py::int_(original));
  bump("gates_reduced", py::int_(original - count));
  double elapsed_ms = (kv::host_time() - start) * 1000;
  bump("compilation_time_ms", py::float_(elapsed_ms));
  if (logger.enabled(kv::Logger::kInfo)) {
    py::object pct = original > 0 ? py::object(py::float_(double(original - count) / double(original) * 100))
                                  : py::object(py::int_(0));
    logger.info(kv::sformat(kCompiled, original, count, pct, elapsed_ms));
  }
  py::dict out;
  out[s_qubits] = value_or(circuit, s_qubits, py::int_(0));
  out[s_circuit] = result;
  return out;
}

py::object optimize_gate_sequence(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (!kv::is_true(self.attr("optimize_depth"))) return gates;
  py::object merge = self.attr("_try_merge_gates");
  py::list out;
  size_t i = 0;
  // the length is read at each step, as the host's loop would: the merge step may be the caller's
  while (i < gates.size()) {
    if (i + 1 < gates.size()) {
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
  return kv::as_f64(kv::to_float(value_or(g, s_phase, py::float_(0.0)), "phase"));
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
  if (!kv::contains(g1, s_target) || !kv::contains(g2, s_target)) return py::none();
  py::object target = g1[s_target];
  if (!kv::equal(target, g2[s_target])) return py::none();
  py::object n1 = value_or(g1, s_gate, py::none()), n2 = value_or(g2, s_gate, py::none());
  if (!kv::equal(n1, n2) || !py::isinstance<py::str>(n1)) return py::none();
  std::string name = kv::str(n1);
  if (name == "gpi") {
    if (same_phase(phase_value(g1), phase_value(g2), std::numbers::pi)) return py::dict();
    return py::none();
  }
  if (name == "gpi2") {
    double a = phase_value(g1), b = phase_value(g2);
    if (same_phase(a, b, 2 * std::numbers::pi)) return single(s_gpi, target, floor_mod(a, 2 * std::numbers::pi));
    if (same_phase(a + std::numbers::pi, b, 2 * std::numbers::pi)) return py::dict();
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
  bool any = compiled > py::int_(0);
  out["avg_reduction_pct"] = any ? reduced / compiled * py::int_(100) : py::object(py::int_(0));
  out["avg_compilation_time_ms"] = any ? time / compiled : py::object(py::int_(0));
  return out;
}

void init(kv::Call& c) {
  py::object self = c.self();
  self.attr("optimize_depth") = c["optimize_depth"];
  self.attr("optimize_fidelity") = c["optimize_fidelity"];
  self.attr("gates_compiled") = py::int_(0);
  self.attr("gates_reduced") = py::int_(0);
  self.attr("compilation_time_ms") = py::float_(0.0);
}

// ---------------------------------------------------------------- extended compilation

constexpr const char* kEnhanced = "v4.1 Enhanced compilation: {} \u2192 {} gates in {:.2f}ms";

py::object compile_circuit_v4_1(kv::Call& c) {
  double start = kv::host_time();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object native = self.attr("compile_circuit")(circuit);
  if (!c.flag("enable_advanced_opts")) return native;
  py::object gates = native[s_circuit];
  gates = self.attr("_eliminate_swap_gates_v4_1")(gates);
  gates = self.attr("_merge_rotations_advanced_v4_1")(gates);
  gates = self.attr("_reorder_commuting_gates_v4_1")(gates);
  double elapsed_ms = (kv::host_time() - start) * 1000;
  py::object input = value_or(circuit, s_circuit, py::list());
  logger.info(kv::sformat(kEnhanced, py::len(input), py::len(gates), elapsed_ms));
  py::dict out;
  out[s_qubits] = native.attr("get")(s_qubits, 0);
  out[s_circuit] = gates;
  return out;
}

constexpr const char* kSwapEliminated = "Eliminated SWAP({}, {}) via mapping";

py::object eliminate_swap_gates(kv::Call& c) {
  py::list gates = c["gates"];
  py::dict mapping;
  py::list out;
  auto image_of = [&](py::handle label) { return py::object(mapping.attr("get")(label, label)); };
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(value_or(g, s_gate, s_empty)));
    if (kind == "swap") {
      py::object control = value_or(g, s_control, py::none()), target = value_or(g, s_target, py::none());
      if (!control.is_none() && !target.is_none()) {
        py::object pc = image_of(control), pt = image_of(target);
        mapping[control] = pt;
        mapping[target] = pc;
        if (logger.debugging())
          logger.debug(kv::sformat(kSwapEliminated, control, target));
      }
      continue;
    }
    py::dict copy = copy_of(g);
    if (kv::contains(copy, s_target)) copy[s_target] = image_of(copy[s_target]);
    if (kv::contains(copy, s_control)) copy[s_control] = image_of(copy[s_control]);
    if (kv::contains(copy, s_targets)) {
      py::list mapped;
      for (auto q : py::iter(copy[s_targets])) mapped.append(image_of(q));
      copy[s_targets] = mapped;
    }
    out.append(copy);
  }
  return out;
}

py::object get_affected_qubits(kv::Call& c) {
  py::dict g = c["gate"];
  py::list qubits;
  if (kv::contains(g, s_target)) qubits.append(g[s_target]);
  if (kv::contains(g, s_control)) qubits.append(g[s_control]);
  if (kv::contains(g, s_targets))
    for (auto q : py::iter(g[s_targets])) qubits.append(q);
  return qubits;
}

py::object merge_rotations_advanced(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (py::len(gates) == 0) return gates;
  py::object affected_of = self.attr("_get_affected_qubits");
  py::object merge = self.attr("_merge_rotation_sequence");
  py::list out;
  py::dict pending;
  auto flush = [&](py::handle label) {
    py::object held = pending.attr("pop")(label);
    for (auto g : py::iter(merge(held))) out.append(g);
  };
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(value_or(g, s_gate, s_empty)));
    py::object target = value_or(g, s_target, py::none());
    if ((kind == "gpi" || kind == "gpi2") && !target.is_none()) {
      kv::append(pending.attr("setdefault")(target, py::list()), g);
      continue;
    }
    py::list affected = affected_of(g);
    bool known = py::len(affected) > 0;
    for (auto q : kv::each(affected))
      if (q.is_none()) known = false;
    if (known) {
      for (auto q : kv::each(affected))
        if (kv::contains(pending, q)) flush(q);
    } else {
      // a gate whose qubits are not known may touch any held rotation
      for (auto label : kv::each(py::list(pending.attr("keys")()))) flush(label);
    }
    out.append(g);
  }
  py::list labels(pending);
  labels.attr("sort")();
  for (auto label : kv::each(labels))
    for (auto g : py::iter(merge(pending[label]))) out.append(g);
  return out;
}

// One qubit's held rotations, rewritten as the fewest native gates with the
// same product; kept as they are unless that is shorter.
py::object merge_rotation_sequence(kv::Call& c) {
  py::list gates = c["rotation_gates"];
  Py_ssize_t n = static_cast<Py_ssize_t>(gates.size());
  if (n == 0) return py::list();
  if (n == 1) return gates;
  std::vector<NativeOp> ops;
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(g[s_gate]));
    if (kind != "gpi" && kind != "gpi2") return py::list(gates);
    ops.push_back({kind == "gpi" ? rules::Native::GPI : rules::Native::GPI2, phase_value(g)});
  }
  std::vector<NativeOp> merged = synthesize(product(ops));
  if (static_cast<Py_ssize_t>(merged.size()) >= n || !equivalent(product(ops), merged)) return py::list(gates);
  py::list out;
  py::dict first = gates[0];
  for (const auto& op : merged) {
    py::dict g = copy_of(first);
    g[s_gate] = op.kind == rules::Native::GPI ? s_gpi : s_gpi2;
    g[s_phase] = py::float_(op.phase);
    out.append(g);
  }
  return out;
}

constexpr const char* kNoStandardResult =
    "cannot access local variable 'result_v3_4' where it is not associated with a value";

// The runs are counted by the host's range, so any num_runs counts as in Python.
py::object benchmark_compilation(kv::Call& c) {
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object runs = c["num_runs"];
  py::list v34, v41;
  py::object r34, r41;
  py::object standard = self.attr("compile_circuit"), extended = self.attr("compile_circuit_v4_1");
  for ([[maybe_unused]] py::handle run : range_type(runs)) {
    double t = kv::host_time();
    r34 = standard(circuit);
    v34.append(py::float_(kv::host_time() - t));
  }
  for ([[maybe_unused]] py::handle run : range_type(runs)) {
    double t = kv::host_time();
    r41 = extended(circuit);
    v41.append(py::float_(kv::host_time() - t));
  }
  if (!r34) kv::raise(unbound_local.ptr(), kNoStandardResult);
  py::handle np = kv::numpy();
  double mean34 = py::cast<double>(np.attr("mean")(v34)), mean41 = py::cast<double>(np.attr("mean")(v41));
  double std34 = py::cast<double>(np.attr("std")(v34)), std41 = py::cast<double>(np.attr("std")(v41));
  long long n34 = py::len(r34[s_circuit]), n41 = py::len(r41[s_circuit]);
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
  decomposition_cls = mod.record("GateDecomposition")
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
      .doc("Compiles IonQ JSON circuits into GPi, GPi2 and MS gate dictionaries, phases in radians and the "
           "MS angle pi/4 fully entangling (see the module's note on units: the service reads turns).")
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
    kv::show_info_logs();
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
    const kv::Logger& log = logger;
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

KV_MODULE(mod) {
  mod.doc("IonQ native-gate compilation of IonQ JSON circuits: NativeGateType, GateDecomposition and "
          "IonQNativeGateCompiler, with a demonstration as the main program.\n\n"
          "Units: the compiled dictionaries hold Korvid's units, GPI and GPI2 phases in radians and the MS "
          "angle pi/4 fully entangling (rotations and native gates of the source are read in radians too). "
          "IonQ's service reads turns: a phase of p radians is p / (2*pi) turns and an MS angle of t is t / pi "
          "(pi/4 becomes 0.25), in a circuit marked \"gateset\": \"native\". "
          "korvid.ml.gallivorn's CircuitBatchManagerV34 converts when it submits; a caller who hands the "
          "dictionaries to korvid.ml.vossamer's IonQConcurrentClient, which sends circuits as given, converts "
          "them first.");
  kv::import("time");
  kv::numpy();
  py::object builtins = kv::import("builtins");
  unbound_local = builtins.attr("UnboundLocalError");
  range_type = builtins.attr("range");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_NativeGateType(mod);
  define_GateDecomposition(mod);
  define_IonQNativeGateCompiler(mod);
  define_main(mod);
}
