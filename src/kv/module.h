// Entry point of an extension module. The build passes the module's own name
// (the last word of its path) as KV_MODULE_NAME and its dotted name
// (korvid.pkg.mod) as KV_MODULE_PATH, so a file only writes
//   KV_MODULE(mod) { mod.doc("..."); define_Foo(mod); ... }   // mod is the kv::Module being built
#pragma once
#include <string_view>

#include "kv/classes.h"

#define KV_STRINGIFY_(x) #x
#define KV_STRINGIFY(x) KV_STRINGIFY_(x)
#define KV_CONCAT_(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_(a, b)

#ifdef KV_MODULE_PATH
namespace kv {
// The dotted name of the module this file belongs to, for callables made after init.
static constexpr std::string_view kModuleName = KV_STRINGIFY(KV_MODULE_PATH);
}  // namespace kv
#endif

namespace kv::detail {
// Runs a module's body once the host has created the module (and entered it
// in sys.modules), turning a C++ exception into the import's error.
int exec_module(PyObject* module, void (*body)(Module&));
}  // namespace kv::detail

#if defined(PYBIND11_OVERRIDE)
// a file that includes pybind11.h itself (test probes binding C++ types) gets pybind11's own entry
#define KV_MODULE(var) PYBIND11_MODULE(KV_MODULE_NAME, var)
#else
#define KV_MODULE(var)                                                                                  \
  static void kv_module_body(::kv::Module& var);                                                        \
  static int kv_module_exec(PyObject* m) { return ::kv::detail::exec_module(m, &kv_module_body); }    \
  extern "C" __attribute__((visibility("default"))) PyObject* KV_CONCAT(PyInit_, KV_MODULE_NAME)() {    \
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&kv_module_exec)}, {0, nullptr}}; \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, KV_STRINGIFY(KV_MODULE_PATH), nullptr, 0, nullptr, slots, \
                              nullptr, nullptr, nullptr};                                                  \
    return PyModuleDef_Init(&def);                                                                      \
  }                                                                                                     \
  static void kv_module_body(::kv::Module& var)
#endif
