// Test-only bindings of the state-vector engine. Every engine call runs with
// the GIL released; `threads` picks the policy through engine::WithPolicy:
// -1 SequentialFor, 0 every thread of the pool, k > 0 at most k threads.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/adjoint.h"
#include "engine/bitorder.h"
#include "engine/circuit.h"
#include "engine/counts.h"
#include "engine/density.h"
#include "engine/expectation.h"
#include "engine/fisher.h"
#include "engine/fuser.h"
#include "engine/overlaps.h"
#include "engine/partial.h"
#include "engine/pauli.h"
#include "engine/runner.h"
#include "engine/sampler.h"
#include "engine/simulator.h"
#include "engine/stateprep.h"
#include "engine/statespace.h"
#include "engine/unitary.h"
#include "kv/module.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace py = pybind11;

using engine::index_t;
using engine::WithPolicy;
using Complex = std::complex<double>;
using CArray = py::array_t<Complex, py::array::c_style>;
using State = engine::StateVector<double>;

namespace {

// A power of two has one set bit, which size & (size - 1) clears: 8 & 7 is 0 and gives 3 qubits,
// while 6 & 5 is 4 and throws. Zero would pass that test, so it is refused separately. A length of
// 1 gives 0 qubits.
unsigned QubitsOf(index_t size) {
  if (size == 0 || (size & (size - 1))) throw std::invalid_argument("length must be a power of two");
  return unsigned(std::countr_zero(size));
}

// A view over a numpy array's buffer (no copy); the array must stay alive.
State ViewOf(CArray& a) {
  // The view is mutable whatever the binding does with it, so a read-only array is refused even
  // where the state is just read, as in norm2.
  if (!a.writeable()) throw std::invalid_argument("state array must be writeable");
  // size() is the total element count, so the array's shape plays no part: a (2, 4) array is a
  // 3-qubit state.
  return State::View(a.mutable_data(), QubitsOf(index_t(a.size())));
}

// Hands an engine-owned buffer to numpy; the capsule frees it.
template <typename FP>
py::array_t<std::complex<FP>> ToNumpy(engine::StateVector<FP>&& s, std::vector<py::ssize_t> shape) {
  // Release ends the StateVector's ownership and the capsule takes it over. Passing the capsule as
  // the array's base keeps the buffer alive as long as the array; without a base pybind11 would
  // copy the data and nothing would tie the two lifetimes together. This makes Python objects, so
  // the GIL must be held.
  std::complex<FP>* p = s.Release();
  py::capsule owner(p, [](void* q) { engine::AlignedFree(q); });
  return py::array_t<std::complex<FP>>(shape, p, owner);
}

engine::QubitList ToQubits(const std::vector<unsigned>& qs) {
  engine::QubitList out;
  for (unsigned q : qs) out.push_back(q);
  return out;
}

// CArray is C-ordered, so the entries are copied row by row. The result owns its data and no
// longer depends on the numpy array.
engine::Matrix ToMatrix(const CArray& m) {
  return engine::Matrix(m.data(), m.data() + m.size());
}

// An empty result becomes std::invalid_argument, which pybind11 raises in Python as ValueError.
engine::GateKind KindOf(const std::string& name) {
  auto k = engine::KindFromName(name);
  if (!k) throw std::invalid_argument("unknown gate kind " + name);
  return *k;
}

engine::FusionOptions Fusion(int max_fused) {
  engine::FusionOptions o;
  // Negative widths are clamped before the cast, since unsigned(-1) would ask for a huge width.
  // Callers that pass max_fused straight in, such as fused_blocks and memory_sweeps, therefore
  // treat -1 like 0.
  o.max_qubits = unsigned(std::max(max_fused, 0));
  return o;
}

// max_fused < 0 runs gate by gate; 0 fuses to the default width.
template <typename Sim, typename S>
void RunCircuit(const Sim& sim, const engine::Circuit& c, S& s, int max_fused) {
  // The sign has to be tested before Fusion is called, because Fusion turns a negative value into
  // 0 and the request for no fusion would be lost.
  if (max_fused < 0) sim.RunUnfused(c, s);
  else sim.Run(c, s, Fusion(max_fused));
}

// The pairs arrive as (coefficient, text), while FromString takes the text first. The order of the
// terms is kept.
engine::PauliSum ToPauliSum(const std::vector<std::pair<double, std::string>>& terms) {
  engine::PauliSum sum;
  for (const auto& [coeff, text] : terms) sum.push_back(engine::PauliTerm::FromString(text, coeff));
  return sum;
}

// Shared by ProbeDensity::Channel and the kraus binding, so both accept the same names and a
// channel added here reaches both. The match is exact and case-sensitive; another name throws.
std::vector<engine::Matrix> NamedKraus(const std::string& name, double p) {
  if (name == "depolarizing") return engine::DepolarizingKraus(p);
  if (name == "amplitude_damping") return engine::AmplitudeDampingKraus(p);
  if (name == "phase_damping") return engine::PhaseDampingKraus(p);
  if (name == "bit_flip") return engine::BitFlipKraus(p);
  if (name == "phase_flip") return engine::PhaseFlipKraus(p);
  throw std::invalid_argument("unknown channel " + name);
}

py::tuple CountsToArrays(const engine::Counts& counts) {
  // Two parallel arrays: entry i of the first is an outcome and entry i of the second its count,
  // so the pairs (0, 3) and (5, 1) become [0, 5] and [3, 1]. Allocating them needs the GIL, which
  // is why callers close their released scope first.
  py::array_t<std::uint64_t> idx(py::ssize_t(counts.size())), cnt(py::ssize_t(counts.size()));
  auto* pi = idx.mutable_data();
  auto* pc = cnt.mutable_data();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    pi[i] = counts[i].first;
    pc[i] = counts[i].second;
  }
  return py::make_tuple(idx, cnt);
}

