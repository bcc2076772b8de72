/*
 * Planning takes two passes: the first reorders actions by holding wide ones back, the second cuts
 * the order into sweeps. The plan points into `actions`, which must outlive it unchanged.
 */
#include "engine/simulator.h"

namespace engine {

SweepPlan PlanSweeps(const std::vector<GateAction>& actions, unsigned num_qubits) {
  SweepPlan plan;
  if (num_qubits < kCacheBlockMinQubits) {
    for (const GateAction& a : actions) plan.order.push_back(&a);
    for (std::size_t i = 0; i < actions.size(); ++i) plan.sweeps.push_back({i, i + 1, false});
    return plan;
  }
  const index_t high = ~((index_t{1} << kCacheBlockQubits) - 1);
  std::vector<const GateAction*> pending;
  index_t pending_mask = 0;
  for (const GateAction& a : actions) {
    if (a.mask() & high) {
      pending.push_back(&a);
      pending_mask |= a.mask();
      continue;
    }
    // Disjoint actions commute; a shared qubit forces the pending ones out first. With W on {3,
    // 20}, A on {5}, B on {3}, the order becomes A, W, B.
    if (a.mask() & pending_mask) {
      plan.order.insert(plan.order.end(), pending.begin(), pending.end());
      pending.clear();
      pending_mask = 0;
    }
    plan.order.push_back(&a);
  }
  plan.order.insert(plan.order.end(), pending.begin(), pending.end());

  for (std::size_t i = 0; i < plan.order.size();) {
    std::size_t j = i;
    while (j < plan.order.size() && !(plan.order[j]->mask() & high)) ++j;
    // A wide action (j == i) or a lone narrow one gets its own unchunked sweep.
    if (j - i >= 2) {
      plan.sweeps.push_back({i, j, true});
      i = j;
    } else {
      plan.sweeps.push_back({i, i + 1, false});
      ++i;
    }
  }
  return plan;
}

}  // namespace engine
