// korvid.embeddings.bellwyn: the ZZ, Pauli and IQP feature maps, each turning a data vector of
// n features into a fresh n-qubit circuit of the circuit model.
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "kv/kv.h"

#include "korvid/common/circuit_calls.h"
#include "korvid/embeddings/common/samples.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;
namespace embeddings = korvid::embeddings;

using circuit_calls::GateWriter;

circuit_calls::Model& model = circuit_calls::model;
kv::Kept identity;  // the data map of a ZZFeatureMap made without one
kv::Kept default_paulis;

const kv::Name s_n_features{"n_features"};
const kv::Name s_reps{"reps"};
const kv::Name s_entanglement{"entanglement"};
const kv::Name s_data_map_func{"data_map_func"};
const kv::Name s_paulis{"paulis"};

constexpr const char* kDimension = "Data dimension {} != n_features {}";
constexpr const char* kUnknownEntanglement = "Unknown entanglement: {}";

using Pairs = std::vector<std::pair<long long, long long>>;

long long int_field(py::handle self, const kv::Name& name) {
  return kv::as_i64(kv::to_int(self.attr(name), name.text()));
}

// The map's qubit count, once the data is known to have one entry per qubit.
long long checked_width(py::handle self, py::handle data) {
  embeddings::refuse_other_than_one_sample(data);
  py::object n = self.attr(s_n_features);
  const Py_ssize_t length = py::len(data);
  const long long width = kv::as_i64(kv::to_int(n, "n_features"));
  if (length != width) kv::value_error(kv::sformat(kDimension, py::int_(length), py::int_(width)));
  return width;
}

bool text_is(py::handle value, const char* text) {
  return py::isinstance<py::str>(value) && kv::utf8(value) == text;  // the text itself, asking no __eq__
}

// The data's entries, read once as one snapshot on the first use: as doubles for the angles (in place
// for a float64 array) and as the caller's own objects for a data map, so that an entry's __float__ or
// the map, which may change the data, never mixes old and new values. Every index read is below
// `width`, the map's qubit count: data with fewer entries is refused at the first read, before a gate
// is built from it (the data may also have changed since a caller checked its length).
class Features {
 public:
  Features(py::handle data, long long width) : data_(py::reinterpret_borrow<py::object>(data)), width_(width) {
    embeddings::refuse_other_than_one_sample(data);
  }

  double operator[](long long i) {
    if (!items_) snapshot();
    if (!converted_) {
      // from the snapshot, which no entry's __float__ can change
      for (long long k = 0; k < width_; ++k) values_.push_back(kv::as_f64(PyTuple_GET_ITEM(items_.ptr(), k)));
      converted_ = true;
    }
    return values_[static_cast<size_t>(i)];
  }
  py::object entry(long long i) {
    if (!items_) snapshot();
    return kv::borrow(PyTuple_GET_ITEM(items_.ptr(), i));
  }

 private:
  void snapshot() {
    if (std::optional<kv::Float64View> view = kv::Float64View::of(data_)) {
      if (view->size() < width_) kv::value_error(kv::sformat(kDimension, py::int_(view->size()), py::int_(width_)));
      values_ = view->values();
      converted_ = true;
    }
    items_ = kv::tuple_of(data_);  // for a float64 array its own scalars, for a data map, taken before any map runs
    const Py_ssize_t n = PyTuple_GET_SIZE(items_.ptr());
    if (n < width_) kv::value_error(kv::sformat(kDimension, py::int_(n), py::int_(width_)));
  }

  py::object data_;
  long long width_;
  bool converted_ = false;
  py::object items_;
  std::vector<double> values_;
};

void hadamard_layer(const GateWriter& w, long long n) {
  for (long long i = 0; i < n; ++i) w.gate(model.H, i);
}

// The common start of every encode: the data's length checked, a new circuit on one qubit per
// feature, its Hadamard layer; then the repetition count.
struct Encoding {
  Encoding(py::handle self, py::handle data)
      : n(checked_width(self, data)), circuit(circuit_calls::new_circuit(n)), w(circuit), x(data, n) {
    hadamard_layer(w, n);
    reps = int_field(self, s_reps);
  }
  long long n;
  py::object circuit;
  GateWriter w;
  Features x;
  long long reps = 0;
};

Pairs chain(long long n) {
  Pairs out;
  for (long long i = 0; i + 1 < n; ++i) out.emplace_back(i, i + 1);
  return out;
}

Pairs all_pairs(long long n) {
  Pairs out;
  for (long long i = 0; i < n; ++i)
    for (long long j = i + 1; j < n; ++j) out.emplace_back(i, j);
  return out;
}

py::object pair_list(const Pairs& pairs) {
  py::list out;
  for (auto [i, j] : pairs) out.append(py::make_tuple(i, j));
  return out;
}

