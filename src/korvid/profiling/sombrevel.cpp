// korvid.profiling.sombrevel: a circuit profiled gate by gate: one timed execution step per gate
// (the caller's function, or a pause of one microsecond), per-type totals, bottlenecks,
// comparisons and a summary. The clock and the pause are the host's, looked up at each call.
#include <algorithm>
#include <vector>

#include "kv/kv.h"
#include "kv/records.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

// Runs a circuit one gate at a time, timing each step, and turns the timings into records that the
// analysis methods read later. Profiling makes one record per gate plus a circuit record holding
// them, and keeps the latter on the profiler. The analysis methods work purely from the circuit
// records passed in, so they also accept ones made by another profiler. The circuit's total
// includes the bookkeeping between gates, so it is not simply the sum of the gate times.
kv::Kept time_module, unified_circuit, gate_type;
kv::Kept gate_profile_cls, circuit_profile_cls, profiler_cls;
kv::RecordFactory make_gate_profile;  // one record per gate: made without a host call

kv::Name s_sleep{"sleep"}, s_gates{"gates"}, s_n_qubits{"n_qubits"}, s_depth{"depth"},
    s_gate_type{"gate_type"}, s_targets{"targets"}, s_profiles{"profiles"}, s_gate_profiles{"gate_profiles"},
    s_gate_counts{"gate_counts"}, s_total_time{"total_time"}, s_avg_gate_time{"avg_gate_time"},
    s_execution_time{"execution_time"}, s_n_gates{"n_gates"}, s_profile_circuit{"profile_circuit"};
// The call in profile passes its values in this order, so the two lists must change together. The
// average is left out because post_init works it out.
kv::Keywords kw_profile{"n_qubits", "n_gates", "depth", "total_time", "gate_profiles", "gate_counts"};


// Derives the average from the total and the number of gate records: 0.006 over 3 gives 0.002. It
// overwrites an average the caller passed in, except when there are no gate records, where the
// division is skipped and the field keeps its value.
void post_init(kv::Call& c) {
  py::object self = c.self(), profiles = py::getattr(self, s_gate_profiles);
  size_t n = py::len(profiles);
  if (n > 0)
    py::setattr(self, s_avg_gate_time,
                (py::getattr(self, s_total_time) / py::int_(n)));
}

py::object profile(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"], execute = c["execute_fn"];
  const bool call = kv::is_true(execute);
  static const kv::Kept pause{py::float_(1e-6)};
  double start = kv::host_perf_counter();
  py::list profiles;
  py::dict counts;
  py::list gates = py::list(py::getattr(circuit, s_gates));
  for (size_t i = 0; i < py::len(gates); ++i) {
    py::object gate = gates[i];
    double gate_start = kv::host_perf_counter();
    if (call) kv::call(execute, gate);
    else kv::call_method(time_module, s_sleep, pause);
    // Read before the gate's attributes are fetched and its record is made, so that work stays out
    // of the gate's own time, though it does count in the total.
    double elapsed = kv::host_perf_counter() - gate_start;
    py::object kind = py::getattr(gate, s_gate_type);
    // The values follow the field order of GateProfile; the position counts from 0.
    profiles.append(make_gate_profile({kind, py::getattr(gate, s_targets), py::float_(elapsed), py::int_(i)}));
    // A null result means the type has not been seen yet; gates h, cx, h end as 2 for h and 1 for
    // cx.
    py::object current = kv::get_or(counts, kind);
    counts[kind] = (current ? kv::as_i64(current) : 0) + 1;
  }
  double total = kv::host_perf_counter() - start;
  py::object result = kv::call(circuit_profile_cls, kw_profile, py::getattr(circuit, s_n_qubits),
                               py::len(py::getattr(circuit, s_gates)), py::getattr(circuit, s_depth), total, profiles, counts);
  // Reached only after the last gate, so an error raised by execute leaves no partial profile
  // behind.
  kv::append(py::getattr(self, s_profiles), result);
  return result;
}

std::vector<py::object> entries(py::handle profile) {
  std::vector<py::object> out;
  for (py::handle p : py::getattr(profile, s_gate_profiles)) out.push_back(py::reinterpret_borrow<py::object>(p));
  return out;
}

// Sums time per gate type, with keys in order of first appearance: h 0.002, cx 0.004, h 0.003 give
// h 0.005 and cx 0.004.
py::object distribution(kv::Call& c) {
  py::dict out;
  for (const py::object& p : entries(c["profile"])) {
    py::object kind = py::getattr(p, s_gate_type);
    py::object current = kv::get_or(out, kind);
    out[kind] = (current ? current : py::object(py::float_(0.0))) + py::getattr(p, s_execution_time);
  }
  return out;
}

py::object bottlenecks(kv::Call& c) {
  py::object prof = c["profile"];
  // The threshold is a share of the whole circuit's time: a total of 2.0 and a threshold of 0.1
  // put the cut at 0.2. A gate must exceed it, so one taking exactly 0.2 is left out.
  double cut = kv::as_f64(py::getattr(prof, s_total_time)) * c.f64("threshold");
  std::vector<std::pair<double, py::object>> slow;
  for (const py::object& p : entries(prof)) {
    double t = kv::as_f64(py::getattr(p, s_execution_time));
    if (t > cut) slow.emplace_back(t, p);
  }
  // Slowest first; the stable sort leaves gates with equal times in circuit order.
  std::stable_sort(slow.begin(), slow.end(), [](auto& a, auto& b) { return a.first > b.first; });
  py::list out;
  for (auto& [t, p] : slow) out.append(p);
  return out;
}

