// korvid.data.adapters: classical data fitted to a quantum encoding's feature budget (cutting,
// zero-filling, per-row normalisation), dimension reduction, and image stacks turned into pixel
// rows for a qubit budget.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "engine/parallel.h"
#include "korvid/common/dimensions.h"
#include "shared/pairwise_sum.h"

// Load-time imports: no other Korvid module.

namespace {

namespace core = korvid::core;

// The module body fills these before it defines the classes. The handles for the three encodings
// are compared against on each call, while reducer_cls is set when DimensionReducer is built and
// read later by the image adapter.
kv::Kept encoding_type;  // EncodingType
kv::Kept amplitude, angle, basis;
kv::Kept reducer_cls;    // DimensionReducer
kv::Logger logger;

// Several of these name methods that the code calls through the Python object instead of directly,
// so an override in a subclass takes effect. Note the pair "normalize", the flag, and
// "_normalize", the method.
kv::Name s_n_qubits{"n_qubits"}, s_encoding{"encoding"}, s_normalize{"normalize"}, s_max_features{"max_features"},
    s_ndim{"ndim"}, s_shape{"shape"}, s_normalize_hook{"_normalize"},
    s_encoding_transform{"_apply_encoding_transform"}, s_method{"method"}, s_target_dim{"target_dim"},
    s_kwargs{"kwargs"}, s_fitted{"_fitted"}, s_components{"_components"}, s_fit{"fit"}, s_transform{"transform"},
    s_fit_transform{"fit_transform"}, s_fit_pca{"_fit_pca"}, s_transform_pca{"_transform_pca"},
    s_fit_autoencoder{"_fit_autoencoder"}, s_transform_autoencoder{"_transform_autoencoder"},
    s_transform_pool{"_transform_pool"}, s_average_pool{"_average_pool"}, s_fit_random{"_fit_random_projection"},
    s_transform_random{"_transform_random_projection"}, s_resize_to{"resize_to"}, s_grayscale{"grayscale"},
    s_feature_extraction{"feature_extraction"}, s_target_pixels{"target_pixels"}, s_extractor{"extractor"},
    s_flatten{"flatten_and_normalize"}, s_resize{"resize_for_qubits"}, s_average_pool_2d{"_average_pool_2d"},
    s_reshape{"reshape"}, s_astype{"astype"}, s_max{"max"}, s_mean{"mean"}, s_fit_method{"fit"},
    s_explained{"explained_variance_ratio_"};
// These names belong to the trailing arguments of a kv::call: with kw_axis, the arguments (parts,
// 1) mean concatenate(parts, axis=1).
kv::Keywords kw_axis{"axis"}, kw_axis_keepdims{"axis", "keepdims"};
kv::Keywords kw_method_target{"method", "target_dim"};

// reducer_init admits no other method name, which lets reducer_transform treat its last, untested
// case as "random".
constexpr const char* kSupported[] = {"pca", "autoencoder", "pool", "random"};

// ---------------------------------------------------------------- array helpers

std::string shape_text(py::handle array) { return kv::repr(py::getattr(array, s_shape)); }
long long ndim_of(py::handle array) { return kv::as_i64(py::getattr(array, s_ndim)); }
// The axis must exist: asking for one past the end of the shape raises IndexError.
long long extent(py::handle array, int axis) {
  return kv::as_i64(py::tuple(py::getattr(array, s_shape))[static_cast<size_t>(axis)]);
}

// a[:, :stop]
py::object leading_columns(py::handle a, py::handle stop) {
  // On an ndarray this basic slice is a view, so the result shares memory with `a`. The stop is
  // passed on as a Python object and needs no narrowing here.
  py::object all = py::slice();
  py::object cut = py::slice(py::none(), stop, py::none());
  return py::object(a[py::make_tuple(all, cut)]);
}

// a with float64 zero columns appended on the right up to `width` columns
py::object zero_filled(py::handle a, long long rows, long long extra) {
  // The padding's float64 decides the result type: float32 rows come back as float64. `rows` must
  // match the row count of `a`, and callers make sure that `extra` is positive.
  py::object padding = kv::zeros({static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(extra)}, "float64");
  py::list parts;
  parts.append(a);
  parts.append(padding);
  return kv::call(kv::numpy().attr("concatenate"), kw_axis, parts, 1);
}

// A 2-D or 3-D C-contiguous float64 or float32 ndarray, read in place; 'd', 'f' or 0.
char native_float_kind(py::handle a, int dims) {
  // The kernels walk raw pointers, so anything but a plain, contiguous ndarray is refused here.
  // Subclasses go to numpy, which lets them keep their own arithmetic.
  if (!kv::is_exact_ndarray(a)) return 0;
  kv::ArrayView v(a);
  if (v.ndim() != dims || !v.contiguous()) return 0;
  std::string f = kv::native_format(v);
  return f == "d" ? 'd' : f == "f" ? 'f' : 0;
}

// ---------------------------------------------------------------- row normalisation

enum class Norm { Amplitude, Angle, Basis };

// Per-row normalisation of a contiguous (rows, cols) array into `out`, in numpy's order: the
// L2 norm is the pairwise sum of the squares, the angle scale (2π · (x − min)) / range.
template <class T>
void normalise_rows(const T* in, T* out, size_t rows, size_t cols, Norm how) {
  // Work is divided by whole rows. A row reads its own input and writes its own output, so chunks
  // can run side by side without locking.
  engine::ParallelFor<(engine::index_t{1} << 15)> pf;
  pf.Run(rows * cols, rows, 1, [&](engine::index_t begin, engine::index_t end) {
    // The scratch buffer belongs to the chunk; sharing one between chunks would mix the squares of
    // different rows.
    std::vector<T> squares(cols);
    for (size_t r = begin; r < end; ++r) {
      const T* x = in + r * cols;
      T* y = out + r * cols;
      if (how == Norm::Amplitude) {
        for (size_t c = 0; c < cols; ++c) squares[c] = x[c] * x[c];
        // For the row (3, 4) the squares 9 and 16 sum to 25, the norm is 5 and the output is (0.6,
        // 0.8). A plain running sum could round differently from numpy.
        T norm = std::sqrt(shared::PairwiseSumOf<T>([&](size_t i) { return squares[i]; }, 0, cols));
        // A row of zeros is divided by 1 and stays zero instead of turning into NaN.
        if (norm == T(0)) norm = T(1);
        for (size_t c = 0; c < cols; ++c) y[c] = x[c] / norm;
        continue;
      }
      // Reading x[0] needs at least one column; normalise sends data without columns to the numpy
      // path.
      T lo = x[0], hi = x[0];
      for (size_t c = 1; c < cols; ++c) {  // NaN wins, as numpy's minimum and maximum
        // Once lo or hi is NaN it stays so, which makes the range NaN and with it the whole output
        // row. A plain comparison would skip the NaN, since comparisons with it are false.
        if (std::isnan(lo) || x[c] < lo || std::isnan(x[c])) lo = std::isnan(lo) ? lo : x[c];
        if (std::isnan(hi) || x[c] > hi || std::isnan(x[c])) hi = std::isnan(hi) ? hi : x[c];
      }
      T range = hi - lo;
      // A constant row has range 0; dividing its zero differences by 1 gives a row of zeros.
      if (range == T(0)) range = T(1);
      const T turn = static_cast<T>(2 * std::numbers::pi);
      // The row (1, 2, 3) has lo 1 and range 2, which gives (0, π, 2π) for Angle and (0, 0.5, 1)
      // for Basis. Multiplying before dividing keeps the rounding in step with
      // normalise_with_numpy.
      if (how == Norm::Angle)
        for (size_t c = 0; c < cols; ++c) y[c] = (turn * (x[c] - lo)) / range;
      else
        for (size_t c = 0; c < cols; ++c) y[c] = (x[c] - lo) / range;
    }
  });
}

// Serves what the native loop refuses: other element types, strided arrays, subclasses and rows
// without columns. For the last, Amplitude gives an empty result, while numpy's min raises
// ValueError because it has no value for an empty row.
py::object normalise_with_numpy(py::handle data, Norm how) {
  if (how == Norm::Amplitude) {
    // Keeping the reduced axis gives norms of shape (rows, 1), which broadcast across the columns
    // in the division.
    py::object norms = kv::call(kv::numpy().attr("linalg").attr("norm"), kw_axis_keepdims, data, 1, true);
    // norms == 0 as numpy's mask
    norms[kv::compared(norms, py::int_(0), Py_EQ)] = 1;
    return data / norms;
  }
  py::object lo = kv::call(kv::numpy().attr("min"), kw_axis_keepdims, data, 1, true);
  py::object hi = kv::call(kv::numpy().attr("max"), kw_axis_keepdims, data, 1, true);
  py::object range = hi - lo;  // its zeros masked as above
  range[kv::compared(range, py::int_(0), Py_EQ)] = 1;
  // The subtraction creates a new array, so the caller's data is not modified.
  py::object shifted = py::reinterpret_borrow<py::object>(data) - lo;
  if (how == Norm::Angle) shifted = py::float_(2 * std::numbers::pi) * shifted;
  return shifted / range;
}

py::object normalise(py::handle data, Norm how) {
  char kind = native_float_kind(data, 2);
  // Both paths are meant to be interchangeable, so a change to the formula or the zero handling in
  // one has to be made in the other as well.
  if (!kind || extent(data, 1) == 0) return normalise_with_numpy(data, how);
  const size_t rows = static_cast<size_t>(extent(data, 0)), cols = static_cast<size_t>(extent(data, 1));
  py::object out = kv::empty({static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)}, kind == 'd' ? "float64" : "float32");
  // The views are taken while the GIL is still held, and the loops touch only raw memory. Since
  // `unlocked` is declared last it is destroyed first, so the GIL is back before the views are
  // released.
  kv::ArrayView in(data), o(out, true);
  kv::release_gil unlocked;
  if (kind == 'd') normalise_rows(in.as<double>(), o.as<double>(), rows, cols, how);
  else normalise_rows(in.as<float>(), o.as<float>(), rows, cols, how);
  return out;
}