// CNOT [i, j], RZ on [j], CNOT [i, j]
void coupling(const GateWriter& w, long long i, long long j, double angle) {
  w.pair(model.CNOT, i, j);
  w.rotation(model.RZ, j, angle);
  w.pair(model.CNOT, i, j);
}

// ---------------------------------------------------------------- ZZFeatureMap

void zz_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr(s_n_features) = c["n_features"];
  self.attr(s_reps) = c["reps"];
  self.attr(s_entanglement) = c["entanglement"];
  py::object map = c["data_map_func"];
  self.attr(s_data_map_func) = map.is_none() ? identity.get() : map;
}

Pairs zz_pairs(py::handle self, long long n) {
  py::object pattern = self.attr(s_entanglement);
  if (text_is(pattern, "full")) return all_pairs(n);
  if (text_is(pattern, "linear")) return chain(n);
  if (text_is(pattern, "circular")) {
    Pairs out = chain(n);
    if (n > 2) out.emplace_back(n - 1, 0);
    return out;
  }
  kv::value_error(kv::sformat(kUnknownEntanglement, pattern));
}

// φ(value) as a real number; the identity is left uncalled.
double mapped(py::handle map, py::handle value) {
  if (map.ptr() == identity.ptr()) return kv::as_f64(value);
  return kv::as_f64(kv::call(map, value));
}

// One layer over the n qubits the data was read for.
void zz_coupling_layer(py::handle self, const GateWriter& w, long long n, Features& x, py::handle map) {
  for (auto [i, j] : zz_pairs(self, n)) {
    const double product = (std::numbers::pi - x[i]) * (std::numbers::pi - x[j]);
    coupling(w, i, j, 2.0 * mapped(map, py::float_(product)));
  }
}

py::object zz_encode(kv::Call& c) {
  py::object self = c.self();
  Encoding e(self, c["data"]);
  py::object map = self.attr(s_data_map_func);
  const bool plain = map.ptr() == identity.ptr();
  for (long long rep = 0; rep < e.reps; ++rep) {
    for (long long i = 0; i < e.n; ++i)
      e.w.rotation(model.RZ, i, 2.0 * (plain ? e.x[i] : mapped(map, e.x.entry(i))));
    if (rep < e.reps - 1 || e.reps == 1) zz_coupling_layer(self, e.w, e.n, e.x, map);
  }
  return e.circuit;
}

void zz_add_entangling_layer(kv::Call& c) {
  py::object self = c.self();
  const long long n = int_field(self, s_n_features);
  Features x(c["data"], n);
  zz_coupling_layer(self, GateWriter(c["circuit"]), n, x, self.attr(s_data_map_func));
}

py::object zz_get_entangling_pairs(kv::Call& c) {
  return pair_list(zz_pairs(c.self(), int_field(c.self(), s_n_features)));
}

void define_ZZFeatureMap(kv::Module& mod) {
  mod.class_("ZZFeatureMap")
      .doc("ZZ feature map: a Hadamard layer, then `reps` layers of Z rotations by 2·φ(x_i), each but the "
           "last followed by couplings CNOT, RZ(2·φ((π − x_i)(π − x_j))), CNOT over the pairs of "
           "`entanglement` (\"full\", \"linear\" or \"circular\"); with reps = 1 the single layer is "
           "followed by couplings too. φ is `data_map_func`, the identity when none is given. The fields "
           "are read afresh by every encode.")
      .def("__init__(self, n_features: int, reps: int = 2, entanglement: str = 'full', data_map_func=None)",
           zz_init)
      .def("encode(self, data)", zz_encode,
           "A new circuit on n_features qubits encoding data, whose length must be n_features.")
      .def("_add_entangling_layer(self, circuit, data)", zz_add_entangling_layer,
           "Appends one coupling layer to circuit.")
      .def("_get_entangling_pairs(self)", zz_get_entangling_pairs,
           "The (control, rotated qubit) pairs of the entanglement pattern.")
      .build();
}

// ---------------------------------------------------------------- PauliFeatureMap

void pauli_init(kv::Call& c) {
  py::handle self = c.self();
  py::object paulis = c["paulis"];
  self.attr(s_n_features) = c["n_features"];
  // each map gets its own list when none is given: the default is never shared
  self.attr(s_paulis) = paulis.ptr() == default_paulis.ptr() ? py::object(py::list(paulis)) : paulis;
  self.attr(s_reps) = c["reps"];
  self.attr(s_entanglement) = c["entanglement"];
}

Pairs pauli_pairs(py::handle self, long long n) {
  py::object pattern = self.attr(s_entanglement);
  if (text_is(pattern, "linear")) return chain(n);
  if (text_is(pattern, "full")) return all_pairs(n);
  return {};
}

