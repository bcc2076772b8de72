// The text form of a configuration record that holds URLs with passwords in them.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "kv/kv.h"

namespace korvid::ml {

// The dataclass's own text form, with the password of each URL field named in `url_fields` shown
// as *** (as SQLAlchemy reads it, so an unencoded '#', '?', '/', ':' or '@' in it is hidden too),
// and so are the values of its query parameters that name secrets (?token=***); the fields
// themselves, and what the libraries are given, keep them.
inline py::object masked_url_repr(py::handle self, std::initializer_list<std::string_view> url_fields) {
  std::string text = kv::str(py::type::of(self).attr("__qualname__")) + "(";
  bool first = true;
  for (py::handle field : kv::each(kv::import("dataclasses").attr("fields")(self))) {
    if (!kv::is_true(field.attr("repr"))) continue;
    py::object name = field.attr("name"), value = self.attr(name);
    if (py::isinstance<py::str>(value)) {
      const std::string field_name = kv::utf8(name);
      for (std::string_view url_field : url_fields)
        if (field_name == url_field) {
          value = kv::text(kv::mask_url_secrets(kv::utf8(value)));
          break;
        }
    }
    text += (first ? "" : ", ") + kv::str(name) + "=" + kv::repr(value);
    first = false;
  }
  return kv::text(text + ")");
}

}  // namespace korvid::ml
