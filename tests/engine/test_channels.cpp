// Probes of engine/channels.h.
#include "engine/channels.h"
#include "probe.h"

// Returns a named channel's Kraus operators as a list of fresh 2x2 arrays, copied entry by entry.
void register_channels(py::module_& m) {
  m.def("kraus", [](const std::string& name, double p) {
    py::list out;
    for (const engine::Matrix& k : NamedKraus(name, p)) {
      CArray a({2, 2});
      std::copy(k.begin(), k.end(), a.mutable_data());
      out.append(a);
    }
    return out;
  });
}
