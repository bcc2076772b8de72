// korvid.compiler.topology: device connectivity, which physical qubits can meet in a
// two-qubit gate. The graph is networkx's own, so paths and distances (tie-breaks
// included) are exactly what networkx gives; coupling tests never touch the graph.
#include <climits>
#include <limits>
#include <span>

#include "kv/kv.h"

// Load-time imports: no Korvid module (networkx only).

namespace {

kv::Kept nx;            // networkx
kv::Kept no_path;       // networkx.NetworkXNoPath
kv::Kept range_type;    // builtins.range
kv::Kept topology_cls;  // DeviceTopology

py::object infinity() { return py::float_(std::numeric_limits<double>::infinity()); }

// ---------------------------------------------------------------- DeviceTopology

void post_init(kv::Call& c) {
  py::object self = c.self();
  py::object graph = nx.attr("Graph")();
  self.attr("graph") = graph;
  graph.attr("add_nodes_from")(range_type(self.attr("n_qubits")));
  py::object edges = self.attr("edges");
  graph.attr("add_edges_from")(edges);
  py::set both;
  for (py::handle entry : py::iter(edges)) {
    std::vector<py::object> ends = kv::unpack(entry, 2);
    both.add(py::make_tuple(ends[0], ends[1]));
    both.add(py::make_tuple(ends[1], ends[0]));
  }
  self.attr("_bidirectional_edges") = both;
}

py::object is_connected(kv::Call& c) {
  py::tuple key = py::make_tuple(c["qubit1"], c["qubit2"]);
  return py::bool_(kv::contains(c.self().attr("_bidirectional_edges"), key));
}

py::object get_neighbors(kv::Call& c) { return py::list(c.self().attr("graph").attr("neighbors")(c["qubit"])); }

constexpr const char* kNoPath = "No path between qubits {} and {}";

py::object shortest_path(kv::Call& c) {
  try {
    return nx.attr("shortest_path")(c.self().attr("graph"), c["qubit1"], c["qubit2"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(no_path)) throw;
    kv::raise_from(PyExc_ValueError, kv::sformat(kNoPath, c["qubit1"], c["qubit2"]), e);
  }
}

py::object distance(kv::Call& c) {
  try {
    return nx.attr("shortest_path_length")(c.self().attr("graph"), c["qubit1"], c["qubit2"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(no_path)) throw;
    return infinity();
  }
}

py::object is_fully_connected(kv::Call& c) {
  return py::bool_(py::cast<bool>(nx.attr("is_connected")(c.self().attr("graph"))));
}

py::object diameter(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("is_fully_connected")())) return infinity();
  return nx.attr("diameter")(self.attr("graph"));
}

py::object degree(kv::Call& c) { return c.self().attr("graph").attr("degree")(c["qubit"]); }

py::object to_dict(kv::Call& c) {
  py::object self = c.self();
  py::dict d;
  d["n_qubits"] = self.attr("n_qubits");
  d["edges"] = self.attr("edges");
  d["name"] = self.attr("name");
  return d;
}

void define_DeviceTopology(kv::Module& mod) {
  topology_cls = mod.record("DeviceTopology")
                     .doc("Qubit couplings of a device: an unordered pair (qubit1, qubit2) per coupling.")
                     .field("n_qubits", "int")
                     .field("edges", "List[Tuple[int, int]]")
                     .field("name", "Optional[str]", py::none())
                     .def("__post_init__(self)", post_init, "Builds the coupling graph and the set of ordered pairs.")
                     .def("is_connected(self, qubit1: int, qubit2: int)", is_connected,
                          "Whether the two qubits are directly coupled.")
                     .def("get_neighbors(self, qubit: int)", get_neighbors,
                          "Qubits coupled to `qubit`, in coupling order.")
                     .def("shortest_path(self, qubit1: int, qubit2: int)", shortest_path,
                          "A shortest chain of couplings from qubit1 to qubit2, both ends included.")
                     .def("distance(self, qubit1: int, qubit2: int)", distance,
                          "Number of couplings on a shortest path; inf when none joins the two.")
                     .def("is_fully_connected(self)", is_fully_connected, "Whether every qubit reaches every other.")
                     .def("diameter(self)", diameter, "Greatest distance between two qubits; inf when not connected.")
                     .def("degree(self, qubit: int)", degree, "Number of couplings that touch `qubit`.")
                     .def("to_dict(self)", to_dict, "The three fields as a dictionary.")
                     .build();
}

// ---------------------------------------------------------------- create_topology

// A caller's size as a native loop bound. Sizes past the native range are clamped:
// that changes no shape (a negative size has no couplings, a huge one more than a
// list can hold), and n_qubits and the name keep the caller's own value.
long long clamped(py::handle size) { return kv::clamped_i64(size); }

// Coupling counts are worked out in 128 bits, exact for any two clamped sizes.
using Count = __int128;

// An empty edge list for `count` couplings. More than a host list can hold fails at
// once with the host's own MemoryError, as building the list would in the end.
py::list edge_list(Count count) {
  constexpr Count kMaxListLength = PY_SSIZE_T_MAX / sizeof(PyObject*);
  if (count > kMaxListLength) {
    PyErr_NoMemory();  // the host's bare MemoryError; pybind11's would carry the C++ allocator's text
    throw py::error_already_set();
  }
  return py::list();
}

// Past edge_list's check every index below fits the native range.
void couple(py::list& edges, long long a, long long b) { edges.append(py::make_tuple(a, b)); }

py::list chain(long long n) {
  py::list e = edge_list(n > 1 ? Count(n) - 1 : 0);
  for (long long i = 0; i + 1 < n; ++i) couple(e, i, i + 1);
  return e;
}

py::list ring(long long n) {
  py::list e = edge_list(n > 0 ? n : 0);
  for (long long i = 0; i < n; ++i) couple(e, i, (i + 1) % n);
  return e;
}

py::list grid(long long rows, long long cols) {
  if (rows <= 0 || cols <= 0) return py::list();
  py::list e = edge_list(Count(rows) * (cols - 1) + Count(rows - 1) * cols);
  for (long long r = 0; r < rows; ++r)
    for (long long c = 0; c + 1 < cols; ++c) couple(e, r * cols + c, r * cols + c + 1);
  for (long long r = 0; r + 1 < rows; ++r)
    for (long long c = 0; c < cols; ++c) couple(e, r * cols + c, (r + 1) * cols + c);
  return e;
}

// Pairs along the chain taken two at a time; it comes out as the plain chain.
py::list heavy_hex(long long n) {
  py::list e = edge_list(n > 1 ? Count(n) - 1 : 0);
  for (long long i = 0; i + 1 < n; i += 2) {
    couple(e, i, i + 1);
    if (i + 2 < n) couple(e, i + 1, i + 2);
  }
  return e;
}

py::list all_to_all(long long n) {
  py::list e = edge_list(n > 1 ? Count(n) * (n - 1) / 2 : 0);
  for (long long i = 0; i < n; ++i)
    for (long long j = i + 1; j < n; ++j) couple(e, i, j);
  return e;
}

py::object make_topology(py::object n_qubits, py::object edges, py::object name) {
  return topology_cls(py::arg("n_qubits") = n_qubits, py::arg("edges") = edges, py::arg("name") = name);
}

constexpr const char* kLinearNeedsN = "linear topology requires n_qubits";
constexpr const char* kRingNeedsN = "ring topology requires n_qubits";
constexpr const char* kGridNeedsShape = "grid topology requires rows and cols";
constexpr const char* kHeavyHexNeedsN = "heavy_hex topology requires n_qubits";
constexpr const char* kAllToAllNeedsN = "all_to_all topology requires n_qubits";
constexpr const char* kCustomNeedsEdges = "custom topology requires n_qubits and edges";
constexpr const char* kUnknownType = "Unknown topology type: {}";

py::object create_topology(kv::Call& c) {
  std::string type = c.str("topology_type");
  py::object n_obj = c["n_qubits"];
  py::dict kwargs = c.kwargs();
  bool has_n = !n_obj.is_none();
  long long n = has_n ? clamped(n_obj) : 0;
  std::string ns = has_n ? kv::str(n_obj) : "";
  auto named = [&](const char* prefix) { return kv::text(prefix + ns); };
  auto needs_n = [&](const char* message) {
    if (!has_n) kv::value_error(message);
  };
  auto given = [](const py::object& v) { return v && !v.is_none(); };

  if (type == "linear") {
    needs_n(kLinearNeedsN);
    return make_topology(n_obj, chain(n), named("linear_"));
  }
  if (type == "ring") {
    needs_n(kRingNeedsN);
    return make_topology(n_obj, ring(n), named("ring_"));
  }
  if (type == "grid") {
    py::object rows = kv::get_or(kwargs, "rows"), cols = kv::get_or(kwargs, "cols");
    if (!given(rows) || !given(cols)) kv::value_error(kGridNeedsShape);
    rows = kv::to_int(rows, "rows");
    cols = kv::to_int(cols, "cols");
    // the qubit count is the host's product, whatever its size
    return make_topology(rows * cols, grid(clamped(rows), clamped(cols)),
                         kv::text("grid_" + kv::str(rows) + "x" + kv::str(cols)));
  }
  if (type == "heavy_hex") {
    needs_n(kHeavyHexNeedsN);
    return make_topology(n_obj, heavy_hex(n), named("heavy_hex_"));
  }
  if (type == "all_to_all") {
    needs_n(kAllToAllNeedsN);
    return make_topology(n_obj, all_to_all(n), named("all_to_all_"));
  }
  if (type == "custom") {
    py::object edges = kv::get_or(kwargs, "edges");
    if (!has_n || !given(edges)) kv::value_error(kCustomNeedsEdges);
    return make_topology(n_obj, edges, py::str("custom"));
  }
  kv::value_error(kv::sformat(kUnknownType, c["topology_type"]));
}

void define_create_topology(kv::Module& mod) {
  mod.def("create_topology(topology_type: str, n_qubits: int | None = None, **kwargs)", create_topology,
          "A topology of a standard shape ('linear', 'ring', 'grid', 'heavy_hex', 'all_to_all') or of the "
          "caller's edges ('custom').");
}

// ---------------------------------------------------------------- presets

using Coupling = std::pair<int, int>;

py::list listed(std::span<const Coupling> couplings) {
  py::list out;
  for (auto [a, b] : couplings) out.append(py::make_tuple(a, b));
  return out;
}

// Only the first qubits of each device are coupled; the rest stand alone.
constexpr Coupling kBrooklyn[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 6}, {6, 7}, {7, 8}, {8, 9}};
constexpr Coupling kSycamore[] = {{0, 1}, {1, 2}, {2, 3}, {0, 5}, {1, 6}, {2, 7}, {3, 8}};
constexpr Coupling kAspen[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 7}, {4, 5}, {5, 6}, {6, 7}};

void define_presets(kv::Module& mod) {
  mod.attr("IBM_BROOKLYN", make_topology(py::int_(65), listed(kBrooklyn), py::str("ibm_brooklyn")));
  mod.attr("GOOGLE_SYCAMORE", make_topology(py::int_(54), listed(kSycamore), py::str("google_sycamore")));
  mod.attr("RIGETTI_ASPEN", make_topology(py::int_(32), listed(kAspen), py::str("rigetti_aspen")));
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Device connectivity: the DeviceTopology record, create_topology for the standard shapes, and the "
          "IBM_BROOKLYN, GOOGLE_SYCAMORE and RIGETTI_ASPEN presets.");
  nx = kv::import("networkx");
  no_path = nx.attr("NetworkXNoPath");
  range_type = kv::import("builtins").attr("range");
  mod.attr("logger", mod.logger().handle());
  define_DeviceTopology(mod);
  define_create_topology(mod);
  define_presets(mod);
}
