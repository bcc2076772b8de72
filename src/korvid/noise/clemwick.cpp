// korvid.noise.clemwick: the physical noise of a device as Kraus channels, their
// composition into device models, and the built-in table of device figures.
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/gates.h"
#include "engine/pauli.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

using Complex = std::complex<double>;

kv::Kept numpy_exp, numpy_sqrt;
kv::Kept unified_circuit;
// The two-qubit kinds without angles (CNOT, CZ, SWAP), from the engine's table: the ones the
// depolarizing channel gives its two-qubit form, as its docstring says; MS keeps the one-qubit form.
kv::Kept two_qubit_kinds;  // a tuple of GateType members
kv::Kept noise_parameters;  // NoiseParameters
kv::Kept noise_model;       // NoiseModel
kv::Kept thermal_cls, depolarizing_cls, readout_cls, composite_cls;
kv::Logger logger;

kv::Name s_parameters{"parameters"};
kv::Name s_to_dict{"to_dict"};
kv::Name s_get_kraus_operators{"get_kraus_operators"};
kv::Name s_apply_to_circuit{"apply_to_circuit"};
kv::Name s_get_confusion_matrix{"get_confusion_matrix"};
kv::Name s_shape{"shape"};
kv::Name s_tolist{"tolist"};
kv::Keywords kw_n_qubits{"n_qubits"};

// The record's fields, in their order; to_dict reports them in the same order.
constexpr const char* kParameterFields[] = {"error_rate", "t1_time", "t2_time", "gate_time", "temperature",
                                            "readout_error"};

// ---------------------------------------------------------------- numbers

// numpy's exp of one value: the figures are numpy's, to the last bit.
double np_exp(double x) { return kv::as_f64(numpy_exp(x)); }

// sqrt of a value, with numpy's own handling (a warning, or its error state) when it is negative.
double np_sqrt(double x) {
  if (!(x < 0)) return std::sqrt(x);
  return kv::as_f64(numpy_sqrt(x));
}

// A figure as a number; one of another type is refused by its field's name (the host's own
// conversion would only say "must be real number, not str").
double figure(py::handle value, const char* name) { return kv::as_f64(kv::to_float(value, name)); }

double field(py::handle obj, const char* name) { return figure(obj.attr(name), name); }

py::object params_of(py::handle self) { return py::getattr(self, s_parameters); }

bool is_zero(py::handle value) { return kv::equal(value, py::int_(0)); }

// Every rate and weight below is a probability the operators take square roots of: outside [0, 1]
// (NaN included) they would hold NaN, so it is refused by name.
constexpr const char* kNotProbability = "{} is {}: {} must be within [0, 1]";

// `rule` is a text, or a callable making it: the operators of a valid channel are built without formatting one.
template <class Rule>
void require_probability(double value, const char* name, const Rule& rule) {
  if (value >= 0 && value <= 1) return;
  if constexpr (std::is_invocable_v<Rule>) kv::value_error(kv::sformat(kNotProbability, name, value, rule()));
  else kv::value_error(kv::sformat(kNotProbability, name, value, rule));
}

// A record's figure, shown as it was given.
void require_probability(py::handle value, const char* name, const char* rule) {
  double v = figure(value, name);
  if (!(v >= 0 && v <= 1)) kv::value_error(kv::sformat(kNotProbability, name, value, rule));
}

// An array of the given element type, d x d, filled row by row.
py::object matrix(Py_ssize_t d, const Complex* entries, bool complex) {
  py::object out = kv::zeros({d, d}, complex ? "complex128" : "float64");
  kv::ArrayView view(out, true);
  for (Py_ssize_t i = 0; i < d * d; ++i) {
    if (complex) view.as<Complex>()[i] = entries[i];
    else view.as<double>()[i] = entries[i].real();
  }
  return out;
}

py::object complex2(Complex a, Complex b, Complex c, Complex d) {
  const Complex e[] = {a, b, c, d};
  return matrix(2, e, true);
}

// scale * P for the Pauli string `string` of n qubits (the engine's numbering: digit q, weight 4^q, on
// qubit q, 0 = I, 1 = X, 2 = Y, 3 = Z; qubit 1 is the more significant factor). Every entry is
// scaled, as an array product scales it: a NaN rate fills the whole operator.
py::object scaled_pauli(unsigned n, engine::index_t string, double scale) {
  const Py_ssize_t d = Py_ssize_t(1) << n;
  std::vector<Complex> e(static_cast<size_t>(d * d), Complex(0.0, 0.0));
  engine::PauliStringMatrix(n, string, e.data(), d, 1);
  for (Complex& x : e) x *= scale;
  return matrix(d, e.data(), true);
}