// ---------------------------------------------------------------- QuantumDataAdapter

constexpr const char* kUnsupportedEncoding = "Unsupported encoding: {}";
constexpr const char* kAdapterInitialized = "Initialized QuantumDataAdapter: {} qubits, {} encoding, max {} features";
constexpr const char* kPowerOfTwo = "2**{}";

// A budget in decimal; one with more digits than the host writes (2 ** n past some 14,000 qubits)
// as the power of two it is. Any other number the host cannot write keeps the host's error.
std::string budget_text(py::handle budget) {
  try {
    return kv::str(budget);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || !py::isinstance<py::int_>(budget)) throw;
    // For a power of two the exponent is the bit length minus 1: 8 has 4 bits, and 1 << 3 gives 8
    // again. 10 also has 4 bits, but 8 differs from 10, so the original error is rethrown.
    py::object exponent = budget.attr("bit_length")() - py::int_(1);
    if (!kv::equal(py::int_(1) << exponent, budget)) throw;
    return kv::sformat(kPowerOfTwo, exponent);
  }
}

void adapter_init(kv::Call& c) {
  py::object self = c.self(), encoding = c["encoding"];
  py::setattr(self, s_n_qubits, c["n_qubits"]);
  // A name such as "angle" becomes its enum member here, so the comparisons below and in
  // adapter_normalize deal with members.
  if (py::isinstance<py::str>(encoding)) encoding = kv::call(encoding_type, encoding);
  py::setattr(self, s_encoding, encoding);
  py::setattr(self, s_normalize, py::bool_(kv::is_true(c["normalize"])));
  py::object budget;
  // With 3 qubits Amplitude has room for 8 features, one per basis state, while Angle and Basis
  // take 3, one per qubit. The budget stays a Python integer because 2 ** n soon exceeds 64 bits.
  if (kv::equal(encoding, amplitude)) budget = core::dimension(c["n_qubits"]);
  else if (kv::equal(encoding, angle) || kv::equal(encoding, basis)) budget = c["n_qubits"];
  else kv::value_error(kv::sformat(kUnsupportedEncoding, py::str(encoding)));
  py::setattr(self, s_max_features, budget);
  logger.info(kv::sformat(kAdapterInitialized, py::str(c["n_qubits"]), py::str(encoding.attr("value")),
                          kv::text(budget_text(budget))));
}

