// korvid.optimization.tarnabel: gate fusion. Finds inverse pairs, same-kind rotation runs and
// single-qubit runs, and rewrites a circuit with the pairs cancelled and the rotation runs fused.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/optimization/common/circuit_passes.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace optimization = korvid::optimization;
using optimization::GateRead;

// Both handles are filled when the module loads: the finders build their results through the
// first, and the module-level functions create their fuser through the second at call time.
kv::Kept opportunity_record;  // FusionOpportunity
kv::Kept fuser_cls;           // GateFuser

kv::Name s_circuit{"circuit"}, s_start_idx{"start_idx"}, s_end_idx{"end_idx"}, s_description{"description"},
    s_find_fusion_opportunities{"find_fusion_opportunities"}, s_apply_fusions{"apply_fusions"}, s_lower{"lower"};
// The order here is the order of the values in plan_for's call for a controlled rotation; change
// one and the other must follow.
kv::Keywords kw_fused_controls{"gate_type", "targets", "parameters", "controls"};

// This text is a tag as well as a label: plan_for compares an opportunity's description with it to
// choose cancelling over fusing, so a record with any other wording is treated as a rotation run.
constexpr const char* kCancel = "Cancel inverse gates";
// Each kind listed is its own inverse, which is what lets two equal neighbours be dropped. A kind
// such as a quarter-turn phase gate must not be added, because applying it twice does not give the
// identity.
constexpr optimization::Kind kPairTable[] = {engine::GateKind::kX, engine::GateKind::kY,    engine::GateKind::kZ,
                                             engine::GateKind::kH, engine::GateKind::kCNOT, engine::GateKind::kSWAP};

// The values are passed by position, so their order must stay that of the FusionOpportunity fields
// declared at module load.
py::object opportunity(long long start, long long end, py::list kinds, py::object qubits, const std::string& description,
                       long long savings) {
  return kv::call(opportunity_record, start, end, kinds, qubits, description, savings);
}

// ---------------------------------------------------------------- finders

bool is_inverse_pair(const GateRead& a, const GateRead& b) {
  // A gate whose kind is unset equals no table entry and so never pairs. Kind, targets and
  // controls must all agree: two CNOTs with the same target but different controls are not a pair.
  for (optimization::Kind k : kPairTable)
    if (a.kind == k && b.kind == k && a.targets == b.targets && optimization::same_controls(a, b)) return true;
  return false;
}

// Looks only at gates i and i + 1 of the list, so two equal gates with an unrelated gate between
// them are not reported.
py::object inverse_pair(const std::vector<GateRead>& gates, long long i) {
  const long long n = static_cast<long long>(gates.size());
  // The count is signed, so for an empty circuit n - 1 is -1 and index 0 is turned away instead of
  // the bound wrapping to a huge value.
  if (i < 0 || i >= n - 1) return py::none();
  const GateRead &a = gates[static_cast<size_t>(i)], &b = gates[static_cast<size_t>(i + 1)];
  if (!is_inverse_pair(a, b)) return py::none();
  py::list kinds;
  // Dereferencing the optional kind is sound here because is_inverse_pair has just matched it
  // against a table entry.
  kinds.append(optimization::member(*a.kind));
  kinds.append(optimization::member(*a.kind));
  return opportunity(i, i + 1, kinds, a.targets_obj, kCancel, 2);
}

// The members of the run that starts at `i`: later gates on the run's one qubit with its controls
// (of the run's kind when `kind` is set); a gate on any qubit of the run's qubit set that is no
// member ends it, gates elsewhere are passed over.
std::vector<size_t> run_members(const std::vector<GateRead>& gates, size_t i, optimization::MaybeKind kind) {
  const GateRead& first = gates[i];
  // Reads the first target unchecked, so callers must rule out a gate without targets before they
  // ask for a run.
  const long long qubit = first.targets[0];
  const std::vector<long long> run_qubits = first.qubits();
  std::vector<size_t> members{i};
  for (size_t j = i + 1; j < gates.size(); ++j) {
    const GateRead& g = gates[j];
    bool member = g.targets.size() == 1 && g.targets[0] == qubit && optimization::same_controls(first, g) &&
                  (!kind || g.kind == kind);
    if (member) {
      members.push_back(j);
      continue;
    }
    // Gates on one qubit need not commute, so a foreign gate there ends the run. RZ on 0, H on 1,
    // RZ on 0 gives members {0, 2}; with the H on qubit 0 instead, the run stops at {0}.
    if (!optimization::disjoint(g.qubits(), run_qubits)) break;
  }
  return members;
}

