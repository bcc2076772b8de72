// Probes of engine/circuit.h.
#include "engine/circuit.h"
#include "probe.h"

// Exposes the engine's circuit to Python with three ways to fill it: gate by gate, from parallel
// arrays, or from a list of tuples. The bulk builders check and convert their input row by row and
// pass it to the same Append that the single-gate method uses. They work on a local circuit, so a
// bad row throws and no half-built circuit reaches Python.
void register_circuit(py::module_& m) {
  py::class_<engine::Circuit>(m, "Circuit")
      .def(py::init<unsigned>())
      .def("append",
           [](engine::Circuit& c, const std::string& name, const std::vector<unsigned>& qubits,
              const std::vector<double>& params, const std::vector<unsigned>& controls) -> engine::Circuit& {
             // The name is resolved first, so an unknown gate throws before the circuit is
             // touched. reference_internal hands the result back without copying the circuit, so
             // calls can be chained.
             return c.Append(KindOf(name), ToQubits(qubits), params.data(), unsigned(params.size()),
                             ToQubits(controls));
           },
           py::arg("name"), py::arg("qubits"), py::arg("params") = std::vector<double>{},
           py::arg("controls") = std::vector<unsigned>{}, py::return_value_policy::reference_internal)
      .def("append_matrix",
           [](engine::Circuit& c, const std::vector<unsigned>& qubits, const CArray& mat,
              const std::vector<unsigned>& controls) -> engine::Circuit& {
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
                    // The ndim tests come first because shape(0) on a zero-dimensional array would
                    // throw pybind11's own index error instead of this message.
                    if (qubits.ndim() != 2 || params.ndim() != 2 || qubits.shape(0) != ops || params.shape(0) != ops)
                      throw std::invalid_argument("qubits and params need one row per gate");
                    c.reserve(std::size_t(ops));
                    const int* k = kinds.data();
                    for (py::ssize_t i = 0; i < ops; ++i) {
                      auto kind = static_cast<engine::GateKind>(k[i]);
                      const engine::GateInfo& info = engine::InfoOf(kind);
                      // Both widths are checked per gate, since rows are padded to the widest one:
                      // a two-qubit gate in a three-column array passes, and its third column is
                      // never read.
                      if (py::ssize_t(info.num_qubits) > qubits.shape(1) || py::ssize_t(info.max_params) > params.shape(1))
                        throw std::invalid_argument("row too short for its gate");
                      engine::QubitList qs;
                      for (unsigned j = 0; j < info.num_qubits; ++j) qs.push_back(unsigned(qubits.at(i, j)));
                      // c_style makes a row's angles contiguous, so a pointer to column 0 serves
                      // as a plain array. The full max_params count is passed, so optional angles
                      // are taken from the row too.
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
                    // The tuple holds its own references and cannot be resized, so the borrowed
                    // handles in the loop stay valid even if an __index__ method changes the
                    // caller's list.
                    const py::tuple snapshot(gates);  // conversions below may run host code
                    c.reserve(snapshot.size());
                    for (py::handle g : snapshot) {
                      auto gate = py::reinterpret_borrow<py::tuple>(g);
                      // The borrow above checks nothing. The type test must come first, so that
                      // size() is asked only of a real tuple.
                      if (!py::isinstance<py::tuple>(g) || gate.size() != 3)
                        throw std::invalid_argument("each gate is (name, qubits, angle or None)");
                      Py_ssize_t length = 0;
                      // The UTF-8 text belongs to the str object, which the snapshot keeps alive,
                      // so no copy is needed. A non-str gives null with a Python error already
                      // set, which is rethrown as it is.
                      const char* name = PyUnicode_AsUTF8AndSize(gate[0].ptr(), &length);
                      if (!name) throw py::error_already_set();
                      const std::optional<engine::GateKind> kind = engine::KindFromName({name, std::size_t(length)});
                      if (!kind) throw std::invalid_argument("unknown gate " + std::string(name));
                      engine::QubitList qs;
                      for (py::handle q : py::reinterpret_borrow<py::sequence>(gate[1])) {
                        const long v = PyLong_AsLong(q.ptr());
                        // -1 is both a possible value and the error marker, so only a pending
                        // Python error tells a failed conversion apart.
                        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                        qs.push_back(unsigned(v));
                      }
                      double angle = 0;
                      py::handle a = gate[2];
                      if (!a.is_none()) {
                        angle = PyFloat_AsDouble(a.ptr());
                        if (angle == -1 && PyErr_Occurred()) throw py::error_already_set();
                      }
                      // None passes a count of 0, so the placeholder angle is not offered as a
                      // parameter; an explicit 0.0 passes a count of 1.
                      c.Append(*kind, qs, &angle, a.is_none() ? 0u : 1u);
                    }
                    return c;
                  })
      .def("__len__", &engine::Circuit::size)
      .def_property_readonly("num_qubits", &engine::Circuit::num_qubits);
}