constexpr const char* kOverBudget = "Data has {} features but encoding supports max {} for {} qubits";
constexpr const char* kTooWide = "Data has {} features but target is {}. Consider using DimensionReducer first.";
constexpr const char* kPadded = "Padded data from {} to {} features";
constexpr const char* kPrepared = "Prepared {} samples for quantum encoding";

constexpr const char* kNotSamplesByFeatures = "Data must be 2D (n_samples, n_features), got shape {}";
constexpr const char* kPaddedRows = "{} rows padded to {} features";

// The padded float64 rows must fit, whatever the width (2 ** n_qubits by default): 8 * rows * width
// bytes, written as a product where the width is a power of two past 64 bits.
void require_padded_memory(long long n_samples, py::handle width) {
  // The text names the request in the memory error and goes through budget_text, since a huge
  // width may not be printable in decimal.
  const std::string what = kv::sformat(kPaddedRows, py::int_(n_samples), kv::text(budget_text(width)));
  py::object exponent = width.attr("bit_length")() - py::int_(1);
  // Ten rows at width 2 ** 70 give exponent 70, so the request is passed as 80 times 2 to the
  // power 70. At width 16 the plain product applies: 80 * 16 = 1280 bytes. Zero rows also take the
  // plain product, which is then 0.
  if (n_samples > 0 && kv::compare(exponent, py::int_(64), Py_GT) && kv::equal(py::int_(1) << exponent, width))
    return kv::require_memory(py::int_(8 * n_samples), 2, exponent, what);
  kv::require_memory(py::int_(8 * n_samples) * py::reinterpret_borrow<py::object>(width), what);
}

py::object prepare(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  if (ndim_of(data) != 2)
    kv::value_error(kv::sformat(kNotSamplesByFeatures, kv::text(shape_text(data))));
  const long long n_samples = extent(data, 0), n_features = extent(data, 1);
  py::object target = c["target_dim"];
  // A target of 0 counts as not given and selects the encoding's budget.
  if (target.is_none() || kv::equal(target, py::int_(0))) target = kv::int_of(py::getattr(self, s_max_features));
  // This check precedes the narrowing to 64 bits below, because the default budget can be too
  // large for a long long.
  if (kv::compare(target, py::int_(n_features), Py_GT)) require_padded_memory(n_samples, target);
  const long long width = kv::as_i64(target);
  // With width 8, ten features lose the last two and five features gain three zero columns. At an
  // equal width the caller's array goes on as it is, and with normalisation off and the default
  // transform hook it is also what is returned.
  if (n_features > width) {
    logger.warning(kv::sformat(kTooWide, py::int_(n_features), py::int_(width)));
    data = leading_columns(data, target);
  } else if (n_features < width) {
    data = zero_filled(data, n_samples, width - n_features);
    logger.info(kv::sformat(kPadded, py::int_(n_features), py::int_(width)));
  }
  // Scaling follows the fitting, so padded zeros count towards a row's minimum. For Angle, (2, 4)
  // padded to (2, 4, 0) becomes (π, 2π, 0), whereas unpadded it would be (0, 2π). Amplitude norms
  // are not affected by added zeros, but columns cut off no longer contribute to them.
  if (kv::is_true(py::getattr(self, s_normalize))) data = kv::call_method(self, s_normalize_hook, data);
  data = kv::call_method(self, s_encoding_transform, data);
  if (logger.debugging()) logger.debug(kv::sformat(kPrepared, py::int_(n_samples)));
  return data;
}

