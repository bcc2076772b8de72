// A Keras layer's get_config, shared by the layers of korvid.tensorflow: the Keras base class's
// configuration updated with the layer's own settings. Header-only.
#pragma once
#include <initializer_list>
#include <utility>

#include "kv/kv.h"

namespace tfcommon {
namespace py = pybind11;

// base.get_config(self) updated with config[key] = self.<attribute> for each (key, attribute) pair, in order.
inline py::dict config_with(py::handle base, py::handle self,
                            std::initializer_list<std::pair<const char*, const char*>> entries) {
  py::dict config = base.attr("get_config")(self);
  for (auto [key, attribute] : entries) config[key] = self.attr(attribute);
  return config;
}

}  // namespace tfcommon
