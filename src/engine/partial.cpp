#include "engine/partial.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "engine/overlaps.h"
#include "engine/parallel.h"

namespace engine {
namespace {

using C = std::complex<double>;

// Side of the square tiles a block transpose walks. Rows of a power-of-two matrix fall on the same
// cache sets; eight of them, two lines each at most, stay within the L1's associativity.
constexpr index_t kTile = 8;

template <typename T>
C ToComplex(const T& v) {
  if constexpr (std::is_same_v<T, C>) return v;
  else return C(double(v), 0.0);
}

}  // namespace

// dst[0, len) <- src[0, stride, 2 stride, ...): a plain copy when the source is contiguous.
template <typename T>
inline void CopyRun(const T* src, std::ptrdiff_t stride, index_t len, T* dst) {
  if (stride == 1) {
    std::copy(src, src + len, dst);
    return;
  }
  if (len == kTile) {  // a whole tile row: a fixed count the compiler unrolls
    for (index_t x = 0; x < kTile; ++x) dst[x] = src[std::ptrdiff_t(x) * stride];
    return;
  }
  for (index_t x = 0; x < len; ++x) dst[x] = src[std::ptrdiff_t(x) * stride];
}

template <typename T>
void PartialTranspose(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool transpose_b, T* out,
                      index_t out_cols) {
  const index_t n = dim_a * dim_b;
  ParallelFor<> pf;
  if (!transpose_b) {
    // Block (i, j) of the result is block (j, i) of rho: runs of dim_b copied row by row.
    pf.Run(n * n, n, 1, [&](index_t r0, index_t r1) {
      for (index_t r = r0; r < r1; ++r) {
        const index_t i = r / dim_b, k = r % dim_b;
        T* row = out + r * out_cols;
        for (index_t j = 0; j < dim_a; ++j)
          CopyRun(&rho(j * dim_b + k, i * dim_b), rho.col_stride, dim_b, row + j * dim_b);
      }
    });
    return;
  }
  // Block (i, j) of the result is block (i, j) of rho transposed, tile by tile: each result row
  // of a tile is written in order from one column of the source tile.
  const index_t tiles = (dim_b + kTile - 1) / kTile;
  pf.Run(n * n, dim_a * tiles, 1, [&](index_t u0, index_t u1) {
    for (index_t u = u0; u < u1; ++u) {
      const index_t i = u / tiles, k0 = (u % tiles) * kTile, k1 = std::min(dim_b, k0 + kTile);
      for (index_t j = 0; j < dim_a; ++j)
        for (index_t l0 = 0; l0 < dim_b; l0 += kTile) {
          const index_t len = std::min(dim_b, l0 + kTile) - l0;
          for (index_t k = k0; k < k1; ++k)
            CopyRun(&rho(i * dim_b + l0, j * dim_b + k), rho.row_stride, len,
                    out + (i * dim_b + k) * out_cols + j * dim_b + l0);
        }
    }
  });
}

TraceIndex TraceIndex::Bipartite(index_t dim_a, index_t dim_b, bool keep_b) {
  const Factor a{dim_a, dim_b}, b{dim_b, 1};
  return keep_b ? TraceIndex{{b}, {a}} : TraceIndex{{a}, {b}};
}

TraceIndex TraceIndex::Qubits(const std::vector<unsigned>& kept, const std::vector<unsigned>& traced) {
  index_t seen = 0;
  auto bit = [&](unsigned q) {
    if (q >= 64) throw std::invalid_argument("qubit past the 64-bit index");
    const index_t b = index_t{1} << q;
    if (seen & b) throw std::invalid_argument("a qubit listed twice in a partial trace");
    seen |= b;
    return Factor{2, b};
  };
  TraceIndex out;
  for (unsigned q : kept) out.kept.push_back(bit(q));
  std::vector<unsigned> sorted = traced;
  std::sort(sorted.rbegin(), sorted.rend());  // the lowest qubit counts fastest
  for (unsigned q : sorted) out.traced.push_back(bit(q));
  return out;
}

TraceIndex TraceIndex::Qubits(unsigned num_qubits, const std::vector<unsigned>& kept) {
  std::vector<unsigned> traced;
  for (unsigned q = 0; q < num_qubits; ++q)
    if (std::find(kept.begin(), kept.end(), q) == kept.end()) traced.push_back(q);
  for (unsigned q : kept)
    if (q >= num_qubits) throw std::invalid_argument("kept qubit outside the register");
  return Qubits(kept, traced);
}

namespace {

using Factors = std::vector<TraceIndex::Factor>;

index_t StatesOf(const Factors& factors) {
  index_t n = 1;
  for (const auto& f : factors) n *= f.dim;
  return n;
}

// Neighbours that count as one (the more significant one's place is the whole
// span of the next) become one factor: same states, same order, longer runs.
Factors Merged(const Factors& factors) {
  Factors out;
  for (const auto& f : factors) {
    if (f.dim == 1) continue;
    if (!out.empty() && out.back().place == f.place * f.dim) out.back() = {out.back().dim * f.dim, f.place};
    else out.push_back(f);
  }
  return out;
}

// The offset of every state of `factors`, in counting order.
std::vector<index_t> Offsets(const Factors& factors) {
  std::vector<index_t> out{0};
  for (const auto& f : factors) {
    std::vector<index_t> next;
    next.reserve(out.size() * f.dim);
    for (index_t base : out)
      for (index_t v = 0; v < f.dim; ++v) next.push_back(base + v * f.place);
    out.swap(next);
  }
  return out;
}

// The traced states in counting order, as runs along the fastest factor: the
// caller walks `run` states `place` apart from each offset the counter gives.
class TracedRuns {
 public:
  explicit TracedRuns(const Factors& traced) : outer_(traced) {
    if (!outer_.empty()) {
      run_ = outer_.back().dim;
      place_ = outer_.back().place;
      outer_.pop_back();
    }
    digits_.assign(outer_.size(), 0);
  }
  index_t run() const { return run_; }
  index_t place() const { return place_; }
  index_t offset() const { return offset_; }
  void Reset() {
    std::fill(digits_.begin(), digits_.end(), index_t{0});
    offset_ = 0;
  }
  // To the next run; false after the last.
  bool Next() {
    for (std::size_t k = outer_.size(); k-- > 0;) {
      if (++digits_[k] < outer_[k].dim) {
        offset_ += outer_[k].place;
        return true;
      }
      offset_ -= (outer_[k].dim - 1) * outer_[k].place;
      digits_[k] = 0;
    }
    return false;
  }