// The encoding is read from the instance at each call, so assigning a new one takes effect here,
// although max_features keeps the value from construction. An encoding that matches none of the
// three returns the data unchanged.
py::object adapter_normalize(kv::Call& c) {
  py::object encoding = py::getattr(c.self(), s_encoding), data = c["data"];
  if (kv::equal(encoding, amplitude)) return normalise(data, Norm::Amplitude);
  if (kv::equal(encoding, angle)) return normalise(data, Norm::Angle);
  if (kv::equal(encoding, basis)) return normalise(data, Norm::Basis);
  return data;
}

constexpr const char* kNot2D = "Data must be 2D, got {}D";

py::object validate(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  long long dims = ndim_of(data);
  // Findings are reported as a (bool, message) pair instead of an exception. The dimension test
  // has to come first, since the width is read from shape[1].
  if (dims != 2) return py::make_tuple(false, kv::text(kv::sformat(kNot2D, py::int_(dims))));
  py::object n_features = py::tuple(py::getattr(data, s_shape))[1];
  py::object budget = py::getattr(self, s_max_features);
  // The limit is max_features, not a target_dim given to prepare: data that prepare would cut down
  // is reported as invalid here. Comparing Python objects keeps budgets beyond 64 bits exact.
  if (kv::compare(n_features, budget, Py_GT))
    return py::make_tuple(false, kv::text(kv::sformat(kOverBudget, n_features, kv::text(budget_text(budget)),
                                                      py::getattr(self, s_n_qubits))));
  // Data with both NaN and infinite values is reported as NaN, because this test runs first.
  if (kv::is_true(kv::numpy().attr("any")(kv::numpy().attr("isnan")(data)))) return py::make_tuple(false, "Data contains NaN values");
  if (kv::is_true(kv::numpy().attr("any")(kv::numpy().attr("isinf")(data)))) return py::make_tuple(false, "Data contains infinite values");
  return py::make_tuple(true, "Data is valid for quantum encoding");
}

void define_QuantumDataAdapter(kv::Module& mod) {
  mod.class_("QuantumDataAdapter")
      .doc("Adapts classical data to the feature budget and scale of a quantum encoding.")
      .def("__init__(self, n_qubits: int, encoding=$amplitude, normalize=True)", adapter_init, {},
           {{"amplitude", amplitude.get()}})
      .def("prepare(self, data, target_dim: int | None = None)", prepare)
      .def("_normalize(self, data)", adapter_normalize)
      .def("_apply_encoding_transform(self, data)", [](kv::Call& c) { return c["data"]; })
      .def("validate(self, data)", validate)
      .build();
}

// ---------------------------------------------------------------- block means

// out[s, i, j] = mean of the pool × pool block (i, j) of image s, summed row by row in T, as
// numpy's mean over the two pixel axes of a float array accumulates it.
template <class T>
void block_means(const T* in, double* out, size_t n, size_t h, size_t w, size_t pool, size_t out_h, size_t out_w) {
  // No bounds are checked in these loops. pooled guarantees that out_h * pool and out_w * pool
  // stay within the image and that pool is positive.
  engine::ParallelFor<(engine::index_t{1} << 15)> pf;
  const T count = static_cast<T>(pool * pool);
  pf.Run(n * h * w, n, 1, [&](engine::index_t begin, engine::index_t end) {
    for (size_t s = begin; s < end; ++s)
      for (size_t i = 0; i < out_h; ++i)
        for (size_t j = 0; j < out_w; ++j) {
          T sum = 0;
          // In a 4 × 4 image with pool 2, block (1, 0) covers rows 2 and 3 and columns 0 and 1,
          // that is elements 8, 9, 12 and 13 of the image. Their sum is divided by 4.
          for (size_t a = i * pool; a < (i + 1) * pool; ++a)
            for (size_t b = j * pool; b < (j + 1) * pool; ++b) sum += in[(s * h + a) * w + b];
          out[(s * out_h + i) * out_w + j] = static_cast<double>(sum / count);
        }
  });
}

// Block means of a (n, h, w) stack into (n, out_h, out_w) float64; other element types are read
// as float64 (exact for integers), float32 is summed as float32.
constexpr const char* kPoolNotPositive = "pool_size must be positive, got {}";

constexpr const char* kNotAStack = "expected a stack of shape (n, h, w), got shape {}";

