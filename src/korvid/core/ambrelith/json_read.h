// Reading a circuit from JSON text natively.
#pragma once
#include "model.h"

namespace korvid::core::ambrelith {

// The circuit that cls.from_dict(json.loads(text)) gives, built directly when
// the text has the shape to_json writes; an empty object when it needs the
// host's reader.
py::object circuit_from_json_text(py::handle cls, py::handle text);

}  // namespace korvid::core::ambrelith
