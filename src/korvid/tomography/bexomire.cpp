// korvid.tomography.bexomire: process tomography: the Pauli transfer matrix and the chi matrix of a
// process reconstructed from (input, output) density-matrix pairs, its process fidelity with a target
// and its average gate fidelity, and the probe states that drive a process.
#include <complex>
#include <string>
#include <vector>

#include "engine/pauli.h"
#include "kv/kv.h"
#include "korvid/common/dimensions.h"
#include "korvid/common/states.h"
#include "korvid/tomography/common/registers.h"

// Load-time imports: no other Korvid module.

namespace {

namespace core = korvid::core;
namespace entanglement = korvid::entanglement;
namespace tomography = korvid::tomography;
using tomography::C;
using tomography::index_t;
using tomography::linalg;
using core::dimension;

kv::Kept tomography_class;  // ProcessTomography, for the module functions
kv::Kept probes;            // |0>, |1>, |+>, |+i>, |->, |-i> as 2 x 2 density matrices

// ---------------------------------------------------------------- probe states

constexpr const char* kProbeStates = "The {} product probe states of {} qubits";
constexpr const char* kPower = "{}**{}";

// The products of `used` probes over n qubits (used ** n matrices of 4 ** n entries) must fit in memory.
void require_probe_memory(py::handle n_qubits, int used) {
  if (!kv::compare(n_qubits, py::int_(1), Py_GT)) return;
  // the count written out where the bytes are, as a power where they are too
  py::object count = kv::compare(n_qubits, py::int_(64), Py_LE) ? kv::power(py::int_(used), n_qubits)
                                                                 : py::object(kv::text(kv::sformat(kPower, used, n_qubits)));
  tomography::require_memory(py::int_(16), 4 * used, n_qubits, kv::sformat(kProbeStates, count, n_qubits));
}

// The products of the first `used` probes over n qubits, qubit 0 the leftmost factor, in
// lexicographic order (the last qubit's probe changing fastest).
py::list probe_products(py::handle n_qubits, int used, py::handle dim) {
  require_probe_memory(n_qubits, used);
  long long n = kv::as_i64(n_qubits);
  py::list singles;  // copies: a caller may change what it is given
  for (int i = 0; i < used; ++i) singles.append(py::object(probes.attr("__getitem__")(i)).attr("copy")());
  if (n == 1) return singles;
  if (n < 1) {  // the register's maximally mixed state (a fraction of a dimension fails as the host fails)
    py::list one;
    one.append(kv::numpy().attr("identity")(dim) / dim);
    return one;
  }
  // kron(prefix, single) as numpy's outer product with the factors' axes interleaved: the same
  // entries and element type as numpy.kron, without its general-shape work per call
  py::object outer = kv::numpy().attr("multiply").attr("outer");
  py::object interleave = py::make_tuple(0, 2, 1, 3);
  py::list products = singles;
  for (long long q = 1; q < n; ++q) {
    py::tuple side = py::make_tuple(py::int_(2) << py::int_(q), py::int_(2) << py::int_(q));
    py::list longer;
    for (py::handle prefix : kv::each(products))
      for (py::handle single : kv::each(singles))
        longer.append(outer(prefix, single).attr("transpose")(interleave).attr("reshape")(side));
    products = longer;
  }
  return products;
}

py::object generate_input_states(kv::Call& c) {
  py::object n = c["n_qubits"];
  require_probe_memory(n, 6);
  return probe_products(n, 6, dimension(n));
}

// ---------------------------------------------------------------- ProcessTomography

void process_init(kv::Call& c) {
  py::object self = c.self(), n = c["n_qubits"];
  py::object given = c["input_states"];
  const bool defaults = given.is_none() || py::len(given) == 0;
  if (defaults) require_probe_memory(n, 4);  // before 2 ** n, which may be as large
  self.attr("n_qubits") = n;
  self.attr("dim") = dimension(n);
  self.attr("input_states") = defaults ? self.attr("_default_input_states")() : given;
  self.attr("input_output_pairs") = py::list();
}

py::object default_input_states(kv::Call& c) {
  py::object self = c.self();
  return probe_products(self.attr("n_qubits"), 4, self.attr("dim"));
}

void add_input_output(kv::Call& c) {
  kv::append(c.self().attr("input_output_pairs"), py::make_tuple(c["input_state"], c["output_state"]));
}

constexpr const char* kNotAMatrix = "Input and output states must be {} x {} matrices, got shape {}";
constexpr const char* kNotSpanning =
    "The input states span {} of the {} dimensions of the operator space; the process can only be "
    "reconstructed from input states that span them all";

// tr(P_s state) for every Pauli string s, into row `row` of a (pairs x 4^n) array.
void pauli_row(py::handle state, unsigned n, C* row) {
  py::object dense = kv::ascontiguousarray(state, "complex128");
  const Py_ssize_t dim = Py_ssize_t{1} << n;
  py::tuple shape = dense.attr("shape");
  if (shape.size() != 2 || kv::as_i64(shape[0]) != dim || kv::as_i64(shape[1]) != dim)
    kv::value_error(kv::sformat(kNotAMatrix, py::int_(dim), py::int_(dim), shape));
  kv::ArrayView view(dense);
  engine::PauliExpand(n, view.as<C>(), row);
}

constexpr const char* kProcessMatrices = "The process matrices of {} qubits";

// The register size and the Pauli transfer matrix R_ij = tr(P_i E(P_j)) / d of the pairs (Pauli
// order I, X, Y, Z, qubit 0 the leftmost factor): with a_k and b_k the Pauli coefficients of input
// and output k, R a_k = b_k solved by least squares.
std::pair<unsigned, py::object> transfer_matrix(py::handle self) {
  py::object n_qubits = self.attr("n_qubits");
  unsigned n = tomography::qubit_count(n_qubits, 1, "The process's states");
  // the transfer matrix, the Pauli basis and the products of the chi matrix: 16^n entries each
  tomography::require_memory(py::int_(16 * 6), 16, n_qubits, kv::sformat(kProcessMatrices, n_qubits));
  const Py_ssize_t strings = Py_ssize_t{1} << (2 * n);
  // a snapshot, a subclass's too (py::tuple keeps one as it is): converting a state may run host code
  py::tuple pairs = kv::tuple_of(self.attr("input_output_pairs"));
  const Py_ssize_t count = static_cast<Py_ssize_t>(pairs.size());
  py::object inputs = kv::empty({count, strings}, "complex128"), outputs = kv::empty({count, strings}, "complex128");
  {
    kv::ArrayView in(inputs, true), out(outputs, true);
    for (Py_ssize_t k = 0; k < count; ++k) {
      auto pair = kv::unpack(pairs[k], 2);
      pauli_row(pair[0], n, in.as<C>() + k * strings);
      pauli_row(pair[1], n, out.as<C>() + k * strings);
    }
  }
  py::object rank = py::int_(0);
  py::object solution = py::none();
  if (count > 0) {
    py::tuple fit = linalg.attr("lstsq")(inputs, outputs, py::arg("rcond") = py::none());
    solution = fit[0];
    rank = fit[2];
  }
  if (kv::as_i64(rank) < strings) kv::value_error(kv::sformat(kNotSpanning, rank, py::int_(strings)));
  return {n, kv::ascontiguousarray(kv::numpy().attr("real")(solution.attr("T")))};
}

py::object reconstruct_pauli_transfer_matrix(kv::Call& c) { return transfer_matrix(c.self()).second; }

// chi of E(rho) = sum chi_mn P_m rho P_n from the transfer matrix: with U the matrix whose column m is
// P_m read row by row, the superoperator is S = U R U^dagger / d, the Choi matrix its reshuffle
// J[(c,a),(c',b)] = S[(c,c'),(a,b)], and chi = U^dagger J U / d^2.
py::object reconstruct_chi_matrix(kv::Call& c) {
  auto [n, ptm] = transfer_matrix(c.self());
  const Py_ssize_t dim = Py_ssize_t{1} << n, strings = dim * dim;
  py::object basis = kv::zeros({strings, strings}, "complex128");
  {
    kv::ArrayView view(basis, true);
    C* u = view.as<C>();
    for (Py_ssize_t m = 0; m < strings; ++m) engine::PauliStringMatrix(n, m, u + m, dim * strings, strings);
  }
  py::object matmul = kv::numpy().attr("matmul");
  py::object adjoint = kv::numpy().attr("conj")(basis).attr("T");
  py::object superop = matmul(matmul(basis, ptm), adjoint) / py::float_(double(dim));
  py::object choi = superop.attr("reshape")(py::make_tuple(dim, dim, dim, dim))
                        .attr("transpose")(py::make_tuple(0, 2, 1, 3))
                        .attr("reshape")(py::make_tuple(strings, strings));
  return matmul(matmul(adjoint, choi), basis) / py::float_(double(strings));
}

double clipped(double f) {
  if (f < 0.0) f = 0.0;
  if (f > 1.0) f = 1.0;
  return f;
}

py::object process_fidelity(kv::Call& c) {
  py::object chi = c.self().attr("reconstruct_chi_matrix")();
  py::object trace = kv::numpy().attr("trace")(kv::numpy().attr("matmul")(chi, c["target_process"]));
  return py::float_(clipped(kv::as_f64(py::object(trace.attr("real")))));
}

// (d F + 1) / (d + 1) with F = chi_00, the entanglement fidelity with the identity.
py::object average_gate_fidelity(kv::Call& c) {
  py::object self = c.self();
  if (py::len(self.attr("input_output_pairs")) == 0) return py::float_(0.0);
  py::object chi = self.attr("reconstruct_chi_matrix")();
  double f = kv::as_f64(py::object(py::object(chi[py::make_tuple(0, 0)]).attr("real")));
  double d = kv::as_f64(self.attr("dim"));
  return py::float_((d * f + 1) / (d + 1));
}

void define_ProcessTomography(kv::Module& mod) {
  tomography_class =
      mod.class_("ProcessTomography")
          .doc("Reconstructs an n-qubit process from (input, output) density-matrix pairs.\n\n"
               "Pauli strings are ordered I, X, Y, Z with qubit 0 the leftmost factor; a matrix index has\n"
               "qubit 0 as its most significant bit. States are stored by reference.")
          .def("__init__(self, n_qubits: int, input_states: list | None = None)", process_init)
          .def("_default_input_states(self)", default_input_states,
               "The products of |0>, |1>, |+> and |+i> over the qubits (4^n states).")
          .def("add_input_output(self, input_state, output_state)", add_input_output,
               "Records one input density matrix and the process's output for it.")
          .def("reconstruct_chi_matrix(self)", reconstruct_chi_matrix,
               "chi of E(rho) = sum_mn chi_mn P_m rho P_n (4^n x 4^n, trace 1 for trace-preserving maps).")
          .def("reconstruct_pauli_transfer_matrix(self)", reconstruct_pauli_transfer_matrix,
               "R_ij = tr(P_i E(P_j)) / 2^n by least squares over the pairs; ValueError when their inputs\n"
               "do not span the operator space.")
          .def("process_fidelity(self, target_process)", process_fidelity,
               "Re tr(chi target) with a target chi matrix, clipped to [0, 1].")
          .def("average_gate_fidelity(self)", average_gate_fidelity,
               "(d chi_00 + 1) / (d + 1): the average fidelity with the identity; 0.0 without pairs.")
          .build();
}

// ---------------------------------------------------------------- module functions

// A new ProcessTomography(n_qubits) given every pair in order.
py::object tomography_of(py::handle pairs, py::handle n_qubits) {
  py::object tomography = tomography_class(n_qubits);
  py::object add = tomography.attr("add_input_output");
  py::tuple snapshot = kv::tuple_of(pairs);  // as above
  for (py::handle pair : snapshot) {
    auto states = kv::unpack(pair, 2);
    add(states[0], states[1]);
  }
  return tomography;
}

py::object pauli_transfer_matrix(kv::Call& c) {
  return tomography_of(c["input_output_pairs"], c["n_qubits"]).attr("reconstruct_pauli_transfer_matrix")();
}

py::object chi_matrix_reconstruction(kv::Call& c) {
  return tomography_of(c["input_output_pairs"], c["n_qubits"]).attr("reconstruct_chi_matrix")();
}

py::object reconstruct_process(kv::Call& c) {
  py::object n = c["n_qubits"];
  require_probe_memory(n, 6);  // the larger set, before the object makes its own
  py::object tomography = tomography_class(n);
  py::object process = c["quantum_process"];
  py::object add = tomography.attr("add_input_output");
  py::list states = probe_products(n, 6, dimension(n));
  for (py::handle state : kv::each(states)) add(state, process(state));
  py::dict result;
  result["chi_matrix"] = tomography.attr("reconstruct_chi_matrix")();
  result["ptm"] = tomography.attr("reconstruct_pauli_transfer_matrix")();
  result["average_fidelity"] = tomography.attr("average_gate_fidelity")();
  return result;
}

void define_functions(kv::Module& mod) {
  mod.def("generate_input_states(n_qubits: int)", generate_input_states,
          "The products of |0>, |1>, |+>, |+i>, |->, |-i> over the qubits (6^n density matrices).");
  mod.def("pauli_transfer_matrix(input_output_pairs: list, n_qubits: int)", pauli_transfer_matrix,
          "The Pauli transfer matrix reconstructed from [(input, output), ...].");
  mod.def("chi_matrix_reconstruction(input_output_pairs: list, n_qubits: int)", chi_matrix_reconstruction,
          "The chi matrix reconstructed from [(input, output), ...].");
  mod.def("reconstruct_process(quantum_process, n_qubits: int, n_measurements: int = 100)", reconstruct_process,
          "Runs the process on every probe state: {'chi_matrix', 'ptm', 'average_fidelity'}.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Process tomography from input and output density matrices.\n\n"
          "Index k of a state is the basis state whose bits are the base-2 digits of k, qubit 0 the most\n"
          "significant.");
  entanglement::load_linalg();
  py::object array = kv::numpy().attr("array");
  // complexes from their parts: no toolkit form, and pybind11's caster would bring in pybind11.h
  py::object j = kv::complex_number({0.0, 0.5});
  py::object minus_j = kv::complex_number({0.0, -0.5});
  py::list states;
  states.append(array(py::make_tuple(py::make_tuple(1, 0), py::make_tuple(0, 0))));
  states.append(array(py::make_tuple(py::make_tuple(0, 0), py::make_tuple(0, 1))));
  states.append(array(py::make_tuple(py::make_tuple(0.5, 0.5), py::make_tuple(0.5, 0.5))));
  states.append(array(py::make_tuple(py::make_tuple(0.5, minus_j), py::make_tuple(j, 0.5))));
  states.append(array(py::make_tuple(py::make_tuple(0.5, -0.5), py::make_tuple(-0.5, 0.5))));
  states.append(array(py::make_tuple(py::make_tuple(0.5, j), py::make_tuple(minus_j, 0.5))));
  probes = states;
  define_ProcessTomography(mod);
  define_functions(mod);
}
