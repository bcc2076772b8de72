// korvid.verification.equivalence: dense unitaries of circuit-model circuits,
// computed on the native engine with qubit 0 as the most significant bit of a
// basis index, and equivalence of unitaries, states and circuits up to a
// global phase.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "korvid/verification/common/unitaries.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace verification = korvid::verification;
using verification::Buffer;
using verification::host_float;
using verification::less_than;
using verification::np_bool;


// Builds dense unitaries of circuits on the engine and judges sameness up to a global phase by how
// far the normalised overlap |trace(U1^H U2)| / rows falls below 1. A circuit is lowered while
// Python objects may be read, computed with the GIL released, then either compared as a raw buffer
// or handed to numpy. Matrices supplied by the caller take a similar path, read in place where
// their memory allows and through numpy's arithmetic otherwise. The module functions take the
// tolerance as an argument, while the checker class reads it from its own attribute and adds
// phases, probes and pairwise tables.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- gate table and matrix builders

constexpr const char* kFixedKinds[] = {"X", "Y", "Z", "H", "S", "T"};

// The side is recovered from the entry count, so 4 entries give a 2 by 2 array and 16 give 4 by 4.
// Rounding rather than truncating keeps a square root that lands just under a whole number from
// losing a row.
py::object matrix_array(const engine::Matrix& m) {
  const Py_ssize_t dim = static_cast<Py_ssize_t>(std::lround(std::sqrt(double(m.size()))));
  py::object out = kv::empty({dim, dim}, "complex128");
  kv::ArrayView view(out, true);
  std::copy(m.begin(), m.end(), view.as<std::complex<double>>());
  return out;
}

void define_gate_matrices(kv::Module& mod, py::handle gate_type) {
  py::dict table;
  // The result of KindFromName is dereferenced unchecked, so a name added to kFixedKinds must be
  // known to the engine as well as be an attribute of GateType.
  for (const char* kind : kFixedKinds)
    table[gate_type.attr(kind)] = matrix_array(engine::GateMatrix(*engine::KindFromName(kind), nullptr, 0));
  mod.attr("gate_matrices", table);
}

// Lowering comes first because it reads Python objects and needs the GIL, which unitary_of then
// releases for the computation. The finished buffer is moved into the array, so no second copy of
// the 4^n entries is made.
py::object circuit_to_matrix(py::handle circuit) {
  return verification::as_array(verification::unitary_of(verification::lowered_msb_first(circuit)));
}

constexpr const char* kNotTwoByTwo = "gate must be a 2 by 2 matrix, got shape {}";

// The operator applying `gate` to qubit `target` of n: the identity when the
// target is no qubit of the register.
py::object single_qubit_gate_matrix(kv::Call& c) {
  // Conversion to contiguous complex128 is what lets the four entries be read below as g[0] to
  // g[3] in row order, whatever dtype or strides the caller's matrix had.
  py::object gate = kv::ascontiguousarray(c["gate"], "complex128");
  py::object shape = gate.attr("shape");
  if (!kv::equal(shape, py::make_tuple(2, 2))) kv::value_error(kv::sformat(kNotTwoByTwo, shape));
  // A negative width is clamped to 0, which leaves no valid target and yields the 1 by 1 identity.
  const long long target = c.i64("target"), n = std::max(c.i64("n_qubits"), 0LL);
  engine::Circuit circuit(static_cast<unsigned>(n));
  // An outside target appends nothing, and the unitary of an empty circuit is the identity. For a
  // valid one the qubit number is flipped to the engine's bit order: with n = 3, target 0 goes to
  // bit 2 and target 2 to bit 0.
  if (target >= 0 && target < n) {
    kv::ArrayView view(gate);
    const auto* g = view.as<std::complex<double>>();
    circuit.AppendMatrix({static_cast<unsigned>(n - 1 - target)}, engine::Matrix(g, g + 4));
  }
  return verification::as_array(verification::unitary_of(circuit));
}

