/*
 * Replaces a file by writing a uniquely named temporary beside it, syncing it and renaming it over
 * the target. Each replacement first sweeps the folder for temporaries whose writing process is
 * gone, judged by the pid in their names. Disk work runs with the host's lock released and carries
 * failures as an errno value; the host exception is built once the lock is held again.
 */
#include "kv/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include <pybind11/pytypes.h>

namespace kv {
namespace py = pybind11;

namespace {

// A part is named ".<name>.<writer tag>.part", so the writer that made it can be told from its name.
constexpr std::string_view kPartSuffix = ".part";

std::string part_name(std::string_view name) {
  return "." + std::string(name) + "." + writer_tag() + std::string(kPartSuffix);
}

// The pid of a part's writer, or 0 when the entry is no part.
long part_writer(std::string_view entry) {
  // A part of "a.txt" may be ".a.txt.123-4.part". The name can hold dots itself, so the tag is
  // what follows the last dot once the suffix is cut: "123-4", giving 123.
  if (entry.size() < 2 || entry[0] != '.' || !entry.ends_with(kPartSuffix)) return 0;
  entry.remove_suffix(kPartSuffix.size());
  size_t dot = entry.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  return tag_writer(entry.substr(dot + 1));
}

// Parts whose writer no longer runs: a kill between writing and renaming leaves them behind.
void remove_stale_parts(const std::string& dir) {
  DIR* folder = opendir(dir.empty() ? "." : dir.c_str());
  if (!folder) return;
  std::string sep = dir.empty() || dir.back() == '/' ? "" : "/";
  while (dirent* entry = readdir(folder)) {
    long pid = part_writer(entry->d_name);
    if (pid == 0 || process_running(pid)) continue;
    unlink((dir + sep + entry->d_name).c_str());
  }
  closedir(folder);
}

int flush_folder(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;  // some file systems cannot sync a folder
  close(fd);
  return error;
}

}  // namespace

std::string writer_tag() {
  static std::atomic<unsigned long> serial = 0;  // writers may run on several threads at once
  return std::to_string(getpid()) + "-" + std::to_string(++serial);
}

long tag_writer(std::string_view tag) {
  size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return 0;
  auto digits = [](std::string_view s, long& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && s.front() != '-' && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  long pid = 0, serial = 0;
  if (!digits(tag.substr(0, dash), pid) || !digits(tag.substr(dash + 1), serial)) return 0;
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid : 0;  // a pid the system could give
}

bool process_running(long pid) {
  if (pid == static_cast<long>(getpid())) return true;
  // Signal 0 delivers nothing and only probes. A refusal for lack of permission still proves the
  // process exists, so ESRCH alone counts as gone.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void replace_file(const std::string& dir, std::string_view name, std::string_view text) {
  std::string sep = dir.empty() || dir.back() == '/' ? "" : "/";
  std::string target = dir + sep + std::string(name);
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    remove_stale_parts(dir);
    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name already taken, and part_name() draws a new serial on each turn.
    do {
      temp = dir + sep + part_name(name);
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) error = errno;
    for (size_t done = 0; !error && done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      // An interrupted write is tried again from the same offset and a short one moves `done`
      // forward. A zero return becomes EIO, or the loop would spin.
      if (n < 0 && errno != EINTR) error = errno;
      if (n == 0) error = EIO;
      if (n > 0) done += static_cast<size_t>(n);
    }
    if (!error && fd >= 0 && fsync(fd) != 0) error = errno;
    // The descriptor is closed after a failure too, but the first error is the one kept.
    if (fd >= 0 && close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error && fd >= 0) unlink(temp.c_str());
    if (!error) error = flush_folder(dir);
  }
  if (!error) return;
  py::object path = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(target.data(), static_cast<Py_ssize_t>(target.size())));
  if (!path) throw py::error_already_set();
  // Set this late because decoding the path may change errno, which the next call reads.
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

}  // namespace kv
