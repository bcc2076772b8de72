"""Cirq rewriter for IonQ: rewrite rules, optimisation passes, counters and statistics."""

import cirq
import numpy as np
import pytest

from korvid.optimization.fallowix import IonQNativeCompiler
from support.helpers import outcome

Q = cirq.LineQubit.range(3)


def same_up_to_phase(a, b):
    qubits = sorted(set(a.all_qubits()) | set(b.all_qubits()))
    ua = a.unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)
    ub = b.unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)
    return cirq.allclose_up_to_global_phase(ua, ub, atol=1e-8)


@pytest.mark.parametrize(
    "op, expected",
    [
        (cirq.X(Q[0]), [cirq.rx(np.pi).on(Q[0])]),
        (cirq.Y(Q[0]), [cirq.ry(np.pi).on(Q[0])]),
        (cirq.Z(Q[0]), [cirq.rz(np.pi).on(Q[0])]),
        (cirq.H(Q[0]), [cirq.rz(np.pi).on(Q[0]), cirq.ry(np.pi / 2).on(Q[0])]),
        (cirq.CNOT(Q[0], Q[1]), [cirq.CNOT(Q[0], Q[1])]),
        (cirq.CZ(Q[2], Q[0]), [cirq.H(Q[0]), cirq.CNOT(Q[2], Q[0]), cirq.H(Q[0])]),
        (cirq.rx(0.5).on(Q[1]), [cirq.rx(0.5).on(Q[1])]),
        (cirq.ry(-1.1).on(Q[1]), [cirq.ry(-1.1).on(Q[1])]),
        (cirq.rz(2.0).on(Q[1]), [cirq.rz(2.0).on(Q[1])]),
    ],
)
@pytest.mark.parametrize("level", [0, 1])
def test_rewrite_rules_are_equivalent(op, expected, level):
    out = IonQNativeCompiler(level).compile(cirq.Circuit(op))
    assert list(out.all_operations()) == expected
    assert same_up_to_phase(out, cirq.Circuit(op))


@pytest.mark.parametrize(
    "op",
    [cirq.X(Q[0]) ** 0.5, cirq.CNOT(Q[0], Q[1]) ** 0.5, cirq.CZ(Q[0], Q[1]) ** 0.25, cirq.SWAP(Q[0], Q[1]),
     cirq.S(Q[0]), cirq.T(Q[0]), cirq.measure(Q[0], key="m")],
)
def test_other_gates_carry_over(op):
    out = IonQNativeCompiler(0).compile(cirq.Circuit(op))
    assert list(out.all_operations()) == [op]


def test_level_zero_counts_and_speedup():
    c = IonQNativeCompiler(optimization_level=0)
    assert c.stats() == {"circuits_compiled": 0, "avg_gates_before": 0, "avg_gates_after": 0, "gate_reduction": 0,
                         "estimated_speedup": 1.0}
    assert c.estimate_speedup() == 1.0
    out = c.compile(cirq.Circuit(cirq.H(Q[0]), cirq.CNOT(Q[0], Q[1])))
    assert len(list(out.all_operations())) == 3
    assert (c.circuits_compiled, c.total_gates_before, c.total_gates_after) == (1, 2, 3)
    assert c.estimate_speedup() == 0.7142857142857143
    stats = c.stats()
    assert list(stats) == ["circuits_compiled", "total_gates_before", "total_gates_after", "avg_gates_before",
                           "avg_gates_after", "gate_reduction", "estimated_speedup", "optimization_level"]
    assert stats["gate_reduction"] == -0.5 and stats["optimization_level"] == 0


def test_speedup_from_the_running_totals():
    c = IonQNativeCompiler()
    c.total_gates_before, c.total_gates_after, c.circuits_compiled = 5, 4, 1
    assert c.stats()["gate_reduction"] == 0.19999999999999996
    assert c.estimate_speedup() == 1.1904761904761905


def test_empty_circuit():
    c = IonQNativeCompiler()
    assert c.compile(cirq.Circuit()) == cirq.Circuit()
    stats = c.stats()
    assert stats["circuits_compiled"] == 1
    assert (stats["avg_gates_before"], stats["avg_gates_after"], stats["gate_reduction"]) == (0.0, 0.0, 0)
    assert stats["estimated_speedup"] == 1.0


@pytest.mark.parametrize("level", [2, 3, 7])
def test_optimisation_levels_merge_single_qubit_runs(level):
    circuit = cirq.Circuit(cirq.H(Q[0]), cirq.X(Q[0]), cirq.CZ(Q[0], Q[1]), cirq.rx(0.3).on(Q[1]), cirq.Y(Q[2]))
    out = IonQNativeCompiler(level).compile(circuit)
    assert same_up_to_phase(out, circuit)
    single = [op for op in out.all_operations() if len(op.qubits) == 1]
    assert all(isinstance(op.gate, cirq.PhasedXZGate) for op in single)
    assert len(list(out.all_operations())) < len(list(IonQNativeCompiler(0).compile(circuit).all_operations()))


