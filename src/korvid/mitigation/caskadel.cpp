// korvid.mitigation.caskadel: readout (measurement) error mitigation: calibration of
// the confusion matrix through the caller's executor, and correction of counts.
//
// Bitstrings here have qubit 0 as their rightmost character, so a bitstring's base-2
// value is its basis state's index: the opposite of the engine's and the backends'
// bitstrings, where character i is qubit i.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/bitorder.h"
#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"
#include "shared/kronecker.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;

kv::Kept numpy_kron, numpy_cond, numpy_pinv, numpy_sum, numpy_abs, linalg_error;
kv::Kept scipy_inv, scipy_lstsq;
kv::Kept weak_ref, partial;
kv::Kept tensored_factors;  // see remember_factors
kv::Kept unified_circuit, gate_x;
kv::Kept calibration_data_cls, mitigation_result_cls, mitigator_cls;
kv::Logger logger;

kv::Name s_n_qubits{"n_qubits"};
kv::Name s_tensored{"tensored"};
kv::Name s_calibration_data{"calibration_data"};
kv::Name s_calibrate_single_qubit{"calibrate_single_qubit"};
kv::Name s_calibrate_tensored{"calibrate_tensored"};
kv::Name s_calibrate_full{"calibrate_full"};
kv::Name s_counts_to_probabilities{"_counts_to_probabilities"};
kv::Name s_mitigate_counts{"mitigate_counts"};
kv::Name s_confusion_matrix{"confusion_matrix"};
kv::Name s_mitigation_matrix{"mitigation_matrix"};
kv::Name s_condition_number{"condition_number"};
kv::Keywords kw_n_qubits{"n_qubits"};
kv::Keywords kw_mitigator{"n_qubits", "tensored", "shots_per_calibration"};

constexpr const char* kNegativeQubits = "n_qubits must not be negative, got {}";
constexpr const char* kNotBitstring = "counts keys must be bitstrings (str), not {}";
constexpr const char* kKeyLength = "counts key {!r} must have one character per qubit ({}), not {}";
constexpr const char* kKeyCharacters = "counts key {!r} must hold only the characters 0 and 1";
constexpr const char* kBadCount = "count {} of key {!r} must be a finite number >= 0";
constexpr const char* kDivisionByZero = "division by zero";

// ---------------------------------------------------------------- qubits, circuits

long long qubit_count(py::handle self) {
  py::object n = py::getattr(self, s_n_qubits);
  long long v = kv::as_i64(n);
  if (v < 0) kv::value_error(kv::sformat(kNegativeQubits, n));
  return v;
}

// 2^n as the size of a matrix axis; numpy refuses what it cannot allocate before any index is used.
Py_ssize_t dimension(long long n) { return n < 62 ? Py_ssize_t{1} << n : std::numeric_limits<Py_ssize_t>::max(); }

py::object empty_circuit(long long n) { return kv::call(unified_circuit, kw_n_qubits, n); }

void add_x(py::handle circuit, long long q) { circuit_calls::GateWriter(circuit).gate(gate_x, q); }

// The circuit preparing basis state `index`: X on every qubit whose bit is 1, in ascending order.
py::object preparation_circuit(long long n, unsigned long long index) {
  py::object circuit = empty_circuit(n);
  for (long long q = 0; q < n; ++q)
    if ((index >> q) & 1) add_x(circuit, q);
  return circuit;
}

// ---------------------------------------------------------------- counts

void require_text(py::handle key) {
  if (!py::isinstance<py::str>(key)) kv::type_error(kv::sformat(kNotBitstring, kv::type_name(key)));
}

// A key of another length or with other characters would be read as some other outcome (or none).
void require_bitstring(py::handle key, long long n) {
  require_text(key);
  PyObject* k = key.ptr();
  const Py_ssize_t len = PyUnicode_GET_LENGTH(k);
  if (len != n) kv::value_error(kv::sformat(kKeyLength, key, py::int_(n), py::int_(len)));
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 ch = PyUnicode_READ_CHAR(k, i);
    if (ch != '0' && ch != '1') kv::value_error(kv::sformat(kKeyCharacters, key));
  }
}

