// Element-wise optimiser steps over float64 vectors: Adam with bias correction, momentum and plain
// gradient descent. Each step does the operations of the matching numpy expression in the same
// order, element by element and without fused multiply-adds, so its results are numpy's bit for
// bit; long vectors are split over the shared pool (element-wise, so any split gives the same).
#pragma once

#include "engine/types.h"

namespace shared {

using engine::index_t;

struct AdamCoefficients {
  double beta1, beta2, epsilon, rate;
};

// m = beta1 m0 + (1 - beta1) g;  v = beta2 v0 + (1 - beta2) g g;
// out = p - rate (m / correction1) / (sqrt(v / correction2) + epsilon).
// Null m0 and v0 are zero moments (a first step); m0 == m and v0 == v update the moments in place.
void AdamStep(const AdamCoefficients& c, double correction1, double correction2, const double* p, const double* g,
              const double* m0, const double* v0, double* m, double* v, double* out, index_t n);

// velocity = keep velocity0 + take g;  out = p - rate velocity. A null velocity0 is zero; it may be
// the velocity itself (an update in place).
void MomentumStep(double keep, double take, double rate, const double* p, const double* g, const double* velocity0,
                  double* velocity, double* out, index_t n);

// out = p - rate g.
void DescentStep(double rate, const double* p, const double* g, double* out, index_t n);

}  // namespace shared
