// korvid.chemistry.hamiltonian: molecular Hamiltonians as fermion operators, the Jordan-Wigner
// transform to qubit operators, and three small fixed molecules.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/chemistry/common/pauli_terms.h"

// Load-time imports: korvid.chemistry.operators (FermionOperator, QubitOperator).

namespace {

namespace chemistry = korvid::chemistry;
using chemistry::Pauli;

// Host classes kept for the module's lifetime. The first two are imported in KV_MODULE and receive
// finished term dictionaries; the third is set by define_MolecularHamiltonian and is what
// build_model calls to make its result.
kv::Kept fermion_operator;
kv::Kept qubit_operator;
kv::Kept molecular_hamiltonian;

kv::Name s_terms{"terms"};
kv::Name s_items{"items"};
kv::Name s_one_body{"one_body"};
kv::Name s_two_body{"two_body"};
kv::Name s_nuclear_repulsion{"nuclear_repulsion"};
kv::Name s_n_orbitals{"n_orbitals"};
kv::Name s_to_fermion_operator{"to_fermion_operator"};

constexpr const char* kUnknownMethod = "Unknown transformation method: {}";
constexpr const char* kNonFiniteRepulsion = "nuclear_repulsion is {}: it must be a finite number";
constexpr const char* kNonFiniteIntegral = "{}[{}] is {}: integrals must be finite numbers";
constexpr const char* kBadBondLength = "bond_length must be a positive finite number, got {}";

// ---------------------------------------------------------------- MolecularHamiltonian

// A NaN or infinite coefficient would carry through to every energy of the operator.
void check_repulsion(py::handle nuclear) {
  if (!kv::is_finite_number(nuclear)) kv::value_error(kv::sformat(kNonFiniteRepulsion, nuclear));
}

void hamiltonian_init(kv::Call& c) {
  // Checked before any attribute is set, so a refused repulsion leaves no half-filled object. The
  // integrals themselves are checked only in to_fermion_operator.
  check_repulsion(c["nuclear_repulsion"]);
  py::object self = c.self(), one_body = c["one_body_integrals"];
  py::setattr(self, s_one_body, one_body);
  py::setattr(self, s_two_body, c["two_body_integrals"]);
  py::setattr(self, s_nuclear_repulsion, c["nuclear_repulsion"]);
  // The orbital count comes from the first axis of the one-body array alone. It is also the qubit
  // count, since Jordan-Wigner gives each spin orbital one qubit.
  py::object n = py::reinterpret_borrow<py::object>(py::getattr(one_body, "shape")[py::int_(0)]);
  py::setattr(self, s_n_orbitals, n);
  py::setattr(self, "n_qubits", n);
}

// Takes the magnitude first, so negative and complex values are handled too. The comparison is
// strict: a value of exactly 1e-12 is treated as zero.
bool above_threshold(py::handle value) {
  static const kv::Kept threshold{py::float_(chemistry::kZero)};
  py::object magnitude = kv::absolute(value);
  return kv::compare(magnitude, threshold, Py_GT);
}

// The integrals as a float64 array of `dims` axes, each at least n long, read in place; null for
// anything else, which is read through the host's indexing.
std::unique_ptr<kv::ArrayView> native_integrals(py::handle array, int dims, long long n) {
  // Subclasses of ndarray may define their own indexing, so they take the slower path through the
  // host.
  if (!kv::is_exact_ndarray(array)) return nullptr;
  auto view = std::make_unique<kv::ArrayView>(array);
  if (!kv::native_items(*view, 'f')) return nullptr;
  if (view->ndim() != dims) return nullptr;
  // This check is what lets read_at go without bounds checks, because n comes from the one-body
  // array and the two-body array could be shorter. Longer axes are accepted and their extra
  // entries are not read.
  for (int a = 0; a < dims; ++a)
    if (view->shape(a) < n) return nullptr;
  return view;
}

double read_at(const kv::ArrayView& view, std::initializer_list<long long> index) {
  const char* p = static_cast<const char*>(view.data());
  int axis = 0;
  // Strides are in bytes, so transposed or sliced arrays are read correctly. In a contiguous 4 by
  // 4 float64 array the strides are 32 and 8, and index {1, 2} lies at byte 48.
  for (long long i : index) p += i * view.stride(axis++);
  double out;
  // Copied out rather than dereferenced, because an array's items need not be aligned for a
  // double.
  std::memcpy(&out, p, sizeof out);
  return out;
}

// A single tuple index, as the host's array[i, j] passes it, instead of one lookup per axis.
py::object index_tuple(std::initializer_list<long long> index) {
  py::tuple t(index.size());
  size_t k = 0;
  for (long long i : index) t[k++] = py::int_(i);
  return t;
}

// One factor of a term key: the orbital, then 1 for creation or 0 for annihilation, the coding
// is_creation reads back.
py::object ladder(long long mode, int action) { return py::make_tuple(py::int_(mode), py::int_(action)); }

// A NaN integral fails the threshold like a zero one and would be dropped without a word.
[[noreturn]] void refuse_integral(const char* name, std::initializer_list<long long> index, py::handle value) {
  std::string at;
  // Builds the index text, so a NaN at {0, 1} is reported as "one_body[0, 1] is nan: integrals
  // must be finite numbers".
  for (long long i : index) at += (at.empty() ? "" : ", ") + std::to_string(i);
  kv::value_error(kv::sformat(kNonFiniteIntegral, name, kv::text(at), value));
}

py::object to_fermion_operator(kv::Call& c) {
  py::object self = c.self();
  py::object one_body = py::getattr(self, s_one_body), two_body = py::getattr(self, s_two_body);
  py::object nuclear = py::getattr(self, s_nuclear_repulsion);
  long long n = kv::as_i64(kv::to_int(py::getattr(self, s_n_orbitals), "n_orbitals"));
  // Checked again although the constructor did so, because the attribute may have been reassigned
  // since.
  check_repulsion(nuclear);
  py::dict terms;
  // The empty key is the identity, so the repulsion shifts every energy by the same amount. A
  // value within the threshold adds no term.
  if (above_threshold(nuclear)) terms[py::tuple()] = nuclear;

  // Only entries above the threshold are read as the array's own scalars.
  auto one_view = native_integrals(one_body, 2, n);
  for (long long i = 0; i < n; ++i)
    for (long long j = 0; j < n; ++j) {
      if (one_view) {
        // The fast path tests the raw double, so the many zero entries cost no host object.
        // Finiteness must come first, since the threshold test alone would skip a NaN.
        const double v = read_at(*one_view, {i, j});
        if (!std::isfinite(v)) refuse_integral("one_body", {i, j}, py::float_(v));
        if (!(std::abs(v) > chemistry::kZero)) continue;
      }
      // Fetched through the host's indexing on both paths, so the stored coefficient is the
      // array's own scalar and not a converted double.
      py::object h = py::object(one_body[index_tuple({i, j})]);
      if (!one_view && !kv::is_finite_number(h)) refuse_integral("one_body", {i, j}, h);
      if (!one_view && !above_threshold(h)) continue;
      terms[py::make_tuple(ladder(i, 1), ladder(j, 0))] = h;
    }
  one_view.reset();

  static const kv::Kept half{py::float_(0.5)};
  // This pass visits n^4 entries, 10,000 for ten orbitals, which is where reading in place matters
  // most.
  auto two_view = native_integrals(two_body, 4, n);
  for (long long i = 0; i < n; ++i)
    for (long long j = 0; j < n; ++j)
      for (long long k = 0; k < n; ++k)
        for (long long l = 0; l < n; ++l) {
          if (two_view) {
            const double v = read_at(*two_view, {i, j, k, l});
            if (!std::isfinite(v)) refuse_integral("two_body", {i, j, k, l}, py::float_(v));
            if (!(std::abs(v) > chemistry::kZero)) continue;
          }
          py::object g = py::object(two_body[index_tuple({i, j, k, l})]);
          if (!two_view && !kv::is_finite_number(g)) refuse_integral("two_body", {i, j, k, l}, g);
          if (!two_view && !above_threshold(g)) continue;
          // The last two factors are l then k, the reverse of the index order, and swapping them
          // would flip the sign. For example g[0,1,1,0] = 0.6645 becomes ((0,1),(1,1),(0,0),(1,0))
          // with 0.33225. Each index quadruple has its own key, so no assignment overwrites
          // another. Entries with i == j or k == l are written too, but vanish in the transform
          // because a ladder operator squares to zero.
          terms[py::make_tuple(ladder(i, 1), ladder(j, 1), ladder(l, 0), ladder(k, 0))] = half * g;
        }
  return kv::call(fermion_operator, terms);
}

// ---------------------------------------------------------------- Jordan-Wigner

// a†_j = Z_0…Z_{j−1} (X_j − iY_j)/2 and a_j = Z_0…Z_{j−1} (X_j + iY_j)/2, as two Pauli strings.
std::array<std::pair<Pauli, std::complex<double>>, 2> ladder_paulis(unsigned j, bool creation) {
  // The parity mask has every bit below j set: j = 2 gives bit 4 and parity 3, hence Z on qubits 0
  // and 1. The shift needs j below 64, which qubit_index ensures.
  const engine::index_t bit = engine::index_t{1} << j, parity = bit - 1;
  // Both strings flip qubit j; the second also sets its z bit, which makes the letter Y. Only the
  // sign of the Y part tells creation (-0.5i) from annihilation (+0.5i).
  return {{{Pauli{bit, parity}, {0.5, 0.0}}, {Pauli{bit, parity | bit}, {0.0, creation ? -0.5 : 0.5}}}};
}

constexpr const char* kBadActionIn = "A fermion action is 1 (creation) or 0 (annihilation), got {!r} in {!r}";

// Compared by host equality and not by type, so any value equal to 1 or 0 is accepted. The whole
// key is passed only for the error message.
bool is_creation(py::handle action, py::handle key) {
  static const kv::Kept one{py::int_(1)}, zero{py::int_(0)};
  if (kv::equal(action, one)) return true;
  if (kv::equal(action, zero)) return false;
  kv::value_error(kv::sformat(kBadActionIn, action, key));
}

py::object jordan_wigner(py::handle fermion_op) {
  // The items are copied into a list first, so the loop does not depend on the dictionary staying
  // unchanged while host code runs.
  py::list entries = py::list(kv::call_method(py::getattr(fermion_op, s_terms), s_items));
  chemistry::PauliSum total;
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> term = kv::unpack(entry, 2);
    chemistry::PauliSum product;
    // Starting from the identity makes the empty key work without a special case: no factor is
    // applied and the coefficient goes to the identity string.
    product.add(Pauli{}, 1.0);
    for (py::handle factor : term[0]) {
      std::vector<py::object> pair = kv::unpack(factor, 2);
      unsigned j = chemistry::qubit_index(pair[0], "An orbital index");
      auto factors = ladder_paulis(j, is_creation(pair[1], term[0]));
      chemistry::PauliSum next;
      // Each factor at most doubles the number of strings, so a four-operator term expands to 16
      // at most before equal ones merge. For a†_0 a_0 the four products merge into 0.5 on the
      // identity and -0.5 on Z_0.
      for (const auto& [p, w] : product.terms())
        for (const auto& [f, fw] : factors) {
          // The running product stays on the left. Pauli strings may anticommute, so reversing the
          // operands could change the phase.
          auto [r, phase] = chemistry::multiply(p, f);
          next.add(r, w * fw * phase);
        }
      product = std::move(next);
    }
    std::complex<double> c = kv::as_c128(term[1]);
    // Contributions from different terms to the same string are summed here, and small values are
    // dropped only at the end. Dropping them per term could lose parts that add up to more than
    // the threshold.
    for (const auto& [p, w] : product.terms()) total.add(p, w * c);
  }
  return kv::call(qubit_operator, total.to_terms(chemistry::kZero));
}