// The word "rotation" in this text is what fuse_rotation_gates selects on, so rewording it changes
// which opportunities that function applies.
constexpr const char* kCombineRotations = "Combine {} {} rotations";

py::object rotation_sequence(const std::vector<GateRead>& gates, long long i) {
  if (i < 0 || i >= static_cast<long long>(gates.size())) return py::none();
  const GateRead& first = gates[static_cast<size_t>(i)];
  if (!first.is_rotation() || first.targets.empty()) return py::none();
  std::vector<size_t> members = run_members(gates, static_cast<size_t>(i), first.kind);
  // A run always contains its starting gate, so fewer than two members means there is nothing to
  // combine.
  if (members.size() < 2) return py::none();
  py::list kinds, qubits;
  for (size_t m = 0; m < members.size(); ++m) kinds.append(first.kind_obj);
  qubits.append(first.targets[0]);
  py::str kind = kv::text(optimization::kind_text(first.kind_obj));
  std::string description = kv::sformat(kCombineRotations, members.size(), kind);
  // The end index is that of the last member, not start plus count, since passed-over gates lie
  // inside the span. Members {0, 2} give start 0, end 2 and savings 1: two gates become one.
  return opportunity(i, static_cast<long long>(members.back()), kinds, qubits, description,
                     static_cast<long long>(members.size()) - 1);
}

// fuse_single_qubit_gates looks for "single-qubit" in this text. It lacks the word "rotation",
// which keeps these runs out of fuse_rotation_gates.
constexpr const char* kFuseSingles = "Fuse {} single-qubit gates";

py::object single_qubit_sequence(const std::vector<GateRead>& gates, long long i) {
  if (i < 0 || i >= static_cast<long long>(gates.size())) return py::none();
  const GateRead& first = gates[static_cast<size_t>(i)];
  if (first.targets.size() != 1) return py::none();
  // With no kind given, any one-target gate on the same qubit with the same controls joins, so
  // each member's own kind is listed below instead of the first one's repeated.
  std::vector<size_t> members = run_members(gates, static_cast<size_t>(i), std::nullopt);
  if (members.size() < 2) return py::none();
  py::list kinds, qubits;
  for (size_t m : members) kinds.append(gates[m].kind_obj);
  qubits.append(first.targets[0]);
  std::string description = kv::sformat(kFuseSingles, members.size());

  return opportunity(i, static_cast<long long>(members.back()), kinds, qubits, description,
                     static_cast<long long>(members.size()) - 1);
}

long long field_int(py::handle record, py::handle name) {
  return kv::as_i64(kv::to_int(py::getattr(record, name), kv::str(name)));
}

// Tries the narrowest pattern first at each index. Two H gates on one qubit would also pass as a
// single-qubit run, and two RZ gates likewise, so the order of the three finders decides the
// description and therefore what apply does.
py::list find_all(const std::vector<GateRead>& gates) {
  py::list out;
  for (long long i = 0; i < static_cast<long long>(gates.size());) {
    py::object found = inverse_pair(gates, i);
    if (found.is_none()) found = rotation_sequence(gates, i);
    if (found.is_none()) found = single_qubit_sequence(gates, i);
    if (found.is_none()) {
      ++i;
      continue;
    }
    out.append(found);
    // Resumes after the whole span, so the reported spans never overlap, and a gate passed over
    // inside one is not tried as a start. Every finder's end lies beyond its start, so the loop
    // always advances.
    i = field_int(found, s_end_idx) + 1;
  }
  return out;
}

// ---------------------------------------------------------------- fusing

// What an opportunity does to the circuit: cancel its two gates, replace its members by one
// rotation, or nothing (its gates stay) when its span does not hold what it says.
struct Plan {
  enum { Keep, Cancel, Fuse } action = Keep;
  std::vector<size_t> consumed;  // the gates it removes
  py::object fused;              // the gate written at its start (Fuse)
};

// The span's gates by the host's sequence rules (a negative index counts from the end).
size_t gate_index(long long k, size_t n) {
  // With five gates, -1 becomes 4, while -6 becomes -1 and raises, as does 5.
  long long at = k < 0 ? k + static_cast<long long>(n) : k;
  if (at < 0 || at >= static_cast<long long>(n)) kv::index_error("list index out of range");
  return static_cast<size_t>(at);
}

