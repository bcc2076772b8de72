"""The tests' own tables of gate kinds hold a row for every kind of the circuit model, with the facts
the engine's table gives it: a kind added to the engine without a row here fails this file."""

import pytest

import engine_probe as ep
from engine.references import ARITY, REF
from korvid.core.ambrelith import GateType
from support import dense_unitaries, gate_kinds

KINDS = {kind.value for kind in GateType}


def table(kind):
    qubits, min_params, _, keys, _ = ep.GATE_TABLE[kind]
    return {"qubits": qubits, "min_params": min_params, "keys": keys}


@pytest.mark.parametrize("name, kinds", [
    ("gate_kinds.MODEL_GATES", {kind for kind, _, _ in gate_kinds.MODEL_GATES}),
    ("dense_unitaries", set(dense_unitaries.FIXED) | set(dense_unitaries.ANGLE_KEYS)),
    ("dense_unitaries.ALL_KINDS", set(dense_unitaries.ALL_KINDS)),
    ("references.REF", set(REF)),
    ("references.ARITY", set(ARITY)),
    ("the engine's table", set(ep.GATE_TABLE)),
])
def test_every_kind_has_a_row(name, kinds):
    assert kinds == KINDS, name


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_rows_agree_with_the_engine(kind):
    facts = table(kind)
    assert ARITY[kind] == (facts["qubits"], facts["min_params"])
    assert dense_unitaries.WIDTHS.get(kind, 1) == facts["qubits"]
    assert dense_unitaries.ANGLE_KEYS.get(kind, ()) == facts["keys"]
    assert (kind in dense_unitaries.FIXED) == (not facts["keys"])
    widths = {len(targets) for k, targets, _ in gate_kinds.MODEL_GATES if k == kind}
    keys = {tuple(params or ()) for k, _, params in gate_kinds.MODEL_GATES if k == kind}
    assert widths == {facts["qubits"]} and keys == {facts["keys"]}
