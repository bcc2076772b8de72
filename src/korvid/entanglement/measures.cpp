// korvid.entanglement.measures: entanglement figures of bipartite states given as numpy arrays: the
// two-qubit concurrence and entanglement of formation, the negativity, the entropy of entanglement,
// the partial transpose and partial trace, and EntanglementMeasure, which evaluates every measure
// that applies to one state.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <type_traits>

#include "engine/partial.h"
#include "kv/kv.h"
#include "korvid/common/states.h"

// Load-time imports: no other Korvid module.

namespace {

namespace entanglement = korvid::entanglement;
using entanglement::linalg;

kv::Kept spin_flip;  // sigma_y (x) sigma_y

// Entropy terms of eigenvalues at or below this are dropped (0 log 0 and rounding noise).
constexpr double kEigenvalueFloor = 1e-10;
// The entropy of entanglement is only meaningful for (nearly) pure states.
constexpr double kPurityGate = 0.99;

// ---------------------------------------------------------------- partial transpose and trace

// The partial transpose through numpy, for element types without a native path: the leading block
// as (A, B, A, B) axes with the two A (or B) axes exchanged.
py::object numpy_partial_transpose(py::handle state, long long dim_a, long long dim_b, bool transpose_b) {
  py::object array = kv::asarray(state);
  long long n = entanglement::leading_block(array, dim_a, dim_b);
  py::object out = kv::numpy().attr("zeros_like")(array);
  if (n == 0) return out;
  py::tuple shape = array.attr("shape");
  py::object rest = kv::slice(shape, py::int_(2), py::handle());
  py::object block = py::make_tuple(py::slice(0, n, 1), py::slice(0, n, 1));
  py::object split = py::make_tuple(dim_a, dim_b, dim_a, dim_b) + rest;
  py::object axes = transpose_b ? py::make_tuple(0, 3, 2, 1) : py::make_tuple(2, 1, 0, 3);
  for (size_t extra = 0; extra < py::len(rest); ++extra) axes = axes + py::make_tuple(4 + extra);
  py::object moved = array[block].attr("reshape")(split).attr("transpose")(axes);
  out[block] = moved.attr("reshape")(py::make_tuple(n, n) + rest);
  return out;
}

py::object partial_transpose_of(py::handle state, long long dim_a, long long dim_b, bool transpose_b) {
  std::optional<kv::MatrixView> m = kv::MatrixView::of(state);
  if (!m) return numpy_partial_transpose(state, dim_a, dim_b, transpose_b);
  long long n = 0;
  if (dim_a <= 0 || dim_b <= 0) return kv::numpy().attr("zeros_like")(state);
  if (__builtin_mul_overflow(dim_a, dim_b, &n) || m->rows() < n || m->cols() < n)
    entanglement::leading_block(state, dim_a, dim_b);
  // entries outside the leading block stay 0
  bool whole = m->rows() == n && m->cols() == n;
  py::object out = whole ? kv::empty({n, n}, m->dtype()) : kv::zeros({m->rows(), m->cols()}, m->dtype());
  {
    kv::ArrayView target(out, true);
    engine::index_t cols = static_cast<engine::index_t>(m->cols());
    kv::release_gil unlocked;
    entanglement::with_matrix(*m, [&](auto rho) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(rho.data)>>;
      engine::PartialTranspose(rho, dim_a, dim_b, transpose_b, target.as<T>(), cols);
    });
  }
  return out;
}

py::object numpy_partial_trace(py::handle state, long long dim_a, long long dim_b, bool keep_b) {
  py::object array = kv::ascontiguousarray(state, "complex128");
  long long side = keep_b ? dim_b : dim_a;
  py::object out = kv::zeros({side, side}, "complex128");
  long long n = entanglement::leading_block(array, dim_a, dim_b);
  if (n == 0) return out;
  py::tuple shape = array.attr("shape");
  py::object rest = kv::slice(shape, py::int_(2), py::handle());
  py::object block = array[py::make_tuple(py::slice(0, n, 1), py::slice(0, n, 1))];
  py::object split = block.attr("reshape")(py::make_tuple(dim_a, dim_b, dim_a, dim_b) + rest);
  py::object traced = keep_b ? kv::numpy().attr("trace")(split, 0, 0, 2) : kv::numpy().attr("trace")(split, 0, 1, 3);
  out[py::ellipsis()] = traced;  // extra axes do not fit a matrix: numpy's broadcast error
  return out;
}