// ---------------------------------------------------------------- NoiseParameters

void define_NoiseParameters(kv::Module& mod) {
  noise_parameters = mod.record("NoiseParameters")
                         .doc("Device figures from which noise channels are built. Times (t1_time, t2_time, "
                              "gate_time) in microseconds, temperature in kelvin, rates as fractions. The record takes "
                              "any values; a channel refuses the figures whose operators would not be a channel "
                              "(a rate outside [0, 1], NaN included).")
                         .field("error_rate", "float", py::float_(0.001))
                         .field("t1_time", "Optional[float]", py::none())
                         .field("t2_time", "Optional[float]", py::none())
                         .field("gate_time", "Optional[float]", py::none())
                         .field("temperature", "float", py::float_(0.015))
                         .field("readout_error", "Optional[float]", py::none())
                         .build();
}

// ---------------------------------------------------------------- NoiseModel

void base_init(kv::Call& c) { py::setattr(c.self(), s_parameters, c["parameters"]); }

py::object to_dict(kv::Call& c) {
  py::handle self = c.self();
  py::object params = params_of(self);
  py::dict values;
  for (const char* name : kParameterFields) values[name] = params.attr(name);
  py::dict out;
  out["type"] = py::type::handle_of(self).attr("__name__");
  out["parameters"] = values;
  return out;
}

// A new circuit of the input's width holding the same gate objects, with the model's own form.
py::object annotated_copy(py::handle self, py::handle circuit) {
  py::object out = kv::call(unified_circuit, kw_n_qubits, py::object(circuit.attr("n_qubits")));
  out.attr("gates") = kv::list_of(circuit.attr("gates"));
  out.attr("_metadata")["noise_model"] = kv::call_method(self, s_to_dict);
  return out;
}

py::object apply_to_circuit(kv::Call& c) { return annotated_copy(c.self(), c["circuit"]); }

void define_NoiseModel(kv::Module& mod) {
  auto nothing = [](kv::Call&) {};
  noise_model = mod.abstract_class("NoiseModel")
                    .doc("Base class of noise channels: the Kraus operators of a gate type, and a circuit "
                         "annotated with the channel. Channels never change, add or remove gates.")
                    .def("__init__(self, parameters)", base_init)
                    .def_abstract("apply_to_circuit(self, circuit)", nothing,
                                  "A new circuit with the same gates and this channel's annotation.")
                    .def_abstract("get_kraus_operators(self, gate_type)", nothing,
                                  "The channel's Kraus operators for one gate type.")
                    .def("to_dict(self)", to_dict, "The channel's type name and its parameters' current values.")
                    .build();
}

kv::ClassDef channel(kv::Module& mod, const char* name, const char* doc) {
  kv::ClassDef cls = mod.class_(name);
  cls.base(noise_model).doc(doc);
  return cls;
}

// ---------------------------------------------------------------- DepolarizingNoise

void depolarizing_init(kv::Call& c) {
  py::handle self = c.self();
  base_init(c);
  py::object rate = params_of(self).attr("error_rate");
  // a non-number fails here, before either rate is stored
  kv::to_float(rate, "error_rate");
  require_probability(rate, "error_rate", "the depolarizing rate");
  self.attr("single_qubit_error_rate") = rate;
  self.attr("two_qubit_error_rate") = rate * py::int_(10);
}

// by equality, so the members' texts select the two-qubit case too
bool is_two_qubit_kind(py::handle kind) {
  for (py::handle k : kv::each(two_qubit_kinds.get()))
    if (kv::equal(kind, k)) return true;
  return false;
}

// sqrt(1-p) I4, then sqrt(p/15) P (x) Q over the 15 other Pauli pairs, first factor slowest: string
// 4 P + Q puts P on the more significant factor.
constexpr const char* kSingleRule = "the depolarizing rate of one qubit";
constexpr const char* kTwoRule = "the depolarizing rate of CNOT, CZ and SWAP (ten times error_rate)";

