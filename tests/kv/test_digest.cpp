/*
 * Binds two SHA-256 functions that read a host bytes object: one returns text and takes a
 * character count, the other returns the raw digest as bytes.
 */
#include "kv/kv.h"
#include "kv/digest.h"

namespace {
// The view points into the bytes object's own buffer and must not outlive it. Anything but bytes
// raises TypeError.
std::string_view bytes_of(py::handle data) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) < 0) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}
}  // namespace

void register_digest(kv::Module& mod) {
  mod.def("sha256_hex(data, chars: int = 64)", [](kv::Call& c) -> py::object {
    return py::str(kv::sha256_hex(bytes_of(c["data"]), static_cast<size_t>(c.i64("chars"))));
  });
  mod.def("sha256_portable(data)", [](kv::Call& c) -> py::object {
    std::string_view data = bytes_of(c["data"]);
    kv::Sha256Digest d = kv::sha256_portable(data.data(), data.size());
    return py::bytes(reinterpret_cast<const char*>(d.data()), d.size());
  });
}
