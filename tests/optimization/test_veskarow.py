import collections

import pytest

from korvid.core import GateType
from korvid.optimization.veskarow import (OptimizationTemplate, TemplateOptimizer, apply_peephole_optimization,
                                          create_optimization_template, match_and_replace_templates,
                                          optimize_rotation_sequences, standard_templates)
from optimization.pass_circuits import build, layout, random_circuit, same_unitary


def test_standard_templates():
    names = [t.name for t in standard_templates()]
    assert names == ["hadamard_cancel", "GateType.X_cancel", "GateType.Y_cancel", "GateType.Z_cancel", "s_to_z",
                     "t4_to_z", "xzx_simplify", "hxh_to_z", "hzh_to_x"]
    x = standard_templates()[1]
    assert x == OptimizationTemplate("GateType.X_cancel", [GateType.X, GateType.X], [], 1,
                                     "Cancel adjacent GateType.X gates", 2)
    assert [t.savings for t in standard_templates()] == [2, 2, 2, 2, 1, 3, 2, 2, 2]
    assert standard_templates()[0] is not standard_templates()[0]


@pytest.mark.parametrize("gates, expected", [
    ([("H", [0]), ("H", [0])], []),
    ([("H", [0]), ("H", [0]), ("H", [0])], [("H", [0], None, None)]),
    ([("H", [0])] * 4, []),
    ([("T", [0])] * 8, [("Z", [0], None, None), ("Z", [0], None, None)]),
    ([("H", [0]), ("H", [0]), ("X", [0]), ("H", [0])], [("X", [0], None, None), ("H", [0], None, None)]),
    ([("X", [0]), ("H", [0]), ("H", [0]), ("X", [0])], [("X", [0], None, None), ("X", [0], None, None)]),
    ([("H", [0]), ("H", [0], None, [1])], [("H", [0], None, None), ("H", [0], [1], None)]),
    ([("S", [0], None, [1]), ("S", [0], None, [1])], [("Z", [0], [1], None)]),
])
def test_peephole_cases(gates, expected):
    assert layout(apply_peephole_optimization(build(2, *gates))) == expected


@pytest.mark.parametrize("gates", [[("H", [0]), ("H", [1])], [("H", [0]), ("X", [1]), ("H", [0])], []])
def test_nothing_matches_returns_the_input(gates):
    c = build(2, *gates)
    assert apply_peephole_optimization(c) is c
    h = build(1, ("H", [0]), ("H", [0]))
    assert match_and_replace_templates(h, []) is h


def test_custom_templates():
    cnots = create_optimization_template("cc", [GateType.CNOT, GateType.CNOT], [], "pair")
    assert (cnots.pattern_qubits, cnots.savings) == (1, 2)
    assert create_optimization_template("grow", [GateType.H], [GateType.S, GateType.S]).savings == -1
    loose = OptimizationTemplate("loose", [GateType.CNOT, GateType.CNOT], [], 2, "", 2)
    c = build(3, ("CNOT", [0, 1]), ("CNOT", [1, 2]))
    assert TemplateOptimizer(c).find_matches() == []
    opt = TemplateOptimizer(c)
    opt.templates = [loose]
    assert opt.find_matches() == [(0, loose)]
    first = create_optimization_template("a", ["H", "H"], ["Z"])
    second = create_optimization_template("b", ["H", "H"], ["X"])
    assert layout(match_and_replace_templates(build(1, ("H", [0]), ("H", [0])), [first, second])) == [("Z", [0], None, None)]


def test_templates_kept_in_any_sequence():
    opt = TemplateOptimizer(build(1, ("H", [0]), ("H", [0])))
    opt.templates = collections.deque()
    template = create_optimization_template("hh", ["H", "H"], [])
    opt.add_template(template)
    assert list(opt.templates) == [template]


def test_empty_patterns_and_targets():
    with pytest.raises(ValueError, match="must not be empty"):
        create_optimization_template("e", [], [])
    opt = TemplateOptimizer(build(1, ("H", [0])))
    with pytest.raises(ValueError, match="must not be empty"):
        opt.add_template(OptimizationTemplate("e", [], [], 1, "", 0))
    opt.templates.append(OptimizationTemplate("e", [], [], 1, "", 0))
    assert opt.find_matches() == []
    ccx = build(2)
    ccx.add_gate("CCX", [])
    ccx.add_gate("CCX", [])
    opt = TemplateOptimizer(ccx)
    opt.templates = [create_optimization_template("ccx", ["CCX", "CCX"], [])]
    assert opt.find_matches() == []


def test_steps_are_reached_through_the_object():
    class Never(TemplateOptimizer):
        def _matches_template(self, start_idx, template):
            return False

    c = build(1, ("H", [0]), ("H", [0]))
    assert Never(c).apply_templates() is c

    class Swap(TemplateOptimizer):
        def _create_replacement_gates(self, start_idx, template):
            return [g for g in self.circuit.gates[start_idx:start_idx + 1]]

    assert layout(Swap(c).apply_templates()) == [("H", [0], None, None)]
    with pytest.raises(TypeError, match="start_idx"):
        TemplateOptimizer(c)._matches_template("0", standard_templates()[0])


@pytest.mark.parametrize("gates, expected", [
    ([("RZ", [0], 0.3), ("RZ", [0], 0.2)], [("RZ", [0], None, 0.5)]),
    ([("RZ", [0], 0.5), ("RZ", [0], -0.5)], []),
    ([("RX", [0], 1e-10)], []),
    ([("RX", [0], 2e-10)], [("RX", [0], None, 2e-10)]),
    ([("RZ", [0], 0.3), ("H", [1]), ("RZ", [0], 0.2)], [("RZ", [0], None, 0.3), ("H", [1], None, None), ("RZ", [0], None, 0.2)]),
    ([("RZ", [0], 0.3), ("RX", [0], 0), ("RZ", [0], 0.2)], [("RZ", [0], None, 0.3), ("RZ", [0], None, 0.2)]),
    ([("RY", [0], 0.3, [1]), ("RY", [0], 0.2, [1])], [("RY", [0], [1], 0.5)]),
    ([("RY", [0], 0.3, [1]), ("RY", [0], 0.2)], [("RY", [0], [1], 0.3), ("RY", [0], None, 0.2)]),
    ([("RZ", [0], float("nan"))], []),
])
def test_rotation_merging(gates, expected):
    c = build(2, *gates)
    before = layout(c)
    assert layout(optimize_rotation_sequences(c)) == expected
    assert layout(c) == before


def test_rotation_merging_errors():
    c = build(1)
    c.add_gate("RX", [0])
    with pytest.raises(AttributeError):
        optimize_rotation_sequences(c)
    s = build(1)
    s.add_gate("RZ", [0], parameters={"angle": "theta"})
    with pytest.raises(TypeError):
        optimize_rotation_sequences(s)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("rewrite", [apply_peephole_optimization, optimize_rotation_sequences])
def test_rewrites_keep_the_unitary(seed, rewrite):
    c = random_circuit(seed, kinds=["H", "X", "Y", "Z", "S", "T", "RZ", "RX", "CNOT", "CZ", "SWAP"], controls=0.2)
    before = layout(c)
    out = rewrite(c)
    assert layout(c) == before
    assert same_unitary(c, out)
    # every controlled gate written comes from a source gate with those controls on those targets
    sources = {(t[0], tuple(t[1]), tuple(t[2])) for t in before if t[2]}
    assert {(t[0], tuple(t[1]), tuple(t[2])) for t in layout(out) if t[2]} <= sources | {
        (k, t, c) for (_, t, c) in sources for k in ("Z", "X")}
