// korvid.core.circuit_converters: the converters between the circuit model and
// the backends' own forms. For now it holds only what the optimizer's
// "ionq_native" strategy calls: a converter that takes a circuit and hands it back.
#include "kv/kv.h"

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Converters between the circuit model and backend-native forms.");
  mod.class_("IonQNativeConverter")
      .doc("Converts circuits to IonQ's native gate set (GPi, GPi2, MS).")
      .def_staticmethod("to_ionq_native(circuit, optimize: bool = False)",
                        [](kv::Call& c) -> py::object { return c.get("circuit"); },
                        "Returns the circuit it is given, unchanged.")
      .build();
}