py::list two_qubit_depolarizing(double p) {
  require_probability(p, "two_qubit_error_rate", kTwoRule);
  double a = np_sqrt(1 - p), b = np_sqrt(p / 15);
  py::list out;
  for (engine::index_t string = 0; string < 16; ++string) out.append(scaled_pauli(2, string, string == 0 ? a : b));
  return out;
}

py::object depolarizing_kraus(kv::Call& c) {
  py::handle self = c.self();
  if (is_two_qubit_kind(c["gate_type"])) return two_qubit_depolarizing(field(self, "two_qubit_error_rate"));
  double p = field(self, "single_qubit_error_rate");
  require_probability(p, "single_qubit_error_rate", kSingleRule);
  double a = np_sqrt(1 - p), b = np_sqrt(p / 3);
  py::list out;
  for (engine::index_t k = 0; k < 4; ++k) out.append(scaled_pauli(1, k, k == 0 ? a : b));
  return out;
}

void define_DepolarizingNoise(kv::Module& mod) {
  depolarizing_cls =
      channel(mod, "DepolarizingNoise",
              "Depolarizing channel: on one qubit the identity with probability 1-p and X, Y, Z with p/3 each; "
              "on CNOT, CZ and SWAP the 15 non-identity Pauli pairs with p/15 each, at ten times the rate. "
              "error_rate is refused outside [0, 1] when made, and ten times it for CNOT, CZ and SWAP.")
          .def("__init__(self, parameters)", depolarizing_init)
          .def("get_kraus_operators(self, gate_type)", depolarizing_kraus,
               "Four 2x2 operators, or sixteen 4x4 ones for CNOT, CZ and SWAP (complex arrays).")
          .def("apply_to_circuit(self, circuit)", apply_to_circuit)
          .build();
}

// ---------------------------------------------------------------- AmplitudeDampingNoise and PhaseDampingNoise

// What sets the two damping channels apart: the time their rate decays with, the attribute the
// rate is kept in, K1's one entry and their messages.
struct Damping {
  const char* time;   // the record's field
  const char* rate;   // the channel's attribute
  int k1_entry;       // where K1 holds sqrt(rate), row by row
  const char* needs;  // refusal of a missing time or gate_time
  const char* zero;   // refusal of a zero time
  const char* line;   // debug line of the rate and the time
  const char* rule;   // how the rate is made
};

constexpr Damping kAmplitude{"t1_time", "gamma", 1, "AmplitudeDamping requires t1_time and gate_time",
                             "t1_time cannot be zero", "Amplitude damping: \u03b3 = {:.6f} (T1={}\u00b5s)",
                             "1 - exp(-gate_time / t1_time)"};
constexpr Damping kPhase{"t2_time", "lambda_param", 3, "PhaseDamping requires t2_time and gate_time",
                         "t2_time cannot be zero", "Phase damping: \u03bb = {:.6f} (T2={}\u00b5s)",
                         "1 - exp(-gate_time / t2_time)"};

// rate = 1 - exp(-gate_time / time), after the checks both channels make.
void damping_init(kv::Call& c, const Damping& d) {
  py::handle self = c.self();
  base_init(c);
  py::object params = params_of(self);
  py::object time = params.attr(d.time), gate_time = params.attr("gate_time");
  if (time.is_none() || gate_time.is_none()) kv::value_error(d.needs);
  double g = figure(gate_time, "gate_time"), t = figure(time, d.time);
  if (is_zero(time)) kv::value_error(d.zero);
  double rate = 1 - np_exp(-g / t);
  require_probability(rate, d.rate, [&] {
    return kv::sformat("{} = {} of gate_time {} and {} {}", d.rate, d.rule, gate_time, d.time, time);
  });
  self.attr(d.rate) = py::float_(rate);
  if (logger.debugging()) logger.debug(kv::sformat(d.line, rate, params.attr(d.time)));
}

// K0 = [[1, 0], [0, sqrt(1 - rate)]], and K1 with sqrt(rate) alone.
py::object damping_kraus(kv::Call& c, const Damping& d) {
  double r = field(c.self(), d.rate);
  require_probability(r, d.rate, [&] { return kv::sformat("{} = {}", d.rate, d.rule); });
  py::list out;
  out.append(complex2(1, 0, 0, np_sqrt(1 - r)));
  Complex k1[4] = {};
  k1[d.k1_entry] = np_sqrt(r);
  out.append(matrix(2, k1, true));
  return out;
}

