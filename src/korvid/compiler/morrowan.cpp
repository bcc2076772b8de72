// Topology-aware compilation: place logical qubits on a device, route every
// two-qubit gate onto coupled qubits with SWAPs along shortest paths, then
// decompose and optionally optimise.
#include "kv/kv.h"

namespace {

struct Host {
  py::object circuit_cls, gate_cls, swap_kind;
  py::object create_topology, decomposer_cls;
  py::object result_cls;
  kv::Logger log;
};
Host* host = nullptr;  // lives as long as the process

constexpr const char* kTooWide = "Circuit has {} qubits but device only has {}";

long long as_int(py::handle v) { return kv::as_i64(kv::to_int(v, "n_qubits")); }

py::object get_item(py::handle mapping, py::handle key) { return kv::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

// ---------------------------------------------------------------- placement

py::object find_connected_qubit(kv::Call& c) {
  py::object self = c.self();
  py::object used = c["used"];
  py::object topology = self.attr("topology");
  for (auto q : py::iter(topology.attr("get_neighbors")(c["qubit"])))
    if (!kv::contains(used, q)) return py::reinterpret_borrow<py::object>(q);
  long long n = as_int(topology.attr("n_qubits"));
  for (long long q = 0; q < n; ++q)
    if (!kv::contains(used, py::int_(q))) return py::int_(q);
  return py::int_(c.i64("qubit") + 1);
}

py::object initial_placement(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  // pair -> interaction count, in order of first appearance
  py::dict counts;
  for (auto gate : py::iter(circuit.attr("gates"))) {
    py::object targets = gate.attr("targets");
    if (py::len(targets) != 2) continue;
    py::object a = targets[py::int_(0)], b = targets[py::int_(1)];
    py::tuple pair = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT) == 1 ? py::make_tuple(b, a) : py::make_tuple(a, b);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* n = PyDict_GetItemWithError(counts.ptr(), pair.ptr());
    if (!n && PyErr_Occurred()) throw py::error_already_set();
    counts[pair] = py::int_(n ? PyLong_AsLongLong(n) + 1 : 1);
  }

  py::dict mapping;
  py::set used;
  if (py::len(counts) > 0) {
    // stable: the earliest pair among those with the highest count
    py::object best;
    long long best_count = 0;
    for (auto item : counts) {
      long long n = PyLong_AsLongLong(item.second.ptr());
      if (!best || n > best_count) best = py::reinterpret_borrow<py::object>(item.first), best_count = n;
    }
    py::object a = best[py::int_(0)], b = best[py::int_(1)];
    py::object zero = py::int_(0);
    mapping[a] = zero;
    if (!PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) {
      // with physical 0 counted as taken, a qubit 0 without free neighbours
      // (or with only a self-loop) cannot receive both qubits of the pair
      py::set taken;
      taken.add(zero);
      py::object pb = self.attr("_find_connected_qubit")(zero, taken);
      mapping[b] = pb;
      used.add(pb);
    }
    used.add(zero);
  }
  long long n_logical = as_int(circuit.attr("n_qubits"));
  long long n_physical = as_int(self.attr("topology").attr("n_qubits"));
  long long next_free = 0;
  for (long long q = 0; q < n_logical; ++q) {
    py::int_ logical(q);
    if (kv::contains(mapping, logical)) continue;
    while (next_free < n_physical && kv::contains(used, py::int_(next_free))) ++next_free;
    if (next_free >= n_physical) kv::value_error(kv::sformat(kTooWide, n_logical, n_physical));
    py::int_ physical(next_free);
    mapping[logical] = physical;
    used.add(physical);
  }
  return mapping;
}

// ---------------------------------------------------------------- routing

struct Router {
  py::object topology, is_connected, shortest_path;
  py::dict current, reverse;
  py::list out;
  long long swaps = 0;

  py::object emit(py::handle gate, py::list targets) {
    // positionally: gate_type, targets, controls, parameters, name
    return host->gate_cls(gate.attr("gate_type"), targets, py::none(), gate.attr("parameters"), gate.attr("name"));
  }

  void append(py::handle gate) {
    if (PyList_Append(out.ptr(), gate.ptr()) < 0) throw py::error_already_set();
  }