py::object partial_trace_of(py::handle state, long long dim_a, long long dim_b, bool keep_b) {
  Py_ssize_t side = keep_b ? dim_b : dim_a;
  auto trace = [&](auto rho, std::complex<double>* data) {
    engine::PartialTrace(rho, engine::TraceIndex::Bipartite(dim_a, dim_b, keep_b), data);
  };
  py::object out = entanglement::complex_result(state, dim_a, dim_b, side, side, trace);
  return out ? out : numpy_partial_trace(state, dim_a, dim_b, keep_b);
}

py::object partial_transpose(kv::Call& c) {
  return partial_transpose_of(c["state"], c.i64("dim_a"), c.i64("dim_b"), c.i64("subsystem") != 0);
}

constexpr const char* kTraceNeedsMatrix =
    "partial_trace needs a density matrix (two axes), got a state vector of {} amplitudes; "
    "its density matrix is numpy.outer(psi, psi.conj())";

// A vector has no pair of indices to trace over; refused before anything is read.
py::object partial_trace(kv::Call& c) {
  py::object state = c["state"];
  if (kv::as_i64(kv::numpy().attr("ndim")(state)) == 1)
    kv::value_error(kv::sformat(kTraceNeedsMatrix, py::int_(entanglement::rows(state))));
  return partial_trace_of(state, c.i64("dim_a"), c.i64("dim_b"), c.i64("keep") != 0);
}

// ---------------------------------------------------------------- concurrence and entanglement of formation

constexpr const char* kNeedsTwoQubits = "Concurrence requires a 4x4 two-qubit density matrix";

// Wootters: the square roots of the eigenvalues of rho S conj(rho) S in decreasing order, l1 - l2 -
// l3 - l4 when positive. R is not Hermitian, so a general eigenvalue routine; negative real parts
// from rounding count as 0. A state vector is the pure state psi psi^dagger.
double concurrence_of(py::handle given) {
  // the shape of psi psi^dagger, before it is formed
  if (!kv::equal(entanglement::density_shape(given), py::make_tuple(4, 4))) kv::value_error(kNeedsTwoQubits);
  py::object state = entanglement::density(given);
  py::object matmul = kv::numpy().attr("matmul");
  py::object r = matmul(matmul(matmul(state, spin_flip), kv::numpy().attr("conj")(state)), spin_flip);
  py::object eigenvalues = kv::ascontiguousarray(linalg.attr("eigvals")(r), "complex128");
  kv::ArrayView view(eigenvalues);
  // a state that converts to another array at each reading may have passed the shape check
  if (view.size() != 4) kv::value_error(kNeedsTwoQubits);
  const auto* e = view.as<std::complex<double>>();
  std::array<double, 4> roots;
  for (int i = 0; i < 4; ++i) roots[i] = std::sqrt(std::max(e[i].real(), 0.0));
  std::sort(roots.begin(), roots.end(), std::greater<>());
  double c = roots[0] - roots[1] - roots[2] - roots[3];
  return c > 0 ? c : 0.0;
}

double entanglement_of_formation_of(py::handle state) {
  double c = concurrence_of(state);
  if (c == 0) return 0.0;
  // rounding can carry C of a maximally entangled state above 1, where 1 - C^2 < 0
  c = std::min(c, 1.0);
  double x = (1 + std::sqrt(1 - c * c)) / 2;
  if (x == 1 || x == 0) return 0.0;
  return -x * std::log2(x) - (1 - x) * std::log2(1 - x);
}

py::object concurrence(kv::Call& c) { return py::float_(concurrence_of(c["state"])); }

py::object entanglement_of_formation(kv::Call& c) { return py::float_(entanglement_of_formation_of(c["state"])); }

// ---------------------------------------------------------------- negativity and entropy

constexpr const char* kZeroTrace = "Negativity requires a state of nonzero trace; this matrix has trace {}";
constexpr const char* kVectorNorm = "Negativity requires a normalised state; this state vector has norm {}";
constexpr const char* kMatrixTrace = "Negativity requires a normalised state (trace 1); this matrix has trace {}";
// A trace off by e moves the negativity by about e (2N + 1) / 2: within this it stays below the
// default entanglement threshold, and rounding (float32 states too) passes.
constexpr double kTraceTolerance = 1e-6;

