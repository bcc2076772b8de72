/*
 * Performs the parameter updates of three optimizers, Adam, momentum and plain gradient descent,
 * over arrays of doubles split among threads. Adam chooses once per range between a first-step
 * form, which reads no earlier moments, and the general one, then takes the widest vector loop
 * available and leaves the remainder to the scalar loop. Every element depends only on its own
 * index, so the way a range is split does not change which values are combined. Within an element,
 * inputs are loaded before the output that may replace them, so an output array may be exactly its
 * matching input.
 */
#include "shared/steps.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only where the compiler offers per-function targets and __builtin_cpu_supports; elsewhere
// the name is undefined, which #if reads as 0.
#define ENGINE_STEPS_AVX2 1
#endif

#include "engine/parallel.h"

namespace shared {
namespace {

using engine::ParallelFor;

// Memory-bound passes: threads pay off once a vector spans several pages per thread.
using Policy = ParallelFor<(index_t{1} << 16)>;
constexpr index_t kGrain = 1024;

// One element at a time: the reference form, and the tail of the paired loops.
template <bool kFirst>
inline void adam_scalar(const AdamCoefficients& in, double correction1, double correction2, const double* p,
                        const double* g, const double* m0, const double* v0, double* m, double* v, double* out,
                        index_t begin, index_t end) {
  const double keep1 = in.beta1, take1 = 1.0 - in.beta1, keep2 = in.beta2, take2 = 1.0 - in.beta2;
  for (index_t i = begin; i < end; ++i) {
    // On a first step m0 and v0 are never dereferenced. The zero term is still added, so a
    // gradient of -0.0 gives the +0.0 that a stored zero moment would give.
    double mi = keep1 * (kFirst ? 0.0 : m0[i]) + take1 * g[i];
    double vi = keep2 * (kFirst ? 0.0 : v0[i]) + take2 * (g[i] * g[i]);
    m[i] = mi;
    v[i] = vi;
    // The corrections are divisors, so the caller must pass nonzero ones. With beta1 0.9, beta2
    // 0.999, g = 2, corrections 0.1 and 0.001 and no earlier moments, mi is 0.2 and vi 0.004; the
    // corrected values are 2 and 4, and the step is rate * 2 / (2 + epsilon), close to rate.
    out[i] = p[i] - in.rate * (mi / correction1) / (std::sqrt(vi / correction2) + in.epsilon);
  }
}

// Two elements at a time where SSE2 is there (the compiler keeps a scalar sqrt for errno's sake, so
// it does not pair them itself): the same IEEE operations either way.
template <bool kFirst>
void adam_range(const AdamCoefficients& in, double correction1, double correction2, const double* p, const double* g,
                const double* m0, const double* v0, double* m, double* v, double* out, index_t begin, index_t end) {
  const double keep1 = in.beta1, take1 = 1.0 - in.beta1, keep2 = in.beta2, take2 = 1.0 - in.beta2;
  index_t i = begin;
#if defined(__SSE2__)
  const __m128d k1 = _mm_set1_pd(keep1), t1 = _mm_set1_pd(take1), k2 = _mm_set1_pd(keep2), t2 = _mm_set1_pd(take2);
  const __m128d c1 = _mm_set1_pd(correction1), c2 = _mm_set1_pd(correction2);
  const __m128d rate = _mm_set1_pd(in.rate), eps = _mm_set1_pd(in.epsilon);
  // Unaligned loads and stores are needed because a range may begin at any index. The bound admits
  // whole pairs only: for 0 to 7 the loop handles 0 to 5 and leaves 6 to the scalar tail.
  for (; i + 2 <= end; i += 2) {
    __m128d gi = _mm_loadu_pd(g + i);
    __m128d mi = _mm_mul_pd(k1, kFirst ? _mm_setzero_pd() : _mm_loadu_pd(m0 + i));
    mi = _mm_add_pd(mi, _mm_mul_pd(t1, gi));
    __m128d vi = _mm_mul_pd(k2, kFirst ? _mm_setzero_pd() : _mm_loadu_pd(v0 + i));
    vi = _mm_add_pd(vi, _mm_mul_pd(t2, _mm_mul_pd(gi, gi)));
    _mm_storeu_pd(m + i, mi);
    _mm_storeu_pd(v + i, vi);
    // The grouping follows the scalar formula exactly, rate times the corrected mean before the
    // division. Regrouping it here alone would make an element's last bits depend on whether it
    // fell in a pair or in the tail.
    __m128d step = _mm_div_pd(_mm_mul_pd(rate, _mm_div_pd(mi, c1)), _mm_add_pd(_mm_sqrt_pd(_mm_div_pd(vi, c2)), eps));
    _mm_storeu_pd(out + i, _mm_sub_pd(_mm_loadu_pd(p + i), step));
  }
#endif
  adam_scalar<kFirst>(in, correction1, correction2, p, g, m0, v0, m, v, out, i, end);
}

#if ENGINE_STEPS_AVX2
// Four elements at a time where the processor has AVX2. The target leaves out FMA, so no multiply
// and add is fused and every operation rounds as numpy's do.
template <bool kFirst>
__attribute__((target("avx2"))) void adam_range_avx2(const AdamCoefficients& in, double correction1,
                                                     double correction2, const double* p, const double* g,
                                                     const double* m0, const double* v0, double* m, double* v,
                                                     double* out, index_t begin, index_t end) {
  const double keep1 = in.beta1, take1 = 1.0 - in.beta1, keep2 = in.beta2, take2 = 1.0 - in.beta2;
  const __m256d k1 = _mm256_set1_pd(keep1), t1 = _mm256_set1_pd(take1), k2 = _mm256_set1_pd(keep2);
  const __m256d t2 = _mm256_set1_pd(take2), c1 = _mm256_set1_pd(correction1), c2 = _mm256_set1_pd(correction2);
  const __m256d rate = _mm256_set1_pd(in.rate), eps = _mm256_set1_pd(in.epsilon);
  index_t i = begin;
  // Up to three elements remain for the scalar tail: a range from 0 to 7 does 0 to 3 here and 4 to
  // 6 there.
  for (; i + 4 <= end; i += 4) {
    __m256d gi = _mm256_loadu_pd(g + i);
    __m256d mi = _mm256_mul_pd(k1, kFirst ? _mm256_setzero_pd() : _mm256_loadu_pd(m0 + i));
    mi = _mm256_add_pd(mi, _mm256_mul_pd(t1, gi));
    __m256d vi = _mm256_mul_pd(k2, kFirst ? _mm256_setzero_pd() : _mm256_loadu_pd(v0 + i));
    vi = _mm256_add_pd(vi, _mm256_mul_pd(t2, _mm256_mul_pd(gi, gi)));
    _mm256_storeu_pd(m + i, mi);
    _mm256_storeu_pd(v + i, vi);
    // Keep this expression in step with the two-wide and scalar forms, since the same element may
    // be computed by any of them depending on processor and range.
    __m256d step = _mm256_div_pd(_mm256_mul_pd(rate, _mm256_div_pd(mi, c1)),
                                 _mm256_add_pd(_mm256_sqrt_pd(_mm256_div_pd(vi, c2)), eps));
    _mm256_storeu_pd(out + i, _mm256_sub_pd(_mm256_loadu_pd(p + i), step));
  }
  adam_scalar<kFirst>(in, correction1, correction2, p, g, m0, v0, m, v, out, i, end);
}

// Must be true before adam_range_avx2 is called, as its instructions fault on a processor without
// AVX2. The static is initialized once, even when several worker threads arrive here together.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Selects the loop for a whole range, so the processor test costs nothing per element.
template <bool kFirst>
void adam_any(const AdamCoefficients& in, double correction1, double correction2, const double* p, const double* g,
              const double* m0, const double* v0, double* m, double* v, double* out, index_t begin, index_t end) {
#if ENGINE_STEPS_AVX2
  if (has_avx2()) return adam_range_avx2<kFirst>(in, correction1, correction2, p, g, m0, v0, m, v, out, begin, end);
#endif
  adam_range<kFirst>(in, correction1, correction2, p, g, m0, v0, m, v, out, begin, end);
}

}  // namespace

void AdamStep(const AdamCoefficients& c, double correction1, double correction2, const double* p, const double* g,
              const double* m0, const double* v0, double* m, double* v, double* out, index_t n) {
  Policy().Run(n, n, kGrain, [&](index_t begin, index_t end) {
    // A null m0 alone marks the first step, so v0 must be valid whenever m0 is; when m0 is null,
    // v0 is ignored.
    if (m0) adam_any<false>(c, correction1, correction2, p, g, m0, v0, m, v, out, begin, end);
    else adam_any<true>(c, correction1, correction2, p, g, m0, v0, m, v, out, begin, end);
  });
}

void MomentumStep(double keep, double take, double rate, const double* p, const double* g, const double* velocity0,
                  double* velocity, double* out, index_t n) {
  Policy().Run(n, n, kGrain, [&](index_t begin, index_t end) {
    for (index_t i = begin; i < end; ++i) {
      // A null velocity0 counts as all zeros. With keep 0.9, take 1, old velocity 2 and gradient
      // 1, the new velocity is 2.8; at rate 0.1 a parameter of 5 moves to 4.72.
      double vi = keep * (velocity0 ? velocity0[i] : 0.0) + take * g[i];
      velocity[i] = vi;
      out[i] = p[i] - rate * vi;
    }
  });
}

// Keeps no state between steps, so p and out are the only arrays a caller has to carry along, and
// they may be the same one.
void DescentStep(double rate, const double* p, const double* g, double* out, index_t n) {
  Policy().Run(n, n, kGrain, [&](index_t begin, index_t end) {
    for (index_t i = begin; i < end; ++i) out[i] = p[i] - rate * g[i];
  });
}

}  // namespace shared
