/*
 * Builds Python classes from C++ through the class builder, so that tests can use them like
 * classes written in Python. The definitions cover an abstract class, records, settings, enums, a
 * thread subclass, a minimal class for timing calls, and a class derived at run time from a base
 * the test supplies. Each is a chain of calls on a builder that ends in build, and options apply
 * to what was added just before them. Methods keep their state in attributes of the Python object,
 * so subclasses and tests can see and override it.
 */
#include "kv/kv.h"
#include "kv/records.h"

static void define_backend(kv::Module& mod) {
  mod.abstract_class("Backend")
      .doc("An abstract backend.")
      .def("__init__(self, name: str)",
           [](kv::Call& c) -> py::object {
             // The name is stored under _name because name itself is a property without a setter.
             c.self().attr("_name") = c["name"];
             c.self().attr("level") = py::int_(0);
             return py::none();
           })
      .def_abstract("run(self, x: int)")
      .def_abstract_async("execute(self, circuit, shots: int = 1000)")
      .def("describe(self)",
           [](kv::Call& c) -> py::object {
             // reached through the object, so an override takes effect
             py::object r = c.self().attr("run")(2);
             // Reads name through the property. With run returning 4 for the argument 2 and a
             // backend called "x", the text is "x: 4".
             return py::str(kv::sformat("{}: {}", c.self().attr("name"), r));
           })
      .property("name", [](kv::Call& c) -> py::object { return c.self().attr("_name"); })
      .property(
          "label", [](kv::Call& c) -> py::object { return c.self().attr("_label"); },
          [](kv::Call& c) -> py::object {
            // Only this setter creates _label, since __init__ does not, so reading label before it
            // has been assigned raises AttributeError.
            c.self().attr("_label") = kv::exact_str(c["value"], "label");
            return py::none();
          })
      .def_classmethod("create(cls, name: str)", [](kv::Call& c) -> py::object { return c["cls"](c["name"]); })
      .def_staticmethod("version()", [](kv::Call&) -> py::object { return py::str("1.0"); })
      .build();
}

// Defines three records: one with defaults, validation and a method, one that hides fields, and
// one with its own __repr__. The dict and list defaults are given as factories, so that each
// instance gets its own container and not one shared by all.
static void define_records(kv::Module& mod) {
  mod.record("Result")
      .doc("Result of a run")
      .field("counts", "Dict[str, int]")
      .field("shots", "int", py::int_(1000))
      .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
      .field_factory("tags", "List[str]", kv::factory::list())
      .def("__post_init__(self)",
           [](kv::Call& c) -> py::object {
             // Converts before comparing, so the test is made on an integer: -1 raises ValueError,
             // while 0 is allowed.
             if (kv::as_i64(kv::to_int(c.self().attr("shots"), "shots")) < 0) kv::value_error("shots must be non-negative");
             return py::none();
           })
      .def("total(self)",
           [](kv::Call& c) -> py::object {
             long long n = 0;
             // Sums the values and ignores the keys: {"00": 3, "11": 2} gives 5, and an empty
             // mapping gives 0.
             for (auto item : kv::items(py::dict(c.self().attr("counts")))) n += item.second.cast<long long>();
             return py::int_(n);
           })
      .build();
  // field_option changes the field added last, which is why repr is switched off twice. token is
  // left out of both repr and comparison, whereas password is only hidden from repr, so two logins
  // that differ in password still compare unequal.
  mod.record("Login")
      .field("user", "str")
      .field("token", "str")
      .field_option("repr", py::bool_(false))
      .field_option("compare", py::bool_(false))
      .field("password", "str", py::str(""))
      .field_option("repr", py::bool_(false))
      .build();
  mod.record("Point")
      .field("x", "float")
      .field("y", "float", py::float_(0.0))
      .def("__repr__(self)",
           [](kv::Call& c) -> py::object {
             // One decimal for each coordinate: Point(2.0) takes the default y and shows as
             // "Point<2.0, 0.0>".
             return py::str(kv::sformat("Point<{:.1f}, {:.1f}>", c.self().attr("x"), c.self().attr("y")));
           })
      .build();
}

// Every kind of default, and a secret both required and with a default.
constexpr kv::Setting kSettings[] = {
    {"key", "str", kv::Setting::Default::Required, nullptr, 0, true},
    {"name", "str", kv::Setting::Default::Text, "main"},
    {"size", "int", kv::Setting::Default::Integer, nullptr, 3},
    {"rate", "float", kv::Setting::Default::Real, nullptr, 1.0},
    {"on", "bool", kv::Setting::Default::Flag, nullptr, 1},
    {"off", "bool", kv::Setting::Default::Flag, nullptr, 0},
    {"target", "Optional[str]", kv::Setting::Default::None, nullptr, 0, true},
};