// A strided view of a 2-D numpy array (strides in elements, negative ones too) whose leading
// `side` x `side` block must fit.
template <typename T>
engine::StridedMatrix<T> StridedOf(const py::array_t<T>& a, index_t side) {
  // The ndim test comes first because shape(1) is out of range for a 1-D array. The smaller side
  // decides: a 6 x 5 array is refused for side 6, and a larger matrix is accepted with the rest
  // ignored.
  if (a.ndim() != 2 || index_t(std::min(a.shape(0), a.shape(1))) < side)
    throw std::invalid_argument("matrix too small for the dimensions");
  // numpy strides are in bytes. A C-ordered 4 x 4 complex128 array has strides 64 and 16, which
  // become 4 and 1. The cast of sizeof to a signed type matters for reversed views, where dividing
  // a negative stride by an unsigned size would wrap.
  return {a.data(), a.strides(0) / py::ssize_t(sizeof(T)), a.strides(1) / py::ssize_t(sizeof(T))};
}

// The partial transpose written into the leading block of an n x out_cols array whose other
// entries keep `fill`, so a test sees what the transpose leaves alone.
template <typename T>
py::array_t<T> PartialTransposed(const py::array_t<T>& rho, index_t dim_a, index_t dim_b, bool transpose_b,
                                 index_t out_cols, T fill) {
  const index_t n = dim_a * dim_b;
  // out_cols is the distance between output rows, so a value below n would make them overlap. With
  // dim_a = 2, dim_b = 3 and out_cols = 8, n is 6 and the last two columns keep fill.
  if (out_cols < n) throw std::invalid_argument("out_cols below the matrix side");
  engine::StridedMatrix<T> m = StridedOf(rho, n);
  py::array_t<T> out({py::ssize_t(n), py::ssize_t(out_cols)});
  T* o = out.mutable_data();
  std::fill(o, o + n * out_cols, fill);
  // The arrays are allocated above while the GIL is held; the engine call below uses just raw
  // pointers and plain values. The guard is declared last and so destroyed first, which means the
  // GIL is back before an array reference is dropped.
  py::gil_scoped_release nogil;
  engine::PartialTranspose(m, dim_a, dim_b, transpose_b, o, out_cols);
  return out;
}

template <typename T>
CArray Realigned(const py::array_t<T>& rho, index_t dim_a, index_t dim_b) {
  engine::StridedMatrix<T> m = StridedOf(rho, dim_a * dim_b);
  // Dimensions 2 and 3 turn the leading 6 x 6 block into a 4 x 9 array, 36 entries either way. The
  // output is complex for real and integer T too.
  CArray out({py::ssize_t(dim_a * dim_a), py::ssize_t(dim_b * dim_b)});
  Complex* o = out.mutable_data();
  py::gil_scoped_release nogil;
  engine::Realign(m, dim_a, dim_b, o);
  return out;
}

// The Walsh-Hadamard transform of a copy of v (2^n entries).
template <typename T>
py::array_t<T> Walsh(py::array_t<T, py::array::c_style | py::array::forcecast> v) {
  const unsigned n = QubitsOf(index_t(v.size()));
  py::array_t<T> out(v.size());
  T* w = out.mutable_data();
  // When dtype and layout already match, pybind11 passes the caller's own array as v. The
  // transform works in place, so it needs this copy to leave the input unchanged.
  std::copy(v.data(), v.data() + v.size(), w);
  py::gil_scoped_release nogil;
  engine::WalshHadamard(n, w);
  return out;
}

// Density matrix with the policy fixed at creation.
class ProbeDensity {
 public:
  // WithPolicy calls the generic lambda with a policy object, and decltype(pf) picks the simulator
  // type to match. The methods below build a fresh simulator per call in the same way; what lasts
  // between calls is threads_ and rho_.
  ProbeDensity(unsigned n, int threads) : threads_(threads) {
    rho_ = WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Create(n); });
  }
  // psi is taken by value, which holds a reference to the array, so the buffer under the view
  // stays alive while the GIL is released.
  void SetPure(CArray psi) {
    State v = ViewOf(psi);
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).SetPureState(rho_, v); });
  }
  // Works on rho_ as it stands, so successive calls to Run, Kraus and Channel compose in call
  // order. A negative max_fused applies the operations singly in circuit order; otherwise the
  // simulator gets the width through Fusion.
  void Run(const engine::Circuit& c, int max_fused) {
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) {
      engine::DensitySimulator<decltype(pf)> sim(pf);
      if (max_fused < 0)
        for (const engine::Op& op : c.ops()) sim.ApplyGate(op, rho_);
      else
        sim.Run(c, rho_, Fusion(max_fused));
    });
  }
  void Kraus(const std::vector<unsigned>& qubits, const std::vector<CArray>& mats) {
    engine::KrausChannel ch{ToQubits(qubits), {}};
    // The matrices are copied out of numpy here, while the GIL is still held. They form one
    // channel together, with the same qubits for the whole set.
    for (const CArray& m : mats) ch.kraus.push_back(ToMatrix(m));
    Apply(ch);
  }
  // The braces build a KrausChannel on the single qubit given, with the named matrices in the
  // order NamedKraus returns them.
  void Channel(const std::string& name, unsigned qubit, double p) { Apply({{qubit}, NamedKraus(name, p)}); }
  CArray Matrix() const {
    const index_t d = rho_.dim();
    CArray out({py::ssize_t(d), py::ssize_t(d)});
    // A copy, so the returned array keeps its values when a later Run or channel changes rho_.
    std::copy(rho_.data(), rho_.data() + d * d, out.mutable_data());
    return out;
  }
  double Trace() const {
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Trace(rho_); });
  }
  double Purity() const {
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Purity(rho_); });
  }
  py::array_t<double> Probabilities() const {
    py::array_t<double> out(py::ssize_t(rho_.dim()));
    double* p = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).Probabilities(rho_, p); });
    }
    return out;
  }
  double Expectation(const std::vector<std::pair<double, std::string>>& terms) const {
    engine::PauliSum sum = ToPauliSum(terms);
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) {
      return engine::DensitySimulator<decltype(pf)>(pf).ExpectationValue(rho_, sum);
    });
  }

 private:
  // The common end of Kraus and Channel. By now ch holds plain C++ data, so the GIL can be
  // released for the whole call.
  void Apply(const engine::KrausChannel& ch) {
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).ApplyChannel(ch, rho_); });
  }

  int threads_;
  engine::DensityMatrix<double> rho_;
};