// Python's own refusal of the bit shift n - 1 - index for an index outside the register.
constexpr const char* kNegativeShift = "negative shift count";
constexpr const char* kSameQubit = "CNOT control and target must be different qubits";

py::object cnot_matrix(kv::Call& c) {
  const long long n = c.i64("n_qubits"), control = c.i64("control"), target = c.i64("target");
  // Both indices are checked before the casts to unsigned below, where a negative value would wrap
  // to a huge bit number. With n of 0 or less no index passes, so such a width is refused here
  // too.
  for (long long q : {control, target})
    if (q < 0 || q >= n) kv::value_error(kNegativeShift);
  if (control == target) kv::value_error(kSameQubit);
  engine::Circuit circuit(static_cast<unsigned>(n));
  // Flipped to the engine's bit order: for n = 3, control 0 and target 2 become bits 2 and 0.
  circuit.CNOT(static_cast<unsigned>(n - 1 - control), static_cast<unsigned>(n - 1 - target));
  return verification::as_array(verification::unitary_of(circuit));
}

// ---------------------------------------------------------------- unitary equivalence

// A 2-D C-ordered complex128 array whose side is a power of two, read in place as
// a unitary buffer; empty for anything else (numpy's own arithmetic then applies).
class InPlaceUnitary {
 public:
  // Returns null instead of raising for an unsuitable array, since overlap_of has a numpy route to
  // fall back on. The checks run on the buffer's own description of its memory, not on Python
  // attributes of the object.
  static std::unique_ptr<InPlaceUnitary> of(py::handle array) {
    if (!py::isinstance<py::buffer>(array)) return nullptr;
    auto view = std::make_unique<kv::ArrayView>(array);
    // Native-order complex doubles of 16 bytes, laid out without gaps, are the layout the engine's
    // buffer type expects. A transposed view or a complex64 array therefore takes the numpy route.
    if (view->ndim() != 2 || kv::native_format(*view) != "Zd" || view->itemsize() != 16 || !view->contiguous())
      return nullptr;
    const Py_ssize_t side = view->shape(0);
    // A power of two has a single bit set, so side & (side - 1) is 0: 8 & 7 gives 0, while 6 & 5
    // gives 4 and is turned away.
    if (side != view->shape(1) || side < 1 || (side & (side - 1)) != 0) return nullptr;
    // Foreign memory may start at any byte offset, and reading it as std::complex<double> below
    // its alignment is undefined behaviour in C++.
    if (reinterpret_cast<std::uintptr_t>(view->data()) % alignof(std::complex<double>) != 0) return nullptr;
    // Finds the exponent of the side: 1 gives 0 qubits, 2 gives 1 and 8 gives 3.
    unsigned qubits = 0;
    while ((Py_ssize_t{1} << qubits) < side) ++qubits;
    return std::unique_ptr<InPlaceUnitary>(new InPlaceUnitary(std::move(view), qubits));
  }
  const Buffer& buffer() const { return buffer_; }
  double rows() const { return static_cast<double>(view_->shape(0)); }

 private:
  // A matrix on n qubits has 4^n entries, hence a buffer of 2n qubits: side 4 gives qubits = 2 and
  // a view of 4 qubits, or 16 entries.
  InPlaceUnitary(std::unique_ptr<kv::ArrayView> view, unsigned qubits)
      : view_(std::move(view)),
        buffer_(Buffer::View(view_->as<std::complex<double>>(), 2 * qubits)) {}
  // Must stay declared before buffer_: members are initialised in declaration order and buffer_ is
  // built from this view's pointer. Destruction runs in reverse, so the memory outlives the buffer
  // that looks into it.
  std::unique_ptr<kv::ArrayView> view_;
  Buffer buffer_;
};

// trace(U1^H U2) divided by the rows of U1: natively when both are read in
// place, otherwise by numpy's trace of the matrix product.
struct Overlap {
  // Exactly one of the two results is filled by overlap_of. Test `native` first, because `host` is
  // an empty object when the engine did the work.
  std::optional<std::complex<double>> native;
  py::object host;

