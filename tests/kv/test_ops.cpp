/*
 * Binds kv's operators, container helpers and attribute lookups, so that the host can compare them
 * with its own behaviour. Most functions forward their arguments and wrap a native result; those
 * that change a container return None. The lookups that may find nothing give an empty object,
 * which becomes the text "missing" here.
 */
#include "kv/kv.h"

void register_ops(kv::Module& mod) {
  mod.def("smaller(a, b)", [](kv::Call& c) -> py::object { return kv::smaller(c["a"], c["b"]); });
  mod.def("larger(a, b)", [](kv::Call& c) -> py::object { return kv::larger(c["a"], c["b"]); });
  mod.def("power(base, exponent)", [](kv::Call& c) -> py::object { return kv::power(c["base"], c["exponent"]); });
  mod.def("append(items, item)", [](kv::Call& c) -> py::object {
    kv::append(c["items"], c["item"]);
    return py::none();
  });
  mod.def("list_of(value)", [](kv::Call& c) -> py::object { return kv::list_of(c["value"]); });
  mod.def("complex_round_trip(value)", [](kv::Call& c) -> py::object {
    // Doubling in C++ between the two conversions shows that the value really became a native
    // complex: 1+2j gives 2+4j.
    return kv::complex_number(kv::as_c128(c["value"]) * 2.0);
  });
  mod.def("del_item(container, key)", [](kv::Call& c) -> py::object {
    kv::del_item(c["container"], c["key"]);
    return py::none();
  });
  mod.def("tuple_of(value)", [](kv::Call& c) -> py::object { return kv::tuple_of(c["value"]); });
  mod.def("less_than(a, b)", [](kv::Call& c) -> py::object { return kv::compared(c["a"], c["b"], Py_LT); });
  mod.def("bound_to(method, function, self=None)", [](kv::Call& c) -> py::object {
    // None selects the form without a self check, so None itself cannot be tested as the bound
    // object.
    if (c["self"].is_none()) return py::bool_(kv::is_bound_method(c["method"], c["function"]));
    return py::bool_(kv::is_bound_method(c["method"], c["function"], c["self"]));
  });
  mod.def("equal_text(value, text: str)", [](kv::Call& c) -> py::object {
    // The temporary string lives to the end of the full expression, so its pointer is valid
    // throughout the comparison.
    return py::bool_(kv::equal(c["value"], c.str("text").c_str()));
  });

  // One of the host operators pybind11's object API lacks, by its symbol.
  mod.def("operate(op: str, a, b=None)", [](kv::Call& c) -> py::object {
    // Only the first three operators read b. The others are unary and ignore it, while "%" without
    // b works on None.
    const std::string op = c.str("op");
    if (op == "//") return kv::floor_divide(c["a"], c["b"]);
    if (op == "%") return kv::remainder(c["a"], c["b"]);
    if (op == "@") return kv::matmul(c["a"], c["b"]);
    if (op == "abs") return kv::absolute(c["a"]);
    if (op == "index") return kv::index(c["a"]);
    if (op == "int") return kv::int_of(c["a"]);
    if (op == "float") return kv::float_of(c["a"]);
    kv::value_error("unknown operator " + op);
  });
  mod.def("unpacked(value, n: int)", [](kv::Call& c) -> py::object {
    std::vector<py::object> items = kv::unpack(c["value"], static_cast<size_t>(c.i64("n")));
    py::tuple out(items.size());
    // Each assignment takes a reference of its own, so the tuple stays valid once the vector is
    // gone.
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    return out;
  });
  // (truth, membership, a < b) as native bools.
  mod.def("tests(value, container, item, a, b)", [](kv::Call& c) -> py::object {
    return py::make_tuple(kv::is_true(c["value"]), kv::contains(c["container"], c["item"]),
                          kv::compare(c["a"], c["b"], Py_LT));
  });
  mod.def("attr_or_missing(obj, name: str)", [](kv::Call& c) -> py::object {
    // Looks the name up twice, as C text and as a host str, because both overloads must agree on
    // whether the attribute exists.
    py::object by_text = kv::maybe_attr(c["obj"], c.str("name").c_str());
    py::object by_str = kv::maybe_attr(c["obj"], c["name"]);
    // The casts test for a null handle, not for host truth, so an attribute holding 0 or None
    // counts as found.
    if (static_cast<bool>(by_text) != static_cast<bool>(by_str)) kv::runtime_error("the two lookups disagree");
    return by_text ? by_text : py::str("missing");
  });
  mod.def("get_or_missing(mapping, key)", [](kv::Call& c) -> py::object {
    py::object v = kv::get_or(c["mapping"], c["key"]);
    // Again a null test: a value that is false to the host, such as 0, is not taken for a missing
    // key.
    return v ? v : py::str("missing");
  });
  mod.def("own_method(obj, name: str, function)", [](kv::Call& c) -> py::object {
    return py::bool_(kv::own_method(c["obj"], c["name"], c["function"]));
  });
  mod.def("cut(seq, start=None, stop=None)", [](kv::Call& c) -> py::object {
    // An omitted bound becomes a null handle. The handles own nothing, so start and stop below are
    // kept as locals until the slice is made.
    auto bound = [](const py::object& v) { return v.is_none() ? py::handle() : py::handle(v); };
    py::object start = c["start"], stop = c["stop"];
    return kv::slice(c["seq"], bound(start), bound(stop));
  });
}
