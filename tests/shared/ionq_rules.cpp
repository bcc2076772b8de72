// Test-only bindings of src/shared: the IonQ native-gate rule table as plain Python data.
#include <pybind11/pybind11.h>

#include "kv/module.h"
#include "shared/ionq_rules.h"

namespace py = pybind11;
namespace ionq = shared::ionq;

namespace {

const char* native_name(ionq::Native k) {
  switch (k) {
    case ionq::Native::GPI: return "gpi";
    case ionq::Native::GPI2: return "gpi2";
    case ionq::Native::MS: return "ms";
  }
  // Reached only by a value that matches no case. Without a default label, compilers can warn
  // about an enumerator that has no name here.
  return "?";
}

// These names also end the "standard ..." keys of ionq_native_rules, so changing one changes a key
// as well as the steps.
const char* standard_name(ionq::Standard k) {
  switch (k) {
    case ionq::Standard::H: return "H";
    case ionq::Standard::CNOT: return "CNOT";
    case ionq::Standard::T: return "T";
    case ionq::Standard::Tdg: return "Tdg";
  }
  return "?";
}

// Flattens a rule into (gate, wire, theta_scale, offset) tuples in the order of the table, with
// the enumerator turned into text so that the host needs no bound types.
py::list steps_of(ionq::Rule rule) {
  py::list out;
  for (const auto& s : rule) out.append(py::make_tuple(native_name(s.kind), s.wire, s.theta_scale, s.offset));
  return out;
}

// Chosen by the type of the table: a decomposition holds standard gates, and its tuples are (gate,
// a, b).
py::list steps_of(ionq::Decomposition d) {
  py::list out;
  for (const auto& s : d) out.append(py::make_tuple(standard_name(s.kind), s.a, s.b));
  return out;
}

}  // namespace

void register_pairwise_sum(kv::Module& mod);
void register_scaled_norm(kv::Module& mod);

KV_MODULE(m) {
  // Wraps the same module as m, so functions added through probes and through m.def end up side by
  // side.
  kv::Module probes(m);
  register_pairwise_sum(probes);
  register_scaled_norm(probes);
  m.def("ionq_native_rules", [] {
    py::dict d;
    d["H"] = steps_of(ionq::kH);
    d["X"] = steps_of(ionq::kX);
    d["Y"] = steps_of(ionq::kY);
    d["Z"] = steps_of(ionq::kZ);
    d["S"] = steps_of(ionq::kS);
    d["T"] = steps_of(ionq::kT);
    d["Tdg"] = steps_of(ionq::kTdg);
    d["RX"] = steps_of(ionq::kRX);
    d["RY"] = steps_of(ionq::kRY);
    d["RZ"] = steps_of(ionq::kRZ);
    d["CNOT"] = steps_of(ionq::kCNOT);
    d["CZ"] = steps_of(ionq::kCZ);
    // Looks the rule up by enumerator under a separate key: "H" holds the table kH, "standard H"
    // what native_rule returns for H, and the host can compare them.
    for (auto k : {ionq::Standard::H, ionq::Standard::CNOT, ionq::Standard::T, ionq::Standard::Tdg})
      d[py::str(std::string("standard ") + standard_name(k))] = steps_of(ionq::native_rule(k));
    return d;
  });
  // CZ is in both dictionaries: as native steps in ionq_native_rules and as standard gates here.
  m.def("ionq_standard_forms", [] {
    py::dict d;
    d["CZ"] = steps_of(ionq::kCZStandard);
    d["SWAP"] = steps_of(ionq::kSWAPStandard);
    d["CCX"] = steps_of(ionq::kCCXStandard);
    d["CSWAP"] = steps_of(ionq::kCSWAPStandard);
    return d;
  });
}