void amplitude_init(kv::Call& c) { damping_init(c, kAmplitude); }
py::object amplitude_kraus(kv::Call& c) { return damping_kraus(c, kAmplitude); }
void phase_init(kv::Call& c) { damping_init(c, kPhase); }
py::object phase_kraus(kv::Call& c) { return damping_kraus(c, kPhase); }

void define_DampingNoise(kv::Module& mod) {
  channel(mod, "AmplitudeDampingNoise",
          "Energy relaxation (T1): decay from 1 to 0 with gamma = 1 - exp(-gate_time / t1_time), refused "
          "outside [0, 1].")
      .def("__init__(self, parameters)", amplitude_init)
      .def("get_kraus_operators(self, gate_type)", amplitude_kraus, "K0 = [[1, 0], [0, sqrt(1-gamma)]], "
                                                                    "K1 = [[0, sqrt(gamma)], [0, 0]].")
      .def("apply_to_circuit(self, circuit)", apply_to_circuit)
      .build();
  channel(mod, "PhaseDampingNoise",
          "Dephasing (T2): lambda = 1 - exp(-gate_time / t2_time), refused outside [0, 1].")
      .def("__init__(self, parameters)", phase_init)
      .def("get_kraus_operators(self, gate_type)", phase_kraus, "K0 = [[1, 0], [0, sqrt(1-lambda)]], "
                                                                "K1 = [[0, 0], [0, sqrt(lambda)]].")
      .def("apply_to_circuit(self, circuit)", apply_to_circuit)
      .build();
}

// ---------------------------------------------------------------- ThermalRelaxationNoise

constexpr const char* kThermalNeeds = "ThermalRelaxation requires t1_time, t2_time, and gate_time";
constexpr const char* kTimesZero = "t1_time and t2_time cannot be zero";
constexpr const char* kClampLine = "T2 ({}\u00b5s) > 2*T1 ({}\u00b5s) violates physical constraint, clamping T2";
constexpr const char* kThermalLine = "Thermal relaxation: T1={}\u00b5s, T2={}\u00b5s, p_excited={:.6f}";

constexpr const char* kNegativeRate = "{} is {}: {} must be a number >= 0";
// how a refused figure came: "<what> of <the channel's figures>"
constexpr const char* kOfFigures = "{} of {}";
constexpr const char* kTooLongFor = "{} of {} (a gate too long for T1 and T2)";

constexpr double kHBar = 1.054571817e-34;   // J s
constexpr double kBoltzmann = 1.380649e-23;  // J / K
constexpr double kQubitFrequency = 5e9;      // Hz

// Thermal population of the excited state at the record's temperature.
double excited_population(py::handle temperature) {
  if (temperature.is_none() || is_zero(temperature)) return 0.0;
  const double energy = 2 * kHBar * std::numbers::pi * kQubitFrequency;
  return 1 / (1 + np_exp(energy / (kBoltzmann * figure(temperature, "temperature"))));
}

// The probabilities the four operators are made of: decay, excitation and dephasing, and the
// weight left to K0's second entry, each refused outside [0, 1]; `figures` says where they came from.
struct ThermalWeights {
  double reset, excited, dephase;
};

template <class Figures>
ThermalWeights thermal_weights(double gamma_t1, double p_excited, double gamma_phi, const Figures& figures) {
  ThermalWeights w{1 - np_exp(-gamma_t1), p_excited, 1 - np_exp(-gamma_phi)};
  require_probability(w.reset, "p_reset", [&] { return kv::sformat(kOfFigures, "p_reset = 1 - exp(-gamma_t1)", figures()); });
  require_probability(w.excited, "p_excited", [&] { return kv::sformat(kOfFigures, "the excited population", figures()); });
  require_probability(w.dephase, "p_dephase", [&] { return kv::sformat(kOfFigures, "p_dephase = 1 - exp(-gamma_phi)", figures()); });
  require_probability(1 - w.reset * (1 - w.excited) - w.dephase, "1 - p_reset * (1 - p_excited) - p_dephase", [&] {
    return kv::sformat(kTooLongFor, "the weight of neither decay nor dephasing", figures());
  });
  return w;
}

