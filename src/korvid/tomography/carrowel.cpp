// korvid.tomography.carrowel: state tomography: a density matrix reconstructed from the outcome
// probabilities of Pauli-basis measurements, by linear inversion or by maximum likelihood, its
// fidelity with a target state, and the labels of the measurement bases.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "engine/pauli.h"
#include "kv/kv.h"
#include "korvid/common/states.h"
#include "korvid/tomography/common/registers.h"

// Load-time imports: no other Korvid module.

namespace {

namespace entanglement = korvid::entanglement;
namespace tomography = korvid::tomography;
using tomography::C;
using tomography::index_t;
using tomography::linalg;

kv::Kept tomography_class;  // StateTomoGraphy, for the module functions

constexpr const char* kLetters = "ZXY";  // base-3 digits 0, 1, 2 of a label; also the default bases' order

// ---------------------------------------------------------------- measured data

// The labels of exactly n letters from Z, X, Y, with their first 2^n outcome probabilities. Letter k
// of a label and bit n-1-k of an outcome belong to qubit k (the most significant first), which the
// engine numbers n-1-k.
struct Measured {
  unsigned n = 0;
  std::vector<py::object> labels;
  std::vector<std::vector<unsigned>> digits;  // per label and engine qubit: the Pauli digit (X 1, Y 2, Z 3)
  std::vector<std::vector<double>> probabilities;