// A negative, NaN or infinite count gives probabilities outside [0, 1] (or NaN) that still solve.
void require_count(py::handle key, py::handle count) {
  bool fine;
  if (PyLong_CheckExact(count.ptr())) {
    fine = kv::clamped_i64(count) >= 0;
  } else {
    fine = kv::compare(count, py::int_(0), Py_GE) &&
           kv::compare(count, py::float_(std::numeric_limits<double>::infinity()), Py_LT);
  }
  if (!fine) kv::value_error(kv::sformat(kBadCount, count, key));
}

// A counts mapping of n-qubit bitstrings read once: its entries in iteration order and their
// total, natively when every count is a plain integer small enough for a double to hold it (and
// its sums) exactly. Every entry is checked before any is used.
class Tally {
 public:
  Tally(py::handle counts, long long n) {
    for (auto [key, count] : kv::items(counts)) {
      keys_.push_back(py::reinterpret_borrow<py::object>(key));
      counts_.push_back(py::reinterpret_borrow<py::object>(count));
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      require_bitstring(keys_[i], n);
      require_count(keys_[i], counts_[i]);
    }
    native_ = true;
    long long sum = 0;
    for (const py::object& c : counts_) {
      // exact ints within the exact range summed natively; anything else by the host
      std::optional<long long> v = kv::exact_i64(c);
      if (!v || std::llabs(*v) > kExact || std::llabs(sum + *v) > kExact) {
        native_ = false;
        break;
      }
      values_.push_back(static_cast<double>(*v));
      sum += *v;
    }
    if (native_) {
      total_ = static_cast<double>(sum);
    } else {
      py::object total = py::int_(0);  // sum(counts.values()), as the host adds
      for (const py::object& c : counts_) total = total + c;
      total_obj_ = total;
    }
  }

  size_t size() const { return keys_.size(); }
  const py::object& key(size_t i) const { return keys_[i]; }

  // count_i / total, the host's true division (a zero total is its division-by-zero error).
  double share(size_t i) const {
    if (native_) {
      if (total_ == 0) kv::raise(PyExc_ZeroDivisionError, kDivisionByZero);
      return values_[i] / total_;
    }
    return kv::as_f64(counts_[i] / total_obj_);
  }

  // (sum of the counts of the entries `pick` selects) / total.
  template <class Pick>
  double share_where(Pick pick) const {
    if (native_) {
      double part = 0;
      for (size_t i = 0; i < size(); ++i)
        if (pick(keys_[i])) part += values_[i];
      if (total_ == 0) kv::raise(PyExc_ZeroDivisionError, kDivisionByZero);
      return part / total_;
    }
    py::object part = py::int_(0);
    for (size_t i = 0; i < size(); ++i)
      if (pick(keys_[i])) part = part + counts_[i];
    return kv::as_f64(part / total_obj_);
  }

  bool zero_total() const { return native_ ? total_ == 0 : !kv::is_true(total_obj_); }

 private:
  static constexpr long long kExact = 1LL << 52;
  std::vector<py::object> keys_, counts_;
  std::vector<double> values_;
  bool native_ = false;
  double total_ = 0;
  py::object total_obj_;
};

// Whether qubit q's character (q places from the right) of a checked bitstring is "0"; a qubit
// outside the register has none.
bool reads_zero(py::handle key, long long q) {
  Py_ssize_t len = PyUnicode_GET_LENGTH(key.ptr());
  if (q < 0 || len <= q) return false;
  return PyUnicode_READ_CHAR(key.ptr(), len - 1 - q) == '0';
}

// The basis index of a checked bitstring: its base-2 value ("" is 0). Its length is the qubit
// count, whose 2^n entries were allocated before any key is read, so it fits.
Py_ssize_t index_of(py::handle key) {
  return static_cast<Py_ssize_t>(engine::Base2ToIndex(*kv::ascii_view(key)));  // checked: only 0 and 1
}

