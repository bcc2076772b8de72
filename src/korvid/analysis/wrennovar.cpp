// korvid.analysis.wrennovar: execution time, error budget, decoherence, compatibility and cost of
// a circuit on a named hardware model. The arithmetic is the host's, on what the complexity
// analyser reports, so integer counts and float rates combine as they would in the host.
#include <string>

#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit), korvid.analysis.complexity (CircuitComplexity).

namespace {

// Estimates run time, error, decoherence, fit and price of a circuit from its gate counts and a
// record of hardware figures. A ResourceEstimator holds the circuit, one HardwareModel and a
// CircuitComplexity built from the circuit. Its estimates multiply counts from the last two and
// call one another by method name, so decoherence and cost follow an overridden execution time.
// The module-level functions pick a model from the shared table by key, build an estimator for
// that one call and return its result. Module load has to fill the table and the kept classes
// before any of this runs.
kv::Kept unified_circuit, this_module;
kv::Kept hardware_record, hardware_models, estimator_cls;

kv::Name s_circuit{"circuit"}, s_hardware{"hardware"}, s_complexity{"complexity"}, s_n_qubits{"n_qubits"},
    s_single{"single_qubit_gate_count"}, s_two{"two_qubit_gate_count"}, s_depth{"depth"}, s_total{"total_gates"},
    s_summary{"summary"}, s_single_time{"single_qubit_gate_time"}, s_two_time{"two_qubit_gate_time"},
    s_measurement_time{"measurement_time"}, s_single_error{"single_qubit_error_rate"},
    s_two_error{"two_qubit_error_rate"}, s_readout_error{"readout_error_rate"}, s_t1{"t1"}, s_t2{"t2"},
    s_max_qubits{"max_qubits"}, s_name{"name"}, s_execution_time{"estimate_execution_time"},
    s_error_rate{"estimate_error_rate"}, s_decoherence{"estimate_decoherence_error"},
    s_compatibility{"check_hardware_compatibility"}, s_cost{"estimate_cost"};

// self.hardware.<field>, and self.complexity.<method>() (a count or the summary)
py::object hardware(py::handle self, const kv::Name& field) {
  return py::getattr(py::getattr(self, s_hardware), field);
}
py::object complexity(py::handle self, const kv::Name& method) {
  return kv::call_method(py::getattr(self, s_complexity), method);
}

// ---------------------------------------------------------------- HardwareModel and the table

py::object model(const char* name, double t1q, double t2q, double meas, double e1, double e2, double er, double t1,
                 double t2, long long max_qubits, const char* connectivity) {
  // Values go by position, so this list must keep the order of the record's fields. Most are
  // floats, and a swapped pair would raise no type error.
  return kv::call(hardware_record, name, t1q, t2q, meas, e1, e2, er, t1, t2, max_qubits, connectivity);
}

void define_HardwareModel(kv::Module& mod) {
  // Times and t1, t2 share one unit, microseconds, because they are added to and divided by one
  // another. Error rates are fractions per gate or per qubit read.
  hardware_record = mod.record("HardwareModel")
                        .doc("Hardware characteristics for resource estimation")
                        .field("name", "str", py::str("Generic"))
                        .field("single_qubit_gate_time", "float", py::float_(0.05))
                        .field("two_qubit_gate_time", "float", py::float_(0.3))
                        .field("measurement_time", "float", py::float_(1.0))
                        .field("single_qubit_error_rate", "float", py::float_(0.001))
                        .field("two_qubit_error_rate", "float", py::float_(0.01))
                        .field("readout_error_rate", "float", py::float_(0.01))
                        .field("t1", "float", py::float_(100.0))
                        .field("t2", "float", py::float_(50.0))
                        .field("max_qubits", "int", py::int_(127))
                        .field("connectivity", "str", py::str("all-to-all"))
                        .build();
  py::dict table;
  // This key must stay in the table: both the estimator's constructor and the lookup by name fall
  // back on it. Its record is made of the field defaults above.
  table["generic"] = kv::call(hardware_record);
  table["ibm_quantum"] = model("IBM Quantum", 0.05, 0.3, 1.0, 0.0005, 0.01, 0.015, 100.0, 80.0, 127, "grid");
  table["ionq"] = model("IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1.0e6, 5.0e5, 32, "all-to-all");
  table["rigetti"] = model("Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear");
  // The kept table and the exported HARDWARE_MODELS are the same dict, so a record added from
  // Python can be chosen by its key.
  hardware_models = table;
  mod.attr("HARDWARE_MODELS", table);
}

// ---------------------------------------------------------------- ResourceEstimator

void init(kv::Call& c) {
  py::object self = c.self(), given = c["hardware_model"];
  py::setattr(self, s_circuit, c["circuit"]);
  // Takes a record, not a key. None or any other false value selects the generic model.
  py::setattr(self, s_hardware, kv::is_true(given) ? given : py::object(hardware_models[py::str("generic")]));
  // the name imported at load, read from the module at each use as the host's own imports are
  py::setattr(self, s_complexity, kv::call(py::getattr(this_module, "CircuitComplexity"), c["circuit"]));
}

// Depth times the average gate time, plus one measurement. On the generic model, 2 one-qubit and 2
// two-qubit gates at depth 2 weigh 2 * 0.05 + 2 * 0.3 = 0.7, average 0.7 / 4 = 0.175, and take 2 *
// 0.175 + 1.0 = 1.35 microseconds.
py::object execution_time(py::handle self) {
  py::object s = complexity(self, s_single), t = complexity(self, s_two), d = complexity(self, s_depth);
  py::object weighted = s * hardware(self, s_single_time) + t * hardware(self, s_two_time);
  // The divisor is at least 1, so an empty circuit divides 0 by 1 and costs only its measurement.
  py::object avg = weighted / kv::larger(py::int_(1), complexity(self, s_total));
  return d * avg + hardware(self, s_measurement_time);
}

// Adds the expected errors of gates and readout instead of multiplying success rates. On the
// generic model 10 one-qubit gates, 5 two-qubit gates and 3 qubits give 0.01 + 0.05 + 0.03 = 0.09.
py::object error_rate(py::handle self) {
  py::object s = complexity(self, s_single), t = complexity(self, s_two);
  py::object gate_error = s * hardware(self, s_single_error) + t * hardware(self, s_two_error);
  py::object readout = py::getattr(py::getattr(self, s_circuit), s_n_qubits) * hardware(self, s_readout_error);
  // The plain sum can pass 1 for a big circuit, so it is capped to remain usable as a probability.
  return kv::smaller(gate_error + readout, py::float_(1.0));
}

// 1 − (1 − t1_error)(1 − t2_error); a zero t1 or t2 is the host's ZeroDivisionError
py::object decoherence(py::handle self) {
  py::object T = kv::call_method(self, s_execution_time);
  py::object minus_T = -T;
  // The chance of an error grows with time as 1 - exp(-T / t1), and likewise for t2. For T = 1.35
  // on the generic model the two are about 0.0134 and 0.0266.
  py::object t1_error = py::float_(1.0) - kv::numpy().attr("exp")(minus_T / hardware(self, s_t1));
  py::object t2_error = py::float_(1.0) - kv::numpy().attr("exp")(minus_T / hardware(self, s_t2));
  // Treats the two as independent: the circuit survives only if neither happens. The figures above
  // combine to 1 - 0.9866 * 0.9734, about 0.040.
  return py::int_(1) - (py::int_(1) - t1_error) * (py::int_(1) - t2_error);
}

constexpr const char* kTooManyQubits = "Circuit requires {} qubits, hardware supports {}";
constexpr const char* kHighErrorRate = "High estimated error rate: {:.2%}";

py::object compatibility(py::handle self) {
  py::list issues;
  bool compatible = true;
  py::object n = py::getattr(py::getattr(self, s_circuit), s_n_qubits), limit = hardware(self, s_max_qubits);
  // Exactly the limit still fits: 127 qubits pass on a 127-qubit model, 128 do not.
  if (kv::compare(n, limit, Py_GT)) {
    kv::append(issues, kv::text(kv::sformat(kTooManyQubits, n, limit)));
    compatible = false;
  }
  py::object rate = kv::call_method(self, s_error_rate);
  // A rate above one half is listed as an issue but leaves compatible true, so a caller who cares
  // about errors must read issues as well.
  if (kv::compare(rate, py::float_(0.5), Py_GT)) kv::append(issues, kv::text(kv::sformat(kHighErrorRate, rate)));
  py::dict out;
  out["compatible"] = compatible;
  out["issues"] = issues;
  out["hardware"] = hardware(self, s_name);
  out["qubits_required"] = n;
  out["estimated_error_rate"] = rate;
  return out;
}

py::object cost(py::handle self, py::object shots) {
  // The time of one shot is in microseconds, hence the division by 1e6 to get seconds for all
  // shots.
  py::object seconds = kv::call_method(self, s_execution_time) * shots / py::float_(1e6);
  py::object qubit_cost = py::getattr(py::getattr(self, s_circuit), s_n_qubits) * py::float_(0.1);
  py::object gate_cost = complexity(self, s_total) * py::float_(0.01);
  py::object depth_cost = complexity(self, s_depth) * py::float_(0.05);
  // The price per shot depends on the circuit alone, not on the hardware model or the run time.
  // With 4 qubits, 10 gates and depth 6 it is 0.4 + 0.1 + 0.3 = 0.8, so 1000 shots cost 800.
  py::object base = qubit_cost + gate_cost + depth_cost;
  py::dict out;
  out["base_cost_per_shot"] = base;
  out["total_cost"] = base * shots;

  out["execution_time_seconds"] = seconds;
  out["shots"] = shots;
  return out;
}

py::object summary(py::handle self, py::object shots) {
  py::dict out;
  // The nested dict from CircuitComplexity.summary. Of all the entries here, only cost_estimate
  // depends on shots.
  out["complexity"] = complexity(self, s_summary);
  out["execution_time_us"] = kv::call_method(self, s_execution_time);
  out["error_rate"] = kv::call_method(self, s_error_rate);
  out["decoherence_error"] = kv::call_method(self, s_decoherence);
  out["hardware_compatibility"] = kv::call_method(self, s_compatibility);
  out["cost_estimate"] = kv::call_method(self, s_cost, shots);
  return out;
}

void define_ResourceEstimator(kv::Module& mod) {
  estimator_cls = mod.class_("ResourceEstimator")
                      .doc("Estimates time, errors, compatibility and cost of a circuit on a hardware model")
                      .def("__init__(self, circuit, hardware_model=None)", init)
                      .def("estimate_execution_time(self)", [](kv::Call& c) { return execution_time(c.self()); })
                      .def("estimate_error_rate(self)", [](kv::Call& c) { return error_rate(c.self()); })
                      .def("estimate_decoherence_error(self)", [](kv::Call& c) { return decoherence(c.self()); })
                      .def("check_hardware_compatibility(self)", [](kv::Call& c) { return compatibility(c.self()); })
                      .def("estimate_cost(self, shots: int = 1024)", [](kv::Call& c) { return cost(c.self(), c["shots"]); })
                      .def("summary(self, shots: int = 1024)", [](kv::Call& c) { return summary(c.self(), c["shots"]); })
                      .build();
}

// The table's record for a key; the generic one for any other name.
py::object estimator_for(kv::Call& c) {
  // The result is a null object when the key is missing, which the next line tests to choose the
  // generic record.
  py::object model_obj = kv::get_or(hardware_models, c["hardware"]);
  return kv::call(estimator_cls, c["circuit"], model_obj ? model_obj : py::object(hardware_models[py::str("generic")]));
}

// One sentence for the three functions, so their lists of names cannot drift apart.
constexpr const char* kHardwareNames =
    " hardware is a key of HARDWARE_MODELS, exactly as written: 'generic', 'ibm_quantum', 'ionq' or 'rigetti'. "
    "Any other text, a display name such as 'IonQ' or 'IBM Quantum' included, gives the generic model, without "
    "an error or a log line.";

void define_functions(kv::Module& mod) {
  const std::string names = kHardwareNames;
  mod.def("estimate_resources(circuit, hardware: str = 'generic', shots: int = 1024)",
          [](kv::Call& c) { return kv::call_method(estimator_for(c), s_summary, c["shots"]); },
          "ResourceEstimator(circuit, model).summary(shots) for the named hardware model." + names);
  mod.def("estimate_execution_time(circuit, hardware: str = 'generic')",
          [](kv::Call& c) { return kv::call_method(estimator_for(c), s_execution_time); },
          "The circuit's execution time in microseconds on the named hardware model." + names);
  mod.def("estimate_hardware_cost(circuit, hardware: str = 'generic', shots: int = 1024)",
          [](kv::Call& c) { return kv::call_method(estimator_for(c), s_cost, c["shots"]); },
          "ResourceEstimator(circuit, model).estimate_cost(shots) for the named hardware model." + names);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Resource estimation on hardware models.");
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  kv::numpy();
  this_module = mod.handle();
  // Has to be an attribute of this module, because the estimator's constructor looks the class up
  // through this_module each time.
  mod.attr("CircuitComplexity", kv::import_from("korvid.analysis.complexity", "CircuitComplexity"));
  // Builds the record class first and then the table from it, so the fallback record exists before
  // an estimator can be made.
  define_HardwareModel(mod);
  define_ResourceEstimator(mod);
  define_functions(mod);
}