  // The Pauli string a label measures on the engine qubits of `subset`.
  index_t string(size_t label, index_t subset) const {
    index_t s = 0;
    for (unsigned q = 0; q < n; ++q)
      if ((subset >> q) & 1) s |= index_t{digits[label][q]} << (2 * q);
    return s;
  }
};

unsigned pauli_digit(char letter) { return letter == 'X' ? 1 : letter == 'Y' ? 2 : letter == 'Z' ? 3 : 0; }

// entries[0, count) of a probability sequence as doubles: an exact float64 array is read in place;
// anything else entry by entry, so a short sequence raises its own IndexError.
std::vector<double> leading_entries(py::handle sequence, index_t count) {
  std::vector<double> out(count);
  if (auto v = kv::Float64View::of(sequence); v && static_cast<index_t>(v->size()) >= count) {
    for (index_t b = 0; b < count; ++b) out[b] = (*v)[b];
    return out;
  }
  for (index_t b = 0; b < count; ++b) out[b] = kv::as_f64(py::object(sequence[py::int_(b)]));
  return out;
}

constexpr const char* kOutcomeCount =
    "The probabilities of basis {!r} hold {} entries, but a measurement of {} qubits has 2**{} = {} outcomes";

// Whether reconstruction reads the label on n qubits: exactly n letters, each Z, X or Y.
bool read_label(py::handle label, long long n) {
  if (!py::isinstance<py::str>(label)) return false;
  std::string text = kv::str(label);
  return static_cast<long long>(text.size()) == n && text.find_first_not_of(kLetters) == std::string::npos;
}

// A label that reconstruction reads needs one probability per outcome; sequences without a length
// are left to the reading itself.
void check_outcomes(py::handle label, py::handle probabilities, long long n) {
  if (n < 0 || n > 62 || !read_label(label, n)) return;
  Py_ssize_t length = 0;
  try {
    length = static_cast<Py_ssize_t>(py::len(probabilities));
  } catch (py::error_already_set&) {
    return;
  }
  const long long outcomes = 1LL << n;
  if (length != outcomes)
    kv::value_error(kv::sformat(kOutcomeCount, label, py::int_(length), py::int_(n), py::int_(n), py::int_(outcomes)));
}

Measured measured(py::handle self, unsigned n) {
  Measured m;
  m.n = n;
  const index_t outcomes = index_t{1} << n;
  // a snapshot of the entries: reading a sequence may run host code
  py::list items(self.attr("measurements").attr("items")());
  for (py::handle item : kv::each(items)) {
    py::object label = py::reinterpret_borrow<py::tuple>(item)[0];
    if (!read_label(label, n)) continue;  // stored, not read
    std::string text = kv::str(label);
    check_outcomes(label, py::reinterpret_borrow<py::tuple>(item)[1], n);
    std::vector<unsigned> digits(n);
    for (unsigned k = 0; k < n; ++k) digits[n - 1 - k] = pauli_digit(text[k]);
    m.labels.push_back(label);
    m.digits.push_back(std::move(digits));
    m.probabilities.push_back(leading_entries(py::reinterpret_borrow<py::tuple>(item)[1], outcomes));
  }
  return m;
}

constexpr const char* kReconstructionMatrices = "The reconstruction's matrices";
constexpr long long kLinearCopies = 2, kLikelihoodCopies = 12;  // matrices of the register's size held at once

// The register's qubit count, for a reconstruction that holds `copies` matrices of its size at once.
unsigned register_qubits(py::handle self, long long copies) {
  return tomography::qubit_count(self.attr("n_qubits"), copies, kReconstructionMatrices);
}

// sum_s c_s P_s / 2^n as a new complex128 matrix.
py::object combine(unsigned n, const std::vector<C>& coeffs) {
  const Py_ssize_t dim = Py_ssize_t{1} << n;
  py::object out = kv::empty({dim, dim}, "complex128");
  kv::ArrayView view(out, true);
  C* m = view.as<C>();
  engine::PauliCombine(n, coeffs.data(), m);
  const double scale = 1.0 / double(dim);
  for (Py_ssize_t i = 0; i < dim * dim; ++i) m[i] *= scale;
  return out;
}

// ---------------------------------------------------------------- linear inversion

// rho = sum_P <P> P / 2^n. The expectation of a string is read from every measured label whose
// letters agree with it where it is not I (the parities of the label's outcomes) and averaged;
// strings no label covers count 0, and <I> is 1. Uncorrected: data from no state give a matrix
// with negative eigenvalues.
py::object linear_inversion_of(py::handle self) {
  unsigned n = register_qubits(self, kLinearCopies);
  Measured m = measured(self, n);
  const index_t outcomes = index_t{1} << n, strings = index_t{1} << (2 * n);
  std::vector<C> coeffs(strings, C(0.0, 0.0));
  std::vector<unsigned> covered(strings, 0);
  for (size_t l = 0; l < m.digits.size(); ++l) {
    std::vector<double> parities = m.probabilities[l];
    engine::WalshHadamard(n, parities.data());
    for (index_t subset = 1; subset < outcomes; ++subset) {
      index_t s = m.string(l, subset);
      coeffs[s] += parities[subset];
      ++covered[s];
    }
  }
  for (index_t s = 1; s < strings; ++s)
    if (covered[s] > 1) coeffs[s] /= double(covered[s]);
  coeffs[0] = 1.0;
  return combine(n, coeffs);
}

// ---------------------------------------------------------------- maximum likelihood

constexpr const char* kNotFinite = "The probabilities of basis {!r} must be finite numbers for maximum likelihood";

// The negative log-likelihood -sum f log p(rho) of the measured frequencies f (negative ones count
// as 0) under the outcome probabilities p(rho) = tr(Pi rho) of the measured product projectors.
class Likelihood {
 public:
  explicit Likelihood(Measured m) : m_(std::move(m)), coeffs_(index_t{1} << (2 * m_.n)) {
    for (size_t l = 0; l < m_.probabilities.size(); ++l)
      for (double& v : m_.probabilities[l]) {
        if (!std::isfinite(v)) kv::value_error(kv::sformat(kNotFinite, m_.labels[l]));
        v = v > 0 ? v : 0.0;
      }
    p_ = m_.probabilities;
  }

  // +inf where a measured outcome has p <= 0 (also for matrices with NaN entries).
  double value(py::handle rho) {
    probabilities(rho);
    double total = 0.0;
    for (size_t l = 0; l < p_.size(); ++l)
      for (size_t b = 0; b < p_[l].size(); ++b) {
        double f = m_.probabilities[l][b];
        if (f == 0) continue;
        if (!(p_[l][b] > 0)) return std::numeric_limits<double>::infinity();
        total -= f * std::log(p_[l][b]);
      }
    return total;
  }

  // The gradient -R(rho), R = sum f / p Pi, at the rho of the last value().
  py::object gradient() {
    const index_t outcomes = index_t{1} << m_.n;
    std::fill(coeffs_.begin(), coeffs_.end(), C(0.0, 0.0));
    std::vector<double> w(outcomes);
    for (size_t l = 0; l < p_.size(); ++l) {
      for (index_t b = 0; b < outcomes; ++b) {
        double f = m_.probabilities[l][b];
        w[b] = f == 0 ? 0.0 : f / p_[l][b];
      }
      // Pi_b = sum_S (-1)^(b . S) P_S / 2^n over the label's substrings
      engine::WalshHadamard(m_.n, w.data());
      for (index_t subset = 0; subset < outcomes; ++subset) coeffs_[m_.string(l, subset)] -= w[subset];
    }
    return combine(m_.n, coeffs_);
  }

