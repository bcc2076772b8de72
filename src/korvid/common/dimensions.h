// The dimension 2 ** n of a count of qubits as the host computes it, refused up front where its
// digits alone could not be held: a count may be any int, and 2 ** (2 ** 62) would run for half a
// minute before failing. Header-only.
#pragma once
#include "kv/kv.h"

namespace korvid::core {

inline constexpr const char* kDimensionDigits = "The digits of 2**{0} (the dimension of {0} qubits)";

// 2 ** n_qubits: a fraction for n < 0, and for n >= 0 by a shift, its n bits checked first
// (kv::require_memory, the count named).
inline py::object dimension(py::handle n_qubits) {
  if (kv::compare(n_qubits, py::int_(0), Py_LT)) return kv::power(py::int_(2), n_qubits);
  kv::require_memory(kv::floor_divide(n_qubits, py::int_(8)), kv::sformat(kDimensionDigits, n_qubits));
  return py::int_(1) << py::reinterpret_borrow<py::object>(n_qubits);
}

}  // namespace korvid::core