void DefineCircuit(py::module_& m) {
  py::class_<engine::Circuit>(m, "Circuit")
      .def(py::init<unsigned>())
      .def("append",
           [](engine::Circuit& c, const std::string& name, const std::vector<unsigned>& qubits,
              const std::vector<double>& params, const std::vector<unsigned>& controls) -> engine::Circuit& {
             // The circuit reference is passed on, and reference_internal makes pybind11 return it
             // without copying, so Python can chain append calls on one circuit.
             return c.Append(KindOf(name), ToQubits(qubits), params.data(), unsigned(params.size()),
                             ToQubits(controls));
           },
           py::arg("name"), py::arg("qubits"), py::arg("params") = std::vector<double>{},
           py::arg("controls") = std::vector<unsigned>{}, py::return_value_policy::reference_internal)
      .def("append_matrix",
           [](engine::Circuit& c, const std::vector<unsigned>& qubits, const CArray& mat,
              const std::vector<unsigned>& controls) -> engine::Circuit& {
             // ToMatrix copies, so later changes to the numpy array do not reach the circuit.
             return c.AppendMatrix(ToQubits(qubits), ToMatrix(mat), ToQubits(controls));
           },
           py::arg("qubits"), py::arg("matrix"), py::arg("controls") = std::vector<unsigned>{},
           py::return_value_policy::reference_internal)
      // One call for a whole circuit, as a lowering would fill it: kinds[i]
      // is a kind code, qubits[i] its qubits (extra columns ignored),
      // params[i] its angles (as many as the kind takes at most).
      .def_static("from_arrays",
                  [](unsigned n, py::array_t<int, py::array::c_style | py::array::forcecast> kinds,
                     py::array_t<int, py::array::c_style | py::array::forcecast> qubits,
                     py::array_t<double, py::array::c_style | py::array::forcecast> params) {
                    engine::Circuit c(n);
                    const py::ssize_t ops = kinds.size();
                    // The ndim tests guard the shape calls and the two-index accesses in the loop.
                    // Rows are matched against the number of kinds, so three gates need three rows
                    // in both tables, even for gates without parameters.
                    if (qubits.ndim() != 2 || params.ndim() != 2 || qubits.shape(0) != ops || params.shape(0) != ops)
                      throw std::invalid_argument("qubits and params need one row per gate");
                    c.reserve(std::size_t(ops));
                    const int* k = kinds.data();
                    for (py::ssize_t i = 0; i < ops; ++i) {
                      auto kind = static_cast<engine::GateKind>(k[i]);
                      const engine::GateInfo& info = engine::InfoOf(kind);
                      // The width is checked per gate: tables with two qubit columns and one
                      // parameter column accept a two-qubit gate with one angle, but throw on
                      // reaching a three-qubit gate.
                      if (py::ssize_t(info.num_qubits) > qubits.shape(1) || py::ssize_t(info.max_params) > params.shape(1))
                        throw std::invalid_argument("row too short for its gate");
                      engine::QubitList qs;
                      for (unsigned j = 0; j < info.num_qubits; ++j) qs.push_back(unsigned(qubits.at(i, j)));
                      // c_style makes row i contiguous, so one pointer passes its parameters. The
                      // count is the gate's maximum, so for a gate with optional parameters the
                      // row must hold real values for those as well: padding is read as given.
                      c.Append(kind, qs, params.data(i, 0), info.max_params);
                    }
                    return c;
                  })
      // A circuit read natively from a Python list of (name, qubits, angle or
      // None) tuples, as the lowering reads a circuit model's gates: the
      // benchmarks' gate lists go in without a Python-side conversion.
      .def_static("from_gates",
                  [](unsigned n, const py::list& gates) {
                    engine::Circuit c(n);
                    // The tuple holds its own references, so the gates stay alive and their number
                    // stays fixed even if the list is changed during the loop.
                    const py::tuple snapshot(gates);  // conversions below may run host code
                    c.reserve(snapshot.size());
                    for (py::handle g : snapshot) {
                      // reinterpret_borrow checks nothing. The condition below must test the type
                      // first, so that size() runs on a real tuple.
                      auto gate = py::reinterpret_borrow<py::tuple>(g);
                      if (!py::isinstance<py::tuple>(g) || gate.size() != 3)
                        throw std::invalid_argument("each gate is (name, qubits, angle or None)");
                      Py_ssize_t length = 0;
                      // name points into a buffer that belongs to the str object, so it must not
                      // be freed, and it stays valid while the gate tuple holds that object. For a
                      // non-string the call returns null with a Python error set, which is
                      // rethrown as it is.
                      const char* name = PyUnicode_AsUTF8AndSize(gate[0].ptr(), &length);
                      if (!name) throw py::error_already_set();
                      const std::optional<engine::GateKind> kind = engine::KindFromName({name, std::size_t(length)});
                      if (!kind) throw std::invalid_argument("unknown gate " + std::string(name));
                      engine::QubitList qs;
                      for (py::handle q : py::reinterpret_borrow<py::sequence>(gate[1])) {
                        // -1 is both a possible value and the error mark, so PyErr_Occurred tells
                        // them apart. PyFloat_AsDouble below needs the same test.
                        const long v = PyLong_AsLong(q.ptr());
                        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                        qs.push_back(unsigned(v));
                      }
                      double angle = 0;
                      py::handle a = gate[2];
                      if (!a.is_none()) {
                        angle = PyFloat_AsDouble(a.ptr());
                        if (angle == -1 && PyErr_Occurred()) throw py::error_already_set();
                      }
                      // The count separates None from a number: None sends 0 parameters and the
                      // placeholder 0 in angle does not count, while an explicit 0.0 is sent as
                      // one parameter.
                      c.Append(*kind, qs, &angle, a.is_none() ? 0u : 1u);
                    }
                    return c;
                  })
      .def("__len__", &engine::Circuit::size)
      .def_property_readonly("num_qubits", &engine::Circuit::num_qubits);

  py::dict kinds;
  // Codes run from 0 to just below kMatrix, so matrix gates get no entry and go through
  // append_matrix. The values are the ones from_arrays casts back to GateKind.
  for (unsigned k = 0; k < unsigned(engine::GateKind::kMatrix); ++k)
    kinds[py::str(std::string(engine::InfoOf(engine::GateKind(k)).name))] = k;
  m.attr("GATE_KINDS") = kinds;
}

