// Shared by the tomography modules: the names they work with, the qubit count of a register as a
// native number, and the refusal of work whose arrays would not fit in this machine's memory.
#pragma once
#include <complex>
#include <string_view>

#include "engine/types.h"
#include "kv/kv.h"
#include "korvid/common/states.h"

namespace korvid::tomography {
namespace py = pybind11;

// numpy.linalg as the entanglement helpers keep it (each module's init loads it), complex entries
// and engine indices.
using entanglement::linalg;
using C = std::complex<double>;
using engine::index_t;

// The toolkit's refusal of work whose arrays would not fit in this machine's memory.
using kv::require_memory;

// n_qubits as a native count for a register whose d x d matrices (16-byte entries, `copies` of them)
// must fit in memory (kv::require_memory, the count named). A count whose 2 ** n is no integer (a
// negative one, a float) is refused as the host refuses a float where an integer is needed (TypeError).
inline constexpr const char* kRegisterArrays = "{} of {} qubits";

inline unsigned qubit_count(py::handle n_qubits, long long copies, std::string_view what) {
  if (!py::isinstance<py::int_>(n_qubits) || kv::compare(n_qubits, py::int_(0), Py_LT))
    kv::index(py::object(kv::power(py::int_(2), n_qubits)));
  require_memory(py::int_(16 * copies), 4, n_qubits, kv::sformat(kRegisterArrays, kv::text(what), n_qubits));
  return static_cast<unsigned>(kv::as_i64(n_qubits));
}

}  // namespace korvid::tomography
