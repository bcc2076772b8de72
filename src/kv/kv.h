// The binding toolkit: everything a module needs to look exactly like the host's own objects.
#pragma once
#include "kv/pch.h"
#include "kv/errors.h"
#include "kv/kinds.h"
#include "kv/ops.h"
#include "kv/walk.h"
#include "kv/call.h"
#include "kv/array.h"
#include "kv/function.h"
#include "kv/coro.h"
#include "kv/classes.h"
#include "kv/host.h"
#include "kv/module.h"
#include "kv/number_text.h"

namespace py = pybind11;
