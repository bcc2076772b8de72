// korvid.ml.parrowind: classical vectors as backend-interface circuits. QuantumDataEncoder gives the
// amplitude, angle and basis encodings of a vector or a batch; QuantumFeatureMap the ZZ and first-order
// Pauli feature maps. The circuits hold preparation gates only, never a measurement.
//
// Each circuit is the one CircuitBuilder(n) and its h/x/ry/rz/cnot calls make, gate for gate; its gate
// list is worked out in C++ and the records made once. Angles from a one-dimensional float64 array are
// computed natively; any other input goes through the host's indexing and arithmetic entry by entry and
// is converted as the builder converts an angle, so it gives the same angles and the same errors.
#include <numbers>
#include <vector>

#include "korvid/ml/common/interface_circuits.h"
#include "kv/kv.h"

// Load-time imports: korvid.backends.brisgane (CircuitBuilder, QuantumCircuit).

namespace {

using korvid::ml::InterfaceOp;
using korvid::ml::PlannedGate;

kv::Logger logger;
// Filled once when the module loads. The encoders take int, abs and min from it, so host values
// pass through the host's own functions and keep its conversions and errors.
kv::Kept builtins;
kv::Kept encoder_cls;  // QuantumDataEncoder
korvid::ml::InterfaceCircuits interface;

constexpr double kAmplitudeThreshold = 1e-10;  // magnitudes at or below it get no rotation
// Rounding can leave a normalised magnitude a hair above 1, where numpy's arcsin gives nan. Taking
// the minimum with 1 holds the angle at or below 2·arcsin(1) = π.
constexpr double kAmplitudeClamp = 1.0;
// RY(θ) takes |0⟩ to cos(θ/2)|0⟩ + sin(θ/2)|1⟩, so θ = 2·arcsin|a| leaves |a| as the amplitude of
// |1⟩. For |a| = 0.5 the angle is 2·π/6 = π/3.
constexpr long long kAngleFactor = 2;  // RY(2 arcsin |a|)

// An angle as CircuitBuilder converts one.
double angle_of(py::handle value) { return kv::as_f64(kv::to_float(value, "angle")); }

// A qubit count as CircuitBuilder converts one.
long long qubits_of(py::handle value) { return kv::as_i64(kv::to_int(value, "n_qubits")); }

// Links neighbours in ascending order: n = 3 gives CNOT(0,1), then CNOT(1,2). The signed test i +
// 1 < n adds nothing for n of 1, 0 or below.
void add_chain(std::vector<PlannedGate>& gates, long long n) {
  for (long long i = 0; i + 1 < n; ++i) gates.push_back({InterfaceOp::CNOT, i, i + 1, 0.0});
}

// The entries of a data vector: in place from a float64 array, otherwise through the host.
class Features {
 public:
  // Holds its own reference to the data, so the entries stay reachable for the life of the object.
  // The length is taken for both paths, and an object without one raises here, before any gate is
  // planned.
  explicit Features(py::handle data)
      : data_(py::reinterpret_borrow<py::object>(data)),
        length_(static_cast<long long>(py::len(data))),
        native_(kv::Float64View::of(data)) {}

  long long size() const { return length_; }
  // x_i
  double at(long long i) const { return native_ ? (*native_)[i] : angle_of(item(i)); }
  // x_i · factor, the factor being a host float
  double times(long long i, py::handle factor) const {
    // On the host path the multiplication comes before the conversion: the entry's own type
    // decides how it multiplies, and only the product has to convert to an angle.
    return native_ ? (*native_)[i] * kv::as_f64(factor) : angle_of(item(i) * factor);
  }
  // x_i · x_j, an entry with index L or more counting as 0
  double product(long long i, long long j) const {
    // The index check sits in entry() and host_entry(), not in at() or times(), whose callers must
    // keep i below size(). With two entries and three qubits, product(1, 2) is x_1 · 0 = 0.
    if (native_) return entry(i) * entry(j);
    return angle_of(host_entry(i) * host_entry(j));
  }
  // x_i > threshold
  bool above(long long i, double threshold) const { return (*native_)[i] > threshold; }
  // above() reads the native view without testing it, so a caller must see true here first, as
  // basis_encode does.
  bool native() const { return native_.has_value(); }

 private:
  py::object item(long long i) const { return data_[py::int_(i)]; }
  double entry(long long i) const { return i < length_ ? (*native_)[i] : 0.0; }
  py::object host_entry(long long i) const { return i < length_ ? item(i) : py::int_(0); }

