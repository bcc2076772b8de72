// korvid.ml.gradient_computer: gradients of a circuit-based loss by the parameter-shift rule gate by
// gate: circuits built near the parameters show which gate angles each parameter moves and by what
// factor, each such angle is shifted on its own and the shifts are weighted by those factors (the
// chain rule over the gates); the loss is differentiated through whatever the results hold (found
// and moved by ml/common/moving_parts.h), every shifted circuit run on the backend together. Also
// the result record of gradient estimates.
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/lowering.h"
#include "engine/shift_rule.h"
#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"
#include "korvid/ml/common/moving_parts.h"
#include "korvid/ml/common/vectors.h"

// Load-time imports: korvid.backends.brisgane (QuantumCircuit). On first use: korvid.core.ambrelith
// (UnifiedCircuit). The backend is reached through its execute_circuit alone.

namespace {

namespace moving = korvid::ml::moving;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept gradient_result;  // GradientResult
kv::Kept text_method;
kv::Kept interface_circuit;  // korvid.backends.brisgane.QuantumCircuit
kv::LazyModule ambrelith("korvid.core.ambrelith");

// ---------------------------------------------------------------- GradientResult

void define_GradientResult(kv::Module& mod) { gradient_result = korvid::ml::spsa::define_gradient_result(mod, "spsa"); }

// ---------------------------------------------------------------- QuantumGradientComputer

void computer_init(kv::Call& c) { c.self().attr("backend") = c["backend"]; }

constexpr const char* kPastAxis0 = "index {} is out of bounds for axis 0 with size {}";

// The frozen positions as a mask; an index counts from the end when negative, as numpy's does,
// and one outside the vector is numpy's IndexError.
std::vector<bool> frozen_mask(py::handle frozen_indices, Py_ssize_t n) {
  std::vector<bool> frozen(static_cast<size_t>(n), false);
  if (frozen_indices.is_none()) return frozen;
  for (py::handle item : kv::each(frozen_indices)) {
    py::object index = kv::index(item);
    long long i = index.cast<long long>();
    if (i < -n || i >= n)
      kv::index_error(kv::sformat(kPastAxis0, index, py::int_(n)));
    frozen[static_cast<size_t>(i < 0 ? i + n : i)] = true;
  }
  return frozen;
}

constexpr const char* kNotFinite = "parameters must be finite, got {} at index {}";

std::vector<double> parameter_values(py::handle parameters) {
  py::object array = kv::ascontiguousarray(parameters, "float64");
  kv::ArrayView view(array);
  const double* p = view.as<double>();
  std::vector<double> theta(p, p + view.size());
  for (size_t i = 0; i < theta.size(); ++i)
    if (!std::isfinite(theta[i])) kv::value_error(kv::sformat(kNotFinite, py::float_(theta[i]), py::int_(i)));
  return theta;
}

constexpr const char* kComputed = "Parameter-shift gradient computed: {} parameters ({} frozen), {} circuits, {}ms";

// ---------------------------------------------------------------- which angles each parameter moves

constexpr const char* kNotACircuit =
    "circuit_builder must return a backend-interface QuantumCircuit or a UnifiedCircuit, got {}";

// True for a backend-interface circuit, false for a UnifiedCircuit: the two whose gates the
// computer reads.
bool is_interface(py::handle circuit) {
  if (py::isinstance(circuit, interface_circuit)) return true;
  if (py::isinstance(circuit, ambrelith.attr("UnifiedCircuit"))) return false;
  kv::type_error(kv::sformat(kNotACircuit, kv::text(kv::type_name(circuit))));
}

// Step of the five-point stencil that reads each angle's derivative from the circuits built around
// θ: exact up to rounding (about 1e-13) for an angle affine in the parameters, within h⁴ of the
// derivative for a smooth non-linear one.
constexpr double kProbeStep = 1e-3;
constexpr double kProbeSteps[4] = {2.0, 1.0, -1.0, -2.0};
// The slopes s(t) = (angle(θ + t) − angle(θ)) / t of a smooth angle have an odd part linear in t:
// s(2h) − s(−2h) = 2(s(h) − s(−h)) to within h³/2 times the angle's fourth derivative, where a kink or
// a jump at θ misses by the size of the kink. A larger mismatch, relative to the largest slope (a
// steep angle's curvature scales with it), is refused.
constexpr double kRoughness = 1e-3;
// A smaller factor is rounding in an angle the parameter does not move.
constexpr double kNoFactor = 1e-10;
// Every gate's density matrix holds its angles at whole frequencies, so only an angle modulo a turn
// reaches the gates and a builder may wrap it: a wrapped angle's differences are known only up to
// whole turns, and a stencil reading at step h then aliases by multiples of π / 6h. An angle spread
// wider than this near θ is no angle kept within one turn (or two, a rotation's period as a
// matrix), and its smooth reading as built is its rate at any size.
constexpr double kKeptWithin = 4.0 * std::numbers::pi;
// Any other angle's rate is checked at ±t, t this times max(1, |θ_i|), with turns dropped: right
// for rates below π / t (5e10 per unit near |θ_i| ≤ 1), it tells the first reading from its
// aliases, and an angle's rounding up to 7e-9 still leaves it inside a quarter of their spacing.
constexpr double kCheckStep = 0x1p-34;
// A rate too fast for the first reading, kept within a turn, is read again, turns dropped, at the
// power of two that moves the angle by π/16 to π/8, never below this times max(1, |θ_i|): the
// rounding of an angle computed as k·θ_i costs that reading at most 2e-8 of its rate, and faster
// rates (past 5e7 per unit near |θ_i| ≤ 1) are refused.
constexpr double kFinestStep = 0x1p-27;
// That reading stands when the check agrees with it this closely; an alias of it would have to land
// there by chance.
constexpr double kAgree = 1e-4;

constexpr const char* kOtherGates =
    "circuit_builder built other gates with parameter {} moved by {} ({}); the gradient needs the same gates "
    "near the parameters, with only their angles moving";
constexpr const char* kOtherCount = "{} gate angles instead of {}";
constexpr const char* kOtherAngle = "gate {} gives '{}' of {} instead of '{}' of {}";
constexpr const char* kNotSmooth =
    "the angle '{}' of gate {} ({}) is not a smooth function of parameter {} at {}: its slopes around it run "
    "from {} to {}; the gradient needs angles differentiable in the parameters";

// Parameter i moves angle `angle` of the circuit at θ by `factor` per unit.
struct Drive {
  size_t angle;
  double factor;
};

// The circuits built at θ + t·e_i for each step t: how far each gate angle moves in each (moved[j][k])
// and the steps as θ_i + t rounds them, which the readings divide by.
struct Probe {
  std::vector<double> steps;
  std::vector<std::vector<double>> moved;
};

Probe probe(py::handle builder, const std::vector<double>& theta, Py_ssize_t i,
            const std::vector<engine::GateAngle>& base, bool interface, std::vector<double> steps) {
  Probe out{std::move(steps), std::vector<std::vector<double>>(base.size())};
  const double at = theta[static_cast<size_t>(i)];
  for (double& t : out.steps) {
    py::object circuit = builder(korvid::ml::moved_copy(theta, i, t));
    auto refuse = [&](const std::string& what) {
      kv::value_error(kv::sformat(kOtherGates, py::int_(i), py::float_(t), kv::text(what)));
    };
    if (is_interface(circuit) != interface) refuse(kv::type_name(circuit));
    const std::vector<engine::GateAngle> angles = engine::GateAngles(circuit, interface);
    if (angles.size() != base.size()) refuse(kv::sformat(kOtherCount, py::int_(angles.size()), py::int_(base.size())));
    for (size_t j = 0; j < base.size(); ++j) {
      const engine::GateAngle &a = angles[j], &b = base[j];
      if (a.gate != b.gate || std::string_view(a.key) != b.key || a.kind != b.kind)
        refuse(kv::sformat(kOtherAngle, py::int_(a.gate), a.key, kv::text(a.kind), b.key, kv::text(b.kind)));
      out.moved[j].push_back(a.value - b.value);
    }
    t = (at + t) - at;
  }
  return out;
}

std::vector<double> stencil(double h) {
  std::vector<double> steps;
  for (double k : kProbeSteps) steps.push_back(k * h);
  return steps;
}

// One angle's reading from the moves d at the steps t of a stencil: its derivative, and the range of
// its slopes.
struct Reading {
  bool smooth;
  double factor, low, high;
};

Reading read_angle(const std::vector<double>& d, const std::vector<double>& t) {
  // the central differences at h and 2h, combined to cancel the third derivative
  const double near = (d[1] - d[2]) / (t[1] - t[2]), far = (d[0] - d[3]) / (t[0] - t[3]);
  Reading r{false, (4.0 * near - far) / 3.0, INFINITY, -INFINITY};
  double slope[4], largest = 0.0;
  for (int k = 0; k < 4; ++k) {
    slope[k] = d[k] / t[k];
    r.low = std::min(r.low, slope[k]), r.high = std::max(r.high, slope[k]);
    largest = std::max(largest, std::abs(slope[k]));
  }
  const double mismatch = std::abs((slope[0] - slope[3]) - 2.0 * (slope[1] - slope[2]));
  if (std::isnan(mismatch)) r.low = r.high = mismatch;  // an angle the builder gave as NaN near θ
  r.smooth = mismatch <= kRoughness * (1.0 + largest) && std::isfinite(r.factor);
  return r;
}

double within_a_turn(double move) { return std::remainder(move, 2.0 * std::numbers::pi); }

std::vector<double> within_a_turn(std::vector<double> d) {
  for (double& v : d) v = within_a_turn(v);
  return d;
}

// The parameter's angles, the circuits that read them, and the rates found.
class Drives {
 public:
  Drives(py::handle builder, const std::vector<double>& theta, Py_ssize_t i,
         const std::vector<engine::GateAngle>& base, bool interface)
      : builder_(builder), theta_(theta), i_(i), base_(base), interface_(interface),
        scale_(std::max(1.0, std::abs(theta[static_cast<size_t>(i)]))),
        first_(probe(builder, theta, i, base, interface, stencil(kProbeStep))) {}