// (||rho^T||_1 - 1) / 2 from the eigenvalues of the partial transpose; not clipped, so a separable
// state may give a tiny negative value. A state vector is the pure state psi psi^dagger. The split
// and the memory (the transpose and eigvalsh's copy of it, 8-byte entries or more) are checked before
// psi psi^dagger is formed. A matrix of trace 0 is no state: the formula would give -1/2; nor is one
// of another trace (a vector of another norm), whose negativity passes the bound of its dimension.
double negativity_of(py::handle given, bool transpose_b) {
  const long long d = entanglement::rows(given);
  auto [dim_a, dim_b] = entanglement::exact_split(d);
  entanglement::require_matrices("negativity's", d, 2, 8);
  const bool vector = kv::as_i64(kv::numpy().attr("ndim")(given)) == 1;
  py::object state = entanglement::density(given);
  py::object trace = kv::numpy().attr("trace")(state);  // an array for a stack of matrices: left to numpy
  if (kv::as_i64(kv::numpy().attr("ndim")(trace)) == 0) {
    if (kv::equal(trace, py::int_(0))) kv::value_error(kv::sformat(kZeroTrace, trace));
    const double off = kv::as_f64(kv::numpy().attr("abs")(trace - py::int_(1)));
    if (!(off <= kTraceTolerance)) {  // NaN too
      if (vector) kv::value_error(kv::sformat(kVectorNorm, kv::numpy().attr("sqrt")(kv::numpy().attr("abs")(trace))));
      kv::value_error(kv::sformat(kMatrixTrace, kv::numpy().attr("real_if_close")(trace)));
    }
  }
  py::object transposed = partial_transpose_of(state, dim_a, dim_b, transpose_b);
  py::object eigenvalues = kv::ascontiguousarray(linalg.attr("eigvalsh")(transposed), "float64");
  kv::ArrayView view(eigenvalues);
  const double* e = view.as<double>();
  double norm = 0.0;
  for (Py_ssize_t i = 0; i < view.size(); ++i) norm += std::abs(e[i]);
  return (norm - 1) / 2;
}

// The amplitudes of a one-dimensional state of real or complex numbers as a complex128 array; an
// empty object for anything else (a matrix, or elements that only psi psi^dagger can refuse).
py::object pure_amplitudes(py::handle state) {
  py::object array = kv::asarray(state);
  if (kv::as_i64(array.attr("ndim")) != 1) return {};
  std::string kind = kv::str(array.attr("dtype").attr("kind"));
  if (kind != "i" && kind != "u" && kind != "f" && kind != "c") return {};
  return kv::ascontiguousarray(array, "complex128");
}

// tr_B |psi><psi| taken from psi itself: psi psi^dagger (4^n entries) is never formed.
py::object reduced_of_pure(py::handle psi) {
  auto [dim_a, dim_b] = entanglement::exact_split(static_cast<long long>(py::len(psi)));
  py::object reduced = kv::empty({dim_a, dim_a}, "complex128");
  kv::ArrayView amplitudes(psi);
  kv::ArrayView target(reduced, true);
  const auto* in = amplitudes.as<std::complex<double>>();
  auto* out = target.as<std::complex<double>>();
  kv::release_gil unlocked;
  engine::PartialTrace(in, engine::TraceIndex::Bipartite(dim_a, dim_b, false), out);
  return reduced;
}

// Von Neumann entropy, in bits, of the reduced state of A; at least 0, where rounding would take
// the sum over a pure reduced state just below it.
double entropy_of(py::handle state) {
  py::object reduced;
  if (py::object psi = pure_amplitudes(state)) {
    reduced = reduced_of_pure(psi);
  } else {
    py::object rho = entanglement::density(state);
    auto [dim_a, dim_b] = entanglement::exact_split(entanglement::rows(rho));
    reduced = partial_trace_of(rho, dim_a, dim_b, false);
  }
  py::object eigenvalues = kv::ascontiguousarray(linalg.attr("eigvalsh")(reduced), "float64");
  kv::ArrayView view(eigenvalues);
  const double* e = view.as<double>();
  double sum = 0.0;
  for (Py_ssize_t i = 0; i < view.size(); ++i)
    if (e[i] > kEigenvalueFloor) sum += e[i] * std::log2(e[i]);
  return sum > 0.0 ? 0.0 : 0.0 - sum;
}

py::object negativity(kv::Call& c) { return py::float_(negativity_of(c["state"], c.i64("subsystem") != 0)); }

py::object entropy_of_entanglement(kv::Call& c) { return py::float_(entropy_of(c["state"])); }

// ---------------------------------------------------------------- EntanglementMeasure

void measure_init(kv::Call& c) {
  py::object self = c.self();
  py::object state = entanglement::held_density(c["state"], "EntanglementMeasure's");
  self.attr("state") = state;
  self.attr("dim") = py::int_(entanglement::rows(state));
}