  py::object data_;
  long long length_;
  std::optional<kv::Float64View> native_;
};

// ---------------------------------------------------------------- QuantumDataEncoder

void encoder_init(kv::Call& c) { c.self().attr("encoding_type") = c["encoding_type"]; }

// Scales the vector, pads it with zeros to a power of two and passes it on with the qubit count.
// Five entries give ceil(log2 5) = 3 qubits and 8 − 5 = 3 zeros; four entries give 2 qubits and no
// padding.
py::object amplitude_encode(kv::Call& c) {
  py::object data = c["data"];
  if (c.flag("normalize")) {
    py::object norm = kv::numpy().attr("linalg").attr("norm")(data);
    // A zero vector is left as it is, since dividing by its norm would fill it with nan. Its
    // magnitudes then all miss the threshold, and the circuit holds just the CNOT chain.
    if (kv::compare(norm, py::int_(0), Py_GT))
      data = data / norm;
    else
      logger.warning("Cannot normalize zero vector");
  }
  py::int_ length(py::len(data));
  // numpy's ceil returns a float. int() makes it a whole number, so that the power of two below,
  // and with it the pad width, is an integer as np.pad requires.
  py::object n = builtins.attr("int")(kv::numpy().attr("ceil")(kv::numpy().attr("log2")(length)));
  py::object missing = kv::power(py::int_(2), n) - length;
  // The pair means nothing in front and the zeros behind, so each entry keeps its index and
  // therefore its qubit.
  py::object padded = kv::numpy().attr("pad")(data, py::make_tuple(0, missing));
  // Called through self, so a Python subclass that overrides the builder is respected.
  return c.self().attr("_build_amplitude_circuit")(padded, n);
}

py::object build_amplitude_circuit(kv::Call& c) {
  py::object amplitudes = c["amplitudes"];
  long long n = c.i64("n_qubits");
  // The index i names both an amplitude and a qubit, so it must stay below both counts. Eight
  // amplitudes on 3 qubits give rotations for entries 0, 1 and 2.
  long long rotations = std::min<long long>(static_cast<long long>(py::len(amplitudes)), n);
  py::object threshold = py::float_(kAmplitudeThreshold), clamp = py::float_(kAmplitudeClamp);
  py::object arcsin = kv::numpy().attr("arcsin"), absolute = builtins.attr("abs"), smaller = builtins.attr("min");
  std::vector<PlannedGate> gates;
  for (long long i = 0; i < rotations; ++i) {
    // the magnitude: a sign or a complex phase does not enter the circuit
    py::object magnitude = absolute(amplitudes[py::int_(i)]);
    // Written as "not greater" so that a nan magnitude, for which the comparison is false, is
    // skipped along with the tiny ones.
    if (!kv::compare(magnitude, threshold, Py_GT)) continue;
    py::object angle = py::int_(kAngleFactor) * arcsin(smaller(magnitude, clamp));
    gates.push_back({InterfaceOp::RY, i, 0, angle_of(angle)});
  }
  // The chain goes in after the rotations. On qubits still in |0⟩ a CNOT does nothing, so the
  // reverse order would leave the qubits unentangled.
  add_chain(gates, n);
  return interface.build(n, gates);
}

py::object angle_encode(kv::Call& c) {
  Features x(c["data"]);
  // Without a qubit count each entry gets one qubit. A smaller count drops the later entries; a
  // larger one leaves the extra qubits without a rotation, though still in the chain.
  long long n = c.is_none("n_qubits") ? x.size() : c.i64("n_qubits");
  std::vector<PlannedGate> gates;
  long long rotations = std::min(x.size(), n);
  // Both terms are held at 0 or above because a negative count cast to size_t would ask for an
  // enormous block. Two entries on 3 qubits reserve 2 + 2 = 4 gates.
  gates.reserve(static_cast<size_t>(std::max<long long>(rotations, 0) + std::max<long long>(n - 1, 0)));
  // Entries from 0 to 1 cover angles from 0 to π: 0.5 gives π/2, an equal superposition, and 1
  // gives a full flip.
  for (long long i = 0; i < rotations; ++i) gates.push_back({InterfaceOp::RY, i, 0, x.times(i, py::float_(std::numbers::pi))});
  add_chain(gates, n);
  return interface.build(n, gates);
}

py::object basis_encode(kv::Call& c) {
  py::object data = c["data"];
  Features x(data);
  std::vector<PlannedGate> gates;
  if (x.native()) {
    // The comparison is strict on both paths: with the threshold at 0.5, an entry of exactly 0.5
    // leaves its qubit in |0⟩.
    double threshold = c.f64("threshold");
    for (long long i = 0; i < x.size(); ++i)
      if (x.above(i, threshold)) gates.push_back({InterfaceOp::X, i, 0, 0.0});
  } else {
    // data > threshold as an object (numpy's array)
    py::object above = kv::compared(data, c["threshold"], Py_GT);
    // The result of the comparison must offer astype, as a numpy array does. True and False become
    // 1 and 0 and are then tested against 1 entry by entry.
    py::object bits = above.attr("astype")(builtins.attr("int"));
    py::object one = py::int_(1);
    for (long long i = 0; i < x.size(); ++i)
      if (kv::equal(bits[py::int_(i)], one)) gates.push_back({InterfaceOp::X, i, 0, 0.0});
  }
  return interface.build(x.size(), gates);
}

constexpr const char* kUnknownEncoding = "Unknown encoding type: {}";

py::object encode(kv::Call& c) {
  py::object self = c.self();
  py::object kind = self.attr("encoding_type");
  py::object data = c["data"];
  if (kv::equal(kind, "amplitude")) return self.attr("amplitude_encode")(data);
  // Only the angle encoding receives n_qubits; the other two take their width from the length of
  // the data.
  if (kv::equal(kind, "angle")) return self.attr("angle_encode")(data, c["n_qubits"]);
  if (kv::equal(kind, "basis")) return self.attr("basis_encode")(data);
  kv::value_error(kv::sformat(kUnknownEncoding, kind));
}

py::object encode_batch(kv::Call& c) {
  py::object encode_one = c.self().attr("encode");
  py::object n_qubits = c["n_qubits"];
  py::list circuits;
  kv::CollectorPause pause;  // thousands of circuits kept, none of them garbage
  for (py::handle sample : c["batch"]) circuits.append(encode_one(sample, n_qubits));
  return circuits;
}

void define_QuantumDataEncoder(kv::Module& mod) {
  encoder_cls =
      mod.class_("QuantumDataEncoder")
          .doc("Encodes classical data vectors as circuits: \"amplitude\" (an RY chain over the magnitudes of\n"
               "the normalised vector), \"angle\" (RY(x_i * pi) and a CNOT chain) or \"basis\" (X where x_i > 0.5).")
          .def("__init__(self, encoding_type: str = 'amplitude')", encoder_init)
          .def("amplitude_encode(self, data: np.ndarray, normalize: bool = True)", amplitude_encode,
               "Amplitude encoding on ceil(log2(len(data))) qubits.\n\n"
               "Args:\n    data: Classical data vector\n    normalize: Scale the vector to unit norm first\n\n"
               "Returns:\n    QuantumCircuit")
          .def("_build_amplitude_circuit(self, amplitudes: np.ndarray, n_qubits: int)", build_amplitude_circuit,
               "RY(2 arcsin |a_i|) on the first qubits, then a CNOT chain.")
          .def("angle_encode(self, data: np.ndarray, n_qubits: int | None = None)", angle_encode,
               "Angle encoding: RY(x_i * pi) on qubit i, then a CNOT chain.\n\n"
               "Args:\n    data: Classical data vector\n    n_qubits: Number of qubits (default: len(data))\n\n"
               "Returns:\n    QuantumCircuit")
          .def("basis_encode(self, data: np.ndarray, threshold: float = 0.5)", basis_encode,
               "Basis encoding: X on every qubit whose entry exceeds the threshold.")
          .def("encode(self, data: np.ndarray, n_qubits: int | None = None)", encode,
               "Encode with the encoder's encoding_type.")
          .def("encode_batch(self, batch: np.ndarray, n_qubits: int | None = None)", encode_batch,
               "Encode every sample of the batch, in order.\n\nReturns:\n    List of QuantumCircuit")
          .build();
}

// ---------------------------------------------------------------- QuantumFeatureMap

void feature_map_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("n_qubits") = c["n_qubits"];
  // The type is stored unchecked. Any string is accepted, and map_features sends an unknown one to
  // the angle encoding.
  self.attr("feature_map_type") = c["feature_map_type"];
}