 private:
  // p[l][b] = (sum_S (-1)^(b . S) tr(P_S rho)) / 2^n from the Pauli coefficients of rho.
  void probabilities(py::handle rho) {
    const index_t outcomes = index_t{1} << m_.n;
    {
      py::object dense = kv::ascontiguousarray(rho, "complex128");
      kv::ArrayView view(dense);
      engine::PauliExpand(m_.n, view.as<C>(), coeffs_.data());
    }
    for (size_t l = 0; l < p_.size(); ++l) {
      for (index_t subset = 0; subset < outcomes; ++subset) p_[l][subset] = coeffs_[m_.string(l, subset)].real();
      engine::WalshHadamard(m_.n, p_[l].data());
      for (double& v : p_[l]) v /= double(outcomes);
    }
  }

  Measured m_;
  std::vector<C> coeffs_;
  std::vector<std::vector<double>> p_;
};

// The Euclidean projection of eigenvalues (ascending) onto the probability simplex.
void onto_simplex(double* v, size_t size) {
  std::vector<double> sorted(v, v + size);
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  double cumulative = 0.0, shift = 0.0;
  for (size_t k = 0; k < size; ++k) {
    cumulative += sorted[k];
    double candidate = (cumulative - 1.0) / double(k + 1);
    if (sorted[k] > candidate) shift = candidate;
  }
  for (size_t k = 0; k < size; ++k) v[k] = std::max(v[k] - shift, 0.0);
}

// The density matrix nearest a Hermitian matrix (lower triangle read): its eigenvalues projected
// onto the simplex.
py::object nearest_density(py::handle hermitian) {
  py::object eig = linalg.attr("eigh")(hermitian);
  py::object values = kv::ascontiguousarray(eig[py::int_(0)], "float64").attr("copy")();
  {
    kv::ArrayView view(values, true);
    onto_simplex(view.as<double>(), static_cast<size_t>(view.size()));
  }
  py::object vectors = eig[py::int_(1)];
  return kv::numpy().attr("matmul")(kv::numpy().attr("multiply")(vectors, values), kv::numpy().attr("conj")(vectors).attr("T"));
}

double real_dot(py::handle a, py::handle b) { return kv::as_f64(py::object(kv::numpy().attr("vdot")(a, b).attr("real"))); }

constexpr int kMaxIterations = 2000;
constexpr int kMaxHalvings = 60;
constexpr double kTolerance = 1e-10;  // Frobenius norm of an accepted step
constexpr double kFirstStep = 0.1;
constexpr double kStepGrowth = 1.2;

// Accelerated projected gradient descent of the negative log-likelihood over density matrices, from
// the maximally mixed state, with a backtracking step and a momentum restart whenever a step fails
// to descend. It ends when a step is shorter than the tolerance, when even a step without momentum
// no longer descends (the likelihood is flat to rounding), or after the iteration cap.
py::object maximum_likelihood_of(py::handle self) {
  unsigned n = register_qubits(self, kLikelihoodCopies);
  Likelihood likelihood(measured(self, n));
  const Py_ssize_t dim = Py_ssize_t{1} << n;
  py::object x = kv::numpy().attr("eye")(dim, py::arg("dtype") = "complex128") / py::float_(double(dim));
  double fx = likelihood.value(x);
  py::object y = x;
  bool at_x = true;
  double theta = 1.0, step = kFirstStep;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    double fy = likelihood.value(y);  // also readies the gradient at y
    if (!std::isfinite(fy)) {  // the momentum point left the states the data allow
      y = x, fy = likelihood.value(x), at_x = true, theta = 1.0;
    }
    py::object g = likelihood.gradient();
    py::object z, d;
    double fz = 0.0;
    bool accepted = false;
    for (int halving = 0; halving < kMaxHalvings && !accepted; ++halving) {
      z = nearest_density(y - py::float_(step) * g);
      d = z - y;
      fz = likelihood.value(z);
      accepted = fz <= fy + real_dot(g, d) + real_dot(d, d) / (2 * step);
      if (!accepted) step /= 2;
    }
    if (!accepted) break;
    if (!(fz <= fx)) {
      if (at_x) break;
      y = x, at_x = true, theta = 1.0;
      continue;
    }
    py::object moved = z - x;
    double length = std::sqrt(real_dot(moved, moved));
    double next = (1 + std::sqrt(1 + 4 * theta * theta)) / 2;
    y = z + py::float_((theta - 1) / next) * moved;
    at_x = theta == 1.0;  // no momentum on the first step after a (re)start
    theta = next;
    x = z, fx = fz;
    step *= kStepGrowth;
    if (length < kTolerance) break;
  }
  // exactly Hermitian, trace exactly 1 up to rounding
  py::object hermitian = (x + kv::numpy().attr("conj")(x).attr("T")) / py::float_(2.0);
  return hermitian / kv::numpy().attr("trace")(hermitian).attr("real");
}

