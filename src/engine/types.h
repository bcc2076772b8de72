// Basic types shared by every engine header.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace engine {

using index_t = std::uint64_t;

// Widest gate a kernel is instantiated for; fused blocks and user matrices
// stay at or below it.
inline constexpr unsigned kMaxGateQubits = 5;

// Lanes of FP in a 256-bit vector: the kernels process this many independent
// groups side by side (twice as many in their 512-bit loops, see kernels.h).
template <typename FP>
inline constexpr unsigned kLanes = 32 / sizeof(FP);

// Hot loops get an AVX2/FMA clone next to the baseline one; the loader picks
// one per CPU, so the global flags stay portable. The dense kernels also have
// 512-bit (AVX-512) loops, picked at run time (ENGINE_WIDE_LOOPS).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ENGINE_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#define ENGINE_WIDE_LOOPS 1
#else
#define ENGINE_HOT
#endif

// `value` with a zero bit inserted at position `bit` (higher bits move up).
inline index_t InsertZeroBit(index_t value, unsigned bit) {
  const index_t low = (index_t{1} << bit) - 1;
  return ((value & ~low) << 1) | (value & low);
}

// A short list of qubit indices kept inline (no allocation per gate).
class QubitList {
 public:
  static constexpr unsigned kCapacity = 8;

  QubitList() = default;
  QubitList(std::initializer_list<unsigned> qs) {
    for (unsigned q : qs) push_back(q);
  }

  void push_back(unsigned q) {
    if (size_ == kCapacity) throw std::invalid_argument("too many qubits for one gate");
    q_[size_++] = static_cast<std::uint8_t>(q);
  }
  unsigned size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned operator[](unsigned i) const { return q_[i]; }
  const std::uint8_t* begin() const { return q_.data(); }
  const std::uint8_t* end() const { return q_.data() + size_; }

  // Bit mask of the listed qubits.
  index_t mask() const {
    index_t m = 0;
    for (unsigned i = 0; i < size_; ++i) m |= index_t{1} << q_[i];
    return m;
  }

  friend bool operator==(const QubitList& a, const QubitList& b) {
    if (a.size_ != b.size_) return false;
    for (unsigned i = 0; i < a.size_; ++i)
      if (a.q_[i] != b.q_[i]) return false;
    return true;
  }

 private:
  std::array<std::uint8_t, kCapacity> q_{};
  std::uint8_t size_ = 0;
};

}  // namespace engine