void thermal_init(kv::Call& c) {
  py::handle self = c.self();
  base_init(c);
  py::object params = params_of(self);
  py::object t1 = params.attr("t1_time"), t2 = params.attr("t2_time"), gate_time = params.attr("gate_time");
  if (t1.is_none() || t2.is_none() || gate_time.is_none()) kv::value_error(kThermalNeeds);
  // read as numbers before any arithmetic: 2 * "50" would be a text
  double g = figure(gate_time, "gate_time"), t1_value = figure(t1, "t1_time");
  figure(t2, "t2_time");
  if (is_zero(t1) || is_zero(t2)) kv::value_error(kTimesZero);
  py::object twice_t1 = py::int_(2) * t1;
  const bool clamp = kv::compare(t2, twice_t1, Py_GT);
  py::object given_t2 = t2;
  if (clamp) t2 = twice_t1;
  double p_excited = excited_population(params.attr("temperature"));
  double gamma_t1 = g / t1_value, gamma_t2 = g / figure(t2, "t2_time");
  // checked before the caller's record is clamped: a refused channel leaves it as it was
  auto figures = [&] {
    return kv::sformat("gate_time {}, t1_time {}, t2_time {} and temperature {}", gate_time, t1, t2,
                       params.attr("temperature"));
  };
  if (!(gamma_t2 >= 0))  // a NaN here would vanish into gamma_phi's max
    kv::value_error(kv::sformat(kNegativeRate, "gamma_t2", gamma_t2, kv::sformat(kOfFigures, "gate_time / t2_time", figures())));
  thermal_weights(gamma_t1, p_excited, std::max(0.0, gamma_t2 - gamma_t1 / 2), figures);
  if (clamp) {
    logger.warning(kv::sformat(kClampLine, given_t2, twice_t1));
    params.attr("t2_time") = twice_t1;  // the caller's record
  }
  self.attr("p_excited") = py::float_(p_excited);
  self.attr("gamma_t1") = py::float_(gamma_t1);
  self.attr("gamma_t2") = py::float_(gamma_t2);
  self.attr("gamma_phi") = py::float_(std::max(0.0, gamma_t2 - gamma_t1 / 2));
  if (logger.debugging()) logger.debug(kv::sformat(kThermalLine, t1, t2, p_excited));
}

// K1 to K3 as stated (decay, excitation, dephasing); K0 completes them to a channel.
py::object thermal_kraus(kv::Call& c) {
  py::handle self = c.self();
  double gamma_t1 = field(self, "gamma_t1"), p_excited = field(self, "p_excited"), gamma_phi = field(self, "gamma_phi");
  ThermalWeights w = thermal_weights(gamma_t1, p_excited, gamma_phi, [&] {
    return kv::sformat("gamma_t1 {}, p_excited {} and gamma_phi {}", gamma_t1, p_excited, gamma_phi);
  });
  double p_reset = w.reset, p_dephase = w.dephase;
  py::list out;
  out.append(complex2(np_sqrt(1 - p_reset * p_excited), 0, 0, np_sqrt(1 - p_reset * (1 - p_excited) - p_dephase)));
  out.append(complex2(0, np_sqrt(p_reset * (1 - p_excited)), 0, 0));
  out.append(complex2(0, 0, np_sqrt(p_reset * p_excited), 0));
  out.append(complex2(0, 0, 0, np_sqrt(p_dephase)));
  return out;
}

void define_ThermalRelaxationNoise(kv::Module& mod) {
  thermal_cls =
      channel(mod, "ThermalRelaxationNoise",
              "T1 decay, thermal excitation at the device temperature (a 5 GHz qubit) and pure dephasing. "
              "T2 above 2*T1 is clamped to 2*T1 in the given record. Figures whose decay, excitation or "
              "dephasing fall outside [0, 1], or that leave no-event weight below 0 (a gate too long for T1 and "
              "T2), are refused, and the record is then left as it was.")
          .def("__init__(self, parameters)", thermal_init)
          .def("get_kraus_operators(self, gate_type)", thermal_kraus,
               "K0 (no event), K1 (decay 1 -> 0), K2 (excitation 0 -> 1), K3 (dephasing); their K^dagger K "
               "sum to the identity.")
          .def("apply_to_circuit(self, circuit)", apply_to_circuit)
          .build();
}

// ---------------------------------------------------------------- ReadoutErrorNoise