py::object pooled(py::handle images, long long pool, long long out_h, long long out_w) {
  if (ndim_of(images) != 3) kv::value_error(kv::sformat(kNotAStack, kv::text(shape_text(images))));
  // A pool of 0 would make `count` zero in block_means, and a negative one would wrap when cast to
  // size_t.
  if (pool <= 0) kv::value_error(kv::sformat(kPoolNotPositive, py::int_(pool)));
  py::object src = images.cast<py::object>();
  char kind = native_float_kind(src, 3);
  if (!kind) {
    // Integer, strided or otherwise unsuitable stacks are read from a contiguous float64 array,
    // because block_means computes offsets from the shape alone.
    src = kv::ascontiguousarray(src, "float64");
    kind = 'd';
  }
  const size_t n = static_cast<size_t>(extent(src, 0)), h = static_cast<size_t>(extent(src, 1)),
               w = static_cast<size_t>(extent(src, 2));
  // Negative sizes become 0 before the unsigned casts below, which would turn them into huge
  // values. The result is then an empty stack.
  out_h = std::max<long long>(out_h, 0);
  out_w = std::max<long long>(out_w, 0);
  // Blocks may cover less than the image but not more: a 5 × 5 image with pool 2 and output 2 × 2
  // passes, and its last row and column are left out.
  if (static_cast<size_t>(out_h) * static_cast<size_t>(pool) > h || static_cast<size_t>(out_w) * static_cast<size_t>(pool) > w)
    kv::value_error("pool blocks reach past the image");
  py::object out = kv::zeros({static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(out_h), static_cast<Py_ssize_t>(out_w)}, "float64");
  kv::ArrayView in(src), o(out, true);
  kv::release_gil unlocked;
  if (kind == 'd') block_means(in.as<double>(), o.as<double>(), n, h, w, static_cast<size_t>(pool), out_h, out_w);
  else block_means(in.as<float>(), o.as<double>(), n, h, w, static_cast<size_t>(pool), out_h, out_w);
  return out;
}

// ---------------------------------------------------------------- DimensionReducer

py::list supported_methods() {
  py::list out;
  for (const char* m : kSupported) out.append(m);
  return out;
}

constexpr const char* kUnsupportedMethod = "Unsupported method: {}. Supported: {!r}";
constexpr const char* kReducerInitialized = "Initialized DimensionReducer: {}, target_dim={}";

void reducer_init(kv::Call& c) {
  py::object self = c.self();
  std::string method = c.str("method");
  // The name is checked before the first attribute is set, so a rejected method leaves no
  // half-filled reducer.
  if (std::find_if(std::begin(kSupported), std::end(kSupported), [&](const char* m) { return method == m; }) ==
      std::end(kSupported))
    kv::value_error(kv::sformat(kUnsupportedMethod, kv::text(method), supported_methods()));
  py::setattr(self, s_method, c["method"]);
  py::setattr(self, s_target_dim, c["target_dim"]);
  // The extra keywords are kept unchecked: fit_pca passes them to scikit-learn's PCA, and
  // fit_random_projection looks up "random_state" in them.
  py::setattr(self, s_kwargs, c.kwargs());
  py::setattr(self, s_fitted, py::bool_(false));
  py::setattr(self, s_components, py::none());
  logger.info(kv::sformat(kReducerInitialized, kv::text(method), py::str(c["target_dim"])));
}

std::string method_of(py::handle self) { return kv::str(py::getattr(self, s_method)); }
long long target_of(py::handle self) { return kv::as_i64(py::getattr(self, s_target_dim)); }

constexpr const char* kAlreadyNarrow = "Data already has {} features, less than target {}";
constexpr const char* kFitted = "Fitted {} reducer on {} samples";

constexpr const char* kNot2DShape = "Data must be 2D, got shape {}";

py::object reducer_fit(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  if (ndim_of(data) != 2) kv::value_error(kv::sformat(kNot2DShape, kv::text(shape_text(data))));
  const long long n_samples = extent(data, 0), n_features = extent(data, 1), target = target_of(self);
  // Equal widths count as already narrow too. For "pca" and "random" the cleared components then
  // tell reducer_transform to pass rows through.
  if (n_features <= target) {
    logger.warning(kv::sformat(kAlreadyNarrow, py::int_(n_features), py::int_(target)));
    // nothing is learnt: a model of an earlier fit must not be applied to these rows
    py::setattr(self, s_components, py::none());
    py::setattr(self, s_fitted, py::bool_(true));
    return self;
  }
  // "pool" matches none of these branches because it has nothing to learn; fitting it just sets
  // the flag.
  std::string method = method_of(self);
  if (method == "pca") kv::call_method(self, s_fit_pca, data);
  else if (method == "autoencoder") kv::call_method(self, s_fit_autoencoder, data);
  else if (method == "random") kv::call_method(self, s_fit_random, data);
  // The flag is set after the method's own fit returned, so an exception there does not mark a new
  // reducer as fitted.
  py::setattr(self, s_fitted, py::bool_(true));
  logger.info(kv::sformat(kFitted, kv::text(method), py::int_(n_samples)));
  return self;
}

constexpr const char* kWiderThanFit = "Reducer was fitted on data with at most {} features, got {}";

py::object reducer_transform(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  if (!kv::is_true(py::getattr(self, s_fitted))) kv::runtime_error("Reducer must be fitted before transform");
  std::string method = method_of(self);
  // "pool" is left out of this test because its components are None even after a normal fit.
  if ((method == "pca" || method == "random") && py::getattr(self, s_components).is_none()) {
    // fitted on rows that already fit: they pass through, zero-filled to target_dim columns
    const long long target = target_of(self);
    py::object rows = kv::asarray(data, "float64");
    if (ndim_of(rows) != 2) kv::value_error(kv::sformat(kNot2DShape, kv::text(shape_text(rows))));
    const long long n = extent(rows, 0), features = extent(rows, 1);
    // No model exists to reduce wider rows. With target 8 and a fit on 5 features, 6 features gain
    // two zero columns, 8 pass as they are and 9 raise the error.
    if (features > target)
      kv::value_error(kv::sformat(kWiderThanFit, py::int_(target), py::int_(features)));
    return features == target ? rows : zero_filled(rows, n, target - features);
  }
  if (method == "pca") return kv::call_method(self, s_transform_pca, data);
  if (method == "autoencoder") return kv::call_method(self, s_transform_autoencoder, data);
  if (method == "pool") return kv::call_method(self, s_transform_pool, data);
  return kv::call_method(self, s_transform_random, data);
}

