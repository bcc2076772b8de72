// korvid.entanglement.witnesses: tests that decide whether a bipartite state is entangled: the CHSH
// inequality on measured correlators, the Bell and PPT witnesses, the positive-partial-transpose and
// realignment (CCNR) criteria, and EntanglementWitness, which runs them on one state.
#include <complex>
#include <optional>

#include "engine/partial.h"
#include "kv/kv.h"
#include "korvid/common/states.h"

// Load-time imports: korvid.entanglement.measures (partial_transpose).

namespace {

namespace entanglement = korvid::entanglement;
using entanglement::linalg;

kv::Kept partial_transpose;  // korvid.entanglement.measures.partial_transpose
kv::Kept bell_witness;       // 0.5 I - |phi+><phi+|

constexpr double kChshBound = 2.0;
constexpr double kCcnrBound = 1.0;
// A pure product state's realigned trace norm is exactly 1, which the singular values reach only to
// rounding: a few units of it above the bound still count as at the bound.
constexpr double kCcnrRelativeTolerance = 1e-12;
// A PPT eigenvalue or Bell witness value below this counts as entangled in the class operations.
constexpr double kEntangledBelow = -1e-6;

// ---------------------------------------------------------------- module functions

constexpr const char* kUnknownInequality = "Unknown inequality type: {}";

double correlator(py::handle measurements, const char* key) {
  py::object value = kv::get_or(measurements, key);
  return value ? kv::as_f64(value) : 0.0;
}

py::object bell_inequality_test(kv::Call& c) {
  py::object inequality = c["inequality"];
  if (!kv::equal(inequality, "CHSH")) kv::value_error(kv::sformat(kUnknownInequality, inequality));
  py::object m = c["measurements"];
  double ab = correlator(m, "AB"), ab_prime = correlator(m, "AB_prime");
  double a_prime_b = correlator(m, "A_primeB"), a_prime_b_prime = correlator(m, "A_primeB_prime");
  double s = std::abs(ab - ab_prime + a_prime_b + a_prime_b_prime);
  return py::make_tuple(s, py::bool_(s > kChshBound));
}

constexpr const char* kNoEigenvalues = "the partial transpose of shape {} has no eigenvalues";

// The smallest eigenvalue of the partial transpose over the inferred split.
double ppt_of(py::handle state, py::handle subsystem) {
  auto [dim_a, dim_b] = entanglement::exact_split(entanglement::rows(state));
  py::object transposed = partial_transpose(state, dim_a, dim_b, subsystem);
  py::object eigenvalues = kv::ascontiguousarray(linalg.attr("eigvalsh")(transposed), "float64");
  kv::ArrayView view(eigenvalues);
  if (view.size() == 0) kv::value_error(kv::sformat(kNoEigenvalues, transposed.attr("shape")));
  return view.as<double>()[0];  // ascending
}

constexpr const char* kBellNeedsTwoQubits = "Bell witness requires two-qubit state";

// Re tr(W rho) with W = 0.5 I - |phi+><phi+|.
double bell_value(py::handle state) {
  if (entanglement::rows(state) != 4) kv::value_error(kBellNeedsTwoQubits);
  py::object product = kv::numpy().attr("matmul")(bell_witness, state);
  return kv::as_f64(py::object(kv::numpy().attr("trace")(product).attr("real")));
}

constexpr const char* kUnknownWitness = "Unknown witness type: {}";

py::object witness_operator(kv::Call& c) {
  py::object kind = c["witness_type"];
  if (kv::equal(kind, "PPT")) return py::float_(ppt_of(c["state"], py::int_(0)));
  if (kv::equal(kind, "Bell")) return py::float_(bell_value(c["state"]));
  kv::value_error(kv::sformat(kUnknownWitness, kind));
}

py::object ppt_criterion(kv::Call& c) { return py::float_(ppt_of(c["state"], c["subsystem"])); }

// The realigned matrix through numpy, for states that are not two-dimensional even as complex128.
py::object numpy_realign(py::handle state, long long dim_a, long long dim_b) {
  py::object array = kv::ascontiguousarray(state, "complex128");
  long long n = entanglement::leading_block(array, dim_a, dim_b);
  (void)n;  // dim_a, dim_b >= 1 here, so n > 0
  py::tuple shape = array.attr("shape");
  py::object rest = kv::slice(shape, py::int_(2), py::handle());
  py::object block = array[py::make_tuple(py::slice(0, n, 1), py::slice(0, n, 1))];
  py::object split = block.attr("reshape")(py::make_tuple(dim_a, dim_b, dim_a, dim_b) + rest);
  py::object out = kv::zeros({dim_a * dim_a, dim_b * dim_b}, "complex128");
  // extra axes do not fit a matrix: numpy's broadcast error
  out[py::ellipsis()] = kv::numpy().attr("swapaxes")(split, 1, 2).attr("reshape")(
      py::make_tuple(dim_a * dim_a, dim_b * dim_b) + rest);
  return out;
}

// The trace norm of the realigned state, R[i d_A + j, k d_B + l] = rho[i d_B + k, j d_B + l], is at
// most 1 for a separable state (to a relative 1e-12).
bool ccnr_of(py::handle state) {
  auto [dim_a, dim_b] = entanglement::exact_split(entanglement::rows(state));
  py::object realigned = entanglement::complex_result(state, dim_a, dim_b, dim_a * dim_a, dim_b * dim_b,
                                             [&](auto rho, std::complex<double>* out) {
                                               engine::Realign(rho, dim_a, dim_b, out);
                                             });
  if (!realigned) realigned = numpy_realign(state, dim_a, dim_b);
  py::object singular = kv::ascontiguousarray(linalg.attr("svd")(realigned, py::arg("compute_uv") = false), "float64");
  kv::ArrayView view(singular);
  const double* s = view.as<double>();
  double norm = 0.0;
  for (Py_ssize_t i = 0; i < view.size(); ++i) norm += s[i];
  return norm <= kCcnrBound * (1.0 + kCcnrRelativeTolerance);
}

py::object ccnr_criterion(kv::Call& c) { return py::bool_(ccnr_of(c["state"])); }

// ---------------------------------------------------------------- EntanglementWitness

void witness_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("state") = c["state"];
  self.attr("dim") = py::int_(entanglement::rows(c["state"]));
}

