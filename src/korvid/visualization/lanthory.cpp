// korvid.visualization.lanthory: read-only views of a circuit. A text drawing
// with box-drawing characters, one line per qubit and one column per gate;
// diagram data with greedy gate layers; and the text of a LaTeX quantikz
// environment.
#include <string>
#include <vector>

#include "kv/kv.h"
#include "kv/text_builder.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

kv::Kept gate_type;        // GateType
kv::Kept cnot;             // GateType.CNOT
kv::Kept config_cls;       // VisualizationConfig
kv::Kept visualizer_cls;   // CircuitVisualizer
kv::Kept own_create_lines, own_add_gate;  // the class's own steps, as stored on it

kv::Name s_gate_type{"gate_type"};
kv::Name s_targets{"targets"};
kv::Name s_name{"name"};
kv::Name s_get{"get"};
kv::Name s_config{"config"};
kv::Name s_gate_symbols{"gate_symbols"};

constexpr std::u32string_view kStart = U"────";
constexpr std::u32string_view kControl = U"─●─";
constexpr std::u32string_view kBetween = U"─│─";
constexpr std::u32string_view kTarget = U"─⊕─";
constexpr std::u32string_view kIdle = U"───";
constexpr char32_t kWire = U'─';

// straight from code points: pybind11 makes text from UTF-8 only
py::str host_text(std::u32string_view s) {
  return py::reinterpret_steal<py::str>(
      kv::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()))));
}

// ---------------------------------------------------------------- VisualizationConfig

constexpr std::pair<const char*, const char*> kDefaultSymbols[] = {
    {"H", "H"},      {"X", "X"},     {"Y", "Y"},     {"Z", "Z"},     {"S", "S"},     {"T", "T"},
    {"CNOT", "⊕"},   {"CZ", "●"},    {"SWAP", "×"},  {"RX", "Rx"},   {"RY", "Ry"},   {"RZ", "Rz"},
};

void config_post_init(kv::Call& c) {
  py::object self = c.self();
  if (!self.attr("gate_symbols").is_none()) return;
  py::dict symbols;
  for (auto [kind, symbol] : kDefaultSymbols) symbols[gate_type.attr(kind)] = py::str(symbol);
  self.attr("gate_symbols") = symbols;
}

void define_VisualizationConfig(kv::Module& mod) {
  config_cls = mod.record("VisualizationConfig")
                   .doc("Settings of the circuit drawings: `gate_symbols` maps gate kinds to the text drawn for "
                        "them (the default table when None); `width`, `show_measurements` and `show_barriers` "
                        "are carried but not read.")
                   .field("width", "int", py::int_(80))
                   .field("show_measurements", "bool", py::bool_(true))
                   .field("show_barriers", "bool", py::bool_(true))
                   .field("gate_symbols", "Optional[Dict[GateType, str]]", py::none())
                   .def("__post_init__(self)", config_post_init)
                   .build();
}

// ---------------------------------------------------------------- symbols and indices

// The text drawn for a gate: the table's get(kind, kind.name), as text.
py::str symbol_of(py::handle symbols, py::handle gate) {
  py::object kind = py::getattr(gate, s_gate_type);
  py::object name = py::getattr(kind, s_name);
  py::object symbol;
  if (PyDict_CheckExact(symbols.ptr())) {  // an exact dict is read in place; any other table answers its own get
    symbol = kv::get_or(symbols, kind);
    if (!symbol) symbol = name;
  } else {
    symbol = kv::call_method(symbols, s_get, kind, name);
  }
  return py::str(symbol);
}

py::object symbols_of(py::handle self) { return py::getattr(py::getattr(self, s_config), s_gate_symbols); }

// A bound of range(), as the host takes one: an integer (or anything with __index__).
long long range_bound(py::handle n) {
  return kv::as_i64(kv::index(n));
}

// A qubit number used as a list index, as the host takes one.
long long index_value(py::handle q) { return kv::list_index(q); }

// ---------------------------------------------------------------- wires

// The caller's list of wire texts, each entry replaced by itself followed by a piece.
class HostWires {
 public:
  explicit HostWires(py::handle lines) : lines_(lines) {}
  void append(long long i, const py::str& piece) {
    py::object index = py::int_(i);
    py::object current = py::object(lines_[index]);
    py::object grown = current + piece;
    lines_[index] = grown;
  }
  void append(long long i, std::u32string_view piece) { append(i, host_text(piece)); }
  void append_wire(long long i, Py_ssize_t count) {
    append(i, host_text(std::u32string(static_cast<std::size_t>(count), kWire)));
  }

 private:
  py::handle lines_;
};