  std::vector<Drive> read() {
    std::vector<Drive> out;
    for (size_t j = 0; j < base_.size(); ++j) {
      const std::vector<double>& d = first_.moved[j];
      if (std::all_of(d.begin(), d.end(), [](double v) { return v == 0.0; })) continue;  // a fixed angle
      const Reading raw = read_angle(d, first_.steps);
      double low = 0.0, high = 0.0;
      for (double v : d) low = std::min(low, v), high = std::max(high, v);
      std::optional<double> factor;
      if (raw.smooth && high - low > kKeptWithin) factor = raw.factor;
      else factor = kept_within_a_turn(j, raw);
      if (!factor)
        kv::value_error(kv::sformat(kNotSmooth, base_[j].key, py::int_(base_[j].gate), kv::text(base_[j].kind),
                                    py::int_(i_), py::float_(theta_[static_cast<size_t>(i_)]), py::float_(raw.low),
                                    py::float_(raw.high)));
      if (std::abs(*factor) > kNoFactor) out.push_back({j, *factor});
    }
    return out;
  }

 private:
  // The rate of angle j, which the builder may wrap: the first reading (as built, or turns dropped)
  // the check tells from its aliases, or a reading at a step small enough for the rate; nothing if
  // no reading is certain.
  std::optional<double> kept_within_a_turn(size_t j, const Reading& raw) {
    if (!check_) check_ = probe(builder_, theta_, i_, base_, interface_, {kCheckStep * scale_, -kCheckStep * scale_});
    const std::vector<double>& c = check_->moved[j];
    const double rate = (within_a_turn(c[0]) - within_a_turn(c[1])) / (check_->steps[0] - check_->steps[1]);
    if (!std::isfinite(rate)) return std::nullopt;
    const double margin = std::numbers::pi / (24.0 * kProbeStep);  // a quarter of the aliases' spacing
    for (const Reading& r : {raw, read_angle(within_a_turn(first_.moved[j]), first_.steps)})
      if (r.smooth && std::abs(r.factor - rate) <= margin) return r.factor;
    const double step = std::exp2(std::floor(std::log2(std::numbers::pi / (8.0 * std::abs(rate)))));
    if (!(step < kProbeStep / 2.0 && step >= kFinestStep * scale_)) return std::nullopt;
    auto [at, fresh] = fine_.try_emplace(step);
    if (fresh) at->second = probe(builder_, theta_, i_, base_, interface_, stencil(step));
    const Reading r = read_angle(within_a_turn(at->second.moved[j]), at->second.steps);
    if (r.smooth && std::abs(r.factor - rate) <= kAgree * std::abs(rate)) return r.factor;
    return std::nullopt;
  }