// One Pauli string over the n qubits the data was read for.
void pauli_rotation(py::handle self, const GateWriter& w, py::handle pauli, long long n, Features& x) {
  kv::exact_str(pauli, "pauli");
  py::handle kind;
  if (text_is(pauli, "Z")) kind = model.RZ;
  else if (text_is(pauli, "Y")) kind = model.RY;
  else if (text_is(pauli, "X")) kind = model.RX;
  if (kind) {
    for (long long i = 0; i < n; ++i) w.rotation(kind, i, 2.0 * x[i]);
  } else if (text_is(pauli, "ZZ")) {
    for (auto [i, j] : pauli_pairs(self, n)) coupling(w, i, j, 2.0 * (x[i] * x[j]));
  }
}

py::object pauli_encode(kv::Call& c) {
  py::object self = c.self();
  Encoding e(self, c["data"]);
  py::object paulis = kv::exact_list(self.attr(s_paulis), "paulis");
  for (long long rep = 0; rep < e.reps; ++rep)
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(paulis.ptr()); ++k) {
      py::object pauli = kv::borrow(PyList_GET_ITEM(paulis.ptr(), k));
      pauli_rotation(self, e.w, pauli, e.n, e.x);
    }
  return e.circuit;
}

void pauli_apply_rotation(kv::Call& c) {
  const long long n = int_field(c.self(), s_n_features);
  Features x(c["data"], n);
  pauli_rotation(c.self(), GateWriter(c["circuit"]), c["pauli"], n, x);
}

py::object pauli_get_pairs(kv::Call& c) {
  return pair_list(pauli_pairs(c.self(), int_field(c.self(), s_n_features)));
}

void define_PauliFeatureMap(kv::Module& mod) {
  default_paulis = py::list(py::make_tuple("Z", "ZZ"));
  kv::Defaults defaults{{"paulis", default_paulis.get()}};
  mod.class_("PauliFeatureMap")
      .doc("Pauli feature map: a Hadamard layer, then `reps` times every string of `paulis` in order: \"Z\", "
           "\"Y\" and \"X\" rotate each qubit by 2·x_i, \"ZZ\" couples the pairs of `entanglement` "
           "(\"linear\" or \"full\") by CNOT, RZ(2·x_i·x_j), CNOT. Any other string adds nothing, and any "
           "other pattern gives \"ZZ\" no pairs. The fields are read afresh by every encode.")
      .def("__init__(self, n_features: int, paulis: list = $paulis, reps: int = 2, entanglement: str = 'linear')",
           pauli_init, {}, defaults)
      .def("encode(self, data)", pauli_encode,
           "A new circuit on n_features qubits encoding data, whose length must be n_features.")
      .def("_apply_pauli_rotation(self, circuit, pauli: str, data)", pauli_apply_rotation,
           "Appends the gates of one Pauli string to circuit.")
      .def("_get_pairs(self)", pauli_get_pairs, "The (control, rotated qubit) pairs of \"ZZ\".")
      .build();
}

// ---------------------------------------------------------------- IQPFeatureMap

void iqp_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr(s_n_features) = c["n_features"];
  self.attr(s_reps) = c["reps"];
}

py::object iqp_encode(kv::Call& c) {
  Encoding e(c.self(), c["data"]);
  for (long long rep = 0; rep < e.reps; ++rep) {
    for (long long i = 0; i < e.n; ++i) e.w.rotation(model.RZ, i, 2.0 * e.x[i]);
    for (auto [i, j] : all_pairs(e.n)) {
      e.w.gate(model.H, j);
      coupling(e.w, i, j, 2.0 * (e.x[i] * e.x[j]));
      e.w.gate(model.H, j);
    }
  }
  hadamard_layer(e.w, e.n);
  return e.circuit;
}

void define_IQPFeatureMap(kv::Module& mod) {
  mod.class_("IQPFeatureMap")
      .doc("IQP feature map: Hadamard layers before and after `reps` layers of Z rotations by 2·x_i and, for "
           "every pair i < j, H on j, CNOT, RZ(2·x_i·x_j) on j, CNOT, H on j. The fields are read afresh by "
           "every encode.")
      .def("__init__(self, n_features: int, reps: int = 2)", iqp_init)
      .def("encode(self, data)", iqp_encode,
           "A new circuit on n_features qubits encoding data, whose length must be n_features.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Feature maps: ZZ, Pauli and IQP circuits of the circuit model encoding classical data vectors.");
  model.load();
  identity = mod.def("_identity(x)", [](kv::Call& c) { return c["x"]; }, "The data map that changes nothing.");
  define_ZZFeatureMap(mod);
  define_PauliFeatureMap(mod);
  define_IQPFeatureMap(mod);
}
