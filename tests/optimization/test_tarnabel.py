import pytest

from korvid.core import Gate, GateType
from korvid.optimization.tarnabel import (FusionOpportunity, GateFuser, fuse_rotation_gates, fuse_single_qubit_gates,
                                          identify_fusion_opportunities)
from optimization.pass_circuits import build, layout, random_circuit, same_unitary

RX, H = GateType.RX, GateType.H


@pytest.mark.parametrize("gates, expected", [
    ([("H", [0]), ("H", [0])], [(0, 1, [H, H], [0], "Cancel inverse gates", 2)]),
    ([("H", [0]), ("X", [0])], [(0, 1, [H, GateType.X], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("CNOT", [0, 1]), ("CNOT", [1, 0])], []),
    ([("X", [0])] * 3, [(0, 1, [GateType.X] * 2, [0], "Cancel inverse gates", 2)]),
    ([("H", [0]), ("X", [1]), ("H", [0])], [(0, 2, [H, H], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("RX", [0], 0.5), ("RX", [0], 0.25), ("RX", [0], 0.25)], [(0, 2, [RX] * 3, [0], "Combine 3 GateType.RX rotations", 2)]),
    ([("RX", [0], 0.1), ("CNOT", [0, 1]), ("RX", [0], 0.2)], []),
    ([("H", [0]), ("CNOT", [1, 2], None, [0]), ("H", [0])], []),
    ([("H", [0]), ("H", [0], None, [1])], []),
    ([("RX", [0], 0.1, [2]), ("X", [2]), ("RX", [0], 0.2, [2])], []),
])
def test_opportunities(gates, expected):
    found = identify_fusion_opportunities(build(3, *gates))
    assert [(o.start_idx, o.end_idx, o.gate_types, o.qubits, o.description, o.savings) for o in found] == expected


@pytest.mark.parametrize("gates, expected", [
    ([("H", [0]), ("H", [0])], []),
    ([("RX", [0], 0.5), ("RX", [0], 0.25), ("RX", [0], 0.25)], [("RX", [0], None, 1.0)]),
    ([("RX", [0], 0.5), ("RX", [0], -0.5)], [("RX", [0], None, 0.0)]),
    # runs that do not fuse into one gate keep their gates
    ([("H", [0]), ("X", [0])], [("H", [0], None, None), ("X", [0], None, None)]),
    ([("RX", [0], 0.3), ("RY", [0], 0.2)], [("RX", [0], None, 0.3), ("RY", [0], None, 0.2)]),
    # a passed-over gate stays where it was
    ([("RZ", [0], 0.1), ("H", [1]), ("RZ", [0], 0.2)], [("RZ", [0], None, 0.1 + 0.2), ("H", [1], None, None)]),
    ([("RZ", [0], 0.1, [1]), ("RZ", [0], 0.2, [1])], [("RZ", [0], [1], 0.1 + 0.2)]),
])
def test_apply_fusions(gates, expected):
    c = build(2, *gates)
    before = layout(c)
    assert layout(GateFuser(c).apply_fusions()) == expected
    assert layout(c) == before


def test_returns_the_input_when_nothing_applies():
    for gates in ([], [("RX", [0], 0.1), ("CNOT", [0, 1]), ("RX", [0], 0.2)]):
        c = build(2, *gates)
        assert GateFuser(c).apply_fusions() is c
        assert fuse_single_qubit_gates(c) is c and fuse_rotation_gates(c) is c


def test_kind_filters():
    c = build(2, ("H", [0]), ("H", [0]), ("RZ", [1], 0.1), ("RZ", [1], 0.2))
    assert layout(fuse_rotation_gates(c)) == [("H", [0], None, None), ("H", [0], None, None), ("RZ", [1], None, 0.1 + 0.2)]
    assert fuse_single_qubit_gates(c) is c


def test_fused_gate_and_caller_opportunities():
    c = build(2, ("RX", [0], 0.5), ("RX", [0], 0.25), ("H", [0]), ("X", [0]))
    fuser = GateFuser(c)
    rot, run = fuser.find_fusion_opportunities()
    assert fuser._create_fused_gate(rot) == Gate(gate_type=RX, targets=[0], parameters={"angle": 0.75})
    assert fuser._create_fused_gate(run) is None
    # a wrong claim changes nothing; a later opportunity over gates already fused is left out
    lie = FusionOpportunity(2, 3, [H, GateType.X], [0], "Cancel inverse gates", 2)
    inner = FusionOpportunity(1, 1, [RX], [0], "Combine 1 GateType.RX rotations", 0)
    out = fuser.apply_fusions([rot, lie, inner])
    assert layout(out) == [("RX", [0], None, 0.75), ("H", [0], None, None), ("X", [0], None, None)]
    with pytest.raises(IndexError):
        fuser._create_fused_gate(FusionOpportunity(0, 9, [RX], [0], "Combine 9 GateType.RX rotations", 8))
    with pytest.raises(TypeError, match="opportunities"):
        fuser.apply_fusions((rot,))
    assert fuser._find_inverse_pair(3.7) is None and fuser._find_rotation_sequence(0.0).end_idx == 1


def test_symbolic_angles_fail_and_leave_the_input():
    c = build(1)
    c.add_gate("RZ", [0], parameters={"angle": "t"})
    c.add_gate("RZ", [0], parameters={"angle": 0.5})
    with pytest.raises(TypeError):
        fuse_rotation_gates(c)
    assert len(c.gates) == 2


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("rewrite", [lambda c: GateFuser(c).apply_fusions(), fuse_single_qubit_gates, fuse_rotation_gates])
def test_fusions_keep_the_unitary(seed, rewrite):
    c = random_circuit(seed, controls=0.2)
    out = rewrite(c)
    assert same_unitary(c, out)
