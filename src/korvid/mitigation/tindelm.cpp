// korvid.mitigation.tindelm: zero-noise extrapolation. Circuits are folded gate by gate
// (G, then pairs of its inverse and G) to amplify their noise, run through the caller's
// executor, and the measured values extrapolated back to zero noise.
#include <cmath>
#include <string>
#include <vector>

#include "korvid/mitigation/common/circuits.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;
namespace mitigation = korvid::mitigation;
using mitigation::gate_record;
using mitigation::load_circuit_model;
using mitigation::model;
using mitigation::s_controls;
using mitigation::s_gate_type;
using mitigation::s_gates;
using mitigation::s_n_qubits;
using mitigation::s_parameters;
using mitigation::s_targets;

// Measures a circuit's expectation value at several amplified noise levels and estimates the value
// at zero noise. The extrapolator's constructor settles the method and a sorted, duplicate-free
// factor list; mitigate then folds the circuit for each factor, runs the executor, merges runs
// that reached the same level and hands the points to extrapolate, which picks one of four fits.
// Steps that a derived class may replace are called through the Python object, and the C++
// shortcuts apply where the class's own method is still in place. The Python objects kept here are
// filled when the module loads, and the code below relies on that having happened.
kv::Kept numpy_array, numpy_polyfit, numpy_polyval, numpy_sum, numpy_mean, numpy_exp;
kv::Kept curve_fit, mapping_abc;
// These tables hold addresses, not values, so they can be built before load_circuit_model has
// filled the model; the kinds are read when a gate is compared.
const kv::Kept* const self_inverse[] = {&model.H, &model.X, &model.Y, &model.Z, &model.CNOT, &model.CZ, &model.SWAP};
const kv::Kept* const rotations[] = {&model.RX, &model.RY, &model.RZ};
kv::Kept method_enum, method_members[4];  // LINEAR, POLYNOMIAL, EXPONENTIAL, RICHARDSON
kv::Kept zne_result_cls, extrapolator_cls;
kv::Kept inverse_fn, amplify_fn;  // the class's own _get_inverse_gate and amplify_noise
kv::Kept exp_func;
kv::Logger logger;

kv::Name s_noise_factors{"noise_factors"};
kv::Name s_extrapolation_method{"extrapolation_method"};
kv::Name s_polynomial_degree{"polynomial_degree"};
kv::Name s_angle{"angle"};
kv::Name s_value{"value"};
kv::Name s_get_inverse_gate{"_get_inverse_gate"};
kv::Name s_amplify_noise{"amplify_noise"};
kv::Name s_extrapolate{"extrapolate"};
kv::Name s_linear{"_linear_extrapolation"};
kv::Name s_polynomial{"_polynomial_extrapolation"};
kv::Name s_exponential{"_exponential_extrapolation"};
kv::Name s_richardson{"_richardson_extrapolation"};
// The names pair by position with the arguments of the gate_record call in inverse_gate, so the
// two orders must change together.
kv::Keywords kw_gate{"gate_type", "targets", "controls", "parameters"};
kv::Keywords kw_fit{"p0", "maxfev"};
// Same order as the arguments create_zne_mitigator passes.
kv::Keywords kw_extrapolator{"noise_factors", "extrapolation_method", "polynomial_degree"};

// ---------------------------------------------------------------- ExtrapolationMethod

constexpr std::pair<const char*, const char*> kMethods[] = {
    {"LINEAR", "linear"}, {"POLYNOMIAL", "polynomial"}, {"EXPONENTIAL", "exponential"}, {"RICHARDSON", "richardson"}};

void define_ExtrapolationMethod(kv::Module& mod) {
  kv::ClassDef cls = mod.text_enum("ExtrapolationMethod");
  cls.doc("Methods for extrapolating to zero noise.");
  for (auto [name, value] : kMethods) cls.member(name, value);
  method_enum = cls.build();
  // Members are stored in the order of kMethods: index 0 is the linear default, and extrapolate
  // pairs each index with a fitting step. Reordering kMethods without its table of steps would run
  // the wrong fit.
  for (size_t i = 0; i < 4; ++i) method_members[i] = method_enum.attr(kMethods[i].first);
}

