// Measured counts read as numbers and turned into shares of their total, for every reader of a
// counts table (the readout mitigator, the batch SPSA estimator). A count is an integer of any
// type (int, bool, a numpy integer: whatever operator.index takes), held exactly, or another real
// number (float, a numpy float, anything with __float__), read as a double; negative, NaN and
// infinite counts are refused by name. Header-only; the keys are the caller's to check.
#pragma once
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kv/kv.h"

namespace korvid::counts {
namespace py = pybind11;

inline constexpr const char* kBadCount = "count {} of key {!r} must be a finite number >= 0";
// a value of no number kind shown by its repr, so a text "3" is not taken for the number 3
inline constexpr const char* kNotNumber = "count {!r} of key {!r} must be a finite number >= 0";

// The counts of one table, added entry by entry, then closed once before any share is read.
class Tally {
 public:
  // Reads and checks the count of `key` (the key only names it in a refusal): ValueError for a
  // number below 0, NaN or infinite, TypeError for a value that is no real number.
  void add(py::handle key, py::handle count) {
    PyObject* o = count.ptr();
    Entry e;
    if (std::optional<long long> v = kv::exact_i64(count)) {
      if (*v < 0) refuse(key, count);
      e.value = static_cast<double>(*v);
      e.small = *v <= kExact;
      if (!e.small) e.integer = py::reinterpret_borrow<py::object>(count);
    } else if (std::optional<double> d = kv::exact_f64(count)) {
      e.value = real(key, count, *d);
      reals_ = true;
    } else if (PyIndex_Check(o)) {
      // a numpy integer is read as the host's int, so no sum is made in its own width
      e.integer = kv::index(count);
      if (kv::compare(e.integer, py::int_(0), Py_LT)) refuse(key, count);
      if (std::optional<long long> v = kv::exact_i64(e.integer); v && *v <= kExact) {
        e.value = static_cast<double>(*v);
        e.small = true;
        e.integer = py::object();
      }
    } else if (has_float(o) && !PyComplex_Check(o)) {
      e.value = real(key, count, kv::as_f64(kv::float_of(count)));
      reals_ = true;
    } else {
      kv::type_error(kv::sformat(kNotNumber, count, key));
    }
    entries_.push_back(std::move(e));
  }

  // Sums the counts. Integers alone are summed exactly (natively while the sum stays within a
  // double's whole numbers, by the host's ints past that), so each share is count / total
  // correctly rounded. With a real number among them every count is read as a double and divided
  // by the power of two at the largest first: a total of counts near the largest double stays
  // finite, and where the unscaled total is finite the shares are those of the unscaled division.
  void close() {
    bool native = true;
    long long sum = 0;
    for (const Entry& e : entries_) {
      if (!e.small || (sum += static_cast<long long>(e.value)) > kExact) {
        native = false;
        break;
      }
    }
    if (!reals_ && native) {
      total_ = static_cast<double>(sum);
      return;
    }
    if (!reals_) {
      py::object total = py::int_(0);
      for (const Entry& e : entries_) total = total + held(e);
      total_obj_ = total;
      return;
    }
    double largest = 0.0;
    for (Entry& e : entries_) {
      if (!e.small && e.integer) e.value = kv::as_f64(kv::float_of(e.integer));
      if (e.value > largest) largest = e.value;
    }
    int exponent = 0;
    if (largest > 0.0) std::frexp(largest, &exponent);
    total_ = 0.0;
    for (Entry& e : entries_) {
      e.value = std::ldexp(e.value, -exponent);
      total_ += e.value;
    }
  }

  size_t size() const { return entries_.size(); }
  bool zero_total() const { return total_obj_ ? !kv::is_true(total_obj_) : total_ == 0.0; }

  // count_i / total; a zero total is the caller's to refuse first.
  double share(size_t i) const {
    if (total_obj_) return kv::as_f64(held(entries_[i]) / total_obj_);
    return entries_[i].value / total_;
  }

  // (the sum of the counts whose index `pick` selects) / total.
  template <class Pick>
  double share_where(Pick pick) const {
    if (total_obj_) {
      py::object part = py::int_(0);
      for (size_t i = 0; i < size(); ++i)
        if (pick(i)) part = part + held(entries_[i]);
      return kv::as_f64(part / total_obj_);
    }
    double part = 0.0;
    for (size_t i = 0; i < size(); ++i)
      if (pick(i)) part += entries_[i].value;
    return part / total_;
  }

 private:
  // Every count and every sum of counts up to this one is a whole double.
  static constexpr long long kExact = 1LL << 52;

  struct Entry {
    double value = 0.0;  // the count (scaled once closed, with reals among the counts)
    bool small = false;  // a whole number within kExact, held in `value` exactly
    py::object integer;  // a larger integer, as the host's int
  };

  [[noreturn]] static void refuse(py::handle key, py::handle count) {
    kv::value_error(kv::sformat(kBadCount, count, key));
  }

  static bool has_float(PyObject* o) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    return nb && nb->nb_float;
  }

  static double real(py::handle key, py::handle count, double v) {
    if (!(v >= 0.0) || std::isinf(v)) refuse(key, count);
    return v;
  }

  // The count as the host's int (integer tables only).
  static py::object held(const Entry& e) {
    return e.integer ? e.integer : py::object(py::int_(static_cast<long long>(e.value)));
  }

  std::vector<Entry> entries_;
  bool reals_ = false;
  double total_ = 0.0;
  py::object total_obj_;
};

}  // namespace korvid::counts
