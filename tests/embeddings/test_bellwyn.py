import math

import numpy as np
import pytest

from korvid.embeddings import ZZFeatureMap
from korvid.embeddings.bellwyn import IQPFeatureMap, PauliFeatureMap
from support.meddlers import Meddler

PI = math.pi


def gate_list(circuit):
    """(kind, targets, angle or None) for every gate."""
    return [(g.gate_type.value, g.targets, g.parameters["angle"] if g.parameters else None) for g in circuit.gates]


def test_worked_examples():
    a, b, c = 0.3, -1.1, 2.5
    assert gate_list(ZZFeatureMap(2).encode([a, b])) == [
        ("H", [0], None), ("H", [1], None), ("RZ", [0], 2 * a), ("RZ", [1], 2 * b),
        ("CNOT", [0, 1], None), ("RZ", [1], 2 * ((PI - a) * (PI - b))), ("CNOT", [0, 1], None),
        ("RZ", [0], 2 * a), ("RZ", [1], 2 * b)]
    layer = [("RZ", [0], 2 * a), ("RZ", [1], 2 * b), ("RZ", [2], 2 * c),
             ("CNOT", [0, 1], None), ("RZ", [1], 2 * (a * b)), ("CNOT", [0, 1], None),
             ("CNOT", [1, 2], None), ("RZ", [2], 2 * (b * c)), ("CNOT", [1, 2], None)]
    assert gate_list(PauliFeatureMap(3).encode(np.array([a, b, c]))) == [("H", [q], None) for q in range(3)] + layer * 2
    assert gate_list(IQPFeatureMap(2, reps=1).encode([a, b])) == [
        ("H", [0], None), ("H", [1], None), ("RZ", [0], 2 * a), ("RZ", [1], 2 * b),
        ("H", [1], None), ("CNOT", [0, 1], None), ("RZ", [1], 2 * (a * b)), ("CNOT", [0, 1], None), ("H", [1], None),
        ("H", [0], None), ("H", [1], None)]


def zz_count(n, reps, pairs):
    if reps <= 0:
        return n
    return n + reps * n + 3 * pairs * (reps - 1 if reps >= 2 else 1)


def pauli_count(n, paulis, reps, pairs):
    per = sum(n if p in ("X", "Y", "Z") else 3 * pairs if p == "ZZ" else 0 for p in paulis)
    return n + max(reps, 0) * per


@pytest.mark.parametrize("fmap, n, expected", [
    (ZZFeatureMap(4), 4, zz_count(4, 2, 6)),
    (ZZFeatureMap(4, reps=1, entanglement="linear"), 4, zz_count(4, 1, 3)),
    (ZZFeatureMap(5, reps=3, entanglement="circular"), 5, zz_count(5, 3, 5)),
    (ZZFeatureMap(2, reps=4, entanglement="circular"), 2, zz_count(2, 4, 1)),
    (ZZFeatureMap(1, reps=3, entanglement="circular"), 1, zz_count(1, 3, 0)),
    (ZZFeatureMap(3, reps=0, entanglement="ring"), 3, 3),
    (ZZFeatureMap(3, reps=-2), 3, 3),
    (PauliFeatureMap(4, paulis=["X", "Y", "ZZ", "XX", "z", ""], reps=3, entanglement="full"), 4,
     pauli_count(4, ["X", "Y", "ZZ"], 3, 6)),
    (PauliFeatureMap(3, paulis=["Z", "Z"]), 3, pauli_count(3, ["Z", "Z"], 2, 2)),
    (PauliFeatureMap(3, paulis=["ZZ"], entanglement="circular"), 3, 3),
    (PauliFeatureMap(3, paulis=[]), 3, 3),
    (PauliFeatureMap(3, reps=0), 3, 3),
    (IQPFeatureMap(4, reps=3), 4, 8 + 3 * (4 + 5 * 6)),
    (IQPFeatureMap(1, reps=2), 1, 2 + 2),
    (IQPFeatureMap(3, reps=0), 3, 6),
])
def test_gate_counts(fmap, n, expected):
    circuit = fmap.encode(np.linspace(0.1, 0.9, n))
    assert circuit.n_qubits == n
    assert len(circuit.gates) == expected
    assert all(g.controls is None and g.name is None for g in circuit.gates)


def cnot_pairs(circuit):
    return [tuple(g.targets) for g in circuit.gates if g.gate_type.value == "CNOT"][::2]


