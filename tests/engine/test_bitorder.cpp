// Probes of engine/bitorder.h.
#include "engine/bitorder.h"
#include "probe.h"

// Binds the engine's conversions between indices and their bitstring or base-2 forms directly,
// without wrappers.
void register_bitorder(py::module_& m) {
  m.def("index_to_bitstring", &engine::IndexToBitstring);
  m.def("bitstring_to_index", &engine::BitstringToIndex);
  m.def("index_to_base2", &engine::IndexToBase2);
  m.def("base2_to_index", &engine::Base2ToIndex);
}
