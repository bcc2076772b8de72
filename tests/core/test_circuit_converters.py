
import cirq
import cirq_ionq
import numpy as np
import pytest

from support.helpers import cpp_allocation_failure, run_fresh
from support.paulis import I2, X, Y, Z, rotation as rot

import korvid.core.circuit_converters as converters
from korvid.core.ambrelith import Gate, GateType, Parameter, UnifiedCircuit

# Reference matrices, written out independently of Cirq; native phases in radians.


def gpi(phi):
    return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])


def gpi2(phi):
    return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / np.sqrt(2)


def ms(p0, p1, theta=np.pi / 4):
    c, s = np.cos(theta), -1j * np.sin(theta)
    return np.array([[c, 0, 0, s * np.exp(-1j * (p0 + p1))], [0, c, s * np.exp(-1j * (p0 - p1)), 0],
                     [0, s * np.exp(1j * (p0 - p1)), c, 0], [s * np.exp(1j * (p0 + p1)), 0, 0, c]])


def controlled(u, n_controls=1):
    dim = 2 ** n_controls * u.shape[0]
    out = np.eye(dim, dtype=complex)
    out[-u.shape[0]:, -u.shape[0]:] = u
    return out


SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])

CASES = [
    (GateType.H, [0], None, np.array([[1, 1], [1, -1]]) / np.sqrt(2)),
    (GateType.X, [0], None, X),
    (GateType.Y, [0], None, Y),
    (GateType.Z, [0], None, Z),
    (GateType.S, [0], None, np.diag([1, 1j])),
    (GateType.T, [0], None, np.diag([1, np.exp(1j * np.pi / 4)])),
    (GateType.RX, [0], {"angle": 0.7}, rot(X, 0.7)),
    (GateType.RY, [0], {"angle": -1.3}, rot(Y, -1.3)),
    (GateType.RZ, [0], {"angle": 2.9}, rot(Z, 2.9)),
    (GateType.GPI, [0], {"phi": 0.9}, gpi(0.9)),
    (GateType.GPI2, [0], {"phi": -2.1}, gpi2(-2.1)),
    (GateType.CNOT, [0, 1], None, controlled(X)),
    (GateType.CNOT, [1, 0], None, SWAP @ controlled(X) @ SWAP),
    (GateType.CZ, [0, 1], None, np.diag([1, 1, 1, -1])),
    (GateType.SWAP, [0, 1], None, SWAP),
    (GateType.MS, [0, 1], {"phi0": 0.4, "phi1": 1.1, "theta": np.pi / 4}, ms(0.4, 1.1)),
    (GateType.MS, [0, 1], {"phi0": 0.0, "phi1": 0.5, "theta": 0.3}, ms(0.0, 0.5, 0.3)),
    # beyond one period of 0: moved into it in double precision, so a simulator narrowing it to single
    # precision (qsim) still runs the exact gate; numpy's sine and cosine reduce exactly
    (GateType.RX, [0], {"angle": 1e300}, rot(X, 1e300)),
    (GateType.RY, [0], {"angle": -1e39}, rot(Y, -1e39)),
    (GateType.RZ, [0], {"angle": 1e8 + 0.5}, rot(Z, 1e8 + 0.5)),
    (GateType.RZ, [0], {"angle": Parameter("p", 7.0, False)}, rot(Z, 7.0)),
    (GateType.GPI, [0], {"phi": 1e300}, gpi(1e300)),
    (GateType.GPI2, [0], {"phi": -3e17 + 0.5}, gpi2(-3e17 + 0.5)),
    # phases whose sum and difference are exact, so numpy's matrix is exact too
    (GateType.MS, [0, 1], {"phi0": 2.0**80, "phi1": -(2.0**79), "theta": 5e30}, ms(2.0**80, -(2.0**79), 5e30)),
    (GateType.CCX, [0, 1, 2], None, controlled(X, 2)),
    (GateType.CSWAP, [0, 1, 2], None, controlled(SWAP)),
]


@pytest.mark.parametrize("kind, targets, params, expected", CASES,
                         ids=[f"{c[0].value}-{i}" for i, c in enumerate(CASES)])
def test_each_gate_converts_to_its_unitary(kind, targets, params, expected):
    circuit = UnifiedCircuit(len(targets)).add_gate(kind, targets, parameters=params)
    assert cirq.allclose_up_to_global_phase(cirq.unitary(circuit.to_cirq()), expected, atol=1e-9)