py::object jordan_wigner_transform(kv::Call& c) { return jordan_wigner(c["fermion_op"]); }

py::object to_qubit(py::handle fermion_op, const std::string& method, py::handle method_obj) {
  // The name must match exactly, including case; the host object is passed alongside only for the
  // message.
  if (method != "jordan_wigner") kv::value_error(kv::sformat(kUnknownMethod, py::str(method_obj)));
  return jordan_wigner(fermion_op);
}

py::object fermion_to_qubit_operator(kv::Call& c) {
  return to_qubit(c["fermion_op"], c.str("method"), c["method"]);
}

py::object to_qubit_operator(kv::Call& c) {
  // Called by name on the object, so a subclass that overrides to_fermion_operator has its own
  // terms transformed.
  py::object fermion_op = kv::call_method(c.self(), s_to_fermion_operator);
  return to_qubit(fermion_op, c.str("method"), c["method"]);
}

void define_MolecularHamiltonian(kv::Module& mod) {
  // The finished class is kept because build_model constructs its result through it.
  molecular_hamiltonian =
      mod.class_("MolecularHamiltonian")
          .doc("Electronic-structure Hamiltonian: one- and two-electron integrals and the nuclear repulsion.\n\n"
               "For a molecule, give it the molecule's integrals over spin orbitals: h[i, j] and g[i, j, k, l] =\n"
               "<ij|kl> (physicists' order). examples/molecular_hamiltonian.py builds H2 in the STO-3G basis\n"
               "this way and finds its ground energy, -1.1373 hartree at 0.741 Å.")
          .def("__init__(self, one_body_integrals, two_body_integrals, nuclear_repulsion: float = 0.0)",
               hamiltonian_init)
          .def("to_fermion_operator(self)", to_fermion_operator,
               "H = sum h_ij a†_i a_j + 1/2 sum g_ijkl a†_i a†_j a_l a_k plus the nuclear repulsion; a NaN or "
               "infinite integral or repulsion is a ValueError naming it")
          .def("to_qubit_operator(self, method: str = 'jordan_wigner')", to_qubit_operator)
          .build();
}