// ---------------------------------------------------------------- ZNEResult

void define_ZNEResult(kv::Module& mod) {
  // zne_mitigate fills this record by position, so the field order is part of its contract.
  zne_result_cls = mod.record("ZNEResult")
                       .doc("Result from zero-noise extrapolation.")
                       .field("mitigated_value", "float")
                       .field("raw_values", "List[float]")
                       .field("noise_factors", "List[float]")
                       .field("extrapolation_method", "str")
                       .field("fit_quality", "float")
                       .field("metadata", "Dict[str, Any]")
                       .build();
}

// ---------------------------------------------------------------- construction

constexpr const char* kFactorBelowOne = "All noise factors must be >= 1.0";
constexpr const char* kFactorsName = "noise_factors";
constexpr const char* kFactorsRule = "noise factors";
constexpr const char* kAddingBaseline = "Adding baseline noise factor 1.0";
constexpr const char* kUnknownMethod =
    "Unknown extrapolation method: {}; expected one of linear, polynomial, exponential, richardson";

// A member, or the member a text names: an unknown name is refused here, not after the executor
// has run every folded circuit.
py::object extrapolation_method(py::handle method) {
  if (py::isinstance(method, method_enum)) return py::reinterpret_borrow<py::object>(method);
  if (!py::isinstance<py::str>(method))
    kv::raise_argument_type("extrapolation_method", "ExtrapolationMethod or str", method);
  // The lookup goes by value text, so "linear" is found while the member name "LINEAR" is refused.
  py::object member = kv::get_or(method_enum.attr("_value2member_map_"), method);
  if (!member) kv::value_error(kv::sformat(kUnknownMethod, method));
  return member;
}

// Resolves the method first, then stores the factors as given, checks them and finally replaces
// them with a cleaned list. After a successful return noise_factors is ascending, free of
// duplicates, finite and starts at a value equal to 1.0, which zne_mitigate relies on when it
// reports the first run as the raw value.
void extrapolator_init(kv::Call& c) {
  py::handle self = c.self();
  py::object method = extrapolation_method(c["extrapolation_method"]);
  py::object given = c["noise_factors"];
  py::list factors;
  // None and an empty list both select the default factors 1, 2 and 3.
  if (!given.is_none() && py::len(given) != 0) {
    factors = py::reinterpret_borrow<py::list>(given);
  } else {
    for (double f : {1.0, 2.0, 3.0}) factors.append(py::float_(f));
  }
  py::setattr(self, s_noise_factors, factors);
  py::setattr(self, s_extrapolation_method, method);
  py::setattr(self, s_polynomial_degree, c["polynomial_degree"]);
  py::float_ one(1.0);
  bool has_baseline = false;
  // first, so a NaN (which no comparison passes) is named rather than called below 1.0, and an
  // infinite factor, which would fold no circuit, is refused
  kv::refuse_non_finite(factors, kFactorsName, kFactorsRule);
  // The length is read again on each turn because a comparison may run host code that changes the
  // list.
  for (size_t i = 0; i < py::len(factors); ++i) {
    py::object f = factors[i];  // held: its comparison may run host code
    if (!kv::compare(f, one, Py_GE)) kv::value_error(kFactorBelowOne);
  }
  for (size_t i = 0; i < py::len(factors) && !has_baseline; ++i) has_baseline = kv::equal(py::object(factors[i]), one);
  py::list current = factors;
  if (!has_baseline) {
    logger.warning(kAddingBaseline);
    // The baseline goes into a fresh list, so the caller's list does not gain an element.
    current = py::list();
    current.append(one);
    for (size_t i = 0; i < py::len(factors); ++i) current.append(factors[i]);
  }
  // distinct by equality (the first of equal values stays), ascending: a new list
  py::object distinct = kv::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)).attr("fromkeys")(current);
  // For example [3, 2, 3] gains the baseline as [1.0, 3, 2, 3], loses the repeat as [1.0, 3, 2]
  // and is sorted to [1.0, 2, 3]. Sorting the new list leaves the order of the caller's list
  // alone.
  py::setattr(self, s_noise_factors, py::list(distinct));
  py::getattr(self, s_noise_factors).attr("sort")();
}

