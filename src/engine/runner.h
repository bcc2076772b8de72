// The state of a lowered circuit, run the one way every caller runs it: double
// precision, on the shared thread pool and fused by default. Callers release
// the GIL around these.
#pragma once

#include "engine/buffer.h"
#include "engine/circuit.h"

namespace engine {

// How a run is carried out.
//   kPooled      the shared thread pool, gates fused (to DefaultFusionWidth).
//   kSequential  the calling thread, gate by gate: for a few-qubit circuit run
//                many times over a split of the caller's own (one sample per
//                pool thread), where fusion plans and the pool cost more than
//                the gates.
enum class RunMode { kPooled, kSequential };

// The state of `circuit` from |0...0>, in a new engine-owned buffer.
StateVector<double> FinalState(const Circuit& circuit, RunMode mode = RunMode::kPooled);

// The same, written into `state` (say a view of a host array) of the
// circuit's width; whatever it held is overwritten.
void FinalState(const Circuit& circuit, StateVector<double>& state, RunMode mode = RunMode::kPooled);

// `circuit` run on `state` as it stands: an initial state the caller prepared.
void RunCircuit(const Circuit& circuit, StateVector<double>& state, RunMode mode = RunMode::kPooled);

}  // namespace engine
