// korvid.chemistry.operators: fermion and qubit operators as weighted sums of term keys; addition,
// scaling by numbers, the dense matrix of a qubit operator, commutators, anticommutators and
// normal ordering.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/chemistry/common/pauli_terms.h"

// Load-time imports: no other Korvid module.

namespace {

namespace chemistry = korvid::chemistry;
using chemistry::Pauli;

kv::Kept fermion_operator;  // FermionOperator
kv::Kept qubit_operator;    // QubitOperator
kv::Kept letter_codes;      // {"I": 0, "X": 1, "Z": 2, "Y": 3}: the bits a letter sets

kv::Name s_terms{"terms"};
kv::Name s_items{"items"};
kv::Name s_mul{"__mul__"};

constexpr const char* kNoProduct = "Operator multiplication not implemented";

py::object terms_of(py::handle op) { return py::getattr(op, s_terms); }

// A shallow copy of a terms mapping, in its order: dict(terms).
py::dict copy_terms(py::handle terms) {
  static const kv::Kept dict_type{kv::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))};
  return kv::call(dict_type, terms);
}

// A new operator of `cls` holding `terms`.
py::object make(py::handle cls, py::object terms) {
  py::object op = kv::call(cls);
  py::setattr(op, s_terms, terms);
  return op;
}

// The entries whose coefficient exceeds 1e-12 in magnitude, in order (NaN never does).
py::dict without_small(py::handle terms) {
  static const kv::Kept threshold{py::float_(chemistry::kZero)};
  py::dict out;
  py::list entries = py::list(kv::call_method(terms, s_items));
  for (py::handle entry : kv::each(entries)) {
    py::tuple kv_pair = py::reinterpret_borrow<py::tuple>(entry);
    py::object magnitude = kv::absolute(kv_pair[1]);
    if (kv::compare(magnitude, threshold, Py_GT)) out[kv_pair[0]] = kv_pair[1];
  }
  return out;
}

// ---------------------------------------------------------------- addition and scaling

void add_into(py::dict& terms, py::handle key, py::handle value) {
  py::object existing = kv::get_or(terms, key);
  terms[key] = existing ? py::object(existing + py::reinterpret_borrow<py::object>(value))
                        : py::reinterpret_borrow<py::object>(value);
}

py::object op_add(kv::Call& c) {
  py::object self = c.self();
  py::dict merged = copy_terms(terms_of(self));
  // a snapshot of other's entries: the loop below runs host arithmetic
  py::list entries = py::list(kv::call_method(terms_of(c["other"]), s_items));
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> pair = kv::unpack(entry, 2);
    add_into(merged, pair[0], pair[1]);
  }
  return make(py::type::of(self), without_small(merged));
}

bool is_number(py::handle value) {
  // pybind11 has no complex type to test for
  return py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) || PyComplex_Check(value.ptr());
}

py::object op_mul(kv::Call& c) {
  py::object self = c.self(), other = c["other"];
  if (!is_number(other)) kv::not_implemented(kNoProduct);
  py::dict scaled;
  py::list entries = py::list(kv::call_method(terms_of(self), s_items));
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> pair = kv::unpack(entry, 2);
    scaled[pair[0]] = pair[1] * other;
  }
  return make(py::type::of(self), scaled);
}

py::object op_rmul(kv::Call& c) { return kv::call_method(c.self(), s_mul, c["other"]); }

// ---------------------------------------------------------------- to_matrix

// letters[qubit] = letter, as the host's list assignment does it (negative indices count from the end).
void place_letter(std::vector<py::object>& letters, py::handle qubit, py::handle letter) {
  Py_ssize_t n = static_cast<Py_ssize_t>(letters.size());
  Py_ssize_t q = 0;
  try {
    q = kv::list_index(qubit);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_IndexError)) kv::index_error("list assignment index out of range");  // too large: out of range anyway
    throw;
  }
  if (q < 0) q += n;
  if (q < 0 || q >= n) kv::index_error("list assignment index out of range");
  letters[static_cast<size_t>(q)] = py::reinterpret_borrow<py::object>(letter);
}

// The mask bits a Pauli letter sets (X 1, Z 2, Y 3, I 0); any other letter is a KeyError.
long long letter_bits(py::handle letter) {
  // an exact one-letter str is read in place; a subclass is looked up by its own hash and equality
  if (PyUnicode_CheckExact(letter.ptr()) && PyUnicode_GET_LENGTH(letter.ptr()) == 1) {
    switch (PyUnicode_READ_CHAR(letter.ptr(), 0)) {
      case 'I': return 0;
      case 'X': return 1;
      case 'Z': return 2;
      case 'Y': return 3;
      default: kv::key_error(letter);
    }
  }
  py::object code = kv::get_or(letter_codes, letter);
  if (!code) kv::key_error(letter);
  return kv::as_i64(code);
}

constexpr const char* kNonFiniteCoefficient =
    "QubitOperator term {!r} has the non-finite coefficient {}: coefficients must be finite numbers";