void define_transforms(kv::Module& mod) {
  mod.def("fermion_to_qubit_operator(fermion_op, method: str = 'jordan_wigner')", fermion_to_qubit_operator);
  mod.def("jordan_wigner_transform(fermion_op, n_qubits: int | None = None)", jordan_wigner_transform,
          "The Jordan-Wigner image of every term: parity strings, both Pauli parts of each ladder operator");
}

// ---------------------------------------------------------------- fixed molecules

struct Model {
  // The bond length at which r is 1 and the coefficients apply exactly as listed.
  double default_length;
  // The length of this list also sets the number of orbitals.
  std::vector<double> one_body_scaled;  // diagonal, times r
  // The indices are stored as doubles beside the value and cast back when used. Entries are not
  // mirrored, so a symmetric coupling has to be listed as both (i, j) and (j, i).
  std::vector<std::array<double, 3>> one_body_fixed;  // (i, j, value), not scaled
  double same_orbital;  // g[i,i,i,i] = same_orbital / r
  double pair;          // g[i,j,j,i] = g[j,i,i,j] = pair / r for i < j
  double nuclear;       // / r
};

py::object build_model(const Model& m, double bond_length) {
  // at 0 the repulsion is infinite; below it the model's scaling means nothing
  if (!(bond_length > 0.0) || !std::isfinite(bond_length))
    kv::value_error(kv::sformat(kBadBondLength, py::float_(bond_length)));
  // Positive and finite here, as the test above is written so that NaN fails it as well. For H2 at
  // 1.48, r is 2: the diagonal becomes -2.5, the pair integral 0.33225 and the repulsion 0.35755.
  const double r = bond_length / m.default_length;
  const Py_ssize_t n = static_cast<Py_ssize_t>(m.one_body_scaled.size());
  py::object h = kv::zeros({n, n}, "float64"), g = kv::zeros({n, n, n, n}, "float64");
  {
    // The writable views live only in this block, so they are gone before the arrays are handed to
    // the constructor.
    kv::ArrayView hv(h, true), gv(g, true);
    double* hp = hv.as<double>();
    double* gp = gv.as<double>();
    // Row-major offset into the flat n^4 buffer. With n = 2, (0,1,1,0) is element 6 and its
    // partner (1,0,0,1) is element 9.
    auto at = [n](Py_ssize_t i, Py_ssize_t j, Py_ssize_t k, Py_ssize_t l) { return ((i * n + j) * n + k) * n + l; };
    for (Py_ssize_t i = 0; i < n; ++i) hp[i * n + i] = m.one_body_scaled[static_cast<size_t>(i)] * r;
    for (const auto& [i, j, v] : m.one_body_fixed) hp[static_cast<Py_ssize_t>(i) * n + static_cast<Py_ssize_t>(j)] = v;
    for (Py_ssize_t i = 0; i < n; ++i) gp[at(i, i, i, i)] = m.same_orbital / r;
    for (Py_ssize_t i = 0; i < n; ++i)
      for (Py_ssize_t j = i + 1; j < n; ++j) gp[at(i, j, j, i)] = gp[at(j, i, i, j)] = m.pair / r;
  }
  // Goes through the normal constructor, so a bond length so small that nuclear / r overflows to
  // infinity is refused there.
  return kv::call(molecular_hamiltonian, h, g, m.nuclear / r);
}

