// korvid.ml.hollimere: lowers circuit complexity as training advances. A target depth that falls
// from initial_depth towards min_depth by schedule, and three passes over gate-dictionary circuits
// (the IonQ JSON form): rotation merging, identity removal and entanglement pruning.
//
// Depth here is the number of gates. Gates are read through their own lookups, so host errors
// (a gate that is not a mapping, a rotation that is not a number) surface unchanged; every key the
// passes do not read travels with its gate, and the input circuit is never modified.
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "kv/kv.h"

// Load-time imports: none of Korvid's modules (numpy, for the schedule's exponential and ceiling).

namespace {

kv::Logger logger;

constexpr double kExponentialRate = 3.0;
constexpr double kEarlyPhaseEnd = 0.3;
constexpr double kLatePhaseStart = 0.7;

// Keys of a gate dictionary, made once.
// A gate dictionary's keys, interned as the keys of dictionaries written in host source are: a lookup
// then matches by identity.
kv::Name s_gate{"gate"}, s_rotation{"rotation"}, s_target{"target"}, s_targets{"targets"}, s_control{"control"},
    s_controls{"controls"};
kv::Kept empty_name;  // "" for a gate without a name
kv::Kept zero_angle;  // 0.0 for a rotation without an angle
kv::Kept absent;      // marks a missing entry of a gate that is not a plain dictionary

// ---------------------------------------------------------------- gate dictionaries

// gate.get(key, fallback): a plain dictionary is read directly, any other gate answers through its
// own get (so a gate that is no mapping fails with the host's own error).
py::object entry(py::handle gate, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(gate.ptr())) {  // exact: a subclass answers through its own get
    if (py::object v = kv::get_or(gate, key)) return v;
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return gate.attr("get")(key, fallback);
}

bool has(py::handle gate, py::handle key) { return !entry(gate, key, absent).is(absent); }

// What a gate's name makes of it. The names are compared exactly, as the host's == does.
enum class Role : unsigned char { Other, Rotation, Phase, Entangling };

constexpr std::pair<const char*, Role> kRoles[] = {
    {"rx", Role::Rotation}, {"ry", Role::Rotation}, {"rz", Role::Rotation}, {"p", Role::Phase},
    {"cnot", Role::Entangling}, {"cz", Role::Entangling}, {"swap", Role::Entangling}, {"ms", Role::Entangling}};

// The role of a name given as ASCII text: every recognised name is two to four letters, or "p".
Role ascii_role(const char* s, Py_ssize_t n) {
  switch (n) {
    case 1: return s[0] == 'p' ? Role::Phase : Role::Other;
    case 2:
      if (s[0] == 'r' && (s[1] == 'x' || s[1] == 'y' || s[1] == 'z')) return Role::Rotation;
      return (s[0] == 'c' && s[1] == 'z') || (s[0] == 'm' && s[1] == 's') ? Role::Entangling : Role::Other;
    case 4:
      return std::memcmp(s, "cnot", 4) == 0 || std::memcmp(s, "swap", 4) == 0 ? Role::Entangling : Role::Other;
    default: return Role::Other;
  }
}

Role role_of(py::handle name) {
  PyObject* n = name.ptr();
  if (PyUnicode_CheckExact(n)) {  // an exact str's ASCII read in place
    std::optional<std::string_view> text = kv::ascii_view(name);
    if (!text) return Role::Other;
    return ascii_role(text->data(), static_cast<Py_ssize_t>(text->size()));
  }
  // anything else compares by its own ==
  for (auto [known, role] : kRoles)
    if (kv::equal(name, py::str(known))) return role;
  return Role::Other;
}

// The qubit of a one-qubit gate: "target" when present (qubit 0 included), else the first of
// "targets", else None (also for an empty "targets").
py::object qubit_of(py::handle gate) {
  py::object target = entry(gate, s_target, absent);
  if (!target.is(absent)) return target;
  py::object targets = entry(gate, s_targets, absent);
  if (targets.is(absent) || py::len(targets) == 0) return py::none();
  return py::reinterpret_borrow<py::sequence>(targets)[0];
}

// One gate as the passes see it, read once.
struct GateRead {
  py::object gate;
  py::object name;
  Role role = Role::Other;
  // A controlled rotation is no rotation of its target alone: merged with a plain one it changes the
  // circuit, and by 2π it is a Z on the control rather than an identity. Both passes leave it alone.
  bool plain_rotation = false;
  py::object qubit;  // of a plain rotation
};

GateRead read_gate(py::object gate, bool with_qubit) {
  GateRead g;
  g.name = entry(gate, s_gate, empty_name);
  g.role = role_of(g.name);
  if (g.role == Role::Rotation) {
    g.plain_rotation = !has(gate, s_control) && !has(gate, s_controls);
    if (g.plain_rotation && with_qubit) g.qubit = qubit_of(gate);
  }
  g.gate = std::move(gate);
  return g;
}

// A shallow copy: the gate's own copy().
py::object shallow_copy(py::handle gate) { return gate.attr("copy")(); }

// The host's x % 2π for a float x (float_rem: the result takes the divisor's sign, a zero is +0.0).
double turn_remainder(double x) {
  double mod = std::fmod(x, 2 * std::numbers::pi);
  if (mod != 0) return mod < 0 ? mod + 2 * std::numbers::pi : mod;
  return 0.0;
}

// A running sum of angles: native while every term is a plain float (the host adds those as
// doubles), the host's own + from the first term that is not.
class AngleSum {
 public:
  // plain floats summed natively; any other angle makes the rest a host sum
  explicit AngleSum(py::object first) {
    if (std::optional<double> x = kv::exact_f64(first))
      sum_ = *x;
    else
      host_ = std::move(first);
  }
  void add(py::handle angle) {
    if (std::optional<double> x = host_ ? std::nullopt : kv::exact_f64(angle)) {
      sum_ += *x;
      return;
    }
    if (!host_) host_ = py::float_(sum_);
    host_ = host_ + py::reinterpret_borrow<py::object>(angle);
  }
  // the sum modulo 2π, as the host reduces it
  py::object reduced() const {
    if (!host_) return py::float_(turn_remainder(sum_));
    return kv::remainder(host_, py::float_(2 * std::numbers::pi));
  }

