// korvid.optimization.commutation: whether two gates commute (an ordered table of structural
// rules over kinds and qubits), a per-circuit analyzer with a memo, and rewrites that exchange or
// regroup commuting gates.
#include <algorithm>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "kv/records.h"
#include "korvid/optimization/common/circuit_passes.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace optimization = korvid::optimization;
using optimization::GateRead;
using optimization::Kind;

// Every verdict comes from commute, which works on gates already read into GateRead; the analyzer,
// can_commute and both rewrites share it. The analyzer keeps its verdicts in a dict on the
// instance, keyed by gate index pair, and analyze and check both fill and reuse it, so a stored
// verdict wins over a fresh one. The rewrites use no memo: they turn verdicts into a new order of
// gate indices, which write_all copies into a new circuit. The kept objects declared here are
// filled at module load, before a function can be called.
kv::Kept relation_record;  // CommutationRelation
kv::RecordFactory make_relation;
// The kReasons texts as host strings, made once at load, so that analyze can share them among its
// records.
kv::Kept reason_texts[4];

kv::Name s_circuit{"circuit"}, s_cache{"_commutation_cache"};

constexpr const char* kNotCommuting = "Gates do not commute";
constexpr const char* kDisjoint = "Disjoint qubit sets";
constexpr const char* kSameType = "Same gate type on same qubits";
constexpr const char* kAlgebraic = "Gates commute algebraically";

// An empty kind compares unequal to every named kind, so a gate of unknown type is neither Pauli
// nor diagonal.
bool is_pauli(optimization::MaybeKind k) { return k == Kind::kX || k == Kind::kY || k == Kind::kZ; }
// These kinds are diagonal matrices in the computational basis, and diagonal matrices commute with
// each other.
bool is_diagonal(optimization::MaybeKind k) {
  return k == Kind::kZ || k == Kind::kS || k == Kind::kT || k == Kind::kRZ || k == Kind::kCZ;
}

