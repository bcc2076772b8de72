// Probes of engine/partial.h.
#include "engine/partial.h"
#include "probe.h"

namespace {

// A strided view of a 2-D numpy array (strides in elements, negative ones too) whose leading
// `side` x `side` block must fit.
template <typename T>
engine::StridedMatrix<T> StridedOf(const py::array_t<T>& a, index_t side) {
  // ndim is tested first, so shape(1) is not asked of a 1-D array. A larger matrix is accepted and
  // only its leading block counts.
  if (a.ndim() != 2 || index_t(std::min(a.shape(0), a.shape(1))) < side)
    throw std::invalid_argument("matrix too small for the dimensions");
  // numpy gives strides in bytes. The cast of sizeof to a signed type keeps a negative stride
  // negative: float64 rows of 4 read backwards have a row stride of -32 bytes, and -32 / 8 is -4
  // elements. An unsigned division would wrap to a huge number. The view holds a bare pointer, so
  // the array must outlive it.
  return {a.data(), a.strides(0) / py::ssize_t(sizeof(T)), a.strides(1) / py::ssize_t(sizeof(T))};
}

// The partial transpose written into the leading block of an n x out_cols array whose other
// entries keep `fill`, so a test sees what the transpose leaves alone.
template <typename T>
py::array_t<T> PartialTransposed(const py::array_t<T>& rho, index_t dim_a, index_t dim_b, bool transpose_b,
                                 index_t out_cols, T fill) {
  // The side of the whole matrix is the product of the two factors, for example 2 * 3 = 6.
  const index_t n = dim_a * dim_b;
  // out_cols serves as the distance between output rows, so a value below n would make rows
  // overlap. With n = 6 and out_cols = 8, columns 6 and 7 of each row are the padding a test
  // inspects.
  if (out_cols < n) throw std::invalid_argument("out_cols below the matrix side");
  engine::StridedMatrix<T> m = StridedOf(rho, n);
  py::array_t<T> out({py::ssize_t(n), py::ssize_t(out_cols)});
  T* o = out.mutable_data();
  // The fill covers all n * out_cols entries and must come before the transpose, which would
  // otherwise be overwritten.
  std::fill(o, o + n * out_cols, fill);
  // From here on only raw memory is touched. The guard is declared after out, so it is destroyed
  // first and the lock is held again when Python references are dropped.
  py::gil_scoped_release nogil;
  engine::PartialTranspose(m, dim_a, dim_b, transpose_b, o, out_cols);
  return out;
}

// Realigns a matrix of side dim_a * dim_b into one of dim_a^2 rows and dim_b^2 columns. Dimensions
// 2 and 3 turn 6 x 6 into 4 x 9, which is 36 entries either way. The result is complex whatever T
// is, unlike the partial transpose, which keeps the element type.
template <typename T>
CArray Realigned(const py::array_t<T>& rho, index_t dim_a, index_t dim_b) {
  engine::StridedMatrix<T> m = StridedOf(rho, dim_a * dim_b);
  CArray out({py::ssize_t(dim_a * dim_a), py::ssize_t(dim_b * dim_b)});
  Complex* o = out.mutable_data();
  py::gil_scoped_release nogil;
  engine::Realign(m, dim_a, dim_b, o);
  return out;
}

}  // namespace

void register_partial(py::module_& m) {
  // Partial traces: kept and traced factors as (dim, place) pairs, most significant first, or
  // kept qubits of a register.
  using Factors = std::vector<std::pair<index_t, index_t>>;
  // Copies the pairs in the order given, because that order says which factor is most significant.
  auto trace_index = [](const Factors& kept, const Factors& traced) {
    engine::TraceIndex t;
    for (auto [d, p] : kept) t.kept.push_back({d, p});
    for (auto [d, p] : traced) t.traced.push_back({d, p});
    return t;
  };
  auto traced_matrix = [](py::array_t<Complex> rho, const engine::TraceIndex& t) {
    // Both sides must exceed the largest index the trace reads, so a max_index of 7 needs at least
    // 8 rows and 8 columns. Equality is refused too, as indices start at zero.
    if (rho.ndim() != 2 || index_t(std::min(rho.shape(0), rho.shape(1))) <= t.max_index())
      throw std::invalid_argument("matrix too small for the trace");
    const py::ssize_t side = py::ssize_t(t.kept_size());
    py::array_t<Complex> out({side, side});
    // rho's array type does not ask for C order, so a complex array can arrive with strides of its
    // own. They are turned from bytes into signed element counts here.
    engine::StridedMatrix<Complex> m{rho.data(), rho.strides(0) / py::ssize_t(sizeof(Complex)),
                                     rho.strides(1) / py::ssize_t(sizeof(Complex))};
    Complex* o = out.mutable_data();
    py::gil_scoped_release nogil;
    engine::PartialTrace(m, t, o);
    return out;
  };
  auto traced_pure = [](CArray psi, const engine::TraceIndex& t) {
    // A pure state is a single run of amplitudes, so its total size is what gets compared with the
    // largest index.
    if (index_t(psi.size()) <= t.max_index()) throw std::invalid_argument("state too short for the trace");
    const py::ssize_t side = py::ssize_t(t.kept_size());
    py::array_t<Complex> out({side, side});
    Complex* o = out.mutable_data();
    py::gil_scoped_release nogil;
    // Passing the bare amplitude pointer instead of a strided matrix selects the pure-state
    // overload of PartialTrace.
    engine::PartialTrace(psi.data(), t, o);
    return out;
  };
  // The helper lambdas are captured by copy because the registered function is called long after
  // this registration has returned and its locals are gone.
  m.def("partial_trace", [=](py::array_t<Complex> rho, const Factors& kept, const Factors& traced) {
    return traced_matrix(rho, trace_index(kept, traced));
  });
  m.def("partial_trace_qubits", [=](py::array_t<Complex> rho, unsigned n, const std::vector<unsigned>& kept) {
    return traced_matrix(rho, engine::TraceIndex::Qubits(n, kept));
  });
  m.def("partial_trace_pure", [=](CArray psi, const Factors& kept, const Factors& traced) {
    return traced_pure(psi, trace_index(kept, traced));
  });
  m.def("partial_trace_pure_qubits", [=](CArray psi, unsigned n, const std::vector<unsigned>& kept) {
    return traced_pure(psi, engine::TraceIndex::Qubits(n, kept));
  });
  // Overloads by element type, without conversion: each dtype reaches its own instantiation.
  m.def("partial_transpose", &PartialTransposed<double>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  m.def("partial_transpose", &PartialTransposed<Complex>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  // With T an integer, fill and the result are int64 as well, so entries come back exactly and not
  // through floating point.
  m.def("partial_transpose", &PartialTransposed<std::int64_t>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  // noconvert matters here too: if conversion were allowed, an integer array could be taken by the
  // double overload and the int64 instantiation would go untested.
  m.def("realign", &Realigned<double>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
  m.def("realign", &Realigned<Complex>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
  m.def("realign", &Realigned<std::int64_t>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
}