// Adds each entry's share into column `column` of a row-major dim-wide buffer (column 0 and
// width 1 for a vector). Shares of one index add up, so no counts are lost.
void add_shares(const Tally& tally, double* out, Py_ssize_t column, Py_ssize_t width) {
  if (tally.size() != 0 && tally.zero_total()) kv::raise(PyExc_ZeroDivisionError, kDivisionByZero);
  for (size_t i = 0; i < tally.size(); ++i) {
    Py_ssize_t j = index_of(tally.key(i));
    out[j * width + column] += tally.share(i);
  }
}

// ---------------------------------------------------------------- records

void define_CalibrationData(kv::Module& mod) {
  calibration_data_cls = mod.record("CalibrationData")
                             .doc("A readout calibration. confusion_matrix[j, i] is the probability of "
                                  "measuring basis state j when i was prepared (index = the bitstring's "
                                  "base-2 value, qubit 0 rightmost); mitigation_matrix is its inverse, or "
                                  "the pseudo-inverse when it is singular (condition_number then inf).")
                             .field("confusion_matrix", "np.ndarray")
                             .field("mitigation_matrix", "np.ndarray")
                             .field("n_qubits", "int")
                             .field("condition_number", "float")
                             .field("tensored", "bool")
                             .build();
}

void define_MitigationResult(kv::Module& mod) {
  mitigation_result_cls = mod.record("MitigationResult")
                              .doc("Counts corrected for readout errors: the corrected and the measured "
                                   "distributions over all 2^n basis states, their total variation distance, "
                                   "the calibration's condition number and the method used.")
                              .field("mitigated_probabilities", "np.ndarray")
                              .field("raw_probabilities", "np.ndarray")
                              .field("total_variation_distance", "float")
                              .field("condition_number", "float")
                              .field("metadata", "Dict[str, Any]")
                              .build();
}

// ---------------------------------------------------------------- calibration

constexpr const char* kSingular = "Confusion matrix singular, using pseudo-inverse";
constexpr const char* kHighCondition = "High condition number {:.2f} - mitigation may amplify statistical noise";
constexpr const char* kTensoredLine = "Calibrating {} qubits (tensored mode)";
constexpr const char* kFullLine = "Calibrating {} qubits (full mode, {} states)";
constexpr const char* kQubitLine = "Qubit {} confusion matrix:\n{}";

void mitigator_init(kv::Call& c) {
  py::handle self = c.self();
  py::object n = c["n_qubits"];
  // refused here rather than at the first calibration or mitigation that reads it
  if (kv::compare(n, py::int_(0), Py_LT)) kv::value_error(kv::sformat(kNegativeQubits, n));
  py::setattr(self, s_n_qubits, n);
  py::setattr(self, s_tensored, c["tensored"]);
  self.attr("shots_per_calibration") = c["shots_per_calibration"];
  py::setattr(self, s_calibration_data, py::none());
}

py::object calibrate_single_qubit(kv::Call& c) {
  py::handle self = c.self();
  long long n = qubit_count(self);
  long long q = kv::as_i64(c["qubit_index"]);
  py::object executor = c["executor"];
  py::object matrix = kv::zeros({2, 2}, "float64");
  double m[4];
  auto zero = [q](py::handle key) { return reads_zero(key, q); };
  m[0] = Tally(kv::call(executor, empty_circuit(n)), n).share_where(zero);
  m[2] = 1 - m[0];
  py::object flipped = empty_circuit(n);
  add_x(flipped, q);
  m[1] = Tally(kv::call(executor, flipped), n).share_where(zero);
  m[3] = 1 - m[1];
  kv::ArrayView view(matrix, true);
  std::copy(m, m + 4, view.as<double>());
  return matrix;
}

// The calibration record of a confusion matrix: its inverse and condition number, or the
// pseudo-inverse and infinity when it is singular.
py::object calibration_of(py::object confusion, py::handle n_qubits, bool tensored) {
  py::object mitigation;
  double condition;
  try {
    mitigation = scipy_inv(confusion);
    condition = kv::as_f64(numpy_cond(confusion));
  } catch (py::error_already_set& e) {
    if (!e.matches(linalg_error)) throw;
    logger.warning(kSingular);
    mitigation = numpy_pinv(confusion);
    condition = std::numeric_limits<double>::infinity();
  }
  if (condition > 100) logger.warning(kv::sformat(kHighCondition, condition));
  return calibration_data_cls(confusion, mitigation, n_qubits, condition, py::bool_(tensored));
}

