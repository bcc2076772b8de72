// The quantum Fisher information of a pure state, from the state and its
// derivatives with respect to each parameter. Callers release the GIL.
#pragma once

#include <vector>

#include "engine/buffer.h"

namespace engine {

// F_ij = 4 Re(<d_i|d_j> - <d_i|psi><psi|d_j>) for d_i = d|psi>/d theta_i,
// written row-major into out[0 .. n*n) with n = derivatives.size(); F is
// symmetric, each pair computed once. Every state has psi's width.
void FisherInformation(const StateVector<double>& psi, const std::vector<StateVector<double>>& derivatives,
                       double* out);

}  // namespace engine