 private:
  double sum_ = 0.0;
  py::object host_;  // set once a term is not a plain float
};

// The list's items are read by index against its current length: a gate's own lookup may run host
// code that changes the list, and a pointer into its storage would then dangle.
py::object item(const py::list& gates, Py_ssize_t i) { return kv::borrow(PyList_GET_ITEM(gates.ptr(), i)); }
Py_ssize_t length(const py::list& gates) { return PyList_GET_SIZE(gates.ptr()); }

// ---------------------------------------------------------------- CircuitOptimizationResult

void define_CircuitOptimizationResult(kv::Module& mod) {
  mod.record("CircuitOptimizationResult")
      .doc("Result of one circuit simplification.")
      .field("original_depth", "int")
      .field("optimized_depth", "int")
      .field("original_gate_count", "int")
      .field("optimized_gate_count", "int")
      .field("optimization_time_ms", "float")
      .field("techniques_applied", "List[str]")
      .build();
}

// ---------------------------------------------------------------- AdaptiveCircuitOptimizer

constexpr const char* kInitLine = "Initialized adaptive circuit optimizer: depth {}\u2192{}, schedule={}";
constexpr const char* kUnknownSchedule = "Unknown schedule '{}', using linear";
constexpr const char* kOptimizedLine = "Circuit optimization: {}\u2192{} depth, {}\u2192{} gates, techniques={}";

void optimizer_init(kv::Call& c) {
  py::object self = c.self();
  for (const char* name : {"initial_depth", "min_depth", "adaptation_schedule", "enable_gate_merging",
                           "enable_identity_removal", "enable_entanglement_pruning", "identity_threshold"})
    self.attr(name) = c[name];
  self.attr("current_depth") = c["initial_depth"];
  logger.info(kv::sformat(kInitLine, c["initial_depth"], c["min_depth"], c["adaptation_schedule"]));
}

// epoch / max(total_epochs, 1), the host's true division.
py::object progress_of(py::object epoch, py::object total_epochs) {
  py::object one = py::int_(1);
  py::object divisor = kv::compare(one, total_epochs, Py_GT) ? one : total_epochs;
  return epoch / divisor;
}

// Host arithmetic on the fields as they are, so whatever numbers a caller stored there give the
// host's own results. Nothing clamps the depth: past total_epochs "linear" falls below min_depth.
py::object scheduled_depth(py::handle self, py::object progress) {
  py::object initial = self.attr("initial_depth");
  py::object minimum = self.attr("min_depth");
  py::object schedule = self.attr("adaptation_schedule");
  if (kv::equal(schedule, "exponential")) {
    py::object decay = kv::numpy().attr("exp")(py::float_(-kExponentialRate) * progress);
    return minimum + (initial - minimum) * decay;
  }
  if (kv::equal(schedule, "step")) {
    if (kv::compare(progress, py::float_(kEarlyPhaseEnd), Py_LT)) return initial;
    if (kv::compare(progress, py::float_(kLatePhaseStart), Py_LT))
      return (initial + minimum) / py::int_(2);
    return minimum;
  }
  if (!kv::equal(schedule, "linear")) logger.warning(kv::sformat(kUnknownSchedule, schedule));
  return initial - (initial - minimum) * progress;
}

py::object get_depth_for_epoch(kv::Call& c) {
  py::object self = c.self();
  py::object depth = scheduled_depth(self, progress_of(c["epoch"], c["total_epochs"]));
  py::object current = kv::int_of(kv::numpy().attr("ceil")(depth));
  self.attr("current_depth") = current;
  return current;
}

py::object optimize_circuit(kv::Call& c) {
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object target = c["target_depth"];
  if (target.is_none()) {
    if (!c.is_none("epoch") && !c.is_none("total_epochs"))
      target = self.attr("get_depth_for_epoch")(c["epoch"], c["total_epochs"]);
    else
      target = self.attr("current_depth");
  }
  py::object gates = kv::get_or(circuit, "circuit");
  if (!gates) gates = py::list();
  py::object original = py::int_(py::len(gates));
  py::list techniques;
  if (kv::is_true(self.attr("enable_gate_merging"))) {
    gates = self.attr("_merge_rotations")(gates);
    techniques.append("gate_merging");
  }
  if (kv::is_true(self.attr("enable_identity_removal"))) {
    gates = self.attr("_remove_identity_gates")(gates, self.attr("identity_threshold"));
    techniques.append("identity_removal");
  }
  py::object depth = self.attr("_compute_depth")(gates);
  if (kv::is_true(self.attr("enable_entanglement_pruning")) && kv::compare(depth, target, Py_GT)) {
    gates = self.attr("_prune_entanglement")(gates, target);
    techniques.append("entanglement_pruning");
  }
  py::object optimized_depth = self.attr("_compute_depth")(gates);
  py::object optimized_count = py::int_(py::len(gates));
  if (logger.debugging())
    logger.debug(kv::sformat(kOptimizedLine, original, optimized_depth, original, optimized_count, techniques));
  py::object qubits = kv::get_or(circuit, "qubits");
  py::dict result;
  result["qubits"] = qubits ? qubits : py::int_(0);
  result["circuit"] = gates;
  return result;
}

py::object merge_rotations(kv::Call& c) {
  py::list gates = c["gates"];
  if (length(gates) <= 1) return gates;
  kv::CollectorPause pause;  // thousands of new gate dictionaries, none of them garbage
  py::list merged;
  Py_ssize_t i = 0;
  std::optional<GateRead> pending;  // the gate that ended the last run, already read
  while (i < length(gates)) {
    GateRead first = pending ? std::move(*pending) : read_gate(item(gates, i), true);
    pending.reset();
    if (!first.plain_rotation) {
      merged.append(first.gate);
      ++i;
      continue;
    }
    AngleSum angle(entry(first.gate, s_rotation, zero_angle));
    Py_ssize_t j = i + 1;
    for (; j < length(gates); ++j) {
      GateRead next = read_gate(item(gates, j), true);
      if (!kv::equal(next.name, first.name) || !next.plain_rotation || !kv::equal(next.qubit, first.qubit)) {
        pending = std::move(next);
        break;
      }
      angle.add(entry(next.gate, s_rotation, zero_angle));
    }
    py::object copy = shallow_copy(first.gate);
    copy[s_rotation] = angle.reduced();
    merged.append(copy);
    i = j;
  }
  return merged;
}

// |angle| mod 2π within threshold of 0 or of 2π. A plain float is reduced natively: for a
// non-negative dividend the host's modulo is fmod, bit for bit.
bool near_identity(py::handle angle, double threshold) {
  if (std::optional<double> x = kv::exact_f64(angle)) {
    double reduced = std::fmod(std::fabs(*x), 2 * std::numbers::pi);
    return reduced < threshold || reduced > 2 * std::numbers::pi - threshold;
  }
  py::object reduced = kv::remainder(kv::absolute(angle), py::float_(2 * std::numbers::pi));
  return kv::compare(reduced, py::float_(threshold), Py_LT) ||
         kv::compare(reduced, py::float_(2 * std::numbers::pi - threshold), Py_GT);
}

py::object remove_identity_gates(kv::Call& c) {
  py::list gates = c["gates"];
  double threshold = c.f64("threshold");
  py::list kept;
  for (Py_ssize_t i = 0; i < length(gates); ++i) {
    GateRead g = read_gate(item(gates, i), false);
    // a phase gate by a whole turn is the identity, controlled or not; a rotation only when plain
    bool candidate = g.role == Role::Phase || g.plain_rotation;
    if (candidate && near_identity(entry(g.gate, s_rotation, zero_angle), threshold)) continue;
    kept.append(g.gate);
  }
  return kept;
}

py::object prune_entanglement(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  py::object target = c["target_depth"];
  py::object depth = self.attr("_compute_depth")(gates);
  if (kv::compare(depth, target, Py_LE)) return gates;
  std::vector<Py_ssize_t> entangling;
  for (Py_ssize_t i = 0; i < length(gates); ++i)
    if (role_of(entry(item(gates, i), s_gate, empty_name)) == Role::Entangling) entangling.push_back(i);
  if (entangling.empty()) return gates;
  py::object excess = depth - target;
  if (entangling.size() <= 2 || !kv::compare(excess, py::int_(0), Py_GT)) return gates;
  // the first and the last entangling gates always stay
  size_t middle = entangling.size() - 2;
  size_t remove = kv::compare(py::int_(middle), excess, Py_LT) ? middle : static_cast<size_t>(kv::as_i64(excess));
  double step = static_cast<double>(middle) / static_cast<double>(std::max<size_t>(1, remove));
  std::vector<char> marked(static_cast<size_t>(length(gates)), 0);
  for (size_t k = 0; k < remove; ++k)
    marked[static_cast<size_t>(entangling[1 + static_cast<size_t>(static_cast<double>(k) * step)])] = 1;
  py::list pruned;
  for (Py_ssize_t i = 0; i < length(gates); ++i)
    if (static_cast<size_t>(i) >= marked.size() || !marked[static_cast<size_t>(i)]) pruned.append(item(gates, i));
  return pruned;
}

py::object get_statistics(kv::Call& c) {
  py::object self = c.self();
  py::dict enabled;
  enabled["gate_merging"] = self.attr("enable_gate_merging");
  enabled["identity_removal"] = self.attr("enable_identity_removal");
  enabled["entanglement_pruning"] = self.attr("enable_entanglement_pruning");
  py::dict stats;
  for (const char* name : {"current_depth", "min_depth", "initial_depth", "adaptation_schedule"})
    stats[name] = self.attr(name);
  stats["optimizations_enabled"] = enabled;
  return stats;
}

void define_AdaptiveCircuitOptimizer(kv::Module& mod) {
  mod.class_("AdaptiveCircuitOptimizer")
      .doc("Lowers circuit complexity as training advances: a target depth chosen by schedule for the\n"
           "epoch, and rotation merging, identity removal and entanglement pruning of gate-dictionary\n"
           "circuits (depth is the number of gates).")
      .def("__init__(self, initial_depth: int = 4, min_depth: int = 2, adaptation_schedule: str = 'linear', "
           "enable_gate_merging: bool = True, enable_identity_removal: bool = True, "
           "enable_entanglement_pruning: bool = True, identity_threshold: float = 1e-6)",
           optimizer_init)
      .def("get_depth_for_epoch(self, epoch: int, total_epochs: int)", get_depth_for_epoch,
           "Target depth for the epoch by the schedule (\"linear\", \"exponential\" or \"step\"); also\n"
           "stored as current_depth.")
      .def("optimize_circuit(self, circuit: dict, target_depth: Optional[int] = None, epoch: Optional[int] = None, "
           "total_epochs: Optional[int] = None)",
           optimize_circuit,
           "Simplify a circuit dictionary towards a target depth.\n\n"
           "Args:\n    circuit: {\"qubits\": n, \"circuit\": [gate dictionaries]}\n"
           "    target_depth: Target depth (default: from epoch and total_epochs, else current_depth)\n\n"
           "Returns:\n    A new circuit dictionary with the keys \"qubits\" and \"circuit\"")
      .def("_merge_rotations(self, gates: list)", merge_rotations,
           "Merge runs of adjacent equal rotations on one qubit, angles summed modulo 2\u03c0.")
      .def("_remove_identity_gates(self, gates: list, threshold: float)", remove_identity_gates,
           "Drop rotations and phase gates whose angle is a whole turn within threshold.")
      .def("_prune_entanglement(self, gates: list, target_depth: int)", prune_entanglement,
           "Drop entangling gates spread over the middle ones, keeping the first and the last.")
      .def("_compute_depth(self, gates: list)", [](kv::Call& c) -> py::object { return py::int_(py::len(c["gates"])); },
           "The number of gates.")
      .def("get_statistics(self)", get_statistics, "The configuration and current_depth as a dictionary.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Training-phase circuit simplification: AdaptiveCircuitOptimizer picks a target depth for the epoch "
          "by schedule and merges rotations, drops identities and prunes entangling gates of gate-dictionary "
          "circuits; CircuitOptimizationResult records one simplification.");
  kv::numpy();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  empty_name = py::str("");
  zero_angle = py::float_(0.0);
  absent = kv::import("builtins").attr("object")();
  define_CircuitOptimizationResult(mod);
  define_AdaptiveCircuitOptimizer(mod);
}