  py::handle builder_;
  const std::vector<double>& theta_;
  Py_ssize_t i_;
  const std::vector<engine::GateAngle>& base_;
  bool interface_;
  double scale_;
  Probe first_;
  std::optional<Probe> check_;     // built once an angle needs it
  std::map<double, Probe> fine_;   // by step, built once an angle needs one
};

std::vector<Drive> drives_of(py::handle builder, const std::vector<double>& theta, Py_ssize_t i,
                             const std::vector<engine::GateAngle>& base, bool interface) {
  return Drives(builder, theta, i, base, interface).read();
}

kv::Kept copy_object;  // copy.copy
kv::Name s_gates{"gates"}, s_parameters{"parameters"}, s_qubits{"qubits"}, s_metadata{"metadata"};

py::object dict_of(py::handle mapping) { return kv::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), mapping); }

// A circuit that shares nothing a backend might change (its gates, their qubit lists and parameter
// tables, its metadata) with `circuit`: a UnifiedCircuit's own deep copy, and for a backend-interface
// circuit the same made gate by gate (copy.deepcopy costs thirty times more).
py::object circuit_copy(py::handle circuit, bool interface) {
  if (!interface) return circuit.attr("copy")();
  py::object out = copy_object(circuit);
  py::list gates;
  for (py::handle gate : kv::each(kv::list_of(py::getattr(circuit, s_gates)))) {
    py::object own = copy_object(gate);
    py::setattr(own, s_qubits, kv::list_of(py::getattr(gate, s_qubits)));
    py::object parameters = py::getattr(gate, s_parameters);
    if (!parameters.is_none()) py::setattr(own, s_parameters, dict_of(parameters));
    gates.append(own);
  }
  py::setattr(out, s_gates, gates);
  py::setattr(out, s_metadata, dict_of(py::getattr(circuit, s_metadata)));
  return out;
}

