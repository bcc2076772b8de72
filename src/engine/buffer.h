// Aligned amplitude storage that can be handed to numpy without a copy.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "engine/parallel.h"
#include "engine/types.h"

namespace engine {

inline constexpr std::size_t kAlignment = 64;

// Buffers of at least this size sit on huge-page boundaries and ask for huge
// pages: first touching a large state then faults once per 2 MB instead of
// once per 4 kB, and its sweeps miss the TLB far less.
inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Allocates `count` uninitialised elements of T on a 64-byte boundary (a
// huge-page one from kHugePage bytes on), or returns null. Free with
// AlignedFree (also the deleter to give whoever adopts a released buffer).
// Contents are left to the caller so large states are first touched by the
// threads that will work on them.
template <typename T>
T* AlignedAllocOrNull(std::size_t count) noexcept {
  std::size_t bytes = (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
  const std::size_t align = bytes >= kHugePage ? kHugePage : kAlignment;
  bytes = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, bytes ? bytes : kAlignment);
#ifdef MADV_HUGEPAGE
  if (p && align == kHugePage) madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure only costs speed
#endif
  return static_cast<T*>(p);
}

// AlignedAllocOrNull that throws std::bad_alloc instead of returning null.
template <typename T>
T* AlignedAlloc(std::size_t count) {
  T* p = AlignedAllocOrNull<T>(count);
  if (!p) throw std::bad_alloc();
  return p;
}

// What an amplitude buffer holds: a state of its qubits, or a matrix (a
// unitary or a density matrix) of half of them.
enum class Holding { kState, kUnitary, kDensityMatrix };

// An amplitude buffer that could not be allocated. Its text names what was
// asked for, in qubits and bytes; the host raises MemoryError with it. Built
// without allocating, since memory is what ran out.
class AllocationError : public std::bad_alloc {
 public:
  AllocationError(Holding holding, unsigned buffer_qubits, std::size_t item_bytes) noexcept {
    const bool state = holding == Holding::kState;
    const char* what = state ? "state" : holding == Holding::kUnitary ? "unitary" : "density matrix";
    const unsigned qubits = state ? buffer_qubits : buffer_qubits / 2;
    const unsigned long long bytes = (1ULL << buffer_qubits) * item_bytes;
    std::snprintf(text_, sizeof text_,
                  "A %u-qubit %s needs %llu bytes (2**%u %s of %zu bytes), and that much memory could not be "
                  "allocated",
                  qubits, what, bytes, buffer_qubits, state ? "amplitudes" : "entries", item_bytes);
  }
  const char* what() const noexcept override { return text_; }

 private:
  char text_[192];
};

inline void AlignedFree(void* p) { std::free(p); }

// Owning or borrowed view of 2^num_qubits complex amplitudes. An owning
// vector frees its buffer unless Release() hands it on; a view never frees.
template <typename FP>
class StateVector {
 public:
  using Complex = std::complex<FP>;

  StateVector() = default;

  // Owns a new buffer of 2^num_qubits amplitudes with unspecified contents;
  // StateSpace::Create gives one already set to |0...0>. `holding` names the
  // buffer in the AllocationError thrown when it cannot be had.
  static StateVector Create(unsigned num_qubits, Holding holding = Holding::kState) {
    CheckQubits(num_qubits);
    // The thread team starts before the first large buffer takes the memory
    // its threads need.
    ThreadPool::Global();
    Complex* data = AlignedAllocOrNull<Complex>(index_t{1} << num_qubits);
    if (!data) throw AllocationError(holding, num_qubits, sizeof(Complex));
    return StateVector(data, num_qubits, true);
  }
  // Borrows `data` (at least 2^num_qubits amplitudes, complex-aligned); the
  // caller keeps it alive and frees it.
  static StateVector View(Complex* data, unsigned num_qubits) {
    CheckQubits(num_qubits);
    return StateVector(data, num_qubits, false);
  }
  // Takes ownership of a buffer from AlignedAlloc (e.g. one given back).
  static StateVector Adopt(Complex* data, unsigned num_qubits) {
    CheckQubits(num_qubits);
    return StateVector(data, num_qubits, true);
  }

  StateVector(StateVector&& o) noexcept { *this = std::move(o); }
  StateVector& operator=(StateVector&& o) noexcept {
    if (this != &o) {
      Reset();
      data_ = std::exchange(o.data_, nullptr);
      num_qubits_ = std::exchange(o.num_qubits_, 0);
      owns_ = std::exchange(o.owns_, false);
    }
    return *this;
  }
  StateVector(const StateVector&) = delete;
  StateVector& operator=(const StateVector&) = delete;
  ~StateVector() { Reset(); }

  // Gives up the buffer; the caller frees it with AlignedFree. Only valid on
  // an owning vector (a view returns its pointer and stays a view).
  Complex* Release() {
    owns_ = false;
    return data_;
  }

  Complex* data() { return data_; }
  const Complex* data() const { return data_; }
  FP* raw() { return reinterpret_cast<FP*>(data_); }
  const FP* raw() const { return reinterpret_cast<const FP*>(data_); }
  unsigned num_qubits() const { return num_qubits_; }
  index_t size() const { return index_t{1} << num_qubits_; }
  bool owns() const { return owns_; }

 private:
  StateVector(Complex* d, unsigned n, bool owns) : data_(d), num_qubits_(n), owns_(owns) {}
  static void CheckQubits(unsigned n) {
    if (n > 40) throw std::invalid_argument("state vectors are limited to 40 qubits");
  }
  void Reset() {
    if (owns_) AlignedFree(data_);
    data_ = nullptr;
    owns_ = false;
  }

  Complex* data_ = nullptr;
  unsigned num_qubits_ = 0;
  bool owns_ = false;
};

}  // namespace engine
