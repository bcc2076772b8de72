// Test-only module: the engine's probes, one register_* per engine header (test_<header>.cpp).
#include "probe.h"
// after pybind11.h: the module is pybind11's own, for the C++ types the probes bind
#include "kv/module.h"
// the maps are compiled here: an include dropped from one, or naming a header that is gone, fails the build
#include "engine/engine.h"
#include "engine/host/host.h"

void register_circuit(py::module_& m);
void register_gates(py::module_& m);
void register_parallel(py::module_& m);
void register_simulator(py::module_& m);
void register_runner(py::module_& m);
void register_partial(py::module_& m);
void register_unitary(py::module_& m);
void register_fuser(py::module_& m);
void register_statespace(py::module_& m);
void register_fisher(py::module_& m);
void register_overlaps(py::module_& m);
void register_bitorder(py::module_& m);
void register_kernels(py::module_& m);
void register_expectation(py::module_& m);
void register_adjoint(py::module_& m);
void register_sampler(py::module_& m);
void register_counts(py::module_& m);
void register_channels(py::module_& m);
void register_density(py::module_& m);
void register_stateprep(py::module_& m);
void register_pauli(py::module_& m);
void register_message(py::module_& m);
void register_shift_rule(py::module_& m);

KV_MODULE(m) {
  register_circuit(m);  // first: the others take its Circuit
  register_gates(m);
  register_parallel(m);
  register_simulator(m);
  register_runner(m);
  register_partial(m);
  register_unitary(m);
  register_fuser(m);
  register_statespace(m);
  register_fisher(m);
  register_overlaps(m);
  register_bitorder(m);
  register_kernels(m);
  register_expectation(m);
  register_adjoint(m);
  register_sampler(m);
  register_counts(m);
  register_channels(m);
  register_density(m);
  register_stateprep(m);
  register_pauli(m);
  register_message(m);
  register_shift_rule(m);
}