// Takes its argument by value, so the gate's own target order is kept; {2, 1, 1} gives {1, 2}.
std::vector<long long> as_set(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A Z on a CNOT's control commutes with it (both are diagonal there); on its target it does not.
// The Z must not be controlled by the CNOT's target either.
bool z_on_control(const GateRead& cnot, const GateRead& z) {
  // The sizes are checked first because the next line indexes both target lists.
  if (cnot.targets.size() < 2 || z.targets.empty()) return false;
  // For a CNOT on targets {0, 1}, qubit 0 is the control: a Z on 0 passes, a Z on 1 fails, and so
  // does a Z on 0 that is controlled by 1.
  return z.targets[0] == cnot.targets[0] && !z.touches(cnot.targets[1]);
}

// The rules run in order and the first that applies decides. The test a.kind in the one-qubit rule
// matters: two empty kinds compare equal, and without it two unknown gates would count as the same
// kind.
bool commute(const GateRead& a, const GateRead& b) {
  using enum engine::GateKind;
  // Controls count as qubits here: an X on 0 controlled by 1 is not disjoint from a Z on 1 and
  // must go through the rules below.
  if (optimization::disjoint(a.qubits(), b.qubits())) return true;
  // one gate kind on one qubit: equal gates commute; GPI and GPI2 only at equal angles
  if (a.targets == b.targets && a.kind == b.kind && a.kind && a.targets.size() == 1 && !a.has_controls() &&
      !b.has_controls()) {
    // The angle of GPI and GPI2 sets the axis they turn about, so a matching kind is not enough.
    // Two RX gates share their axis at whatever angles, for example 0.3 and 1.1.
    bool fixed_axis = a.kind != kGPI && a.kind != kGPI2;
    if (fixed_axis || kv::equal(a.parameters_obj, b.parameters_obj)) return true;
  }
  if (is_pauli(a.kind) && a.kind == b.kind && a.targets == b.targets) return true;
  // Targets are compared as sets because order has no meaning for a CZ: {0, 1} and {1, 0} match.
  if (is_diagonal(a.kind) && is_diagonal(b.kind) && as_set(a.targets) == as_set(b.targets)) return true;
  if (a.kind == kCNOT && b.kind == kZ && z_on_control(a, b)) return true;
  if (b.kind == kCNOT && a.kind == kZ && z_on_control(b, a)) return true;
  // Target order does matter here: {0, 1} and {1, 0} exchange control and target, and those two do
  // not commute.
  if (a.kind == kCNOT && b.kind == kCNOT) return a.targets == b.targets;
  // False also covers pairs that no rule recognizes. That is the cautious answer, since the
  // rewrites then refuse or skip the move.
  return false;
}

// The order must match the indices that reason_index returns.
constexpr const char* kReasons[4] = {kNotCommuting, kDisjoint, kSameType, kAlgebraic};

// Explains a verdict it is given and does not recompute it. The first match wins, so two H gates
// on qubits 0 and 1 give index 1, not 2, while Z and S on one qubit give 3.
int reason_index(const GateRead& a, const GateRead& b, bool commutes) {
  if (!commutes) return 0;
  if (optimization::disjoint(a.targets, b.targets)) return 1;
  const bool known = a.kind && b.kind;
  // Without a kind on both sides, the host's equality of the gate_type values decides.
  if (known ? a.kind == b.kind : kv::equal(a.kind_obj, b.kind_obj)) return 2;
  return 3;
}

const char* reason(const GateRead& a, const GateRead& b, bool commutes) { return kReasons[reason_index(a, b, commutes)]; }

// circuit.gates[index] by the host's sequence rules: pybind11's [] would ask the mapping protocol
py::object gate_at(py::handle circuit, long long index) {
  py::object gates = py::getattr(circuit, optimization::s_gates);
  // PySequence_GetItem returns a new reference, which steal takes over.
  return kv::steal(PySequence_GetItem(gates.ptr(), static_cast<Py_ssize_t>(index)));
}

// Commutation is symmetric, so (3, 1) and (1, 3) share the key (1, 3).
py::object memo_key(long long i, long long j) { return i < j ? py::make_tuple(i, j) : py::make_tuple(j, i); }

// ---------------------------------------------------------------- CommutationAnalyzer

void analyzer_init(kv::Call& c) {
  py::setattr(c.self(), s_circuit, c["circuit"]);
  py::setattr(c.self(), s_cache, py::dict());
}

bool check(py::handle self, long long i, long long j) {
  py::object memo = py::getattr(self, s_cache), key = memo_key(i, j);
  // A hit returns before the circuit is looked up, so no gate is read.
  if (kv::contains(memo, key)) return kv::is_true(py::object(memo[key]));
  py::object circuit = py::getattr(self, s_circuit);
  bool verdict = commute(optimization::read_gate(gate_at(circuit, i)), optimization::read_gate(gate_at(circuit, j)));
  memo[key] = py::bool_(verdict);
  return verdict;
}

// Covers each pair i < j once, so 4 gates give 6 records. The keys are already smaller index
// first, as memo_key would make them.
py::object analyze(kv::Call& c) {
  py::object self = c.self(), memo = py::getattr(self, s_cache);
  std::vector<GateRead> gates = optimization::read_gates(py::getattr(self, s_circuit));
  const bool plain = PyDict_CheckExact(memo.ptr());  // an exact dict is filled in place; a subclass's own methods run
  kv::CollectorPause no_collections;  // n(n-1)/2 records that form no cycles
  std::vector<py::object> indices;
  for (size_t i = 0; i < gates.size(); ++i) indices.push_back(py::int_(i));
  py::list out;
  for (size_t i = 0; i < gates.size(); ++i)
    for (size_t j = i + 1; j < gates.size(); ++j) {
      py::object key = py::make_tuple(indices[i], indices[j]);
      bool verdict;
      if (plain) {
        // one lookup: the stored verdict when there is one, else this one stored
        PyObject* fresh = commute(gates[i], gates[j]) ? Py_True : Py_False;
        // The reference returned is borrowed and must not be released; null means that a host
        // error is set.
        PyObject* stored = PyDict_SetDefault(memo.ptr(), key.ptr(), fresh);
        if (!stored) throw py::error_already_set();
        // Another object than fresh was stored earlier, so its truth value decides instead of the
        // fresh verdict.
        verdict = stored == fresh ? fresh == Py_True : kv::is_true(stored);
      } else if (kv::contains(memo, key)) {
        verdict = kv::is_true(py::object(memo[key]));
      } else {
        verdict = commute(gates[i], gates[j]);
        memo[key] = py::bool_(verdict);
      }
      py::handle why = reason_texts[reason_index(gates[i], gates[j], verdict)];
      out.append(make_relation({indices[i], indices[j], verdict ? Py_True : Py_False, why}));
    }
  return out;
}

// Lists the neighbours nearest first and stops at the first one that does not commute with
// gate_idx; they are not tested against each other. From gate 2 of 6, with 3 and 4 commuting and 5
// not, the result is [3, 4]. A direction other than "forward" searches backward.
py::object find_commuting_window(kv::Call& c) {
  py::object self = c.self();
  const long long g = c.i64("gate_idx");
  const long long n = static_cast<long long>(py::len(py::getattr(py::getattr(self, s_circuit), optimization::s_gates)));
  py::list out;
  if (c.str("direction") == "forward") {
    for (long long i = g + 1; i < n && check(self, g, i); ++i) out.append(i);
  } else {
    for (long long i = g - 1; i >= 0 && check(self, i, g); --i) out.append(i);
  }
  return out;
}

void define_CommutationAnalyzer(kv::Module& mod) {
  mod.class_("CommutationAnalyzer")
      .doc("Analyzes gate commutation relations in a circuit")
      .def("__init__(self, circuit)", analyzer_init)
      .def("analyze(self)", analyze)
      .def("check_commutation(self, idx1: int, idx2: int)",
           [](kv::Call& c) { return py::bool_(check(c.self(), c.i64("idx1"), c.i64("idx2"))); })
      .def("find_commuting_window(self, gate_idx: int, direction: str = 'forward')", find_commuting_window)
      .def("_get_commutation_reason(self, gate1, gate2, commutes: bool)", [](kv::Call& c) {
        return py::str(
            reason(optimization::read_gate(c["gate1"]), optimization::read_gate(c["gate2"]), c.flag("commutes")));
      })
      .build();
}

// ---------------------------------------------------------------- rewrites

py::object write_all(py::handle circuit, const std::vector<GateRead>& gates, const std::vector<size_t>& order) {
  // The order must hold each gate index once, or gates would be lost or repeated.
  py::object out = optimization::new_circuit_like(circuit);
  for (size_t i : order) optimization::write_gate(out, gates[i]);
  return out;
}

// Host list indexing: with n = 5, -1 gives 4 and -6 raises, as does every index when n is 0.
size_t position(long long index, size_t n) {
  long long p = index < 0 ? index + static_cast<long long>(n) : index;
  if (p < 0 || p >= static_cast<long long>(n)) kv::index_error("list index out of range");
  return static_cast<size_t>(p);
}

// Exchanging two gates is sound only when each commutes with the other and with every gate it passes.
constexpr const char* kNoCommute = "Gates at indices {} and {} do not commute";

py::object commute_gates(kv::Call& c) {
  py::object circuit = c["circuit"];
  const long long idx1 = c.i64("idx1"), idx2 = c.i64("idx2");
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  size_t p1 = position(idx1, gates.size()), p2 = position(idx2, gates.size());
  size_t lo = std::min(p1, p2), hi = std::max(p1, p2);
  bool ok = commute(gates[p1], gates[p2]);
  // The lower gate moves right and the higher one left, so everything between must commute with
  // both. Exchanging 1 and 4 tests gates 2 and 3 against each.
  for (size_t k = lo + 1; ok && k < hi; ++k) ok = commute(gates[lo], gates[k]) && commute(gates[hi], gates[k]);
  if (!ok) kv::value_error(kv::sformat(kNoCommute, py::int_(idx1), py::int_(idx2)));

  std::vector<size_t> order(gates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only these two entries change: exchanging 0 and 2 turns 0, 1, 2, 3 into 2, 1, 0, 3.
  std::swap(order[p1], order[p2]);
  return write_all(circuit, gates, order);
}

// Groups of mutually commuting gates in input order. A later gate joins a group only when it
// commutes with every member and with every not yet written gate it would move ahead of.
py::object reorder_commuting_gates(kv::Call& c) {
  py::object circuit = c["circuit"];
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  const size_t n = gates.size();
  std::vector<size_t> order;
  // Any value but "depth" gives a copy in the input order.
  if (c.str("optimize_for") != "depth") {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
    return write_all(circuit, gates, order);
  }
  std::vector<bool> written(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (written[i]) continue;
    std::vector<size_t> group{i}, skipped;
    for (size_t j = i + 1; j < n; ++j) {
      if (written[j]) continue;
      // Joining moves gate j ahead of all skipped gates, hence the second test. In H(0), CNOT(0,
      // 1), X(2) the X joins the H and the order becomes 0, 2, 1; an X(1) would stay behind the
      // CNOT.
      bool joins = std::all_of(group.begin(), group.end(), [&](size_t k) { return commute(gates[j], gates[k]); }) &&
                   std::all_of(skipped.begin(), skipped.end(), [&](size_t k) { return commute(gates[j], gates[k]); });
      (joins ? group : skipped).push_back(j);
    }
    for (size_t k : group) {
      order.push_back(k);
      written[k] = true;
    }
  }
  return write_all(circuit, gates, order);
}

void define_functions(kv::Module& mod) {
  mod.def("can_commute(gate1, gate2)",
          [](kv::Call& c) {
            return py::bool_(commute(optimization::read_gate(c["gate1"]), optimization::read_gate(c["gate2"])));
          });
  mod.def("commute_gates(circuit, idx1: int, idx2: int)", commute_gates);
  mod.def("reorder_commuting_gates(circuit, optimize_for: str = 'depth')", reorder_commuting_gates);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gate commutation analysis and reordering.");
  // Must run before a gate is read, because kind_of compares with the members stored here.
  optimization::import_circuit_model();
  relation_record = mod.record("CommutationRelation")
                        .doc("Represents commutation relationship between gates")
                        .field("gate1_idx", "int")
                        .field("gate2_idx", "int")
                        .field("commute", "bool")
                        .field("reason", "str", py::str(""))
                        .build();
  // The factory is made from the built record, so it has to follow build().
  make_relation = kv::RecordFactory(relation_record);
  for (int k = 0; k < 4; ++k) reason_texts[k] = py::str(kReasons[k]);
  define_CommutationAnalyzer(mod);
  define_functions(mod);
}
