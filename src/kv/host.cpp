#include "kv/host.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "kv/classes.h"
#include "kv/errors.h"
#include "kv/ops.h"

namespace kv {

Logger::Logger(std::string_view name)
    : logger_(import("logging").attr("getLogger")(std::string(name))) {}

void Logger::log(int level, std::string_view message) const {
  if (!logger_) return;
  logger_.attr("log")(level, text(message));
}

bool Logger::enabled(int level) const { return logger_ && logger_.attr("isEnabledFor")(level).cast<bool>(); }

void OptionalModule::require(std::string_view message) const {
  if (!available) import_error(message);
}

OptionalModule optional_import(std::string_view name, Module* into, std::string_view flag, std::string_view warning,
                               const Logger* log) {
  OptionalModule out;
  try {
    out.module = import(std::string(name).c_str());
    out.available = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    out.module = py::none();
    out.error = utf8(py::str(e.value()));
    if (!warning.empty()) {
      if (log) log->warning(warning);
      else if (PyErr_WarnEx(PyExc_ImportWarning, std::string(warning).c_str(), 1) < 0) throw py::error_already_set();
    }
  }
  if (into && !flag.empty()) into->attr(flag, py::bool_(out.available));
  return out;
}

py::object LazyModule::get() {
  if (!module_) module_ = import(name_.c_str());
  return module_;
}

std::string fs_path(py::handle path) {
  static const Kept fsencode{py::object(import("os").attr("fsencode"))};
  py::object bytes = fsencode(path);
  std::string out(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  if (out.find('\0') != std::string::npos) value_error("embedded null byte");  // as the host's open()
  return out;
}
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void sleep(double seconds) {
  if (seconds <= 0) return;
  py::gil_scoped_release nogil;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {
// Caches take a lock around every lookup: the names are interned once and the
// methods called without making bound-method objects.
PyObject* interned_name(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;
}
}  // namespace

LockGuard::LockGuard(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
  static PyObject* acquire = interned_name("acquire");
  Py_DECREF(check(PyObject_CallMethodNoArgs(lock_.ptr(), acquire)));
}
LockGuard::~LockGuard() {
  static PyObject* release = interned_name("release");
  PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), release);
  if (r) {
    Py_DECREF(r);
    return;
  }
  write_unraisable("releasing a lock");
}

py::object start_thread(py::object target, std::string_view name, bool daemon) {
  py::dict kw;
  kw["target"] = target;
  if (!name.empty()) kw["name"] = std::string(name);
  kw["daemon"] = daemon;
  py::object t = import("threading").attr("Thread")(**kw);
  t.attr("start")();
  return t;
}

void show_info_logs() {
  py::object logging = import("logging");
  if (py::len(logging.attr("getLogger")().attr("handlers")) == 0) logging.attr("basicConfig")(py::arg("level") = 20);
}

void main_entry(Module& mod, Body body) {
  py::object fn = function(mod.name(), "__korvid_main__(argv: list)", std::move(body),
                           "Runs the module as the host's main program.");
  mod.attr("__korvid_main__", fn);
}

std::string url_path_segment(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool only_dots = !raw.empty() && raw.size() <= 2 && raw.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(raw.size());
  for (unsigned char ch : raw) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '_' || ch == '~' || (ch == '.' && !only_dots);
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string redact(std::string text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
  return text;
}

std::string redact(std::string text, py::handle secret, std::string_view mask) {
  if (!secret || !PyUnicode_Check(secret.ptr())) return text;
  return redact(std::move(text), utf8(secret), mask);
}

std::string_view url_password(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  // As SQLAlchemy, which opens the storages, reads it: the user runs to the first ':' or '/', and
  // the password from that ':' to an '@', whatever '/', '?', '#' or ':' it holds unencoded.
  size_t colon = url.find_first_of(":/", start + 3);
  if (colon == std::string_view::npos || url[colon] != ':') return {};
  size_t at = url.find('@', colon + 1);
  if (at == std::string_view::npos) return {};
  // A further '@' before the host's '/', '?' or '#' is the password's own (urllib takes the last).
  for (size_t next; (next = url.find_first_of("@/?#", at + 1)) != std::string_view::npos && url[next] == '@';)
    at = next;
  return url.substr(colon + 1, at - colon - 1);
}

std::string mask_url_password(std::string_view url, std::string_view mask) {
  std::string_view password = url_password(url);
  if (password.empty()) return std::string(url);
  size_t at = static_cast<size_t>(password.data() - url.data());
  return std::string(url.substr(0, at)) + std::string(mask) + std::string(url.substr(at + password.size()));
}

unsigned long long physical_memory_bytes() {
  static const unsigned long long memory = [] {  // read once: it does not change
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)
                                      : 0ULL;
  }();
  return memory;
}

constexpr const char* kBeyondMemory = "{} need {} bytes, more than this machine's {} bytes of physical memory";

void require_memory(py::handle bytes, std::string_view what) {
  const unsigned long long memory = physical_memory_bytes();
  if (memory > 0 && compare(bytes, py::int_(memory), Py_GT))
    raise(PyExc_MemoryError, sformat(kBeyondMemory, text(what), bytes, memory));
}

void require_memory(py::handle factor, unsigned base, py::handle exponent, std::string_view what) {
  const unsigned long long memory = physical_memory_bytes();
  if (memory == 0) return;
  // past 2**64 bytes no machine holds it, and base ** exponent may have more digits than memory holds
  if (compare(exponent, py::int_(64), Py_LE)) return require_memory(factor * power(py::int_(base), exponent), what);
  std::string product = compare(factor, py::int_(1), Py_EQ) ? "" : utf8(py::str(factor)) + " * ";
  product += std::to_string(base) + "**" + utf8(py::str(exponent));
  raise(PyExc_MemoryError, sformat(kBeyondMemory, text(what), text(product), memory));
}

}  // namespace kv
