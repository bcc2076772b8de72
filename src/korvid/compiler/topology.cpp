// Device connectivity: which physical qubits can meet in a two-qubit gate.
// The graph is networkx's own, so paths and distances (tie-breaks included)
// are exactly what networkx gives; coupling tests never touch the graph.
#include <limits>

#include "kv/kv.h"

namespace {

struct Host {
  py::object nx;
  py::object no_path;  // networkx.NetworkXNoPath
  py::object range;
  py::object topology_cls;
};
Host* host = nullptr;  // lives as long as the process; the host owns the module

constexpr const char* kNoPath = "No path between qubits {} and {}";
constexpr const char* kUnknownType = "Unknown topology type: {}";

py::object infinity() { return py::float_(std::numeric_limits<double>::infinity()); }

// `a, b = entry` with the host's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    PyErr_Clear();
    kv::type_error("cannot unpack non-iterable " + kv::type_name(entry) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      kv::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    items[i] = py::reinterpret_steal<py::object>(next);
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    kv::value_error("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

py::object post_init(kv::Call& c) {
  py::object self = c.self();
  py::object graph = host->nx.attr("Graph")();
  self.attr("graph") = graph;
  graph.attr("add_nodes_from")(host->range(self.attr("n_qubits")));
  py::object edges = self.attr("edges");
  graph.attr("add_edges_from")(edges);
  py::set both;
  for (py::handle entry : py::iter(edges)) {
    auto [a, b] = unpack_pair(entry);
    both.add(py::make_tuple(a, b));
    both.add(py::make_tuple(b, a));
  }
  self.attr("_bidirectional_edges") = both;
  return py::none();
}

py::object is_connected(kv::Call& c) {
  py::object pairs = c.self().attr("_bidirectional_edges");
  py::tuple key = py::make_tuple(c["qubit1"], c["qubit2"]);
  int found = PySequence_Contains(pairs.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return py::bool_(found != 0);
}

py::object get_neighbors(kv::Call& c) {
  py::object graph = c.self().attr("graph");
  return kv::steal(PySequence_List(graph.attr("neighbors")(c["qubit"]).ptr()));
}

py::object shortest_path(kv::Call& c) {
  py::object graph = c.self().attr("graph");
  try {
    return host->nx.attr("shortest_path")(graph, c["qubit1"], c["qubit2"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(host->no_path)) throw;
    kv::raise_from(PyExc_ValueError, kv::sformat(kNoPath, c["qubit1"], c["qubit2"]), e);
  }
}

py::object distance(kv::Call& c) {
  py::object graph = c.self().attr("graph");
  try {
    return host->nx.attr("shortest_path_length")(graph, c["qubit1"], c["qubit2"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(host->no_path)) throw;
    return infinity();
  }
}

py::object is_fully_connected(kv::Call& c) {
  return py::bool_(py::cast<bool>(host->nx.attr("is_connected")(c.self().attr("graph"))));
}

py::object diameter(kv::Call& c) {
  py::object self = c.self();
  if (!kv::truth(self.attr("is_fully_connected")()).cast<bool>()) return infinity();
  return host->nx.attr("diameter")(self.attr("graph"));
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
  host->topology_cls =
      mod.record("DeviceTopology")
          .doc("Qubit couplings of a device: an unordered pair (qubit1, qubit2) per coupling.")
          .field("n_qubits", "int")
          .field("edges", "List[Tuple[int, int]]")
          .field("name", "Optional[str]", py::none())
          .def("__post_init__(self)", post_init, "Builds the coupling graph and the set of ordered pairs.")
          .def("is_connected(self, qubit1: int, qubit2: int)", is_connected,
               "Whether the two qubits are directly coupled.")
          .def("get_neighbors(self, qubit: int)", get_neighbors, "Qubits coupled to `qubit`, in coupling order.")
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

// ---------------------------------------------------------------- factory

using Edges = std::vector<std::pair<long long, long long>>;

py::list edge_list(const Edges& edges) {
  py::list out;
  for (auto [a, b] : edges) out.append(py::make_tuple(a, b));
  return out;
}

Edges chain(long long n) {
  Edges e;
  for (long long i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
  return e;
}

Edges ring(long long n) {
  Edges e;
  for (long long i = 0; i < n; ++i) e.emplace_back(i, (i + 1) % n);
  return e;
}

Edges grid(long long rows, long long cols) {
  Edges e;
  for (long long r = 0; r < rows; ++r)
    for (long long c = 0; c + 1 < cols; ++c) e.emplace_back(r * cols + c, r * cols + c + 1);
  for (long long r = 0; r + 1 < rows; ++r)
    for (long long c = 0; c < cols; ++c) e.emplace_back(r * cols + c, (r + 1) * cols + c);
  return e;
}

// Pairs along the chain taken two at a time; it comes out as the plain chain.
Edges heavy_hex(long long n) {
  Edges e;
  for (long long i = 0; i < n - 1; i += 2) {
    e.emplace_back(i, i + 1);
    if (i + 2 < n) e.emplace_back(i + 1, i + 2);
  }
  return e;
}

Edges all_to_all(long long n) {
  Edges e;
  for (long long i = 0; i < n; ++i)
    for (long long j = i + 1; j < n; ++j) e.emplace_back(i, j);
  return e;
}

py::object make_topology(py::object n_qubits, py::object edges, py::object name) {
  return host->topology_cls(py::arg("n_qubits") = n_qubits, py::arg("edges") = edges, py::arg("name") = name);
}

py::object keyword(const py::dict& kwargs, const char* key) {
  PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
  return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

py::object create_topology(kv::Call& c) {
  std::string type = c.str("topology_type");
  py::object n_obj = c["n_qubits"];
  py::dict kwargs = c.kwargs();
  bool has_n = !n_obj.is_none();
  long long n = has_n ? kv::as_i64(n_obj) : 0;
  std::string ns = has_n ? kv::str(n_obj) : "";

  auto needs_n = [&](const char* message) {
    if (!has_n) kv::value_error(message);
  };
  if (type == "linear") {
    needs_n("linear topology requires n_qubits");
    return make_topology(n_obj, edge_list(chain(n)), py::str("linear_" + ns));
  }
  if (type == "ring") {
    needs_n("ring topology requires n_qubits");
    return make_topology(n_obj, edge_list(ring(n)), py::str("ring_" + ns));
  }
  if (type == "grid") {
    py::object rows = keyword(kwargs, "rows"), cols = keyword(kwargs, "cols");
    if (rows.is_none() || cols.is_none()) kv::value_error("grid topology requires rows and cols");
    rows = kv::to_int(rows, "rows");
    cols = kv::to_int(cols, "cols");
    long long r = kv::as_i64(rows), k = kv::as_i64(cols);
    return make_topology(py::int_(r * k), edge_list(grid(r, k)),
                         py::str("grid_" + kv::str(rows) + "x" + kv::str(cols)));
  }
  if (type == "heavy_hex") {
    needs_n("heavy_hex topology requires n_qubits");
    return make_topology(n_obj, edge_list(heavy_hex(n)), py::str("heavy_hex_" + ns));
  }
  if (type == "all_to_all") {
    needs_n("all_to_all topology requires n_qubits");
    return make_topology(n_obj, edge_list(all_to_all(n)), py::str("all_to_all_" + ns));
  }
  if (type == "custom") {
    py::object edges = keyword(kwargs, "edges");
    if (!has_n || edges.is_none()) kv::value_error("custom topology requires n_qubits and edges");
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

void define_presets(kv::Module& mod) {
  // Only the first qubits of each device are coupled; the rest stand alone.
  mod.attr("IBM_BROOKLYN", make_topology(py::int_(65),
                                         edge_list({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}),
                                         py::str("ibm_brooklyn")));
  mod.attr("GOOGLE_SYCAMORE",
           make_topology(py::int_(54), edge_list({{0, 1}, {1, 2}, {2, 3}, {0, 5}, {1, 6}, {2, 7}, {3, 8}}),
                         py::str("google_sycamore")));
  mod.attr("RIGETTI_ASPEN", make_topology(py::int_(32),
                                          edge_list({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 7}, {4, 5}, {5, 6}, {6, 7}}),
                                          py::str("rigetti_aspen")));
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  host = new Host;
  host->nx = kv::import("networkx");
  host->no_path = host->nx.attr("NetworkXNoPath");
  host->range = kv::import("builtins").attr("range");
  mod.attr("logger", kv::Logger("korvid.compiler.topology").handle());
  define_DeviceTopology(mod);
  define_create_topology(mod);
  define_presets(mod);
}
