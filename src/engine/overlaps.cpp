#include "engine/overlaps.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/parallel.h"

namespace engine {
namespace {

using C = std::complex<double>;

// Items of k summed into one partial per entry before it joins the entry's total: a panel of a
// block's rows stays in L2 while the block is worked.
constexpr index_t kPanel = 512;
// Rows on each side of a block of entries, the unit of work a thread claims.
constexpr index_t kBlock = 32;

using GramPolicy = ParallelFor<(index_t{1} << 16)>;

index_t RoundUp(index_t v, index_t m) { return (v + m - 1) / m * m; }

// One panel of rows in split form (real and imaginary parts apart, so the products vectorise),
// zero padded to a multiple of four items and to an even number of rows.
class SplitPanel {
 public:
  SplitPanel(index_t rows, index_t width)
      : width_(width), re_(RoundUp(rows, 2) * width, 0.0), im_(RoundUp(rows, 2) * width, 0.0) {}

  void Fill(const GramPolicy& pf, const C* const* rows, index_t count, index_t k0, index_t len) {
    pf.Run(count * len, count, 1, [&](index_t r0, index_t r1) {
      for (index_t r = r0; r < r1; ++r) {
        const C* src = rows[r] + k0;
        double* re = &re_[r * width_];
        double* im = &im_[r * width_];
        for (index_t x = 0; x < len; ++x) {
          re[x] = src[x].real();
          im[x] = src[x].imag();
        }
        std::fill(re + len, re + width_, 0.0);
        std::fill(im + len, im + width_, 0.0);
      }
    });
  }

  const double* re(index_t r) const { return &re_[r * width_]; }
  const double* im(index_t r) const { return &im_[r * width_]; }

 private:
  index_t width_;
  std::vector<double> re_, im_;
};

// The overlaps of rows a0, a1 with rows b0, b1 over `width` items (a multiple of 4), four lanes
// per entry folded in a fixed order; sums[0..8) gets (re, im) of (0,0), (0,1), (1,0), (1,1).
ENGINE_HOT void Tile(const double* ar0, const double* ai0, const double* ar1, const double* ai1, const double* br0,
                     const double* bi0, const double* br1, const double* bi1, index_t width, double* sums) {
  double r00[4] = {0, 0, 0, 0}, i00[4] = {0, 0, 0, 0}, r01[4] = {0, 0, 0, 0}, i01[4] = {0, 0, 0, 0};
  double r10[4] = {0, 0, 0, 0}, i10[4] = {0, 0, 0, 0}, r11[4] = {0, 0, 0, 0}, i11[4] = {0, 0, 0, 0};
  for (index_t k = 0; k < width; k += 4)
    for (unsigned l = 0; l < 4; ++l) {
      const double a0r = ar0[k + l], a0i = ai0[k + l], a1r = ar1[k + l], a1i = ai1[k + l];
      const double b0r = br0[k + l], b0i = bi0[k + l], b1r = br1[k + l], b1i = bi1[k + l];
      r00[l] += a0r * b0r + a0i * b0i;
      i00[l] += a0r * b0i - a0i * b0r;
      r01[l] += a0r * b1r + a0i * b1i;
      i01[l] += a0r * b1i - a0i * b1r;
      r10[l] += a1r * b0r + a1i * b0i;
      i10[l] += a1r * b0i - a1i * b0r;
      r11[l] += a1r * b1r + a1i * b1i;
      i11[l] += a1r * b1i - a1i * b1r;
    }
  auto fold = [](const double* v) { return (v[0] + v[1]) + (v[2] + v[3]); };
  sums[0] = fold(r00), sums[1] = fold(i00), sums[2] = fold(r01), sums[3] = fold(i01);
  sums[4] = fold(r10), sums[5] = fold(i10), sums[6] = fold(r11), sums[7] = fold(i11);
}

void Overlaps(const C* const* a, index_t rows_a, const C* const* b, index_t rows_b, index_t length, bool self,
              C* out) {
  std::fill(out, out + rows_a * rows_b, C(0.0, 0.0));
  if (rows_a == 0 || rows_b == 0 || length == 0) return;
  const index_t width = std::min(kPanel, RoundUp(length, 4));
  SplitPanel panel_a(rows_a, width);
  SplitPanel panel_b(self ? 0 : rows_b, width);
  const SplitPanel& cols = self ? panel_a : panel_b;

  // Blocks of entries; against itself only those on or above the diagonal.
  const index_t blocks_a = (rows_a + kBlock - 1) / kBlock, blocks_b = (rows_b + kBlock - 1) / kBlock;
  std::vector<std::pair<index_t, index_t>> blocks;
  for (index_t p = 0; p < blocks_a; ++p)
    for (index_t q = self ? p : 0; q < blocks_b; ++q) blocks.emplace_back(p, q);

  GramPolicy pf;
  for (index_t k0 = 0; k0 < length; k0 += width) {
    const index_t len = std::min(width, length - k0);
    panel_a.Fill(pf, a, rows_a, k0, len);
    if (!self) panel_b.Fill(pf, b, rows_b, k0, len);
    const index_t w = RoundUp(len, 4);
    pf.Run(rows_a * rows_b * len, blocks.size(), 1, [&](index_t begin, index_t end) {
      double sums[8];
      for (index_t n = begin; n < end; ++n) {
        const auto [p, q] = blocks[n];
        const index_t i_end = std::min(rows_a, (p + 1) * kBlock), j_end = std::min(rows_b, (q + 1) * kBlock);
        for (index_t i = p * kBlock; i < i_end; i += 2)
          for (index_t j = (self && p == q) ? i : q * kBlock; j < j_end; j += 2) {
            Tile(panel_a.re(i), panel_a.im(i), panel_a.re(i + 1), panel_a.im(i + 1), cols.re(j), cols.im(j),
                 cols.re(j + 1), cols.im(j + 1), w, sums);
            for (index_t di = 0; di < 2 && i + di < rows_a; ++di)
              for (index_t dj = 0; dj < 2 && j + dj < rows_b; ++dj)
                out[(i + di) * rows_b + j + dj] += C(sums[4 * di + 2 * dj], sums[4 * di + 2 * dj + 1]);
          }
      }
    });
  }
  if (!self) return;
  // <a|a> is real; a contracted multiply-add leaves rounding in its imaginary part
  for (index_t i = 0; i < rows_a; ++i) {
    out[i * rows_a + i].imag(0.0);
    for (index_t j = 0; j < i; ++j) out[i * rows_a + j] = std::conj(out[j * rows_a + i]);
  }
}

}  // namespace

void OverlapMatrix(const C* const* a, index_t rows_a, const C* const* b, index_t rows_b, index_t length, C* out) {
  Overlaps(a, rows_a, b, rows_b, length, false, out);
}

void SelfOverlapMatrix(const C* const* a, index_t rows, index_t length, C* out) {
  Overlaps(a, rows, a, rows, length, true, out);
}

}  // namespace engine
