#include "engine/expectation.h"

#include <algorithm>
#include <string>

namespace engine {
namespace {

// `seen` tracks named qubits, identities included, to refuse repeats.
void SetPauli(PauliTerm& t, index_t& seen, unsigned q, char p) {
  if (q >= 63) throw std::invalid_argument("Pauli qubit out of range");
  index_t bit = index_t{1} << q;
  if (seen & bit) throw std::invalid_argument("a Pauli term names qubit " + std::to_string(q) + " twice");
  seen |= bit;
  switch (p) {
    case 'I': break;
    case 'X': t.x_mask |= bit; break;
    case 'Y': t.x_mask |= bit; t.z_mask |= bit; break;
    case 'Z': t.z_mask |= bit; break;
    default: throw std::invalid_argument(std::string("unknown Pauli '") + p + "'");
  }
}

}  // namespace

PauliTerm PauliTerm::FromString(std::string_view paulis, double coeff) {
  PauliTerm t;
  t.coeff = coeff;
  index_t seen = 0;
  for (unsigned q = 0; q < paulis.size(); ++q) SetPauli(t, seen, q, paulis[q]);
  return t;
}

PauliTerm PauliTerm::FromPairs(const std::vector<std::pair<unsigned, char>>& ops, double coeff) {
  PauliTerm t;
  t.coeff = coeff;
  index_t seen = 0;
  for (const auto& [q, p] : ops) SetPauli(t, seen, q, p);
  return t;
}

namespace detail {

std::vector<PauliGroup> GroupByX(const PauliSum& sum) {
  std::vector<PauliGroup> groups;
  for (const PauliTerm& t : sum) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PauliGroup& g) { return g.x_mask == t.x_mask; });
    if (it == groups.end()) groups.push_back(PauliGroup{t.x_mask, {t}});
    else it->terms.push_back(t);
  }
  return groups;
}

}  // namespace detail
}  // namespace engine
