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
  mod.def("fixed(value: float, decimals: int, plus: bool = False)", [](kv::Call& c) -> py::object {
    return kv::text(kv::fixed(c.f64("value"), static_cast<int>(c.i64("decimals")), kv::is_true(c["plus"])));
  });
  mod.def("shortest(value: float)", [](kv::Call& c) -> py::object {
    kv::ShortestDigits d = kv::shortest_digits(c.f64("value"));
    return py::make_tuple(d.negative, kv::text(std::string_view(d.digits, static_cast<size_t>(d.count))), d.exponent);
  });
  mod.def("smaller(a, b)", [](kv::Call& c) -> py::object { return kv::smaller(c["a"], c["b"]); });
  mod.def("larger(a, b)", [](kv::Call& c) -> py::object { return kv::larger(c["a"], c["b"]); });
  mod.def("power(base, exponent)", [](kv::Call& c) -> py::object { return kv::power(c["base"], c["exponent"]); });
  mod.def("physical_memory()", [](kv::Call&) -> py::object { return py::int_(kv::physical_memory_bytes()); });
  mod.def("require_memory(bytes, what: str)", [](kv::Call& c) { kv::require_memory(c["bytes"], c.str("what")); });
  mod.def("require_memory_power(factor, base: int, exponent, what: str)", [](kv::Call& c) {
    kv::require_memory(c["factor"], static_cast<unsigned>(c.i64("base")), c["exponent"], c.str("what"));
  });
  mod.def("append(items, item)", [](kv::Call& c) -> py::object {
    kv::append(c["items"], c["item"]);
    return py::none();
  });
  mod.def("list_of(value)", [](kv::Call& c) -> py::object { return kv::list_of(c["value"]); });
  mod.def("complex_round_trip(value)", [](kv::Call& c) -> py::object {
    return kv::complex_number(kv::as_c128(c["value"]) * 2.0);
  });
  mod.def("del_item(container, key)", [](kv::Call& c) -> py::object {
    kv::del_item(c["container"], c["key"]);
    return py::none();
  });
  mod.def("tuple_of(value)", [](kv::Call& c) -> py::object { return kv::tuple_of(c["value"]); });
  mod.def("less_than(a, b)", [](kv::Call& c) -> py::object { return kv::compared(c["a"], c["b"], Py_LT); });
  mod.def("clamped(value)", [](kv::Call& c) -> py::object { return py::int_(kv::clamped_i64(c["value"])); });
  mod.def("length_of(value)", [](kv::Call& c) -> py::object {
    return py::int_(kv::index_sized(c["value"], PyExc_OverflowError));
  });
  mod.def("list_index(value)", [](kv::Call& c) -> py::object { return py::int_(kv::list_index(c["value"])); });
  mod.def("bound_to(method, function, self=None)", [](kv::Call& c) -> py::object {
    if (c["self"].is_none()) return py::bool_(kv::is_bound_method(c["method"], c["function"]));
    return py::bool_(kv::is_bound_method(c["method"], c["function"], c["self"]));
  });
  mod.def("equal_text(value, text: str)", [](kv::Call& c) -> py::object {
    return py::bool_(kv::equal(c["value"], c.str("text").c_str()));
  });
  mod.def("with_lock(lock, fn)", [](kv::Call& c) -> py::object {
    kv::LockGuard hold(c["lock"]);
    return c["fn"]();
  });
  mod.def("sleep_nogil(seconds: float)", [](kv::Call& c) -> py::object {
    kv::sleep(c.f64("seconds"));
    return py::none();
  });
  mod.def("spawn(fn)", [](kv::Call& c) -> py::object { return kv::start_thread(c.get("fn"), "probe-thread"); });
  kv::main_entry(mod, [](kv::Call& c) -> py::object {
    kv::import("builtins").attr("print")("probe main", c["argv"]);
    return py::int_(py::len(c["argv"]));
  });
}

// Namespace-scope host references outlive the interpreter; they must not crash at exit.
static kv::Logger g_static_logger;
static kv::LazyModule g_static_json("json");

void register_statics(kv::Module& mod) {
  mod.def("use_statics()", [](kv::Call&) -> py::object {
    g_static_logger = kv::Logger("korvid.test.static");
    return g_static_json.attr("dumps")(py::make_tuple(1));
  });
}
