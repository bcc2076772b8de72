// What the verification modules share: circuits lowered for their unitaries
// (a refused gate named by position and kind) and unitaries computed on the
// engine, handed to numpy without a copy.
#pragma once
#include <complex>

#include "engine/circuit.h"
#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/statespace.h"
#include "engine/unitary.h"
#include "kv/kv.h"

namespace korvid::verification {

using Policy = engine::ParallelFor<>;
using Buffer = engine::StateVector<double>;  // a unitary: 2n qubits, row-major

// ---------------------------------------------------------------- host values

// numpy's boolean scalar, as a comparison of numpy values gives it.
inline py::object np_bool(bool value) { return kv::numpy().attr(value ? "True_" : "False_"); }

// float(value): a host float, also for numpy's float scalars (a subclass of it).
inline py::object host_float(py::handle value) { return py::float_(kv::as_f64(value)); }

// value < bound as the host compares them (numpy's boolean for a numpy value): the comparison's own
// result, where pybind11's < gives a C++ bool.
inline py::object less_than(py::handle value, double bound) {
  return kv::compared(value, py::float_(bound), Py_LT);
}

// The Frobenius norm of an array (numpy.linalg.norm).
inline py::object frobenius(py::handle m) { return kv::numpy().attr("linalg").attr("norm")(m); }

inline py::object gate_count(py::handle circuit) { return py::int_(py::len(circuit.attr("gates"))); }

// ---------------------------------------------------------------- unitaries

inline constexpr const char* kGateRefused = "gate {} ({}) has no unitary: {}";

[[noreturn]] inline void refuse_gate(std::size_t index, py::handle gate, py::error_already_set& error) {
  kv::raise_from(PyExc_ValueError,
                 kv::sformat(kGateRefused, py::int_(index), py::str(gate.attr("gate_type")), kv::error_text(error)),
                 error);
}

// The circuit's gates as the engine runs them, in the engine's qubit order
// (qubit q at bit q); controls are carried on the records, never applied.
inline engine::Circuit lowered(py::handle circuit) { return engine::LowerUnifiedCircuit(circuit, refuse_gate); }

// The same gates with qubit q at bit n-1-q: the order in which qubit 0 is the
// most significant bit of a basis index, as the verification modules number it.
inline engine::Circuit lowered_msb_first(py::handle circuit) { return engine::Reversed(lowered(circuit)); }

// U of a lowered circuit (the engine refuses more than 16 qubits).
inline Buffer unitary_of(const engine::Circuit& c) {
  py::gil_scoped_release nogil;
  return engine::UnitaryCalculator<Policy>(Policy()).Compute(c);
}

// A unitary buffer as a dim x dim complex128 numpy array owning its memory.
inline py::object as_array(Buffer&& u) {
  const Py_ssize_t dim = Py_ssize_t{1} << (u.num_qubits() / 2);
  std::complex<double>* data = u.Release();
  return kv::adopt(data, sizeof(std::complex<double>) * dim * dim, [data] { engine::AlignedFree(data); },
                   "complex128", {dim, dim});
}

// trace(A^H B) of two unitaries of equal size.
inline std::complex<double> overlap(const Buffer& a, const Buffer& b) {
  py::gil_scoped_release nogil;
  return engine::StateSpace<Policy>(Policy()).InnerProduct(a, b);
}

}  // namespace korvid::verification