# Each kind with its key, its matrix and the turns Cirq is handed: half of them at most either way, 4 pi
# being a rotation's period (its controlled form would show the sign a 2 pi step gives) and 2 pi a phase's.
ONE_PERIOD = [
    (GateType.RX, "angle", lambda a: rot(X, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.RY, "angle", lambda a: rot(Y, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.RZ, "angle", lambda a: rot(Z, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.GPI, "phi", gpi, lambda gate: gate.phi),
    (GateType.GPI2, "phi", gpi2, lambda gate: gate.phi),
]


@pytest.mark.parametrize("kind, key, matrix, turns", ONE_PERIOD, ids=[row[0].value for row in ONE_PERIOD])
@pytest.mark.parametrize("angle", [7.0, -13.5, 1e8 + 0.5, -3e17 + 0.5, 1e300])
def test_angles_beyond_one_period_keep_the_matrix_phases_included(kind, key, matrix, turns, angle):
    [op] = UnifiedCircuit(1).add_gate(kind, [0], parameters={key: angle}).to_cirq().all_operations()
    np.testing.assert_allclose(cirq.unitary(op), matrix(angle), atol=1e-12)
    assert abs(turns(op.gate)) <= 0.5


def test_an_angle_within_one_period_is_handed_on_as_given():
    small = UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": 0.3}).to_cirq()
    assert next(small.all_operations()).gate == cirq.rx(0.3)  # within one period: as given


def test_native_gates_are_cirq_ionq_gates_with_phases_in_turns():
    circuit = (UnifiedCircuit(2).add_gate(GateType.GPI, [0], parameters={"phi": np.pi})
               .add_gate(GateType.GPI2, [1], parameters={"phi": np.pi / 2})
               .add_gate(GateType.MS, [0, 1], parameters={"phi0": 0.0, "phi1": np.pi, "theta": np.pi / 4}))
    gates = [op.gate for op in circuit.to_cirq().all_operations()]
    assert gates == [cirq_ionq.GPIGate(phi=0.5), cirq_ionq.GPI2Gate(phi=0.25),
                     cirq_ionq.MSGate(phi0=0.0, phi1=0.5, theta=0.25)]


def test_result_spans_every_qubit_in_index_order():
    circuit = UnifiedCircuit(3).add_gate(GateType.X, [1])
    converted = circuit.to_cirq()
    assert sorted(converted.all_qubits()) == cirq.LineQubit.range(3)
    assert not any(isinstance(op.gate, cirq.MeasurementGate) for op in converted.all_operations())
    # the lowest-sorting qubit is the most significant bit: X on qubit 1 of 3
    np.testing.assert_allclose(cirq.unitary(converted), np.kron(np.kron(I2, X), I2))
    state = cirq.Simulator().simulate(converted).final_state_vector
    assert np.argmax(np.abs(state)) == 0b010


def test_an_empty_circuit_is_the_identity_on_all_qubits():
    converted = UnifiedCircuit(2).to_cirq()
    assert len(list(converted.all_operations())) == 2
    np.testing.assert_allclose(cirq.unitary(converted), np.eye(4))


def test_each_call_gives_a_new_circuit_that_can_be_extended():
    circuit = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1])
    first, second = circuit.to_cirq(), circuit.to_cirq()
    assert first is not second and first == second
    first.append(cirq.measure(*sorted(first.all_qubits()), key="result"))
    assert first != second and len(circuit.gates) == 2
    result = cirq.Simulator(seed=1).run(first, repetitions=50)
    rows = result.measurements["result"]
    assert set(map(tuple, rows)) <= {(0, 0), (1, 1)}


def test_gates_are_kept_in_order_on_each_qubit():
    circuit = UnifiedCircuit(1).add_gate(GateType.H, [0]).add_gate(GateType.S, [0])
    np.testing.assert_allclose(cirq.unitary(circuit.to_cirq()),
                               np.diag([1, 1j]) @ np.array([[1, 1], [1, -1]]) / np.sqrt(2), atol=1e-12)


def test_further_controls_are_carried_but_not_applied():
    # targets hold every qubit of a gate; qubit 0 stays idle
    circuit = UnifiedCircuit(3).add_gate(GateType.CNOT, [1, 2], controls=[0])
    assert circuit.gates[0].controls == [0]
    np.testing.assert_allclose(cirq.unitary(circuit.to_cirq()), np.kron(I2, controlled(X)), atol=1e-12)


def test_symbolic_rotation_becomes_a_sympy_symbol_and_bound_ones_numbers():
    circuit = UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    converted = circuit.to_cirq()
    assert cirq.parameter_names(converted) == {"theta"}
    resolved = cirq.resolve_parameters(converted, {"theta": 0.8})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(resolved), rot(Y, 0.8))
    bound = circuit.bind_parameters({"theta": 0.8}).to_cirq()
    assert not cirq.is_parameterized(bound)
    assert cirq.allclose_up_to_global_phase(cirq.unitary(bound), rot(Y, 0.8))
    direct = UnifiedCircuit(1).add_gate(GateType.RZ, [0], parameters={"angle": Parameter("p", 0.5, False)})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(direct.to_cirq()), rot(Z, 0.5))
    np_scalar = UnifiedCircuit(1).add_gate(GateType.RZ, [0], parameters={"angle": np.float32(0.5)})
    assert cirq.allclose_up_to_global_phase(cirq.unitary(np_scalar.to_cirq()), rot(Z, 0.5), atol=1e-7)