// ---------------------------------------------------------------- StateTomoGraphy

void tomography_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("n_qubits") = c["n_qubits"];
  py::object bases = c["measurement_bases"];
  self.attr("measurement_bases") = !bases.is_none() && py::len(bases) > 0 ? bases : self.attr("_default_bases")();
  self.attr("measurements") = py::dict();
}

constexpr const char* kDefaultLabels = "The {} default basis labels of {} qubits";

// n times Z, X, Y; the first 3^n of them (a fraction for n < 0, which the host refuses as a slice bound).
py::object default_bases(kv::Call& c) {
  py::object n = c.self().attr("n_qubits");
  // one list entry (a reference) per label; the letters are shared
  if (py::isinstance<py::int_>(n)) {
    py::object labels = py::int_(3) * n;
    tomography::require_memory(labels * py::int_(sizeof(PyObject*)), kv::sformat(kDefaultLabels, labels, n));
  }
  py::list bases;
  for (long long i = 0; i < kv::as_i64(n); ++i)
    for (const char* letter : {"Z", "X", "Y"}) bases.append(py::str(letter));
  return kv::slice(bases, py::handle(), kv::power(py::int_(3), n));
}

void add_measurement(kv::Call& c) {
  py::object self = c.self(), n = self.attr("n_qubits");
  // a count beyond 64 bits, clamped, is past what check_outcomes checks: it is left to the reading
  if (py::isinstance<py::int_>(n)) check_outcomes(c["basis"], c["probabilities"], kv::clamped_i64(n));
  self.attr("measurements")[c["basis"]] = c["probabilities"];
}

constexpr const char* kUnknownMethod = "Unknown method: {}";

py::object reconstruct(kv::Call& c) {
  py::object method = c["method"];
  if (kv::equal(method, "linear")) return c.self().attr("_linear_inversion")();
  if (kv::equal(method, "mle")) return c.self().attr("_maximum_likelihood")();
  kv::value_error(kv::sformat(kUnknownMethod, method));
}

py::object linear_inversion_method(kv::Call& c) { return linear_inversion_of(c.self()); }

py::object maximum_likelihood_method(kv::Call& c) { return maximum_likelihood_of(c.self()); }

// (Re tr sqrt(s target s))^2 with s = sqrt(rho) of the linear reconstruction, clipped to [0, 1].
py::object tomography_fidelity(kv::Call& c) {
  py::object self = c.self();
  py::object rho = self.attr("reconstruct")();
  py::object root = self.attr("_matrix_sqrt")(rho);
  return py::float_(entanglement::uhlmann_fidelity(root, c["target_state"]));
}

py::object tomography_matrix_sqrt(kv::Call& c) { return entanglement::matrix_sqrt(c["matrix"]); }

void define_StateTomoGraphy(kv::Module& mod) {
  tomography_class =
      mod.class_("StateTomoGraphy")
          .doc("Reconstructs an n-qubit density matrix from Pauli-basis outcome probabilities.\n\n"
               "A basis label is n letters from Z, X and Y (letter k for qubit k); its probabilities are\n"
               "indexed by outcome, qubit 0 the most significant bit. Other labels are stored and not\n"
               "read. Probabilities are stored by reference.")
          .def("__init__(self, n_qubits: int, measurement_bases: list | None = None)", tomography_init)
          .def("_default_bases(self)", default_bases, "n times 'Z', 'X', 'Y', cut to 3**n labels.")
          .def("add_measurement(self, basis: str, probabilities)", add_measurement,
               "Stores the outcome probabilities of one basis (replacing earlier ones). Under a label that\n"
               "reconstruction reads (n letters from Z, X, Y) they must hold 2**n entries, one per outcome\n"
               "(ValueError otherwise); other labels are stored as given.")
          .def("reconstruct(self, method: str = 'linear')", reconstruct,
               "The density matrix by 'linear' inversion or by maximum likelihood ('mle').")
          .def("_linear_inversion(self)", linear_inversion_method,
               "sum_P <P> P / 2^n, each <P> averaged over the labels that measure it (0 when none does);\n"
               "not corrected towards a physical state.")
          .def("_maximum_likelihood(self)", maximum_likelihood_method,
               "The density matrix of greatest likelihood for the measured frequencies (accelerated\n"
               "projected gradient from the maximally mixed state): Hermitian, positive semidefinite,\n"
               "trace 1.")
          .def("fidelity(self, target_state)", tomography_fidelity,
               "Uhlmann fidelity of the linear reconstruction with a target density matrix, in [0, 1].")
          .def("_matrix_sqrt(self, matrix)", tomography_matrix_sqrt,
               "V diag(sqrt(max(l, 0))) V^dagger from the Hermitian eigendecomposition.")
          .build();
}