 private:
  Factors outer_;
  std::vector<index_t> digits_;
  index_t run_ = 1, place_ = 0, offset_ = 0;
};

// The loop order for a trace: when the traced factors count faster than the
// kept ones, each entry sums a strided diagonal; otherwise each result row
// gathers along rows of the input.
struct TracePlan {
  Factors kept, traced;
  std::vector<index_t> kept_offsets;
  bool diagonal;
  index_t kept_size, traced_size;

  explicit TracePlan(const TraceIndex& index)
      : kept(Merged(index.kept)),
        traced(Merged(index.traced)),
        kept_offsets(Offsets(kept)),
        diagonal(!traced.empty() && (kept.empty() || traced.back().place < kept.back().place)),
        kept_size(StatesOf(kept)),
        traced_size(StatesOf(traced)) {}
};

}  // namespace

index_t TraceIndex::kept_size() const { return StatesOf(kept); }
index_t TraceIndex::traced_size() const { return StatesOf(traced); }
index_t TraceIndex::max_index() const {
  index_t m = 0;
  for (const auto* side : {&kept, &traced})
    for (const auto& f : *side) m += (f.dim - 1) * f.place;
  return m;
}

template <typename T>
void PartialTrace(StridedMatrix<T> rho, const TraceIndex& index, C* out) {
  const TracePlan plan(index);
  const index_t dk = plan.kept_size;
  const std::ptrdiff_t rs = rho.row_stride, cs = rho.col_stride;
  const index_t* ko = plan.kept_offsets.data();
  ParallelFor<> pf;
  if (plan.diagonal) {
    pf.Run(dk * dk * plan.traced_size, dk, 1, [&](index_t i0, index_t i1) {
      TracedRuns runs(plan.traced);
      const std::ptrdiff_t step = std::ptrdiff_t(runs.place()) * (rs + cs);
      const index_t run = runs.run();
      for (index_t i = i0; i < i1; ++i)
        for (index_t j = 0; j < dk; ++j) {
          const T* corner = &rho(ko[i], ko[j]);
          C sum(0.0, 0.0);
          runs.Reset();
          do {
            const T* diagonal = corner + std::ptrdiff_t(runs.offset()) * (rs + cs);
            for (index_t v = 0; v < run; ++v) sum += ToComplex(diagonal[std::ptrdiff_t(v) * step]);
          } while (runs.Next());
          out[i * dk + j] = sum;
        }
    });
    return;
  }
  // One kept factor left after merging: its columns are evenly spaced.
  const bool even = plan.kept.size() == 1;
  const std::ptrdiff_t column_step = even ? std::ptrdiff_t(plan.kept[0].place) * cs : 0;
  pf.Run(dk * dk * plan.traced_size, dk, 1, [&](index_t i0, index_t i1) {
    TracedRuns runs(plan.traced);
    const index_t run = runs.run(), place = runs.place();
    for (index_t i = i0; i < i1; ++i) {
      C* row = out + i * dk;
      std::fill(row, row + dk, C(0.0, 0.0));
      runs.Reset();
      do {
        for (index_t v = 0; v < run; ++v) {
          const index_t e = runs.offset() + v * place;
          const T* source = &rho(ko[i] + e, e);
          if (even)
            for (index_t j = 0; j < dk; ++j) row[j] += ToComplex(source[std::ptrdiff_t(j) * column_step]);
          else
            for (index_t j = 0; j < dk; ++j) row[j] += ToComplex(source[std::ptrdiff_t(ko[j]) * cs]);
        }
      } while (runs.Next());
    }
  });
}

void PartialTrace(const C* psi, const TraceIndex& index, C* out) {
  const TracePlan plan(index);
  const index_t dk = plan.kept_size;
  const index_t* ko = plan.kept_offsets.data();
  if (plan.traced.empty() || (plan.traced.size() == 1 && plan.traced[0].place == 1)) {
    // one contiguous run of traced states (one state when nothing is traced) from each kept
    // offset: <row_i|row_j> is entry (i, j) conjugated
    std::vector<const C*> rows(dk);
    for (index_t i = 0; i < dk; ++i) rows[i] = psi + ko[i];
    SelfOverlapMatrix(rows.data(), dk, plan.traced_size, out);
    for (index_t i = 0; i < dk * dk; ++i) out[i] = std::conj(out[i]);
    return;
  }
  const double* raw = reinterpret_cast<const double*>(psi);
  ParallelFor<> pf;
  pf.Run(dk * dk * plan.traced_size, dk, 1, [&](index_t i0, index_t i1) {
    TracedRuns runs(plan.traced);
    const index_t run = runs.run(), place = runs.place();
    for (index_t i = i0; i < i1; ++i)
      for (index_t j = i; j < dk; ++j) {  // the upper triangle; the lower one is its conjugate
        // psi[a] conj(psi[b]) along each run, as (re, im)
        double re = 0.0, im = 0.0;
        runs.Reset();
        do {
          const double* a = raw + 2 * (ko[i] + runs.offset());
          const double* b = raw + 2 * (ko[j] + runs.offset());
          for (index_t v = 0; v < run; ++v) {
            const index_t at = 2 * v * place;
            re += a[at] * b[at] + a[at + 1] * b[at + 1];
            im += a[at + 1] * b[at] - a[at] * b[at + 1];
          }
        } while (runs.Next());
        out[i * dk + j] = C(re, im);
        out[j * dk + i] = C(re, -im);
      }
  });
}

template <typename T>
void Realign(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, C* out) {
  const index_t cols = dim_b * dim_b;
  ParallelFor<> pf;
  pf.Run(dim_a * dim_a * cols, dim_a * dim_a, 1, [&](index_t r0, index_t r1) {
    for (index_t r = r0; r < r1; ++r) {
      const index_t i = r / dim_a, j = r % dim_a;
      C* row = out + r * cols;
      for (index_t k = 0; k < dim_b; ++k) {
        const T* src = &rho(i * dim_b + k, j * dim_b);
        for (index_t l = 0; l < dim_b; ++l) row[k * dim_b + l] = ToComplex(src[std::ptrdiff_t(l) * rho.col_stride]);
      }
    }
  });
}

#define ENGINE_PARTIAL(T)                                                                          \
  template void PartialTranspose(StridedMatrix<T>, index_t, index_t, bool, T*, index_t);           \
  template void PartialTrace(StridedMatrix<T>, const TraceIndex&, C*);                             \
  template void Realign(StridedMatrix<T>, index_t, index_t, C*);
ENGINE_PARTIAL(double)
ENGINE_PARTIAL(C)
ENGINE_PARTIAL(std::int64_t)
#undef ENGINE_PARTIAL

}  // namespace engine
