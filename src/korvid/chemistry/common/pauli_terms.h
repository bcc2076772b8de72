// Qubit-operator terms as Pauli bit masks: the chemistry modules multiply Pauli strings natively
// (engine/pauli.h) and turn the result back into term keys ((qubit, letter), ...), each qubit
// once, ascending, the identity as ().
#pragma once
#include <bit>
#include <complex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/kv.h"
#include "engine/pauli.h"

namespace korvid::chemistry {

// Qubits a mask can name.
inline constexpr long long kMaxQubits = 64;

struct Pauli {
  engine::index_t x = 0, z = 0;
  bool operator==(const Pauli&) const = default;
};

struct PauliHash {
  size_t operator()(const Pauli& p) const { return std::hash<engine::index_t>()(p.x * 0x9E3779B97F4A7C15ull ^ p.z); }
};

inline const std::complex<double> kPowersOfI[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

// a * b with its phase.
inline std::pair<Pauli, std::complex<double>> multiply(const Pauli& a, const Pauli& b) {
  return {{a.x ^ b.x, a.z ^ b.z}, kPowersOfI[engine::PauliProductPhase(a.x, a.z, b.x, b.z)]};
}

// The qubit index of a factor: a host integer from 0 to 63. Not the circuit's qubit range
// (engine::kQubitOutOfRange): a term has no register, only the mask's 64 places.
constexpr const char* kBeyondMask = "{} must be from 0 to {}, got {!r}";
inline unsigned qubit_index(py::handle value, const char* what) {
  long long q = kv::as_i64(kv::index(value));
  if (q < 0 || q >= kMaxQubits)
    kv::value_error(kv::sformat(kBeyondMask, what, py::int_(kMaxQubits - 1), value));
  return static_cast<unsigned>(q);
}

// The term key of a Pauli string.
inline py::object term_key(const Pauli& p) {
  static const kv::Kept letters[4] = {py::str("I"), py::str("X"), py::str("Z"), py::str("Y")};
  py::list factors;
  for (engine::index_t both = p.x | p.z; both; both &= both - 1) {
    unsigned q = static_cast<unsigned>(std::countr_zero(both));
    unsigned letter = static_cast<unsigned>(((p.x >> q) & 1) | (((p.z >> q) & 1) << 1));
    factors.append(py::make_tuple(py::int_(q), letters[letter]));
  }
  return py::tuple(factors);
}

// Sums of Pauli strings in the order of their first contribution.
class PauliSum {
 public:
  void add(const Pauli& p, std::complex<double> c) {
    auto [it, fresh] = slot_.try_emplace(p, terms_.size());
    if (fresh) terms_.emplace_back(p, c);
    else terms_[it->second].second += c;
  }
  const std::vector<std::pair<Pauli, std::complex<double>>>& terms() const { return terms_; }
  // {key: complex} of the terms whose magnitude exceeds `threshold`.
  py::dict to_terms(double threshold) const {
    py::dict out;
    for (const auto& [p, c] : terms_)
      if (std::abs(c) > threshold) out[term_key(p)] = kv::complex_number(c);
    return out;
  }

 private:
  std::unordered_map<Pauli, size_t, PauliHash> slot_;
  std::vector<std::pair<Pauli, std::complex<double>>> terms_;
};

// Coefficients at or below this magnitude count as zero, as operator addition drops them.
inline constexpr double kZero = 1e-12;

}  // namespace korvid::chemistry
