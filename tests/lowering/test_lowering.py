import re

import numpy as np
import pytest

import lowering_probe as lp
from korvid.core.ambrelith import GateType, Parameter, UnifiedCircuit
from support.state_reference import cirq_state as reference_state
from support.state_reference import random_circuit


@pytest.mark.parametrize("n, seed", [(3, 1), (5, 2), (8, 3)])
def test_lowered_circuits_match_cirq(n, seed):
    c = random_circuit(n, 60, seed)
    assert lp.op_count(c) == len(c.gates)
    state = lp.final_state(c)
    assert abs(np.vdot(reference_state(c), state)) == pytest.approx(1.0, abs=1e-9)
    assert np.array_equal(lp.final_state(c, threads=4), state)


def test_bound_parameters_and_numpy_values_are_resolved():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    c.add_gate(GateType.RX, [1], parameters={"angle": np.float32(0.25)})
    c.add_gate(GateType.CNOT, [0, 1])
    bound = c.bind_parameters({"theta": 0.7})
    expected = UnifiedCircuit(2)
    expected.add_gate(GateType.RY, [0], parameters={"angle": 0.7})
    expected.add_gate(GateType.RX, [1], parameters={"angle": float(np.float32(0.25))})
    expected.add_gate(GateType.CNOT, [0, 1])
    assert np.allclose(lp.final_state(bound), reference_state(expected))
    with pytest.raises(ValueError, match="Parameter 'theta' of RY has no value"):
        lp.final_state(c)


def test_bad_circuits_are_refused_before_any_state_is_touched():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, [0])
    c.gates[0].targets = [-1]
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\), got -1$"):
        lp.final_state(c)
    c.gates[0].targets = [2]
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\), got 2$"):
        lp.final_state(c)
    c.gates[0].targets = [0]
    c.gates.append(c.gates[0].__class__(GateType.RZ, [1]))
    with pytest.raises(ValueError, match="RZ gate needs the parameter 'angle'"):
        lp.final_state(c)


def gate_list(*gates):
    c = UnifiedCircuit(2)
    for kind, targets, parameters in gates:
        c.add_gate(kind, targets, parameters=parameters)
    return c


# The engine would run these and give a state of NaN; every road refuses them as the backends do.
@pytest.mark.parametrize("circuit, message", [
    (gate_list((GateType.H, [1], None), (GateType.RY, [0], {"angle": np.nan})),
     "Gate 1 (RY) has the non-finite 'angle' nan"),
    (gate_list((GateType.RX, [0], {"angle": np.inf})), "Gate 0 (RX) has the non-finite 'angle' inf"),
    (gate_list((GateType.RZ, [0], {"angle": "t"})).bind_parameters({"t": -np.inf}),
     "Gate 0 (RZ) has the non-finite 'angle' -inf"),
    (gate_list((GateType.H, [0], None), (GateType.GPI, [1], {"phi": np.float32(np.nan)})),
     "Gate 1 (GPI) has the non-finite 'phi' nan"),
    (gate_list((GateType.MS, [0, 1], {"phi0": 0.1, "phi1": 0.2, "theta": np.inf})),
     "Gate 0 (MS) has the non-finite 'theta' inf"),
])
def test_non_finite_angles_are_refused(circuit, message):
    for run in (lp.final_state, lp.unitary, lp.op_count):
        with pytest.raises(ValueError, match=rf"^{re.escape(message)}: rotation angles must be finite numbers$"):
            run(circuit)
