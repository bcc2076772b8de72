from types import SimpleNamespace

import pytest

from korvid.core import GateType, UnifiedCircuit
from korvid.visualization.lanthory import CircuitVisualizer, VisualizationConfig, visualize_circuit
from support.dense_unitaries import random_circuit
from support.helpers import circuit

BELL = [("H", [0]), ("CNOT", [0, 1])]
WORKED = [("CNOT", [2, 0]), ("RX", [1], {"angle": 0.3}), ("CZ", [0, 2])]


def fake_gate(kind, targets, parameters=None):
    return SimpleNamespace(gate_type=GateType[kind], targets=targets, parameters=parameters, controls=None)


def fake_circuit(n, *gates):
    return SimpleNamespace(n_qubits=n, gates=list(gates), depth=len(gates))


class ThroughTheList(CircuitVisualizer):
    """Draws through the host list of wire texts (the replaced step only delegates)."""

    def _add_gate_to_lines(self, lines, gate, n_qubits):
        super()._add_gate_to_lines(lines, gate, n_qubits)


def test_worked_drawings_and_latex():
    assert visualize_circuit(circuit(2, *BELL)) == "q0: ─────H──●─\nq1: ────────⊕─"
    assert CircuitVisualizer().export_latex(circuit(2, *BELL)) == (
        "\\begin{quantikz}\n\\ket{0} & \\gate{H} & \\gate{⊕} \\\\\n\\ket{0} & \\qw & \\gate{⊕} \\\\\n\\end{quantikz}")
    assert visualize_circuit(circuit(3, *WORKED)) == (
        "q0: ─────⊕──────●─\n"
        "q1: ─────│──Rx────\n"
        "q2: ─────●──────●─")


@pytest.mark.parametrize("n, gates, lines", [
    (2, [], ["q0: ────", "q1: ────"]),
    (3, [fake_gate("CNOT", [1, 1])], ["q0: ───────", "q1: ─────●──⊕─", "q2: ───────"]),
    (2, [fake_gate("RX", [0], {"angle": 1.0})], ["q0: ─────Rx─", "q1: ────────"]),
    (2, [fake_gate("H", [])], ["q0: ───────", "q1: ───────"]),
    (4, [fake_gate("MS", [1, 3])], ["q0: ───────", "q1: ─────MS─", "q2: ───────", "q3: ─────MS─"]),
    (3, [fake_gate("CCX", [0, 1, 7])], ["q0: ─────CCX─", "q1: ─────CCX─", "q2: ───────"]),
])
def test_drawing_edge_cases(n, gates, lines):
    c = fake_circuit(n, *gates)
    assert CircuitVisualizer().visualize(c).split("\n") == lines
    assert ThroughTheList().visualize(c).split("\n") == lines


def test_zero_qubits_and_wide_labels():
    assert CircuitVisualizer().visualize(fake_circuit(0)) == ""
    assert CircuitVisualizer().export_latex(fake_circuit(0)) == "\\begin{quantikz}\n\\end{quantikz}"
    lines = visualize_circuit(circuit(12, ("X", [11]))).split("\n")
    assert lines[9] == "q9: ───────" and lines[10] == "q10: ───────" and lines[11] == "q11: ─────X─"
    latex = CircuitVisualizer().export_latex(UnifiedCircuit(2)).split("\n")
    assert latex[1] == "\\ket{0} &  \\\\"


def test_wide_circuits_draw_the_same_through_the_host_list():
    c = random_circuit(20, 400, 3)
    fast, slow = CircuitVisualizer().visualize(c), ThroughTheList().visualize(c)
    assert fast == slow
    # one column per gate: single-character symbols keep every wire the same length in code points
    plain = random_circuit(20, 300, 4, kinds=("H", "X", "Y", "Z", "S", "T", "CNOT", "CZ", "SWAP"))
    wires = [line.split(": ", 1)[1] for line in visualize_circuit(plain).split("\n")]
    assert {len(w) for w in wires} == {4 + 3 * 300}


def test_symbol_table_defaults_and_replacements():
    default = VisualizationConfig()
    assert list(default.gate_symbols) == [GateType[k] for k in
                                          ("H", "X", "Y", "Z", "S", "T", "CNOT", "CZ", "SWAP", "RX", "RY", "RZ")]
    assert [default.gate_symbols[GateType[k]] for k in ("CNOT", "CZ", "SWAP", "RX")] == ["⊕", "●", "×", "Rx"]
    assert (default.width, default.show_measurements, default.show_barriers) == (80, True, True)
    bare = CircuitVisualizer(VisualizationConfig(gate_symbols={}))
    c = circuit(2, ("H", [0]), ("RX", [1], {"angle": 0.1}), ("CNOT", [0, 1]))
    assert bare.visualize(c) == "q0: ─────H──────●─\nq1: ────────RX──⊕─"
    assert bare.export_latex(c).split("\n")[1] == "\\ket{0} & \\gate{H} & \\qw & \\gate{CNOT} \\\\"
    odd = CircuitVisualizer(VisualizationConfig(gate_symbols={GateType.X: 7, GateType.H: "<b>"}))
    assert odd.visualize(circuit(1, ("X", [0]), ("H", [0]))) == "q0: ─────7──<b>─"
    assert odd.export_latex(circuit(1, ("H", [0]))).split("\n")[1] == "\\ket{0} & \\gate{<b>} \\\\"