@pytest.mark.parametrize("n, entanglement, pairs", [
    (4, "full", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    (4, "linear", [(0, 1), (1, 2), (2, 3)]),
    (3, "circular", [(0, 1), (1, 2), (2, 0)]),
    (2, "circular", [(0, 1)]),
    (1, "circular", []),
])
def test_zz_pair_patterns(n, entanglement, pairs):
    fmap = ZZFeatureMap(n, reps=1, entanglement=entanglement)
    assert fmap._get_entangling_pairs() == pairs
    assert cnot_pairs(fmap.encode([0.2] * n)) == pairs


def test_zz_coupling_layers_stand_between_rotation_layers():
    kinds = [g.gate_type.value for g in ZZFeatureMap(2, reps=3).encode([0.1, 0.2]).gates]
    assert kinds == ["H", "H"] + (["RZ", "RZ", "CNOT", "RZ", "CNOT"] * 2) + ["RZ", "RZ"]


def test_data_map_applies_to_features_and_to_pair_products():
    seen = []

    def phi(v):
        seen.append(v)
        return v + 1.0

    gates = gate_list(ZZFeatureMap(2, reps=1, data_map_func=phi).encode(np.array([0.5, PI])))
    assert gates[2:] == [("RZ", [0], 3.0), ("RZ", [1], 2 * (PI + 1)), ("CNOT", [0, 1], None),
                         ("RZ", [1], 2.0), ("CNOT", [0, 1], None)]  # (π − 0.5)(π − π) = 0, mapped to 1
    assert seen == [0.5, PI, 0.0]
    zeros = ZZFeatureMap(3, data_map_func=lambda v: 0).encode([1, 2, 3])
    assert [a for kind, _, a in gate_list(zeros) if kind == "RZ"] == [0.0] * 9


def test_identity_map_and_pi_features():
    fmap = ZZFeatureMap(2, reps=1)
    assert fmap.data_map_func(1.5) == 1.5
    assert gate_list(fmap.encode([PI, 0.3]))[5] == ("RZ", [1], 0.0)


def test_fields_are_read_at_every_encode():
    fmap = ZZFeatureMap(3, reps=1)
    fmap.reps, fmap.entanglement, fmap.data_map_func = 2, "linear", lambda v: 2 * v
    gates = gate_list(fmap.encode([0.1, 0.2, 0.3]))
    assert len(gates) == zz_count(3, 2, 2) and gates[3] == ("RZ", [0], 0.4)
    pauli = PauliFeatureMap(2)
    pauli.paulis = ["X"]
    assert [g[0] for g in gate_list(pauli.encode([1, 2]))] == ["H", "H", "RX", "RX", "RX", "RX"]
    assert PauliFeatureMap(2).paulis == ["Z", "ZZ"]  # the default list is never shared


def test_helpers_append_to_a_given_circuit():
    from korvid.core import UnifiedCircuit
    circuit = UnifiedCircuit(3)
    ZZFeatureMap(3, entanglement="linear")._add_entangling_layer(circuit, [0.0, 1.0, 2.0])
    PauliFeatureMap(3)._apply_pauli_rotation(circuit, "Y", [0.0, 1.0, 2.0])
    assert [g[0] for g in gate_list(circuit)] == ["CNOT", "RZ", "CNOT"] * 2 + ["RY"] * 3
    assert PauliFeatureMap(4, entanglement="full")._get_pairs()[-1] == (2, 3)
    assert PauliFeatureMap(4, entanglement="circular")._get_pairs() == []


@pytest.mark.parametrize("helper, data, message", [
    (lambda c, d: ZZFeatureMap(2)._add_entangling_layer(c, d), [], "Data dimension 0 != n_features 2"),
    (lambda c, d: ZZFeatureMap(2)._add_entangling_layer(c, d), [0.1], "Data dimension 1 != n_features 2"),
    (lambda c, d: ZZFeatureMap(3, entanglement="circular")._add_entangling_layer(c, d), np.arange(4.0)[::2],
     "Data dimension 2 != n_features 3"),
    (lambda c, d: PauliFeatureMap(3)._apply_pauli_rotation(c, "ZZ", d), [], "Data dimension 0 != n_features 3"),
    (lambda c, d: PauliFeatureMap(3)._apply_pauli_rotation(c, "X", d), np.array([0.1, 0.2]),
     "Data dimension 2 != n_features 3"),
])
def test_helpers_refuse_data_shorter_than_the_map(helper, data, message):
    from korvid.core import UnifiedCircuit
    circuit = UnifiedCircuit(3)
    with pytest.raises(ValueError, match=message):
        helper(circuit, data)
    assert circuit.gates == []


def test_helpers_need_only_the_entries_they_read():
    from korvid.core import UnifiedCircuit
    circuit = UnifiedCircuit(3)
    ZZFeatureMap(1)._add_entangling_layer(circuit, [])  # no pairs
    PauliFeatureMap(3)._apply_pauli_rotation(circuit, "XX", [])  # a string that adds nothing
    ZZFeatureMap(2)._add_entangling_layer(circuit, [0.1, 0.2, 0.3])
    assert [g[0] for g in gate_list(circuit)] == ["CNOT", "RZ", "CNOT"]


def test_encode_reads_one_snapshot_of_the_data():
    data = [0.1, 0.2]

    def clear_after_last(v):
        if v == 0.2:
            data.clear()
        return v

    got = gate_list(ZZFeatureMap(2, reps=1, data_map_func=clear_after_last).encode(data))
    assert data == [] and got == gate_list(ZZFeatureMap(2, reps=1).encode([0.1, 0.2]))
    fmap = ZZFeatureMap(2, reps=1)
    fmap.data_map_func = lambda v: (setattr(fmap, "n_features", 5), v)[1]
    assert len(fmap.encode([0.1, 0.2]).gates) == zz_count(2, 1, 1)  # the circuit's own two qubits



@pytest.mark.parametrize("make", [lambda: ZZFeatureMap(3, reps=1), lambda: PauliFeatureMap(3, reps=1),
                                  lambda: IQPFeatureMap(3, reps=1), lambda: ZZFeatureMap(3, reps=1, data_map_func=float)],
                         ids=["zz", "pauli", "iqp", "zz mapped"])
@pytest.mark.parametrize("action", [list.clear, lambda d: d.__setitem__(slice(None), [9.0] * len(d))],
                         ids=["cleared", "replaced"])
def test_every_map_reads_the_data_once_whatever_a_feature_does_to_it(make, action):
    data = [0.1]
    data += [Meddler(0.2, lambda: action(data)), 0.3]  # a feature whose conversion changes the data
    assert gate_list(make().encode(data)) == gate_list(make().encode([0.1, 0.2, 0.3]))


@pytest.mark.parametrize("make", [lambda: ZZFeatureMap(2), lambda: PauliFeatureMap(2), lambda: IQPFeatureMap(2)])
def test_a_batch_where_one_sample_is_meant_is_refused_by_its_shape(make):
    with pytest.raises(ValueError) as err:
        make().encode(np.array([[0.1, 0.2], [0.3, 0.4]]))
    assert str(err.value) == "data must be one sample, a one-dimensional vector of features; got shape (2, 2)"
    with pytest.raises(ValueError, match=r"got shape \(2, 1\)"):
        make().encode(np.array([[0.1], [0.2]]))  # rows of one number each would read as features


@pytest.mark.parametrize("make, data, error, message", [
    (lambda: ZZFeatureMap(3), [1, 2], ValueError, "Data dimension 2 != n_features 3"),
    (lambda: IQPFeatureMap(-1), [], ValueError, "Data dimension 0 != n_features -1"),
    (lambda: PauliFeatureMap(0), [], ValueError, "Circuit must have at least 1 qubit"),
    (lambda: ZZFeatureMap(2, entanglement="ring"), [1, 2], ValueError, "Unknown entanglement: ring"),
    (lambda: PauliFeatureMap(2, paulis=["Z", 3]), [1, 2], TypeError, "pauli"),
    (lambda: ZZFeatureMap(2), ["a", "b"], TypeError, "str"),
    (lambda: ZZFeatureMap(2, data_map_func=lambda v: 1 / 0), [1, 2], ZeroDivisionError, "division"),
])
def test_encode_errors(make, data, error, message):
    with pytest.raises(error, match=message):
        make().encode(data)


@pytest.mark.parametrize("make", [
    lambda: ZZFeatureMap("3"), lambda: ZZFeatureMap(3, reps=None), lambda: ZZFeatureMap(3, entanglement=None),
    lambda: PauliFeatureMap(3, paulis=("Z",)), lambda: PauliFeatureMap(3, entanglement=1),
    lambda: IQPFeatureMap(2.5, reps="2"),
])
def test_argument_kinds(make):
    with pytest.raises(TypeError):
        make()


def test_numbers_truncate_to_integers():
    fmap = IQPFeatureMap(2.9, reps=1.7)
    assert (fmap.n_features, fmap.reps) == (2, 1)
    assert gate_list(fmap.encode(np.array([0.1, 0.2]))) == gate_list(IQPFeatureMap(2, 1).encode([0.1, 0.2]))
