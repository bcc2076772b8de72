/*
 * Runs a circuit on a state vector, either pooled or on the calling thread; the public entry
 * points differ in who supplies the state and whether it is first reset to zero.
 */
#include "engine/runner.h"

#include "engine/parallel.h"
#include "engine/simulator.h"
#include "engine/statespace.h"

namespace engine {

namespace {

using PooledFor = ParallelFor<>;

void Run(const Circuit& circuit, StateVector<double>& state, RunMode mode, bool from_zero) {
  if (mode == RunMode::kSequential) {
    SequentialFor sf;
    if (from_zero) StateSpace<SequentialFor>(sf).SetZeroState(state);
    // Takes the gates unfused, unlike the pooled path below.
    Simulator<SequentialFor>(sf).RunUnfused(circuit, state);
    return;
  }
  PooledFor pf;
  if (from_zero) StateSpace<PooledFor>(pf).SetZeroState(state);
  Simulator<PooledFor>(pf).Run(circuit, state);
}

}  // namespace

StateVector<double> FinalState(const Circuit& circuit, RunMode mode) {
  StateVector<double> state = StateVector<double>::Create(circuit.num_qubits());
  // The overload resets the new buffer before any gate, so its initial contents don't matter.
  FinalState(circuit, state, mode);
  return state;
}

void FinalState(const Circuit& circuit, StateVector<double>& state, RunMode mode) {
  Run(circuit, state, mode, true);
}

void RunCircuit(const Circuit& circuit, StateVector<double>& state, RunMode mode) {
  Run(circuit, state, mode, false);
}

}  // namespace engine
