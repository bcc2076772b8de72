// The native state-vector engine, one concern per header:
//
//   types.h        index type, QubitList, SIMD width, the hot-loop clone macro
//   message.h      Message: the refusals' texts, named templates with a {}
//                  for each value (the engine's sformat)
//   bitorder.h     qubit <-> amplitude index <-> bitstring mapping (read first)
//   parallel.h     SequentialFor, ParallelFor<MinSize>, the thread pool,
//                  deterministic blocked reductions, WithPolicy (a thread
//                  count to a policy)
//   buffer.h       aligned StateVector<FP> (huge pages when large): owning,
//                  view, release/adopt
//   statespace.h   StateSpace<For, FP>: basis states, norms, inner products,
//                  probabilities, scaled sums
//   gates.h        GateKind, gate matrices, GateAction (the kernel form)
//   circuit.h      Op / OpList / Circuit: the lowered operation list
//   refusals.h     the refusals every road that builds or runs a circuit
//                  shares, one text each (a qubit out of range, a non-finite
//                  or symbolic angle, a gate kind without a counterpart)
//   kernels.h      dense, diagonal and permutation kernels (256-bit loops,
//                  and 512-bit ones where the CPU has them); kernel plans;
//                  ApplyAction
//   fuser.h        gate fusion into blocks of at most k qubits
//   simulator.h    Simulator<For, FP>: gates and circuits on state vectors;
//                  PlanSweeps: cache-blocked order of the fused blocks
//   runner.h       FinalState: a circuit's state from |0...0>, the one way
//                  modules run a lowered circuit (pooled and fused, or
//                  sequential gate by gate)
//   unitary.h      UnitaryCalculator<For, FP>: U of a circuit
//   channels.h     Kraus channels and their superoperators
//   density.h      DensitySimulator<For, FP>: U rho U^dagger, channels, readouts
//   partial.h      partial transpose and realignment of a bipartite matrix,
//                  and the partial trace over any factors or qubits (of a
//                  matrix or a pure state), read in place through strides
//   overlaps.h     matrices of inner products of complex vectors (the
//                  overlaps of many states at once)
//   pauli.h        Pauli-string algebra: products, dense matrices of Pauli
//                  sums, the full basis (expansion, synthesis, single
//                  strings) and the parity transform of distributions
//   expectation.h  Pauli strings, Pauli sums, dense observables
//   fisher.h       the quantum Fisher information of a pure state from its
//                  derivative states
//   adjoint.h      adjoint differentiation of a Pauli-sum expectation with
//                  respect to every angle of a circuit
//   shift_rule.h   parameter-shift rules: each gate angle's spectrum, and the
//                  shifts and weights that give its derivative exactly
//   sampler.h      seeded sampling of counts and shots
//   counts.h       counts of sampled rows and outcomes, distinct rows in
//                  ascending order (numpy's unique over rows)
//   stateprep.h    RY, RZ and CNOT gates preparing given amplitudes
//
// Included where used, not here:
//   kernel_loops.h the kernels' inner loops, compiled once per vector width by
//                  kernels.cpp and kernels_wide.cpp
//
// Native code that modules share but that is not simulation (optimiser steps,
// real-vector reductions, the IonQ gate rules) lives in src/shared.
//
// types.h and parallel.h are the runtime's one index type and one thread pool,
// not the simulation's alone: src/shared and the modules' own native loops
// (data's row normalisation, image block means and row gathers, core's
// tunnelling clustering) use them too, so the process never runs two pools.
//
// No header includes Python; callers release the GIL around engine calls. The adapters that read
// host objects (circuit-model circuits lowered into a Circuit) are in engine/host/, mapped by
// engine/host/host.h.
#pragma once

#include "engine/adjoint.h"
#include "engine/bitorder.h"
#include "engine/buffer.h"
#include "engine/channels.h"
#include "engine/circuit.h"
#include "engine/counts.h"
#include "engine/density.h"
#include "engine/expectation.h"
#include "engine/fisher.h"
#include "engine/fuser.h"
#include "engine/gates.h"
#include "engine/kernels.h"
#include "engine/message.h"
#include "engine/overlaps.h"
#include "engine/partial.h"
#include "engine/pauli.h"
#include "engine/parallel.h"
#include "engine/refusals.h"
#include "engine/runner.h"
#include "engine/sampler.h"
#include "engine/shift_rule.h"
#include "engine/simulator.h"
#include "engine/stateprep.h"
#include "engine/statespace.h"
#include "engine/types.h"
#include "engine/unitary.h"