// Checks the opportunity against the gates as they are now, because it may be made by a caller or
// predate a change to the circuit. Only its start, end and description are read; the recorded
// kinds, qubits and savings have no effect. A span that does not fit its description yields Keep,
// but an index outside the circuit raises.
Plan plan_for(const std::vector<GateRead>& gates, py::handle opp) {
  Plan plan;
  const long long start = field_int(opp, s_start_idx), end = field_int(opp, s_end_idx);
  // Leaving here on a reversed span guarantees that span[0] below exists.
  if (end < start) return plan;
  std::vector<size_t> span;
  for (long long k = start; k <= end; ++k) span.push_back(gate_index(k, gates.size()));
  const GateRead& first = gates[span[0]];
  if (kv::str(py::getattr(opp, s_description)) == kCancel) {
    if (span.size() == 2 && is_inverse_pair(first, gates[span[1]])) {
      plan.action = Plan::Cancel;
      plan.consumed = span;
    }
    return plan;
  }
  if (!first.is_rotation() || first.targets.size() != 1) return plan;
  // only a run of one rotation kind on one qubit fuses; gates elsewhere in the span stay
  const std::vector<long long> run_qubits = first.qubits();
  std::vector<size_t> members;
  // One gate that shares a qubit with the run without belonging to it abandons the whole plan,
  // since members after it could not be moved in front of it. An RZ followed by an H on the same
  // qubit is therefore kept as it is.
  for (size_t k : span) {
    const GateRead& g = gates[k];
    if (g.kind == first.kind && g.targets.size() == 1 && g.targets[0] == first.targets[0] &&
        optimization::same_controls(first, g))
      members.push_back(k);
    else if (!optimization::disjoint(g.qubits(), run_qubits))
      return plan;
  }
  // The angles are added with the host's own + in gate order. RZ(0.25) on 0, H on 1, RZ(0.5) on 0
  // gives one RZ(0.75) and consumes {0, 2}; the H is left in the circuit.
  py::object total = py::int_(0);
  for (size_t k : members) total = total + gates[k].angle();
  py::dict params;
  params[optimization::s_angle] = total;
  plan.fused = first.has_controls()
                   ? kv::call(optimization::gate_record, kw_fused_controls, first.kind_obj, first.targets_obj, params,
                              first.controls_obj)
                   : kv::call(optimization::gate_record, optimization::kw_gate_type_targets_parameters, first.kind_obj,
                              first.targets_obj, params);
  plan.action = Plan::Fuse;
  plan.consumed = members;
  return plan;
}

py::object apply(py::handle circuit, py::list opportunities) {
  // With nothing to apply, the caller gets the same circuit object back, not a copy.
  if (py::len(opportunities) == 0) return py::reinterpret_borrow<py::object>(circuit);
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  // Opportunities by start index (given order among equal starts); one whose gates another one
  // applied before it already removed is left out.
  std::vector<std::pair<long long, size_t>> order;
  // Reading the start fields can run host code, so the loop walks a tuple that a change to the
  // list cannot resize; the positions stored in order stay valid for the later lookup.
  py::tuple opps = py::tuple(opportunities);
  for (size_t k = 0; k < opps.size(); ++k) order.emplace_back(field_int(opps[k], s_start_idx), k);
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<bool> consumed(gates.size(), false);
  std::vector<py::object> written_at(gates.size());
  std::vector<bool> has_start(gates.size(), false);
  for (auto [start, k] : order) {
    // The first opportunity at a start claims it even if its plan turns out to be Keep, so later
    // ones with that start are ignored. A start out of range is skipped silently, whereas an end
    // out of range raises in plan_for.
    if (start < 0 || start >= static_cast<long long>(gates.size()) || has_start[static_cast<size_t>(start)]) continue;
    has_start[static_cast<size_t>(start)] = true;
    Plan plan = plan_for(gates, opps[k]);
    if (plan.action == Plan::Keep) continue;
    // One gate already taken rejects the whole plan; applying the rest would count that gate's
    // angle twice. Spans may interleave as long as the gates they consume differ.
    if (std::any_of(plan.consumed.begin(), plan.consumed.end(), [&](size_t i) { return consumed[i]; })) continue;
    for (size_t i : plan.consumed) consumed[i] = true;
    // The fused gate goes where the run's first member stood. Later members thus move ahead of the
    // gates between them, which plan_for has found to share no qubit with the run.
    if (plan.action == Plan::Fuse) written_at[plan.consumed.front()] = plan.fused;
  }
  py::object out = optimization::new_circuit_like(circuit);
  for (size_t i = 0; i < gates.size(); ++i) {
    // The fused gate has to be tested for first: its position is also marked consumed, so checking
    // that alone would drop the whole run.
    if (written_at[i]) optimization::write_gate(out, optimization::read_gate(written_at[i]));
    else if (!consumed[i]) optimization::write_gate(out, gates[i]);
  }
  return out;
}