// The circuit with one gate angle set to `value`: a copy, so the caller's circuit and the other
// runs are left as they were, and the gate's own table, so gates built from one shared table keep
// their angles.
py::object with_angle(py::handle circuit, bool interface, const engine::GateAngle& angle, double value) {
  py::object copy = circuit_copy(circuit, interface);
  py::object gate = py::getattr(copy, s_gates)[py::int_(angle.gate)];
  py::object parameters = dict_of(py::getattr(gate, s_parameters));
  parameters[py::str(angle.key)] = py::float_(value);
  py::setattr(gate, s_parameters, parameters);
  return copy;
}

// ---------------------------------------------------------------- the loss along a direction

// The shift rules give the derivative of everything linear in the final density matrix ρ (counts,
// probabilities, expectation values, ρ itself) as a weighted sum of the shifted runs' values, but
// not of a loss of it: the loss is differentiated along that derivative, at the result for θ, by a
// central difference of this step (exact for a loss quadratic in what it reads, such as a mean
// squared error of <Z> values; O(step²) otherwise).
constexpr double kStep = 1e-4;

constexpr const char* kNothingMoves =
    "the loss of a result of type {} changes from run to run, but nothing the result holds moves with the circuit: the "
    "gradient reads real tables, real numbers, real arrays and states kept in its attributes, slots, class "
    "attributes, namedtuple fields or state_vector(), or in objects held there";