// ---------------------------------------------------------------- folding

constexpr const char* kCannotFold = "Cannot fold gate {}, skipping";
constexpr const char* kTooSmall = "Noise factor {} too small, using factor 1.0";

// Identity is tried first because it needs no host call; equality then accepts a kind that is
// another object but compares equal.
bool is_kind(py::handle kind, const kv::Kept& member) { return kind.ptr() == member.ptr() || kv::equal(kind, member); }

// The inverse of a gate record: itself for self-inverse kinds, a new record with the negated
// angle for rotations, nothing (an empty object) for kinds that are not folded.
py::object inverse_gate(py::handle gate) {
  py::object kind = py::getattr(gate, s_gate_type);
  for (const kv::Kept* k : self_inverse)
    if (is_kind(kind, *k)) return py::reinterpret_borrow<py::object>(gate);
  for (const kv::Kept* k : rotations) {
    if (!is_kind(kind, *k)) continue;
    py::object params = py::getattr(gate, s_parameters);
    py::object inverse_params = py::none();
    // A rotation with None or empty parameters gets an inverse whose parameters are None. One
    // whose parameters lack an angle is treated as a rotation by 0.
    if (!params.is_none() && kv::is_true(params)) {
      py::object angle = kv::get_or(params, s_angle);
      py::dict p;
      p[s_angle] = -(angle ? angle : py::object(py::float_(0.0)));
      inverse_params = p;
    }
    return kv::call(gate_record, kw_gate, kind, py::getattr(gate, s_targets), py::getattr(gate, s_controls),
                    inverse_params);
  }
  // The level is tested before the message is formatted, since this point is reached once per fold
  // for every gate that cannot be folded.
  if (logger.debugging()) logger.debug(kv::sformat(kCannotFold, kind));
  return {};
}

// The Python face of inverse_gate: the empty object that means "not folded" in C++ becomes None,
// and amplify_noise accepts either form.
py::object get_inverse_gate(kv::Call& c) {
  py::object inverse = inverse_gate(c["gate"]);
  return inverse ? inverse : py::object(py::none());
}

// Folds of a factor: the integer part of (factor - 1) / 2, with the host's refusal of NaN and infinity.
long long folds_of(double factor) {
  // The conversion truncates: 2.0 gives 0.5 and so 0 folds, 3.5 gives 1.25 and so 1, 5.0 gives 2.
  py::object n = kv::int_of(py::float_((factor - 1) * 0.5));
  return kv::as_i64(n);
}