  // Moves whatever the two physical qubits hold; an empty one just trades places.
  void swap(py::handle pa, py::handle pb) {
    py::list t;
    t.append(pa);
    t.append(pb);
    append(host->gate_cls(host->swap_kind, t));
    ++swaps;
    PyObject* xa = PyDict_GetItemWithError(reverse.ptr(), pa.ptr());
    if (!xa && PyErr_Occurred()) throw py::error_already_set();
    PyObject* xb = PyDict_GetItemWithError(reverse.ptr(), pb.ptr());
    if (!xb && PyErr_Occurred()) throw py::error_already_set();
    py::object x = xa ? py::reinterpret_borrow<py::object>(xa) : py::object();
    py::object y = xb ? py::reinterpret_borrow<py::object>(xb) : py::object();
    if (x) current[x] = pb;
    if (y) current[y] = pa;
    if (y) reverse[pa] = y;
    else if (x) PyDict_DelItem(reverse.ptr(), pa.ptr());
    if (x) reverse[pb] = x;
    else if (y) PyDict_DelItem(reverse.ptr(), pb.ptr());
  }

  void route(py::handle gate) {
    py::object targets = gate.attr("targets");
    Py_ssize_t n = py::len(targets);
    if (n == 2) {
      py::object p = targets[py::int_(0)], q = targets[py::int_(1)];
      py::object P = get_item(current, p), Q = get_item(current, q);
      if (!kv::is_true(is_connected(P, Q))) {
        py::list path(shortest_path(P, Q));
        Py_ssize_t steps = PyList_GET_SIZE(path.ptr()) - 2;
        for (Py_ssize_t i = 0; i < steps; ++i) swap(path[i], path[i + 1]);
        P = get_item(current, p);
        Q = get_item(current, q);
      }
      py::list t;
      t.append(P);
      t.append(Q);
      append(emit(gate, t));
      return;
    }
    py::list t;
    for (auto q : py::iter(targets)) t.append(get_item(current, q));
    append(emit(gate, t));
  }
};

py::object route_circuit(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::dict placement = c["initial_mapping"];
  Router r;
  r.topology = self.attr("topology");
  r.is_connected = r.topology.attr("is_connected");
  r.shortest_path = r.topology.attr("shortest_path");
  py::object routed = host->circuit_cls(py::arg("n_qubits") = r.topology.attr("n_qubits"));
  r.out = routed.attr("gates");
  r.current = kv::steal(PyDict_Copy(placement.ptr()));
  for (auto item : placement) r.reverse[item.second] = item.first;
  kv::CollectorPause pause;
  for (auto gate : py::iter(circuit.attr("gates"))) r.route(gate);
  return py::make_tuple(routed, r.current, r.swaps);
}

py::object calculate_depth(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object gates = circuit.attr("gates");
  if (py::len(gates) == 0) return py::int_(0);
  long long width = as_int(circuit.attr("n_qubits"));
  std::vector<long long> times(static_cast<size_t>(std::max(width, 0LL)), 0);
  auto slot = [&](py::handle q) -> long long& {
    long long i = kv::as_i64(kv::to_int(q, "targets"));
    if (i < 0 || i >= width) kv::index_error("list index out of range");
    return times[static_cast<size_t>(i)];
  };
  for (auto gate : py::iter(gates)) {
    py::object targets = gate.attr("targets");
    if (py::len(targets) == 0) continue;
    long long start = 0;
    for (auto q : py::iter(targets)) start = std::max(start, slot(q));
    for (auto q : py::iter(targets)) slot(q) = start + 1;
  }
  long long depth = 0;
  for (long long t : times) depth = std::max(depth, t);
  return py::int_(depth);
}

// ---------------------------------------------------------------- compilation

py::object compile(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object topology = self.attr("topology");
  py::object n_logical = circuit.attr("n_qubits"), n_physical = topology.attr("n_qubits");
  if (PyObject_RichCompareBool(n_logical.ptr(), n_physical.ptr(), Py_GT) == 1)
    kv::value_error(kv::sformat(kTooWide, n_logical, n_physical));
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object gates = circuit.attr("gates");
  host->log.info(kv::sformat("Compiling circuit with {} gates", py::len(gates)));

  py::object placement = self.attr("_initial_placement")(circuit);
  if (host->log.enabled(10)) host->log.debug("Initial placement: " + kv::str(placement));
  py::tuple routed = self.attr("_route_circuit")(circuit, placement);
  py::object swaps = routed[2];
  host->log.info(kv::sformat("Routing added {} SWAP gates", swaps));

  py::object compiled = self.attr("decomposer").attr("decompose")(routed[0]);
  py::object level = self.attr("optimization_level");
  if (PyObject_RichCompareBool(level.ptr(), py::int_(0).ptr(), Py_GT) == 1) {
    py::object optimizer = kv::import("korvid.core").attr("CircuitOptimizer")();
    compiled = optimizer.attr("optimize")(compiled);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object depth = self.attr("_calculate_depth");
  py::object original_depth = depth(circuit), compiled_depth = depth(compiled);
  py::dict metadata;
  metadata["topology"] = topology.attr("name");
  metadata["optimization_level"] = level;
  return host->result_cls(compiled, placement, routed[1], swaps, original_depth, compiled_depth,
                          py::int_(py::len(gates)), py::int_(py::len(compiled.attr("gates"))), metadata);
}

py::object init(kv::Call& c) {
  py::object self = c.self();
  self.attr("topology") = c["topology"];
  self.attr("decomposer") = host->decomposer_cls(c["native_gates"]);
  self.attr("optimization_level") = c["optimization_level"];
  return py::none();
}

void define_CompilationResult(kv::Module& mod) {
  host->result_cls = mod.record("CompilationResult")
                         .doc("Result from circuit compilation.")
                         .field("compiled_circuit", "UnifiedCircuit")
                         .field("initial_mapping", "Dict[int, int]")
                         .field("final_mapping", "Dict[int, int]")
                         .field("swap_count", "int")
                         .field("original_depth", "int")
                         .field("compiled_depth", "int")
                         .field("gate_count_original", "int")
                         .field("gate_count_compiled", "int")
                         .field("metadata", "Dict[str, Any]")
                         .build();
}

void define_CircuitCompiler(kv::Module& mod) {
  mod.class_("CircuitCompiler")
      .doc("Places, routes, decomposes and optimises circuits for a device topology.")
      .def("__init__(self, topology, native_gates: set | None = None, optimization_level: int = 2)", init)
      .def("compile(self, circuit)", compile, "Compiles `circuit` for the topology; the input is left as is.")
      .def("_initial_placement(self, circuit)", initial_placement)
      .def("_find_connected_qubit(self, qubit: int, used: set)", find_connected_qubit)
      .def("_route_circuit(self, circuit, initial_mapping: dict)", route_circuit)
      .def("_calculate_depth(self, circuit)", calculate_depth)
      .build();
}

void define_compile_circuit(kv::Module& mod) {
  py::object module = mod.handle();
  mod.def(
      "compile_circuit(circuit, topology=None, topology_type: str = 'all_to_all', native_gates: set | None = None, "
      "optimization_level: int = 2)",
      [module](kv::Call& c) -> py::object {
        py::object topology = c["topology"];
        if (topology.is_none())
          topology = host->create_topology(c["topology_type"], py::arg("n_qubits") = c["circuit"].attr("n_qubits"));
        py::object compiler = module.attr("CircuitCompiler")(topology, c["native_gates"], c["optimization_level"]);
        return compiler.attr("compile")(c["circuit"]);
      },
      "Compiles `circuit` in one call; without a topology, for all-to-all couplings of its width.");
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  host = new Host;
  py::object core = kv::import("korvid.core");
  host->circuit_cls = core.attr("UnifiedCircuit");
  host->gate_cls = core.attr("Gate");
  py::object gate_type = core.attr("GateType");
  host->swap_kind = gate_type.attr("SWAP");
  py::object topology = kv::import("korvid.compiler.topology");
  host->create_topology = topology.attr("create_topology");
  host->decomposer_cls = kv::import("korvid.compiler.lorravane").attr("GateDecomposer");
  host->log = kv::Logger("korvid.compiler.morrowan");
  define_CompilationResult(mod);
  define_CircuitCompiler(mod);
  define_compile_circuit(mod);
}
