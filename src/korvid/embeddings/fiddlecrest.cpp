// korvid.embeddings.fiddlecrest: amplitude encoding, a data vector loaded as the amplitudes of a
// qubit register by an exact state preparation (uniformly controlled RY and RZ rotations and CNOTs).
//
// Bit order: amplitude k belongs to the basis state whose qubit 0 is the most significant bit of k,
// the reverse of the engine's amplitude index (where qubit q is bit q).
#include <cmath>
#include <complex>
#include <vector>

#include "engine/buffer.h"
#include "engine/stateprep.h"
#include "kv/kv.h"
#include "shared/vectors.h"

#include "korvid/common/circuit_calls.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;

using Amplitude = std::complex<double>;

circuit_calls::Model& model = circuit_calls::model;
kv::Kept amplitude_encoding;

const kv::Name s_normalize{"normalize"};
const kv::Name s_encode{"encode"};
const kv::Name s_prepare{"_recursive_state_preparation"};
const kv::Keywords kw_normalize{"normalize"};

// Magnitudes at or below this (absolute at the top, relative to the enclosing block below) are zero.
constexpr double kNegligible = 1e-10;

constexpr const char* kEmpty = "data is empty: an amplitude vector needs at least one value";
constexpr const char* kWrongLength = "amplitudes must hold 2**{} = {} values for {} qubits, got {}";
constexpr const char* kNotFinite = "amplitudes must be finite numbers";
constexpr const char* kNotAVector = "Data must be a one-dimensional vector, got {} dimensions";
constexpr const char* kAllZero = "data is all zeros: an amplitude vector needs a non-zero norm";

// The Euclidean norm of complex amplitudes as scale and root, which neither overflows nor underflows.
shared::ScaledNorm scaled_norm(const Amplitude* a, size_t size) {
  return shared::RealScaledNorm(reinterpret_cast<const double*>(a), static_cast<engine::index_t>(2 * size));
}

// A new vector, real or complex as `vector` is, of the amplitudes over their norm: divided natively, part by
// part, since numpy's complex division overflows on a subnormal divisor; in two steps when the norm itself
// is past the double range. The caller's vector stays as it was.
py::object normalised(py::handle vector, const kv::ArrayView& values, const shared::ScaledNorm& length) {
  const bool complex = kv::equal(vector.attr("dtype").attr("kind"), "c");
  const Py_ssize_t n = values.size();
  py::object out = kv::empty({n}, complex ? "complex128" : "float64");
  kv::ArrayView written(out, true);
  const double* in = values.as<double>();  // real and imaginary parts in turn
  double* to = written.as<double>();
  const double whole = length.value();
  const Py_ssize_t parts = complex ? 2 * n : n, step = complex ? 1 : 2;
  for (Py_ssize_t i = 0; i < parts; ++i) {
    const double x = in[i * step];
    to[i] = std::isfinite(whole) ? x / whole : x / length.scale / length.root;
  }
  return out;
}

py::object encode(kv::Call& c) {
  py::object self = c.self();
  py::object vector = kv::asarray(c["data"]);
  const long long dimensions = kv::as_i64(vector.attr("ndim"));
  if (dimensions != 1) kv::value_error(kv::sformat(kNotAVector, py::int_(dimensions)));
  if (py::len(vector) == 0) kv::value_error(kEmpty);  // log2 of no values gives no qubit count
  // the working copy first: a vector that cannot be held is numpy's MemoryError before any value is read
  kv::ArrayView values(kv::ascontiguousarray(vector, "complex128"));
  kv::refuse_non_finite(vector, "data", "amplitudes");
  const shared::ScaledNorm length = scaled_norm(values.as<Amplitude>(), static_cast<size_t>(values.size()));
  if (length.scale == 0.0) kv::value_error(kAllZero);
  if (kv::is_true(self.attr(s_normalize))) vector = normalised(vector, values, length);
  const Py_ssize_t n_data = py::len(vector);
  const long long n = static_cast<long long>(std::ceil(std::log2(static_cast<double>(n_data))));
  const long long padded = 1LL << n;
  if (padded != n_data) vector = kv::numpy().attr("pad")(vector, py::make_tuple(0, padded - n_data));
  py::object circuit = circuit_calls::new_circuit(n);
  py::list qubits;
  for (long long q = 0; q < n; ++q) qubits.append(py::int_(q));
  kv::call_method(self, s_prepare, circuit, vector, qubits);
  return circuit;
}

double block_norm(const Amplitude* a, size_t size) { return scaled_norm(a, size).value(); }

