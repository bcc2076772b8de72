// korvid.optimization.veskarow: template matching (peephole rewriting of runs of gate kinds) and
// the merging of consecutive same-axis rotations on one qubit.
#include <map>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/optimization/common/circuit_passes.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace optimization = korvid::optimization;
using optimization::GateRead;
using optimization::Kind;

// These holders are filled at load by the KV_MODULE block. template_record must be set before
// make_template can run, and matches_original is what find_matches tests the object's current
// method against.
kv::Kept template_record;       // OptimizationTemplate
kv::Kept matches_original;      // TemplateOptimizer._matches_template as defined here
kv::Kept replacement_original;  // TemplateOptimizer._create_replacement_gates as defined here
kv::Kept find_matches_original;

kv::Name s_circuit{"circuit"}, s_templates{"templates"}, s_pattern{"pattern"}, s_replacement{"replacement"},
    s_pattern_qubits{"pattern_qubits"}, s_matches_template{"_matches_template"},
    s_create_replacement_gates{"_create_replacement_gates"}, s_find_matches{"find_matches"},
    s_apply_templates{"apply_templates"};
kv::Keywords kw_gate_type_targets_controls{"gate_type", "targets", "controls"};

constexpr const char* kEmptyPattern = "Template pattern must not be empty";

// ---------------------------------------------------------------- templates

py::object make_template(py::object name, py::object pattern, py::object replacement, long long pattern_qubits,
                         py::object description) {
  // Both lengths become signed before the subtraction, so a replacement longer than its pattern
  // gives a negative saving, not a wrapped one. Four T gates replaced by one Z save 4 - 1 = 3; a
  // cancelled pair saves 2.
  long long savings = static_cast<long long>(py::len(pattern)) - static_cast<long long>(py::len(replacement));
  return kv::call(template_record, name, pattern, replacement, pattern_qubits, description, savings);
}

py::list kinds(std::initializer_list<optimization::Kind> ks) {
  py::list out;
  for (optimization::Kind k : ks) out.append(optimization::member(k));
  return out;
}

constexpr const char* kCancelName = "{}_cancel";
constexpr const char* kCancelAdjacent = "Cancel adjacent {} gates";

// List order acts as priority: find_matches scans template by template, and apply_templates keeps
// the first match recorded for an index, so moving an entry can change which rewrite wins. The
// lists and records are built anew on each call, and no argument is read.
py::object standard_templates(kv::Call&) {
  using enum engine::GateKind;
  py::list out;
  out.append(make_template(py::str("hadamard_cancel"), kinds({kH, kH}), kinds({}), 1, py::str("Cancel adjacent Hadamard gates")));
  // X, Y and Z are each their own inverse, so a pair of them is replaced by nothing.
  for (Kind k : {kX, kY, kZ}) {
    py::str text = kv::text(optimization::kind_text(optimization::member(k)));
    out.append(make_template(kv::text(kv::sformat(kCancelName, text)), kinds({k, k}), kinds({}), 1,
                             kv::text(kv::sformat(kCancelAdjacent, text))));
  }
  out.append(make_template(py::str("s_to_z"), kinds({kS, kS}), kinds({kZ}), 1, py::str("Two S gates = Z gate")));
  // T is a phase of pi/4, so four in a row add up to pi, which is Z; S, at pi/2, gets there with
  // two.
  out.append(make_template(py::str("t4_to_z"), kinds({kT, kT, kT, kT}), kinds({kZ}), 1, py::str("Four T gates = Z gate")));
  out.append(make_template(py::str("xzx_simplify"), kinds({kX, kZ, kX}), kinds({kZ}), 1, py::str("Simplify X Z X pattern")));
  // Conjugation by H exchanges X and Z, which gives both this rule and the next one.
  out.append(make_template(py::str("hxh_to_z"), kinds({kH, kX, kH}), kinds({kZ}), 1, py::str("H X H = Z")));
  out.append(make_template(py::str("hzh_to_x"), kinds({kH, kZ, kH}), kinds({kX}), 1, py::str("H Z H = X")));
  return out;
}

// A template as the matcher reads it: kinds of its pattern (an entry of no kind never matches) and whether
// its run must stay on one qubit.
struct Pattern {
  std::vector<optimization::MaybeKind> kinds;
  bool one_qubit = false;
};