constexpr const char* kPcaFitted = "PCA: Reduced to {} components (explained variance: {:.2%})";

void fit_pca(kv::Call& c) {
  py::object self = c.self(), pca_cls;
  try {
    // Importing at fit time lets the module load without scikit-learn. Only an ImportError gets
    // the installation hint; other failures pass through unchanged.
    pca_cls = kv::import_from("sklearn.decomposition", "PCA");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    kv::raise_during(PyExc_ImportError, "scikit-learn is required for PCA. Install with: pip install scikit-learn", e);
  }
  py::dict settings = py::dict(py::getattr(self, s_kwargs));
  // target_dim already supplies n_components, so a second value is refused as Python refuses a
  // duplicate keyword.
  if (settings.contains("n_components"))
    kv::type_error(kv::repr(pca_cls).empty() ? "" : "PCA() got multiple values for keyword argument 'n_components'");
  // The arguments are gathered in a fresh dict, which leaves the reducer's stored kwargs as they
  // were.
  py::dict all;
  all["n_components"] = py::getattr(self, s_target_dim);
  for (auto item : kv::items(settings)) all[item.first] = item.second;
  py::object pca = kv::call_unpacked(pca_cls, all);
  kv::call_method(pca, s_fit_method, c["data"]);
  // The model is stored after its fit succeeded, so a failure keeps the previous components.
  py::setattr(self, s_components, pca);
  py::object explained = kv::numpy().attr("sum")(py::getattr(pca, s_explained));
  logger.info(kv::sformat(kPcaFitted, py::str(py::getattr(self, s_target_dim)), explained));
}

constexpr const char* kNotSquare = "Pooling requires square images. Got {} features (not a perfect square)";

py::object transform_pool(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  const long long n = extent(data, 0), n_features = extent(data, 1), target = target_of(self);
  // The root is truncated, and squaring it again exposes widths that are not square: 64 gives side
  // 8, while 60 gives 7 and 49 differs from 60.
  const long long side = static_cast<long long>(std::sqrt(static_cast<double>(n_features)));
  if (side * side != n_features)
    kv::value_error(kv::sformat(kNotSquare, py::int_(n_features)));
  py::object images = kv::call_method(data, s_reshape, py::make_tuple(n, side, side));
  // int(sqrt(target_dim)) as the host computes it: NaN for a negative target, a division by zero for 0
  py::object root = kv::int_of(py::float_(std::sqrt(static_cast<double>(target))));
  py::object pool_obj = kv::floor_divide(py::int_(side), root);
  // A target wider than the image makes the quotient 0, as with side 2 and root 3. A pool of 1
  // then keeps the pixels unchanged, and the missing columns are zero-filled below.
  long long pool = std::max<long long>(kv::as_i64(pool_obj), 1);
  py::object cells = kv::call_method(self, s_average_pool, images, pool);
  const long long out_side = side / pool;
  py::object reduced = kv::call_method(cells, s_reshape, py::make_tuple(n, out_side * out_side));
  const long long width = out_side * out_side;
  // Rounding can leave more cells than wanted. With side 8 and target 10 the root is 3, the pool 2
  // and the output 4 × 4, so 16 cells are cut to the first 10. Target 16 gives root 4 and pool 2,
  // which fits exactly.
  if (width > target) return leading_columns(reduced, py::int_(target));
  if (width < target) return zero_filled(reduced, n, target - width);
  return reduced;
}

py::object average_pool(kv::Call& c) {
  py::object images = c["images"];
  const long long pool = c.i64("pool_size");
  // Zero must raise here, because the integer divisions in the next statement would be undefined
  // for it. A negative size gets through and is rejected by pooled.
  if (pool <= 0) kv::floor_divide(py::int_(1), py::int_(pool));  // the host's error for 0
  return pooled(images, pool, extent(images, 1) / pool, extent(images, 2) / pool);
}

constexpr const char* kProjected = "Random projection: {} -> {}";

void fit_random_projection(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  const long long n_features = extent(data, 1);
  // The fixed fallback seed makes repeated fits on data of the same width produce the same
  // projection.
  py::object seed = kv::get_or(py::getattr(self, s_kwargs), "random_state");
  py::object rng = kv::numpy().attr("random").attr("RandomState")(seed ? seed : py::int_(42));
  py::object components = rng.attr("randn")(n_features, py::getattr(self, s_target_dim));
  // Axis 0 gives one norm per output column, so each target feature is a projection onto a unit
  // vector: a column (3, 4) becomes (0.6, 0.8).
  py::object norms = kv::call(kv::numpy().attr("linalg").attr("norm"), kw_axis, components, 0);
  components = kv::steal(PyNumber_InPlaceTrueDivide(components.ptr(), norms.ptr()));  // `/=`: pybind11's does not rebind
  py::setattr(self, s_components, components);
  logger.info(kv::sformat(kProjected, py::int_(n_features), py::getattr(self, s_target_dim)));
}

