// korvid.compiler.morrowan: topology-aware compilation. Places logical qubits on a
// device, routes every two-qubit gate onto coupled qubits with SWAPs along shortest
// paths, then decomposes and optionally optimises.
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType), korvid.compiler.topology
// (create_topology), korvid.compiler.lorravane (GateDecomposer).
// On first use: korvid.core (CircuitOptimizer).

namespace {

kv::Kept circuit_cls;      // UnifiedCircuit
kv::Kept gate_cls;         // Gate
kv::Kept swap_kind;        // GateType.SWAP
kv::Kept create_topology;  // korvid.compiler.topology.create_topology
kv::Kept decomposer_cls;   // GateDecomposer
kv::Kept result_cls;       // CompilationResult
kv::Kept range_type;       // builtins.range
kv::Logger logger;

constexpr const char* kTooWide = "Circuit has {} qubits but device only has {}";

// A qubit count as the compiler reads it. Counting goes on in host ints (range), so a
// count of any size behaves as it does in Python.
py::object qubit_count(py::handle owner) { return kv::to_int(owner.attr("n_qubits"), "n_qubits"); }

// ---------------------------------------------------------------- CompilationResult

void define_CompilationResult(kv::Module& mod) {
  result_cls = mod.record("CompilationResult")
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

// ---------------------------------------------------------------- placement

py::object find_connected_qubit(kv::Call& c) {
  py::object qubit = c["qubit"], used = c["used"];
  py::object topology = c.self().attr("topology");
  for (py::handle q : topology.attr("get_neighbors")(qubit))
    if (!kv::contains(used, q)) return py::reinterpret_borrow<py::object>(q);
  for (py::handle q : range_type(qubit_count(topology)))
    if (!kv::contains(used, q)) return py::reinterpret_borrow<py::object>(q);
  return qubit + py::int_(1);
}

// Interaction count of each unordered pair of a two-qubit gate, in order of first appearance.
py::dict pair_counts(py::handle circuit) {
  py::dict counts;
  py::int_ one(1);
  for (py::handle gate : circuit.attr("gates")) {
    py::object targets = gate.attr("targets");
    if (py::len(targets) != 2) continue;
    py::object a = targets[py::int_(0)], b = targets[py::int_(1)];
    py::tuple pair = b < a ? py::make_tuple(b, a) : py::make_tuple(a, b);
    py::object seen = kv::get_or(counts, pair);
    counts[pair] = seen ? seen + one : one;
  }
  return counts;
}

py::object initial_placement(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::dict counts = pair_counts(circuit);
  py::dict mapping;
  py::set used;
  if (!counts.empty()) {
    // stable: the earliest pair among those with the highest count
    py::object best, best_count;
    for (auto [pair, count] : kv::items(counts)) {
      if (best && !(count > best_count)) continue;
      best = py::reinterpret_borrow<py::object>(pair);
      best_count = py::reinterpret_borrow<py::object>(count);
    }
    py::object a = best[py::int_(0)], b = best[py::int_(1)];
    py::int_ zero(0);
    mapping[a] = zero;
    if (a.not_equal(b)) {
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
  py::object n_logical = qubit_count(circuit);
  py::object n_physical = qubit_count(self.attr("topology"));
  // Every physical qubit before the iterator's place is taken, so each logical qubit
  // takes the first free one after it; a loop that returns leaves nothing read ahead.
  py::iterator physical = py::iter(range_type(n_physical));
  auto next_free = [&]() -> py::object {
    for (py::handle q : physical)
      if (!kv::contains(used, q)) return py::reinterpret_borrow<py::object>(q);
    kv::value_error(kv::sformat(kTooWide, n_logical, n_physical));
  };
  for (py::handle logical : range_type(n_logical)) {
    if (kv::contains(mapping, logical)) continue;
    py::object free = next_free();
    mapping[logical] = free;
    used.add(free);
  }
  return mapping;
}

// ---------------------------------------------------------------- routing

struct Router {
  py::object is_connected, shortest_path;
  py::dict current, reverse;  // logical -> physical and back
  py::list out;
  long long swaps = 0;

  // positionally: gate_type, targets, controls, parameters, name
  void emit(py::handle gate, py::list targets) {
    out.append(gate_cls(gate.attr("gate_type"), targets, py::none(), gate.attr("parameters"), gate.attr("name")));
  }

  // Moves whatever the two physical qubits hold; an empty one just trades places.
  void swap(py::handle pa, py::handle pb) {
    py::list t;
    t.append(pa);
    t.append(pb);
    out.append(gate_cls(swap_kind, t));
    ++swaps;
    py::object x = kv::get_or(reverse, pa), y = kv::get_or(reverse, pb);
    if (x) current[x] = pb;
    if (y) current[y] = pa;
    if (y) reverse[pa] = y;
    else if (x) forget(pa);
    if (x) reverse[pb] = x;
    else if (y) forget(pb);
  }

  // current[logical], raising KeyError as the host does. Read up to four times per
  // gate on the routing loop, so without an accessor's extra references.
  py::object place_of(py::handle logical) { return py::object(current[logical]); }

  void forget(py::handle physical) {
    kv::del_item(reverse, physical);
  }

  void route(py::handle gate) {
    py::object targets = gate.attr("targets");
    if (py::len(targets) != 2) {
      py::list t;
      for (py::handle q : targets) t.append(place_of(q));
      emit(gate, t);
      return;
    }
    py::object p = targets[py::int_(0)], q = targets[py::int_(1)];
    py::object P = place_of(p), Q = place_of(q);
    if (!kv::is_true(is_connected(P, Q))) {
      py::list path(shortest_path(P, Q));
      Py_ssize_t steps = static_cast<Py_ssize_t>(path.size()) - 2;
      for (Py_ssize_t i = 0; i < steps; ++i) swap(path[i], path[i + 1]);
      P = place_of(p);
      Q = place_of(q);
    }
    py::list t;
    t.append(P);
    t.append(Q);
    emit(gate, t);
  }
};

py::object route_circuit(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::dict placement = c["initial_mapping"];
  py::object topology = self.attr("topology");
  Router r;
  r.is_connected = topology.attr("is_connected");
  r.shortest_path = topology.attr("shortest_path");
  py::object routed = circuit_cls(py::arg("n_qubits") = topology.attr("n_qubits"));
  r.out = routed.attr("gates");
  r.current = placement.attr("copy")();
  for (auto [logical, physical] : kv::items(placement)) r.reverse[physical] = logical;
  kv::CollectorPause pause;
  for (py::handle gate : circuit.attr("gates")) r.route(gate);
  return py::make_tuple(routed, r.current, r.swaps);
}

// the host's bare MemoryError; pybind11's would carry the C++ allocator's text
[[noreturn]] void out_of_memory() {
  PyErr_NoMemory();
  throw py::error_already_set();
}

// n_qubits zeros, sized and refused as the host's [0] * n_qubits list would be.
std::vector<long long> zeros(py::handle n_qubits) {
  Py_ssize_t n = std::max<Py_ssize_t>(kv::index_sized(n_qubits, PyExc_OverflowError), 0);
  if (static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(PyObject*)) out_of_memory();
  try {
    return std::vector<long long>(static_cast<size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

// Per-qubit times, indexed as the host's list would be.
py::object calculate_depth(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object gates = circuit.attr("gates");
  if (py::len(gates) == 0) return py::int_(0);
  std::vector<long long> times = zeros(qubit_count(circuit));
  const Py_ssize_t width = static_cast<Py_ssize_t>(times.size());
  auto slot = [&](py::handle q) -> long long& {
    Py_ssize_t i = kv::index_sized(kv::to_int(q, "targets"), PyExc_IndexError);
    if (i < 0 || i >= width) kv::index_error("list index out of range");
    return times[static_cast<size_t>(i)];
  };
  std::vector<long long*> slots;  // one gate's qubits, each read once
  for (py::handle gate : gates) {
    py::object targets = gate.attr("targets");
    if (py::len(targets) == 0) continue;
    slots.clear();
    for (py::handle q : targets) slots.push_back(&slot(q));
    long long start = 0;
    for (long long* t : slots) start = std::max(start, *t);
    for (long long* t : slots) *t = start + 1;
  }
  long long depth = 0;
  for (long long t : times) depth = std::max(depth, t);
  return py::int_(depth);
}

// ---------------------------------------------------------------- CircuitCompiler

constexpr const char* kCompiling = "Compiling circuit with {} gates";
constexpr const char* kSwapsAdded = "Routing added {} SWAP gates";

constexpr const char* kPlacement = "Initial placement: {}";

py::object compile(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object topology = self.attr("topology");
  py::object n_logical = circuit.attr("n_qubits"), n_physical = topology.attr("n_qubits");
  if (n_logical > n_physical) kv::value_error(kv::sformat(kTooWide, n_logical, n_physical));
  py::object gates = circuit.attr("gates");
  logger.info(kv::sformat(kCompiling, py::len(gates)));

  py::object placement = self.attr("_initial_placement")(circuit);
  if (logger.debugging()) logger.debug(kv::sformat(kPlacement, py::str(placement)));
  py::tuple routed = self.attr("_route_circuit")(circuit, placement);
  py::object swaps = routed[2];
  logger.info(kv::sformat(kSwapsAdded, swaps));

  py::object compiled = self.attr("decomposer").attr("decompose")(routed[0]);
  py::object level = self.attr("optimization_level");
  if (level > py::int_(0)) {
    py::object optimizer = kv::import("korvid.core").attr("CircuitOptimizer")();
    compiled = optimizer.attr("optimize")(compiled);
  }
  py::object depth = self.attr("_calculate_depth");
  py::object original_depth = depth(circuit), compiled_depth = depth(compiled);
  py::dict metadata;
  metadata["topology"] = topology.attr("name");
  metadata["optimization_level"] = level;
  return result_cls(compiled, placement, routed[1], swaps, original_depth, compiled_depth,
                    py::int_(py::len(gates)), py::int_(py::len(compiled.attr("gates"))), metadata);
}

void init(kv::Call& c) {
  py::object self = c.self();
  self.attr("topology") = c["topology"];
  self.attr("decomposer") = decomposer_cls(c["native_gates"]);
  self.attr("optimization_level") = c["optimization_level"];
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

// ---------------------------------------------------------------- compile_circuit

void define_compile_circuit(kv::Module& mod) {
  py::object module = mod.handle();
  mod.def(
      "compile_circuit(circuit, topology=None, topology_type: str = 'all_to_all', native_gates: set | None = None, "
      "optimization_level: int = 2)",
      [module](kv::Call& c) -> py::object {
        py::object topology = c["topology"];
        if (topology.is_none())
          topology = create_topology(c["topology_type"], py::arg("n_qubits") = c["circuit"].attr("n_qubits"));
        // through the module, so a replaced CircuitCompiler is the one used
        py::object compiler = module.attr("CircuitCompiler")(topology, c["native_gates"], c["optimization_level"]);
        return compiler.attr("compile")(c["circuit"]);
      },
      "Compiles `circuit` in one call; without a topology, for all-to-all couplings of its width.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Topology-aware circuit compilation: CompilationResult, CircuitCompiler (placement, SWAP routing, "
          "decomposition, optimisation) and compile_circuit.");
  py::object core = kv::import("korvid.core");
  circuit_cls = core.attr("UnifiedCircuit");
  gate_cls = core.attr("Gate");
  swap_kind = core.attr("GateType").attr("SWAP");
  create_topology = kv::import("korvid.compiler.topology").attr("create_topology");
  decomposer_cls = kv::import("korvid.compiler.lorravane").attr("GateDecomposer");
  range_type = kv::import("builtins").attr("range");
  logger = mod.logger();
  define_CompilationResult(mod);
  define_CircuitCompiler(mod);
  define_compile_circuit(mod);
}
