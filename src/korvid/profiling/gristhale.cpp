// korvid.profiling.gristhale: what a circuit transformation achieved: gate and depth reductions,
// the transformation's time, a caller's verification verdict, comparisons of strategies,
// benchmarks, statistics and a text report.
#include <string>
#include <vector>

#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit).

namespace {

// Compares a circuit before and after a transformation and turns the difference into result
// records that accumulate in a list on the profiler object. The timed, comparing and benchmarking
// paths go through the Python-level profile_optimization method, so an override in a subclass
// affects them too and their records join the same list. Statistics read that whole list, whereas
// a benchmark summarises just the records of its own run.
kv::Kept unified_circuit;
kv::Kept result_cls, profiler_cls;

kv::Name s_gates{"gates"}, s_depth{"depth"}, s_results{"results"},
    s_profile_optimization{"profile_optimization"}, s_with_timing{"profile_optimization_with_timing"},
    s_optimization_time{"optimization_time"}, s_gate_reduction{"gate_reduction"},
    s_gate_reduction_pct{"gate_reduction_pct"}, s_depth_reduction{"depth_reduction"},
    s_depth_reduction_pct{"depth_reduction_pct"}, s_optimized_gates{"optimized_gates"},
    s_optimized_depth{"optimized_depth"}, s_preserves{"preserves_functionality"}, s_original_gates{"original_gates"},
    s_original_depth{"original_depth"};

long long n_gates(py::handle c) { return static_cast<long long>(py::len(py::getattr(c, s_gates))); }

// A positive reduction means the circuit shrank: 10 gates down to 7 give 3 and 30.0 percent, while
// 10 up to 12 give -2 and -20.0 percent. The finished record is appended to self.results, so each
// call changes later statistics.
py::object profile_once(py::handle self, py::handle original, py::handle optimized, py::handle verify) {
  py::object d_orig = py::getattr(original, s_depth), d_opt = py::getattr(optimized, s_depth);
  long long gate_reduction = n_gates(original) - n_gates(optimized);
  py::object depth_reduction = d_orig - d_opt;
  // An original without gates would divide by zero, so its percentage is fixed at 0.0.
  double gate_pct = n_gates(original) > 0 ? 100.0 * double(gate_reduction) / double(n_gates(original)) : 0.0;
  double depth_pct = kv::compare(d_orig, py::int_(0), Py_GT) ? 100.0 * kv::as_f64(depth_reduction) / kv::as_f64(d_orig) : 0.0;
  py::object verdict = py::bool_(true);
  // Without a verifier the verdict stays True, meaning unchecked rather than proven. A verifier's
  // return value is stored as it is, and the readers test its truth.
  if (kv::is_true(verify)) {
    try {
      verdict = kv::call(verify, original, optimized);
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;  // interrupts and exits pass
      // A verifier that raises counts as a failed check, so it does not end a benchmark over many
      // circuits.
      verdict = py::bool_(false);
    }
  }
  // The arguments are positional and must keep the field order of OptimizationResult. The 0.0 is
  // the time, which with_timing replaces afterwards.
  py::object result = kv::call(result_cls, n_gates(original), n_gates(optimized), py::getattr(original, s_depth),
                               py::getattr(optimized, s_depth), 0.0, gate_reduction, depth_reduction, gate_pct, depth_pct,
                               verdict);
  kv::append(py::getattr(self, s_results), result);
  return result;
}

py::object with_timing(py::handle self, py::handle original, py::handle fn, py::handle verify) {
  // The clock spans the transformation alone; verification and record keeping come after it is
  // read. If fn raises, the error passes through and no record is made.
  double start = kv::host_perf_counter();
  py::object optimized = kv::call(fn, original);
  double elapsed = kv::host_perf_counter() - start;
  py::object result = kv::call_method(self, s_profile_optimization, original, optimized, verify);
  // The record is already in self.results by now; changing that same object is what lets
  // statistics see the measured time.
  py::setattr(result, s_optimization_time, py::float_(elapsed));
  return result;
}

// Profiles each candidate against the same original and builds one entry per name, then adds the
// winners' names to that same dictionary. Candidates are circuits already transformed, not
// functions, so no time is reported.
py::object compare(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  py::object best_gate_name, best_depth_name;
  double best_gate = 0, best_depth = 0;
  py::list items = py::list(c["optimizations"].attr("items")());
  for (py::handle item : kv::each(items)) {
    std::vector<py::object> pair = kv::unpack(item, 2);
    py::object r = kv::call_method(self, s_profile_optimization, c["original"], pair[1], py::none());
    py::dict entry;
    entry["gate_reduction"] = py::getattr(r, s_gate_reduction);
    entry["gate_reduction_pct"] = py::getattr(r, s_gate_reduction_pct);
    entry["depth_reduction"] = py::getattr(r, s_depth_reduction);
    entry["depth_reduction_pct"] = py::getattr(r, s_depth_reduction_pct);
    entry["final_gates"] = py::getattr(r, s_optimized_gates);
    entry["final_depth"] = py::getattr(r, s_optimized_depth);
    entry["preserves_functionality"] = py::getattr(r, s_preserves);
    out[pair[0]] = entry;
    if (!kv::is_true(entry["preserves_functionality"])) continue;
    double g = kv::as_f64(entry["gate_reduction_pct"]), d = kv::as_f64(entry["depth_reduction_pct"]);
    // A null name marks that nothing has been chosen yet, so the first eligible candidate wins
    // even with a negative percentage, which the starting 0 alone would reject. With -5, -2 and -2
    // the second is kept: the strict comparison leaves ties with the earlier one.
    if (!best_gate_name || g > best_gate) best_gate = g, best_gate_name = pair[0];
    if (!best_depth_name || d > best_depth) best_depth = d, best_depth_name = pair[0];
  }
  // Both names are set by the first eligible candidate, so testing one covers both; with none
  // eligible the two keys are absent.
  if (best_gate_name) {
    out["best_gate_reduction"] = best_gate_name;
    out["best_depth_reduction"] = best_depth_name;
  }
  return out;
}

py::list field_values(const py::list& results, const kv::Name& name) {
  py::list out;
  for (py::handle r : kv::each(results)) out.append(py::getattr(r, name));
  return out;
}

py::object statistics(kv::Call& c) {
  py::list results = py::list(py::getattr(c.self(), s_results));
  py::dict out;
  // Returns before numpy is reached, because its max and min raise on an empty list.
  if (py::len(results) == 0) return out;
  py::list gate = field_values(results, s_gate_reduction_pct), depth = field_values(results, s_depth_reduction_pct),
           times = field_values(results, s_optimization_time);
  long long ok = 0;
  for (py::handle r : kv::each(results)) ok += kv::is_true(py::getattr(r, s_preserves));
  out["n_optimizations"] = py::len(results);
  out["avg_gate_reduction_pct"] = kv::numpy().attr("mean")(gate);
  out["avg_depth_reduction_pct"] = kv::numpy().attr("mean")(depth);
  out["avg_optimization_time"] = kv::numpy().attr("mean")(times);
  out["max_gate_reduction_pct"] = kv::numpy().attr("max")(gate);
  out["max_depth_reduction_pct"] = kv::numpy().attr("max")(depth);
  out["min_optimization_time"] = kv::numpy().attr("min")(times);
  out["max_optimization_time"] = kv::numpy().attr("max")(times);
  out["successful_optimizations"] = ok;
  out["failed_optimizations"] = static_cast<long long>(py::len(results)) - ok;
  return out;
}

py::object benchmark(kv::Call& c) {
  py::object self = c.self();
  py::list run;
  py::list circuits = py::list(c["circuits"]);
  for (py::handle circuit : kv::each(circuits))
    run.append(kv::call_method(self, s_with_timing, circuit, c["optimization_fn"], c["verify_fn"]));
  py::list gate = field_values(run, s_gate_reduction_pct), depth = field_values(run, s_depth_reduction_pct),
           times = field_values(run, s_optimization_time);
  long long ok = 0;
  for (py::handle r : kv::each(run)) ok += kv::is_true(py::getattr(r, s_preserves));
  py::object total = py::int_(0);
  for (py::handle t : kv::each(times)) total = total + py::reinterpret_borrow<py::object>(t);
  py::dict out;
  out["n_circuits"] = py::len(circuits);
  out["avg_gate_reduction_pct"] = kv::numpy().attr("mean")(gate);
  // numpy's std divides by the count, not the count minus one: reductions of 10 and 30 percent
  // give a mean of 20 and a deviation of 10. With no circuits the means and deviations are nan.
  out["std_gate_reduction_pct"] = kv::numpy().attr("std")(gate);
  out["avg_depth_reduction_pct"] = kv::numpy().attr("mean")(depth);
  out["std_depth_reduction_pct"] = kv::numpy().attr("std")(depth);
  out["avg_time"] = kv::numpy().attr("mean")(times);
  out["std_time"] = kv::numpy().attr("std")(times);
  out["total_time"] = total;
  out["success_rate"] = py::len(run) ? double(ok) / double(py::len(run)) : 0.0;
  out["results"] = run;
  return out;
}

// Works from the record's attributes alone and needs no profiler state. Percentages get two
// decimals and the time six; the other numbers appear as str gives them.
std::string report(py::handle r) {
  const std::string bar(60, '=');
  auto f = [&](const kv::Name& n) { return kv::str(py::getattr(r, n)); };
  auto fmt = [&](const kv::Name& n, const char* spec) { return kv::format(py::getattr(r, n), spec); };
  std::vector<std::string> lines{
      bar, "OPTIMIZATION PROFILE REPORT", bar, "Original Gates: " + f(s_original_gates),
      "Optimized Gates: " + f(s_optimized_gates),
      "Gate Reduction: " + f(s_gate_reduction) + " (" + fmt(s_gate_reduction_pct, ".2f") + "%)", "",
      "Original Depth: " + f(s_original_depth), "Optimized Depth: " + f(s_optimized_depth),
      "Depth Reduction: " + f(s_depth_reduction) + " (" + fmt(s_depth_reduction_pct, ".2f") + "%)", "",
      "Optimization Time: " + fmt(s_optimization_time, ".6f") + " seconds",
      std::string("Preserves Functionality: ") + (kv::is_true(py::getattr(r, s_preserves)) ? "\u2713 Yes" : "\u2717 No"), bar};
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void define_OptimizationResult(kv::Module& mod) {
  result_cls = mod.record("OptimizationResult")
                   .doc("Results of circuit optimization.")
                   .field("original_gates", "int")
                   .field("optimized_gates", "int")
                   .field("original_depth", "int")
                   .field("optimized_depth", "int")
                   .field("optimization_time", "float")
                   .field("gate_reduction", "int")
                   .field("depth_reduction", "int")
                   .field("gate_reduction_pct", "float")
                   .field("depth_reduction_pct", "float")
                   .field("preserves_functionality", "bool")
                   .build();
}

// The parameter names in each signature string are the keys the bodies look up through c, so the
// two must change together. The results list is created in __init__ so that profilers do not share
// one history.
void define_OptimizationProfiler(kv::Module& mod) {
  profiler_cls =
      mod.class_("OptimizationProfiler")
          .doc("Profiles circuit transformations.")
          .def("__init__(self)", [](kv::Call& c) { py::setattr(c.self(), s_results, py::list()); })
          .def("profile_optimization(self, original, optimized, verify_fn=None)",
               [](kv::Call& c) { return profile_once(c.self(), c["original"], c["optimized"], c["verify_fn"]); })
          .def("profile_optimization_with_timing(self, original, optimization_fn, verify_fn=None)",
               [](kv::Call& c) { return with_timing(c.self(), c["original"], c["optimization_fn"], c["verify_fn"]); })
          .def("compare_optimizations(self, original, optimizations: dict)", compare)
          .def("get_statistics(self)", statistics)
          .def("benchmark_optimization(self, circuits: list, optimization_fn, verify_fn=None)", benchmark)
          .def("generate_report(self, result)", [](kv::Call& c) { return kv::text(report(c["result"])); })
          .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Profiling of circuit transformations.");
  kv::numpy();
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  define_OptimizationResult(mod);
  define_OptimizationProfiler(mod);
  // A new profiler serves each call, so the record is returned without joining a longer-lived
  // history.
  mod.def("profile_optimization(original, optimized, verify_fn=None)", [](kv::Call& c) {
    return kv::call_method(kv::call(profiler_cls), s_profile_optimization, c["original"], c["optimized"], c["verify_fn"]);
  });
}