py::object to_matrix(kv::Call& c) {
  py::object n_obj = c["n_qubits"];
  // 16 bytes an entry, 4**n entries: refused before 2**n is formed, which for a huge count never ends
  // (a negative count is left to numpy, which refuses the fractional shape)
  if (kv::compare(n_obj, py::int_(0), Py_GE))
    kv::require_memory(py::int_(16), 4, n_obj,
                       "The 4**" + kv::str(n_obj) + " complex entries of a " + kv::str(n_obj) + "-qubit operator's matrix");
  long long n = kv::as_i64(n_obj);
  py::object dim = kv::power(py::int_(2), n_obj);
  py::object result = kv::numpy().attr("empty")(py::make_tuple(dim, dim), py::arg("dtype") = "complex128");
  py::list entries = py::list(kv::call_method(terms_of(c.self()), s_items));
  std::vector<engine::WeightedPauli> terms;
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> term = kv::unpack(entry, 2);
    std::vector<py::object> letters(static_cast<size_t>(n));
    for (py::handle factor : term[0]) {
      if (PyTuple_CheckExact(factor.ptr()) && PyTuple_GET_SIZE(factor.ptr()) == 2) {
        // the usual (int, str) pair, read in place: an exact tuple cannot change under us
        place_letter(letters, PyTuple_GET_ITEM(factor.ptr(), 0), PyTuple_GET_ITEM(factor.ptr(), 1));
        continue;
      }
      std::vector<py::object> pair = kv::unpack(factor, 2);
      place_letter(letters, pair[0], pair[1]);
    }
    // qubit 0 is the most significant bit of a row or column index
    engine::WeightedPauli p;
    for (long long q = 0; q < n; ++q) {
      const py::object& letter = letters[static_cast<size_t>(q)];
      if (!letter) continue;
      long long bits = letter_bits(letter);
      engine::index_t bit = engine::index_t{1} << (n - 1 - q);
      if (bits & 1) p.x_mask |= bit;
      if (bits & 2) p.z_mask |= bit;
    }
    p.coeff = kv::as_c128(term[1]);
    if (!std::isfinite(p.coeff.real()) || !std::isfinite(p.coeff.imag()))
      kv::value_error(kv::sformat(kNonFiniteCoefficient, term[0], term[1]));
    terms.push_back(p);
  }
  kv::ArrayView out(result, true);
  auto* matrix = out.as<std::complex<double>>();
  {
    kv::release_gil unlocked;
    engine::PauliSumMatrix(matrix, static_cast<unsigned>(n), terms);
  }
  return result;
}

// ---------------------------------------------------------------- commutator

// The Pauli string of a key read as the product of its factors in order, with its phase.
std::pair<Pauli, std::complex<double>> product_of(py::handle key) {
  Pauli p;
  std::complex<double> phase = 1.0;
  for (py::handle factor : key) {
    std::vector<py::object> pair = kv::unpack(factor, 2);
    unsigned q = chemistry::qubit_index(pair[0], "A qubit index");
    long long bits = letter_bits(pair[1]);
    Pauli single{(bits & 1) ? engine::index_t{1} << q : 0, (bits & 2) ? engine::index_t{1} << q : 0};
    auto [next, factor_phase] = chemistry::multiply(p, single);
    p = next;
    phase *= factor_phase;
  }
  return {p, phase};
}

std::vector<std::pair<Pauli, std::complex<double>>> pauli_terms(py::handle op) {
  std::vector<std::pair<Pauli, std::complex<double>>> out;
  py::list entries = py::list(kv::call_method(terms_of(op), s_items));
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> term = kv::unpack(entry, 2);
    auto [p, phase] = product_of(term[0]);
    out.emplace_back(p, phase * kv::as_c128(term[1]));
  }
  return out;
}

py::object commutator(kv::Call& c) {
  auto a = pauli_terms(c["op1"]), b = pauli_terms(c["op2"]);
  chemistry::PauliSum sum;
  for (const auto& [pa, ca] : a)
    for (const auto& [pb, cb] : b) {
      auto [ab, phase_ab] = chemistry::multiply(pa, pb);
      auto [ba, phase_ba] = chemistry::multiply(pb, pa);
      sum.add(ab, ca * cb * (phase_ab - phase_ba));
    }
  return make(qubit_operator, sum.to_terms(chemistry::kZero));
}

// ---------------------------------------------------------------- anticommutator

// tuple(a) + tuple(b) as tuples concatenate: a tuple subclass's own + is not asked
py::object concatenated(py::handle a, py::handle b) {
  return kv::steal(PySequence_Concat(py::tuple(py::reinterpret_borrow<py::object>(a)).ptr(),
                                     py::tuple(py::reinterpret_borrow<py::object>(b)).ptr()));
}