// Wire texts kept natively while a whole circuit is drawn; indexed as the host
// indexes a list, so the drawing is the one the host list would give.
class NativeWires {
 public:
  explicit NativeWires(long long n) : wires_(static_cast<std::size_t>(std::max(n, 0LL))) {
    for (kv::TextBuilder& w : wires_) w.put(kStart);
  }
  void append(long long i, const py::str& piece) { at(i).put(piece); }
  void append(long long i, std::u32string_view piece) { at(i).put(piece); }
  void append_wire(long long i, Py_ssize_t count) { at(i).repeat(kWire, static_cast<std::size_t>(count)); }
  std::vector<kv::TextBuilder>& wires() { return wires_; }

 private:
  kv::TextBuilder& at(long long i) {
    const long long size = static_cast<long long>(wires_.size());
    if (i < 0) i += size;
    if (i < 0 || i >= size) kv::index_error("list index out of range");
    return wires_[static_cast<std::size_t>(i)];
  }
  std::vector<kv::TextBuilder> wires_;
};

// One gate's pieces on every wire: its own column.
template <class Wires>
void add_gate(Wires& lines, py::handle gate, long long n_qubits, py::handle symbols) {
  const py::str symbol = symbol_of(symbols, gate);
  py::object kind = py::getattr(gate, s_gate_type);
  py::object targets = py::getattr(gate, s_targets);
  if (kind.ptr() == cnot.ptr() || kv::equal(kind, cnot)) {
    py::object first = targets[py::int_(0)], second = targets[py::int_(1)];
    const long long control = index_value(first), target = index_value(second);
    lines.append(control, kControl);
    const long long start = std::min(control, target), end = std::max(control, target);
    for (long long i = start + 1; i < end; ++i) lines.append(i, kBetween);
    lines.append(target, kTarget);
    for (long long i = 0; i < n_qubits; ++i)
      if (i < start || i > end) lines.append(i, kIdle);
    return;
  }
  const py::str mark = host_text(std::u32string_view(&kWire, 1)) + symbol + host_text(std::u32string_view(&kWire, 1));
  const Py_ssize_t width = PyUnicode_GET_LENGTH(mark.ptr());
  if (py::len(targets) == 1) {
    const long long target = index_value(targets[py::int_(0)]);
    lines.append(target, mark);
    for (long long i = 0; i < n_qubits; ++i)
      if (i != target) lines.append_wire(i, width);
    return;
  }
  for (long long i = 0; i < n_qubits; ++i) {
    if (kv::contains(targets, py::int_(i))) lines.append(i, mark);
    else lines.append(i, kIdle);
  }
}

// ---------------------------------------------------------------- CircuitVisualizer

void visualizer_init(kv::Call& c) {
  py::object config = c["config"];
  c.self().attr("config") = kv::is_true(config) ? config : config_cls();
}

// ["────"] * n_qubits
py::object create_qubit_lines(kv::Call& c) {
  py::list start;
  start.append(host_text(kStart));
  return start * c["n_qubits"];
}

void add_gate_to_lines(kv::Call& c) {
  HostWires lines(c["lines"]);
  add_gate(lines, c["gate"], range_bound(c["n_qubits"]), symbols_of(c.self()));
}

// Whether the object's step `name` is the class's own one (not replaced by a derived class or the instance).
bool is_own_step(py::handle self, const char* name, py::handle own) {
  py::object bound = self.attr(name);
  py::object fn = kv::maybe_attr(bound, "__func__");
  return fn && fn.ptr() == own.ptr() && kv::maybe_attr(bound, "__self__").ptr() == self.ptr();
}

py::object visualize(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object n_object = circuit.attr("n_qubits");
  py::object gates = circuit.attr("gates");
  kv::TextBuilder out;
  auto put_label = [&](long long i) {
    if (i) out.put(U'\n');
    out.put(U'q');
    out.put_int(i);
    out.put(U": ");
  };
  if (is_own_step(self, "_create_qubit_lines", own_create_lines) && is_own_step(self, "_add_gate_to_lines", own_add_gate)) {
    // the class's own steps: the same drawing in native buffers, one per wire
    const long long n = range_bound(n_object);
    NativeWires lines(n);
    for (py::handle gate : gates) add_gate(lines, gate, n, symbols_of(self));
    long long i = 0;
    for (kv::TextBuilder& wire : lines.wires()) {
      put_label(i++);
      out.put(wire.view());
    }
  } else {
    py::object lines = self.attr("_create_qubit_lines")(n_object);
    py::object add = self.attr("_add_gate_to_lines");
    for (py::handle gate : gates) add(lines, gate, n_object);
    long long i = 0;
    for (py::handle line : lines) {
      put_label(i++);
      out.put(line);
    }
  }
  return out.text();
}

py::dict layer_entry(py::handle gate) {
  py::dict entry;
  entry["gate_type"] = gate.attr("gate_type").attr("name");
  entry["targets"] = gate.attr("targets");
  entry["parameters"] = gate.attr("parameters");
  return entry;
}

