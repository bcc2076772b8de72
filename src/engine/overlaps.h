// Matrices of inner products of complex vectors: the overlaps of many states
// at once (a kernel's Gram matrix) and the reduced state of a pure state.
//
// out[i * rows_b + j] = <a_i|b_j> = sum_k conj(a_i[k]) b_j[k]. Rows are given
// by pointer, each `length` items long, so states held apart need no copy.
// Each entry is summed over k in a fixed blocking, so results never depend on
// the thread count or on where an entry falls in the matrix.
#pragma once

#include <complex>

#include "engine/types.h"

namespace engine {

void OverlapMatrix(const std::complex<double>* const* a, index_t rows_a, const std::complex<double>* const* b,
                   index_t rows_b, index_t length, std::complex<double>* out);

// The rows against themselves (rows x rows): the upper triangle is summed and
// the lower one filled with its conjugate, so the result is exactly Hermitian.
void SelfOverlapMatrix(const std::complex<double>* const* a, index_t rows, index_t length,
                       std::complex<double>* out);

}  // namespace engine
