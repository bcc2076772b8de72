// korvid.layers.classical_minimal.stavemire: the classical encoding layer, which normalises each
// row (L2, L1 or not at all) and pads or cuts it to the encoding width target_dim.
#include "kv/kv.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module.

namespace {

using korvid::layers::RowNorm;


// Added to each norm before dividing, so an all-zero row gives zeros instead of 0 / 0. Rows
// therefore end slightly under unit length: [3, 4] is divided by 5.00000001. The native
// normalize_grid has its own 1e-8, and the two must agree or results would depend on which path an
// input takes.
constexpr double kNormGuard = 1e-8;
constexpr const char* kNotPowerOfTwo = "target_dim={} is not a power of 2. This may not align with qubit requirements.";

void encoding_init(kv::Call& c) {
  py::object self = c.self();
  korvid::layers::store_arguments(c, {"target_dim", "normalization", "padding_value"});
  py::object dim = c["target_dim"];
  // A power of two shares no bit with its predecessor: 8 & 7 is 0 and stays silent, while 6 & 5 is
  // 4 and warns. Zero and negative widths skip the test.
  py::int_ one(1), zero(0);
  // dim & (dim - 1) by the host: any size of integer
  if (kv::compare(dim, zero, Py_GT) && !kv::equal(dim & (dim - one), zero)) {
    py::object warnings = kv::import("warnings");
    warnings.attr("warn")(kv::sformat(kNotPowerOfTwo, dim), kv::borrow(PyExc_UserWarning), py::arg("stacklevel") = 2);
  }
}

constexpr const char* kUnknownNormalization = "Unknown normalization: {}";

// inputs / (norms + 1e-8) by numpy, for the inputs the native normalisation leaves to it.
py::object numpy_normalized(py::handle inputs, RowNorm norm) {
  py::object norms;
  if (norm == RowNorm::L2) {
    // keepdims leaves the norms as a column of shape (rows, 1), so the division below broadcasts
    // along each row.
    norms = kv::numpy().attr("linalg").attr("norm")(inputs, py::arg("axis") = 1, py::arg("keepdims") = true);
  } else {
    norms = kv::numpy().attr("sum")(kv::numpy().attr("abs")(inputs), py::arg("axis") = 1, py::arg("keepdims") = true);
  }
  return py::reinterpret_borrow<py::object>(inputs) / (norms + py::float_(kNormGuard));
}

py::object encode(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object mode = self.attr("normalization");
  py::object normalized;
  bool l2 = kv::equal(mode, "l2");
  if (l2 || kv::equal(mode, "l1")) {
    RowNorm norm = l2 ? RowNorm::L2 : RowNorm::L1;
    // Comes back empty for input the native path does not take, such as integers under L1, a
    // non-contiguous array or an ndarray subclass; numpy then does the same arithmetic.
    normalized = korvid::layers::normalize_rows(inputs, norm);
    if (!normalized) normalized = numpy_normalized(inputs, norm);
  } else if (kv::equal(mode, "none")) {
    normalized = inputs;
  } else {
    // The mode is checked here and not in the constructor, so a misspelt name surfaces at the
    // first call.
    kv::value_error(kv::sformat(kUnknownNormalization, py::str(mode)));
  }
  py::object shape = normalized.attr("shape");
  py::object current = shape[py::int_(1)];
  py::object target = self.attr("target_dim");
  if (kv::compare(current, target, Py_LT)) {
    py::object value = self.attr("padding_value");
    // Passing the rows' own kind keeps float32 rows float32. Integer rows, possible under 'none',
    // make pad_columns return an empty object and fall through to numpy.
    korvid::layers::Elem kind = korvid::layers::plain_elements(normalized, 2);
    std::optional<double> fill = kv::exact_f64(value);
    std::optional<long long> width = kv::exact_i64(target);
    if (width && fill)  // plain kinds padded natively
      if (py::object padded = korvid::layers::pad_columns(normalized, *width, *fill, kind))
        return padded;
    // Rows of shape (2, 3) with target 8 get a (2, 5) block. Its dtype follows the rows, as a
    // float64 block would promote float32 rows; for integer rows a fill of 0.5 is thus truncated
    // to 0. Padding follows normalisation, so a nonzero fill changes the row's norm.
    py::object padding = kv::numpy().attr("full")(py::make_tuple(shape[py::int_(0)], target - current), value,
                                            py::arg("dtype") = normalized.attr("dtype"));
    return kv::numpy().attr("concatenate")(py::make_tuple(normalized, padding), py::arg("axis") = 1);
  }
  if (kv::compare(current, target, Py_GT)) {
    py::object all = py::slice();
    py::object head = py::slice(py::none(), target, py::none());
    // Cutting also follows normalisation and nothing is rescaled: [3, 4] under L2 with target 1
    // gives about [0.6]. For an ndarray this slice is a view, so under 'none' it shares memory
    // with the caller's inputs.
    return normalized[py::make_tuple(all, head)];
  }
  return normalized;
}

py::object encoding_config(kv::Call& c) {
  // The names equal the constructor's parameters, so the dictionary can be passed back to build an
  // equal layer; extra keyword arguments are not kept.
  return korvid::layers::attributes(c.self(), {"target_dim", "normalization", "padding_value"});
}

void define_EncodingLayer(kv::Module& mod) {
  mod.class_("EncodingLayer")
      .doc("Minimal classical encoding layer.\n\n"
           "Normalises each row ('l2', 'l1' or 'none') and pads it with padding_value or cuts it to\n"
           "target_dim columns, normally 2**n for amplitude encoding on n qubits.")
      .def("__init__(self, target_dim: int, normalization: str = 'l2', padding_value: float = 0.0, **kwargs)",
           encoding_init)
      .def("__call__(self, inputs)", encode, "Encode a batch of rows.")
      .def("get_config(self)", encoding_config, "Get layer configuration.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Minimal classical encoding layer.");
  kv::numpy();
  define_EncodingLayer(mod);
}
