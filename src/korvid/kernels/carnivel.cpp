// korvid.kernels.carnivel: the quantum kernel, the state fidelity of two feature-map circuits worked
// out on the native engine, and the functions on kernel matrices (alignment, variance, normalisation,
// centring).
#include <cmath>
#include <vector>

#include "engine/host/lowering.h"

#include "kv/kv.h"

#include "korvid/kernels/common/features.h"
#include "korvid/kernels/common/states.h"

// Load-time imports: korvid.embeddings (ZZFeatureMap), korvid.core (UnifiedCircuit).

namespace {

kv::Kept zz_feature_map, quantum_kernel;

const kv::Name s_feature_map{"feature_map"};
const kv::Name s_n_qubits{"n_qubits"};
const kv::Name s_kernel_cache{"_kernel_cache"};
const kv::Name s_evaluate{"evaluate"};
const kv::Name s_compute_overlap{"_compute_overlap"};
const kv::Name s_compute_matrix{"compute_matrix"};
const kv::Name s_encode{"encode"};
const kv::Keywords kw_reps{"reps"};

// ---------------------------------------------------------------- QuantumKernel

void init(kv::Call& c) {
  py::handle self = c.self();
  self.attr(s_feature_map) = c["feature_map"];
  self.attr(s_n_qubits) = c["n_qubits"];
  self.attr(s_kernel_cache) = py::dict();
}

py::object evaluate(kv::Call& c) {
  korvid::kernels::refuse_non_finite_features(c["x1"], "x1");
  korvid::kernels::refuse_non_finite_features(c["x2"], "x2");
  py::object self = c.self();
  py::object feature_map = self.attr(s_feature_map);
  py::object first = kv::call(feature_map, c["x1"]);
  py::object second = kv::call(feature_map, c["x2"]);
  if (self.attr(s_n_qubits).is_none()) self.attr(s_n_qubits) = first.attr(s_n_qubits);
  py::object overlap = kv::call_method(self, s_compute_overlap, first, second);
  return py::float_(korvid::kernels::squared_modulus(overlap));
}

// The rows of a dataset, taken by index once each (an array row by row).
std::vector<py::object> rows(py::handle dataset, Py_ssize_t n) {
  std::vector<py::object> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(dataset[py::int_(i)]);
  return out;
}

// ---------------------------------------------------------------- matrices of exact overlaps

kv::Kept own_evaluate, own_compute_overlap;             // QuantumKernel's
const kv::Name s_use_measurement{"use_measurement"};
const kv::Name s_compute_fidelity_statevector{"_compute_fidelity_statevector"};
// A subclass whose evaluate is |_compute_overlap|^2 through a step of its own, unless its
// use_measurement is set, names (evaluate, _compute_fidelity_statevector) here on its class: the
// fidelity kernel does, so this module never imports the module that builds on it.
const kv::Name s_exact_fidelity_steps{"_exact_fidelity_steps"};

// How a kernel's entries come about: through its evaluate, one by one, or as |<psi(x)|psi(y)>|^2
// of the exact overlap, which the engine can give for all pairs from one state per sample.
enum class Entries { kEvaluated, kOverlaps, kOverlapsFillingQubits };

// kOverlapsFillingQubits for this class's own evaluate and overlap, kOverlaps for the marked
// exact (not shot-sampled) evaluate over them; a replacement of any step by a subclass or on the
// object is evaluated entry by entry, as is any other kernel.
Entries entries_of(py::handle self) {
  if (!kv::own_method(self, s_compute_overlap, own_compute_overlap)) return Entries::kEvaluated;
  if (kv::own_method(self, s_evaluate, own_evaluate)) return Entries::kOverlapsFillingQubits;
  py::object steps = kv::maybe_attr(py::type::handle_of(self), s_exact_fidelity_steps);
  if (!steps || !PyTuple_CheckExact(steps.ptr()) || PyTuple_GET_SIZE(steps.ptr()) != 2) return Entries::kEvaluated;
  const py::tuple pair = py::reinterpret_borrow<py::tuple>(steps);
  if (!kv::own_method(self, s_evaluate, pair[0]) || !kv::own_method(self, s_compute_fidelity_statevector, pair[1]))
    return Entries::kEvaluated;
  py::object measured = kv::maybe_attr(self, s_use_measurement);
  return measured && !kv::is_true(measured) ? Entries::kOverlaps : Entries::kEvaluated;
}

// States held at once by the one-state-per-sample path; past this the entries are evaluated one
// by one, two states at a time.
constexpr double kStateBytes = 2.0 * (1 << 30);

void check_widths(const engine::Circuit& first, const engine::Circuit& second) {
  if (first.num_qubits() != second.num_qubits())
    kv::value_error(kv::sformat(korvid::kernels::kWidthsDiffer, py::int_(first.num_qubits()),
                                py::int_(second.num_qubits())));
}

// The matrix of exact fidelities, each sample's circuit built, lowered and simulated once: the
// feature map runs on X[0] (and Y[0]), then on the rest of Y, then on the rest of X, so the first
// failure (of the feature map, the lowering or a width check against X[0] or Y[0]) is the one
// entry-by-entry evaluation meets first. Empty when the states would not fit in kStateBytes.
py::object exact_matrix(py::handle self, py::handle X, py::handle Y, bool same, bool fill_qubits, Py_ssize_t nx,
                        Py_ssize_t ny) {
  py::object feature_map = self.attr(s_feature_map);
  std::vector<engine::Circuit> xs, ys;
  xs.reserve(static_cast<size_t>(nx));
  py::object first = kv::call(feature_map, X[py::int_(0)]);
  py::object second = same ? first : kv::call(feature_map, Y[py::int_(0)]);
  if (fill_qubits && self.attr(s_n_qubits).is_none()) self.attr(s_n_qubits) = first.attr(s_n_qubits);
  xs.push_back(engine::LowerUnifiedCircuit(first));
  if (!same) {
    ys.reserve(static_cast<size_t>(ny));
    ys.push_back(engine::LowerUnifiedCircuit(second));
    check_widths(xs[0], ys[0]);
  }
  const double states = static_cast<double>(same ? nx : nx + ny);
  if (states * std::ldexp(16.0, static_cast<int>(xs[0].num_qubits())) > kStateBytes) return {};
  for (Py_ssize_t j = 1; !same && j < ny; ++j) {
    ys.push_back(engine::LowerUnifiedCircuit(kv::call(feature_map, Y[py::int_(j)])));
    check_widths(xs[0], ys.back());
  }
  for (Py_ssize_t i = 1; i < nx; ++i) {
    xs.push_back(engine::LowerUnifiedCircuit(kv::call(feature_map, X[py::int_(i)])));
    if (same) check_widths(xs[0], xs.back());
    else check_widths(xs.back(), ys[0]);
  }
  py::object K = kv::empty({nx, ny}, "float64");
  {
    kv::ArrayView view(K, true);
    double* out = view.as<double>();
    py::gil_scoped_release nogil;
    korvid::kernels::fidelity_matrix(xs, same ? nullptr : &ys, out);
  }
  return K;
}

py::object compute_matrix(kv::Call& c) {
  py::object self = c.self(), X = c["X"], Y = c["Y"];
  const bool same = Y.is_none() || Y.is(X);
  korvid::kernels::check_samples(X, "X");
  if (same) Y = X;
  else korvid::kernels::check_samples(Y, "Y");
  const Py_ssize_t nx = py::len(X), ny = py::len(Y);
  const Entries entries = nx > 0 && ny > 0 ? entries_of(self) : Entries::kEvaluated;
  if (entries != Entries::kEvaluated)
    if (py::object K = exact_matrix(self, X, Y, same, entries == Entries::kOverlapsFillingQubits, nx, ny)) return K;
  py::object K = kv::zeros({nx, ny}, "float64");
  kv::ArrayView view(K, true);
  double* out = view.as<double>();
  const std::vector<py::object> columns = rows(Y, ny);
  for (Py_ssize_t i = 0; i < nx; ++i) {
    py::object row = X[py::int_(i)];
    for (Py_ssize_t j = 0; j < ny; ++j) out[i * ny + j] = kv::as_f64(kv::call_method(self, s_evaluate, row, columns[j]));
  }
  return K;
}

py::object compute_overlap(kv::Call& c) {
  const std::complex<double> v = korvid::kernels::overlap(c["circuit1"], c["circuit2"]);
  return kv::complex_number(v);
}

void define_QuantumKernel(kv::Module& mod) {
  quantum_kernel =
      mod.class_("QuantumKernel")
          .doc("Quantum kernel over a feature map (a callable from a data vector to a UnifiedCircuit): the value "
               "of two vectors is the fidelity |<phi(x1)|phi(x2)>|^2 of their circuits' states from |0...0>, "
               "simulated on the native engine. `n_qubits` is filled by the first evaluate when None; "
               "`_kernel_cache` is kept for subclasses and never read here.")
          .def("__init__(self, feature_map, n_qubits: int | None = None)", init)
          .def("evaluate(self, x1, x2)", evaluate,
               "The kernel value: |overlap|^2 of the circuits the feature map builds for x1 and x2, whose "
               "features must be finite numbers.")
          .def("compute_matrix(self, X, Y=None)", compute_matrix,
               "K[i, j] = evaluate(X[i], Y[j]) for every pair (Y is X when None). X and Y are 2-D (samples,\n"
               "features) arrays, one feature vector per row, of finite numbers: a 1-D array of numbers, or\n"
               "a NaN or infinite feature, is a ValueError before the feature map runs. Where the entries are the\n"
               "exact fidelities of this class's evaluate and _compute_overlap (or the fidelity kernel's\n"
               "exact evaluate), each sample's circuit is built and simulated once and the overlaps taken\n"
               "together, X against itself from the upper triangle; otherwise each entry is evaluated.")
          .def("_compute_overlap(self, circuit1, circuit2)", compute_overlap,
               "The complex amplitude overlap <psi(circuit1)|psi(circuit2)> of the two circuits' states from "
               "|0...0>. Circuits of different widths, or holding unbound symbolic parameters, are a "
               "ValueError.")
          .build();
  own_evaluate = quantum_kernel.attr("evaluate");
  own_compute_overlap = quantum_kernel.attr("_compute_overlap");
}

// ---------------------------------------------------------------- kernel-matrix functions

py::object compute_kernel_matrix(kv::Call& c) {
  py::object kernel = kv::call(quantum_kernel, c["feature_map"]);
  return kv::call_method(kernel, s_compute_matrix, c["X"], c["Y"]);
}

double sum_of(py::handle array) { return kv::as_f64(kv::numpy().attr("sum")(array)); }

double alignment(py::handle first, py::handle second) {
  py::object K1 = kv::asarray(first), K2 = kv::asarray(second);
  const double inner = sum_of(K1 * K2);
  const double norm1 = std::sqrt(sum_of(K1 * K1)), norm2 = std::sqrt(sum_of(K2 * K2));
  if (norm1 == 0.0 || norm2 == 0.0) return 0.0;
  return inner / (norm1 * norm2);
}

py::object kernel_alignment(kv::Call& c) { return py::float_(alignment(c["K1"], c["K2"])); }

py::object kernel_target_alignment(kv::Call& c) {
  py::object labels = kv::asarray(c["y"]).attr("reshape")(-1, 1);
  py::object target = kv::numpy().attr("matmul")(labels, labels.attr("T"));
  return py::float_(alignment(c["K"], target));
}

py::object compute_kernel_variance(kv::Call& c) {
  return py::float_(kv::as_f64(kv::numpy().attr("var")(c["K"])));
}

constexpr const char* kNotSquare = "K must be a square (n, n) kernel matrix, got shape {}";

// K as an array, refused unless it is a square matrix: the diagonal's outer product and the
// centring matrix are n x n for the n rows read, so a vector of n entries would ask for n^2.
py::object square_kernel(py::handle given) {
  py::object K = kv::asarray(given);
  py::tuple shape = K.attr("shape");
  if (shape.size() != 2 || !kv::equal(shape[0], shape[1])) kv::value_error(kv::sformat(kNotSquare, shape));
  return K;
}

py::object normalize_kernel(kv::Call& c) {
  py::object K = square_kernel(c["K"]);
  py::object d = kv::numpy().attr("diag")(K);
  py::object D = kv::numpy().attr("sqrt")(kv::numpy().attr("outer")(d, d));
  D[D.attr("__eq__")(0)] = py::int_(1);  // rows and columns of a zero diagonal entry stay as they are
  return K / D;
}

py::object center_kernel(kv::Call& c) {
  py::object K = square_kernel(c["K"]);
  py::object n = K.attr("shape")[py::int_(0)];
  py::object O = kv::numpy().attr("ones")(py::make_tuple(n, n)) / n;
  py::object matmul = kv::numpy().attr("matmul");
  py::object OK = matmul(O, K);
  return ((K - OK) - matmul(K, O)) + matmul(OK, O);
}

py::object create_default_kernel(kv::Call& c) {
  py::object n_qubits = c["n_qubits"];
  if (n_qubits.is_none()) n_qubits = c["n_features"];
  py::object feature_map = kv::call(zz_feature_map, kw_reps, n_qubits, 2);
  py::object encode = feature_map.attr(s_encode);
  return kv::call(quantum_kernel, encode, n_qubits);
}

void define_functions(kv::Module& mod) {
  mod.def("compute_kernel_matrix(X, feature_map, Y=None)", compute_kernel_matrix,
          "QuantumKernel(feature_map).compute_matrix(X, Y).");
  mod.def("kernel_alignment(K1, K2)", kernel_alignment,
          "The cosine of two kernel matrices under the Frobenius inner product; 0.0 when either is all zeros.");
  mod.def("kernel_target_alignment(K, y)", kernel_target_alignment,
          "kernel_alignment(K, y yᵀ), the labels used as given.");
  mod.def("compute_kernel_variance(K)", compute_kernel_variance, "The population variance of all entries of K.");
  mod.def("normalize_kernel(K)", normalize_kernel,
          "K[i, j] / sqrt(K[i, i] K[j, j]), dividing by 1 where that root is 0. K must be a square\n"
          "matrix (ValueError otherwise).");
  mod.def("center_kernel(K)", center_kernel,
          "H K H with H = I - 1/n: every row and column sums to 0. K must be a square matrix (ValueError\n"
          "otherwise).");
  mod.def("create_default_kernel(n_features: int, n_qubits: int | None = None)", create_default_kernel,
          "A QuantumKernel over ZZFeatureMap(n_qubits, reps=2).encode; n_qubits defaults to n_features.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum kernels from feature-map circuits, simulated on the native engine, and kernel-matrix utilities.");
  kv::numpy();
  zz_feature_map = kv::import_from("korvid.embeddings", "ZZFeatureMap");
  kv::import("korvid.core");
  define_QuantumKernel(mod);
  define_functions(mod);
}
