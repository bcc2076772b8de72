// Shared by the entanglement and tomography modules: states as numpy arrays (vector or density
// matrix), the inferred bipartite split, the native dispatch of the strided partial operations, the
// matrix square root by Hermitian eigendecomposition and the Uhlmann fidelity.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/partial.h"
#include "kv/kv.h"

namespace korvid::entanglement {
namespace py = pybind11;

// numpy.linalg, one reference per module: each module's init calls load_linalg().
inline kv::Kept linalg;
inline void load_linalg() { linalg = kv::numpy().attr("linalg"); }

inline constexpr const char* kCannotSplit = "Cannot determine subsystem dimensions";

// A one-dimensional state psi becomes psi psi^dagger (not normalised); anything else is the
// density matrix itself.
inline py::object density(py::handle state) {
  if (kv::as_i64(kv::numpy().attr("ndim")(state)) == 1) return kv::numpy().attr("outer")(state, kv::numpy().attr("conj")(state));
  return py::reinterpret_borrow<py::object>(state);
}

// The number of rows: the first extent of the state's shape (a vector's length, which is also the
// number of rows of psi psi^dagger).
inline long long rows(py::handle state) {
  py::object shape = kv::numpy().attr("shape")(state);
  return kv::as_i64(shape[py::int_(0)]);
}

// The shape of density(state), read before psi psi^dagger is formed.
inline py::tuple density_shape(py::handle state) {
  py::tuple shape = kv::numpy().attr("shape")(state);
  return shape.size() == 1 ? py::make_tuple(shape[0], shape[0]) : shape;
}

inline constexpr const char* kMatricesBeyondMemory = "The {} matrices of dimension {}";

// Refuses (kv::require_memory) a computation that holds `copies` d x d matrices of `entry_bytes`
// entries at once, before psi psi^dagger or any of them is formed.
inline void require_matrices(const char* computation, long long d, long long copies, long long entry_bytes) {
  py::int_ side(d);
  kv::require_memory(py::int_(copies * entry_bytes) * side * side, kv::sformat(kMatricesBeyondMemory, computation, side));
}

// density(state), a state vector's psi psi^dagger (8-byte entries or more) refused as above before it
// is formed; a matrix is taken as it is, holding no new memory.
inline py::object held_density(py::handle state, const char* holder) {
  py::tuple shape = kv::numpy().attr("shape")(state);
  if (shape.size() == 1) require_matrices(holder, kv::as_i64(shape[0]), 1, 8);
  return density(state);
}

// d_A = floor(sqrt(d)) in double precision and d_B = d div d_A; d = 0 has no split (the division
// by zero the host reports).
inline std::pair<long long, long long> split(long long d) {
  long long a = static_cast<long long>(std::sqrt(static_cast<double>(d)));
  if (a == 0) kv::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  return {a, d / a};
}

// The split of d, refused unless d_A * d_B = d.
inline std::pair<long long, long long> exact_split(long long d) {
  auto [a, b] = split(d);
  if (a * b != d) kv::value_error(kCannotSplit);
  return {a, b};
}

constexpr const char* kPastTheEnd = "index {} is out of bounds";

// n = dim_a * dim_b, the side of the leading block the partial operations read (0 when a dimension
// is not positive, and nothing is read). When the array has no such block (fewer rows or columns,
// or fewer than two axes) its last entry is indexed, so numpy raises its own IndexError.
inline long long leading_block(py::handle array, long long dim_a, long long dim_b) {
  if (dim_a <= 0 || dim_b <= 0) return 0;
  long long n = 0;
  bool overflow = __builtin_mul_overflow(dim_a, dim_b, &n);
  py::tuple shape = kv::numpy().attr("shape")(array);
  if (!overflow && shape.size() >= 2 && kv::as_i64(shape[0]) >= n && kv::as_i64(shape[1]) >= n) return n;
  py::object last = py::int_(dim_a) * py::int_(dim_b) - py::int_(1);
  (void)py::object(array[py::make_tuple(last, last)]);
  kv::index_error(kv::sformat(kPastTheEnd, py::str(last)));
}

// fn(engine::StridedMatrix<T>) with T the view's element type; the caller releases the GIL.
template <class F>
void with_matrix(const kv::MatrixView& m, F&& fn) {
  switch (m.item()) {
    case kv::MatrixView::Item::Float64:
      return fn(engine::StridedMatrix<double>{m.data<double>(), m.row_stride(), m.col_stride()});
    case kv::MatrixView::Item::Complex128:
      return fn(engine::StridedMatrix<std::complex<double>>{m.data<std::complex<double>>(), m.row_stride(),
                                                              m.col_stride()});
    case kv::MatrixView::Item::Int64:
      return fn(engine::StridedMatrix<std::int64_t>{m.data<std::int64_t>(), m.row_stride(), m.col_stride()});
  }
}

// A complex128 result of a partial operation, side_rows x side_cols, filled by
// fill(StridedMatrix<T>, std::complex<double>* out) from a leading n x n block of `state`. Float64,
// complex128 and int64 matrices are read in place; anything else is converted by numpy first. An
// empty object when the state is not two-dimensional even then (the caller takes numpy's path).
template <class F>
py::object complex_result(py::handle state, long long dim_a, long long dim_b, Py_ssize_t side_rows,
                          Py_ssize_t side_cols, F&& fill) {
  py::object source = py::reinterpret_borrow<py::object>(state);
  std::optional<kv::MatrixView> m = kv::MatrixView::of(source);
  if (!m) {
    source = kv::ascontiguousarray(state, "complex128");
    m = kv::MatrixView::of(source);
    if (!m) return {};
  }
  long long n = 0;
  if (dim_a > 0 && dim_b > 0 && (__builtin_mul_overflow(dim_a, dim_b, &n) || m->rows() < n || m->cols() < n))
    leading_block(source, dim_a, dim_b);
  if (n == 0) return kv::zeros({side_rows, side_cols}, "complex128");
  py::object out = kv::empty({side_rows, side_cols}, "complex128");
  {
    kv::ArrayView target(out, true);
    auto* data = target.as<std::complex<double>>();
    kv::release_gil unlocked;
    with_matrix(*m, [&](auto rho) { fill(rho, data); });
  }
  return out;
}

// The principal square root of a Hermitian matrix (only its lower triangle is read): V diag(sqrt(l))
// V^dagger from numpy's eigh, eigenvalues below 0 taken as 0.
inline py::object matrix_sqrt(py::handle matrix) {
  py::object eig = linalg.attr("eigh")(matrix);
  py::object roots = kv::numpy().attr("sqrt")(kv::numpy().attr("maximum")(eig[py::int_(0)], 0));
  py::object vectors = eig[py::int_(1)];
  py::object scaled = kv::numpy().attr("multiply")(vectors, roots);
  return kv::numpy().attr("matmul")(scaled, kv::numpy().attr("conj")(vectors).attr("T"));
}

// The Uhlmann fidelity (Re tr sqrt(M))^2 of M = (S rho2) S, S = sqrt(rho1) given, clipped to
// [0, 1]. The trace of M's principal root is the sum of the roots of its eigenvalues (negative ones
// taken as 0), so only eigvalsh runs: no eigenvectors, no products.
inline double uhlmann_fidelity(py::handle root1, py::handle rho2) {
  py::object matmul = kv::numpy().attr("matmul");
  py::object m = matmul(matmul(root1, rho2), root1);
  py::object eigenvalues = kv::ascontiguousarray(linalg.attr("eigvalsh")(m), "float64");
  kv::ArrayView view(eigenvalues);
  const double* e = view.as<double>();
  double trace = 0.0;
  for (Py_ssize_t i = 0; i < view.size(); ++i) trace += std::sqrt(e[i] > 0 ? e[i] : 0.0);
  return std::clamp(trace * trace, 0.0, 1.0);
}

}  // namespace korvid::entanglement
