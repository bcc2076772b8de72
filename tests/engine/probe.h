// Test-only bindings of the state-vector engine, one test_<header>.cpp per engine header, each with
// one register_<header>; these are the conversions they share. Every engine call runs with the GIL
// released; `threads` picks the policy through engine::WithPolicy: -1 SequentialFor, 0 every thread
// of the pool, k > 0 at most k threads.
#pragma once

// The same casters in every file of the module.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/buffer.h"
#include "engine/channels.h"
#include "engine/circuit.h"
#include "engine/expectation.h"
#include "engine/fuser.h"
#include "engine/gates.h"
#include "engine/parallel.h"

namespace py = pybind11;

using engine::index_t;
using engine::WithPolicy;
using Complex = std::complex<double>;
using CArray = py::array_t<Complex, py::array::c_style>;
using State = engine::StateVector<double>;

inline unsigned QubitsOf(index_t size) {
  if (size == 0 || (size & (size - 1))) throw std::invalid_argument("length must be a power of two");
  return unsigned(std::countr_zero(size));
}

// A view over a numpy array's buffer (no copy); the array must stay alive.
inline State ViewOf(CArray& a) {
  if (!a.writeable()) throw std::invalid_argument("state array must be writeable");
  return State::View(a.mutable_data(), QubitsOf(index_t(a.size())));
}

// Hands an engine-owned buffer to numpy; the capsule frees it.
template <typename FP>
py::array_t<std::complex<FP>> ToNumpy(engine::StateVector<FP>&& s, std::vector<py::ssize_t> shape) {
  std::complex<FP>* p = s.Release();
  py::capsule owner(p, [](void* q) { engine::AlignedFree(q); });
  return py::array_t<std::complex<FP>>(shape, p, owner);
}

inline engine::QubitList ToQubits(const std::vector<unsigned>& qs) {
  engine::QubitList out;
  for (unsigned q : qs) out.push_back(q);
  return out;
}

inline engine::Matrix ToMatrix(const CArray& m) {
  return engine::Matrix(m.data(), m.data() + m.size());
}

inline engine::GateKind KindOf(const std::string& name) {
  auto k = engine::KindFromName(name);
  if (!k) throw std::invalid_argument("unknown gate kind " + name);
  return *k;
}

inline engine::FusionOptions Fusion(int max_fused) {
  engine::FusionOptions o;
  o.max_qubits = unsigned(std::max(max_fused, 0));
  return o;
}

// max_fused < 0 runs gate by gate; 0 fuses to the default width.
template <typename Sim, typename S>
void RunCircuit(const Sim& sim, const engine::Circuit& c, S& s, int max_fused) {
  if (max_fused < 0) sim.RunUnfused(c, s);
  else sim.Run(c, s, Fusion(max_fused));
}

inline engine::PauliSum ToPauliSum(const std::vector<std::pair<double, std::string>>& terms) {
  engine::PauliSum sum;
  for (const auto& [coeff, text] : terms) sum.push_back(engine::PauliTerm::FromString(text, coeff));
  return sum;
}

inline std::vector<engine::Matrix> NamedKraus(const std::string& name, double p) {
  if (name == "depolarizing") return engine::DepolarizingKraus(p);
  if (name == "amplitude_damping") return engine::AmplitudeDampingKraus(p);
  if (name == "phase_damping") return engine::PhaseDampingKraus(p);
  if (name == "bit_flip") return engine::BitFlipKraus(p);
  if (name == "phase_flip") return engine::PhaseFlipKraus(p);
  throw std::invalid_argument("unknown channel " + name);
}