Pattern read_pattern(py::handle tmpl) {
  static const kv::Kept one{py::int_(1)};
  Pattern p;
  py::tuple entries = py::tuple(py::getattr(tmpl, s_pattern));
  // An entry without a kind is kept as an empty slot, not dropped, so this length agrees with the
  // length of the pattern that apply_templates uses to step over a run.
  for (py::handle e : entries) p.kinds.push_back(optimization::kind_of(e));
  // Just a count equal to 1 turns on the target test in matches_at; with another count the targets
  // are not compared.
  p.one_qubit = kv::equal(py::getattr(tmpl, s_pattern_qubits), one);
  return p;
}

// Does the pattern match the run at `start`? Every gate of the run carries the first one's
// controls: a gate is never matched against one with other controls.
bool matches_at(const std::vector<GateRead>& gates, long long start, const Pattern& p) {
  const long long n = static_cast<long long>(gates.size()), len = static_cast<long long>(p.kinds.size());
  // The indexing below relies on this check, since _matches_template passes on whatever start_idx
  // its caller gave. With 5 gates and a pattern of 2, start 3 is the last that fits (3 + 2 = 5)
  // and start 4 is refused.
  if (len == 0 || start < 0 || start + len > n) return false;
  for (long long k = 0; k < len; ++k) {
    const GateRead& g = gates[static_cast<size_t>(start + k)];
    const optimization::MaybeKind kind = p.kinds[static_cast<size_t>(k)];
    // The pattern entry is tested for a kind first, so an entry without one fails even against a
    // gate that has no kind either. The run must be contiguous in the gate list: H on 0, X on 1, H
    // on 0 is not a pair of H gates, although the X acts elsewhere.
    if (!kind || g.kind != kind) return false;
  }
  const GateRead& first = gates[static_cast<size_t>(start)];
  for (long long k = 1; k < len; ++k)
    if (!optimization::same_controls(first, gates[static_cast<size_t>(start + k)])) return false;
  if (p.one_qubit) {
    if (first.targets.empty()) return false;
    const long long qubit = first.targets[0];
    // Each later gate needs exactly one target, equal to the first gate's, so H on 0 followed by H
    // on 1 is rejected.
    for (long long k = 1; k < len; ++k) {
      const GateRead& g = gates[static_cast<size_t>(start + k)];
      if (g.targets.size() != 1 || g.targets[0] != qubit) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- TemplateOptimizer

void refuse_empty(py::handle tmpl) {
  // Raises before the caller changes anything, so a refused template leaves the optimizer's list
  // as it was.
  if (py::len(py::getattr(tmpl, s_pattern)) == 0) kv::value_error(kEmptyPattern);
}

void optimizer_init(kv::Call& c) {
  // standard_templates ignores its argument, so a call object wrapping null is enough here. The
  // list it returns is new, which keeps add_template on one optimizer from affecting another.
  kv::Call none(nullptr);
  py::setattr(c.self(), s_circuit, c["circuit"]);
  py::setattr(c.self(), s_templates, standard_templates(none));
}

void add_template(kv::Call& c) {
  refuse_empty(c["template"]);
  // A template added here goes last and so loses to an earlier one that matches at the same start
  // index.
  kv::append(py::getattr(c.self(), s_templates), c["template"]);
}


py::object matches_template(kv::Call& c) {
  // The whole gate list is read again on each call, a cost find_matches avoids by reading it once
  // for the full scan.
  std::vector<GateRead> gates = optimization::read_gates(py::getattr(c.self(), s_circuit));
  return py::bool_(matches_at(gates, c.i64("start_idx"), read_pattern(c["template"])));
}

py::object find_matches(kv::Call& c) {
  py::object self = c.self();
  // Converting to a tuple takes a snapshot, so a matcher that edits the templates list cannot
  // disturb the loop over it.
  py::tuple templates = py::tuple(py::getattr(self, s_templates));
  // When this holds, the scan calls matches_at directly on the gates already read. Otherwise it
  // goes through the object's own _matches_template, so that an override decides what counts as a
  // hit.
  const bool own = kv::own_method(self, s_matches_template, matches_original);
  std::vector<GateRead> gates = optimization::read_gates(py::getattr(self, s_circuit));
  const long long n = static_cast<long long>(gates.size());
  py::list matches;
  for (py::handle tmpl : templates) {
    Pattern p = read_pattern(tmpl);
    const long long len = static_cast<long long>(p.kinds.size());
    // Lists set through match_and_replace_templates bypass refuse_empty, so empty patterns can
    // arrive here. An override that accepted one would advance i by 0 and the scan would never
    // end.
    if (len == 0) continue;  // an empty pattern matches nowhere
    for (long long i = 0; i <= n - len;) {
      bool hit = own ? matches_at(gates, i, p)
                     : kv::is_true(kv::call_method(self, s_matches_template, i, tmpl));
      if (hit) {
        matches.append(py::make_tuple(i, tmpl));
        // Stepping over the whole run keeps hits of one template from overlapping: H H H H gives 0
        // and 2, H H H gives just 0. Hits of different templates may still overlap, and
        // apply_templates settles those.
        i += len;
      } else {
        ++i;
      }
    }
  }
  return matches;
}

py::object create_replacement_gates(kv::Call& c) {
  py::object self = c.self();
  py::tuple gates = py::tuple(py::getattr(py::getattr(self, s_circuit), optimization::s_gates));
  // The first gate of the run supplies targets and controls for the whole replacement. That fits a
  // run accepted by matches_at, where all gates share the same controls.
  py::object first = gates[static_cast<size_t>(c.i64("start_idx"))];
  py::object qubits = py::getattr(first, optimization::s_targets);
  py::object controls = py::getattr(first, optimization::s_controls);
  // None and an empty collection both count as uncontrolled, and the gate is then built without a
  // controls argument.
  bool controlled = !controls.is_none() && kv::is_true(controls);
  py::list out;
  // An empty replacement yields an empty list, which is how a cancelling template deletes its run.
  py::tuple replacement = py::tuple(py::getattr(c["template"], s_replacement));
  for (py::handle kind : replacement)
    out.append(controlled ? kv::call(optimization::gate_record, kw_gate_type_targets_controls, kind, qubits, controls)
                          : kv::call(optimization::gate_record, optimization::kw_gate_type_targets, kind, qubits));
  return out;
}

// Makes a single pass: replacements are not scanned again. X H H X loses its H pair and comes out
// as X X, which takes another call to cancel.
py::object apply_templates(kv::Call& c) {
  py::object self = c.self(), circuit = py::getattr(self, s_circuit);
  py::list matches = py::list(kv::call_method(self, s_find_matches));
  // With no match the caller gets the very same circuit object back, not a copy.
  if (py::len(matches) == 0) return circuit;
  // the first match (in the scan's order) that starts at each index, and every covered index
  std::map<long long, std::pair<py::object, long long>> at;
  std::vector<bool> covered;
  py::tuple gates = py::tuple(py::getattr(circuit, optimization::s_gates));
  covered.assign(gates.size(), false);
  for (py::handle m : kv::each(matches)) {
    std::vector<py::object> pair = kv::unpack(m, 2);
    long long start = kv::as_i64(kv::to_int(pair[0], "start_idx"));
    long long len = static_cast<long long>(py::len(py::getattr(pair[1], s_pattern)));
    // try_emplace leaves an existing entry alone, so the earlier match in the list wins. If H H H
    // H is added as a template, the built-in H H still takes index 0.
    at.try_emplace(start, pair[1], len);
    for (long long k = start; k < start + len; ++k)
      if (k >= 0 && k < static_cast<long long>(covered.size())) covered[static_cast<size_t>(k)] = true;
  }
  py::object out = optimization::new_circuit_like(circuit);
  for (long long i = 0; i < static_cast<long long>(gates.size());) {
    // Where matches overlap, the leftmost start wins. For X Z X X the X pair matches at 2 and X Z
    // X at 0: index 0 writes Z and jumps to 3, which is covered but starts no match, so that X is
    // copied. The output is Z X.
    auto hit = covered[static_cast<size_t>(i)] ? at.find(i) : at.end();
    if (hit != at.end()) {
      py::list replacement = py::list(kv::call_method(self, s_create_replacement_gates, i, hit->second.first));
      for (py::handle g : kv::each(replacement)) optimization::write_gate(out, optimization::read_gate(g));
      // The minimum step of 1 keeps the loop moving if an overridden find_matches supplies a
      // template with an empty pattern.
      i += std::max<long long>(hit->second.second, 1);
      continue;
    }
    optimization::write_gate(out, optimization::read_gate(gates[static_cast<size_t>(i)]));
    ++i;
  }
  return out;
}

void define_TemplateOptimizer(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("TemplateOptimizer");
  cls.doc("Template-based circuit optimizer")
      .def("__init__(self, circuit)", optimizer_init)
      .def("add_template(self, template)", add_template)
      .def("find_matches(self)", find_matches)
      .def("apply_templates(self)", apply_templates)
      .def("_matches_template(self, start_idx: int, template)", matches_template)
      .def("_create_replacement_gates(self, start_idx: int, template)", create_replacement_gates);
  py::object built = cls.build();
  // The methods can be fetched once the class is built, and must come from it so that find_matches
  // compares against the registered object.
  matches_original = py::getattr(built, s_matches_template);
  replacement_original = py::getattr(built, s_create_replacement_gates);
  find_matches_original = py::getattr(built, s_find_matches);
}

// ---------------------------------------------------------------- module functions

kv::Kept optimizer_cls;

py::object match_and_replace_templates(kv::Call& c) {
  py::object optimizer = kv::call(optimizer_cls, c["circuit"]);
  // A given list replaces the nine built-in templates instead of extending them; None keeps them,
  // and an empty list means nothing matches.
  if (!c.is_none("templates")) py::setattr(optimizer, s_templates, c["templates"]);
  return kv::call_method(optimizer, s_apply_templates);
}

py::object create_optimization_template(kv::Call& c) {
  if (py::len(c["pattern_gates"]) == 0) kv::value_error(kEmptyPattern);
  // The qubit count is fixed at 1, so such a template matches runs on one qubit. It is returned
  // without being registered; add_template or match_and_replace_templates puts it to use.
  return make_template(c["name"], c["pattern_gates"], c["replacement_gates"], 1, c["description"]);
}

py::object apply_peephole_optimization(kv::Call& c) {
  py::object optimizer = kv::call(optimizer_cls, c["circuit"]);
  return kv::call_method(optimizer, s_apply_templates);
}

// Consecutive rotations of one kind on one qubit, with the same controls, become one rotation of
// their summed angle (none when the sum is zero within 1e-10).
py::object optimize_rotation_sequences(kv::Call& c) {
  static const kv::Kept threshold{py::float_(1e-10)};
  py::object circuit = c["circuit"];
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  py::object out = optimization::new_circuit_like(circuit);
  const size_t n = gates.size();
  for (size_t i = 0; i < n;) {
    const GateRead& g = gates[i];
    // Other gates are copied through and also end a run, even when they act on a different qubit.
    if (!g.is_rotation()) {
      optimization::write_gate(out, g);
      ++i;
      continue;
    }
    const long long qubit = g.targets.empty() ? -1 : g.targets[0];
    py::object total = g.angle();
    size_t j = i + 1;
    for (; j < n; ++j) {
      const GateRead& next = gates[j];
      if (next.kind != g.kind || next.targets.size() != 1 || next.targets[0] != qubit ||
          !optimization::same_controls(g, next))
        break;
      // Angles are added as Python objects and not reduced modulo a full turn. Angles 0.3, 0.2 and
      // -0.5 sum to zero and the run vanishes.
      total = total + next.angle();
    }
    py::object magnitude = kv::absolute(total);
    // The comparison is strict, so a sum of exactly 1e-10 is dropped. A lone rotation passes
    // through here too and disappears if its angle is that small.
    if (kv::compare(magnitude, threshold, Py_GT)) {
      py::dict params;
      params[optimization::s_angle] = total;
      py::list targets;
      targets.append(qubit);
      optimization::write_gate(out, g.kind_obj, targets, params, g.controls_obj);
    }
    // j is at least i + 1, so the loop advances even when nothing was merged.
    i = j;
  }
  return out;
}

void define_functions(kv::Module& mod) {
  mod.def("standard_templates()", standard_templates, "The nine built-in peephole templates");
  mod.def("match_and_replace_templates(circuit, templates: list | None = None)", match_and_replace_templates);
  mod.def("create_optimization_template(name: str, pattern_gates: list, replacement_gates: list, description: str = '')",
          create_optimization_template);
  mod.def("apply_peephole_optimization(circuit)", apply_peephole_optimization);
  mod.def("optimize_rotation_sequences(circuit)", optimize_rotation_sequences);
}

}  // namespace

// The order matters: the circuit model is imported and the template record built before anything
// can create templates, and the class must be defined before optimizer_cls is looked up on the
// module.
KV_MODULE(mod) {
  mod.doc("Template matching and rotation merging.");
  optimization::import_circuit_model();
  template_record = mod.record("OptimizationTemplate")
                        .doc("Template for circuit optimization")
                        .field("name", "str")
                        .field("pattern", "List[GateType]")
                        .field("replacement", "List[GateType]")
                        .field("pattern_qubits", "int")
                        .field("description", "str")
                        .field("savings", "int")
                        .build();
  define_TemplateOptimizer(mod);
  optimizer_cls = py::getattr(mod.handle(), "TemplateOptimizer");
  define_functions(mod);
}
