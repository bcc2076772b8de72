// The engine's refusal messages: a template with one {} for each value, filled in order. The engine
// runs without the host, so kv::sformat is not there for it; this keeps its messages named
// templates all the same.
#pragma once
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine {

namespace detail {

consteval std::size_t HolesIn(std::string_view text) {
  std::size_t holes = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++holes;
  return holes;
}

inline void AppendValue(std::string& out, std::string_view text) { out += text; }
inline void AppendValue(std::string& out, char c) { out += c; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void AppendValue(std::string& out, T value) {
  out += std::to_string(value);
}

}  // namespace detail

// A template checked where it is used: a count of {} other than the count of values does not compile.
template <class... Args>
struct MessageTemplate {
  std::string_view text;
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  consteval MessageTemplate(const T& t) : text(t) {
    if (detail::HolesIn(text) != sizeof...(Args)) throw "a message template needs one {} for each value";
  }
};

// Message(kOutOfRange, q, n): integers in decimal (as std::to_string writes them), characters and
// text as they are.
template <class... Args>
std::string Message(MessageTemplate<std::type_identity_t<Args>...> tmpl, const Args&... args) {
  std::string out;
  std::size_t from = 0;
  [[maybe_unused]] auto fill = [&](const auto& value) {  // unused for a template without values
    const std::size_t at = tmpl.text.find("{}", from);
    out.append(tmpl.text, from, at - from);
    detail::AppendValue(out, value);
    from = at + 2;
  };
  (fill(args), ...);
  out.append(tmpl.text.substr(from));
  return out;
}

}  // namespace engine