// ---------------------------------------------------------------- tensored calibrations

// A product of n per-qubit matrices is inverted, conditioned and solved one qubit at a time,
// agreeing with the dense computation to rounding, which grows with the condition number: past
// this one the dense computation is left to decide (and to refuse a singular product).
constexpr double kFactoredConditionLimit = 1e6;

// The entries of a 2 x 2 float64 matrix, row-major; nothing for any other value.
std::optional<shared::Matrix2> matrix2(py::handle value) {
  std::optional<kv::MatrixView> m = kv::MatrixView::of(value);
  if (!m || m->item() != kv::MatrixView::Item::Float64 || m->rows() != 2 || m->cols() != 2) return std::nullopt;
  engine::StridedMatrix<double> v{m->data<double>(), m->row_stride(), m->col_stride()};
  return shared::Matrix2{v(0, 0), v(0, 1), v(1, 0), v(1, 1)};
}

struct Factors {
  std::vector<shared::Matrix2> matrices, inverses;
};

py::bytes pack(const std::vector<shared::Matrix2>& m) {
  return py::bytes(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(shared::Matrix2));
}

std::vector<shared::Matrix2> unpack_matrices(py::handle bytes) {
  std::vector<shared::Matrix2> m(static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())) / sizeof(shared::Matrix2));
  std::memcpy(m.data(), PyBytes_AS_STRING(bytes.ptr()), m.size() * sizeof(shared::Matrix2));
  return m;
}

// The per-qubit matrices (and their inverses) a confusion matrix made here was multiplied out
// from, kept while that array lives: tensored_factors[id(array)] = (weakref to it, matrices,
// inverses), the entry dropped by the weakref's callback. A mitigation checks that the array
// still holds their product before it solves with them.
void remember_factors(py::handle confusion, const Factors& factors) {
  py::object key = py::int_(reinterpret_cast<std::uintptr_t>(confusion.ptr()));
  py::object forget = kv::call(partial, tensored_factors.get().attr("pop"), key);
  py::object ref = kv::call(weak_ref, confusion, forget);
  tensored_factors.get()[key] = py::make_tuple(ref, pack(factors.matrices), pack(factors.inverses));
}

std::optional<Factors> factors_of(py::handle confusion) {
  py::object key = py::int_(reinterpret_cast<std::uintptr_t>(confusion.ptr()));
  py::object entry = kv::get_or(tensored_factors, key);
  if (!entry || !entry[py::int_(0)]().is(confusion)) return std::nullopt;
  return Factors{unpack_matrices(entry[py::int_(1)]), unpack_matrices(entry[py::int_(2)])};
}

// The record of the product `full` of the per-qubit matrices from the factors: the mitigation
// matrix is the product of their inverses (built as `full` was) and the condition number the
// product of theirs. Nothing when a matrix is not 2 x 2 float64 or is singular, or the product
// is conditioned past kFactoredConditionLimit: the caller then takes the dense route.
py::object factored_calibration(py::object full, const std::vector<py::object>& per_qubit, py::handle n_qubits) {
  if (per_qubit.empty()) return {};
  Factors factors;
  py::object mitigation;
  double condition = 1.0;
  for (size_t q = 0; q < per_qubit.size(); ++q) {
    std::optional<shared::Matrix2> m = matrix2(per_qubit[q]);
    if (!m) return {};
    py::object inverse;
    try {
      inverse = scipy_inv(per_qubit[q]);
      condition *= kv::as_f64(numpy_cond(per_qubit[q]));
    } catch (py::error_already_set& e) {
      if (!e.matches(linalg_error)) throw;
      return {};
    }
    std::optional<shared::Matrix2> m_inverse = matrix2(inverse);
    if (!m_inverse) return {};
    factors.matrices.push_back(*m);
    factors.inverses.push_back(*m_inverse);
    mitigation = q == 0 ? inverse : py::object(numpy_kron(inverse, mitigation));
  }
  if (!(condition <= kFactoredConditionLimit)) return {};
  if (condition > 100) logger.warning(kv::sformat(kHighCondition, condition));
  remember_factors(full, factors);
  return calibration_data_cls(full, mitigation, n_qubits, condition, py::bool_(true));
}