def test_config_is_held_by_reference():
    config = VisualizationConfig()
    a, b = CircuitVisualizer(config), CircuitVisualizer(config)
    config.gate_symbols[GateType.X] = "NOT"
    assert a.config is config and b.visualize(circuit(1, ("X", [0]))) == "q0: ─────NOT─"
    assert isinstance(CircuitVisualizer(None).config, VisualizationConfig)
    assert CircuitVisualizer(0).config == VisualizationConfig()
    config.gate_symbols = None
    assert a.visualize(UnifiedCircuit(1)) == "q0: ────"
    with pytest.raises(AttributeError):
        a.visualize(circuit(1, ("X", [0])))
    with pytest.raises(AttributeError):
        a.export_latex(circuit(1, ("X", [0])))


@pytest.mark.parametrize("gate, error, message", [
    (fake_gate("CNOT", [0]), IndexError, None),
    (fake_gate("CNOT", [0, 5]), IndexError, None),
    (fake_gate("X", [3]), IndexError, None),
    (fake_gate("X", [0.0]), TypeError, "^list indices must be integers or slices, not float$"),
])
def test_gates_off_the_wires_fail_as_list_indexing_does(gate, error, message):
    for visualizer in (CircuitVisualizer(), ThroughTheList()):
        with pytest.raises(error, match=message):
            visualizer.visualize(fake_circuit(2, gate))


@pytest.mark.parametrize("gates, layers", [
    ([("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("X", [2]), ("H", [0])], [["H", "H"], ["CNOT", "X"], ["H"]]),
    ([("H", [0])] * 3 + [("H", [1])] * 3, [["H"], ["H"], ["H", "H"], ["H"], ["H"]]),
])
def test_layers_and_diagram(gates, layers):
    c = circuit(3, *gates)
    got = CircuitVisualizer()._compute_circuit_layers(c)
    assert [[e["gate_type"] for e in layer] for layer in got] == layers
    assert got[0][0] == {"gate_type": "H", "targets": [0], "parameters": None}
    diagram = CircuitVisualizer().get_circuit_diagram(c)
    assert list(diagram) == ["n_qubits", "n_gates", "depth", "layers", "ascii"]
    assert (diagram["n_gates"], diagram["layers"], diagram["ascii"]) == (len(gates), got, visualize_circuit(c))
    assert CircuitVisualizer()._compute_circuit_layers(UnifiedCircuit(2)) == []
    assert CircuitVisualizer().get_circuit_diagram(fake_circuit(1, fake_gate("H", []), fake_gate("X", [])))["layers"][0][1]["gate_type"] == "X"


def test_layer_count_differs_from_depth():
    c = circuit(2, *([("H", [0])] * 3 + [("H", [1])] * 3))
    diagram = CircuitVisualizer().get_circuit_diagram(c)
    assert diagram["depth"] == 3 and len(diagram["layers"]) == 5


def test_compare_circuits():
    a, b = circuit(2, *BELL), circuit(2, *BELL, ("X", [1]), ("X", [1]))
    same = CircuitVisualizer().compare_circuits(a, a)
    assert same["differences"] == {"gate_diff": 0, "depth_diff": 0}
    assert same["circuit1"] == same["circuit2"] == {"ascii": visualize_circuit(a), "n_gates": 2, "depth": 2}
    assert CircuitVisualizer().compare_circuits(a, b)["differences"] == {"gate_diff": 2, "depth_diff": 2}
    assert CircuitVisualizer().compare_circuits(b, UnifiedCircuit(5))["differences"] == {"gate_diff": -4, "depth_diff": -4}


def test_steps_are_reached_through_the_object():
    class Shouting(CircuitVisualizer):
        def _create_qubit_lines(self, n_qubits):
            return [">>"] * n_qubits

        def _compute_circuit_layers(self, circuit):
            return "layers"

    shouting = Shouting()
    assert shouting.visualize(circuit(1, ("X", [0]))) == "q0: >>─X─"
    assert shouting.get_circuit_diagram(circuit(1))["layers"] == "layers"

    class Summary(CircuitVisualizer):
        def visualize(self, circuit):
            return f"{circuit.n_qubits} wires"

    assert Summary().compare_circuits(UnifiedCircuit(1), UnifiedCircuit(2))["circuit2"]["ascii"] == "2 wires"
    assert Summary().get_circuit_diagram(UnifiedCircuit(3))["ascii"] == "3 wires"
    v = CircuitVisualizer()
    v._add_gate_to_lines = lambda lines, gate, n: lines.__setitem__(0, lines[0] + "!")
    assert v.visualize(circuit(1, ("X", [0]))) == "q0: ────!"


def test_add_gate_to_lines_extends_the_callers_list():
    lines = CircuitVisualizer()._create_qubit_lines(3)
    assert lines == ["────"] * 3 and CircuitVisualizer()._create_qubit_lines(-2) == []
    CircuitVisualizer()._add_gate_to_lines(lines, circuit(3, ("CNOT", [0, 2])).gates[0], 3)
    assert lines == ["─────●─", "─────│─", "─────⊕─"]