py::dict error_entry(const py::error_already_set& e) {
  py::dict entry;
  entry["error"] = kv::text(kv::error_text(e));
  return entry;
}

py::object apply_all_tests(kv::Call& c) {
  py::object self = c.self();
  py::object state = self.attr("state");
  py::dict results;
  try {
    double v = ppt_of(state, py::int_(0));
    py::dict entry;
    entry["min_eigenvalue"] = py::float_(v);
    entry["is_entangled"] = py::bool_(v < kEntangledBelow);
    results["ppt_criterion"] = entry;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    results["ppt_criterion"] = error_entry(e);
  }
  try {
    bool separable = ccnr_of(state);
    py::dict entry;
    entry["is_separable"] = py::bool_(separable);
    entry["is_entangled"] = py::bool_(!separable);
    results["ccnr_criterion"] = entry;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    results["ccnr_criterion"] = error_entry(e);
  }
  if (kv::equal(self.attr("dim"), py::int_(4))) {
    try {
      double w = bell_value(state);
      py::dict entry;
      entry["value"] = py::float_(w);
      entry["is_entangled"] = py::bool_(w < kEntangledBelow);
      results["bell_witness"] = entry;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      results["bell_witness"] = error_entry(e);
    }
  }
  return results;
}

py::object witness_is_entangled(kv::Call& c) {
  try {
    return py::bool_(ppt_of(c.self().attr("state"), py::int_(0)) < kEntangledBelow);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return py::bool_(false);
  }
}

// A criterion that cannot be computed is skipped; when neither can be, that is an error, not a
// verdict of separability, and the PPT failure is raised.
py::object separability_test(kv::Call& c) {
  py::object state = c.self().attr("state");
  std::optional<py::error_already_set> ppt_failure;
  try {
    if (ppt_of(state, py::int_(0)) < kEntangledBelow) return py::make_tuple(false, "PPT criterion violated");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    ppt_failure = e;
  }
  try {
    if (!ccnr_of(state)) return py::make_tuple(false, "CCNR criterion violated");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    if (ppt_failure) throw *ppt_failure;
  }
  return py::make_tuple(true, "All criteria satisfied");
}

void define_functions(kv::Module& mod) {
  mod.def("bell_inequality_test(measurements: dict, inequality: str = 'CHSH')", bell_inequality_test,
          "(S, S > 2) with S = |E(a,b) - E(a,b') + E(a',b) + E(a',b')| from the correlators 'AB',\n"
          "'AB_prime', 'A_primeB' and 'A_primeB_prime' (0.0 when missing).");
  mod.def("witness_operator(state, witness_type: str = 'PPT')", witness_operator,
          "The PPT witness (smallest partial-transpose eigenvalue) or the Bell witness\n"
          "Re tr((0.5 I - |phi+><phi+|) rho) of a two-qubit state; negative values detect entanglement.");
  mod.def("ppt_criterion(state, subsystem: int = 0)", ppt_criterion,
          "The smallest eigenvalue of the partial transpose (negative: entangled).");
  mod.def("ccnr_criterion(state)", ccnr_criterion,
          "Whether the trace norm of the realigned state is at most 1 (False: entangled). The bound allows a\n"
          "relative 1e-12 for rounding, so a pure product state, whose norm is exactly 1, passes.");
}

void define_EntanglementWitness(kv::Module& mod) {
  mod.class_("EntanglementWitness")
      .doc("The entanglement tests run on one density matrix, held by reference.")
      .def("__init__(self, state)", witness_init)
      .def("apply_all_tests(self)", apply_all_tests,
           "{'ppt_criterion', 'ccnr_criterion', 'bell_witness' (4 x 4 states)}: each a result\n"
           "dictionary, or {'error': text} when the test failed.")
      .def("is_entangled(self)", witness_is_entangled,
           "Whether the PPT criterion detects entanglement; False when it cannot be computed.")
      .def("separability_test(self)", separability_test,
           "(is_separable, reason) by the PPT criterion, then the CCNR criterion (trace norm at most 1 to a\n"
           "relative 1e-12, so pure product states pass).")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Entanglement witnesses and separability criteria of bipartite density matrices.\n\n"
          "The split d = d_A d_B is inferred as d_A = floor(sqrt(d)), d_B = d // d_A, A the most\n"
          "significant factor.");
  entanglement::load_linalg();
  partial_transpose = kv::import_from("korvid.entanglement.measures", "partial_transpose");
  py::object phi = kv::numpy().attr("array")(py::make_tuple(1, 0, 0, 1)) / kv::numpy().attr("sqrt")(2);
  py::object projector = kv::numpy().attr("outer")(phi, kv::numpy().attr("conj")(phi));
  bell_witness = py::object(py::float_(0.5) * kv::numpy().attr("eye")(4) - projector);
  define_functions(mod);
  define_EntanglementWitness(mod);
}
