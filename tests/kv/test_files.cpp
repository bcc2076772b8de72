/*
 * Binds the file replacement and writer tag functions, turning host paths, bytes and text into
 * native arguments and the results back.
 */
#include "kv/kv.h"
#include "kv/files.h"

namespace {
// Borrows the object's buffer without copying. Because the length is requested too, data with zero
// bytes inside is accepted in full.
std::string_view bytes_of(py::handle data) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) < 0) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}
}  // namespace

void register_files(kv::Module& mod) {
  mod.def("replace_file(folder, name, data: bytes)", [](kv::Call& c) -> py::object {
    kv::replace_file(kv::fs_path(c["folder"]), kv::fs_path(c["name"]), bytes_of(c["data"]));
    return py::none();
  });
  mod.def("writer_tag()", [](kv::Call&) -> py::object { return kv::text(kv::writer_tag()); });
  mod.def("tag_writer(tag: str)", [](kv::Call& c) -> py::object { return py::int_(kv::tag_writer(c.str("tag"))); });
}
