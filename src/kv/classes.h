// Host classes, records, enumerations and modules declared from C++.
//
//   kv::Module mod(m);
//   mod.text_enum("GateType").member("H", "H").member("CNOT", "CNOT").build();
//   mod.record("ExecutionResult")
//       .field("counts", "Dict[str, int]")
//       .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
//       .def("__post_init__(self)", post_init)
//       .build();
//   mod.abstract_class("QuantumBackend")
//       .def("__init__(self, name: str)", init)
//       .def_abstract_async("execute_circuit(self, circuit, shots: int = 1000, **kwargs)")
//       .property("name", get_name)
//       .build();
//
// Classes are made by the host's own machinery (types.new_class, abc.ABCMeta,
// dataclasses, enum), so they subclass, compare, copy and pickle as the host's.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

#include "kv/function.h"
#include "kv/host.h"

namespace kv {
namespace py = pybind11;

enum class Flavor : unsigned char { Class, Abstract, Record, TextEnum, PlainEnum };

namespace factory {
py::object list();
py::object dict();
}  // namespace factory

class ClassDef {
 public:
  ClassDef(py::object module, std::string_view name, Flavor flavor, std::string_view qualname = {});

  ClassDef& base(py::handle cls);
  ClassDef& metaclass(py::handle meta);
  ClassDef& doc(std::string_view text);
  ClassDef& attr(std::string_view name, py::object value);

  ClassDef& def(std::string_view sig, Body body, std::string_view doc = {}, const Defaults& defaults = {});
  ClassDef& def_async(std::string_view sig, CoroBody body, std::string_view doc = {}, const Defaults& defaults = {});
  // Abstract operations; the body, when given, is what super() reaches.
  ClassDef& def_abstract(std::string_view sig, Body body = {}, std::string_view doc = {},
                         const Defaults& defaults = {});
  ClassDef& def_abstract_async(std::string_view sig, CoroBody body = {}, std::string_view doc = {},
                               const Defaults& defaults = {});
  ClassDef& def_classmethod(std::string_view sig, Body body, std::string_view doc = {}, const Defaults& defaults = {});
  ClassDef& def_staticmethod(std::string_view sig, Body body, std::string_view doc = {},
                             const Defaults& defaults = {});
  // getter receives (self); setter (self, value). No setter: read-only.
  ClassDef& property(std::string_view name, Body getter, Body setter = {}, std::string_view doc = {});
  ClassDef& abstract_property(std::string_view name, Body getter = {}, std::string_view doc = {});

  // records: fields in declaration order
  ClassDef& field(std::string_view name, std::string_view type);
  ClassDef& field(std::string_view name, std::string_view type, py::object default_value);
  ClassDef& field_factory(std::string_view name, std::string_view type, py::object factory);
  // An option of dataclasses.field for the field declared last (repr=False keeps a secret out of
  // the text form, compare=False out of equality); its default or factory stays.
  ClassDef& field_option(std::string_view option, py::object value);
  ClassDef& record_option(std::string_view name, py::object value);  // frozen=, order=, eq=, repr=

  // enumerations: members in order
  ClassDef& member(std::string_view name, py::object value);
  ClassDef& member(std::string_view name, std::string_view text);

  // Creates the class and, unless told otherwise, stores it on the module.
  py::object build(bool store_on_module = true);

  const std::string& qualname() const { return qualname_; }
  // A method function as it will be stored (for callers that need it before build).
  py::object method_function(std::string_view sig, Body body, std::string_view doc, const Defaults& defaults);

 private:
  py::object function_for(std::string_view sig, Body body, CoroBody coro, std::string_view doc,
                          const Defaults& defaults);
  void put(const std::string& name, py::object value);

  py::object module_;
  std::string module_name_;
  std::string name_;
  std::string qualname_;
  Flavor flavor_;
  std::vector<py::object> bases_;
  py::object metaclass_;
  std::vector<std::pair<std::string, py::object>> ns_;
  py::list fields_;
  py::dict record_options_;
  std::vector<std::pair<std::string, py::object>> members_;
};


// The module being initialised.
class Module {
 public:
  explicit Module(py::object m);
  const std::string& name() const { return name_; }
  py::object handle() const { return m_; }

  py::object def(std::string_view sig, Body body, std::string_view doc = {}, const Defaults& defaults = {});
  py::object def_async(std::string_view sig, CoroBody body, std::string_view doc = {}, const Defaults& defaults = {});
  void attr(std::string_view name, py::object value);
  // The module's docstring.
  void doc(std::string_view text);
  // logging.getLogger(<the module's dotted name>).
  Logger logger() const;

  ClassDef class_(std::string_view name) { return ClassDef(m_, name, Flavor::Class); }
  ClassDef abstract_class(std::string_view name) { return ClassDef(m_, name, Flavor::Abstract); }
  ClassDef record(std::string_view name) { return ClassDef(m_, name, Flavor::Record); }
  ClassDef text_enum(std::string_view name) { return ClassDef(m_, name, Flavor::TextEnum); }
  ClassDef plain_enum(std::string_view name) { return ClassDef(m_, name, Flavor::PlainEnum); }

 private:
  py::object m_;
  std::string name_;
};

}  // namespace kv
