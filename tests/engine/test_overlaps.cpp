// Probes of engine/overlaps.h.
#include "engine/overlaps.h"
#include "probe.h"

void register_overlaps(py::module_& m) {
  // <a_i|b_j> of the rows of two 2-D arrays; the rows against themselves when b is None.
  m.def("overlap_matrix", [](CArray a, std::optional<CArray> b) {
    // The width check comes before any row pointer is made, because both row sets are later read
    // with the one length taken from a. The row counts may differ: a of 3 x 4 and b of 2 x 4 give
    // a 3 x 2 result.
    if (a.ndim() != 2 || (b && (b->ndim() != 2 || b->shape(1) != a.shape(1))))
      throw std::invalid_argument("rows of equal length expected");
    auto rows_of = [](const CArray& x) {
      std::vector<const Complex*> rows(size_t(x.shape(0)));
      // Row r begins r * shape(1) entries into the data, which relies on dense row-major storage.
      for (size_t r = 0; r < rows.size(); ++r) rows[r] = x.data() + r * size_t(x.shape(1));
      return rows;
    };
    // These pointers borrow the memory of a and b, which stay alive as parameters until the call
    // ends.
    std::vector<const Complex*> ra = rows_of(a), rb = b ? rows_of(*b) : ra;
    const index_t length = index_t(a.shape(1));
    CArray out({py::ssize_t(ra.size()), py::ssize_t(rb.size())});
    Complex* o = out.mutable_data();
    // The output is allocated and its pointer taken before the lock is released, since creating a
    // numpy array needs the interpreter lock.
    py::gil_scoped_release nogil;
    if (b) engine::OverlapMatrix(ra.data(), ra.size(), rb.data(), rb.size(), length, o);
    else engine::SelfOverlapMatrix(ra.data(), ra.size(), length, o);
    return out;
  }, py::arg("a"), py::arg("b") = py::none());
}
