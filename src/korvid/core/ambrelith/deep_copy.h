// A native deep copy that gives the same result as the host's copy.deepcopy:
// the same values, the same sharing pattern among the new objects, and the
// host's own copy for any object it does not know.
#pragma once
#include "model.h"

namespace korvid::core::ambrelith {

py::object deep_copy(py::handle value);

}  // namespace korvid::core::ambrelith