// Re tr(rho rho), as an index contraction rather than a full matrix product.
double purity_of(py::handle state) {
  py::object trace = kv::numpy().attr("einsum")("ij,ji->", state, state);
  return kv::as_f64(py::object(trace.attr("real")));
}

py::object compute_all_measures(kv::Call& c) {
  py::object self = c.self();
  py::object state = self.attr("state");
  py::dict measures;
  if (kv::equal(self.attr("dim"), py::int_(4))) {
    try {
      measures["concurrence"] = py::float_(concurrence_of(state));
      measures["entanglement_of_formation"] = py::float_(entanglement_of_formation_of(state));
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      measures["concurrence"] = py::none();
      measures["entanglement_of_formation"] = py::none();
    }
  }
  try {
    measures["negativity"] = py::float_(negativity_of(state, false));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    measures["negativity"] = py::none();
  }
  try {
    measures["entropy_of_entanglement"] =
        purity_of(state) > kPurityGate ? py::object(py::float_(entropy_of(state))) : py::none();
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    measures["entropy_of_entanglement"] = py::none();
  }
  return measures;
}

py::object measure_is_entangled(kv::Call& c) {
  try {
    return py::bool_(negativity_of(c.self().attr("state"), false) > c.f64("threshold"));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return py::bool_(false);
  }
}

void define_EntanglementMeasure(kv::Module& mod) {
  mod.class_("EntanglementMeasure")
      .doc("Every entanglement measure that applies to one state.\n\n"
           "A state vector psi is held as psi psi^dagger (MemoryError where it could not be); a density\n"
           "matrix is held as given, by reference. The concurrence and entanglement of formation apply to\n"
           "4 x 4 states only; the entropy of entanglement to states of purity above 0.99.")
      .def("__init__(self, state)", measure_init)
      .def("compute_all_measures(self)", compute_all_measures,
           "{'concurrence', 'entanglement_of_formation' (4 x 4 states), 'negativity',\n"
           "'entropy_of_entanglement'}; a measure that fails, or does not apply, is None.")
      .def("is_entangled(self, threshold: float = 1e-6)", measure_is_entangled,
           "Whether the negativity exceeds threshold; False when it cannot be computed.")
      .build();
}

void define_functions(kv::Module& mod) {
  mod.def("concurrence(state)", concurrence,
          "Wootters concurrence of a 4 x 4 two-qubit density matrix; a state vector of 4 amplitudes is\n"
          "taken as psi psi^dagger.");
  mod.def("negativity(state, subsystem: int = 0)", negativity,
          "(||rho^T||_1 - 1) / 2 with subsystem A (0) or B (other values) transposed; the split is\n"
          "inferred from the number of rows. A state vector is taken as psi psi^dagger; a state that is\n"
          "not normalised (a trace, or a vector's squared norm, off 1 by more than 1e-6) is refused\n"
          "(ValueError).");
  mod.def("partial_transpose(state, dim_a: int, dim_b: int, subsystem: int = 0)", partial_transpose,
          "The partial transpose of A (subsystem 0) or B (other values): a new array of the\n"
          "state's shape and element type; entries outside the leading (dim_a dim_b)-square block are 0.");
  mod.def("entropy_of_entanglement(state)", entropy_of_entanglement,
          "Von Neumann entropy (bits) of the reduced state of A; a state vector psi stands for psi psi^dagger,\n"
          "whose reduced state is taken from psi directly (memory of the order of psi).");
  mod.def("partial_trace(state, dim_a: int, dim_b: int, keep: int = 0)", partial_trace,
          "The reduced state of A (keep 0) or B (other values), a complex128 array. A state vector is\n"
          "refused (ValueError): give its density matrix.");
  mod.def("entanglement_of_formation(state)", entanglement_of_formation,
          "Entanglement of formation of a 4 x 4 two-qubit density matrix (or a state vector of 4\n"
          "amplitudes, taken as psi psi^dagger), from its concurrence.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Entanglement measures of bipartite states given as numpy arrays.\n\n"
          "Index i * d_B + k of a state of A (x) B is A in basis state i and B in basis state k (A is\n"
          "the most significant factor, as in a Kronecker product); where d_A and d_B are not given,\n"
          "d_A = floor(sqrt(d)) and d_B = d // d_A.");
  entanglement::load_linalg();
  spin_flip = kv::numpy().attr("array")(
      py::make_tuple(py::make_tuple(0, 0, 0, -1), py::make_tuple(0, 0, 1, 0), py::make_tuple(0, 1, 0, 0),
                     py::make_tuple(-1, 0, 0, 0)),
      py::arg("dtype") = "complex128");
  define_functions(mod);
  define_EntanglementMeasure(mod);
}