// Builds a new circuit in which each foldable gate G is followed by n pairs of its inverse and G,
// which leaves the ideal action unchanged while the gate count grows to 1 + 2n. With one fold,
// RX(0.3) becomes RX(0.3), RX(-0.3), RX(0.3). The input circuit is not modified, but it is itself
// the return value when nothing is to be folded.
py::object amplify_noise(kv::Call& c) {
  py::handle self = c.self();
  py::object circuit = c["circuit"];
  double factor = kv::as_f64(c["noise_factor"]);
  if (factor == 1.0) return circuit;
  long long folds = folds_of(factor);
  // Any factor below 3.0 ends here, because one fold already triples a gate. achieved_level
  // applies the same rule and must stay in step with it.
  if (folds < 1) {
    logger.warning(kv::sformat(kTooSmall, c["noise_factor"]));
    return circuit;
  }
  py::object folded = circuit_calls::new_circuit(py::getattr(circuit, s_n_qubits));
  py::object out = py::getattr(folded, s_gates);
  // When the class's own inverse method is in place, the C++ function is called directly; a
  // replacement in a derived class is called through Python.
  bool native = kv::own_method(self, s_get_inverse_gate, inverse_fn);
  // a snapshot (py::list would keep the list itself): a derived class's inverse lookup may run host code
  py::object gates = kv::list_of(py::getattr(circuit, s_gates));
  kv::CollectorPause pause;  // many records, no cycles among them
  for (size_t i = 0; i < py::len(gates); ++i) {
    py::object gate = py::reinterpret_borrow<py::list>(gates)[i];
    kv::append(out, gate);
    for (long long k = 0; k < folds; ++k) {
      py::object inverse = native ? inverse_gate(gate) : kv::call_method(self, s_get_inverse_gate, gate);
      // A gate without an inverse stays in the circuit once, so its noise is not amplified and a
      // circuit made of such gates alone keeps its gates at every factor.
      if (!inverse || inverse.is_none()) continue;
      // The inverse must come before the repeated gate: each pair then cancels and the sequence
      // still ends in G.
      kv::append(out, inverse);
      kv::append(out, gate);
    }
  }
  return folded;
}

// ---------------------------------------------------------------- extrapolation

constexpr const char* kExponentialFailed = "Exponential fit failed: {}, falling back to linear";

// 1 - SS_res / SS_tot of a fitted curve, or 0.0 when every value is the same.
double fit_quality(py::handle y, py::handle fitted) {
  py::int_ two(2);
  double ss_res = kv::as_f64(numpy_sum(kv::power(y - fitted, two)));
  double ss_tot = kv::as_f64(numpy_sum(kv::power(y - numpy_mean(y), two)));
  // With y = (1, 2, 3) and fitted values (1, 2, 2), the residual sum is 1 and the total sum is 2,
  // so the quality is 0.5. Equal values make the total 0, and the test avoids that division.
  return ss_tot > 0 ? 1 - ss_res / ss_tot : 0.0;
}

py::tuple value_and_quality(double value, double quality) { return py::make_tuple(value, quality); }

// numpy's least-squares polynomial of `degree`: (its coefficient `which`, quality).
py::tuple polynomial(py::handle x, py::handle y, py::handle degree, int which) {
  // numpy.polyfit returns the highest power first, so the constant term, which is the polynomial's
  // value at zero noise, comes last.
  py::object coefficients = numpy_polyfit(x, y, degree);
  double quality = fit_quality(y, numpy_polyval(coefficients, x));
  return value_and_quality(kv::as_f64(coefficients[py::int_(which)]), quality);
}

// A line has two coefficients, slope and intercept, and index 1 is the intercept.
py::object linear_extrapolation(kv::Call& c) { return polynomial(c["x"], c["y"], py::int_(1), 1); }

py::object polynomial_extrapolation(kv::Call& c) {
  // Index -1 picks the constant term whatever the configured degree is.
  return polynomial(c["x"], c["y"], py::getattr(c.self(), s_polynomial_degree), -1);
}

// The body of exp_func, which curve_fit calls repeatedly with trial parameters; x may be a whole
// array, since numpy's exp works element by element.
py::object exp_model(kv::Call& c) {
  py::object decay = numpy_exp(-c["b"] * c["x"]);
  return c["a"] * decay + c["c"];
}

