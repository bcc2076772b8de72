// JSON text exactly as the host's json.dumps(value, indent=2) writes it: the
// same bytes (circuits hash the text, checkpoints and logs are read by the host's
// json), the same refusals and messages.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kv/kv.h"

namespace kv {

// fn(key, value) for each of the mapping's items in order, as kv::items walks them.
void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& fn);

// Growing output text. One scratch buffer is reused from call to call, so
// writing a large circuit does not fault in fresh pages every time.
class TextBuffer {
 public:
  TextBuffer();
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void reserve(size_t n) {
    if (n > cap_ - size_) grow(n);
  }
  void put(char c) {
    if (size_ == cap_) grow(1);
    data_[size_++] = c;
  }
  void put(const char* s, size_t n) {
    reserve(n);
    std::memcpy(data_ + size_, s, n);
    size_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void spaces(size_t n) {
    reserve(n);
    std::memset(data_ + size_, ' ', n);
    size_ += n;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void grow(size_t extra);
  char* data_;
  size_t size_ = 0;
  size_t cap_;
  bool borrowed_;
};

class JsonText {
 public:
  explicit JsonText(size_t expected_size = 0) { out_.reserve(expected_size); }
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Any value the host's writer accepts, as the element of a container at `level`.
  void value(py::handle o, int level);

  // Writing an object member by member, for dictionaries that are never built.
  void open_object() { out_.put('{'); }
  void member(bool& first, int level, std::string_view ascii_key);  // key needs no escaping
  void member(bool& first, int level, py::handle key);
  void close_object(int level) {
    newline(level);
    out_.put('}');
  }

  void open_list() { out_.put('['); }
  void element(bool& first, int level) {
    if (!first) out_.put(',');
    first = false;
    newline(level + 1);
  }
  void close_list(int level) {
    newline(level);
    out_.put(']');
  }

  py::object text() const;
  std::string_view bytes() const { return {out_.data(), out_.size()}; }  // ASCII

 private:
  void newline(int level);
  void list(py::handle o, int level);
  void dict(py::handle o, int level);
  void key(py::handle k);
  void string(PyObject* s);
  void integer(PyObject* o);
  void real(double d);
  void enter(PyObject* container);
  void leave(PyObject* container);

  TextBuffer out_;
  std::unordered_set<PyObject*> open_containers_;
};

}  // namespace kv