constexpr const char* kReadoutRule = "the probability that a measured bit is flipped";

void readout_init(kv::Call& c) {
  py::handle self = c.self();
  base_init(c);
  py::object params = params_of(self);
  if (params.attr("readout_error").is_none()) params.attr("readout_error") = py::float_(0.01);
  py::object rate = params.attr("readout_error");
  require_probability(rate, "readout_error", kReadoutRule);
  self.attr("p0") = rate;
  self.attr("p1") = rate;
}

py::object readout_kraus(kv::Call&) {
  py::list out;
  out.append(complex2(1, 0, 0, 1));
  return out;
}

py::object confusion_matrix(kv::Call& c) {
  double p0 = field(c.self(), "p0"), p1 = field(c.self(), "p1");
  require_probability(p0, "p0", kReadoutRule);
  require_probability(p1, "p1", kReadoutRule);
  const Complex e[] = {1 - p0, p0, p1, 1 - p1};
  return matrix(2, e, false);
}

py::object readout_apply(kv::Call& c) {
  py::handle self = c.self();
  py::object out = annotated_copy(self, c["circuit"]);
  out.attr("_metadata")["readout_confusion"] = kv::call_method(kv::call_method(self, s_get_confusion_matrix), s_tolist);
  return out;
}

void define_ReadoutErrorNoise(kv::Module& mod) {
  readout_cls = channel(mod, "ReadoutErrorNoise",
                        "Readout bit flips with probability readout_error (0.01, written into the record, "
                        "when it has none), refused outside [0, 1]. Not a Kraus channel: its operator is the identity.")
                    .def("__init__(self, parameters)", readout_init)
                    .def("get_kraus_operators(self, gate_type)", readout_kraus, "The identity alone.")
                    .def("get_confusion_matrix(self)", confusion_matrix,
                         "[[1-p0, p0], [p1, 1-p1]]: row the prepared state, column the measured one.")
                    .def("apply_to_circuit(self, circuit)", readout_apply,
                         "Also writes the confusion matrix under \"readout_confusion\".")
                    .build();
}

// ---------------------------------------------------------------- CompositeNoiseModel

constexpr const char* kNeedsMember = "CompositeNoiseModel requires at least one noise model";

py::object members(py::handle self) { return self.attr("clemwick"); }

void composite_init(kv::Call& c) {
  py::handle self = c.self();
  py::list list = c["clemwick"];
  if (list.empty()) kv::value_error(kNeedsMember);
  py::setattr(self, s_parameters, py::getattr(list[0], s_parameters));
  self.attr("clemwick") = list;
}

// Products Kn . Kp of every same-shaped pair, the later member's operator outermost.
py::list compose(py::handle later, py::handle running) {
  py::list out;
  py::list earlier = py::reinterpret_borrow<py::list>(running);
  for (py::handle kn_h : later) {
    py::object kn = py::reinterpret_borrow<py::object>(kn_h);
    py::object kn_shape = py::getattr(kn, s_shape);
    for (size_t i = 0; i < py::len(earlier); ++i) {
      py::object kp = earlier[i];
      if (kv::equal(kn_shape, py::getattr(kp, s_shape))) out.append(kv::matmul(kn, kp));
    }
  }
  return out;
}

py::object composite_kraus(kv::Call& c) {
  py::object list = members(c.self());
  py::object kind = c["gate_type"];
  py::object running = kv::call_method(list[py::int_(0)], s_get_kraus_operators, kind);
  for (size_t m = 1; m < py::len(list); ++m) {
    py::object member = list[py::int_(m)];
    // plain new lists of both, which py::list would not make of a list or its subclass
    py::object ops = kv::list_of(kv::call_method(member, s_get_kraus_operators, kind));
    py::list product = compose(ops, kv::list_of(running));
    if (!product.empty()) running = product;
  }
  return kv::check_return(running, kv::Kind::List);
}

py::object composite_apply(kv::Call& c) {
  py::object list = members(c.self());
  py::object circuit = c["circuit"];
  for (size_t m = 0; m < py::len(list); ++m) circuit = kv::call_method(list[py::int_(m)], s_apply_to_circuit, circuit);
  return circuit;
}

