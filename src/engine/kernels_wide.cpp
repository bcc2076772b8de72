// The dense kernels' 512-bit loops, for CPUs with AVX-512 (x86-64-v4); the
// plan picks them at run time (kernels.cpp), so nothing here runs elsewhere.
#include "engine/kernels.h"

#ifdef ENGINE_WIDE_LOOPS
#define ENGINE_LOOP __attribute__((target("arch=x86-64-v4")))
#include "engine/kernel_loops.h"

namespace engine {
namespace kernels {

template <typename FP>
void ApplyWide(const KernelPlan<FP>& p, FP* v, index_t i0, index_t i1) {
  VectorDenseK<64 / sizeof(FP)>(p, v, i0, i1);
}

template void ApplyWide(const KernelPlan<double>&, double*, index_t, index_t);
template void ApplyWide(const KernelPlan<float>&, float*, index_t, index_t);

}  // namespace kernels
}  // namespace engine
#endif