// These must precede the RZ gates: on a qubit in |0⟩ an RZ changes only the global phase, so the
// features would leave no mark on the state.
void add_hadamards(std::vector<PlannedGate>& gates, long long n) {
  for (long long i = 0; i < n; ++i) gates.push_back({InterfaceOp::H, i, 0, 0.0});
}

void add_feature_rotations(std::vector<PlannedGate>& gates, const Features& x, long long n) {
  for (long long i = 0; i < std::min(x.size(), n); ++i) gates.push_back({InterfaceOp::RZ, i, 0, x.at(i)});
}

py::object zz_feature_map(kv::Call& c) {
  long long n = qubits_of(c.self().attr("n_qubits"));
  Features x(c["data"]);
  std::vector<PlannedGate> gates;
  // A reps of 0 or less runs no pass and gives a circuit without gates. Each pass repeats the same
  // angles.
  for (long long rep = 0; rep < c.i64("reps"); ++rep) {
    add_hadamards(gates, n);
    add_feature_rotations(gates, x, n);
    // nearest neighbours only
    for (long long i = 0; i + 1 < n; ++i) {
      // The first CNOT puts the parity of the pair on qubit i + 1, the RZ gives a phase by that
      // parity, and the second CNOT restores the qubit. Entries 0.5 and 0.4 give RZ(0.2).
      gates.push_back({InterfaceOp::CNOT, i, i + 1, 0.0});
      gates.push_back({InterfaceOp::RZ, i + 1, 0, x.product(i, i + 1)});
      gates.push_back({InterfaceOp::CNOT, i, i + 1, 0.0});
    }
  }
  return interface.build(n, gates);
}

