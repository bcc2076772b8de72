// Precompiled header shared by every target: the host's object API from
// pybind11 (pytypes, cast) and the standard library. pybind11.h itself stays
// out: it emits its whole function-binding machinery into every file that
// includes it, which costs seconds per module. kv's own sources include it.
#pragma once
#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
