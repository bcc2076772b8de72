/*
 * Binds host services such as logging, optional imports, memory checks, locks, threads and a main
 * entry, each behind a small function that converts arguments and results. register_host first
 * calls register_statics, which is defined at the end beside the namespace-scope objects it uses.
 */
#include "kv/kv.h"

void register_statics(kv::Module& mod);

void register_host(kv::Module& mod) {
  register_statics(mod);
  mod.def("log(name: str, level: int, message: str)", [](kv::Call& c) -> py::object {
    kv::Logger log(c.str("name"));
    log.log(static_cast<int>(c.i64("level")), c.str("message"));
    return py::none();
  });
  mod.def("optional(name: str, flag: str, warning: str = '')", [](kv::Call& c) -> py::object {
    kv::Module probe(kv::import("kv_probe"));
    kv::OptionalModule opt = kv::optional_import(c.str("name"), &probe, c.str("flag"), c.str("warning"));
    return py::make_tuple(opt.available, opt.module, opt.error);
  });
  mod.def("require(name: str, message: str)", [](kv::Call& c) -> py::object {
    kv::optional_import(c.str("name")).require(c.str("message"));
    return py::none();
  });
  mod.def("fmt(value, format_spec: str)", [](kv::Call& c) -> py::object { return py::str(kv::format(c["value"], c.str("format_spec"))); });
  mod.def("physical_memory()", [](kv::Call&) -> py::object { return py::int_(kv::physical_memory_bytes()); });
  mod.def("require_memory(bytes, what: str)", [](kv::Call& c) { kv::require_memory(c["bytes"], c.str("what")); });
  mod.def("require_memory_power(factor, base: int, exponent, what: str)", [](kv::Call& c) {
    kv::require_memory(c["factor"], static_cast<unsigned>(c.i64("base")), c["exponent"], c.str("what"));
  });
  mod.def("with_lock(lock, fn)", [](kv::Call& c) -> py::object {
    // hold stays in scope until fn has returned or thrown, and the result is made before hold is
    // destroyed.
    kv::LockGuard hold(c["lock"]);
    return c["fn"]();
  });
  mod.def("sleep_nogil(seconds: float)", [](kv::Call& c) -> py::object {
    kv::sleep(c.f64("seconds"));
    return py::none();
  });
  mod.def("spawn(fn)", [](kv::Call& c) -> py::object { return kv::start_thread(c.get("fn"), "probe-thread"); });
  kv::main_entry(mod, [](kv::Call& c) -> py::object {
    // Goes through the host's print, so the output follows whatever sys.stdout is at that moment.
    kv::import("builtins").attr("print")("probe main", c["argv"]);
    // The result is the number of arguments: an argv of two entries gives 2.
    return py::int_(py::len(c["argv"]));
  });
}

// Namespace-scope host references outlive the interpreter; they must not crash at exit.
static kv::Logger g_static_logger;
// Constructed while the library loads, before register_host runs, so it is given only the module's
// name here.
static kv::LazyModule g_static_json("json");

void register_statics(kv::Module& mod) {
  mod.def("use_statics()", [](kv::Call&) -> py::object {
    // Assigned inside the call, when the interpreter is certainly running, and replaced again on
    // each later call.
    g_static_logger = kv::Logger("korvid.test.static");
    // json writes a tuple as a list, so the result is the text "[1]".
    return g_static_json.attr("dumps")(py::make_tuple(1));
  });
}
