#include "kv/host.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// As urllib.parse.unquote reads it (unquote_plus with `plus`): a '%' without two hex digits stays.
std::string percent_decoded(std::string_view written, bool plus) {
  std::string out;
  for (size_t i = 0; i < written.size(); ++i) {
    bool escape = written[i] == '%' && i + 2 < written.size();
    int high = escape ? hex_value(written[i + 1]) : -1;
    int low = high >= 0 ? hex_value(written[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += plus && written[i] == '+' ? ' ' : written[i];
    }
  }
  return out;
}

// The bytes past ASCII as %XX, the way an HTTP client sends them.
std::string non_ascii_encoded(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 15];
    }
  }
  return out;
}

// A character no URL parser cuts a password at, nor percent-encodes.
bool never_cut(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_' || ch == '~' || ch == '%';
}

// A shorter piece is ordinary text (a mask over every "ss" would blot out the message) and tells
// little of the secret.
constexpr size_t kShortestPiece = 4;

void add_secret(std::vector<std::string>& out, std::string_view written, bool plus) {
  std::string decoded = percent_decoded(written, false);
  std::string forms[] = {std::string(written), decoded, non_ascii_encoded(written), non_ascii_encoded(decoded),
                         plus ? percent_decoded(written, true) : std::string()};
  for (const std::string& form : forms) {
    if (form.empty()) continue;
    out.push_back(form);
    for (size_t i = 0; i < form.size();) {
      size_t end = i;
      while (end < form.size() && never_cut(form[end])) ++end;
      if (end - i >= kShortestPiece) out.push_back(form.substr(i, end - i));
      i = end == i ? i + 1 : end;
    }
  }
}

constexpr std::string_view kSecretQueryNames[] = {"token", "access_token", "api_key", "key", "password", "secret", "sig"};

bool names_secret(std::string_view written) {
  std::string name = percent_decoded(written, true);
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (std::string_view secret : kSecretQueryNames)
    if (name == secret) return true;
  return false;
}

// Where each secret query value sits in the URL (start, length), in order. Where the query starts
// depends on the reader: past the password as SQLAlchemy reads it (which may hold '?' itself), or
// at the first '?' as urllib reads it (which may be in such a password, or past a port read as
// one when a value holds '@'): the values of both readings are taken. The fragment's '#' ends it.
void add_query_values(std::string_view url, size_t from, std::vector<std::pair<size_t, size_t>>& spans) {
  size_t query = url.find('?', from);
  if (query == std::string_view::npos) return;
  size_t end = std::min(url.find('#', query), url.size());
  for (size_t start = query + 1; start <= end;) {
    size_t stop = std::min(url.find('&', start), end);
    std::string_view pair = url.substr(start, stop - start);
    size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size() && names_secret(pair.substr(0, equals)))
      spans.emplace_back(start + equals + 1, pair.size() - equals - 1);
    start = stop + 1;
  }
}

std::vector<std::pair<size_t, size_t>> secret_query_values(std::string_view url) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  add_query_values(url, authority, spans);
  if (std::string_view password = url_password(url); !password.empty())
    add_query_values(url, static_cast<size_t>(password.data() - url.data()) + password.size(), spans);
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

}  // namespace

std::string mask_url_secrets(std::string_view url, std::string_view mask) {
  auto spans = secret_query_values(url);
  if (std::string_view password = url_password(url); !password.empty())
    spans.emplace_back(static_cast<size_t>(password.data() - url.data()), password.size());
  std::sort(spans.begin(), spans.end());
  // the readings may overlap (a value holding the rest of a password): each stretch is masked once
  std::vector<std::pair<size_t, size_t>> stretches;  // start, end
  for (auto [start, length] : spans) {
    if (!stretches.empty() && start <= stretches.back().second)
      stretches.back().second = std::max(stretches.back().second, start + length);
    else
      stretches.emplace_back(start, start + length);
  }
  std::string out(url);
  for (auto stretch = stretches.rbegin(); stretch != stretches.rend(); ++stretch)
    out.replace(stretch->first, stretch->second - stretch->first, mask);
  return out;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> secrets;
  if (std::string_view password = url_password(url); !password.empty()) {
    add_secret(secrets, password, false);
    // A password holding '@' with '/', '?' or '#' is cut by each parser elsewhere (urllib ends the
    // authority at the '#'): all up to the URL's last '@' counts as the password's too.
    size_t start = static_cast<size_t>(password.data() - url.data());
    if (size_t last_at = url.rfind('@'); last_at > start + password.size())
      add_secret(secrets, url.substr(start, last_at - start), false);
  }
  for (auto [start, length] : secret_query_values(url)) add_secret(secrets, url.substr(start, length), true);
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string redact(std::string text, const std::vector<std::string>& secrets, std::string_view mask) {
  // Every occurrence in the text as given, then each stretch they cover masked once: secrets that
  // overlap (a password read two ways) leave no piece of either between two masks.
  std::vector<std::pair<size_t, size_t>> found;  // start, end
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
      found.emplace_back(at, at + secret.size());
  }
  if (found.empty()) return text;
  std::sort(found.begin(), found.end());
  std::string out;
  size_t shown = 0;  // the text before this is written out or masked
  for (size_t i = 0; i < found.size();) {
    auto [start, end] = found[i];
    for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
    out.append(text, shown, start - shown);
    out += mask;
    shown = end;
  }
  out.append(text, shown, std::string::npos);
  return out;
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