// ---------------------------------------------------------------- compute_gradients

kv::Coro compute_gradients(kv::Call c) {
  py::object self = c.self();
  double start = kv::host_time();
  const std::vector<double> theta = parameter_values(c["parameters"]);
  const Py_ssize_t n = static_cast<Py_ssize_t>(theta.size());
  std::vector<bool> frozen = frozen_mask(c["frozen_indices"], n);
  py::object builder = c["circuit_builder"];
  py::object circuit = builder(korvid::ml::moved_copy(theta, -1, 0.0));
  const bool interface = is_interface(circuit);
  const std::vector<engine::GateAngle> angles = engine::GateAngles(circuit, interface);
  std::vector<std::vector<Drive>> drives(static_cast<size_t>(n));
  Py_ssize_t n_frozen = 0;
  bool kept = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (frozen[static_cast<size_t>(i)]) {
      ++n_frozen;
    } else if (!angles.empty()) {
      // a builder that rebinds one circuit in place would move it under the probes
      if (!kept) circuit = circuit_copy(circuit, interface), kept = true;
      drives[static_cast<size_t>(i)] = drives_of(builder, theta, i, angles, interface);
    }
  }
  // the circuit at θ, then for each angle a parameter moves, the circuits its shift rule asks for
  py::list circuits;
  circuits.append(circuit);
  std::vector<size_t> first_run(angles.size(), 0);
  std::vector<moving::Direction> directions(static_cast<size_t>(n));
  for (size_t i = 0; i < drives.size(); ++i)
    for (const Drive& drive : drives[i]) {
      const engine::GateAngle& angle = angles[drive.angle];
      const std::vector<engine::Shift> rule = engine::ShiftRule(angle.spectrum);
      if (!first_run[drive.angle]) {
        first_run[drive.angle] = py::len(circuits);
        for (const engine::Shift& s : rule) {
          circuits.append(with_angle(circuit, interface, angle, angle.value + s.shift));
          circuits.append(with_angle(circuit, interface, angle, angle.value - s.shift));
        }
      }
      for (size_t m = 0; m < rule.size(); ++m) {
        directions[i].push_back({first_run[drive.angle] + 2 * m, drive.factor * rule[m].coefficient});
        directions[i].push_back({first_run[drive.angle] + 2 * m + 1, -drive.factor * rule[m].coefficient});
      }
    }
  py::object backend = self.attr("backend");
  py::list runs = kv::make_coroutines(
      circuits, [&](py::handle run, Py_ssize_t) { return backend.attr("execute_circuit")(run); });
  py::object gathered = co_await asyncio.attr("gather")(*runs);
  std::vector<py::object> results;
  for (py::handle result : kv::each(gathered)) results.push_back(py::reinterpret_borrow<py::object>(result));
  py::object loss_function = c["loss_function"];
  auto loss_of = [&](py::handle result) { return korvid::reductions::real_of(py::object(loss_function(result)).ptr()); };
  const double loss = loss_of(results[0]);
  std::vector<double> g(static_cast<size_t>(n), 0.0);
  if (results.size() > 1) {
    const std::optional<moving::Part> parts = moving::moving_parts(results);
    if (!parts) {  // nothing a loss could read moves: the loss must not either
      for (size_t r = 1; r < results.size(); ++r) {
        const double other = loss_of(results[r]);
        if (other != loss && !(std::isnan(other) && std::isnan(loss)))
          kv::type_error(kv::sformat(kNothingMoves, kv::text(kv::type_name(results[0]))));
      }
    } else {
      for (size_t i = 0; i < directions.size(); ++i) {
        if (directions[i].empty()) continue;
        const double up = loss_of(moving::moved(*parts, directions[i], kStep));
        const double down = loss_of(moving::moved(*parts, directions[i], -kStep));
        g[i] = (up - down) / (2.0 * kStep);
      }
    }
  }
  py::object gradients = kv::zeros({n}, "float64");
  {
    kv::ArrayView view(gradients, true);
    std::copy(g.begin(), g.end(), view.as<double>());
  }
  const Py_ssize_t executions = static_cast<Py_ssize_t>(results.size());
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  if (logger.debugging())
    logger.debug(kv::sformat(kComputed, py::int_(n), py::int_(n_frozen), py::int_(executions), kv::fixed(elapsed_ms, 2)));
  co_return gradient_result(gradients, py::float_(loss), py::int_(executions), py::float_(elapsed_ms), text_method);
}

