// korvid.entanglement.verification: how close a state is to the standard entangled states (the four
// Bell states, GHZ and W): the Uhlmann fidelity and the matrix square root it rests on, one
// verification per standard state with its diagnostic score, and EntanglementVerifier, which runs
// every applicable verification on one state and names the closest.
#include <array>
#include <cmath>
#include <complex>
#include <string>

#include "kv/kv.h"
#include "korvid/common/states.h"

// Load-time imports: no other Korvid module.

namespace {

namespace entanglement = korvid::entanglement;
using entanglement::linalg;

constexpr double kMatchAbove = 0.95;    // is_bell_state, is_ghz_state, is_w_state
constexpr double kNoPopulation = 1e-10;  // mean single-excitation population below which symmetry is 0

constexpr std::array<const char*, 4> kBellNames = {"phi_plus", "phi_minus", "psi_plus", "psi_minus"};
std::array<kv::Kept, 4> bell_vectors;  // real, in kBellNames order

// ---------------------------------------------------------------- fidelity

py::object matrix_sqrt(kv::Call& c) { return entanglement::matrix_sqrt(c["matrix"]); }

constexpr const char* kDimensionsDiffer = "The states must have one dimension for a fidelity, got {} and {}";

// (Re tr sqrt(sqrt(rho1) rho2 sqrt(rho1)))^2, clipped to [0, 1]. The dimensions are compared, and
// the memory of the matrices (rho1 or rho2 as psi psi^dagger, sqrt(rho1) and the products: three at
// the least, of 8-byte entries or more) checked, before any is formed.
double fidelity_of(py::handle state1, py::handle state2) {
  const long long d1 = entanglement::rows(state1), d2 = entanglement::rows(state2);
  if (d1 != d2) kv::value_error(kv::sformat(kDimensionsDiffer, py::int_(d1), py::int_(d2)));
  entanglement::require_matrices("fidelity's", d1, 3, 8);
  py::object rho1 = entanglement::density(state1), rho2 = entanglement::density(state2);
  return entanglement::uhlmann_fidelity(entanglement::matrix_sqrt(rho1), rho2);
}

py::object state_fidelity(kv::Call& c) { return py::float_(fidelity_of(c["state1"], c["state2"])); }

// ---------------------------------------------------------------- Bell states

constexpr const char* kBellNeedsTwoQubits = "Bell state verification requires a two-qubit state";
constexpr const char* kUnknownBell = "Unknown Bell state: {}";

py::dict verify_bell(py::handle state, py::handle target) {
  if (entanglement::rows(state) != 4) kv::value_error(kBellNeedsTwoQubits);
  int chosen = -1;
  for (int i = 0; i < 4; ++i)
    if (kv::equal(target, py::str(kBellNames[i]))) chosen = i;
  if (chosen < 0) kv::value_error(kv::sformat(kUnknownBell, target));
  std::array<double, 4> overlaps;
  for (int i = 0; i < 4; ++i) overlaps[i] = fidelity_of(state, bell_vectors[i]);
  int closest = 0;
  for (int i = 1; i < 4; ++i)
    if (overlaps[i] > overlaps[closest]) closest = i;
  py::dict by_name;
  for (int i = 0; i < 4; ++i) by_name[kBellNames[i]] = py::float_(overlaps[i]);
  py::dict result;
  result["target_fidelity"] = py::float_(overlaps[chosen]);
  result["is_bell_state"] = py::bool_(overlaps[chosen] > kMatchAbove);
  result["bell_state_overlaps"] = by_name;
  result["closest_bell_state"] = py::str(kBellNames[closest]);
  return result;
}

py::object verify_bell_state(kv::Call& c) { return verify_bell(c["state"], c["target_bell"]); }

// ---------------------------------------------------------------- GHZ and W states

constexpr const char* kWrongDimension = "Expected {}-dimensional state for {} qubits";
constexpr const char* kVerificationMatrices = "The {} verification's matrices of {} qubits";

// A verification forms the target's density matrix and the fidelity's products: two 2^n x 2^n
// complex matrices at the least.
void require_verification_memory(const char* name, py::handle n_qubits) {
  kv::require_memory(py::int_(2 * 16), 4, n_qubits, kv::sformat(kVerificationMatrices, name, n_qubits));
}

// 2 ** n_qubits as the host computes it (a fraction for negative counts), checked against the
// state's first extent, then the memory of the `name` verification checked. Past 64 qubits the
// memory comes first: no state has 2 ** n rows there, and 2 ** n may have more digits than memory holds.
py::object checked_dimension(py::handle state, py::handle n_qubits, const char* name) {
  if (kv::compare(n_qubits, py::int_(64), Py_GT)) require_verification_memory(name, n_qubits);
  py::object dim = kv::power(py::int_(2), n_qubits);
  if (!kv::equal(py::int_(entanglement::rows(state)), dim))
    kv::value_error(kv::sformat(kWrongDimension, dim, n_qubits));
  require_verification_memory(name, n_qubits);  // n >= 0 here: a fraction is no extent
  return dim;
}

// A complex vector of `dim` zeros with `value` at each listed index.
py::object basis_superposition(long long dim, std::initializer_list<long long> indices, double value) {
  py::object v = kv::zeros({dim}, "complex128");
  kv::ArrayView view(v, true);
  auto* data = view.as<std::complex<double>>();
  for (long long i : indices) data[i] = value;
  return v;
}

constexpr const char* kDoesNotFit = "the state does not fit a {0} x {0} operator";

// <X (x) X (x) ... (x) X> = Re tr(X_all rho), X_all = X^(x)n (the one-qubit X for n <= 1). X_all
// flips every bit, so X_all rho is rho with its rows in reverse order and no product is formed.
double ghz_parity(py::handle state, long long n_qubits) {
  py::object rho = entanglement::density(state);
  py::object side = kv::power(py::int_(2), py::int_(n_qubits > 1 ? n_qubits : 1));
  long long ndim = kv::as_i64(kv::numpy().attr("ndim")(rho));
  if (ndim < 2 || !kv::equal(py::tuple(kv::numpy().attr("shape")(rho))[ndim - 2], side)) {
    // numpy's own shape error, from a stand-in of X_all's shape that holds no memory
    kv::numpy().attr("matmul")(kv::numpy().attr("broadcast_to")(0, py::make_tuple(side, side)), rho);
    kv::value_error(kv::sformat(kDoesNotFit, py::str(side)));
  }
  py::object trace = kv::numpy().attr("trace")(kv::numpy().attr("flip")(rho, -2));
  return kv::as_f64(py::object(trace.attr("real")));
}

// Past 64 qubits no state has 2 ** n rows, and 2 ** n may take long to work out: the bound of the
// GHZ verification comes first.
py::object check_ghz_parity(kv::Call& c) {
  py::object n_qubits = c["n_qubits"];
  if (kv::compare(n_qubits, py::int_(64), Py_GT)) require_verification_memory("GHZ", n_qubits);
  return py::float_(ghz_parity(c["state"], kv::as_i64(n_qubits)));
}

py::dict verify_ghz(py::handle state, py::handle n_qubits) {
  long long dim = kv::as_i64(checked_dimension(state, n_qubits, "GHZ"));
  py::object ghz = basis_superposition(dim, {0, dim - 1}, 1.0 / std::sqrt(2.0));
  double fidelity = fidelity_of(state, ghz);
  double parity = ghz_parity(state, kv::as_i64(n_qubits));
  py::dict result;
  result["fidelity"] = py::float_(fidelity);
  result["is_ghz_state"] = py::bool_(fidelity > kMatchAbove);
  result["parity_expectation"] = py::float_(parity);
  result["n_qubits"] = n_qubits;
  return result;
}

py::object verify_ghz_state(kv::Call& c) { return verify_ghz(c["state"], c["n_qubits"]); }

// 1 - std(p) / mean(p) over the populations |rho[k][k]| of the single-excitation states k = 2^(n-1-i),
// clipped to [0, 1]; 0.0 without populations or when they are all (near) zero.
double permutation_symmetry(py::handle state, long long n_qubits) {
  if (n_qubits <= 0) return 0.0;
  py::object rho = entanglement::density(state);
  py::list populations;
  for (long long i = 0; i < n_qubits; ++i) {
    py::object k = py::int_(1).attr("__lshift__")(py::int_(n_qubits - 1 - i));
    populations.append(kv::numpy().attr("abs")(py::object(py::object(rho[k])[k])));
  }
  double mean = kv::as_f64(kv::numpy().attr("mean")(populations));
  if (!(mean > kNoPopulation)) return 0.0;
  double s = 1.0 - kv::as_f64(kv::numpy().attr("std")(populations)) / mean;
  s = s < 1.0 ? s : 1.0;
  return s > 0.0 ? s : 0.0;
}

py::object check_permutation_symmetry(kv::Call& c) {
  return py::float_(permutation_symmetry(c["state"], c.i64("n_qubits")));
}

py::dict verify_w(py::handle state, py::handle n_qubits) {
  long long dim = kv::as_i64(checked_dimension(state, n_qubits, "W"));
  long long n = kv::as_i64(n_qubits);
  py::object w = kv::zeros({dim}, "complex128");
  {
    kv::ArrayView view(w, true);
    auto* data = view.as<std::complex<double>>();
    for (long long i = 0; i < n; ++i) data[1LL << (n - 1 - i)] = 1.0 / std::sqrt(double(n));
  }
  double fidelity = fidelity_of(state, w);
  double symmetry = permutation_symmetry(state, n);
  py::dict result;
  result["fidelity"] = py::float_(fidelity);
  result["is_w_state"] = py::bool_(fidelity > kMatchAbove);
  result["permutation_symmetry"] = py::float_(symmetry);
  result["n_qubits"] = n_qubits;
  return result;
}

py::object verify_w_state(kv::Call& c) { return verify_w(c["state"], c["n_qubits"]); }

void define_functions(kv::Module& mod) {
  mod.def("state_fidelity(state1, state2)", state_fidelity,
          "Uhlmann fidelity (tr sqrt(sqrt(rho1) rho2 sqrt(rho1)))^2 in [0, 1]; a state vector psi is\n"
          "taken as psi psi^dagger, not normalised.");
  mod.def("_matrix_sqrt(matrix)", matrix_sqrt,
          "V diag(sqrt(max(l, 0))) V^dagger from the Hermitian eigendecomposition (lower triangle).");
  mod.def("verify_bell_state(state, target_bell: str = 'phi_plus')", verify_bell_state,
          "Fidelities of a two-qubit state with the requested and with all four Bell states.");
  mod.def("verify_ghz_state(state, n_qubits: int = 3)", verify_ghz_state,
          "Fidelity with (|0...0> + |1...1>)/sqrt(2) and the X...X parity.");
  mod.def("_check_ghz_parity(state, n_qubits: int)", check_ghz_parity, "Re tr(X (x) ... (x) X rho).");
  mod.def("verify_w_state(state, n_qubits: int = 3)", verify_w_state,
          "Fidelity with the W state and how evenly its single-excitation states are populated.");
  mod.def("_check_permutation_symmetry(state, n_qubits: int)", check_permutation_symmetry,
          "1 - std/mean of the single-excitation populations, clipped to [0, 1].");
}

// ---------------------------------------------------------------- EntanglementVerifier

void verifier_init(kv::Call& c) {
  py::object self = c.self();
  py::object state = entanglement::held_density(c["state"], "EntanglementVerifier's");
  long long dim = entanglement::rows(state);
  self.attr("state") = state;
  self.attr("dim") = py::int_(dim);
  if (c.is_none("n_qubits")) {
    // log2(0) is -inf, which the host refuses to make an integer
    self.attr("n_qubits") = kv::int_of(py::float_(std::log2(double(dim))));
  } else {
    self.attr("n_qubits") = c["n_qubits"];
  }
}

// One verification, its error's text recorded in place of a result.
template <class F>
py::object guarded(F&& verify) {
  try {
    return verify();
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    py::dict entry;
    entry["error"] = kv::text(kv::error_text(e));
    return entry;
  }
}

py::object verify_all_standard_states(kv::Call& c) {
  py::object self = c.self();
  py::object state = self.attr("state"), n_qubits = self.attr("n_qubits");
  py::dict results;
  if (kv::equal(n_qubits, py::int_(2)))
    for (const char* name : kBellNames) results[name] = guarded([&] { return verify_bell(state, py::str(name)); });
  results["ghz"] = guarded([&] { return verify_ghz(state, n_qubits); });
  results["w"] = guarded([&] { return verify_w(state, n_qubits); });
  return results;
}

py::object identify_state(kv::Call& c) {
  py::object self = c.self();
  py::object results = self.attr("verify_all_standard_states")();
  py::object best_match = py::none();
  py::object best_fidelity = py::float_(0.0);
  auto consider = [&](const char* name, const char* key) {
    py::str label(name);
    if (!kv::contains(results, label)) return;
    py::object entry = results[label];
    if (!kv::contains(entry, py::str(key))) return;
    py::object fidelity = entry[py::str(key)];
    if (kv::compare(fidelity, best_fidelity, Py_GT)) {
      best_fidelity = fidelity;
      best_match = label;
    }
  };
  if (kv::equal(self.attr("n_qubits"), py::int_(2)))
    for (const char* name : kBellNames) consider(name, "target_fidelity");
  consider("ghz", "fidelity");
  consider("w", "fidelity");
  if (!best_match.is_none() && kv::compare(best_fidelity, c["threshold"], Py_GE))
    return py::make_tuple(best_match, best_fidelity);
  return py::make_tuple("unknown", best_fidelity);
}

void define_EntanglementVerifier(kv::Module& mod) {
  mod.class_("EntanglementVerifier")
      .doc("The standard-state verifications of one state.\n\n"
           "A state vector psi is held as psi psi^dagger (MemoryError where it could not be); n_qubits\n"
           "defaults to int(log2(dim)).")
      .def("__init__(self, state, n_qubits: int | None = None)", verifier_init)
      .def("verify_all_standard_states(self)", verify_all_standard_states,
           "The four Bell verifications (two qubits only), then 'ghz' and 'w'; a verification that\n"
           "fails is recorded as {'error': text}.")
      .def("identify_state(self, threshold: float = 0.9)", identify_state,
           "(name, fidelity) of the closest standard state, or ('unknown', best fidelity) below threshold.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Fidelity of states with the Bell, GHZ and W states, and identification of the closest.\n\n"
          "Index k of a state is the basis state whose bits are the base-2 digits of k, qubit 0 the\n"
          "most significant.");
  entanglement::load_linalg();
  constexpr int kBellSigns[4][4] = {{1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 1, 0}, {0, 1, -1, 0}};
  py::object root2 = kv::numpy().attr("sqrt")(2);
  for (int i = 0; i < 4; ++i) {
    const int* s = kBellSigns[i];
    bell_vectors[i] = py::object(kv::numpy().attr("array")(py::make_tuple(s[0], s[1], s[2], s[3])) / root2);
  }
  define_functions(mod);
  define_EntanglementVerifier(mod);
}
