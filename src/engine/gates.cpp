/*
 * Gates pass from a kind and its angles to the compact action that the kernels apply. One table,
 * checked at compile time, describes each kind, and the arity checks, name lookup and angle
 * reduction read it. MakeAction writes sparse gates directly as diagonals or permutations and
 * sends the others through GateMatrix and MakeMatrixAction, which reorders the entries and lets
 * Specialise look for a sparse shape. Two index orders meet here: matrices take the first listed
 * qubit as the highest bit, while actions take the lowest-numbered target as the lowest bit.
 */
#include "engine/gates.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "engine/message.h"
#include "engine/refusals.h"

namespace engine {
namespace {

using C = std::complex<double>;
constexpr C kI{0.0, 1.0};

// Spectra of the angles (shift_rule.h): RX, RY, RZ enter the gate as e^{+-ia/2}, so {0, +-1} in
// the density matrix (the phase gate diag(1, e^{ia}) is RZ up to a global phase, so it has RZ's);
// GPI's phase and MS's angle t: products of two entries pair up to {0, +-2}; GPI2's phase and MS's
// two phases: {0, +-1, +-2}.
constexpr AngleSpectrum kHalfTurn{1, 1.0}, kPaired{1, 2.0}, kMixed{2, 1.0};

using K = GateKind;
// The three numbers after the name are the qubit count, the fewest and the most parameters; MS
// takes 2 or 3 because its theta may be omitted. The period counts full turns: the rotations use
// half the angle, so their matrices repeat only after two turns, 4 pi. MATRIX has 0 qubits because
// its width comes with each gate.
constexpr GateInfo kInfo[] = {
    // kind      name     qubits params keys                      spectra                      period
    {K::kH,      "H",     1, 0, 0, {},                            {},                          0},
    {K::kX,      "X",     1, 0, 0, {},                            {},                          0},
    {K::kY,      "Y",     1, 0, 0, {},                            {},                          0},
    {K::kZ,      "Z",     1, 0, 0, {},                            {},                          0},
    {K::kS,      "S",     1, 0, 0, {},                            {},                          0},
    {K::kT,      "T",     1, 0, 0, {},                            {},                          0},
    {K::kRX,     "RX",    1, 1, 1, {"angle"},                     {kHalfTurn},                 2},
    {K::kRY,     "RY",    1, 1, 1, {"angle"},                     {kHalfTurn},                 2},
    {K::kRZ,     "RZ",    1, 1, 1, {"angle"},                     {kHalfTurn},                 2},
    {K::kCNOT,   "CNOT",  2, 0, 0, {},                            {},                          0},
    {K::kCZ,     "CZ",    2, 0, 0, {},                            {},                          0},
    {K::kSWAP,   "SWAP",  2, 0, 0, {},                            {},                          0},
    {K::kGPI,    "GPI",   1, 1, 1, {"phi"},                       {kPaired},                   1},
    {K::kGPI2,   "GPI2",  1, 1, 1, {"phi"},                       {kMixed},                    1},
    {K::kMS,     "MS",    2, 2, 3, {"phi0", "phi1", "theta"},     {kMixed, kMixed, kPaired},   1},
    {K::kCCX,    "CCX",   3, 0, 0, {},                            {},                          0},
    {K::kCSWAP,  "CSWAP", 3, 0, 0, {},                            {},                          0},
    {K::kMatrix, "MATRIX", 0, 0, 0, {},                           {},                          0},
};

// Every kind has its row, in kind order, and every angle its key, spectrum and period: a row left
// short stops the build here rather than reading as a kind without angles.
constexpr bool RowsComplete() {
  for (unsigned k = 0; k < std::size(kInfo); ++k) {
    const GateInfo& row = kInfo[k];
    if (row.kind != static_cast<GateKind>(k) || row.min_params > row.max_params || row.max_params > kMaxAngles ||
        (row.max_params > 0) != (row.period_turns > 0))
      return false;
    // Slots past max_params must be empty as well, so a key or spectrum without a matching
    // parameter count also fails the build.
    for (unsigned slot = 0; slot < kMaxAngles; ++slot) {
      const bool angle = slot < row.max_params;
      if ((row.keys[slot] != nullptr) != angle || (row.spectra[slot].max > 0) != angle) return false;
    }
  }
  return true;
}
// RowsComplete walks only the rows that exist, so a missing last row needs this separate count.
// The extra one is the MATRIX row.
static_assert(std::size(kInfo) == kNamedKindCount + 1, "engine::GateKind needs one row in kInfo per kind");
static_assert(RowsComplete(), "a kInfo row is out of kind order, or an angle lacks its key, spectrum or period");

Matrix Identity(unsigned dim) {
  Matrix m(dim * dim, 0.0);
  for (unsigned i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
  return m;
}

// The identity with basis states a and b exchanged (CNOT, SWAP, CCX, CSWAP).
Matrix Exchange(unsigned dim, unsigned a, unsigned b) {
  Matrix m = Identity(dim);
  m[a * dim + a] = m[b * dim + b] = 0;
  m[a * dim + b] = m[b * dim + a] = 1;
  return m;
}

// Listed index of local (ascending-qubit, little-endian) index l.
struct LocalOrder {
  unsigned k = 0;
  std::array<unsigned, kMaxGateQubits> shift{};  // listed bit position of local bit j
  QubitList sorted;

  // The qubits must be distinct, or two local bits would get the same shift; MakeMatrixAction
  // checks this before constructing the order. For the list {2, 5}, qubit 2 is local bit 0 but
  // listed bit 1, so shift is {1, 0}; for {5, 2} the two orders agree and shift is {0, 1}.
  explicit LocalOrder(const QubitList& listed) : k(listed.size()) {
    std::array<unsigned, kMaxGateQubits> s{};
    for (unsigned j = 0; j < k; ++j) s[j] = listed[j];
    std::sort(s.begin(), s.begin() + k);
    for (unsigned j = 0; j < k; ++j) {
      sorted.push_back(s[j]);
      unsigned pos = 0;
      while (listed[pos] != s[j]) ++pos;
      shift[j] = k - 1 - pos;
    }
  }
  // Moves each local bit to its listed position: with shift {1, 0}, local index 1 becomes listed
  // index 2, while 0 and 3 stay put.
  unsigned Listed(unsigned l) const {
    unsigned r = 0;
    for (unsigned j = 0; j < k; ++j) r |= ((l >> j) & 1u) << shift[j];
    return r;
  }
};

GateAction Diagonal(const QubitList& targets, const QubitList& controls, Matrix diag) {
  GateAction a;
  a.type = ActionType::kDiagonal;
  a.targets = targets;
  a.controls = controls;
  a.data = std::move(diag);
  return a;
}

// Row r has its single nonzero entry phases[r] in column perm[r], the form Specialise produces and
// Densified expands. Y, for instance, is perm {1, 0} with phases {-i, i}. Rows and columns count
// in local order, so targets must already be ascending.
GateAction Permutation(const QubitList& targets, const QubitList& controls,
                       std::initializer_list<unsigned> perm, Matrix phases) {
  GateAction a;
  a.type = ActionType::kPermutation;
  a.targets = targets;
  a.controls = controls;
  unsigned r = 0;
  for (unsigned p : perm) a.perm[r++] = static_cast<std::uint8_t>(p);
  a.data = std::move(phases);
  return a;
}

QubitList Join(std::initializer_list<unsigned> first, const QubitList& rest) {
  QubitList out(first);
  for (unsigned q : rest) out.push_back(q);
  return out;
}

QubitList Ascending(unsigned a, unsigned b) { return a < b ? QubitList{a, b} : QubitList{b, a}; }

}  // namespace

// Plain indexing by the enumerator's value, which works because RowsComplete has proved that the
// rows stand in kind order.
const GateInfo& InfoOf(GateKind kind) { return kInfo[static_cast<unsigned>(kind)]; }

void CheckQubitIndices(const QubitList& qubits, const QubitList& controls, unsigned num_qubits) {
  // One mask serves both lists, so a control that is also a target is refused just like a repeated
  // target.
  index_t seen = 0;
  for (const QubitList* list : {&qubits, &controls})
    for (unsigned q : *list) {
      if (q >= num_qubits)
        throw std::invalid_argument(Message(kQubitOutOfRange, num_qubits, q));
      if (seen & (index_t{1} << q)) throw std::invalid_argument("a gate's qubits must be distinct");
      seen |= index_t{1} << q;
    }
}

constexpr const char* kMatrixWidth = "a matrix gate acts on 1 to {} qubits";
constexpr const char* kActsOn = "{} acts on {} qubit(s), got {}";
constexpr const char* kTakes = "{} takes {} parameter(s), got {}";
constexpr const char* kTakesFromTo = "{} takes {}-{} parameter(s), got {}";

void CheckArity(GateKind kind, unsigned num_qubits, unsigned num_params) {
  const GateInfo& info = InfoOf(kind);
  // A matrix gate has no fixed width or angles: only the width limit applies, and num_params is
  // ignored.
  if (kind == GateKind::kMatrix) {
    if (num_qubits == 0 || num_qubits > kMaxGateQubits)
      throw std::invalid_argument(Message(kMatrixWidth, kMaxGateQubits));
    return;
  }
  if (num_qubits != info.num_qubits)
    throw std::invalid_argument(Message(kActsOn, info.name, info.num_qubits, num_qubits));
  if (num_params < info.min_params || num_params > info.max_params)
    throw std::invalid_argument(info.max_params == info.min_params
                                    ? Message(kTakes, info.name, info.min_params, num_params)
                                    : Message(kTakesFromTo, info.name, info.min_params, info.max_params, num_params));
}

// The match is exact, case included. "MATRIX" yields no kind, since a name alone cannot supply the
// matrix.
std::optional<GateKind> KindFromName(std::string_view name) {
  for (unsigned k = 0; k < std::size(kInfo); ++k)
    if (kInfo[k].name == name && static_cast<GateKind>(k) != GateKind::kMatrix) return static_cast<GateKind>(k);
  return std::nullopt;
}

// Entries are row-major in listed order. The kind's own qubit count is handed to CheckArity, so in
// effect only the parameter count is tested, and this happens before p is read. Kinds without
// angles do not touch p.
Matrix GateMatrix(GateKind kind, const double* p, unsigned num_params) {
  if (kind == GateKind::kMatrix) throw std::invalid_argument("MATRIX gates carry their own matrix");
  CheckArity(kind, InfoOf(kind).num_qubits, num_params);
  const double r = 1.0 / std::sqrt(2.0);
  switch (kind) {
    case GateKind::kH: return {r, r, r, -r};
    case GateKind::kX: return {0, 1, 1, 0};
    case GateKind::kY: return {0, -kI, kI, 0};
    case GateKind::kZ: return {1, 0, 0, -1};
    case GateKind::kS: return {1, 0, 0, kI};
    case GateKind::kT: return {1, 0, 0, std::polar(1.0, std::numbers::pi / 4)};
    case GateKind::kRX: {
      double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {c, -kI * s, -kI * s, c};
    }
    case GateKind::kRY: {
      double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {c, -s, s, c};
    }
    case GateKind::kRZ: return {std::polar(1.0, -p[0] / 2), 0, 0, std::polar(1.0, p[0] / 2)};
    case GateKind::kGPI: return {0, std::polar(1.0, -p[0]), std::polar(1.0, p[0]), 0};
    // At phase 0 this equals RX(pi/2): 1/sqrt(2) on the diagonal and -i/sqrt(2) off it.
    case GateKind::kGPI2:
      return {r, -kI * r * std::polar(1.0, -p[0]), -kI * r * std::polar(1.0, p[0]), r};
    case GateKind::kMS: {
      // Without a third parameter theta is pi/4, so c and s are equal: with both phases 0, |00>
      // becomes (|00> - i|11>)/sqrt(2).
      double theta = num_params > 2 ? p[2] : std::numbers::pi / 4;
      double c = std::cos(theta), s = std::sin(theta);
      // each phase reduced before they combine: in a sum a huge one would swallow the
      // other's digits, or overflow
      const double p0 = PrincipalAngle(kind, p[0]), p1 = PrincipalAngle(kind, p[1]);
      auto off = [&](double phase) { return -kI * s * std::polar(1.0, phase); };
      return {c, 0, 0, off(-(p0 + p1)), 0, c, off(-(p0 - p1)), 0,
              0, off(p0 - p1), c, 0, off(p0 + p1), 0, 0, c};
    }
    // The control is the first listed qubit and thus the high bit, so states 2 (10) and 3 (11) are
    // the ones with the control set. The other exchanges read the same way: CCX swaps 110 with
    // 111, CSWAP 101 with 110.
    case GateKind::kCNOT: return Exchange(4, 2, 3);
    case GateKind::kCZ: {
      Matrix m = Identity(4);
      m[15] = -1;
      return m;
    }
    case GateKind::kSWAP: return Exchange(4, 1, 2);
    case GateKind::kCCX: return Exchange(8, 6, 7);
    case GateKind::kCSWAP: return Exchange(8, 5, 6);
    case GateKind::kMatrix: break;
  }
  throw std::invalid_argument("unknown gate kind");
}

double PrincipalAngle(GateKind kind, double angle) {
  const double turns = InfoOf(kind).period_turns;
  // Angles already within half a period of zero come back untouched, which spares them the
  // rounding of the round trip; non-finite ones also pass through unchanged.
  if (turns == 0 || !std::isfinite(angle) || std::abs(angle) <= turns * std::numbers::pi) return angle;
  const double part = angle / turns;  // by 1 or 2: exact
  // atan2 brings part into [-pi, pi], and the factor restores the scale. For RX at 7, part is 3.5,
  // which folds to about -2.783 and returns about -5.566, that is 7 - 4 pi.
  return turns * std::atan2(std::sin(part), std::cos(part));
}

// Must give the same operator as GateMatrix for every kind, since both spell out the sparse gates
// separately. The direct cases skip building and scanning a full matrix.
GateAction MakeAction(GateKind kind, const QubitList& qubits, const QubitList& controls,
                      const double* p, unsigned num_params) {
  if (kind == GateKind::kMatrix) throw std::invalid_argument("use MakeMatrixAction for MATRIX gates");
  CheckArity(kind, qubits.size(), num_params);
  CheckQubitIndices(qubits, controls);
  // The arity check above guarantees at least one qubit here.
  const QubitList one{qubits[0]};
  switch (kind) {
    case GateKind::kX: return Permutation(one, controls, {1, 0}, {1, 1});
    case GateKind::kY: return Permutation(one, controls, {1, 0}, {-kI, kI});
    case GateKind::kGPI:
      return Permutation(one, controls, {1, 0}, {std::polar(1.0, -p[0]), std::polar(1.0, p[0])});
    case GateKind::kZ: return Diagonal(one, controls, {1, -1});
    case GateKind::kS: return Diagonal(one, controls, {1, kI});
    case GateKind::kT: return Diagonal(one, controls, {1, std::polar(1.0, std::numbers::pi / 4)});
    case GateKind::kRZ: return Diagonal(one, controls, {std::polar(1.0, -p[0] / 2), std::polar(1.0, p[0] / 2)});
    // The gate's own control joins the extra controls, leaving just a bit flip on the target. For
    // qubits {3, 1} the target is 1 and 3 leads the controls. CZ, CCX and CSWAP shrink in the same
    // way.
    case GateKind::kCNOT: return Permutation({qubits[1]}, Join({qubits[0]}, controls), {1, 0}, {1, 1});
    case GateKind::kCZ: return Diagonal({qubits[1]}, Join({qubits[0]}, controls), {1, -1});
    case GateKind::kSWAP:
      // Exchanging the two qubits is symmetric, so they can be sorted for the local order without
      // changing perm, which swaps local states 1 and 2.
      return Permutation(Ascending(qubits[0], qubits[1]), controls, {0, 2, 1, 3}, {1, 1, 1, 1});
    case GateKind::kCCX:
      return Permutation({qubits[2]}, Join({qubits[0], qubits[1]}, controls), {1, 0}, {1, 1});
    case GateKind::kCSWAP:
      return Permutation(Ascending(qubits[1], qubits[2]), Join({qubits[0]}, controls), {0, 2, 1, 3},
                         {1, 1, 1, 1});
    default: return MakeMatrixAction(qubits, controls, GateMatrix(kind, p, num_params));
  }
}

constexpr const char* kMatrixSize = "matrix on {} qubit(s) must be {}x{}";

GateAction MakeMatrixAction(const QubitList& qubits, const QubitList& controls, Matrix m) {
  // Both checks come before LocalOrder, whose arrays hold at most kMaxGateQubits entries and whose
  // search relies on distinct qubits.
  CheckArity(GateKind::kMatrix, qubits.size(), 0);
  CheckQubitIndices(qubits, controls);
  LocalOrder order(qubits);
  const unsigned dim = 1u << order.k;
  if (m.size() != std::size_t(dim) * dim)
    throw std::invalid_argument(Message(kMatrixSize, order.k, dim, dim));
  GateAction a;
  a.targets = order.sorted;
  a.controls = controls;
  if (order.k == 1) {
    a.data = std::move(m);  // one qubit: listed and local order agree
  } else {
    a.data.resize(std::size_t(dim) * dim);
    for (unsigned r = 0; r < dim; ++r)
      for (unsigned c = 0; c < dim; ++c)
        a.data[std::size_t(r) * dim + c] = m[std::size_t(order.Listed(r)) * dim + order.Listed(c)];
  }
  Specialise(a);
  return a;
}

// Zeros are compared exactly, so a tiny rounding residue off the pattern keeps the action dense.
// Shapes can depend on the angle: RX(0) arrives as a full matrix and leaves as a diagonal.
void Specialise(GateAction& a) {
  if (a.type != ActionType::kDense) return;
  const unsigned dim = a.dim();
  auto at = [&](unsigned r, unsigned c) { return a.data[std::size_t(r) * dim + c]; };
  bool diagonal = true, monomial = true;
  std::array<unsigned, 1u << kMaxGateQubits> col_of_row{};
  index_t used_cols = 0;
  for (unsigned r = 0; r < dim; ++r) {
    unsigned nonzero = 0;
    for (unsigned c = 0; c < dim; ++c)
      if (at(r, c) != 0.0) {
        ++nonzero;
        col_of_row[r] = c;
        if (r != c) diagonal = false;
      }
    // A permutation has one entry per row, each in a column of its own.
    if (nonzero != 1 || ((used_cols >> col_of_row[r]) & 1)) monomial = false;
    used_cols |= index_t{1} << col_of_row[r];
  }
  if (!diagonal && !monomial) return;
  Matrix entries(dim);
  for (unsigned r = 0; r < dim; ++r) {
    // A diagonal may contain zeros, and an all-zero row leaves its column at the initial 0. For
    // diag(1, 0), row 1 would otherwise record column 0 instead of its own.
    if (diagonal) col_of_row[r] = r;
    entries[r] = at(r, col_of_row[r]);
    a.perm[r] = static_cast<std::uint8_t>(col_of_row[r]);
  }
  // A diagonal with no zeros also passes the permutation test; the diagonal form takes precedence.
  a.type = diagonal ? ActionType::kDiagonal : ActionType::kPermutation;
  a.data = std::move(entries);
}

// Undoes Specialise for code that needs every entry, such as the dense observable loop. Controls
// are kept as they are, not expanded into the matrix.
GateAction Densified(GateAction a) {
  if (a.type == ActionType::kDense) return a;
  const unsigned dim = a.dim();
  Matrix dense(std::size_t(dim) * dim, 0.0);
  for (unsigned r = 0; r < dim; ++r)
    dense[std::size_t(r) * dim + (a.type == ActionType::kDiagonal ? r : a.perm[r])] = a.data[r];
  a.type = ActionType::kDense;
  a.data = std::move(dense);
  return a;
}

// Conjugates entry by entry without transposing, so this is not the adjoint. Nonzero entries stay
// where they were, hence type and perm remain valid.
GateAction Conjugated(GateAction a) {
  for (C& v : a.data) v = std::conj(v);
  return a;
}

// Adding one offset to every qubit preserves the ascending order of the targets, so data and perm
// need no rearranging: targets {0, 2} shifted by 3 become {3, 5}.
GateAction Shifted(GateAction a, unsigned offset) {
  QubitList t, c;
  for (unsigned q : a.targets) t.push_back(q + offset);
  for (unsigned q : a.controls) c.push_back(q + offset);
  a.targets = t;
  a.controls = c;
  return a;
}

}  // namespace engine