// Zeroes each half of a split whose norm, over `scale` (the block's own norm, or 1 for the whole
// vector), is negligible, then the halves of what remains, down to single amplitudes: a negligible
// part of the vector adds no gates.
void drop_negligible(Amplitude* a, size_t size, double scale = 1.0, bool whole = true) {
  if (size < 2) return;
  const size_t half = size / 2;
  const double upper = block_norm(a, half), lower = block_norm(a + half, half);
  if (whole && upper + lower <= kNegligible) {
    std::fill(a, a + size, Amplitude(0.0));
    return;
  }
  if (upper / scale <= kNegligible) std::fill(a, a + half, Amplitude(0.0));
  else drop_negligible(a, half, upper, false);
  if (lower / scale <= kNegligible) std::fill(a + half, a + size, Amplitude(0.0));
  else drop_negligible(a + half, half, lower, false);
}

void recursive_state_preparation(kv::Call& c) {
  // a snapshot: reading the amplitudes may run host code that changes the list
  const py::tuple qubits = kv::tuple_of(c["qubits"]);
  const Py_ssize_t k = PyTuple_GET_SIZE(qubits.ptr());
  if (k == 0) return;
  kv::ArrayView view(kv::ascontiguousarray(c["amplitudes"], "complex128"));
  const Py_ssize_t size = Py_ssize_t(1) << k;
  if (view.ndim() != 1 || view.size() != size)
    kv::value_error(kv::sformat(kWrongLength, py::int_(k), py::int_(size), py::int_(k), py::int_(view.size())));
  // a working copy as an engine state, so memory it cannot have is named in qubits and bytes
  engine::StateVector<double> copy = engine::StateVector<double>::Create(static_cast<unsigned>(k));
  Amplitude* a = copy.data();
  std::copy(view.as<Amplitude>(), view.as<Amplitude>() + size, a);
  for (Py_ssize_t i = 0; i < size; ++i)
    if (!std::isfinite(a[i].real()) || !std::isfinite(a[i].imag())) kv::value_error(kNotFinite);
  std::vector<engine::PrepGate> gates;
  {
    py::gil_scoped_release nogil;
    drop_negligible(a, static_cast<size_t>(size));
    if (block_norm(a, static_cast<size_t>(size)) > 0.0) gates = engine::PrepareState(a, static_cast<unsigned>(k));
  }
  // wire w of the preparation (the w-th most significant bit) is qubits[w]; the list is read as given
  std::vector<py::object> wires;
  for (Py_ssize_t w = 0; w < k; ++w) wires.push_back(kv::borrow(PyTuple_GET_ITEM(qubits.ptr(), w)));
  circuit_calls::GateWriter out(c["circuit"]);
  kv::CollectorPause pause;  // up to tens of thousands of gate records, none of them garbage
  for (const engine::PrepGate& g : gates) {
    if (g.kind == engine::PrepGate::kCNOT) out.pair(model.CNOT, wires[g.wire], wires[g.target]);
    else out.rotation(g.kind == engine::PrepGate::kRY ? model.RY : model.RZ, wires[g.wire], py::float_(g.angle));
  }
}

void init(kv::Call& c) { c.self().attr(s_normalize) = c["normalize"]; }

void define_AmplitudeEncoding(kv::Module& mod) {
  amplitude_encoding =
      mod.class_("AmplitudeEncoding")
          .doc("Amplitude encoding: the data vector, normalised unless `normalize` is false and extended with "
               "zeros to 2^n entries, becomes the state of n qubits (up to a global phase; exactly for real "
               "input), entry k on the basis state whose qubit 0 is the most significant bit of k. Parts of "
               "magnitude at most 1e-10 are taken as zero, and a vector that is all such gives no gates. The norm "
               "is taken without squares that overflow or underflow, so any finite vector of a non-zero norm is "
               "prepared; an empty or all-zero vector, or one holding NaN or an infinity, is refused naming it.")
          .def("__init__(self, normalize: bool = True)", init)
          .def("encode(self, data)", encode, "A new circuit of ceil(log2(len(data))) qubits preparing data.")
          .def("_recursive_state_preparation(self, circuit, amplitudes, qubits: list)", recursive_state_preparation,
               "Appends to circuit the RY, RZ and CNOT gates taking |0...0> on qubits (the first the most "
               "significant) to the 2^len(qubits) amplitudes.")
          .build();
}

py::object amplitude_encode(kv::Call& c) {
  py::object encoder = kv::call(amplitude_encoding, kw_normalize, c["normalize"]);
  return kv::call_method(encoder, s_encode, c["data"]);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Amplitude encoding: a classical vector as the amplitudes of a qubit register.");
  model.load();
  kv::numpy();
  define_AmplitudeEncoding(mod);
  mod.def("amplitude_encode(data, normalize: bool = True)", amplitude_encode,
          "AmplitudeEncoding(normalize=normalize).encode(data), with a new encoder for every call.");
}