@pytest.mark.parametrize("gate, error, text", [
    (Gate(GateType.GPI, [0], parameters={"phi": Parameter("a", None, True)}), ValueError, "'a'; bind it"),
    (Gate(GateType.MS, [0, 1], parameters={"phi0": "b"}), ValueError, "unbound symbolic parameter 'b'"),
    (Gate(GateType.X, [5]), ValueError, "Qubit indices must be in range [0, 2), got 5"),
    (Gate(GateType.RX, [0], parameters={"angle": [1.0]}), TypeError, "must be a number or a Parameter, got list"),
    # a missing or misnamed angle is refused, never run as 0
    (Gate(GateType.RY, [0], parameters={"theta": 3.14159}), ValueError, "RY gate needs the parameter 'angle'"),
    (Gate(GateType.RX, [0]), ValueError, "RX gate needs the parameter 'angle'"),
    (Gate(GateType.RZ, [0], parameters={"angle": None}), ValueError, "RZ gate needs the parameter 'angle'"),
    (Gate(GateType.GPI2, [0], parameters={}), ValueError, "GPI2 gate needs the parameter 'phi'"),
    (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1}), ValueError, "MS gate needs the parameter 'phi1'"),
    (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2}), ValueError, "MS gate needs the parameter 'theta'"),
    (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2, "Theta": 0.7}), ValueError,
     "MS gate needs the parameter 'theta'"),
    # as every backend refuses them, naming the gate
    (Gate(GateType.RY, [0], parameters={"angle": float("nan")}), ValueError,
     "Gate 1 (RY) has the non-finite 'angle' nan: rotation angles must be finite numbers"),
    (Gate(GateType.RX, [0], parameters={"angle": Parameter("p", float("-inf"), False)}), ValueError,
     "Gate 1 (RX) has the non-finite 'angle' -inf: rotation angles must be finite numbers"),
    (Gate(GateType.GPI2, [0], parameters={"phi": np.float32("inf")}), ValueError, "Gate 1 (GPI2) has the non-finite 'phi' inf"),
    (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2, "theta": float("nan")}), ValueError,
     "Gate 1 (MS) has the non-finite 'theta' nan"),
])
def test_refusals(gate, error, text):
    circuit = UnifiedCircuit(2).add_gate(GateType.H, [1])
    circuit.gates.append(gate)
    with pytest.raises(error, match=text.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        circuit.to_cirq()


@cpp_allocation_failure
@pytest.mark.parametrize("n_qubits", [2**62, 2**59])
def test_a_circuit_too_wide_to_convert_is_a_memory_error(n_qubits):
    with pytest.raises(MemoryError) as raised:
        UnifiedCircuit(n_qubits).add_gate(GateType.H, [0]).to_cirq()
    assert raised.value.args == ()


def test_ionq_serializer_takes_the_converted_native_circuit():
    circuit = (UnifiedCircuit(2).add_gate(GateType.GPI2, [0], parameters={"phi": np.pi / 2})
               .add_gate(GateType.MS, [0, 1], parameters={"phi0": 0.0, "phi1": 0.0, "theta": np.pi / 4}))
    converted = circuit.to_cirq()
    converted.append(cirq.measure(*sorted(converted.all_qubits()), key="result"))
    program = cirq_ionq.Serializer().serialize_single_circuit(converted)
    assert program.input == {"gateset": "native", "qubits": 2, "circuit": [
        {"gate": "gpi2", "target": 0, "phase": 0.25},
        {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": 0.25}]}


def test_the_optimizer_converter_is_kept():
    circuit = UnifiedCircuit(1)
    assert converters.IonQNativeConverter.to_ionq_native(circuit) is circuit


def test_the_circuit_model_never_imports_cirq():
    code = ("import sys, korvid.core.ambrelith as a, korvid.core.circuit_converters\n"
            "assert 'cirq' not in sys.modules\n"
            "c = a.UnifiedCircuit(1).add_gate(a.GateType.H, [0])\n"
            "c.to_cirq()\n"
            "assert 'cirq' in sys.modules and 'cirq_ionq' not in sys.modules\n")
    run_fresh(code, timeout=120)
