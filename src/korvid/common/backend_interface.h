// The backend interface (korvid.backends.brisgane) as a backend module keeps
// it: its classes, imported once at load time. Each module holds its own
// instance at namespace scope; nothing is shared between modules.
#pragma once
#include <initializer_list>

#include "kv/kv.h"

namespace korvid::backends {

struct Interface {
  kv::Kept gate_type;     // GateType
  kv::Kept circuit;       // QuantumCircuit
  kv::Kept capabilities;  // BackendCapabilities
  kv::Kept backend_type;  // BackendType
  kv::Kept result;        // ExecutionResult
  kv::Kept backend;       // QuantumBackend

  // Imports korvid.backends.brisgane and sets `names` of it on `mod` too.
  void load(kv::Module& mod, std::initializer_list<const char*> names) {
    py::object brisgane = kv::import("korvid.backends.brisgane");
    gate_type = brisgane.attr("GateType");
    circuit = brisgane.attr("QuantumCircuit");
    capabilities = brisgane.attr("BackendCapabilities");
    backend_type = brisgane.attr("BackendType");
    result = brisgane.attr("ExecutionResult");
    backend = brisgane.attr("QuantumBackend");
    for (const char* name : names) mod.attr(name, brisgane.attr(name));
  }
};

}  // namespace korvid::backends