  // 1 - |overlap|, a numpy float as numpy's arithmetic gives it
  py::object distance() const {
    // Wrapped as a numpy float64 so that the later comparison with the tolerance gives a numpy
    // boolean on this route as well.
    if (native) return kv::numpy().attr("float64")(1.0 - std::abs(*native));
    return py::float_(1.0) - kv::numpy().attr("abs")(host);
  }
  // The angle φ, in radians, for which U2 is about e^(iφ) U1. With U2 = i U1 the overlap is i and
  // the phase is π/2. It has meaning as a global phase when the distance is close to 0.
  py::object phase() const {
    if (native) return py::float_(std::arg(*native));
    return host_float(kv::numpy().attr("angle")(host));
  }
};

// trace(U1^H U2) equals the sum of conj(U1[i,j]) U2[i,j], so the engine gets it as an inner
// product of the flattened matrices without forming their product. The second array is not
// inspected when the first is already unsuitable.
Overlap overlap_of(py::handle u1, py::handle u2) {
  auto a = InPlaceUnitary::of(u1), b = a ? InPlaceUnitary::of(u2) : nullptr;
  // the buffers' own sides: a `shape` the caller compared may not be the memory's
  if (a && b && a->rows() == b->rows()) return {verification::overlap(a->buffer(), b->buffer()) / a->rows(), {}};
  py::object adjoint = kv::numpy().attr("conj")(kv::numpy().attr("transpose")(u1));
  py::object trace = kv::numpy().attr("trace")(kv::matmul(adjoint, u2));
  return {std::nullopt, trace / u1.attr("shape")[py::int_(0)]};
}

struct Verdict {
  py::object equivalent, distance;
  std::optional<Overlap> overlap;  // absent when the shapes differ
};

Verdict unitary_verdict(py::handle u1, py::handle u2, double tolerance) {
  // Differing shapes are an answer, not an error: plain False, infinite distance and no overlap,
  // so code that wants the phase must look at `equivalent` first.
  if (!kv::equal(u1.attr("shape"), u2.attr("shape"))) return {py::bool_(false), py::float_(kInfinity), {}};
  Overlap ov = overlap_of(u1, u2);
  py::object distance = ov.distance();
  // The comparison is strict, so a distance equal to the tolerance is not equivalent, and a
  // tolerance of 0 rejects even a distance of exactly 0.
  return {less_than(distance, tolerance), host_float(distance), std::move(ov)};
}

py::object check_unitary_equivalence(kv::Call& c) {
  Verdict v = unitary_verdict(c["U1"], c["U2"], c.f64("tolerance"));
  return py::make_tuple(v.equivalent, v.distance);
}

// ---------------------------------------------------------------- state equivalence

py::object state_equivalence(py::handle state1, py::handle state2, double tolerance) {
  py::object norm = kv::numpy().attr("linalg").attr("norm");
  // Dividing by the norm makes scale irrelevant, so [2, 0] and [1, 0] have distance 0.
  py::object s1 = py::reinterpret_borrow<py::object>(state1) / norm(state1);
  py::object s2 = py::reinterpret_borrow<py::object>(state2) / norm(state2);
  // vdot conjugates its first argument and flattens both, and the absolute value drops the global
  // phase. For [1, 0] against [1, 1] the overlap is about 0.707 and the distance about 0.293.
  py::object overlap = kv::numpy().attr("abs")(kv::numpy().attr("vdot")(s1, s2));
  py::object distance = py::float_(1.0) - overlap;
  return py::make_tuple(less_than(distance, tolerance), host_float(distance));
}

// ---------------------------------------------------------------- circuit equivalence

constexpr const char* kWidthsDiffer = "Different number of qubits";

bool same_width(py::handle circuit1, py::handle circuit2) {
  return kv::equal(circuit1.attr("n_qubits"), circuit2.attr("n_qubits"));
}

py::dict width_refusal() {
  py::dict d;
  d["reason"] = kWidthsDiffer;
  return d;
}