py::object composite_to_dict(kv::Call& c) {
  py::object list = members(c.self());
  py::list forms;
  for (size_t m = 0; m < py::len(list); ++m) forms.append(kv::call_method(list[py::int_(m)], s_to_dict));
  py::dict out;
  out["type"] = py::str("CompositeNoiseModel");
  out["clemwick"] = forms;
  return out;
}

void define_CompositeNoiseModel(kv::Module& mod) {
  composite_cls =
      channel(mod, "CompositeNoiseModel",
              "Several noise models applied one after another. Kraus operators are composed pairwise "
              "(later model on the left); pairs of unequal size are skipped.")
          .def("__init__(self, clemwick: list)", composite_init)
          .def("get_kraus_operators(self, gate_type)", composite_kraus,
               "The products L.E of every later operator L with every earlier one E of the same size.")
          .def("apply_to_circuit(self, circuit)", composite_apply,
               "Each member's apply_to_circuit in turn; the result carries the last member's annotations.")
          .def("to_dict(self)", composite_to_dict, "{\"type\": \"CompositeNoiseModel\", \"clemwick\": [...]}.")
          .build();
}

// ---------------------------------------------------------------- create_device_noise_model

struct Preset {
  const char* name;
  double error_rate;
  long t1, t2;
  double gate_time;
  bool integer_gate_time;
  double temperature, readout_error;
};

constexpr Preset kPresets[] = {
    {"ibm_generic", 0.001, 100, 75, 0.05, false, 0.015, 0.02},
    {"ionq", 0.0001, 10000, 1000, 10, true, 0.0, 0.005},
    {"rigetti", 0.002, 30, 20, 0.04, false, 0.015, 0.03},
    {"google", 0.0015, 80, 60, 0.025, false, 0.02, 0.015},
    {"generic", 0.005, 50, 40, 0.1, false, 0.015, 0.05},
};

py::object preset_record(const Preset& p) {
  py::object gate_time = p.integer_gate_time ? py::object(py::int_(static_cast<long>(p.gate_time)))
                                             : py::object(py::float_(p.gate_time));
  return noise_parameters(p.error_rate, py::int_(p.t1), py::int_(p.t2), gate_time, p.temperature, p.readout_error);
}

constexpr const char* kCreatedLine = "Created {} noise model: {}";

py::object create_device_noise_model(kv::Call& c) {
  py::object name = c["device_name"];
  py::object params = c["custom_params"];
  if (!kv::is_true(params)) {
    py::dict presets;
    for (const Preset& p : kPresets) presets[p.name] = preset_record(p);
    py::object chosen = kv::get_or(presets, name);
    params = chosen ? chosen : presets["generic"];
  }
  py::list chain;
  chain.append(thermal_cls(params));
  chain.append(depolarizing_cls(params));
  chain.append(readout_cls(params));
  logger.info(kv::sformat(kCreatedLine, name, params));
  return composite_cls(chain);
}

void define_create_device_noise_model(kv::Module& mod) {
  mod.def("create_device_noise_model(device_name: str = 'generic', custom_params=None)", create_device_noise_model,
          "A composite of thermal relaxation, depolarizing and readout noise, from custom_params when given, "
          "else from the figures of ibm_generic, ionq, rigetti, google or generic (the default, and the "
          "choice for any other name).");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Noise channels as Kraus operators (depolarizing, amplitude and phase damping, thermal relaxation, "
          "readout error), composite device models and device presets. Channels annotate circuits; they "
          "change no gates.");
  logger = mod.logger();
  py::handle numpy = kv::numpy();
  numpy_exp = numpy.attr("exp");
  numpy_sqrt = numpy.attr("sqrt");
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  py::object gate_type = kv::import_from("korvid.core", "GateType");
  py::list two_qubit;
  for (unsigned k = 0; k < engine::kNamedKindCount; ++k) {
    const engine::GateInfo& info = engine::InfoOf(static_cast<engine::GateKind>(k));
    if (info.num_qubits == 2 && info.max_params == 0) kv::append(two_qubit, gate_type.attr(kv::text(info.name)));
  }
  two_qubit_kinds = py::tuple(two_qubit);
  define_NoiseParameters(mod);
  define_NoiseModel(mod);
  define_DepolarizingNoise(mod);
  define_DampingNoise(mod);
  define_ThermalRelaxationNoise(mod);
  define_ReadoutErrorNoise(mod);
  define_CompositeNoiseModel(mod);
  define_create_device_noise_model(mod);
}
