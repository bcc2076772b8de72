// Gate fusion: runs of gates that together touch at most `max_qubits` qubits
// become one matrix, so the state is swept once per block instead of once
// per gate.
#pragma once

#include <vector>

#include "engine/circuit.h"

namespace engine {

struct FusionOptions {
  // Widest fused block; 0 picks by state size (see DefaultFusionWidth),
  // 1 fuses only runs on a single qubit.
  unsigned max_qubits = 0;
};

// The block width worth fusing to for a state of `num_qubits` qubits, 0 for
// none: on a few hundred amplitudes building the block matrices costs more
// than the passes they save; small states are compute-bound and gain little
// from wide blocks; large ones are bound by memory traffic and gain from
// every pass saved.
unsigned DefaultFusionWidth(unsigned num_qubits);

// One kernel action per operation, in order, without fusion.
std::vector<GateAction> Unfused(const OpList& ops);

// Fuses `ops` (on `num_qubits` qubits) into kernel actions in an order
// equivalent to the original one. A block holding one gate keeps that gate's
// own specialised action; a fused block is dense, or diagonal/permutation
// when its product has that shape. Gates wider than the limit pass alone.
std::vector<GateAction> Fuse(const OpList& ops, unsigned num_qubits, FusionOptions options = {});

inline std::vector<GateAction> Fuse(const Circuit& c, FusionOptions options = {}) {
  return Fuse(c.ops(), c.num_qubits(), options);
}

}  // namespace engine
