// Per-qubit expectation values read from a backend's run result, shared by
// the TensorFlow layers and gradient computers.
//
// A result with `state_vector()` (the mock backends: qubit q at bit q of the
// amplitude index) gives exact <Z>, <X> and <Y>; otherwise `measurements` (a
// mapping whose first value is, or else the attribute itself is, an array of
// shots x qubits) gives <Z> = 1 - 2 * mean(bit); otherwise the backend
// interface's `probabilities`, or its `counts` (bitstrings with qubit 0 first,
// as every backend writes them), give <Z> = 1 - 2 * P(bit = 1). Header-only,
// for the modules of korvid.tensorflow.
#pragma once

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "engine/expectation.h"
#include "engine/parallel.h"
#include "kv/kv.h"

namespace korvid::tensorflow {
namespace py = pybind11;

inline constexpr const char* kUnexpectedResult = "Unexpected result format: {}";
inline constexpr const char* kNeedsStateVector =
    "The {} expectation value needs the state vector; the result only holds measurements";

// The observable of one qubit: 'Z', 'X', 'Y', or 0 for any other name (its value stays 0.0).
inline char basis_of(py::handle name) {
  if (!py::isinstance<py::str>(name)) return 0;
  std::string text = kv::str(name);
  return text == "Z" || text == "X" || text == "Y" ? text[0] : 0;
}

[[noreturn]] inline void unexpected_result(py::handle result) {
  kv::value_error(kv::sformat(kUnexpectedResult, kv::type_name(result)));
}

// The result's amplitudes as complex128, or an empty object when it has none.
inline py::object amplitudes_of(py::handle result) {
  py::object reader = kv::maybe_attr(result, "state_vector");
  if (!reader) return py::object();
  py::object amplitudes = reader();
  if (amplitudes.is_none()) return py::object();
  return kv::ascontiguousarray(amplitudes, "complex128");
}

// The shots x qubits array of a result's `measurements`, or an empty object.
inline py::object measurement_rows(py::handle result) {
  py::object rows = kv::maybe_attr(result, "measurements");
  if (!rows || rows.is_none()) return py::object();
  if (py::isinstance<py::dict>(rows) || (py::hasattr(rows, "values") && !py::hasattr(rows, "shape"))) {
    py::iterator first = py::iter(rows.attr("values")());
    if (first == py::iterator::sentinel()) return py::object();
    rows = py::reinterpret_borrow<py::object>(*first);
  }
  return kv::ascontiguousarray(rows, "float64");
}

// The result's measured distribution: its non-empty `probabilities`, else its
// non-empty `counts`, as a tuple of (bitstring, weight) items; an empty object
// when it has neither.
inline py::object distribution_items(py::handle result) {
  for (const char* name : {"probabilities", "counts"}) {
    py::object table = kv::maybe_attr(result, name);
    if (table && py::isinstance<py::dict>(table) && py::len(table) > 0)
      return py::tuple(table.attr("items")());  // a snapshot: reading a weight may run host code
  }
  return py::object();
}

// <Z> of each qubit of `bases` from (bitstring, weight) items, character q the bit of qubit q.
inline void distribution_expectations(py::handle result, py::handle items, const std::vector<char>& bases,
                                      std::vector<double>& out) {
  const size_t n = bases.size();
  std::vector<double> ones(n, 0.0);
  double total = 0;
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object key = pair[0];
    if (!py::isinstance<py::str>(key)) unexpected_result(result);
    std::string bits = key.cast<std::string>();
    const double weight = kv::as_f64(kv::to_float(pair[1], "count"));
    total += weight;
    for (size_t q = 0; q < n; ++q) {
      if (!bases[q]) continue;
      if (q >= bits.size() || (bits[q] != '0' && bits[q] != '1')) unexpected_result(result);
      if (bits[q] == '1') ones[q] += weight;
    }
  }
  for (size_t q = 0; q < n; ++q) {
    if (!bases[q]) continue;
    if (bases[q] != 'Z') kv::value_error(kv::sformat(kNeedsStateVector, std::string(1, bases[q])));
    out[q] = 1.0 - 2.0 * ones[q] / total;
  }
}

// One value per qubit of `bases` (one entry per qubit, 0 for a name without
// a value). Raises ValueError when the result offers none of the forms, or
// only measured ones while an X or Y value is asked for.
inline std::vector<double> expectations_of(py::handle result, const std::vector<char>& bases) {
  const unsigned n = static_cast<unsigned>(bases.size());
  std::vector<double> out(n, 0.0);
  if (py::object amplitudes = amplitudes_of(result)) {
    kv::ArrayView view(amplitudes);
    const Py_ssize_t size = view.size();
    if (view.ndim() != 1 || size != (Py_ssize_t{1} << n)) unexpected_result(result);
    // read only: the engine's view type is not const, the sweep never writes
    auto* data = const_cast<std::complex<double>*>(view.as<const std::complex<double>>());
    auto state = engine::StateVector<double>::View(data, n);
    py::gil_scoped_release nogil;
    engine::ParallelFor<> pf;
    // every <Z> from one pass; X and Y one sweep each
    std::vector<double> z;
    if (std::find(bases.begin(), bases.end(), 'Z') != bases.end()) z = engine::ZExpectations(pf, state);
    for (unsigned q = 0; q < n; ++q) {
      if (bases[q] == 'Z') out[q] = z[q];
      else if (bases[q]) out[q] = engine::ExpectationValue(pf, state, engine::PauliTerm::FromPairs({{q, bases[q]}}));
    }
    return out;
  }
  py::object rows = measurement_rows(result);
  if (!rows) {
    py::object items = distribution_items(result);
    if (!items) unexpected_result(result);
    distribution_expectations(result, items, bases, out);
    return out;
  }
  kv::ArrayView view(rows);
  if (view.ndim() != 2 || view.shape(1) < static_cast<Py_ssize_t>(n)) unexpected_result(result);
  const Py_ssize_t shots = view.shape(0), cols = view.shape(1);
  const double* bits = view.as<const double>();
  for (unsigned q = 0; q < n; ++q) {
    if (!bases[q]) continue;
    if (bases[q] != 'Z') kv::value_error(kv::sformat(kNeedsStateVector, std::string(1, bases[q])));
    double ones = 0;
    for (Py_ssize_t s = 0; s < shots; ++s) ones += bits[s * cols + q];
    out[q] = 1.0 - 2.0 * ones / double(shots);  // no shots: NaN, as the mean of nothing
  }
  return out;
}

}  // namespace korvid::tensorflow
