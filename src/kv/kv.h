// The binding toolkit: everything a module needs to look exactly like the host's own objects, one
// concern per header. In layer order: a header includes only headers of the layers above it.
//
//   pch.h          the host's object API (pybind11 pytypes, cast) and the standard library
//
// the host's errors and values
//   errors.h       raising the host's exceptions with exact messages; check/steal of C API
//                  results; utf8()/text() between host text and C++ bytes; the host's texts
//                  of values (repr, str, format, sformat); import; the translation of C++
//                  exceptions at every entry from the host
//   kinds.h        argument kinds: int, count, float, bool and the exact containers, as
//                  signatures convert and check them on entry; 64-bit and index reads
//   ops.h          small host operations that throw on failure: comparisons, optional
//                  attributes, import_from, Kept references, unpacking, the operators
//                  pybind11 lacks, append
//   number_text.h  numbers written natively, character for character as the host writes them
//
// loops, calls and arrays (on errors, ops)
//   walk.h         each/items: loops over host containers that hold up when the body changes them
//   call.h         interned names and keyword tuples; calls through vectorcall
//   array.h        numpy arrays without pybind11/numpy.h: the numpy handle, asarray,
//                  ascontiguousarray, views, zero-copy adoption of native buffers
//
// callables (on the layers above)
//   coro.h         C++20 coroutines the host runs as its own (Coro, co_await of host awaitables);
//                  many host coroutines made at once for a gather (make_coroutines)
//   function.h     host callables with a C++ body: one declaration gives parsing, messages and
//                  a true signature (Call, Body, CoroBody)
//
// services, classes and the module (on the layers above)
//   host.h         logging, optional libraries, type names and file paths, the GIL, locks,
//                  threads, the machine's memory, URLs, secrets, a module's main entry
//   classes.h      host classes, records, enumerations and the Module being initialised
//   module.h       KV_MODULE, the entry point of an extension module
//
// Included where used, not here:
//   records.h      records declared from a constant table of settings; fast plain records
//   json_text.h    JSON text exactly as json.dumps(value, indent=2) writes it
//   text_builder.h host text built natively from many pieces and numbers
//   digest.h       SHA-256 of native bytes, as hashlib gives it
//   files.h        files written whole (a reader sees the old file or the new one)
//
// One include still runs back up: host.cpp reads classes.h for the Module that optional_import
// sets its flag on and main_entry registers on (host.h only names the class).
#pragma once
#include "kv/pch.h"
#include "kv/errors.h"
#include "kv/kinds.h"
#include "kv/ops.h"
#include "kv/number_text.h"
#include "kv/walk.h"
#include "kv/call.h"
#include "kv/array.h"
#include "kv/coro.h"
#include "kv/function.h"
#include "kv/host.h"
#include "kv/classes.h"
#include "kv/module.h"

namespace py = pybind11;