py::object exponential_extrapolation(kv::Call& c) {
  py::object x = c["x"], y = c["y"];
  try {
    py::object last = y[py::int_(-1)];
    py::list p0;
    // The starting guess takes the last value as the plateau and the drop from first to last as
    // the amplitude. For y = (0.9, 0.7, 0.6) it is (0.3, 0.5, 0.6), a curve that passes through
    // 0.9 at x = 0.
    p0.append(py::object(y[py::int_(0)]) - last);
    p0.append(py::float_(0.5));
    p0.append(last);
    py::object fitted = curve_fit(exp_func, x, y, py::arg("p0") = p0, py::arg("maxfev") = 10000);
    std::vector<py::object> abc = kv::unpack(fitted[py::int_(0)], 3);
    double quality = fit_quality(y, kv::call(exp_func, x, abc[0], abc[1], abc[2]));
    // At x = 0 the exponential is 1, so the value at zero noise is a + c.
    return value_and_quality(kv::as_f64(abc[0] + abc[2]), quality);
  } catch (py::error_already_set& e) {
    // Ordinary Python errors, such as curve_fit's RuntimeError when it does not converge, lead to
    // the linear fit; other exceptions pass on to the caller.
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kExponentialFailed, kv::error_text(e)));
  }
  // Called through the object so that a derived class's linear fit also serves as the fallback.
  return kv::call_method(c.self(), s_linear, x, y);
}

constexpr const char* kLengthsDiffer =
    "Richardson extrapolation needs as many measured values as noise factors, got {} factors and {} values";
constexpr const char* kNoFactors = "Richardson extrapolation needs at least one noise factor, got none";
constexpr const char* kRepeatedFactor =
    "Richardson extrapolation needs distinct noise factors, got {} more than once";

// Evaluates at zero the one polynomial that passes through all the points. Inputs are converted to
// float64 and checked before the table is built, so its divisions see distinct factors. Unlike the
// least-squares fits there is no residual to judge by, so the quality comes from how much the last
// point moved the result.
py::object richardson_extrapolation(kv::Call& c) {
  py::object xs = kv::asarray(c["x"], "float64");
  py::object ys = kv::asarray(c["y"], "float64");
  std::vector<double> x, y;
  for (py::handle v : xs) x.push_back(kv::as_f64(v));
  for (py::handle v : ys) y.push_back(kv::as_f64(v));
  const size_t n = x.size();
  if (y.size() != n) kv::value_error(kv::sformat(kLengthsDiffer, n, y.size()));
  if (n == 0) kv::value_error(kNoFactors);
  // a repeated factor divides by zero in the scheme below: an infinite or NaN value, not an error
  for (size_t i = 1; i < n; ++i)
    for (size_t j = 0; j < i; ++j)
      if (x[i] == x[j]) kv::value_error(kv::sformat(kRepeatedFactor, py::float_(x[i])));
  // One point gives a constant, whose value at zero is the measurement itself.
  if (n == 1) return value_and_quality(y[0], 1.0);
  // Neville's scheme at zero: T[i][j] (row-major) is the value at 0 of the polynomial through the
  // points i .. i + j, so T[0][n - 1] is that of the polynomial through them all, for any distinct
  // factors (on a geometric sequence it is the classic Richardson tableau).
  std::vector<double> T(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) T[i * n] = y[i];
  // Each column needs the one before it, so j is the outer loop. For x = (1, 2, 3) and y = (0.9,
  // 0.8, 0.6), column 1 is 1.0 and 1.2, and the last entry is (3 * 1.0 - 1 * 1.2) / 2 = 0.9.
  for (size_t j = 1; j < n; ++j) {
    for (size_t i = 0; i + j < n; ++i) {
      const double low = x[i], high = x[i + j];
      T[i * n + j] = (high * T[i * n + j - 1] - low * T[(i + 1) * n + j - 1]) / (high - low);
    }
  }
  double value = T[n - 1];
  // Two points keep this fixed quality; the estimate below needs at least three.
  double quality = 0.8;
  if (n > 2) {
    // Compares the result with the one that leaves out the last point. In the example above that
    // is |0.9 - 1.0| / 0.9, about 0.11, for a quality near 0.89. The small term keeps the division
    // defined when the result is 0, and the maximum stops a large change from giving a negative
    // quality.
    double error = std::fabs(T[n - 1] - T[n - 2]) / (std::fabs(T[n - 1]) + 1e-10);
    quality = std::max(0.0, 1.0 - error);
  }
  return value_and_quality(value, quality);
}

