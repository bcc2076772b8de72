/*
 * Registers functions over many signature forms, so that the host can check how arguments are
 * bound, defaulted and converted. Most share echo, which returns the bound values in order as a
 * tuple. The rest cover bodies without a result, lambdas with captures, a native function made at
 * run time, and errors crossing between C++ and the host in both directions.
 */
#include "kv/kv.h"

// The bound values as a tuple; built directly, as the host builds `return (a, b, c)`,
// so the call benchmarks compare binding rather than list building.
static py::object echo(kv::Call& c) {
  py::tuple out(c.values.size());
  // PyTuple_SET_ITEM steals a reference, hence the inc_ref. It does not release an old entry, so
  // it suits only a fresh tuple like this one.
  for (size_t i = 0; i < c.values.size(); ++i) PyTuple_SET_ITEM(out.ptr(), i, c.values[i].inc_ref().ptr());
  return out;
}

void register_noop(kv::Module& mod);

void register_signatures(kv::Module& mod) {
  register_noop(mod);
  mod.def("basic(a, b: int = 1, *, c: str | None = None)", echo);
  mod.def("required(a, b)", echo);
  mod.def("posonly(a, /, b=2)", echo);
  mod.def("varargs(a, *args, k: float = 1.5, **kwargs)", echo);
  mod.def("kwonly(*, key: str)", echo);
  mod.def("kinds(i: int, f: float, s: str, d: dict, l: list, t: tuple, st: set, b: bool)", echo);
  mod.def("optional_kinds(i: int = None, s: str = None, l: list | None = None)", echo);
  // $marker stands for the entry of that name in the map at the end, which makes the default of g
  // the host str "M".
  mod.def("defaults(a=None, b=True, c=-3, d=2.5e-3, e='text', f=(), g=$marker)", echo, "", {{"marker", py::str("M")}});
  kv::set_arg_style(mod.def("host_style(a, b=1, *, k)", echo), kv::ArgStyle::Host);
  mod.def("in_order(x: float, n: int, s: str | None)", echo);
  mod.def("counts(n: count, m: count | None = None)", echo);

  // bodies that return nothing, with and without captures
  mod.def("store(d: dict, key, value)", [](kv::Call& c) { c["d"][c["key"]] = c["value"]; });
  py::object marker = py::str("captured");
  // marker is captured by value, so the function keeps its own reference after register_signatures
  // has returned.
  mod.def("store_marker(d: dict)", [marker](kv::Call& c) { c["d"][marker] = marker; });

  mod.def("make_oracle(bits: str)", [](kv::Call& c) -> py::object {
    // Copied into a native string and then captured by value, because the oracle outlives this
    // call and its arguments.
    std::string bits = c.str("bits");
    return kv::function("kv_probe", "oracle(candidate: str)",
                        [bits](kv::Call& a) -> py::object { return py::bool_(a.str("candidate") == bits); },
                        "", {}, "make_oracle.<locals>.oracle");
  });
  mod.def("raise_value(message: str)", [](kv::Call& c) -> py::object { kv::value_error(c.str("message")); });
  mod.def("raise_cpp()", [](kv::Call&) -> py::object { throw std::runtime_error("from native code"); });
  // pybind11 throws cast_error when the value does not convert to a C++ int, as with a str or
  // 2**40.
  mod.def("raise_cast(value)", [](kv::Call& c) -> py::object { return py::int_(c["value"].cast<int>()); });
  // Differs from raise_cpp only in its text, which contains a C++ type name.
  mod.def("raise_named()", [](kv::Call&) -> py::object { throw std::runtime_error("std::vector in C++"); });
  mod.def("catch_from(fn)", [](kv::Call& c) -> py::object {
    try {
      c["fn"]();
    } catch (py::error_already_set& e) {
      // A fn that raises ValueError("bad") gives ("ValueError", "bad"); one that returns gives
      // None, whatever its result.
      return py::make_tuple(py::str(e.type().attr("__name__")), py::str(e.value()));
    }
    return py::none();
  });
  mod.def("raise_from_caught(fn)", [](kv::Call& c) -> py::object {
    try {
      c["fn"]();
    } catch (py::error_already_set& e) {
      // Runs inside the handler because the caught error e is handed on along with the new
      // RuntimeError.
      kv::raise_from(PyExc_RuntimeError, "wrapped", e);
    }
    return py::none();
  });
}

void register_noop(kv::Module& mod) {
  // Has the same signature as basic but builds no tuple, so timing the two separates the cost of
  // binding from that of echo.
  mod.def("noop(a, b: int = 1, *, c: str | None = None)", [](kv::Call&) -> py::object { return py::none(); });
}
