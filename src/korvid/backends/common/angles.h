// Rotation angles that are not finite numbers, refused by every backend before
// anything runs: simulators take NaN and infinities without a word and sample
// outcomes that mean nothing (qsim reads RY(nan) as a flip). Header-only; only
// host objects cross it.
#pragma once
#include <cmath>
#include <optional>

#include "engine/refusals.h"
#include "kv/kv.h"

namespace korvid::backends {

// The engine's lowering refuses these in the same words.
using engine::kNonFiniteAngle;

// The number a gate parameter holds, when it is one a float can be read from: a bound
// Parameter record gives its value; text, symbolic parameters and other kinds give nothing.
inline std::optional<double> parameter_number(py::handle value) {
  if (py::isinstance<py::float_>(value)) return kv::as_f64(value);
  if (py::isinstance<py::int_>(value) || py::isinstance<py::str>(value)) return std::nullopt;
  if (py::object bound = kv::maybe_attr(value, "is_symbolic")) {
    if (kv::is_true(bound)) return std::nullopt;
    return parameter_number(value.attr("value"));
  }
  if (!PyNumber_Check(value.ptr())) return std::nullopt;  // the number protocol: pybind11 has no test for it
  try {
    return kv::as_f64(value);
  } catch (const py::error_already_set&) {
    return std::nullopt;  // not a real number (a complex one): the library says what it makes of it
  }
}

// Raises ValueError naming the first gate of `circuit` (a UnifiedCircuit or a
// backend-interface QuantumCircuit) whose parameters hold NaN or an infinity.
inline void refuse_non_finite_angles(py::handle circuit) {
  Py_ssize_t index = 0;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    py::object table = gate.attr("parameters");
    if (py::isinstance<py::dict>(table)) {
      for (auto [name, value] : kv::items(table)) {
        std::optional<double> number = parameter_number(value);
        if (!number || std::isfinite(*number)) continue;
        py::object type = gate.attr("gate_type");
        py::object kind = kv::maybe_attr(type, "value");
        kv::value_error(kv::sformat(kNonFiniteAngle, index, kind ? kind : type, py::repr(name), py::float_(*number)));
      }
    }
    ++index;
  }
}

}  // namespace korvid::backends