// Checks both lists, turns them into arrays and passes them to the step for the configured method.
// The step is looked up on the object, so a derived class can replace a single fit.
py::object extrapolate(kv::Call& c) {
  py::handle self = c.self();
  // a NaN or infinity reaches every method as a NaN result, or LAPACK's complaint
  kv::refuse_non_finite(c["noise_factors"], kFactorsName, kFactorsRule);
  kv::refuse_non_finite(c["measured_values"], "measured_values", "measured values");
  py::object x = numpy_array(c["noise_factors"]);
  py::object y = numpy_array(c["measured_values"]);
  py::object method = py::getattr(self, s_extrapolation_method);
  // Must follow the order of method_members, since one index selects from both.
  const kv::Name* steps[] = {&s_linear, &s_polynomial, &s_exponential, &s_richardson};
  for (size_t i = 0; i < 4; ++i)
    if (kv::equal(method, method_members[i])) return kv::call_method(self, *steps[i], x, y);
  // Reached when the attribute was set after construction to something that equals no member.
  kv::value_error(kv::sformat(kUnknownMethod, method));
}

// ---------------------------------------------------------------- mitigate

constexpr const char* kFactorLine = "Noise factor {}: value = {}";
constexpr const char* kOneLevel =
    "Every noise factor ran at noise level {}: nothing to extrapolate, the mitigated value is the runs' mean";
constexpr const char* kZneLine = "ZNE: raw={:.4f}, mitigated={:.4f}, improvement={:.4f}";
constexpr const char* kNonFiniteValue =
    "The executor returned {} at noise factor {}: measured values must be finite numbers";

// The noise level a factor's run was made at: folding reaches only odd whole factors 1 + 2n.
double achieved_level(py::handle factor) {
  // Follows amplify_noise's arithmetic: 2.5 gives level 1, 3.5 and 4 give 3, and 5 gives 5. If the
  // folding rule changes, this must change too, or values would be fitted at levels the runs did
  // not have.
  double f = kv::as_f64(factor);
  if (f == 1.0) return 1.0;
  long long folds = folds_of(f);
  return folds < 1 ? 1.0 : 1.0 + 2.0 * static_cast<double>(folds);
}

