// Package plumbing: lazy re-exports for package files, and the program runner
// behind `korvid-run`, which runs a module's main program.
#include "kv/kv.h"

namespace {

constexpr const char* kUsage = "usage: korvid-run MODULE [ARGS...]";

py::object lazy_exports(kv::Call& c) {
  std::string package = c.str("package");
  py::dict exports = c.get("exports");
  py::object getattr_fn = kv::function(
      package, "__getattr__(name: str)",
      [package, exports](kv::Call& a) -> py::object {
        py::object name = a.get("name");
        if (!exports.contains(name)) {
          PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", package.c_str(), name.ptr());
          throw py::error_already_set();
        }
        py::object module = kv::import(py::str(exports[name]).cast<std::string>().c_str());
        py::object value = module.attr(name);
        // cache on the package so the next lookup is an ordinary attribute
        kv::import(package.c_str()).attr(name) = value;
        return value;
      });
  py::object dir_fn = kv::function(package, "__dir__()", [package, exports](kv::Call&) -> py::object {
    py::dict globals = kv::import(package).attr("__dict__");
    py::list names;
    for (auto item : globals) names.append(item.first);
    for (auto item : exports)
      if (!globals.contains(item.first)) names.append(item.first);
    names.attr("sort")();
    return names;
  });
  return py::make_tuple(getattr_fn, dir_fn);
}

py::object run_main(kv::Call& c) {
  py::object sys = kv::import("sys");
  py::list argv = c.is_none("argv") ? py::list(sys.attr("argv").attr("__getitem__")(py::slice(1, {}, {})))
                                    : py::list(c.get("argv"));
  py::object print = kv::import("builtins").attr("print");
  if (argv.empty()) {
    print(kUsage, py::arg("file") = sys.attr("stderr"));
    return py::int_(2);
  }
  std::string target = py::str(argv[0]).cast<std::string>();
  py::object module = kv::import(target.c_str());
  if (!py::hasattr(module, "__korvid_main__")) {
    print("korvid-run: " + target + " has no main program", py::arg("file") = sys.attr("stderr"));
    return py::int_(2);
  }
  sys.attr("argv") = argv;
  py::object rest = argv.attr("__getitem__")(py::slice(1, {}, {}));
  py::object status = module.attr("__korvid_main__")(rest);
  return status.is_none() ? py::int_(0) : status;
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  mod.def("lazy_exports(package: str, exports: dict)", lazy_exports,
          "Module __getattr__ and __dir__ that import each exported name from its module on first use.");
  mod.def("main(argv: list | None = None)", run_main, "Runs a module's main program; returns the exit status.");
}