void DefineSimulation(py::module_& m) {
  // The address as a Python integer. Within one process, equal values from two modules mean that
  // they share one pool.
  m.def("pool_address", [] { return reinterpret_cast<std::uintptr_t>(&engine::ThreadPool::Global()); });
  m.def("simulate",
        [](const engine::Circuit& c, std::optional<CArray> initial, int threads, int max_fused) {
          // Declared outside the scopes below because the state passes through three stages:
          // created without the GIL, filled from numpy with it, then run without it again.
          State s;
          {
            py::gil_scoped_release nogil;
            s = WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Create(c.num_qubits()); });
          }
          if (initial) {
            // Element counts are compared, not shapes, so a (2, 2) array is accepted for two
            // qubits. The copy then replaces the whole of the created state.
            if (index_t(initial->size()) != s.size()) throw std::invalid_argument("initial state has the wrong size");
            std::copy(initial->data(), initial->data() + s.size(), s.data());
          }
          {
            py::gil_scoped_release nogil;
            WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf)>(pf), c, s, max_fused); });
          }
          // The size is read before ToNumpy takes the buffer out of s. The released scope has
          // ended by here, as ToNumpy makes Python objects.
          py::ssize_t size = py::ssize_t(s.size());
          return ToNumpy(std::move(s), {size});
        },
        py::arg("circuit"), py::arg("initial") = py::none(), py::arg("threads") = -1, py::arg("max_fused") = 0);

  // Runs in place on a numpy-owned buffer.
  m.def("simulate_into",
        [](const engine::Circuit& c, CArray state, int threads, int max_fused) {
          // The caller sees the result when the array passed is already C-contiguous complex128.
          // For other input pybind11 makes a converted temporary, and the run writes into that.
          State s = ViewOf(state);
          // The view takes its qubit count from the array and not from the circuit, so the two
          // have to be compared before the run: a 3-qubit circuit needs exactly 8 entries.
          if (s.num_qubits() != c.num_qubits()) throw std::invalid_argument("circuit and state differ in qubit count");
          py::gil_scoped_release nogil;
          WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf)>(pf), c, s, max_fused); });
        },
        py::arg("circuit"), py::arg("state"), py::arg("threads") = -1, py::arg("max_fused") = 0);

  // The runner: a new state from |0...0>, the same written over a numpy array, and a run from
  // the array's amplitudes as they stand; pooled and fused, or sequential gate by gate.
  auto run_mode = [](bool sequential) { return sequential ? engine::RunMode::kSequential : engine::RunMode::kPooled; };
  // The bindings capture run_mode by value because they outlive this function; a captured
  // reference would dangle once DefineSimulation returns. The partial-trace bindings capture their
  // helpers with [=] for the same reason.
  m.def(
      "final_state",
      [run_mode](const engine::Circuit& c, bool sequential) {
        State s;
        {
          py::gil_scoped_release nogil;
          s = engine::FinalState(c, run_mode(sequential));
        }
        py::ssize_t size = py::ssize_t(s.size());
        return ToNumpy(std::move(s), {size});
      },
      py::arg("circuit"), py::arg("sequential") = false);
  m.def(
      "final_state_into",
      [run_mode](const engine::Circuit& c, CArray state, bool sequential) {
        State s = ViewOf(state);
        py::gil_scoped_release nogil;
        engine::FinalState(c, s, run_mode(sequential));
      },
      py::arg("circuit"), py::arg("state"), py::arg("sequential") = false);
  m.def(
      "run_circuit",
      [run_mode](const engine::Circuit& c, CArray state, bool sequential) {
        // No reset takes place here: the amplitudes in the array are the input as well as the
        // place of the output.
        State s = ViewOf(state);
        py::gil_scoped_release nogil;
        engine::RunCircuit(c, s, run_mode(sequential));
      },
      py::arg("circuit"), py::arg("state"), py::arg("sequential") = false);

  // Partial traces: kept and traced factors as (dim, place) pairs, most significant first, or
  // kept qubits of a register.
  using Factors = std::vector<std::pair<index_t, index_t>>;
  auto trace_index = [](const Factors& kept, const Factors& traced) {
    // Kept and traced factors go into separate lists, each in the order given.
    engine::TraceIndex t;
    for (auto [d, p] : kept) t.kept.push_back({d, p});
    for (auto [d, p] : traced) t.traced.push_back({d, p});
    return t;
  };
  auto traced_matrix = [](py::array_t<Complex> rho, const engine::TraceIndex& t) {
    // The bound is strict because max_index is compared as an index: if it is 3, the matrix needs
    // at least 4 rows and 4 columns.
    if (rho.ndim() != 2 || index_t(std::min(rho.shape(0), rho.shape(1))) <= t.max_index())
      throw std::invalid_argument("matrix too small for the trace");
    const py::ssize_t side = py::ssize_t(t.kept_size());
    py::array_t<Complex> out({side, side});
    // rho is not required to be C-ordered, so a transposed or reversed view is read through its
    // own strides, converted from bytes to elements as in StridedOf.
    engine::StridedMatrix<Complex> m{rho.data(), rho.strides(0) / py::ssize_t(sizeof(Complex)),
                                     rho.strides(1) / py::ssize_t(sizeof(Complex))};
    Complex* o = out.mutable_data();
    py::gil_scoped_release nogil;
    engine::PartialTrace(m, t, o);
    return out;
  };
  auto traced_pure = [](CArray psi, const engine::TraceIndex& t) {
    // The same bound for a state vector, here on its flat length. The result is still a square
    // matrix over the kept factors: one kept qubit gives 2 x 2.
    if (index_t(psi.size()) <= t.max_index()) throw std::invalid_argument("state too short for the trace");
    const py::ssize_t side = py::ssize_t(t.kept_size());
    py::array_t<Complex> out({side, side});
    Complex* o = out.mutable_data();
    py::gil_scoped_release nogil;
    engine::PartialTrace(psi.data(), t, o);
    return out;
  };
  m.def("partial_trace", [=](py::array_t<Complex> rho, const Factors& kept, const Factors& traced) {
    return traced_matrix(rho, trace_index(kept, traced));
  });
  // Differs from partial_trace just in how the index is built; the size check and the trace itself
  // are shared.
  m.def("partial_trace_qubits", [=](py::array_t<Complex> rho, unsigned n, const std::vector<unsigned>& kept) {
    return traced_matrix(rho, engine::TraceIndex::Qubits(n, kept));
  });
  m.def("partial_trace_pure", [=](CArray psi, const Factors& kept, const Factors& traced) {
    return traced_pure(psi, trace_index(kept, traced));
  });
  m.def("partial_trace_pure_qubits", [=](CArray psi, unsigned n, const std::vector<unsigned>& kept) {
    return traced_pure(psi, engine::TraceIndex::Qubits(n, kept));
  });

  // The same run on complex64 amplitudes.
  m.def("simulate_float32",
        [](const engine::Circuit& c, std::optional<py::array_t<std::complex<float>, py::array::c_style>> initial,
           int max_fused, int threads) {
          // The stages are those of simulate with float as the engine's precision. The Python
          // arguments come in another order, max_fused before threads, so positional calls cannot
          // be swapped between the two.
          engine::StateVector<float> s;
          {
            py::gil_scoped_release nogil;
            s = WithPolicy(threads, [&](auto pf) {
              return engine::StateSpace<decltype(pf), float>(pf).Create(c.num_qubits());
            });
          }
          if (initial) {
            if (index_t(initial->size()) != s.size()) throw std::invalid_argument("initial state has the wrong size");
            std::copy(initial->data(), initial->data() + s.size(), s.data());
          }
          {
            py::gil_scoped_release nogil;
            WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf), float>(pf), c, s, max_fused); });
          }
          py::ssize_t size = py::ssize_t(s.size());
          return ToNumpy(std::move(s), {size});
        },
        py::arg("circuit"), py::arg("initial") = py::none(), py::arg("max_fused") = 0, py::arg("threads") = -1);

  m.def("apply_matrix",
        [](CArray state, const std::vector<unsigned>& qubits, const CArray& mat, const std::vector<unsigned>& controls,
           int threads) {
          State s = ViewOf(state);
          // The matrix is copied while the GIL is held; the qubit lists are already C++ vectors
          // and can be converted inside the released section.
          engine::Matrix mm = ToMatrix(mat);
          py::gil_scoped_release nogil;
          WithPolicy(threads, [&](auto pf) {
            engine::Simulator<decltype(pf)>(pf).ApplyMatrix(ToQubits(qubits), mm, s, ToQubits(controls));
          });
        },
        py::arg("state"), py::arg("qubits"), py::arg("matrix"), py::arg("controls") = std::vector<unsigned>{},
        py::arg("threads") = -1);

  m.def("unitary",
        [](const engine::Circuit& c, int threads, int max_fused) {
          State u;
          {
            py::gil_scoped_release nogil;
            u = WithPolicy(threads, [&](auto pf) {
              engine::UnitaryCalculator<decltype(pf)> calc(pf);
              // The calculation starts from the identity and applies the circuit to it, either one
              // action at a time in circuit order or through the calculator's fused run.
              State b = calc.Identity(c.num_qubits());
              if (max_fused < 0)
                for (const engine::Op& op : c.ops()) calc.ApplyAction(op.Action(), b);
              else
                calc.Run(c, b, Fusion(max_fused));
              return b;
            });
          }
          // Three qubits give d = 8, so the 64 entries are handed over as an 8 x 8 array in C
          // order without a copy.
          py::ssize_t d = py::ssize_t(1) << c.num_qubits();
          return ToNumpy(std::move(u), {d, d});
        },
        py::arg("circuit"), py::arg("threads") = -1, py::arg("max_fused") = 0);

  // The fused blocks of c: (kind, targets, controls) per pass.
  m.def("fused_blocks", [](const engine::Circuit& c, int max_fused) {
    py::list out;
    static const char* kNames[] = {"dense", "diagonal", "permutation"};
    // The table is indexed by the action's type, so its names must stay in the order of the
    // enumerators. Targets and controls are copied into vectors that pybind11 turns into lists.
    for (const engine::GateAction& a : engine::Fuse(c, Fusion(max_fused)))
      out.append(py::make_tuple(kNames[int(a.type)], std::vector<unsigned>(a.targets.begin(), a.targets.end()),
                                std::vector<unsigned>(a.controls.begin(), a.controls.end())));
    return out;
  }, py::arg("circuit"), py::arg("max_fused") = 0);

  // Passes through memory Simulator::Run makes for c (fused blocks, with
  // cache-blocked runs counted once).
  m.def("memory_sweeps", [](const engine::Circuit& c, int max_fused) {
    // Fuses and plans without running the circuit; the qubit count is needed for the plan.
    return engine::PlanSweeps(engine::Fuse(c, Fusion(max_fused)), c.num_qubits()).sweeps.size();
  }, py::arg("circuit"), py::arg("max_fused") = 0);

  m.def("gate_matrix", [](const std::string& name, const std::vector<double>& params) {
    engine::Matrix g = engine::GateMatrix(KindOf(name), params.data(), unsigned(params.size()));
    // The matrix is stored flat, so its side is the square root of the entry count: 16 entries
    // give 4. Rounding avoids a truncated side should the root come out just below a whole number.
    py::ssize_t d = py::ssize_t(std::lround(std::sqrt(double(g.size()))));
    CArray out({d, d});
    std::copy(g.begin(), g.end(), out.mutable_data());
    return out;
  }, py::arg("name"), py::arg("params") = std::vector<double>{});
}

