// korvid.embeddings.grundelow: basis encoding, bits (or an integer's binary digits) as X gates.
#include <string>

#include "kv/kv.h"

#include "korvid/common/circuit_calls.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;

// Shared state filled by model.load() at module load; encode reads model.X from it, so no call may
// come before that.
circuit_calls::Model& model = circuit_calls::model;
kv::Kept numpy_array, numpy_int;  // numpy.array, numpy.int_ (the default integer type)
kv::Kept basis_encoding;  // BasisEncoding

const kv::Name s_encode{"encode"};
const kv::Name s_encode_integer{"encode_integer"};
const kv::Keywords kw_dtype{"dtype"};

constexpr const char* kNotAVector = "Bit vector must be one-dimensional, got {} dimensions";
constexpr const char* kTooLarge = "Value {} too large for {} qubits";
constexpr const char* kNegativeValue = "Value {} is negative: only non-negative integers have a basis encoding";
constexpr const char* kNegativeWidth = "n_qubits must not be negative, got {}";

// Converts data to integers, then puts an X on each qubit whose entry is exactly 1. For [1, 0,
// 1.9] the entries become 1, 0, 1 and qubits 0 and 2 are flipped; an entry of 2 leaves its qubit
// alone. Empty data gives a circuit of 0 qubits.
py::object encode(kv::Call& c) {
  // every entry converted on its own, truncated toward zero, booleans as 0 and 1
  py::object bits = kv::call(numpy_array, kw_dtype, c["data"], numpy_int);
  kv::ArrayView shape(bits);
  // Must precede shape(0): a scalar converts to an array of no axes, which has no first extent.
  if (shape.ndim() != 1) kv::value_error(kv::sformat(kNotAVector, py::int_(shape.ndim())));
  const Py_ssize_t n = shape.shape(0);
  py::object circuit = circuit_calls::new_circuit(static_cast<long long>(n));
  // numpy.int_ is 32 bits wide on some platforms, while the loop reads 8-byte entries side by
  // side.
  kv::ArrayView view(kv::ascontiguousarray(bits, "int64"));
  const auto* entry = view.as<long long>();
  circuit_calls::GateWriter w(circuit);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (entry[i] == 1) w.gate(model.X, static_cast<long long>(i));
  return circuit;
}

py::object encode_integer(kv::Call& c) {
  py::object value = c["value"], n_qubits = c["n_qubits"];
  static const kv::Kept zero{py::int_(0)};
  // The sign is tested first because bit_length ignores it: -5 has length 3, and its text "-101"
  // would put a minus sign among the digits.
  if (kv::compare(value, zero, Py_LT)) kv::value_error(kv::sformat(kNegativeValue, value));
  const long long width = kv::as_i64(n_qubits);
  const long long length = kv::as_i64(value.attr("bit_length")());
  // A negative width reports any positive value as too large; only the value 0 passes on to the
  // negative-width error. With width 2, 5 (length 3) is refused.
  if (width < 0 ? length > 0 : length > width) kv::value_error(kv::sformat(kTooLarge, value, n_qubits));
  if (width < 0) kv::value_error(kv::sformat(kNegativeWidth, n_qubits));
  // most significant digit first, on qubit 0; at least one digit
  std::string digits = kv::format(value, "b");
  // Pads on the left so the last digit stays on the last qubit: 5 in 5 qubits is "00101", an X on
  // qubits 2 and 4. The comparison also keeps the unsigned subtraction from wrapping: 0 in 0
  // qubits keeps its one digit and gives one qubit.
  if (static_cast<long long>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  py::object bits = kv::zeros({static_cast<Py_ssize_t>(digits.size())}, "int64");
  {
    kv::ArrayView view(bits, true);
    auto* out = view.as<long long>();
    for (size_t i = 0; i < digits.size(); ++i) out[i] = digits[i] - '0';
  }
  // Called by name on the instance, so a subclass's own encode receives the digits.
  return kv::call_method(c.self(), s_encode, bits);
}

void define_BasisEncoding(kv::Module& mod) {
  basis_encoding = mod.class_("BasisEncoding")
                       .doc("Basis encoding: an X gate on every qubit whose bit is 1, taking |0...0> to the basis "
                            "state that spells the bits. Entries other than 1 (after truncation toward zero) set "
                            "nothing and raise nothing.")
                       .def("encode(self, data)", encode, "A new circuit with one qubit per entry of data.")
                       .def("encode_integer(self, value: int, n_qubits: int)", encode_integer,
                            "The basis state of a non-negative integer in n_qubits bits, the most significant "
                            "on qubit 0.")
                       .build();
}

py::object basis_encode(kv::Call& c) {
  return kv::call_method(kv::call(basis_encoding), s_encode, c["data"]);
}

py::object basis_encode_integer(kv::Call& c) {
  return kv::call_method(kv::call(basis_encoding), s_encode_integer, c["value"], c["n_qubits"]);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Basis encoding: bit vectors and integers as computational basis states.");
  model.load();
  py::handle numpy = kv::numpy();
  numpy_array = numpy.attr("array");
  numpy_int = numpy.attr("int_");
  // Sets basis_encoding, which both functions defined below instantiate on every call.
  define_BasisEncoding(mod);
  mod.def("basis_encode(data)", basis_encode, "BasisEncoding().encode(data).");
  mod.def("basis_encode_integer(value: int, n_qubits: int)", basis_encode_integer,
          "BasisEncoding().encode_integer(value, n_qubits).");
}
