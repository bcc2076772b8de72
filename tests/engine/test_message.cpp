// Probes of engine/message.h.
#include "engine/message.h"
#include "probe.h"

namespace {
// Placeholders are filled in argument order; kPlain has none and is passed alone.
constexpr const char* kCounts = "qubit {} out of range for {} qubits";
constexpr const char* kPieces = "{} names '{}' at {}";
constexpr const char* kPlain = "no values";
}  // namespace

void register_message(py::module_& m) {
  // The lambda's types decide what Python may pass: a negative q is refused, a negative n is
  // accepted.
  m.def("message_of_counts", [](std::size_t q, long long n) { return engine::Message(kCounts, q, n); });
  m.def("message_of_pieces", [](std::string name, char c, int at) { return engine::Message(kPieces, name, c, at); });
  m.def("message_plain", [] { return engine::Message(kPlain); });
}
