// The amplitudes a circuit record's "encoding" entry prepares: its "qubits" (every
// qubit when absent) and the record's "data", flattened, checked and normalised.
// Amplitude b has qubits[0] as its most significant bit, the order in which counts
// read the qubits.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "kv/kv.h"

namespace korvid::runtime {

constexpr const char* kEncodingQubits = "Encoding qubits must be distinct qubits of the circuit, got {!r}";
constexpr const char* kDataSize = "Encoding data holds {} amplitudes; {} qubits need {}";
constexpr const char* kDataNorm = "Encoding data must have a finite, non-zero norm";

struct Encoding {
  std::vector<unsigned> qubits;
  std::vector<std::complex<double>> amplitudes;  // 2^qubits.size(), norm 1
};

inline Encoding read_encoding(py::handle gate, py::handle data, long long n) {
  Encoding e;
  py::object listed = kv::get_or(gate, "qubits");
  if (!listed || listed.is_none()) {
    for (long long q = 0; q < n; ++q) e.qubits.push_back(static_cast<unsigned>(q));
  } else {
    for (py::handle q : listed) {
      bool whole = py::isinstance<py::int_>(q) && !py::isinstance<py::bool_>(q);
      if (!whole || kv::compare(q, py::int_(0), Py_LT) || kv::compare(q, py::int_(n), Py_GE))
        kv::value_error(kv::sformat(kEncodingQubits, listed));
      e.qubits.push_back(q.cast<unsigned>());
    }
    std::vector<unsigned> sorted = e.qubits;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      kv::value_error(kv::sformat(kEncodingQubits, listed));
  }
  const size_t k = e.qubits.size();
  py::object flat = kv::ascontiguousarray(kv::numpy().attr("ravel")(data), "complex128");
  kv::ArrayView view(flat);
  const size_t size = static_cast<size_t>(view.size());
  // 2^k as the host writes it: k may be past any length an array can have
  if (k >= 8 * sizeof(size_t) - 1 || size != size_t{1} << k)
    kv::value_error(kv::sformat(kDataSize, size, k, kv::power(py::int_(2), py::int_(k))));
  const auto* amplitudes = view.as<std::complex<double>>();
  double norm_sq = 0.0;
  for (size_t b = 0; b < size; ++b) norm_sq += std::norm(amplitudes[b]);
  if (!(norm_sq > 0.0) || !std::isfinite(norm_sq)) kv::value_error(kDataNorm);
  const double scale = 1.0 / std::sqrt(norm_sq);
  e.amplitudes.resize(size);
  for (size_t b = 0; b < size; ++b) e.amplitudes[b] = amplitudes[b] * scale;
  return e;
}

}  // namespace korvid::runtime