// ---------------------------------------------------------------- module functions

constexpr const char* kBasisLabels = "The {} measurement basis labels of {} qubits";

// min(3^n, 27) labels of n letters, letter k the base-3 digit of weight 3^(n-1-k) (Z 0, X 1, Y 2).
py::object generate_measurement_bases(kv::Call& c) {
  py::object n = c["n_qubits"];
  // 3 ** n only where it is small: a fraction for n < 0, which the host refuses as an index
  const bool all = kv::compare(n, py::int_(3), Py_LT);
  long long labels = all ? kv::as_i64(kv::index(py::object(kv::power(py::int_(3), n)))) : 27;
  // a byte per letter at the least
  tomography::require_memory(py::int_(labels) * n, kv::sformat(kBasisLabels, py::int_(labels), n));
  long long letters = kv::as_i64(n);
  py::list out;
  for (long long i = 0; i < labels; ++i) {
    std::string label(static_cast<size_t>(letters), 'Z');
    long long rest = i;
    for (long long k = letters - 1; k >= 0 && rest > 0; --k, rest /= 3) label[k] = kLetters[rest % 3];
    out.append(kv::text(label));
  }
  return out;
}

// A new StateTomoGraphy(n_qubits) given every entry in order, reconstructed by `method`. The
// reconstruction's memory is checked first: the object and its default bases would be made for nothing.
py::object reconstruct_from(py::handle measurements, py::handle n_qubits, py::handle method) {
  const long long copies = kv::equal(method, "linear") ? kLinearCopies : kv::equal(method, "mle") ? kLikelihoodCopies : 0;
  if (copies) tomography::qubit_count(n_qubits, copies, kReconstructionMatrices);
  py::object tomography = tomography_class(n_qubits);
  py::object add = tomography.attr("add_measurement");
  py::list items(py::reinterpret_borrow<py::object>(measurements).attr("items")());
  for (py::handle item : kv::each(items)) {
    auto entry = py::reinterpret_borrow<py::tuple>(item);
    add(entry[0], entry[1]);
  }
  return tomography.attr("reconstruct")(method);
}

py::object linear_inversion(kv::Call& c) { return reconstruct_from(c["measurements"], c["n_qubits"], py::str("linear")); }

py::object maximum_likelihood_estimation(kv::Call& c) {
  return reconstruct_from(c["measurements"], c["n_qubits"], py::str("mle"));
}

py::object reconstruct_state(kv::Call& c) { return reconstruct_from(c["measurements"], c["n_qubits"], c["method"]); }

void define_functions(kv::Module& mod) {
  mod.def("generate_measurement_bases(n_qubits: int)", generate_measurement_bases,
          "Up to 27 labels of n letters from Z, X, Y in base-3 order (ZZ..Z first).");
  mod.def("linear_inversion(measurements: dict, n_qubits: int)", linear_inversion,
          "The linear reconstruction from {label: probabilities}.");
  mod.def("maximum_likelihood_estimation(measurements: dict, n_qubits: int)", maximum_likelihood_estimation,
          "The maximum-likelihood reconstruction from {label: probabilities}.");
  mod.def("reconstruct_state(measurements: dict, n_qubits: int, method: str = 'linear')", reconstruct_state,
          "The reconstruction from {label: probabilities} by the given method.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("State tomography from Pauli-basis outcome probabilities.\n\n"
          "Index k of a state is the basis state whose bits are the base-2 digits of k, qubit 0 the most\n"
          "significant; letter k of a basis label measures qubit k.");
  entanglement::load_linalg();
  define_StateTomoGraphy(mod);
  define_functions(mod);
}