void define_DimensionReducer(kv::Module& mod) {
  // fit_transform calls transform on the value that fit returns, so an overriding fit has to
  // return the reducer.
  reducer_cls =
      mod.class_("DimensionReducer")
          .doc("Reduces the number of features to a target dimension (PCA, pooling or a random projection).")
          .attr("SUPPORTED_METHODS", supported_methods())
          .def("__init__(self, method: str = 'pca', target_dim: int = 8, **kwargs)", reducer_init)
          .def("fit(self, data)", reducer_fit)
          .def("transform(self, data)", reducer_transform)
          .def("fit_transform(self, data)",
               [](kv::Call& c) { return kv::call_method(kv::call_method(c.self(), s_fit, c["data"]), s_transform, c["data"]); })
          .def("_fit_pca(self, data)", fit_pca)
          .def("_transform_pca(self, data)",
               [](kv::Call& c) { return kv::call_method(py::getattr(c.self(), s_components), s_transform, c["data"]); })
          .def("_fit_autoencoder(self, data)", [](kv::Call&) -> py::object {
            kv::not_implemented("Autoencoder reduction not yet implemented. Use 'pca' or 'random' method instead.");
          })
          .def("_transform_autoencoder(self, data)",
               [](kv::Call&) -> py::object { kv::not_implemented("Autoencoder reduction not yet implemented"); })
          .def("_transform_pool(self, data)", transform_pool)
          .def("_average_pool(self, images, pool_size: int)", average_pool)
          .def("_fit_random_projection(self, data)", fit_random_projection)
          .def("_transform_random_projection(self, data)", [](kv::Call& c) {
            // Rows of shape (n, features) times components of shape (features, target_dim) give
            // (n, target_dim); the data must have the width seen by fit.
            return kv::matmul(c["data"], py::getattr(c.self(), s_components));
          })
          .build();
}

// ---------------------------------------------------------------- QuantumImageAdapter

py::object qubit_budget(py::handle n_qubits) { return core::dimension(n_qubits); }

constexpr const char* kImageAdapterInitialized = "Initialized QuantumImageAdapter: {} qubits, resize_to={}, grayscale={}";

void image_init(kv::Call& c) {
  py::object self = c.self(), resize = c["resize_to"], extraction = c["feature_extraction"];
  py::setattr(self, s_n_qubits, c["n_qubits"]);
  py::setattr(self, s_resize_to, resize);
  py::setattr(self, s_grayscale, py::bool_(kv::is_true(c["grayscale"])));
  py::setattr(self, s_feature_extraction, extraction);
  // resize_to (8, 8) asks for 64 pixels. Without it, or with an empty tuple, the qubits decide: 4
  // qubits give 16.
  py::object budget = !resize.is_none() && kv::is_true(resize) ? py::object(resize[py::int_(0)] * resize[py::int_(1)])
                                                               : qubit_budget(c["n_qubits"]);
  py::setattr(self, s_target_pixels, budget);
  py::setattr(self, s_extractor, py::none());
  // Other extraction names are stored on the instance but create no extractor, so image_transform
  // skips that step for them.
  if (!extraction.is_none() && (c.str("feature_extraction") == "pca" || c.str("feature_extraction") == "pool")) {
    py::object cap = qubit_budget(c["n_qubits"]);
    // The extractor aims at the smaller of the two limits: with resize_to (8, 8) and 4 qubits,
    // images are resized to 64 pixels and then reduced to 16 features.
    py::object target = kv::compare(budget, cap, Py_LT) ? budget : cap;
    py::setattr(self, s_extractor, kv::call(reducer_cls, kw_method_target, extraction, target));
  }
  logger.info(kv::sformat(kImageAdapterInitialized, py::str(c["n_qubits"]), py::str(resize),
                          py::bool_(kv::is_true(c["grayscale"]))));
}

constexpr const char* kTransformed = "Transformed {} images to shape {}";

py::object image_transform(kv::Call& c) {
  py::object self = c.self(), images = c["images"];
  py::object rows = kv::call_method(self, s_flatten, images);
  py::object resize = py::getattr(self, s_resize_to);
  // Without resize_to the rows keep their full pixel count at this point, and only an extractor
  // can still narrow them.
  if (!resize.is_none() && kv::is_true(resize)) rows = kv::call_method(self, s_resize, rows);
  py::object extractor = py::getattr(self, s_extractor);
  // The first batch fits the extractor and later batches reuse that model, so their features stay
  // comparable. The order of batches therefore matters: what is passed first determines the
  // projection.
  if (!extractor.is_none())
    rows = kv::call_method(extractor, kv::is_true(py::getattr(extractor, s_fitted)) ? s_transform : s_fit_transform, rows);
  logger.info(kv::sformat(kTransformed, py::len(images), kv::text(shape_text(rows))));

  return rows;
}

