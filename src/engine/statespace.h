// State-space operations on state vectors: allocation, basis states, norms,
// inner products, probabilities. All reductions use the fixed blocking of
// BlockPartials, so results do not depend on the thread count.
#pragma once

#include <cmath>
#include <vector>

#include "engine/buffer.h"
#include "engine/parallel.h"

namespace engine {
namespace detail {

// Sum of squares of raw[begin, end); eight fixed accumulators let the
// compiler vectorise without reassociating across runs.
template <typename FP>
ENGINE_HOT double SumSquares(const FP* raw, index_t begin, index_t end) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = begin;
  for (; i + 8 <= end; i += 8)
    for (unsigned j = 0; j < 8; ++j) acc[j] += double(raw[i + j]) * double(raw[i + j]);
  for (; i < end; ++i) acc[0] += double(raw[i]) * double(raw[i]);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// <a|b> over amplitudes [begin, end), accumulated as (re, im).
template <typename FP>
ENGINE_HOT void Dot(const FP* a, const FP* b, index_t begin, index_t end, double* out) {
  double re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
  index_t i = begin;
  for (; i + 4 <= end; i += 4)
    for (unsigned j = 0; j < 4; ++j) {
      double ar = a[2 * (i + j)], ai = a[2 * (i + j) + 1];
      double br = b[2 * (i + j)], bi = b[2 * (i + j) + 1];
      re[j] += ar * br + ai * bi;
      im[j] += ar * bi - ai * br;
    }
  for (; i < end; ++i) {
    double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    re[0] += ar * br + ai * bi;
    im[0] += ar * bi - ai * br;
  }
  out[0] += (re[0] + re[1]) + (re[2] + re[3]);
  out[1] += (im[0] + im[1]) + (im[2] + im[3]);
}

// Sum over raw[begin, end) of (a - b)^2: the difference is taken per entry,
// so two nearly equal states give a small result, not a cancellation.
template <typename FP>
ENGINE_HOT double SumSquaredDifferences(const FP* a, const FP* b, index_t begin, index_t end) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = begin;
  for (; i + 8 <= end; i += 8)
    for (unsigned j = 0; j < 8; ++j) {
      double d = double(a[i + j]) - double(b[i + j]);
      acc[j] += d * d;
    }
  for (; i < end; ++i) {
    double d = double(a[i]) - double(b[i]);
    acc[0] += d * d;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace detail

template <typename For, typename FP = double>
class StateSpace {
 public:
  using State = StateVector<FP>;
  using Complex = std::complex<FP>;

  explicit StateSpace(For pf = For()) : for_(pf) {}
  const For& policy() const { return for_; }

  // A new owning state set to |0...0> (a buffer of num_qubits for what `holding` says).
  State Create(unsigned num_qubits, Holding holding = Holding::kState) const {
    State s = State::Create(num_qubits, holding);
    SetZeroState(s);
    return s;
  }

  // Sets every amplitude to zero.
  void SetAllZeros(State& s) const { Fill(s, Complex(0)); }

  // Sets s to |0...0>.
  void SetZeroState(State& s) const { SetBasisState(s, 0); }

  // Sets s to the basis state |index> (little-endian, see bitorder.h).
  void SetBasisState(State& s, index_t index) const {
    if (index >= s.size()) throw std::out_of_range("basis state index out of range");
    SetAllZeros(s);
    s.data()[index] = Complex(1);
  }

  // Copies src into dst (same qubit count).
  void Copy(const State& src, State& dst) const {
    CheckSameSize(src, dst);
    const Complex* a = src.data();
    Complex* b = dst.data();
    for_.Run(src.size(), src.size(), 1, [&](index_t i0, index_t i1) {
      std::copy(a + i0, a + i1, b + i0);
    });
  }

  // Multiplies every amplitude by `factor`.
  void Multiply(State& s, std::complex<double> factor) const {
    FP fr = FP(factor.real()), fi = FP(factor.imag());
    FP* v = s.raw();
    for_.Run(s.size(), s.size(), 1, [&](index_t i0, index_t i1) {
      for (index_t i = i0; i < i1; ++i) {
        FP r = v[2 * i], m = v[2 * i + 1];
        v[2 * i] = r * fr - m * fi;
        v[2 * i + 1] = r * fi + m * fr;
      }
    });
  }

  // y += factor * x (same qubit count).
  void AddScaled(State& y, std::complex<double> factor, const State& x) const {
    CheckSameSize(x, y);
    FP fr = FP(factor.real()), fi = FP(factor.imag());
    FP* v = y.raw();
    const FP* u = x.raw();
    for_.Run(y.size(), y.size(), 1, [&](index_t i0, index_t i1) {
      for (index_t i = i0; i < i1; ++i) {
        FP r = u[2 * i], m = u[2 * i + 1];
        v[2 * i] += r * fr - m * fi;
        v[2 * i + 1] += r * fi + m * fr;
      }
    });
  }

  // dst = src with qubit q renamed n-1-q: reads a state whose amplitude index has qubit 0 as its
  // most significant bit into the engine's order, and back. src and dst are distinct.
  void ReverseQubits(const State& src, State& dst) const {
    CheckSameSize(src, dst);
    const unsigned n = src.num_qubits();
    const Complex* a = src.data();
    Complex* b = dst.data();
    for_.Run(src.size(), src.size(), 1, [&](index_t i0, index_t i1) {
      for (index_t i = i0; i < i1; ++i) {
        index_t r = 0;
        for (unsigned q = 0; q < n; ++q) r |= ((i >> q) & 1) << (n - 1 - q);
        b[r] = a[i];
      }
    });
  }

  // Squared norm <s|s>.
  double Norm2(const State& s) const {
    double out;
    const FP* raw = s.raw();
    BlockedSum(for_, s.size(), 1, [&](index_t b, index_t e, double* acc) {
      acc[0] += detail::SumSquares(raw, 2 * b, 2 * e);
    }, &out);
    return out;
  }

  // Squared norm of the difference <a-b|a-b> (same qubit count).
  double DifferenceNorm2(const State& a, const State& b) const {
    CheckSameSize(a, b);
    double out;
    const FP* pa = a.raw();
    const FP* pb = b.raw();
    BlockedSum(for_, a.size(), 1, [&](index_t i0, index_t i1, double* acc) {
      acc[0] += detail::SumSquaredDifferences(pa, pb, 2 * i0, 2 * i1);
    }, &out);
    return out;
  }

  // Scales s to unit norm; returns the norm it had. A zero state is left as is.
  double Normalize(State& s) const {
    double norm = std::sqrt(Norm2(s));
    if (norm > 0) Multiply(s, 1.0 / norm);
    return norm;
  }

  // <a|b> (a conjugated).
  std::complex<double> InnerProduct(const State& a, const State& b) const {
    CheckSameSize(a, b);
    double out[2];
    const FP* pa = a.raw();
    const FP* pb = b.raw();
    BlockedSum(for_, a.size(), 2, [&](index_t i0, index_t i1, double* acc) {
      detail::Dot(pa, pb, i0, i1, acc);
    }, out);
    return {out[0], out[1]};
  }

  // Writes |s_i|^2 for every i into probs[0 .. 2^n).
  void Probabilities(const State& s, double* probs) const {
    const FP* v = s.raw();
    for_.Run(s.size(), s.size(), 1, [&](index_t i0, index_t i1) {
      for (index_t i = i0; i < i1; ++i)
        probs[i] = double(v[2 * i]) * double(v[2 * i]) + double(v[2 * i + 1]) * double(v[2 * i + 1]);
    });
  }

 private:
  void Fill(State& s, Complex value) const {
    Complex* d = s.data();
    for_.Run(s.size(), s.size(), 1, [&](index_t i0, index_t i1) { std::fill(d + i0, d + i1, value); });
  }
  static void CheckSameSize(const State& a, const State& b) {
    if (a.num_qubits() != b.num_qubits()) throw std::invalid_argument("state vectors differ in qubit count");
  }

  For for_;
};

}  // namespace engine
