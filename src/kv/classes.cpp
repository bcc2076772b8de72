#include "kv/classes.h"

#include <stdexcept>

#include <pybind11/pybind11.h>

#include "kv/coro.h"
#include "kv/errors.h"
#include "kv/ops.h"

namespace kv {

namespace factory {
py::object list() { return import("builtins").attr("list"); }
py::object dict() { return import("builtins").attr("dict"); }
}  // namespace factory

ClassDef::ClassDef(py::object module, std::string_view name, Flavor flavor, std::string_view qualname)
    : module_(std::move(module)), name_(name), qualname_(qualname.empty() ? name : qualname), flavor_(flavor) {
  module_name_ = py::str(module_.attr("__name__")).cast<std::string>();
}

void ClassDef::put(const std::string& name, py::object value) {
  for (auto& [k, v] : ns_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  ns_.emplace_back(name, std::move(value));
}

ClassDef& ClassDef::base(py::handle cls) {
  bases_.push_back(py::reinterpret_borrow<py::object>(cls));
  return *this;
}
ClassDef& ClassDef::metaclass(py::handle meta) {
  metaclass_ = py::reinterpret_borrow<py::object>(meta);
  return *this;
}
ClassDef& ClassDef::doc(std::string_view text) {
  put("__doc__", py::str(std::string(text)));
  return *this;
}
ClassDef& ClassDef::attr(std::string_view name, py::object value) {
  put(std::string(name), std::move(value));
  return *this;
}

py::object ClassDef::function_for(std::string_view sig, Body body, CoroBody coro, std::string_view doc,
                                  const Defaults& defaults) {
  FunctionDecl decl;
  decl.sig = Signature::parse(sig, defaults);
  decl.name = decl.sig.name;
  decl.qualname = qualname_ + "." + decl.name;
  decl.module = module_name_;
  decl.doc = std::string(doc);
  decl.body = std::move(body);
  decl.coro_body = std::move(coro);
  return make_function(std::move(decl));
}

py::object ClassDef::method_function(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults) {
  return function_for(sig, std::move(body), {}, doc, defaults);
}

static std::string name_of(std::string_view sig) {
  size_t open = sig.find('(');
  std::string_view n = sig.substr(0, open);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
  return std::string(n);
}

ClassDef& ClassDef::def(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults) {
  put(name_of(sig), function_for(sig, std::move(body), {}, doc, defaults));
  return *this;
}

ClassDef& ClassDef::def_async(std::string_view sig, CoroBody body, std::string_view doc, const Defaults& defaults) {
  put(name_of(sig), function_for(sig, {}, std::move(body), doc, defaults));
  return *this;
}

static py::object mark_abstract(py::object fn) {
  fn.attr("__isabstractmethod__") = py::bool_(true);
  return fn;
}


ClassDef& ClassDef::def_abstract(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults) {
  if (!body) body = [](Call&) { return py::object(py::none()); };
  put(name_of(sig), mark_abstract(function_for(sig, std::move(body), {}, doc, defaults)));
  return *this;
}

ClassDef& ClassDef::def_abstract_async(std::string_view sig, CoroBody body, std::string_view doc,
                                       const Defaults& defaults) {
  if (!body) body = [](Call) -> Coro { co_return py::none(); };
  put(name_of(sig), mark_abstract(function_for(sig, {}, std::move(body), doc, defaults)));
  return *this;
}

ClassDef& ClassDef::def_classmethod(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults) {
  py::object fn = function_for(sig, std::move(body), {}, doc, defaults);
  put(name_of(sig), import("builtins").attr("classmethod")(fn));
  return *this;
}

ClassDef& ClassDef::def_staticmethod(std::string_view sig, Body body, std::string_view doc,
                                     const Defaults& defaults) {
  py::object fn = function_for(sig, std::move(body), {}, doc, defaults);
  put(name_of(sig), import("builtins").attr("staticmethod")(fn));
  return *this;
}

ClassDef& ClassDef::property(std::string_view name, Body getter, Body setter, std::string_view doc) {
  std::string n(name);
  py::object fget = function_for(n + "(self)", std::move(getter), {}, doc, {});
  py::object fset = setter ? function_for(n + "(self, value)", std::move(setter), {}, {}, {}) : py::none();
  put(n, import("builtins").attr("property")(fget, fset, py::none(),
                                                          doc.empty() ? py::object(py::none())
                                                                      : py::object(py::str(std::string(doc)))));
  return *this;
}

ClassDef& ClassDef::abstract_property(std::string_view name, Body getter, std::string_view doc) {
  if (!getter) getter = [](Call&) { return py::object(py::none()); };
  std::string n(name);
  py::object fget = mark_abstract(function_for(n + "(self)", std::move(getter), {}, doc, {}));
  put(n, import("builtins").attr("property")(fget));
  return *this;
}

ClassDef& ClassDef::field(std::string_view name, std::string_view type) {
  fields_.append(py::make_tuple(std::string(name), std::string(type)));
  return *this;
}

ClassDef& ClassDef::field(std::string_view name, std::string_view type, py::object default_value) {
  py::object f = import("dataclasses").attr("field")(py::arg("default") = default_value);
  fields_.append(py::make_tuple(std::string(name), std::string(type), f));
  return *this;
}

ClassDef& ClassDef::field_factory(std::string_view name, std::string_view type, py::object make) {
  py::object f = import("dataclasses").attr("field")(py::arg("default_factory") = make);
  fields_.append(py::make_tuple(std::string(name), std::string(type), f));
  return *this;
}

ClassDef& ClassDef::field_option(std::string_view option, py::object value) {
  Py_ssize_t n = py::len(fields_);
  if (n == 0) throw std::logic_error("field_option() needs a field declared before it");
  py::tuple last = fields_[n - 1];
  py::object dataclasses = import("dataclasses");
  py::dict options;
  if (py::len(last) == 3) {  // keep what the field already says
    py::object f = last[2], missing = dataclasses.attr("MISSING");
    for (const char* name : {"default", "default_factory", "kw_only"})
      if (!py::object(f.attr(name)).is(missing)) options[name] = f.attr(name);
    for (const char* name : {"init", "repr", "hash", "compare", "metadata"}) options[name] = f.attr(name);
  }
  options[py::str(std::string(option))] = value;
  fields_[n - 1] = py::make_tuple(last[0], last[1], dataclasses.attr("field")(**options));
  return *this;
}

ClassDef& ClassDef::record_option(std::string_view name, py::object value) {
  record_options_[py::str(std::string(name))] = value;
  return *this;
}

ClassDef& ClassDef::member(std::string_view name, py::object value) {
  members_.emplace_back(std::string(name), std::move(value));
  return *this;
}

ClassDef& ClassDef::member(std::string_view name, std::string_view text) {
  return member(name, py::str(std::string(text)));
}

static py::tuple tuple_of(const std::vector<py::object>& items) {
  py::tuple t(items.size());
  for (size_t i = 0; i < items.size(); ++i) t[i] = items[i];
  return t;
}

py::object ClassDef::build(bool store_on_module) {
  py::object builtins = import("builtins");
  py::dict ns;
  ns["__module__"] = module_name_;
  ns["__qualname__"] = qualname_;
  for (auto& [k, v] : ns_) ns[py::str(k)] = v;

  std::vector<py::object> bases = bases_;
  py::dict kwds;
  if (metaclass_) kwds["metaclass"] = metaclass_;
  py::object cls;
  switch (flavor_) {
    case Flavor::Record: {
      py::dict opts = record_options_;
      opts["bases"] = tuple_of(bases);
      opts["namespace"] = ns;
      cls = import("dataclasses").attr("make_dataclass")(name_, fields_, **opts);
      break;
    }
    case Flavor::TextEnum:
    case Flavor::PlainEnum:
      if (bases.empty()) {
        if (flavor_ == Flavor::TextEnum) bases.push_back(builtins.attr("str"));
        bases.push_back(import("enum").attr("Enum"));
      }
      [[fallthrough]];
    case Flavor::Class:
    case Flavor::Abstract: {
      if (flavor_ == Flavor::Abstract) {
        py::object abc = import("abc");
        if (bases.empty()) bases.push_back(abc.attr("ABC"));
        else if (!metaclass_) kwds["metaclass"] = abc.attr("ABCMeta");
      }
      auto members = members_;
      py::cpp_function body([ns, members](py::object target) {
        for (auto& [k, v] : members) target[py::str(k)] = v;
        for (auto item : ns) target[item.first] = item.second;
      });
      cls = import("types").attr("new_class")(name_, tuple_of(bases), kwds, body);
      break;
    }
  }
  if (store_on_module) module_.attr(name_.c_str()) = cls;
  return cls;
}

Module::Module(py::object m) : m_(std::move(m)) { name_ = py::str(m_.attr("__name__")).cast<std::string>(); }

py::object Module::def(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults) {
  py::object fn = function(name_, sig, std::move(body), doc, defaults);
  m_.attr(fn.attr("__name__")) = fn;
  return fn;
}

py::object Module::def_async(std::string_view sig, CoroBody body, std::string_view doc, const Defaults& defaults) {
  py::object fn = coroutine_function(name_, sig, std::move(body), doc, defaults);
  m_.attr(fn.attr("__name__")) = fn;
  return fn;
}

void Module::attr(std::string_view name, py::object value) { m_.attr(std::string(name).c_str()) = std::move(value); }
void Module::doc(std::string_view text) { m_.attr("__doc__") = py::str(text.data(), text.size()); }
Logger Module::logger() const { return Logger(name_); }

}  // namespace kv