void DefineStateSpace(py::module_& m) {
  m.def("norm2", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    // The value is returned in C++ form and pybind11 converts it after the lambda has ended, when
    // the guard has taken the GIL back. The other bindings that return from a released section
    // rely on this too.
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Norm2(s); });
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("normalize", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    // Works on the caller's buffer through the view, so the array itself changes besides the value
    // returned.
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Normalize(s); });
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("inner_product", [](CArray a, CArray b, int threads) {
    State x = ViewOf(a), y = ViewOf(b);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).InnerProduct(x, y); });
  }, py::arg("a"), py::arg("b"), py::arg("threads") = -1);
  m.def("add_scaled", [](CArray s, double factor, CArray x) {
    State a = ViewOf(s), b = ViewOf(x);
    py::gil_scoped_release nogil;
    // The policy is fixed to the default ParallelFor; there is no threads argument here.
    engine::StateSpace<engine::ParallelFor<>>().AddScaled(a, factor, b);
  });
  m.def("fisher_information", [](CArray psi, std::vector<CArray> derivatives) {
    std::vector<State> d;
    // The views point into the arrays held by derivatives, which is taken by value and so outlives
    // them. With n derivatives the result is n x n, so two give a 2 x 2 matrix.
    for (CArray& a : derivatives) d.push_back(ViewOf(a));
    const py::ssize_t n = py::ssize_t(d.size());
    py::array_t<double> out({n, n});
    double* f = out.mutable_data();
    State s = ViewOf(psi);
    py::gil_scoped_release nogil;
    engine::FisherInformation(s, d, f);
    return out;
  });
  m.def("probabilities", [](CArray a, int threads) {
    State s = ViewOf(a);
    // One double per amplitude, allocated before the GIL is released because the engine writes
    // straight into the numpy buffer.
    py::array_t<double> out(py::ssize_t(s.size()));
    double* p = out.mutable_data();
    py::gil_scoped_release nogil;
    WithPolicy(threads, [&](auto pf) { engine::StateSpace<decltype(pf)>(pf).Probabilities(s, p); });
    return out;
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("basis_state", [](unsigned n, index_t index) {
    engine::StateSpace<engine::SequentialFor> space;
    // The state is built sequentially and then handed over without a copy. The shape must match
    // the allocation: n = 3 gives 8 entries.
    State s = engine::StateVector<double>::Create(n);
    space.SetBasisState(s, index);
    return ToNumpy(std::move(s), {py::ssize_t(1) << n});
  });
  // <a_i|b_j> of the rows of two 2-D arrays; the rows against themselves when b is None.
  m.def("overlap_matrix", [](CArray a, std::optional<CArray> b) {
    // The ndim tests come before shape(1) is read. The two arrays may differ in row count but not
    // in row length, since a single length is passed for both.
    if (a.ndim() != 2 || (b && (b->ndim() != 2 || b->shape(1) != a.shape(1))))
      throw std::invalid_argument("rows of equal length expected");
    auto rows_of = [](const CArray& x) {
      std::vector<const Complex*> rows(size_t(x.shape(0)));
      // Row r starts r * columns entries into the buffer, which holds because CArray is
      // C-contiguous.
      for (size_t r = 0; r < rows.size(); ++r) rows[r] = x.data() + r * size_t(x.shape(1));
      return rows;
    };
    // Without b, rb is a copy of ra's pointers, so the output below becomes square with no special
    // case. The engine call still tests b itself to choose the self-overlap routine.
    std::vector<const Complex*> ra = rows_of(a), rb = b ? rows_of(*b) : ra;
    const index_t length = index_t(a.shape(1));
    CArray out({py::ssize_t(ra.size()), py::ssize_t(rb.size())});
    Complex* o = out.mutable_data();
    py::gil_scoped_release nogil;
    if (b) engine::OverlapMatrix(ra.data(), ra.size(), rb.data(), rb.size(), length, o);
    else engine::SelfOverlapMatrix(ra.data(), ra.size(), length, o);
    return out;
  }, py::arg("a"), py::arg("b") = py::none());
  m.def("index_to_bitstring", &engine::IndexToBitstring);
  m.def("bitstring_to_index", &engine::BitstringToIndex);
  m.def("index_to_base2", &engine::IndexToBase2);
  m.def("base2_to_index", &engine::Base2ToIndex);
  m.def("pool_threads", [] { return engine::ThreadPool::Global().max_threads(); });
  // Runs `chunks` chunks on every thread of the pool; each one a worker takes throws, and the
  // caller's own wait a little so that workers take some. Returns the chunks run on the caller.
  m.def("fail_on_workers", [](index_t chunks) {
    // The callback has no captures and gets its state through a void pointer, so what it needs is
    // gathered here. ctx lives on this stack frame, and Run must be finished with it before the
    // function returns.
    struct Ctx {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<index_t> on_caller{0};
    } ctx;
    {
      // Released for the whole run, as the chunks touch no Python objects.
      py::gil_scoped_release nogil;
      engine::ThreadPool& pool = engine::ThreadPool::Global();
      pool.Run(pool.max_threads(), chunks, [](void* p, index_t c) {
        auto* x = static_cast<Ctx*>(p);
        // The thread id separates the caller from the workers. A chunk on the caller is counted
        // and then sleeps for a millisecond.
        if (std::this_thread::get_id() != x->caller) throw std::runtime_error("chunk " + std::to_string(c) + " failed");
        x->on_caller.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }, &ctx);
    }
    // Reached when Run returns normally; if it throws, Python sees the exception and no count.
    return ctx.on_caller.load();
  });
  // The dense kernels' vector width; `limit` caps it (0 lifts the cap).
  m.def("vector_bits", [](std::optional<unsigned> limit) {
    // None leaves the present cap alone and just reads the width. With a number the cap is changed
    // first, so the value returned already reflects it.
    if (limit) engine::LimitVectorBits(*limit);
    return engine::VectorBits();
  }, py::arg("limit") = py::none());
}

void DefineMeasurement(py::module_& m) {
  m.def("expectation", [](CArray a, const std::vector<std::pair<double, std::string>>& terms, int threads) {
    State s = ViewOf(a);
    engine::PauliSum sum = ToPauliSum(terms);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ExpectationValue(pf, s, sum); });
  }, py::arg("state"), py::arg("terms"), py::arg("threads") = -1);
  m.def("z_expectations", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ZExpectations(pf, s); });
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("z_expectations_float32", [](py::array_t<std::complex<float>, py::array::c_style> a, int threads) {
    // The standard lets a std::complex<float> array be read as consecutive real and imaginary
    // floats. n comes from the number of complex entries, not of floats: 8 amplitudes are 16
    // floats and give n = 3.
    const float* v = reinterpret_cast<const float*>(a.data());
    unsigned n = QubitsOf(index_t(a.size()));
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ZExpectations(pf, v, n); });
  }, py::arg("state"), py::arg("threads") = -1);
  // (<O>, per-operation angle gradients) of a circuit on |0...0>.
  m.def("adjoint_gradients", [](const engine::Circuit& c, const std::vector<std::pair<double, std::string>>& terms,
                                int threads) {
    engine::PauliSum sum = ToPauliSum(terms);
    engine::AdjointResult r;
    {
      py::gil_scoped_release nogil;
      // The result is moved out of the released scope; the gradient lists are built afterwards.
      r = WithPolicy(threads, [&](auto pf) { return engine::AdjointGradients(pf, c, sum); });
    }
    std::vector<std::vector<double>> grads;
    // Entry k of the gradients belongs to operation k of the circuit and is cut to that
    // operation's parameter count. An operation without parameters keeps its place as an empty
    // list, so positions still line up with the circuit.
    for (std::size_t k = 0; k < r.grads.size(); ++k)
      grads.emplace_back(r.grads[k].begin(), r.grads[k].begin() + c.ops()[k].num_params);
    return std::make_pair(r.expectation, grads);
  }, py::arg("circuit"), py::arg("terms"), py::arg("threads") = -1);
  // (x_mask, z_mask) of a Pauli term given as text or as (qubit, letter) pairs.
  m.def("pauli_masks", [](const std::string& text) {
    auto t = engine::PauliTerm::FromString(text);
    return std::make_pair(t.x_mask, t.z_mask);
  });
  // A second overload of the same Python name: pybind11 takes this one when the argument is a
  // sequence of pairs and not a string. Both return the masks in the same order.
  m.def("pauli_masks", [](const std::vector<std::pair<unsigned, char>>& pairs) {
    auto t = engine::PauliTerm::FromPairs(pairs);
    return std::make_pair(t.x_mask, t.z_mask);
  });
  m.def("expectation_matrix", [](CArray a, const std::vector<unsigned>& qubits, const CArray& mat, int threads) {
    State s = ViewOf(a);
    engine::Matrix mm = ToMatrix(mat);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ExpectationValue(pf, s, ToQubits(qubits), mm); });
  }, py::arg("state"), py::arg("qubits"), py::arg("matrix"), py::arg("threads") = -1);
  m.def("sample_counts", [](CArray a, std::uint64_t shots, std::uint64_t seed, int threads) {
    State s = ViewOf(a);
    engine::Counts counts;
    {
      py::gil_scoped_release nogil;
      // The seed goes straight to the sampler, and the counts are turned into arrays after the
      // scope has ended.
      counts = WithPolicy(threads, [&](auto pf) { return engine::SampleCounts(pf, s, shots, seed); });
    }
    return CountsToArrays(counts);
  }, py::arg("state"), py::arg("shots"), py::arg("seed"), py::arg("threads") = -1);
  m.def("count_rows", [](py::array_t<int64_t, py::array::c_style | py::array::forcecast> rows) {
    // The rows are read from one contiguous int64 buffer, to which pybind11 converts other dtypes
    // and layouts. shape(1) requires the input to be 2-D.
    engine::RowCounts out = engine::CountRows(rows.data(), rows.shape(0), rows.shape(1));
    return py::make_tuple(out.keys, out.counts);
  });
  m.def("sample_probabilities", [](py::array_t<double, py::array::c_style | py::array::forcecast> p,
                                   std::uint64_t shots, std::uint64_t seed) {
    engine::Counts counts;
    {
      py::gil_scoped_release nogil;
      // The probabilities are read as a flat list whatever the array's shape, with the sequential
      // policy.
      counts = engine::SampleProbabilities(engine::SequentialFor{}, p.data(), index_t(p.size()), shots, seed);
    }
    return CountsToArrays(counts);
  });
  m.def("binomial", [](std::uint64_t n, double p, std::size_t draws, std::uint64_t seed) {
    std::vector<std::uint64_t> out(draws);
    {
      py::gil_scoped_release nogil;
      // One generator serves the whole loop, so successive draws move along a single random
      // stream. Seeding it inside the loop would repeat the same draw, as n and p do not change.
      engine::detail::Generator rng(seed);
      for (auto& k : out) k = engine::detail::Binomial(rng, n, p);
    }
    // Given no base object, pybind11 copies the data, so the vector can go out of scope. The shot
    // and shuffle results below are returned in the same way.
    return py::array_t<std::uint64_t>(py::ssize_t(out.size()), out.data());
  });
  m.def("shots", [](CArray a, std::uint64_t shots, std::uint64_t seed) {
    State s = ViewOf(a);
    std::vector<index_t> order;
    {
      py::gil_scoped_release nogil;
      // Two steps with separate seeds: for seed 7 the counts are sampled with 7 and put into an
      // order with 8, so the two generators do not start from the same seed.
      order = engine::ShotsFromCounts(engine::SampleCounts(engine::SequentialFor{}, s, shots, seed), seed + 1);
    }
    return py::array_t<std::uint64_t>(py::ssize_t(order.size()), order.data());
  });
  // ShotsFromCounts on given counts, so a test can fix them and study the order alone.
  m.def("shuffle_counts", [](const std::vector<std::uint64_t>& indices, const std::vector<std::uint64_t>& counts,
                             std::uint64_t seed) {
    if (indices.size() != counts.size()) throw std::invalid_argument("one count per index");
    engine::Counts given;
    // Indices [5, 2] with counts [2, 1] become the pairs (5, 2) and (2, 1), in the order given.
    for (std::size_t i = 0; i < indices.size(); ++i) given.emplace_back(index_t(indices[i]), counts[i]);
    std::vector<index_t> order = engine::ShotsFromCounts(given, seed);
    return py::array_t<std::uint64_t>(py::ssize_t(order.size()), order.data());
  });
  m.def("kraus", [](const std::string& name, double p) {
    py::list out;
    for (const engine::Matrix& k : NamedKraus(name, p)) {
      // The shape is fixed because the named channels act on one qubit; a wider channel in
      // NamedKraus would overrun these four entries. A new array is made per matrix, so the list's
      // items do not share data.
      CArray a({2, 2});
      std::copy(k.begin(), k.end(), a.mutable_data());
      out.append(a);
    }
    return out;
  });

  // The thread choice is a constructor argument here, so the methods take none, unlike the free
  // functions above.
  py::class_<ProbeDensity>(m, "Density")
      .def(py::init<unsigned, int>(), py::arg("num_qubits"), py::arg("threads") = -1)
      .def("set_pure", &ProbeDensity::SetPure)
      .def("run", &ProbeDensity::Run, py::arg("circuit"), py::arg("max_fused") = 0)
      .def("kraus", &ProbeDensity::Kraus)
      .def("channel", &ProbeDensity::Channel)
      .def("matrix", &ProbeDensity::Matrix)
      .def("trace", &ProbeDensity::Trace)
      .def("purity", &ProbeDensity::Purity)
      .def("probabilities", &ProbeDensity::Probabilities)
      .def("expectation", &ProbeDensity::Expectation);
}

