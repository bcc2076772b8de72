// Entry point of an extension module. The build passes the module's own name
// (the last word of its path) as KV_MODULE_NAME, so a file only writes
//   KV_MODULE(m) { kv::Module mod(m); ... }
#pragma once
#include <pybind11/pybind11.h>

#ifndef KV_MODULE_NAME
#error "KV_MODULE_NAME is set by the build for each extension module"
#endif

#define KV_MODULE(var) PYBIND11_MODULE(KV_MODULE_NAME, var)