// Greedy layers in gate order: a layer closes at the first gate sharing a target with it.
py::object compute_circuit_layers(kv::Call& c) {
  py::list layers, current;
  py::set used;
  for (py::handle gate : c["circuit"].attr("gates")) {
    py::set qubits(gate.attr("targets"));
    if (!kv::is_true(used.attr("isdisjoint")(qubits))) {
      if (py::len(current) > 0) layers.append(current);
      current = py::list();
      used = py::set();
    }
    current.append(layer_entry(gate));
    used.attr("update")(qubits);
  }
  if (py::len(current) > 0) layers.append(current);
  return layers;
}

py::object circuit_diagram(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object layers = self.attr("_compute_circuit_layers")(circuit);
  py::dict out;
  out["n_qubits"] = circuit.attr("n_qubits");
  out["n_gates"] = py::int_(py::len(circuit.attr("gates")));
  out["depth"] = circuit.attr("depth");
  out["layers"] = layers;
  out["ascii"] = self.attr("visualize")(circuit);
  return out;
}

py::dict summary(py::handle self, py::handle circuit) {
  py::dict d;
  d["ascii"] = self.attr("visualize")(circuit);
  d["n_gates"] = py::int_(py::len(circuit.attr("gates")));
  d["depth"] = circuit.attr("depth");
  return d;
}

py::object compare_circuits(kv::Call& c) {
  py::object self = c.self(), circuit1 = c["circuit1"], circuit2 = c["circuit2"];
  py::dict first = summary(self, circuit1), second = summary(self, circuit2);
  py::dict differences;
  differences["gate_diff"] = second["n_gates"] - first["n_gates"];
  differences["depth_diff"] = second["depth"] - first["depth"];
  py::dict out;
  out["circuit1"] = first;
  out["circuit2"] = second;
  out["differences"] = differences;
  return out;
}

// Every row one entry per gate: the boxed symbol where the row is among the gate's
// targets, else a plain wire. A symbol is looked up when first drawn.
py::object export_latex(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  const long long n = range_bound(circuit.attr("n_qubits"));
  py::tuple gates(circuit.attr("gates"));
  std::vector<py::object> symbols_drawn(gates.size());
  py::object symbols;
  kv::TextBuilder out;
  out.put(U"\\begin{quantikz}");
  for (long long i = 0; i < n; ++i) {
    out.put(U"\n\\ket{0} & ");
    py::int_ row(i);
    for (std::size_t g = 0; g < gates.size(); ++g) {
      if (g) out.put(U" & ");
      if (!kv::contains(gates[g].attr("targets"), row)) {
        out.put(U"\\qw");
        continue;
      }
      if (!symbols_drawn[g]) {
        if (!symbols) symbols = symbols_of(self);
        symbols_drawn[g] = symbol_of(symbols, gates[g]);
      }
      out.put(U"\\gate{");
      out.put(symbols_drawn[g]);
      out.put(U'}');
    }
    out.put(U" \\\\");
  }
  out.put(U"\n\\end{quantikz}");
  return out.text();
}

void define_CircuitVisualizer(kv::Module& mod) {
  visualizer_cls =
      mod.class_("CircuitVisualizer")
          .doc("Text drawings, diagram data, comparisons and LaTeX (quantikz) of circuits. Gate parameters are "
               "not drawn; the LaTeX export boxes each gate's symbol on every row it targets, a CNOT's control "
               "row included, and inserts symbols unescaped (they are the configuration's own text). The number "
               "of greedy layers can differ from the circuit's depth.")
          .def("__init__(self, config=None)", visualizer_init)
          .def("visualize(self, circuit)", visualize)
          .def("_create_qubit_lines(self, n_qubits)", create_qubit_lines)
          .def("_add_gate_to_lines(self, lines, gate, n_qubits)", add_gate_to_lines)
          .def("get_circuit_diagram(self, circuit)", circuit_diagram)
          .def("_compute_circuit_layers(self, circuit)", compute_circuit_layers)
          .def("compare_circuits(self, circuit1, circuit2)", compare_circuits)
          .def("export_latex(self, circuit)", export_latex)
          .build();
  py::object ns = visualizer_cls.attr("__dict__");
  own_create_lines = ns[py::str("_create_qubit_lines")];
  own_add_gate = ns[py::str("_add_gate_to_lines")];
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Circuit drawings: text with box-drawing characters, diagram data with gate layers, comparisons "
          "and LaTeX quantikz export.");
  gate_type = kv::import_from("korvid.core", "GateType");
  cnot = gate_type.attr("CNOT");
  mod.attr("UnifiedCircuit", kv::import_from("korvid.core", "UnifiedCircuit"));
  mod.attr("GateType", gate_type);
  define_VisualizationConfig(mod);
  define_CircuitVisualizer(mod);
  mod.def("visualize_circuit(circuit, config=None)", [](kv::Call& c) -> py::object {
    return visualizer_cls(c["config"]).attr("visualize")(c["circuit"]);
  });
}
