// Measurement results as the backends report them: outcome rows become
// bitstrings, bitstrings are counted, and counts become the probabilities of a
// result record. Header-only: each module keeps its own copy, and only host
// objects cross these functions.
#pragma once
#include <string>

#include "engine/counts.h"
#include "kv/kv.h"

namespace korvid::backends {

// One measured row as the text of its values' int(), first value first: [1, 0, 1] -> "101".
inline std::string bitstring(py::handle row) {
  std::string bits;
  // int() itself: py::int_ would keep a bool as it is, and True must read as 1
  for (py::handle v : row) bits += kv::str(kv::int_of(v));
  return bits;
}

// How often each row's bitstring occurs, in order of first appearance.
inline py::dict count_bitstrings(py::handle rows) {
  py::dict counts;
  py::int_ one(1);
  for (py::handle row : rows) {
    py::str key = kv::text(bitstring(row));
    py::object seen = kv::get_or(counts, key);
    counts[key] = seen ? seen + one : one;
  }
  return counts;
}

constexpr const char* kNotRows = "Expected a 2-D array of outcome rows, got {}-D";

// {bitstring: count} in the order of the rows counted.
inline py::dict counts_dict(const engine::RowCounts& distinct) {
  py::dict counts;
  for (size_t i = 0; i < distinct.keys.size(); ++i) counts[kv::text(distinct.keys[i])] = py::int_(distinct.counts[i]);
  return counts;
}

// The distinct rows of a 2-D integer array, ascending, with their counts,
// counted by the engine without the GIL.
inline py::dict count_rows(py::handle rows) {
  py::object a = kv::ascontiguousarray(rows, "int64");
  kv::ArrayView view(a);
  if (view.ndim() != 2) kv::value_error(kv::sformat(kNotRows, view.ndim()));
  engine::RowCounts distinct;
  {
    py::gil_scoped_release nogil;
    distinct = engine::CountRows(view.as<int64_t>(), view.shape(0), view.shape(1));
  }
  return counts_dict(distinct);
}

// Each count over `total` by the host's division, so zero shots with any
// outcome raise its ZeroDivisionError.
inline py::dict probabilities_of(const py::dict& counts, py::handle total) {
  py::dict probabilities;
  for (auto [key, count] : kv::items(counts)) probabilities[key] = count / total;
  return probabilities;
}

// ExecutionResult(counts, probabilities over the shots asked for, total_shots, metadata).
inline py::object execution_result(py::handle result_class, const py::dict& counts, py::handle shots,
                                   py::handle metadata) {
  return result_class(py::arg("counts") = counts, py::arg("probabilities") = probabilities_of(counts, shots),
                      py::arg("total_shots") = shots, py::arg("metadata") = metadata);
}

// The ExecutionResult of sampled outcome rows (a 2-D integer array), with the
// rows themselves riding on it as `samples`.
inline py::object sampled_result(py::handle result_class, py::handle rows, py::handle shots, py::handle metadata) {
  py::object result = execution_result(result_class, count_rows(rows), shots, metadata);
  result.attr("samples") = rows;
  return result;
}

}  // namespace korvid::backends