// Whether two unitaries of one width agree up to a global phase, with their distance.
std::pair<bool, double> buffers_verdict(const Buffer& u1, const Buffer& u2, double tolerance) {
  // The buffer counts 2n qubits, so half of them gives the row count: 4 qubits means n = 2 and 4
  // rows. Dividing by it scales the overlap of a unitary with itself to 1, whereas X against the
  // identity has trace 0 and distance 1.
  const double rows = static_cast<double>(engine::index_t{1} << (u1.num_qubits() / 2));
  const double distance = 1.0 - std::abs(verification::overlap(u1, u2) / rows);
  return {distance < tolerance, distance};
}

py::dict circuit_details(py::handle circuit1, py::handle circuit2, double distance) {
  py::dict d;
  d["unitary_distance"] = py::float_(distance);
  d["n_qubits"] = circuit1.attr("n_qubits");
  d["circuit1_depth"] = circuit1.attr("depth");
  d["circuit2_depth"] = circuit2.attr("depth");
  d["circuit1_gates"] = verification::gate_count(circuit1);
  d["circuit2_gates"] = verification::gate_count(circuit2);
  return d;
}

// The pair of check_circuit_equivalence; the unitaries built are left in `u1`, `u2`.
py::tuple circuit_verdict(py::handle circuit1, py::handle circuit2, double tolerance, Buffer* u1 = nullptr,
                          Buffer* u2 = nullptr) {
  // The widths must be settled before any unitary is built, because the inner product below needs
  // buffers of equal size. On this path `u1` and `u2` are left untouched.
  if (!same_width(circuit1, circuit2)) return py::make_tuple(py::bool_(false), width_refusal());
  Buffer a = verification::unitary_of(verification::lowered_msb_first(circuit1));
  Buffer b = verification::unitary_of(verification::lowered_msb_first(circuit2));
  auto [equivalent, distance] = buffers_verdict(a, b, tolerance);
  py::tuple out = py::make_tuple(np_bool(equivalent), circuit_details(circuit1, circuit2, distance));
  // Handed over last, since the verdict above still reads both buffers.
  if (u1) *u1 = std::move(a);
  if (u2) *u2 = std::move(b);
  return out;
}

py::object check_circuit_equivalence(kv::Call& c) {
  return circuit_verdict(c["circuit1"], c["circuit2"], c.f64("tolerance"));
}

py::object circuits_equal_up_to_phase(kv::Call& c) {
  // Takes the first element of the pair, so both unitaries and the details are computed here as
  // well.
  return circuit_verdict(c["circuit1"], c["circuit2"], c.f64("tolerance"))[0];
}

// Each signature string declares the Python argument names and defaults, and the bodies look
// arguments up by those names. Renaming one means changing both places.
void define_functions(kv::Module& mod) {
  mod.def("_circuit_to_matrix(circuit)", [](kv::Call& c) { return circuit_to_matrix(c["circuit"]); },
          "The circuit's 2^n by 2^n unitary, qubit 0 the most significant bit of a basis index. Every gate "
          "kind is applied with its angles; a gate's controls are carried on its record, not applied.");
  mod.def("_single_qubit_gate_matrix(gate, target: int, n_qubits: int)", single_qubit_gate_matrix,
          "The 2^n by 2^n operator applying the 2 by 2 `gate` to qubit `target` (qubit 0 most significant); "
          "the identity when `target` is no qubit of the register.");
  mod.def("_cnot_matrix(n_qubits: int, control: int, target: int)", cnot_matrix,
          "The 2^n by 2^n CNOT permutation, qubit 0 the most significant bit.");
  mod.def("check_unitary_equivalence(U1, U2, tolerance: float = 1e-10)", check_unitary_equivalence,
          "(equivalent, distance) with distance 1 - |trace(U1^H U2)| / rows, equivalent when it is below "
          "the tolerance. No unitarity check is made: inputs that are not unitary can give a negative "
          "distance (the identity against twice the identity is 'equivalent').");
  mod.def("check_state_equivalence(state1, state2, tolerance: float = 1e-10)",
          [](kv::Call& c) { return state_equivalence(c["state1"], c["state2"], c.f64("tolerance")); },
          "(equivalent, distance) of two states up to a global phase and a norm.");
  mod.def("check_circuit_equivalence(circuit1, circuit2, tolerance: float = 1e-10)", check_circuit_equivalence,
          "(equivalent, details) of two circuits' unitaries up to a global phase.");
  mod.def("circuits_equal_up_to_phase(circuit1, circuit2, tolerance: float = 1e-10)", circuits_equal_up_to_phase,
          "Whether the two circuits' unitaries agree up to a global phase.");
}

