// The state of a lowered circuit, run the one way every caller runs it: the
// shared thread pool, double precision, fused by default. Callers release the
// GIL around these.
#pragma once

#include "engine/buffer.h"
#include "engine/circuit.h"

namespace engine {

// The state of `circuit` from |0...0>, in a new engine-owned buffer.
StateVector<double> FinalState(const Circuit& circuit);

// The same, written into `state` (say a view of a host array) of the
// circuit's width; whatever it held is overwritten.
void FinalState(const Circuit& circuit, StateVector<double>& state);

// `circuit` run on `state` as it stands: an initial state the caller prepared.
void RunCircuit(const Circuit& circuit, StateVector<double>& state);

}  // namespace engine