py::object flatten_and_normalize(kv::Call& c) {
  py::object self = c.self(), images = c["images"];
  // For a 4-D stack the last axis is averaged away, so (10, 28, 28, 3) becomes (10, 28, 28). A 3-D
  // stack is left as it is.
  if (kv::is_true(py::getattr(self, s_grayscale)) && ndim_of(images) == 4)
    images = kv::call_method(images, s_mean, kw_axis, -1);
  py::object rows = kv::call_method(images, s_reshape, extent(images, 0), -1);
  // astype copies by default even when the type already matches, so the in-place division below
  // cannot reach the caller's images.
  rows = kv::call_method(rows, s_astype, kv::numpy().attr("float32"));
  // The maximum of the whole batch decides: a single value above 1 scales every image by 1/255,
  // and a batch that peaks at 1 or below is left alone. The same image can thus come out
  // differently in different batches.
  if (kv::compare(kv::call_method(rows, s_max), py::float_(1.0), Py_GT))
    rows = kv::steal(PyNumber_InPlaceTrueDivide(rows.ptr(), py::float_(255.0).ptr()));  // `/=`: pybind11's does not rebind
  return rows;
}

py::object resize_for_qubits(kv::Call& c) {
  py::object self = c.self(), rows = c["images"];
  // Rows must be two-dimensional by now, as flatten_and_normalize leaves them.
  std::vector<py::object> shape = kv::unpack(py::getattr(rows, s_shape), 2);
  const long long n = kv::as_i64(shape[0]), pixels = kv::as_i64(shape[1]);
  py::object target_obj = py::getattr(self, s_target_pixels);
  const long long target = kv::as_i64(target_obj);
  if (pixels > target) {
    const long long root = static_cast<long long>(std::sqrt(static_cast<double>(target)));
    // Pooling needs a square target. For 784 pixels and target 64 the side is 28, the root 8 and
    // the pool 3; the blocks cover 24 × 24 pixels, and the last 4 rows and columns are not read.
    if (root * root == target) {
      const long long side = static_cast<long long>(std::sqrt(static_cast<double>(pixels)));
      // If the pixel count is not a perfect square, side * side falls short of it and this reshape
      // raises.
      py::object images = kv::call_method(rows, s_reshape, py::make_tuple(n, side, side));
      py::object pool = kv::floor_divide(py::int_(side), py::int_(root));
      py::object cells = kv::call_method(self, s_average_pool_2d, images, pool, root);
      return kv::call_method(cells, s_reshape, py::make_tuple(n, -1));
    }
    // A target that is not square, such as 32 from resize_to (4, 8), keeps the first 32 pixels of
    // each row without averaging.
    return leading_columns(rows, target_obj);
  }
  if (pixels < target) return zero_filled(rows, n, target - pixels);
  return rows;
}

// Unlike _average_pool, the output size comes from the caller rather than from the image size, so
// pooled has to check that the blocks fit.
py::object average_pool_2d(kv::Call& c) {
  const long long size = c.i64("target_size");
  return pooled(c["images"], c.i64("pool_size"), size, size);
}

constexpr const char* kUnsupportedExtraction = "Unsupported feature extraction: {}";
constexpr const char* kExtracted = "Extracted {} features using {}";

py::object extract_features(kv::Call& c) {
  py::object self = c.self();
  std::string method = c.str("method");
  if (method != "pca" && method != "pool") kv::value_error(kv::sformat(kUnsupportedExtraction, kv::text(method)));
  py::object rows = kv::call_method(self, s_flatten, c["images"]);
  py::object cols = py::tuple(py::getattr(rows, s_shape))[1], cap = qubit_budget(py::getattr(self, s_n_qubits));
  // A new reducer is fitted to the given images at each call, independent of the extractor used by
  // transform. With 16 pixels and 5 qubits the target is min(16, 32) = 16, so PCA learns nothing
  // and the rows pass through as float64.
  py::object reducer = kv::call(reducer_cls, kw_method_target, c["method"], kv::compare(cols, cap, Py_LT) ? cols : cap);
  py::object features = kv::call_method(reducer, s_fit_transform, rows);
  logger.info(kv::sformat(kExtracted, py::str(py::tuple(py::getattr(features, s_shape))[1]), kv::text(method)));
  return features;
}

void define_QuantumImageAdapter(kv::Module& mod) {
  mod.class_("QuantumImageAdapter")
      .doc("Turns image stacks into pixel rows sized for a qubit budget.")
      .def("__init__(self, n_qubits: int, resize_to: tuple | None = None, grayscale=True, "
           "feature_extraction: str | None = None)", image_init)
      .def("transform(self, images)", image_transform)
      .def("flatten_and_normalize(self, images)", flatten_and_normalize)
      .def("resize_for_qubits(self, images)", resize_for_qubits)
      .def("_average_pool_2d(self, images, pool_size: int, target_size: int)", average_pool_2d)
      .def("extract_features(self, images, method: str = 'pca')", extract_features)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Classical data prepared for quantum encodings: adapters, dimension reduction, images.");
  logger = mod.logger();
  kv::numpy();
  kv::ClassDef enc = mod.plain_enum("EncodingType");
  enc.doc("Supported quantum encoding types.").member("AMPLITUDE", "amplitude").member("ANGLE", "angle").member("BASIS", "basis");
  // The members can be read only once the enum is built, and `amplitude` must be set before
  // QuantumDataAdapter is defined, because it is the default encoding in that class's constructor
  // signature.
  encoding_type = enc.build();
  amplitude = encoding_type.attr("AMPLITUDE");
  angle = encoding_type.attr("ANGLE");
  basis = encoding_type.attr("BASIS");
  define_QuantumDataAdapter(mod);
  define_DimensionReducer(mod);
  define_QuantumImageAdapter(mod);
}
