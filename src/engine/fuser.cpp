#include "engine/fuser.h"

#include <bit>

#include "engine/kernels.h"

namespace engine {
namespace {

struct Block {
  index_t mask = 0;
  bool wide = false;          // a gate past the width limit, never merged
  std::vector<unsigned> ops;  // in a valid execution order
};

// The block's product as one action: its ops are applied, remapped to the
// block's local qubits, to the rows of an identity (a 2k-qubit buffer whose
// high half indexes rows), with the same kernels that run states.
GateAction BlockAction(const Block& b, const OpList& ops) {
  if (b.ops.size() == 1) return ops[b.ops[0]].Action();
  const unsigned k = std::popcount(b.mask);
  std::array<unsigned, 64> local{};
  QubitList targets;
  for (unsigned q = 0, j = 0; q < 64; ++q)
    if ((b.mask >> q) & 1) {
      local[q] = j++;
      targets.push_back(q);
    }
  const unsigned dim = 1u << k;
  GateAction fused;
  fused.targets = targets;
  fused.data.assign(std::size_t(dim) * dim, 0.0);
  for (unsigned i = 0; i < dim; ++i) fused.data[std::size_t(i) * dim + i] = 1.0;
  double* buf = reinterpret_cast<double*>(fused.data.data());
  for (unsigned i : b.ops) {
    GateAction a = ops[i].Action();
    QubitList t, c;
    for (unsigned q : a.targets) t.push_back(local[q] + k);
    for (unsigned q : a.controls) c.push_back(local[q] + k);
    a.targets = t;
    a.controls = c;
    ApplyAction(SequentialFor{}, a, buf, 2 * k);
  }
  Specialise(fused);
  return fused;
}

index_t OpMask(const Op& op) { return op.qubits.mask() | op.controls.mask(); }

}  // namespace

unsigned DefaultFusionWidth(unsigned num_qubits) {
  if (num_qubits >= 16) return 4;
  if (num_qubits >= 8) return 3;
  return 0;
}

std::vector<GateAction> Unfused(const OpList& ops) {
  std::vector<GateAction> out;
  out.reserve(ops.size());
  for (const Op& op : ops) out.push_back(op.Action());
  return out;
}

std::vector<GateAction> Fuse(const OpList& ops, unsigned num_qubits, FusionOptions options) {
  const unsigned limit = std::min(options.max_qubits ? options.max_qubits : DefaultFusionWidth(num_qubits),
                                  kMaxGateQubits);
  if (limit == 0) return Unfused(ops);
  std::vector<Block> blocks;
  std::array<int, 64> last{};  // latest block touching each qubit
  last.fill(-1);

  // Invariant: the block list, in order, is a valid execution order. A gate
  // joins the latest block touching any of its qubits (all later blocks are
  // disjoint from it, so it commutes back there) when the union stays small.
  for (unsigned i = 0; i < ops.size(); ++i) {
    index_t m = OpMask(ops[i]);
    int p = -1;
    for (index_t r = m; r; r &= r - 1) p = std::max(p, last[std::countr_zero(r)]);
    bool wide = unsigned(std::popcount(m)) > limit;
    if (!wide && p >= 0 && !blocks[p].wide && unsigned(std::popcount(blocks[p].mask | m)) <= limit) {
      blocks[p].mask |= m;
      blocks[p].ops.push_back(i);
    } else {
      p = int(blocks.size());
      blocks.push_back(Block{m, wide, {i}});
    }
    for (index_t r = m; r; r &= r - 1) last[std::countr_zero(r)] = p;
  }

  // A block may move forward into the next block that overlaps it: every
  // block in between is disjoint from it. This folds the leading one-qubit
  // runs into the entangling blocks that follow them.
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].wide || blocks[b].ops.empty()) continue;
    for (std::size_t n = b + 1; n < blocks.size(); ++n) {
      if (blocks[n].ops.empty() || !(blocks[n].mask & blocks[b].mask)) continue;
      if (!blocks[n].wide && unsigned(std::popcount(blocks[n].mask | blocks[b].mask)) <= limit) {
        blocks[b].ops.insert(blocks[b].ops.end(), blocks[n].ops.begin(), blocks[n].ops.end());
        blocks[n].ops = std::move(blocks[b].ops);
        blocks[n].mask |= blocks[b].mask;
        blocks[b].ops.clear();
      }
      break;
    }
  }

  std::vector<GateAction> out;
  out.reserve(blocks.size());
  for (const Block& b : blocks)
    if (!b.ops.empty()) out.push_back(BlockAction(b, ops));
  return out;
}

}  // namespace engine