// Runs one folded circuit per factor, groups the values by the level reached, and extrapolates
// from one averaged point per level. With factors 1, 2, 3, 4 and values 0.90, 0.88, 0.70, 0.72 the
// points are (1, 0.89) and (3, 0.71), and the linear method gives 0.98. The result record still
// lists every raw value beside its factor, not the merged points.
py::object zne_mitigate(kv::Call& c) {
  py::handle self = c.self();
  py::object circuit = c["circuit"], executor = c["executor"], metadata = c["metadata"];
  if (!metadata.is_none() && !py::isinstance(metadata, mapping_abc)) kv::raise_argument_type("metadata", "Mapping", metadata);
  // read before the runs: a method that cannot be recorded must not cost them
  py::object method_text = py::getattr(py::getattr(self, s_extrapolation_method), s_value);
  py::object factors = py::getattr(self, s_noise_factors);
  // The level formula describes the class's own folding; it cannot be assumed for a replaced
  // amplify_noise.
  bool own_folding = kv::own_method(self, s_amplify_noise, amplify_fn);
  py::list raw_values;
  std::vector<double> levels;
  std::vector<std::vector<py::object>> at_level;
  // Iterating over a copy keeps the loop steady if the executor or a derived method changes the
  // factor list during the runs.
  py::object snapshot = kv::list_of(factors);
  for (py::handle f : snapshot) {
    py::object amplified = kv::call_method(self, s_amplify_noise, circuit, f);
    py::object value = kv::call(executor, amplified);
    // refused at once: the runs left would be spent on a NaN result
    if (!kv::is_finite_number(value)) kv::value_error(kv::sformat(kNonFiniteValue, value, f));
    raw_values.append(value);
    if (logger.debugging()) logger.debug(kv::sformat(kFactorLine, f, value));
    // fitted at the level the run reached (a derived folding is taken at its nominal factor);
    // runs that reached one level become one point, their mean
    double level = own_folding ? achieved_level(f) : kv::as_f64(f);
    // A linear search keeps levels in order of first appearance, with at_level[k] holding the
    // values for levels[k]. Exact comparison is enough because equal fold counts give identical
    // doubles.
    size_t k = 0;
    while (k < levels.size() && levels[k] != level) ++k;
    if (k == levels.size()) {
      levels.push_back(level);
      at_level.emplace_back();
    }
    at_level[k].push_back(value);
  }
  py::list fit_x, fit_y;
  for (size_t k = 0; k < levels.size(); ++k) {
    fit_x.append(py::float_(levels[k]));
    // The sum uses the host's own arithmetic on the returned values, starting from the first so
    // that no zero of another type is mixed in.
    py::object sum = at_level[k][0];
    for (size_t i = 1; i < at_level[k].size(); ++i) sum = sum + at_level[k][i];
    fit_y.append(at_level[k].size() == 1 ? sum : sum / py::int_(at_level[k].size()));

  }
  py::object mitigated, quality;
  if (levels.size() == 1) {
    // one point fixes no curve (a fit through it is rank-deficient and lands anywhere): the runs'
    // mean is all there is
    logger.warning(kv::sformat(kOneLevel, py::float_(levels[0])));
    mitigated = fit_y[0];
    quality = py::float_(0.0);
  } else {
    // The extrapolate method, or its replacement, must return exactly a pair of value and quality.
    std::vector<py::object> fit = kv::unpack(kv::call_method(self, s_extrapolate, fit_x, fit_y), 2);
    mitigated = fit[0], quality = fit[1];
  }
  // The factors are ascending from the baseline, so the first raw value belongs to the unfolded
  // circuit.
  py::object first = raw_values[0];
  double gap = std::fabs(kv::as_f64(mitigated) - kv::as_f64(first));
  logger.info(kv::sformat(kZneLine, first, mitigated, gap));
  // None and empty metadata both become a new dictionary.
  py::object kept = !metadata.is_none() && kv::is_true(metadata) ? metadata : py::object(py::dict());
  return zne_result_cls(mitigated, raw_values, factors, method_text, quality, kept);
}

