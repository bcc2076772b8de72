// Files the ml modules write whole: logs and checkpoints are replaced, never left half written.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "kv/kv.h"

namespace korvid::ml {

// Writes a temporary file in the directory and moves it over `name`: readers see the old file or the
// new one, never a part. Failures raise the host's OSError for the file's own path.
inline void replace_file(const std::string& dir, std::string_view name, std::string_view text) {
  static std::atomic<unsigned long> serial = 0;  // saves may run on several threads at once
  std::string sep = dir.empty() || dir.back() == '/' ? "" : "/";
  std::string target = dir + sep + std::string(name);
  int error = 0;
  {
    kv::release_gil unlocked;
    std::string temp;
    int fd = -1;
    do {
      temp = dir + sep + "." + std::string(name) + "." + std::to_string(getpid()) + "." + std::to_string(++serial) +
             ".tmp";
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) error = errno;
    for (size_t done = 0; !error && done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno != EINTR) error = errno;
      if (n == 0) error = EIO;
      if (n > 0) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error && fd >= 0) unlink(temp.c_str());
  }
  if (!error) return;
  py::object path = kv::steal(PyUnicode_DecodeFSDefaultAndSize(target.data(), static_cast<Py_ssize_t>(target.size())));
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace korvid::ml
