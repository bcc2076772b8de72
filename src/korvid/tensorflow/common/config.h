// A Keras layer's get_config, shared by the layers of korvid.tensorflow: the Keras base class's
// configuration updated with the layer's own settings; and the layers' registration with Keras's
// serialisation. Header-only.
#pragma once
#include <initializer_list>
#include <utility>

#include "kv/kv.h"

namespace korvid::tensorflow {
namespace py = pybind11;

// base.get_config(self) updated with config[key] = self.<attribute> for each (key, attribute) pair, in order.
inline py::dict config_with(py::handle base, py::handle self,
                            std::initializer_list<std::pair<const char*, const char*>> entries) {
  py::dict config = base.attr("get_config")(self);
  for (auto [key, attribute] : entries) config[key] = self.attr(attribute);
  return config;
}

// Registers a layer class as "korvid><name>" (its class name unless given), so a saved model
// names it and keras.models.load_model finds it once its module is imported.
inline void register_keras_layer(py::handle keras, py::handle cls, const char* name = nullptr) {
  py::object name_arg = name ? py::object(py::str(name)) : py::object(py::none());
  keras.attr("saving").attr("register_keras_serializable")(py::arg("package") = "korvid",
                                                            py::arg("name") = name_arg)(cls);
}

}  // namespace korvid::tensorflow
