#include "engine/runner.h"

#include "engine/parallel.h"
#include "engine/simulator.h"
#include "engine/statespace.h"

namespace engine {

using RunnerFor = ParallelFor<>;

StateVector<double> FinalState(const Circuit& circuit) {
  StateVector<double> state = StateVector<double>::Create(circuit.num_qubits());
  FinalState(circuit, state);
  return state;
}

void FinalState(const Circuit& circuit, StateVector<double>& state) {
  RunnerFor pf;
  StateSpace<RunnerFor>(pf).SetZeroState(state);
  Simulator<RunnerFor>(pf).Run(circuit, state);
}

void RunCircuit(const Circuit& circuit, StateVector<double>& state) { Simulator<RunnerFor>().Run(circuit, state); }

}  // namespace engine