void define_ZeroNoiseExtrapolator(kv::Module& mod) {
  // The default is an enum member, so define_ExtrapolationMethod must have run before this class
  // is defined.
  kv::Defaults defaults{{"linear", method_members[0]}};
  extrapolator_cls =
      mod.class_("ZeroNoiseExtrapolator")
          .doc("Zero-noise extrapolation by unitary folding. Each gate G becomes G followed by n pairs of its "
               "inverse and G for a noise factor of 1 + 2n; the executor (a callable taking a UnifiedCircuit "
               "and returning an expectation value) runs the circuit at each factor, and the values are "
               "extrapolated to zero noise. S, T, GPI, GPI2, MS, CCX and CSWAP are never folded. The method is "
               "an ExtrapolationMethod or its text (\"linear\", ...), kept as the member. Noise factors "
               "are finite numbers >= 1.0.")
          .def("__init__(self, noise_factors: list | None = None, extrapolation_method=$linear, "
               "polynomial_degree: int = 2)",
               extrapolator_init, {}, defaults)
          .def("amplify_noise(self, circuit, noise_factor: float)", amplify_noise,
               "The circuit folded (int((factor - 1) / 2) folds), or the circuit itself for fewer than one "
               "fold. The folded circuit holds the input's own gate records.")
          .def("_get_inverse_gate(self, gate)", get_inverse_gate,
               "The gate itself (H, X, Y, Z, CNOT, CZ, SWAP), a rotation with the negated angle, or None.")
          .def("extrapolate(self, noise_factors: list, measured_values: list)", extrapolate,
               "(value at zero noise, fit quality) by the configured method; a NaN or infinite factor or value "
               "is refused.")
          .def("_linear_extrapolation(self, x, y)", linear_extrapolation)
          .def("_polynomial_extrapolation(self, x, y)", polynomial_extrapolation)
          .def("_exponential_extrapolation(self, x, y)", exponential_extrapolation,
               "a * exp(-b x) + c fitted from p0 = (y[0] - y[-1], 0.5, y[-1]); the linear fit when that fails.")
          .def("_richardson_extrapolation(self, x, y)", richardson_extrapolation)
          .def("mitigate(self, circuit, executor, metadata=None)", zne_mitigate,
               "Runs the circuit at every noise factor and extrapolates. Factors that fold to the same "
               "level (2.0 runs the circuit unchanged; 3.5 and 4 fold once) are fitted at the level reached, "
               "their values averaged into one point; when all reach one level, that mean is the result "
               "(fit quality 0.0). An executor value that is NaN or infinite is refused when it returns.")
          .build();
  // Kept as reference points: kv::own_method compares an object's method with these to decide
  // between the C++ path and a Python call. They can be read once the class is built.
  inverse_fn = extrapolator_cls.attr("_get_inverse_gate");
  amplify_fn = extrapolator_cls.attr("amplify_noise");
}

// ---------------------------------------------------------------- create_zne_mitigator

constexpr const char* kUnknownName = "Unknown method '{}', using 'linear'";

// More lenient than the constructor: an unknown name gives a warning and the linear method, where
// the constructor would raise a ValueError. The name is resolved to a member here, so the
// constructor accepts it as it is.
py::object create_zne_mitigator(kv::Call& c) {
  py::object method = c["method"];
  py::object member = kv::get_or(method_enum.attr("_value2member_map_"), method);
  if (!member) {
    logger.warning(kv::sformat(kUnknownName, method));
    member = method_members[0];
  }
  return kv::call(extrapolator_cls, kw_extrapolator, c["noise_factors"], member, c["polynomial_degree"]);
}

}  // namespace

// Order matters here: the logger and the numpy, scipy and model objects come first, then the enum,
// whose members the extrapolator class uses as its default, and last the factory function that
// creates that class.
KV_MODULE(mod) {
  mod.doc("Zero-noise extrapolation: unitary folding of circuits and linear, polynomial, exponential or "
          "Richardson extrapolation of the values an executor measures at each noise factor.");
  logger = mod.logger();
  py::handle numpy = kv::numpy();
  numpy_array = numpy.attr("array");
  numpy_polyfit = numpy.attr("polyfit");
  numpy_polyval = numpy.attr("polyval");
  numpy_sum = numpy.attr("sum");
  numpy_mean = numpy.attr("mean");
  numpy_exp = numpy.attr("exp");
  curve_fit = kv::import_from("scipy.optimize", "curve_fit");
  mapping_abc = kv::import_from("collections.abc", "Mapping");
  load_circuit_model();
  // Wraps exp_model as a Python callable, because curve_fit needs a function it can call itself.
  exp_func = kv::function(kv::kModuleName, "exp_func(x, a, b, c)", exp_model, "a * exp(-b * x) + c, element-wise.");
  define_ExtrapolationMethod(mod);
  define_ZNEResult(mod);
  define_ZeroNoiseExtrapolator(mod);
  mod.def("create_zne_mitigator(noise_factors: list | None = None, method: str = 'linear', polynomial_degree: int = 2)",
          create_zne_mitigator, "A ZeroNoiseExtrapolator for a method named by its value text; 'linear' for any "
                                "other name, with a warning.");
}