// The least-squares solution of confusion x = raw, qubit by qubit, when `confusion` is still
// exactly the product of the per-qubit matrices a tensored calibration here built it from (a
// nonsingular square system: the solve); nothing otherwise.
py::object factored_solve(py::handle confusion, py::handle raw) {
  std::optional<Factors> factors = factors_of(confusion);
  if (!factors) return {};
  const unsigned n = static_cast<unsigned>(factors->matrices.size());
  const Py_ssize_t dim = Py_ssize_t{1} << n;
  std::optional<kv::MatrixView> m = kv::MatrixView::of(confusion);
  std::optional<kv::Float64View> b = kv::Float64View::of(raw);
  if (!m || m->item() != kv::MatrixView::Item::Float64 || m->rows() != dim || m->cols() != dim || !b ||
      b->size() != dim)
    return {};
  py::object x = kv::empty({dim}, "float64");
  kv::ArrayView out(x, true);
  double* v = out.as<double>();
  for (Py_ssize_t i = 0; i < dim; ++i) {
    v[i] = (*b)[i];
    if (!std::isfinite(v[i])) return {};  // the dense solver's refusal
  }
  engine::StridedMatrix<double> k{m->data<double>(), m->row_stride(), m->col_stride()};
  bool product;
  {
    kv::release_gil unlocked;
    product = shared::IsKroneckerProduct(factors->matrices.data(), n, k);
    if (product) shared::ApplyKronecker(factors->inverses.data(), n, v);
  }
  return product ? x : py::object();
}

py::object calibrate_tensored(kv::Call& c) {
  py::handle self = c.self();
  py::object n_qubits = py::getattr(self, s_n_qubits);
  long long n = qubit_count(self);
  py::object executor = c["executor"];
  logger.info(kv::sformat(kTensoredLine, n_qubits));
  py::object full;
  std::vector<py::object> per_qubit;
  for (long long q = 0; q < n; ++q) {
    py::object m = kv::call_method(self, s_calibrate_single_qubit, q, executor);
    if (logger.debugging()) logger.debug(kv::sformat(kQubitLine, q, m));
    // qubit n-1's matrix leftmost: each qubit's matrix acts on that qubit's bit of the index
    full = q == 0 ? m : py::object(numpy_kron(m, full));
    per_qubit.push_back(m);
  }
  if (!full) {  // no qubit: the one basis state is always read correctly
    full = kv::zeros({1, 1}, "float64");
    kv::ArrayView(full, true).as<double>()[0] = 1.0;
  }
  if (py::object data = factored_calibration(full, per_qubit, n_qubits)) return data;
  return calibration_of(full, n_qubits, true);
}

py::object calibrate_full(kv::Call& c) {
  py::handle self = c.self();
  py::object n_qubits = py::getattr(self, s_n_qubits);
  long long n = qubit_count(self);
  Py_ssize_t dim = dimension(n);
  py::object executor = c["executor"];
  logger.info(kv::sformat(kFullLine, n_qubits, dim));
  py::object confusion = kv::zeros({dim, dim}, "float64");
  for (Py_ssize_t i = 0; i < dim; ++i) {
    Tally tally(kv::call(executor, preparation_circuit(n, static_cast<unsigned long long>(i))), n);
    kv::ArrayView view(confusion, true);
    add_shares(tally, view.as<double>(), i, dim);
  }
  return calibration_of(confusion, n_qubits, false);
}

py::object calibrate(kv::Call& c) {
  py::handle self = c.self();
  bool tensored = kv::is_true(py::getattr(self, s_tensored));
  py::object data = kv::call_method(self, tensored ? s_calibrate_tensored : s_calibrate_full, c["executor"]);
  py::setattr(self, s_calibration_data, data);
  return data;
}