// ---------------------------------------------------------------- GateFuser

std::vector<GateRead> gates_of(kv::Call& c) { return optimization::read_gates(py::getattr(c.self(), s_circuit)); }

// Keeps the circuit, not its gates; each method reads the gates again, so indices from an earlier
// search can be out of date once the circuit changes.
void fuser_init(kv::Call& c) { py::setattr(c.self(), s_circuit, c["circuit"]); }

py::object find_opportunities(kv::Call& c) { return find_all(gates_of(c)); }

py::object apply_fusions(kv::Call& c) {
  py::object circuit = py::getattr(c.self(), s_circuit);
  // None means search for opportunities, while an explicit empty list means apply none and returns
  // the circuit itself.
  py::list opportunities =
      c.is_none("opportunities") ? find_all(optimization::read_gates(circuit)) : py::list(c["opportunities"]);
  return apply(circuit, opportunities);
}

py::object create_fused_gate(kv::Call& c) {
  Plan plan = plan_for(gates_of(c), c["opportunity"]);
  return plan.action == Plan::Fuse ? plan.fused : py::none();
}

void define_GateFuser(kv::Module& mod) {
  fuser_cls =
      mod.class_("GateFuser")
          .doc("Fuses adjacent gates to reduce circuit depth")
          .def("__init__(self, circuit)", fuser_init)
          .def("find_fusion_opportunities(self)", find_opportunities)
          .def("apply_fusions(self, opportunities: list | None = None)", apply_fusions)
          .def("_find_inverse_pair(self, start_idx: int)", [](kv::Call& c) { return inverse_pair(gates_of(c), c.i64("start_idx")); })
          .def("_find_rotation_sequence(self, start_idx: int)",
               [](kv::Call& c) { return rotation_sequence(gates_of(c), c.i64("start_idx")); })
          .def("_find_single_qubit_sequence(self, start_idx: int)",
               [](kv::Call& c) { return single_qubit_sequence(gates_of(c), c.i64("start_idx")); })
          .def("_create_fused_gate(self, opportunity)", create_fused_gate,
               "The one gate a same-kind rotation run fuses into; None for an inverse pair or a run that keeps its gates")
          .build();
}

// ---------------------------------------------------------------- module functions

// The fuser's opportunities whose description passes `keep`, applied; the circuit itself when none does.
template <class Keep>
py::object fuse_kept(py::handle circuit, Keep keep) {
  // Works through the fuser's methods, so the gates are read once for the search and again for the
  // rewrite, and plan_for still decides whether each kept opportunity takes effect.
  py::object fuser = kv::call(fuser_cls, circuit);
  py::list all = py::list(kv::call_method(fuser, s_find_fusion_opportunities)), kept;
  for (py::handle o : kv::each(all))
    if (keep(py::getattr(o, s_description))) kept.append(o);
  return kv::call_method(fuser, s_apply_fusions, kept);
}

void define_functions(kv::Module& mod) {
  mod.def("identify_fusion_opportunities(circuit)", [](kv::Call& c) {
    return kv::call_method(kv::call(fuser_cls, c["circuit"]), s_find_fusion_opportunities);
  });
  mod.def("fuse_single_qubit_gates(circuit)", [](kv::Call& c) {
    // The match is case-sensitive, unlike the rotation filter below, which lowers the description
    // first.
    return fuse_kept(c["circuit"], [](py::handle d) { return kv::contains(d, py::str("single-qubit")); });
  });
  mod.def("fuse_rotation_gates(circuit)", [](kv::Call& c) {
    return fuse_kept(c["circuit"], [](py::handle d) { return kv::contains(kv::call_method(d, s_lower), py::str("rotation")); });
  });
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gate fusion: inverse pairs, rotation runs and single-qubit runs.");
  optimization::import_circuit_model();
  // The field order is the positional order used by opportunity(), and start_idx, end_idx and
  // description are looked up by name in plan_for, find_all and fuse_kept.
  opportunity_record = mod.record("FusionOpportunity")
                           .doc("Represents a gate fusion opportunity")
                           .field("start_idx", "int")
                           .field("end_idx", "int")
                           .field("gate_types", "List[GateType]")
                           .field("qubits", "List[int]")
                           .field("description", "str")
                           .field("savings", "int")
                           .build();
  define_GateFuser(mod);
  define_functions(mod);
}
