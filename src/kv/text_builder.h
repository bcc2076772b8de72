// Host text built natively: code points appended to one buffer and made into a
// str once. For texts of many pieces and numbers (a listing of 2^16 amplitudes,
// a drawing of thousands of gates), where host strings joined piece by piece,
// or UTF-8 decoded at the end, would cost more than writing the content.
//
//   kv::TextBuilder out;
//   out.put(U"|");  out.put_binary(5, 3);  out.put(U"⟩ ");  out.put_fixed(0.25, 4);
//   return out.text();   // "|101⟩ 0.2500"
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/pytypes.h>

namespace kv {
namespace py = pybind11;

class TextBuilder {
 public:
  void reserve(std::size_t code_points) { buffer_.reserve(code_points); }
  std::size_t size() const { return buffer_.size(); }
  std::u32string_view view() const { return buffer_; }

  void put(char32_t c) { buffer_.push_back(c); }
  void put(std::u32string_view s) { buffer_.append(s); }
  void put_ascii(std::string_view s) { buffer_.append(s.begin(), s.end()); }
  // A host str's code points (another object is written as its str()).
  void put(py::handle text);
  void repeat(char32_t c, std::size_t count) { buffer_.append(count, c); }

  // format(value, ".<decimals>f"), or format(value, "+.<decimals>f") when `plus`:
  // correctly rounded from the double, a minus sign for every negative value
  // (negative zero and values that round to zero included), "inf" and "nan"
  // (never "-nan").
  void put_fixed(double value, int decimals, bool plus = false);
  // format(value, "0<width>b"): binary digits zero-padded on the left to
  // `width`; a value needing more digits is written in full.
  void put_binary(std::uint64_t value, unsigned width);
  // str(value) of an integer.
  void put_int(long long value);

  // The text as a host str.
  py::object text() const;

 private:
  std::u32string buffer_;
};

}  // namespace kv
