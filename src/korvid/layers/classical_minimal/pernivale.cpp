// korvid.layers.classical_minimal.pernivale: the classical decoding layer, which rescales
// measurement values and, given an output dimension, projects them linearly (no bias, no
// activation) with a Glorot-normal matrix drawn at the first call.
#include <cmath>

#include "kv/kv.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module.

namespace {


// Sets up the two attributes that the other methods share, projection_weights and _initialized.
// Without an output_dim the layer counts as initialized at once, so decoding only rescales. With
// one, the flag stays false until the first decode draws a matrix or set_weights installs one;
// after that the same matrix serves later calls.
void decoding_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("output_dim") = c["output_dim"];
  self.attr("scaling") = c["scaling"];
  self.attr("projection_weights") = py::none();
  self.attr("_initialized") = py::bool_(c.is_none("output_dim"));
}

// Draws the projection once: randn(input_dim, output_dim) * sqrt(2 / (input_dim + output_dim)).
void initialize_projection(kv::Call& c) {
  py::object self = c.self();
  py::object output_dim = self.attr("output_dim");
  // Makes a repeated call harmless: a matrix already drawn, or installed through set_weights, is
  // not replaced.
  if (output_dim.is_none() || kv::is_true(self.attr("_initialized"))) return;
  py::object input_dim = c["input_dim"];
  // the host's own division: dimensions adding up to 0 are its ZeroDivisionError
  py::object ratio = py::float_(2.0) / (input_dim + output_dim);
  // For input_dim 6 and output_dim 2 the ratio is 2 / 8 = 0.25, so the draws are scaled by 0.5.
  double scale = std::sqrt(ratio.cast<double>());
  // Draws from numpy's global random state, so the matrix depends on the seed and on whatever was
  // drawn before the first decode.
  py::object draws = kv::numpy().attr("random").attr("randn")(input_dim, output_dim);
  self.attr("projection_weights") = draws * py::float_(scale);
  // Set last: if the division or the draw raises, the layer stays uninitialized and the next call
  // tries again.
  self.attr("_initialized") = py::bool_(true);
}

constexpr const char* kUnknownScaling = "Unknown scaling: {}";

py::object decode(kv::Call& c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  // Must come before the weights are read below. The first batch's column count fixes the matrix's
  // row count, so a later batch of another width fails in the dot product. The draw also precedes
  // the check of the scaling name, so an unknown name is reported with the weights already drawn.
  if (!kv::is_true(self.attr("_initialized"))) self.attr("_initialize_projection")(inputs.attr("shape")[py::int_(1)]);
  py::object mode = self.attr("scaling");
  py::object scaled;
  // Maps -1 to 0, 0 to 0.5 and 1 to 1. Nothing is clipped here, so an input of 3 becomes 2.
  if (kv::equal(mode, "expectation")) scaled = (inputs + py::float_(1.0)) / py::float_(2.0);
  else if (kv::equal(mode, "probability")) scaled = kv::numpy().attr("clip")(inputs, 0.0, 1.0);
  else if (kv::equal(mode, "none")) scaled = inputs;
  else kv::value_error(kv::sformat(kUnknownScaling, py::str(mode)));
  py::object weights = self.attr("projection_weights");
  if (!weights.is_none()) return kv::numpy().attr("dot")(scaled, weights);
  // With scaling 'none' and no projection this hands back the inputs without copying them.
  return scaled;
}

constexpr const char* kNoOutputDim = "Cannot set weights when output_dim is None";
constexpr const char* kWrongShape = "Expected weights shape (*, {}), got {}";

void set_weights(kv::Call& c) {
  py::object self = c.self();
  py::object output_dim = self.attr("output_dim");
  if (output_dim.is_none()) kv::value_error(kNoOutputDim);
  py::object weights = c["weights"];
  py::object shape = weights.attr("shape");
  // Only the column count is checked. With output_dim 2 a (6, 2) matrix passes and a (2, 6) one is
  // refused; a row count that does not fit the inputs shows up only in decode's dot product.
  if (!kv::equal(shape[py::int_(1)], output_dim)) kv::value_error(kv::sformat(kWrongShape, output_dim, shape));
  self.attr("projection_weights") = weights;
  // Without this the next decode would draw a random matrix over the installed one.
  self.attr("_initialized") = py::bool_(true);
}

py::object decoding_config(kv::Call& c) {
  // Holds the constructor's settings only; the weights have to be carried over separately through
  // get_weights and set_weights.
  return korvid::layers::attributes(c.self(), {"output_dim", "scaling"});
}

void define_DecodingLayer(kv::Module& mod) {
  mod.class_("DecodingLayer")
      .doc("Minimal classical decoding layer.\n\n"
           "Rescales measurement values ('expectation' maps [-1, 1] onto [0, 1], 'probability' clips\n"
           "to [0, 1], 'none' keeps them) and, with an output_dim, projects them without bias.")
      .def("__init__(self, output_dim: int | None = None, scaling: str = 'expectation', **kwargs)", decoding_init)
      .def("_initialize_projection(self, input_dim: int)", initialize_projection,
           "Draw the projection matrix (Glorot normal).")
      .def("__call__(self, inputs)", decode, "Decode a batch of measurement values.")
      .def("set_weights(self, weights)", set_weights, "Install a projection matrix.")
      .def("get_weights(self)", [](kv::Call& c) -> py::object { return c.self().attr("projection_weights"); },
           "The projection matrix, or None.")
      .def("get_config(self)", decoding_config, "Get layer configuration.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Minimal classical decoding layer.");
  kv::numpy();
  define_DecodingLayer(mod);
}