py::object get_calibration_circuits(kv::Call& c) {
  py::handle self = c.self();
  long long n = qubit_count(self);
  py::list out;
  if (kv::is_true(py::getattr(self, s_tensored))) {
    for (long long q = 0; q < n; ++q) {
      out.append(empty_circuit(n));
      py::object flipped = empty_circuit(n);
      add_x(flipped, q);
      out.append(flipped);
    }
  } else {
    if (n == 0) empty_circuit(0);  // the circuit model's refusal of a circuit without qubits
    Py_ssize_t dim = dimension(n);
    for (Py_ssize_t i = 0; i < dim; ++i) out.append(preparation_circuit(n, static_cast<unsigned long long>(i)));
  }
  return out;
}

// ---------------------------------------------------------------- counts and probabilities

py::object counts_to_probabilities(kv::Call& c) {
  long long n = qubit_count(c.self());
  py::object probabilities = kv::zeros({dimension(n)}, "float64");
  Tally tally(c["counts"], n);
  kv::ArrayView view(probabilities, true);
  add_shares(tally, view.as<double>(), 0, 1);
  return probabilities;
}

py::object probabilities_to_counts(kv::Call& c) {
  long long n = qubit_count(c.self());
  double shots = kv::as_f64(c["shots"]);
  py::dict out;
  unsigned long long i = 0;
  auto add = [&](double p) {
    if (p > 1e-10) out[kv::text(engine::IndexToBase2(i, static_cast<size_t>(n)))] = kv::int_of(py::float_(p * shots));
    ++i;
  };
  py::object probabilities = c["probabilities"];
  if (auto v = kv::Float64View::of(probabilities)) {
    for (Py_ssize_t k = 0; k < v->size(); ++k) add((*v)[k]);
  } else {
    for (py::handle p : probabilities) add(kv::as_f64(p));
  }
  return out;
}

// ---------------------------------------------------------------- mitigation

constexpr const char* kNotCalibrated = "Must calibrate before mitigation";
constexpr const char* kUnknownMethod = "Unknown method: {}";
constexpr const char* kMitigationLine = "Mitigation: TVD={:.4f}, condition={:.2f}";

// Negative entries become 0, in place (the vector is the solver's own).
void clip_negative(py::object& x) {
  if (auto v = kv::Float64View::of(x); v && v->contiguous()) {
    kv::ArrayView view(x, true);
    double* p = view.as<double>();
    for (Py_ssize_t i = 0; i < view.size(); ++i)
      if (p[i] < 0) p[i] = 0;
    return;
  }
  // x < 0 as numpy's mask
  py::object negative = kv::compared(x, py::int_(0), Py_LT);
  x[negative] = py::int_(0);
}

py::object mitigate_counts(kv::Call& c) {
  py::handle self = c.self();
  py::object calibration = py::getattr(self, s_calibration_data);
  if (calibration.is_none()) kv::value_error(kNotCalibrated);
  py::object raw = kv::call_method(self, s_counts_to_probabilities, c["measured_counts"]);
  py::object method = c["method"];
  std::string name = kv::str(method);
  py::object x;
  if (name == "inversion") {
    x = kv::matmul(py::getattr(calibration, s_mitigation_matrix), raw);
  } else if (name == "least_squares") {
    py::object confusion = py::getattr(calibration, s_confusion_matrix);
    x = factored_solve(confusion, raw);
    if (!x) x = scipy_lstsq(confusion, raw)[py::int_(0)];
  } else {
    kv::value_error(kv::sformat(kUnknownMethod, kv::text(name)));
  }
  clip_negative(x);
  x = x / numpy_sum(x);
  py::object difference = x - raw;
  double tvd = 0.5 * kv::as_f64(numpy_sum(numpy_abs(difference)));
  py::object condition = py::getattr(calibration, s_condition_number);
  logger.info(kv::sformat(kMitigationLine, tvd, condition));
  py::dict metadata;
  metadata["method"] = method;
  metadata["n_qubits"] = py::getattr(self, s_n_qubits);
  metadata["tensored"] = py::getattr(calibration, s_tensored);
  return mitigation_result_cls(x, raw, tvd, condition, metadata);
}