void define_QuantumGradientComputer(kv::Module& mod) {
  mod.class_("QuantumGradientComputer")
      .doc("Gradients of a circuit-based loss by the parameter-shift rule, gate by gate. circuit_builder must give "
           "a backend-interface QuantumCircuit or a UnifiedCircuit. The circuits it builds at θ ± h·e_i and "
           "θ ± 2h·e_i (h = 1e-3, built, never run) show which gate angles each parameter moves and by what "
           "factor (a five-point difference: exact up to rounding for an angle affine in the parameters, such as "
           "2θ, θ shared by several gates or γ·c in a cost layer, and within h⁴ of the derivative for one that "
           "depends on them smoothly but non-linearly; an angle spread over more than two turns near θ is read "
           "as built, at any rate). Only an angle modulo a whole turn reaches the gates, so any other angle, "
           "which the builder may keep within a turn, has its rate checked with whole turns dropped at "
           "θ ± 2^-34·max(1, |θ_i|)·e_i, and one too fast for h is read again, turns dropped, at the power-of-two "
           "step that moves it by π/16 to π/8. A rate that would need a step under 2^-27·max(1, |θ_i|) (5e7 "
           "per unit near |θ_i| ≤ 1), an angle that is not smooth at θ (a kink, or a jump other than a whole "
           "turn) and gates that change near θ are refused with ValueError. Each moved "
           "angle runs its own shift rule (two runs for RX, RY, RZ, PHASE, GPI and MS's angle, four for GPI2 "
           "and MS's phases), and the derivatives are added weighted by the factors: the chain rule over the "
           "gates. The loss is differentiated through what the results hold: a state (state_vector() or a "
           "complex vector of 2^n amplitudes) moves along the derivative of its density matrix, so any loss "
           "of the state that ignores its global phase gets its gradient; real tables (counts, probabilities), "
           "real numbers and real arrays move by the shift rule, wherever the result keeps them (instance or "
           "class attributes, slots, namedtuple or dataclass fields, objects it holds). A result type that "
           "no moved copy can be made of, or whose loss changes when nothing it holds does, is refused with "
           "TypeError. Every circuit of one gradient runs on the backend at the same time.")
      .def("__init__(self, backend: QuantumBackend)", computer_init)
      .def_async("compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None)",
                 compute_gradients,
                 "Builds the circuit at the parameters (and near them, to read which angles move), runs it and the "
                 "shifted copies of every angle an unfrozen parameter moves through backend.execute_circuit, and "
                 "scores with loss_function the result at the parameters and copies of it moved along each "
                 "parameter's derivative. The GradientResult holds the loss at the parameters, 0.0 at frozen "
                 "indices and at parameters that move no angle, and the number of circuits run.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parameter-shift gradients of circuit-based losses, and the GradientResult record that gradient "
          "estimators return.");
  asyncio = kv::import("asyncio");
  copy_object = kv::import("copy").attr("copy");
  moving::load();
  interface_circuit = kv::import("korvid.backends.brisgane").attr("QuantumCircuit");
  text_method = py::str("parameter_shift");
  logger = mod.logger();
  define_GradientResult(mod);
  define_QuantumGradientComputer(mod);
}