py::object pauli_feature_map(kv::Call& c) {
  py::object self = c.self();
  // Only the data is passed on, so the ZZ map runs with its default of two repetitions.
  if (kv::equal(c["paulis"], "ZZ")) return self.attr("zz_feature_map")(c["data"]);
  long long n = qubits_of(self.attr("n_qubits"));
  Features x(c["data"]);
  std::vector<PlannedGate> gates;
  add_hadamards(gates, n);
  add_feature_rotations(gates, x, n);
  return interface.build(n, gates);
}

py::object map_features(kv::Call& c) {
  py::object self = c.self();
  py::object kind = self.attr("feature_map_type");
  py::object data = c["data"];
  if (kv::equal(kind, "ZZFeatureMap")) return self.attr("zz_feature_map")(data);
  if (kv::equal(kind, "PauliFeatureMap")) return self.attr("pauli_feature_map")(data);
  // Passing the map's own n_qubits keeps the circuit at that width whatever the length of the
  // data.
  return encoder_cls(py::str("angle")).attr("encode")(data, self.attr("n_qubits"));
}

void define_QuantumFeatureMap(kv::Module& mod) {
  mod.class_("QuantumFeatureMap")
      .doc("Feature-map circuits: \"ZZFeatureMap\" (Hadamards, RZ(x_i) and RZ(x_i * x_(i+1)) between CNOTs\n"
           "on neighbours, repeated), \"PauliFeatureMap\" (the same with the default \"ZZ\"), and the angle\n"
           "encoding for any other type.")
      .def("__init__(self, n_qubits: int, feature_map_type: str = 'ZZFeatureMap')", feature_map_init)
      .def("zz_feature_map(self, data: np.ndarray, reps: int = 2)", zz_feature_map,
           "ZZ feature map with reps repetitions.")
      .def("pauli_feature_map(self, data: np.ndarray, paulis: str = 'ZZ')", pauli_feature_map,
           "Pauli feature map: the ZZ map for \"ZZ\", otherwise one layer of Hadamards and RZ(x_i).")
      .def("map_features(self, data: np.ndarray)", map_features, "Map the data with the feature_map_type.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Data encoders and feature maps: QuantumDataEncoder (amplitude, angle and basis encodings) and "
          "QuantumFeatureMap (ZZ and Pauli feature maps) build backend-interface circuits from data vectors.");
    builtins = kv::import("builtins");
  logger = mod.logger();
  mod.attr("np", kv::numpy());
  mod.attr("logger", logger.handle());
  interface.load(mod, {"CircuitBuilder", "QuantumCircuit"});
  // Fills encoder_cls, which map_features calls for its fallback.
  define_QuantumDataEncoder(mod);
  define_QuantumFeatureMap(mod);
}
