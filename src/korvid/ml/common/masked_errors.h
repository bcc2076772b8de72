// A library's error raised again without the credentials of the addresses it was given.
#pragma once
#include <string>
#include <vector>

#include "kv/kv.h"

namespace korvid::ml {

// Whether an error, or one its traceback shows with it (its cause, its context), holds one of
// `secrets` (kv::url_secrets of the addresses).
inline bool shows_secret(py::handle error, const std::vector<std::string>& secrets, int depth = 0) {
  if (error.is_none() || depth > 16) return false;  // the depth stops a cycle of contexts
  std::string text = kv::str(error);
  if (kv::redact(text, secrets) != text) return true;
  return shows_secret(error.attr("__cause__"), secrets, depth + 1) ||
         shows_secret(error.attr("__context__"), secrets, depth + 1);
}

// The error being handled raised again: as it is when it shows none of `secrets`; otherwise as its
// own kind, its text masked and nothing chained (as `raise ... from None`): the first class along
// its MRO that takes the one text and shows it as given (a KeyError quotes it, so a LookupError),
// BaseException at worst. Called from the handler of `e`.
[[noreturn]] inline void raise_again_masked(const py::error_already_set& e, const std::vector<std::string>& secrets) {
  if (!shows_secret(e.value(), secrets)) throw;
  const std::string text = kv::redact(kv::error_text(e), secrets);
  py::object message = kv::text(text);
  for (py::handle cls : kv::each(py::type::of(e.value()).attr("__mro__"))) {
    py::object error;
    try {
      error = cls(message);
      if (!PyExceptionInstance_Check(error.ptr()) || kv::str(error) != text) continue;
    } catch (py::error_already_set& refused) {
      if (!kv::is_ordinary_error(refused)) throw;
      continue;
    }
    PyException_SetCause(error.ptr(), nullptr);  // and so __suppress_context__
    kv::raise_object(error);
  }
  kv::runtime_error(text);  // not reached: BaseException takes any one text
}

}  // namespace korvid::ml
