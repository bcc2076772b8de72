/*
 * Exposes the array helpers to Python so that tests can see how values are converted, viewed and
 * released. The functions take numpy arrays or other values, open a view on them and return plain
 * numbers, lists or tuples that show what the view found. Two of them work as a pair: owned hands
 * C++ memory to an array whose deleter raises a counter, and released reads that counter. Where a
 * view does not apply or nothing is found, matrix_view and first_non_finite answer None.
 */
#include "kv/kv.h"

// Counts the buffers freed by the deleter in owned. It is not reset, so a test should compare
// values before and after.
static int g_released = 0;

void register_array(kv::Module& mod) {
  mod.def("sum_array(values)", [](kv::Call& c) -> py::object {
    // The converted array is held in a for the whole loop, because it may be a new object that
    // nothing else keeps alive.
    py::object a = kv::ascontiguousarray(c["values"], "float64");
    kv::ArrayView v(a);
    double total = 0;
    for (Py_ssize_t i = 0; i < v.size(); ++i) total += v.as<double>()[i];
    return py::float_(total);
  });
  mod.def("as_array(value, dtype: str = '')", [](kv::Call& c) -> py::object { return kv::asarray(c["value"], c.str("dtype")); });
  mod.def("as_contiguous(value, dtype: str = '')", [](kv::Call& c) -> py::object {
    return kv::ascontiguousarray(c["value"], c.str("dtype"));
  });
  mod.def("float64_run(values, count: int)", [](kv::Call& c) -> py::object {
    kv::Float64Run run(c["values"], c.i64("count"), "the source");
    py::list out;
    for (Py_ssize_t i = 0; i < run.size(); ++i) out.append(py::float_(run[i]));
    // The second item compares addresses: true means the run reads the caller's memory in place,
    // false that it works from a copy.
    return py::make_tuple(out, py::bool_(run.data() == kv::ArrayView(c["values"]).as<double>()));
  });
  mod.def("numpy_module()", [](kv::Call&) -> py::object { return kv::numpy(); });
  mod.def("fill(array, value: float)", [](kv::Call& c) -> py::object {
    // The second argument asks for a writable view, as the loop below stores into the array.
    kv::ArrayView v(c["array"], true);
    // "d" is the buffer format code for a C double. Both tests guard the flat indexing below:
    // another format would be misread as doubles, and gaps between the items would send writes to
    // the wrong places.
    if (v.format() != "d" || !v.contiguous()) kv::type_error("need a contiguous float64 array");
    for (Py_ssize_t i = 0; i < v.size(); ++i) v.as<double>()[i] = c.f64("value");
    return py::none();
  });
  mod.def("owned(rows: int, cols: int)", [](kv::Call& c) -> py::object {
    Py_ssize_t r = c.i64("rows"), k = c.i64("cols");
    auto* data = new std::complex<double>[r * k];
    // Entry i is i - i*1j, so position and sign can be checked after reshaping: with 2 rows and 3
    // columns, entry [1, 2] is number 5 and reads 5-5j.
    for (Py_ssize_t i = 0; i < r * k; ++i) data[i] = {double(i), -double(i)};
    // The size is given in bytes, 16 * 2 * 3 = 96 for a 2 x 3 array. The deleter captures the
    // pointer and uses delete[] to match new[]; from here on the array decides when it runs.
    return kv::adopt(
        data, sizeof(std::complex<double>) * r * k, [data] { delete[] data; ++g_released; }, "complex128", {r, k});
  });
  mod.def("released()", [](kv::Call&) -> py::object { return py::int_(g_released); });
  // (dtype, rows, cols, row stride, column stride, entry [r, c] read through the strides), or None
  mod.def("matrix_view(value, r: int, c: int)", [](kv::Call& c) -> py::object {
    auto m = kv::MatrixView::of(c["value"]);
    if (!m) return py::none();
    // Strides count items and not bytes, since the offset indexes a typed pointer. With a row
    // stride of 4 and a column stride of 1, entry [2, 1] is at 9; for the transposed view the
    // strides swap and the same formula holds.
    Py_ssize_t at = c.i64("r") * m->row_stride() + c.i64("c") * m->col_stride();
    py::object entry;
    // The type asked of data must match the item kind, so each kind is read through its own case.
    switch (m->item()) {
      case kv::MatrixView::Item::Float64: entry = py::float_(m->data<double>()[at]); break;
      case kv::MatrixView::Item::Complex128: {
        std::complex<double> z = m->data<std::complex<double>>()[at];
        // PyComplex_FromDoubles returns a new reference, which steal takes over without adding
        // another. An extra count here would leak the object.
        entry = kv::steal(PyComplex_FromDoubles(z.real(), z.imag()));
        break;
      }
      case kv::MatrixView::Item::Int64: entry = py::int_(m->data<std::int64_t>()[at]); break;
    }
    return py::make_tuple(m->dtype(), m->rows(), m->cols(), m->row_stride(), m->col_stride(), entry);
  });
  // (where, entry) of the first NaN or infinity, or None
  mod.def("first_non_finite(values)", [](kv::Call& c) -> py::object {
    std::optional<kv::NonFinite> bad = kv::first_non_finite(c["values"]);
    // An empty optional means that no entry was NaN or infinite.
    if (!bad) return py::none();
    return py::make_tuple(bad->at, bad->value);
  });
  mod.def("is_finite_number(value)", [](kv::Call& c) -> py::object { return py::bool_(kv::is_finite_number(c["value"])); });
}