// ---------------------------------------------------------------- EquivalenceChecker

double tolerance_of(py::handle self) { return kv::as_f64(kv::to_float(self.attr("tolerance"), "tolerance")); }

// Sets the attribute that tolerance_of reads back at each check, so assigning a new `tolerance` to
// an existing checker takes effect on its next call.
void checker_init(kv::Call& c) { c.self().attr("tolerance") = c["tolerance"]; }

py::object check_unitary(kv::Call& c) {
  py::object u1 = c["U1"], u2 = c["U2"];
  Verdict v = unitary_verdict(u1, u2, tolerance_of(c.self()));
  py::dict out;
  out["equivalent"] = v.equivalent;
  out["distance"] = v.distance;
  // The overlap is absent only when the shapes differ, and the verdict is then False, so this
  // dereference is reached with a value present.
  out["global_phase"] = kv::is_true(v.equivalent) ? v.overlap->phase() : py::none();
  // Unlike the distance, this norm keeps the global phase: the 2 by 2 identity against its
  // negative has distance 0 but a norm of about 2.83.
  out["matrix_norm_diff"] = verification::frobenius(u1 - u2);
  return out;
}

constexpr long long kMaxProbes = 4;

py::object check_circuit(kv::Call& c) {
  py::object circuit1 = c["circuit1"], circuit2 = c["circuit2"];
  const double tolerance = tolerance_of(c.self());
  Buffer a, b;
  py::tuple verdict = circuit_verdict(circuit1, circuit2, tolerance, &a, &b);
  py::dict out;
  out["equivalent"] = verdict[0];
  out["details"] = verdict[1];
  // With differing widths circuit_verdict left `a` and `b` unfilled, so the report ends here
  // without a `basis_state_tests` entry.
  if (!same_width(circuit1, circuit2)) return out;
  // Read before the buffers are moved into numpy arrays on the next line, which gives up their
  // contents.
  const long long dim = 1LL << (a.num_qubits() / 2);
  py::object u1 = verification::as_array(std::move(a)), u2 = verification::as_array(std::move(b));
  py::list probes;
  // One qubit has 2 basis states and gets 2 probes; three qubits have 8 and get the first 4.
  for (long long i = 0; i < std::min(dim, kMaxProbes); ++i) {
    py::object input = kv::numpy().attr("zeros")(py::int_(dim));
    input[py::int_(i)] = py::float_(1.0);
    // Multiplying by a basis vector picks out column i of each unitary. Each column is compared up
    // to its own phase, so probes can pass where the unitaries differ: Z against the identity has
    // distance 0 on both probes, yet its trace is 0 and the circuits are not equivalent.
    py::object out1 = kv::matmul(u1, input), out2 = kv::matmul(u2, input);
    py::tuple state = state_equivalence(out1, out2, tolerance);
    py::dict probe;
    probe["input_state"] = py::int_(i);
    probe["equivalent"] = state[0];
    probe["distance"] = state[1];
    probes.append(probe);
  }
  out["basis_state_tests"] = probes;
  return out;
}

// Unitaries of the circuits being compared, each built once while the memory
// they take stays within a budget; past it, one is built anew when needed.
class UnitaryCache {
 public:
  // The handle does not own the circuits, so the caller must hold a reference for the cache's
  // lifetime. The slots are sized once and never resized, which keeps references returned by get
  // valid.
  explicit UnitaryCache(py::handle circuits, Py_ssize_t count) : circuits_(circuits), kept_(count) {}