// At r = 1 with both orbitals filled the energy is 2 * -1.25 - 0.6645 + 0.7151 = -2.4494, the
// figure in the docstrings. The value 0.6757 does not enter, since its terms create twice in the
// same orbital.
const Model kH2{0.74, {-1.25, -1.25}, {}, 0.6757, 0.6645, 0.7151};
// Four orbitals, with -0.1 coupling 0 to 1 and 2 to 3. Each coupling is listed in both directions,
// so h is symmetric.
const Model kLiH{1.54, {-2.5, -2.3, -2.5, -2.3}, {{0, 1, -0.1}, {1, 0, -0.1}, {2, 3, -0.1}, {3, 2, -0.1}}, 0.8, 0.5, 0.9};
// Six diagonal entries give six orbitals and 15 pairs i < j, so 30 pair entries are set in g.
const Model kBeH2{1.33, {-3.0, -2.8, -2.8, -3.0, -2.8, -2.8}, {}, 1.0, 0.6, 1.5};

void define_models(kv::Module& mod) {
  // The default in each of these three signatures repeats the model's default_length, so a call
  // without arguments gives r = 1. Change them together.
  mod.def("create_h2_hamiltonian(bond_length: float = 0.74)",
          [](kv::Call& c) { return build_model(kH2, c.f64("bond_length")); },
          "A two-orbital model with H2's name, not the molecule: fixed coefficients scaled with the bond\n"
          "length. Its ground energy at 0.74 Å is -2.449, against about -1.137 hartree for H2 itself; build\n"
          "a molecule from its own integrals with MolecularHamiltonian (examples/molecular_hamiltonian.py).\n"
          "bond_length must be positive and finite.");
  mod.def("create_lih_hamiltonian(bond_length: float = 1.54)",
          [](kv::Call& c) { return build_model(kLiH, c.f64("bond_length")); },
          "A four-orbital model with LiH's name and fixed coefficients, not the molecule's integrals; "
          "bond_length must be positive and finite.");
  mod.def("create_beh2_hamiltonian(bond_length: float = 1.33)",
          [](kv::Call& c) { return build_model(kBeH2, c.f64("bond_length")); },
          "A six-orbital model with BeH2's name and fixed coefficients, not the molecule's integrals; "
          "bond_length must be positive and finite.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Molecular Hamiltonians and the Jordan-Wigner transform.\n\n"
          "create_h2_hamiltonian, create_lih_hamiltonian and create_beh2_hamiltonian are small models with\n"
          "fixed coefficients, not the molecules: the H2 model's ground energy at 0.74 Å is -2.449, against\n"
          "about -1.137 hartree for H2. A molecule's Hamiltonian is MolecularHamiltonian(h, g, nuclear_repulsion)\n"
          "of its own spin-orbital integrals; examples/molecular_hamiltonian.py does this for H2 (STO-3G).");
  kv::numpy();
  // Both operator classes are resolved at import, so a problem with korvid.chemistry.operators
  // shows up then and not at the first transform.
  fermion_operator = kv::import_from("korvid.chemistry.operators", "FermionOperator");
  qubit_operator = kv::import_from("korvid.chemistry.operators", "QubitOperator");
  define_MolecularHamiltonian(mod);
  define_transforms(mod);
  define_models(mod);
}
