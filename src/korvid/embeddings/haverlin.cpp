// korvid.embeddings.haverlin: angle encoding, one rotation about X, Y or Z per feature.
#include "kv/kv.h"

#include "korvid/common/circuit_calls.h"
#include "korvid/embeddings/common/samples.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;
namespace embeddings = korvid::embeddings;

circuit_calls::Model& model = circuit_calls::model;
kv::Kept angle_encoding;  // AngleEncoding

const kv::Name s_rotation{"rotation"};
const kv::Name s_encode{"encode"};
const kv::Keywords kw_rotation{"rotation"};

constexpr const char* kBadRotation = "Rotation must be X, Y, or Z, got {}";

// The gate kind of an axis text, or an empty handle when it is none of "X", "Y" and "Z".
py::handle axis_kind(py::handle rotation) {
  if (!py::isinstance<py::str>(rotation)) return {};
  const std::string text = kv::utf8(rotation);  // the text itself, asking no __eq__
  const char* axes[] = {"X", "Y", "Z"};
  py::handle kinds[] = {model.RX, model.RY, model.RZ};
  for (int i = 0; i < 3; ++i)
    if (text == axes[i]) return kinds[i];
  return {};
}

void init(kv::Call& c) {
  py::object rotation = c["rotation"];
  if (!axis_kind(rotation)) kv::value_error(kv::sformat(kBadRotation, rotation));
  c.self().attr(s_rotation) = rotation;
}

py::object encode(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  embeddings::refuse_other_than_one_sample(data);
  // a snapshot: the circuit model reads each value, and a value's __float__ may change the data
  const py::tuple values = kv::tuple_of(data);
  const Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
  py::object circuit = circuit_calls::new_circuit(static_cast<long long>(n));
  py::object rotation = self.attr(s_rotation);
  py::handle kind = axis_kind(rotation);
  if (!kind) kv::key_error(rotation);
  circuit_calls::GateWriter w(circuit);
  for (Py_ssize_t q = 0; q < n; ++q) w.rotation(kind, py::int_(q), kv::borrow(PyTuple_GET_ITEM(values.ptr(), q)));
  return circuit;
}

void define_AngleEncoding(kv::Module& mod) {
  angle_encoding = mod.class_("AngleEncoding")
                       .doc("Angle encoding: feature q becomes the angle, in radians, of one rotation about "
                            "`rotation` (\"X\", \"Y\" or \"Z\") on qubit q. Each value goes to the circuit "
                            "unchanged, so a text becomes a symbolic parameter of that name; the data is read once, as "
                            "one sample (an array or tensor of more dimensions is refused naming its shape).")
                       .def("__init__(self, rotation: str = 'Y')", init)
                       .def("encode(self, data)", encode, "A new circuit with one qubit and one rotation per feature.")
                       .build();
}

py::object angle_encode(kv::Call& c) {
  py::object encoder = kv::call(angle_encoding, kw_rotation, c["rotation"]);
  return kv::call_method(encoder, s_encode, c["data"]);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Angle encoding: each feature of a data vector as the angle of one single-qubit rotation.");
  model.load();
  define_AngleEncoding(mod);
  mod.def("angle_encode(data, rotation: str = 'Y')", angle_encode,
          "AngleEncoding(rotation=rotation).encode(data), with a new encoder for every call.");
}
