// korvid._host: package plumbing. Lazy re-exports for package files, and the program
// runner behind `korvid-run`, which runs a module's main program.
#include "kv/kv.h"

// Load-time imports: none (each exported name's module is imported on first use).

namespace {

// ---------------------------------------------------------------- lazy_exports

constexpr const char* kNoAttribute = "module '{}' has no attribute '{}'";

// The result is the pair (__getattr__, __dir__), in that order, for a package to bind under those
// names. Python calls a module's __getattr__ only after ordinary lookup has failed. With exports
// {"QAOA": "korvid.algorithms.qaoa"}, the first read of QAOA on the package imports that module
// and returns its QAOA.
py::object lazy_exports(kv::Call& c) {
  std::string package = c.str("package");
  py::dict exports = c.get("exports");
  py::object getattr_fn = kv::function(
      package, "__getattr__(name: str)",
      [package, exports](kv::Call& a) -> py::object {
        py::object name = a.get("name");
        // Checked before the import, so an unknown name loads nothing and gives the AttributeError
        // that hasattr relies on.
        if (!exports.contains(name)) kv::attribute_error(kv::sformat(kNoAttribute, package, name));
        py::object value = kv::import(kv::str(exports[name])).attr(name);
        // cache on the package so the next lookup is an ordinary attribute
        kv::import(package).attr(name) = value;
        return value;
      });
  py::object dir_fn = kv::function(package, "__dir__()", [package, exports](kv::Call&) -> py::object {
    py::dict globals = kv::import(package).attr("__dict__");
    py::list names;
    for (auto item : kv::items(globals)) names.append(item.first);
    // Names not yet fetched are listed without importing their modules; one already cached is in
    // the globals and is skipped, so it appears once.
    for (auto item : kv::items(exports))
      if (!globals.contains(item.first)) names.append(item.first);
    names.attr("sort")();
    return names;
  });
  return py::make_tuple(getattr_fn, dir_fn);
}

void define_lazy_exports(kv::Module& mod) {
  mod.def("lazy_exports(package: str, exports: dict)", lazy_exports,
          "Module __getattr__ and __dir__ that import each exported name from its module on first use.");
}

// ---------------------------------------------------------------- main

constexpr const char* kUsage = "usage: korvid-run MODULE [ARGS...]";
constexpr const char* kNoMainProgram = "korvid-run: {} has no main program";

py::object run_main(kv::Call& c) {
  py::object sys = kv::import("sys");
  py::slice rest_of(1, {}, {});
  // None means the process's own arguments without the program name; a given list starts at MODULE
  // itself.
  py::list argv = c.is_none("argv") ? py::list(sys.attr("argv")[rest_of]) : py::list(c.get("argv"));
  py::object print = kv::import("builtins").attr("print");
  if (argv.empty()) {
    print(kUsage, py::arg("file") = sys.attr("stderr"));
    return py::int_(2);
  }
  std::string target = kv::str(argv[0]);
  py::object module = kv::import(target);
  if (!py::hasattr(module, "__korvid_main__")) {
    print(kv::sformat(kNoMainProgram, target), py::arg("file") = sys.attr("stderr"));
    return py::int_(2);
  }
  // The import above still ran with the old sys.argv. For `korvid-run pkg.tool -v 3`, the program
  // sees ["pkg.tool", "-v", "3"] here and receives ["-v", "3"] as its argument.
  sys.attr("argv") = argv;
  py::object status = module.attr("__korvid_main__")(argv[rest_of]);
  // A main program that returns nothing counts as success; any other status is handed on
  // unchanged.
  return status.is_none() ? py::int_(0) : status;
}

void define_main(kv::Module& mod) {
  mod.def("main(argv: list | None = None)", run_main, "Runs a module's main program; returns the exit status.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Package plumbing: lazy re-exports for package files and the runner behind korvid-run.");
  define_lazy_exports(mod);
  define_main(mod);
}