void DefineTransforms(py::module_& m) {
  // (kind, wire, target, angle) per gate; kind is "RY", "RZ" or "CNOT", target -1 for a rotation
  // and the angle None for a CNOT.
  m.def("prepare_state", [](const CArray& amplitudes) {
    // The input is read directly and not through ViewOf, so a read-only array is accepted. Its
    // length must still be a power of two.
    const unsigned k = QubitsOf(index_t(amplitudes.size()));
    std::vector<engine::PrepGate> gates;
    {
      py::gil_scoped_release nogil;
      gates = engine::PrepareState(amplitudes.data(), k);
    }
    // Indexed by the gate's kind, so the order of the names must follow the enumerators of
    // PrepGate.
    static const char* kNames[] = {"RY", "RZ", "CNOT"};
    py::list out;
    for (const engine::PrepGate& g : gates) {
      const bool cnot = g.kind == engine::PrepGate::kCNOT;
      // Both arms of a conditional need one type, hence the explicit py::int_ and py::object. A
      // CNOT on wire 0 and target 1 gives ("CNOT", 0, 1, None); a rotation on wire 0 gives -1 and
      // its angle.
      out.append(py::make_tuple(kNames[g.kind], g.wire, cnot ? py::int_(g.target) : py::int_(-1),
                                cnot ? py::object(py::none()) : py::object(py::float_(g.angle))));
    }
    return out;
  });
  // Walsh converts its input with forcecast, so the name chosen and not the dtype decides the
  // instantiation: integers passed to walsh_hadamard are cast to float64.
  m.def("walsh_hadamard", &Walsh<double>);
  m.def("walsh_hadamard_complex", &Walsh<Complex>);
  // Overloads by element type, without conversion: each dtype reaches its own instantiation.
  m.def("partial_transpose", &PartialTransposed<double>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  // noconvert makes a dtype without an overload, such as float32, raise TypeError instead of being
  // cast. Layout is left free, so transposed and reversed views arrive with their own strides for
  // StridedOf.
  m.def("partial_transpose", &PartialTransposed<Complex>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  m.def("partial_transpose", &PartialTransposed<std::int64_t>, py::arg("rho").noconvert(), py::arg("dim_a"),
        py::arg("dim_b"), py::arg("transpose_b"), py::arg("out_cols"), py::arg("fill"));
  // The same dtype rule as for partial_transpose, though the result is complex128 in the three
  // cases.
  m.def("realign", &Realigned<double>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
  m.def("realign", &Realigned<Complex>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
  m.def("realign", &Realigned<std::int64_t>, py::arg("rho").noconvert(), py::arg("dim_a"), py::arg("dim_b"));
}

}  // namespace

// DefineCircuit comes first so that the Circuit type is registered before the signatures of later
// bindings mention it; pybind11 writes those signatures at definition time and would otherwise
// show the raw C++ type name.
KV_MODULE(m) {
  DefineCircuit(m);
  DefineSimulation(m);
  DefineStateSpace(m);
  DefineMeasurement(m);
  DefineTransforms(m);
}