py::object anticommutator(kv::Call& c) {
  py::list a = py::list(kv::call_method(terms_of(c["op1"]), s_items));
  py::list b = py::list(kv::call_method(terms_of(c["op2"]), s_items));
  py::dict sum;
  auto products = [&](const py::list& left, const py::list& right) {
    for (py::handle l : kv::each(left)) {
      std::vector<py::object> lt = kv::unpack(l, 2);
      for (py::handle r : kv::each(right)) {
        std::vector<py::object> rt = kv::unpack(r, 2);
        add_into(sum, concatenated(lt[0], rt[0]), lt[1] * rt[1]);
      }
    }
  };
  products(a, b);
  products(b, a);
  return make(fermion_operator, without_small(sum));
}

// ---------------------------------------------------------------- normal_ordered

struct Ladder {
  long long mode;
  bool creation;
};

// Creations before annihilations, higher modes first within each group.
bool ordered_before(const Ladder& a, const Ladder& b) {
  if (a.creation != b.creation) return a.creation;
  return a.mode > b.mode;
}

constexpr const char* kBadAction = "A fermion action is 1 (creation) or 0 (annihilation), got {!r}";

std::vector<Ladder> ladders_of(py::handle key) {
  static const kv::Kept one{py::int_(1)}, zero{py::int_(0)};
  std::vector<Ladder> out;
  for (py::handle factor : key) {
    std::vector<py::object> pair = kv::unpack(factor, 2);
    py::object mode = kv::index(pair[0]);
    bool creation = kv::equal(pair[1], one);
    if (!creation && !kv::equal(pair[1], zero))
      kv::value_error(kv::sformat(kBadAction, pair[1]));
    out.push_back({kv::as_i64(mode), creation});
  }
  return out;
}

py::object ladder_key(const std::vector<Ladder>& ops) {
  py::tuple key(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) key[i] = py::make_tuple(py::int_(ops[i].mode), py::int_(ops[i].creation ? 1 : 0));
  return key;
}

// Adds coeff · (the product `ops`) in normal order to `out`: an adjacent pair out of order swaps
// with a sign, and a a† of one mode also leaves its contraction; a repeated operator is zero.
void normal_order_into(std::vector<Ladder> ops, py::object coeff, py::dict& out) {
  for (size_t i = 1; i < ops.size(); ++i) {
    for (size_t j = i; j > 0; --j) {
      Ladder& left = ops[j - 1];
      Ladder& right = ops[j];
      if (left.creation == right.creation && left.mode == right.mode) return;  // a_i a_i = 0
      if (!ordered_before(right, left)) break;
      if (!left.creation && right.creation && left.mode == right.mode) {
        std::vector<Ladder> contracted(ops.begin(), ops.begin() + static_cast<long>(j - 1));
        contracted.insert(contracted.end(), ops.begin() + static_cast<long>(j + 1), ops.end());
        normal_order_into(std::move(contracted), coeff, out);
      }
      std::swap(left, right);
      coeff = -coeff;
    }
  }
  add_into(out, ladder_key(ops), coeff);
}

py::object normal_ordered(kv::Call& c) {
  py::list entries = py::list(kv::call_method(terms_of(c["op"]), s_items));
  py::dict out;
  for (py::handle entry : kv::each(entries)) {
    std::vector<py::object> term = kv::unpack(entry, 2);
    normal_order_into(ladders_of(term[0]), term[1], out);
  }
  return make(fermion_operator, without_small(out));
}

// ---------------------------------------------------------------- records

py::object define_operator(kv::Module& mod, const char* name, const char* terms_type, const char* doc) {
  kv::ClassDef cls = mod.record(name);
  cls.doc(doc)
      .field_factory("terms", terms_type, kv::factory::dict())
      .def("__add__(self, other)", op_add)
      .def("__mul__(self, other)", op_mul)
      .def("__rmul__(self, other)", op_rmul);
  if (std::string_view(name) == "QubitOperator")
    cls.def("to_matrix(self, n_qubits: int)", to_matrix,
            "The dense 2**n x 2**n complex matrix, qubit 0 the most significant bit of an index. A matrix "
            "larger than this machine's physical memory is a MemoryError before anything is allocated; a NaN "
            "or infinite coefficient is a ValueError.");
  return cls.build();
}

void define_functions(kv::Module& mod) {
  mod.def("commutator(op1, op2)", commutator, "[op1, op2] = op1 op2 - op2 op1 of two qubit operators");
  mod.def("anticommutator(op1, op2)", anticommutator, "{op1, op2} = op1 op2 + op2 op1 of two fermion operators");
  mod.def("normal_ordered(op)", normal_ordered,
          "The fermion operator in normal order: creations left of annihilations, higher modes first");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Fermion and qubit operators.");
  kv::numpy();
  py::dict codes;
  codes["I"] = 0;
  codes["X"] = 1;
  codes["Z"] = 2;
  codes["Y"] = 3;
  letter_codes = codes;
  fermion_operator = define_operator(mod, "FermionOperator", "Dict[Tuple[Tuple[int, int], ...], complex]",
                                     "Fermionic operator: a weighted sum of products of a† (action 1) and a (action 0)");
  qubit_operator = define_operator(mod, "QubitOperator", "Dict[Tuple[Tuple[int, str], ...], complex]",
                                   "Qubit operator: a weighted sum of Pauli products");
  define_functions(mod);
}