def test_levels_act_in_two_groups():
    circuit = cirq.Circuit(cirq.H(Q[0]), cirq.CZ(Q[0], Q[1]))
    assert IonQNativeCompiler(0).compile(circuit) == IonQNativeCompiler(1).compile(circuit)
    assert IonQNativeCompiler(-1).compile(circuit) == IonQNativeCompiler(0).compile(circuit)
    assert IonQNativeCompiler(2).compile(circuit) == IonQNativeCompiler(3).compile(circuit)


def test_a_failing_pass_keeps_the_earlier_result():
    def broken(circuit, atol):
        raise RuntimeError("pass failed")

    original = cirq.drop_negligible_operations
    cirq.drop_negligible_operations = broken
    try:
        c = IonQNativeCompiler()
        out = c.compile(cirq.Circuit(cirq.H(Q[0]), cirq.X(Q[0])))
    finally:
        cirq.drop_negligible_operations = original
    assert len(list(out.all_operations())) == 1
    assert c.total_gates_after == 1


def test_input_is_not_modified():
    circuit = cirq.Circuit(cirq.H(Q[0]), cirq.CZ(Q[0], Q[1]))
    copy = circuit.copy()
    IonQNativeCompiler().compile(circuit)
    assert circuit == copy


def test_rules_are_reached_through_the_instance():
    class Custom(IonQNativeCompiler):
        def _decompose_h(self, qubits):
            return [cirq.Y(*qubits)]

        def _decompose_cnot(self, qubits):
            return tuple()

    c = Custom(0)
    assert list(c.compile(cirq.Circuit(cirq.H(Q[0]))).all_operations()) == [cirq.Y(Q[0])]
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        c.compile(cirq.Circuit(cirq.CNOT(Q[0], Q[1])))
    assert c.circuits_compiled == 1


def test_errors_leave_the_counters_unchanged():
    c = IonQNativeCompiler()
    with pytest.raises(TypeError, match="optimization_level"):
        IonQNativeCompiler("2")

    class Gateless(cirq.Operation):
        qubits = (Q[0],)

        def with_qubits(self, *qubits):
            return self

    with pytest.raises(AttributeError):
        c.compile(cirq.Circuit(Gateless()))
    with pytest.raises(ValueError, match="unpack"):
        c._decompose_cz(Q)
    assert c.stats()["circuits_compiled"] == 0


# ---------------------------------------------------------------- numbers of any size


def python_stats(compiled, before, after):
    """The statistics' arithmetic on Python numbers, for a compiler that has compiled something."""
    speedup = 1.0 if before == 0 else 1 / (1 - (1 - after / before) * 0.8)
    avg_before, avg_after = before / compiled, after / compiled
    return {"circuits_compiled": compiled, "total_gates_before": before, "total_gates_after": after,
            "avg_gates_before": avg_before, "avg_gates_after": avg_after,
            "gate_reduction": 1 - avg_after / avg_before if avg_before > 0 else 0, "estimated_speedup": speedup,
            "optimization_level": 2}


@pytest.mark.parametrize(
    "compiled, before, after",
    [(1, 10**400, 10**400 // 3), (3, 2**64, 2**63), (1, 2**53 + 1, 2**53), (2**64, 2**64 + 1, 1), (10**400, 5, 4),
     (1, 4, -1), (1, 0, 7)],
    ids=["past-float-range", "past-int64", "past-float-precision", "many-circuits", "tiny-averages",
         "speedup-pole", "nothing-before"],
)
def test_totals_of_any_size_give_what_python_numbers_give(compiled, before, after):
    c = IonQNativeCompiler()
    c.circuits_compiled, c.total_gates_before, c.total_gates_after = compiled, before, after
    assert outcome(c.stats) == outcome(lambda: python_stats(compiled, before, after))


@pytest.mark.parametrize("level, same_as", [(2**64, 2), (2**63, 2), (-2**64, 0), (-2**63 - 1, 0)])
def test_levels_of_any_size_compare_as_python_numbers(level, same_as):
    circuit = cirq.Circuit(cirq.H(Q[0]), cirq.X(Q[0]), cirq.CZ(Q[0], Q[1]))
    c = IonQNativeCompiler()
    c.optimization_level = level
    assert c.compile(circuit) == IonQNativeCompiler(same_as).compile(circuit)