py::object mitigate(kv::Call& c) {
  return kv::call_method(c.self(), s_mitigate_counts, c["measured_counts"], c["method"]);
}

void define_MeasurementErrorMitigator(kv::Module& mod) {
  mitigator_cls =
      mod.class_("MeasurementErrorMitigator")
          .doc("Readout error mitigation. Calibrates a confusion matrix by running basis-state preparation "
               "circuits through an executor (a callable taking a UnifiedCircuit and returning counts of all "
               "qubits), per qubit (tensored, 2n runs) or over all 2^n states (full), and corrects measured "
               "counts with it. Counts keys are bitstrings of n_qubits characters 0 and 1, and counts are "
               "finite and non-negative, in calibration runs too. Bitstrings have qubit 0 as their rightmost "
               "character: a bitstring's base-2 value is its basis state's index (the engine's and the "
               "backends' bitstrings are the other way round, character i being qubit i). A negative n_qubits is "
               "refused.")
          .def("__init__(self, n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000)",
               mitigator_init)
          .def("calibrate_single_qubit(self, qubit_index: int, executor)", calibrate_single_qubit,
               "The 2x2 confusion matrix [[P(0|0), P(0|1)], [P(1|0), P(1|1)]] of one qubit: two executor runs, "
               "nothing prepared, then X on the qubit.")
          .def("calibrate_tensored(self, executor)", calibrate_tensored,
               "The Kronecker product of the per-qubit matrices (qubit n-1 leftmost); not stored.")
          .def("calibrate_full(self, executor)", calibrate_full,
               "The confusion matrix from all 2^n basis states, prepared in ascending order; not stored.")
          .def("calibrate(self, executor)", calibrate,
               "Calibrates in the configured mode and stores the record in calibration_data.")
          .def("_counts_to_probabilities(self, counts: dict)", counts_to_probabilities,
               "The probability vector of counts (entry i: the bitstring of base-2 value i, qubit 0 "
               "rightmost).")
          .def("_probabilities_to_counts(self, probabilities, shots: int)", probabilities_to_counts,
               "Counts for probabilities above 1e-10: keys of n_qubits characters, qubit 0 rightmost; counts "
               "p * shots cut toward zero.")
          .def("mitigate_counts(self, measured_counts: dict, method: str = 'least_squares')", mitigate_counts,
               "Corrects counts by least squares on the confusion matrix or by the mitigation matrix; "
               "negative entries are clipped to 0 and the result renormalised.")
          .def("mitigate(self, measured_counts: dict, method: str = 'least_squares')", mitigate,
               "The same as mitigate_counts.")
          .def("get_calibration_circuits(self)", get_calibration_circuits,
               "The circuits calibrate would run, in its order, without running them.")
          .build();
}

py::object create_measurement_mitigator(kv::Call& c) {
  return kv::call(mitigator_cls, kw_mitigator, c["n_qubits"], c["tensored"], c["shots_per_calibration"]);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Readout error mitigation: confusion-matrix calibration through a caller's executor and correction "
          "of measured counts. Bitstrings have qubit 0 as their rightmost character.");
  logger = mod.logger();
  py::handle numpy = kv::numpy();
  numpy_kron = numpy.attr("kron");
  numpy_cond = numpy.attr("linalg").attr("cond");
  numpy_pinv = numpy.attr("linalg").attr("pinv");
  numpy_sum = numpy.attr("sum");
  numpy_abs = numpy.attr("abs");
  linalg_error = numpy.attr("linalg").attr("LinAlgError");
  scipy_inv = kv::import_from("scipy.linalg", "inv");
  scipy_lstsq = kv::import_from("scipy.linalg", "lstsq");
  weak_ref = kv::import("weakref").attr("ref");
  partial = kv::import_from("functools", "partial");
  tensored_factors = py::dict();
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  gate_x = kv::import_from("korvid.core", "GateType").attr("X");
  define_CalibrationData(mod);
  define_MitigationResult(mod);
  define_MeasurementErrorMitigator(mod);
  mod.def("create_measurement_mitigator(n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000)",
          create_measurement_mitigator, "A MeasurementErrorMitigator with these settings, not yet calibrated.");
}