static void define_settings(kv::Module& mod) {
  // The builder is kept in a variable because add_settings needs to add its fields to it before
  // build is called.
  kv::ClassDef record = mod.record("Settings");
  kv::add_settings(record, kSettings);
  record.build();
}

// Defines one enum whose values are text and one plain enum. is_rotation looks only at the first
// letter of the value, so RX is a rotation while H and CNOT are not; a new member starting with R
// would count as one too.
static void define_enums(kv::Module& mod) {
  mod.text_enum("GateType")
      .member("H", "H")
      .member("CNOT", "CNOT")
      .member("RX", "RX")
      .def("is_rotation(self)",
           [](kv::Call& c) -> py::object { return py::bool_(kv::str(c.self().attr("value"))[0] == 'R'); })
      .build();
  // Values differ from the member names here, so a test can tell lookup by name from lookup by
  // value.
  mod.plain_enum("BackendType").member("SIMULATOR", "simulator").member("QPU", "qpu").build();
}

static void define_thread(kv::Module& mod) {
  // Captured by value in __init__ below, so the base class stays referenced for as long as that
  // method exists.
  py::object Thread = kv::import("threading").attr("Thread");
  mod.class_("Worker")
      .base(Thread)
      .def("__init__(self, value: int)",
           [Thread](kv::Call& c) -> py::object {
             // The base initializer has to run, because threading refuses to start a thread whose
             // __init__ was skipped. As a daemon, the worker does not keep the interpreter from
             // exiting.
             Thread.attr("__init__")(c.self(), py::arg("daemon") = true);
             c.self().attr("value") = c["value"];
             // result exists from the start, so reading it before the thread has run gives None
             // and not an error.
             c.self().attr("result") = py::none();
             return py::none();
           })
      .def("run(self)",
           [](kv::Call& c) -> py::object {
             // A thread discards what run returns, so the result is stored for the caller to read
             // after join. compute is looked up on the object, which lets a subclass replace it.
             c.self().attr("result") = c.self().attr("compute")();
             return py::none();
           })
      .def("compute(self)",
           [](kv::Call& c) -> py::object { return c.self().attr("value").attr("__mul__")(2); })
      .build();
}

// The smallest methods, plain and coroutine: what a method call itself costs.
static void define_echo(kv::Module& mod) {
  // Both methods read slot 1 directly, as slot 0 is self, and so skip the lookup by name. The
  // coroutine takes its Call by value: its frame can outlive the call that created it, and a
  // reference would then dangle.
  mod.class_("Echo")
      .def("m(self, x)", [](kv::Call& c) -> py::object { return c.values[1]; })
      .def_async("am(self, x)", [](kv::Call c) -> kv::Coro { co_return c.values[1]; })
      .build();
}

// Declared ahead because register_classes uses it before its definition further down.
void register_derive(kv::Module& mod);

void register_classes(kv::Module& mod) {
  register_derive(mod);
  define_echo(mod);
  define_backend(mod);
  define_records(mod);
  define_settings(mod);
  define_enums(mod);
  define_thread(mod);
}

// A class derived in C++ from whatever library class the test passes in.
void register_derive(kv::Module& mod) {
  // Builds a new class on each call, with its own name and base, so one test module can derive
  // from several libraries without depending on them.
  mod.def("derive(base, name: str)", [](kv::Call& c) -> py::object {
    py::object base = c["base"];
    // The probe module is imported when derive is called, not during registration, when it would
    // still be loading.
    return kv::ClassDef(kv::import("kv_probe"), c.str("name"), kv::Flavor::Class)
        .base(base)
        .def("__init__(self, scale: float = 2.0)",
             [base](kv::Call& a) -> py::object {
               // The base is initialized before scale is set, since a base class may manage
               // attribute assignment with state that its own __init__ creates. The base is
               // captured by value, because the class outlives this call.
               base.attr("__init__")(a.self());
               a.self().attr("scale") = a["scale"];
               return py::none();
             })
        .def("forward(self, x)", [](kv::Call& a) -> py::object { return a["x"] * a.self().attr("scale"); })
        .def("call(self, inputs, training=None)",
             [](kv::Call& a) -> py::object { return a["inputs"] * a.self().attr("scale"); })
        .build(false);
  });
}