// The first profile is the baseline. Times of 2.0 then 1.0 give a difference of -1.0, a ratio of
// 0.5 and a speedup of 2.0; a zero divisor gives infinity instead.
py::object compare(kv::Call& c) {
  py::object a = c["profile1"], b = c["profile2"];
  double ta = kv::as_f64(py::getattr(a, s_total_time)), tb = kv::as_f64(py::getattr(b, s_total_time));
  py::dict out;
  out["time_diff"] = tb - ta;
  out["time_ratio"] = ta > 0 ? tb / ta : INFINITY;
  out["gate_count_diff"] = py::getattr(b, s_n_gates) - py::getattr(a, s_n_gates);
  out["depth_diff"] = py::getattr(b, s_depth) - py::getattr(a, s_depth);
  out["speedup"] = tb > 0 ? ta / tb : INFINITY;
  return out;
}

py::object summary(kv::Call& c) {
  py::object prof = c["profile"];
  std::vector<double> times;
  py::list listed;
  for (const py::object& p : entries(prof)) {
    times.push_back(kv::as_f64(py::getattr(p, s_execution_time)));
    listed.append(times.back());
  }
  double total = kv::as_f64(py::getattr(prof, s_total_time));
  long long n_qubits = kv::as_i64(py::getattr(prof, s_n_qubits)), n_gates = kv::as_i64(py::getattr(prof, s_n_gates));
  py::dict out;
  out["n_qubits"] = py::getattr(prof, s_n_qubits);
  out["n_gates"] = py::getattr(prof, s_n_gates);
  out["depth"] = py::getattr(prof, s_depth);
  out["total_time"] = py::getattr(prof, s_total_time);
  out["avg_gate_time"] = py::getattr(prof, s_avg_gate_time);
  // An empty vector has no element to dereference, and numpy's std of an empty list is nan, so
  // these figures fall back to 0.0.
  out["min_gate_time"] = times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
  out["max_gate_time"] = times.empty() ? 0.0 : *std::max_element(times.begin(), times.end());
  out["std_gate_time"] = times.empty() ? 0.0 : kv::as_f64(kv::numpy().attr("std")(listed));
  out["gate_counts"] = py::getattr(prof, s_gate_counts);
  out["time_per_qubit"] = n_qubits > 0 ? total / double(n_qubits) : 0.0;
  // Divides by the recorded n_gates, whereas avg_gate_time divides by the number of gate records;
  // in a hand-made profile the two can differ.
  out["time_per_gate"] = n_gates > 0 ? total / double(n_gates) : 0.0;
  return out;
}

void define_records(kv::Module& mod) {
  gate_profile_cls = mod.record("GateProfile")
                         .doc("Profile information for a single gate.")
                         .field("gate_type", "GateType")
                         .field("targets", "List[int]")
                         .field("execution_time", "float")
                         .field("position", "int")
                         .build();
  // Needs the finished class, so it must come after the build above.
  make_gate_profile = kv::RecordFactory(gate_profile_cls);
  circuit_profile_cls = mod.record("CircuitProfile")
                            .doc("Complete profile of a circuit.")
                            .field("n_qubits", "int")
                            .field("n_gates", "int")
                            .field("depth", "int")
                            .field("total_time", "float")
                            .field_factory("gate_profiles", "List[GateProfile]", kv::factory::list())
                            .field_factory("gate_counts", "Dict[GateType, int]", kv::factory::dict())
                            .field("avg_gate_time", "float", py::float_(0.0))
                            .def("__post_init__(self)", post_init)
                            .build();
}

void define_CircuitProfiler(kv::Module& mod) {
  profiler_cls = mod.class_("CircuitProfiler")
                     .doc("Profiles circuits gate by gate.")
                     .def("__init__(self)", [](kv::Call& c) { py::setattr(c.self(), s_profiles, py::list()); })
                     .def("profile_circuit(self, circuit, execute_fn=None)", profile)
                     .def("get_gate_time_distribution(self, profile)", distribution)
                     .def("get_bottlenecks(self, profile, threshold: float = 0.1)", bottlenecks)
                     .def("compare_profiles(self, profile1, profile2)", compare)
                     .def("get_summary(self, profile)", summary)
                     .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gate-by-gate circuit profiling.");
  kv::numpy();
  time_module = kv::import("time");
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  gate_type = kv::import_from("korvid.core", "GateType");
  define_records(mod);
  define_CircuitProfiler(mod);
  // Each call uses a profiler of its own, so the returned profile is not kept in a shared list.
  mod.def("profile_circuit(circuit, execute_fn=None)", [](kv::Call& c) {
    return kv::call_method(kv::call(profiler_cls), s_profile_circuit, c["circuit"], c["execute_fn"]);
  });
}
