// The host's services as modules use them: logging, optional libraries, type names, the GIL,
// locks, sleeping and threads, running a module as a program, the machine's memory, URLs and
// secrets. (The host's texts of values, repr/str/format/sformat, are in errors.h.)
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

#include "kv/errors.h"
#include "kv/function.h"

namespace kv {
namespace py = pybind11;

class Module;

// ---------------------------------------------------------------- logging
// Safe as a namespace-scope static: after the interpreter has finalised, the
// reference is left alone instead of released.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string_view name);  // logging.getLogger(name)
  ~Logger() {
    if (!Py_IsInitialized()) logger_.release();
  }
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  // logging's level numbers, by name
  static constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;
  void debug(std::string_view message) const { log(kDebug, message); }
  void info(std::string_view message) const { log(kInfo, message); }
  void warning(std::string_view message) const { log(kWarning, message); }
  void error(std::string_view message) const { log(kError, message); }
  void log(int level, std::string_view message) const;
  bool enabled(int level) const;  // skip formatting work that nobody reads
  bool debugging() const { return enabled(kDebug); }
  py::object handle() const { return logger_; }

 private:
  py::object logger_;
};
inline Logger logger(std::string_view name) { return Logger(name); }

// ---------------------------------------------------------------- optional libraries
// Imports `name` inside a guard that catches only ImportError. The flag, when
// named, is stored on the module as a bool; a warning, when given, is logged
// (or issued as a host warning when no logger is given) on failure.
struct OptionalModule {
  py::object module;  // None when unavailable
  bool available = false;
  std::string error;  // the ImportError's text
  // Raises ImportError(message) when the library is missing.
  void require(std::string_view message) const;
};
OptionalModule optional_import(std::string_view name, Module* into = nullptr, std::string_view flag = {},
                               std::string_view warning = {}, const Logger* log = nullptr);

// A module imported on first use and kept.
class LazyModule {
 public:
  explicit LazyModule(std::string name) : name_(std::move(name)) {}
  ~LazyModule() {
    if (!Py_IsInitialized()) module_.release();
  }
  LazyModule(const LazyModule&) = delete;
  LazyModule& operator=(const LazyModule&) = delete;
  py::object get();
  py::object attr(const char* name) { return get().attr(name); }

 private:
  std::string name_;
  py::object module_;
};

// ---------------------------------------------------------------- host names of values
// (repr, str, format and sformat sit with the text conversions, in kv/errors.h.)
std::string type_name(py::handle value);  // type(value).__name__
// A path (str, bytes or os.PathLike) as the bytes the host's own file calls use: os.fsencode(path).
std::string fs_path(py::handle path);

// ---------------------------------------------------------------- GIL, sleeping, locks
using release_gil = py::gil_scoped_release;
using acquire_gil = py::gil_scoped_acquire;

// Sleeps without holding the GIL.
void sleep(double seconds);

// Holds a host lock (threading.Lock/RLock/Condition) for a scope. The host's
// acquire releases the GIL while it waits.
class LockGuard {
 public:
  explicit LockGuard(py::handle lock);
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
};

// Pauses the host's cycle collector for a scope and restores its prior state.
// Building thousands of records that form no garbage cycles would otherwise
// trigger collections that only walk them again.
class CollectorPause {
 public:
  CollectorPause() {
    int enabled = PyGC_Disable();
    if (enabled < 0) throw py::error_already_set();
    was_enabled_ = enabled == 1;
  }
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_ = false;
};

// threading.Thread(target=target, name=name, daemon=daemon), started.
py::object start_thread(py::object target, std::string_view name = {}, bool daemon = true);

// ---------------------------------------------------------------- running a module as a program
// Registers what the module does when it is run as the host's main program
// (`korvid-run korvid.pkg.mod [args]`). Importing the module never runs it.
void main_entry(Module& mod, Body body);
// A demonstration run from the shell shows its INFO lines: logging.basicConfig(level=INFO) when
// the root logger has no handler yet (a configured program keeps its own setup).
void show_info_logs();

// ---------------------------------------------------------------- the machine
// The machine's physical memory in bytes, read once; 0 when the system does not say.
unsigned long long physical_memory_bytes();
// Refuses, with MemoryError "<what> need <bytes> bytes, more than this machine's <m> bytes of physical
// memory", work whose buffers need more than the physical memory: such an allocation may be granted,
// and the process killed while filling it. `bytes` is a host int; nothing is refused where the
// system does not say how much memory it has.
void require_memory(py::handle bytes, std::string_view what);
// The same for factor * base ** exponent bytes (host ints, factor >= 1, base >= 2, exponent >= 0),
// written as that product where it is too large to be worked out: a count of qubits may be any int.
void require_memory(py::handle factor, unsigned base, py::handle exponent, std::string_view what);

// ---------------------------------------------------------------- URLs
// One URL path segment, percent-encoded (UTF-8 bytes): only unreserved characters stay
// as they are, so "/", "?", "#" and "%" in the text cannot change the path or the query.
// "." and ".." are encoded too, so no one reads them as dot segments.
std::string url_path_segment(std::string_view raw);

// ---------------------------------------------------------------- secrets
// The text with every occurrence of `secret` replaced by `mask` (an empty secret changes nothing);
// the search resumes after each mask, so a mask never hides a later occurrence.
std::string redact(std::string text, std::string_view secret, std::string_view mask = "***");
// The same for a secret held by the host: a str is masked, anything else (None, unset) leaves the text.
std::string redact(std::string text, py::handle secret, std::string_view mask = "***");
// The password of a URL with an authority ("scheme://user:password@host/..."), as written in it
// (percent-encoded): everything between the user's ':' and the last '@' before the host, so '/',
// '?', '#', ':' and '@' may sit in it unencoded; empty when the URL names none.
std::string_view url_password(std::string_view url);
// The URL with its password and the value of each query parameter that names a secret (token,
// access_token, api_key, key, password, secret, sig; in any case, the name as decoded) shown as
// `mask` ("http://user:***@host/?token=***&page=2"); the query as SQLAlchemy and as urllib find it,
// a stretch both readings hide masked once. Unchanged without secrets.
std::string mask_url_secrets(std::string_view url, std::string_view mask = "***");
// Every text of the URL's secrets (its password, read to the URL's last '@' as well where that is
// further, and the values of its secret query parameters) that a parser or a library's message
// may show: each as written, percent-decoded and with its non-ASCII bytes percent-encoded, and
// each run of four or more characters in these that no parser cuts (letters, digits, '-', '.',
// '_', '~', '%'), since parsers cut a password at '@', ':', '/', '\\', '?' or '#' and show a
// piece. Longest first; empty without secrets.
std::vector<std::string> url_secrets(std::string_view url);
// The text with every occurrence of each of `secrets` replaced by `mask`; where occurrences overlap
// or meet, the stretch they cover shows one mask.
std::string redact(std::string text, const std::vector<std::string>& secrets, std::string_view mask = "***");

}  // namespace kv
