// korvid.tensorflow._keras_layers: registers every Keras layer class of korvid.tensorflow
// with Keras's serialisation when the package is imported, so keras.models.load_model finds
// them without the caller importing the modules that define them.
#include "kv/kv.h"

// Load-time imports: korvid.tensorflow.layers, korvid.tensorflow.verrimont and
// korvid.tensorflow.blandrove, when TensorFlow and Keras import (each registers its classes).

namespace {

// Each module registers its own layer classes as it loads.
constexpr const char* kLayerModules[] = {"korvid.tensorflow.layers", "korvid.tensorflow.verrimont",
                                         "korvid.tensorflow.blandrove"};

}  // namespace

KV_MODULE(mod) {
  mod.doc("Registers the Keras layer classes of korvid.tensorflow with Keras's serialisation.");
  // without TensorFlow there are no Keras layers to register, and the package still imports
  if (!kv::optional_import("tensorflow").available || !kv::optional_import("keras").available) return;
  for (const char* name : kLayerModules) kv::import(name);
}