  // The result refers either to a kept slot or to `scratch`, so it is valid no longer than the
  // scratch buffer passed in. Two results used together need two scratch buffers, or the second
  // could overwrite the first.
  const Buffer& get(Py_ssize_t i, Buffer& scratch) {
    if (kept_[i]) return *kept_[i];
    Buffer u = verification::unitary_of(verification::lowered_msb_first(circuits_[py::int_(i)]));
    const std::size_t bytes = sizeof(std::complex<double>) * u.size();
    // A 12-qubit unitary takes 2^24 entries of 16 bytes, or 256 MiB, so four of them fill the
    // budget exactly and a fifth is rebuilt on demand. A smaller one met later may still be kept
    // if it fits.
    if (bytes_ + bytes > kBudget) {
      scratch = std::move(u);
      return scratch;
    }
    bytes_ += bytes;
    kept_[i] = std::move(u);
    return *kept_[i];
  }

 private:
  static constexpr std::size_t kBudget = std::size_t{1} << 30;
  py::handle circuits_;
  std::vector<std::optional<Buffer>> kept_;
  std::size_t bytes_ = 0;
};

py::object compare_multiple_circuits(kv::Call& c) {
  py::object circuits = c["circuits"];
  const double tolerance = tolerance_of(c.self());
  const Py_ssize_t m = py::len(circuits);
  std::vector<unsigned char> equal(static_cast<std::size_t>(m * m), 0);
  UnitaryCache cache(circuits, m);
  bool all = true;
  for (Py_ssize_t i = 0; i < m; ++i)
    for (Py_ssize_t j = i; j < m; ++j) {
      bool e = true;
      // The diagonal is taken as true without building anything, so a list of one circuit is never
      // lowered.
      if (i != j) {
        e = false;
        if (same_width(circuits[py::int_(i)], circuits[py::int_(j)])) {
          Buffer scratch_i, scratch_j;
          const Buffer& ui = cache.get(i, scratch_i);
          const Buffer& uj = cache.get(j, scratch_j);
          e = buffers_verdict(ui, uj, tolerance).first;
        }
      }
      // The distance is symmetric, so one comparison fills both halves. Pairs are judged
      // separately and not inferred from one another, since closeness within a tolerance is not
      // transitive.
      equal[i * m + j] = equal[j * m + i] = e;
      all = all && e;
    }
  py::object matrix = kv::zeros({m, m}, "bool");
  // An empty list skips the copy and gives a 0 by 0 matrix, with `all_equivalent` still True from
  // its starting value.
  if (m > 0) {
    kv::ArrayView view(matrix, true);
    std::copy(equal.begin(), equal.end(), view.as<unsigned char>());
  }
  py::dict out;
  out["n_circuits"] = py::int_(m);
  out["equivalence_matrix"] = matrix;
  out["all_equivalent"] = np_bool(all);
  return out;
}

void define_EquivalenceChecker(kv::Module& mod) {
  mod.class_("EquivalenceChecker")
      .doc("Equivalence checks with details: the global phase, the plain matrix difference, basis-state "
           "probes and a pairwise comparison of many circuits. `tolerance` is read on every call.")
      .def("__init__(self, tolerance: float = 1e-10)", checker_init)
      .def("check_unitary(self, U1, U2)", check_unitary)
      .def("check_circuit(self, circuit1, circuit2)", check_circuit)
      .def("compare_multiple_circuits(self, circuits)", compare_multiple_circuits)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Circuit unitaries and equivalence checking up to a global phase. Unitaries are built on the native "
          "engine; in a basis index qubit 0 is the most significant bit.");
    // Fetched before define_gate_matrices runs, because the table's keys are members of this enum.
    py::object gate_type = kv::import_from("korvid.core", "GateType");
  mod.attr("np", kv::numpy());
  mod.attr("UnifiedCircuit", kv::import_from("korvid.core", "UnifiedCircuit"));
  mod.attr("GateType", gate_type);
  define_gate_matrices(mod, gate_type);
  define_functions(mod);
  define_EquivalenceChecker(mod);
}
