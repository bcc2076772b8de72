// The module writes its JSON with the toolkit's writer (json.dumps(value, indent=2), byte for byte).
#pragma once
#include "kv/json_text.h"

namespace ambrelith {
using kv::JsonText;
using kv::TextBuffer;
}  // namespace ambrelith
