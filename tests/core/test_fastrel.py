"""Circuit optimizer: strategies, passes, metrics and the entry points."""


import numpy as np
import pytest

from korvid.core import fastrel
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from korvid.core.fastrel import CircuitOptimizer, OptimizationMetrics
from support.helpers import circuit, run_fresh

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count", "auto"]


def kinds(c):
    return [(g.gate_type.value, g.targets) for g in c.gates]


def angles(c):
    return [g.parameters["angle"] if g.parameters else None for g in c.gates]


def run(strategy, c, backend=None):
    return CircuitOptimizer(strategy, backend).optimize(c)


# ---------------------------------------------------------------- basic pass


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("H", 0), ("H", 0)], []),
        ([("H", 0), ("H", 1)], [("H", [0]), ("H", [1])]),
        ([("CNOT", [0, 1]), ("CNOT", [0, 1])], []),
        ([("CNOT", [0, 1]), ("CNOT", [1, 0])], [("CNOT", [0, 1]), ("CNOT", [1, 0])]),
        ([("SWAP", [0, 1]), ("SWAP", [1, 0])], [("SWAP", [0, 1]), ("SWAP", [1, 0])]),
        ([("CZ", [0, 1]), ("CZ", [0, 1])], [("CZ", [0, 1]), ("CZ", [0, 1])]),
        ([("S", 0), ("S", 0)], [("S", [0]), ("S", [0])]),
        ([("X", 0), ("H", 0), ("H", 0), ("X", 0)], [("X", [0]), ("X", [0])]),  # one scan only
        ([("X", 0), ("X", 0), ("X", 0)], [("X", [0])]),
        ([("GPI", 0), ("GPI", 0)], [("GPI", [0]), ("GPI", [0])]),
    ],
)
def test_basic_cancellation(gates, expected):
    assert kinds(run("basic", circuit(2, *gates))) == expected


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("RZ", 0, 0.1), ("RZ", 0, 0.2)], [0.30000000000000004]),
        ([("RZ", 0, 0.5), ("RZ", 0, -0.5)], [0.0]),
        ([("RZ", 0, 1), ("RZ", 0, 2), ("RZ", 0, 3)], [3, 3]),
        ([("RX", 0, 1.0), ("RY", 0, 1.0)], [1.0, 1.0]),
        ([("RZ", 0, 1.0), ("RZ", 1, 1.0)], [1.0, 1.0]),
        ([("RZ", 0, True), ("RZ", 0, 2.5)], [3.5]),
    ],
)
def test_basic_rotation_merge(gates, expected):
    assert angles(run("basic", circuit(2, *gates))) == expected


def test_merge_leaves_symbolic_and_array_angles():
    c = circuit(1, ("RZ", 0, "theta"), ("RZ", 0, "theta"), ("RZ", 0, 0.5))
    # add_gate stores a numpy angle as its float: a record made directly keeps one
    c.gates.append(Gate(GateType.RZ, [0], parameters={"angle": np.float32(1.0)}))
    c.add_gate("RZ", 0, parameters={"angle": 1.0})
    out = run("basic", c)
    assert len(out) == 5 and out.gates == c.gates
    assert out.parameters["theta"] is c.parameters["theta"]


def test_merged_gate_is_new_and_plain():
    c = UnifiedCircuit(2)
    c.add_gate("RZ", 1, controls=[0], parameters={"angle": 0.1, "extra": 1}, name="a")
    c.add_gate("RZ", 1, parameters={"angle": 0.2})
    (merged,) = run("basic", c).gates
    assert (merged.controls, merged.name, merged.parameters) == (None, None, {"angle": 0.30000000000000004})
    assert merged.targets is c.gates[0].targets
    assert c.gates[0].parameters == {"angle": 0.1, "extra": 1}  # the input is untouched


# ---------------------------------------------------------------- pattern and commutation passes


def test_hadamard_cnot_hadamard_becomes_cz():
    out = run("aggressive", circuit(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1)))
    assert kinds(out) == [("CZ", [0, 1])]
    unchanged = circuit(2, ("H", 0), ("CNOT", [0, 1]), ("H", 0))
    assert kinds(run("aggressive", unchanged)) == kinds(unchanged)


def test_pattern_pass_does_not_read_past_a_short_cnot():
    c = circuit(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1))
    c.gates[1].targets = [0]
    out = CircuitOptimizer()._apply_gate_patterns(c)
    assert out.gates == c.gates


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([("RZ", 0, 0.1), ("Z", 0), ("H", 0)], ["Z", "RZ", "H"]),
        ([("T", 0), ("X", 0), ("T", 0)], ["T", "X", "T"]),
        ([("S", 0), ("Z", 0), ("T", 0)], ["Z", "T", "S"]),
        ([("H", 0), ("H", 1), ("H", 2)], [("H", 1), ("H", 2), ("H", 0)]),
        ([("CZ", [0, 1]), ("Z", 0)], ["CZ", "Z"]),  # overlapping but different qubit sets
    ],
)
def test_commutation_sweep(gates, expected):
    c = circuit(3, *gates)
    out = CircuitOptimizer()._commute_gates(c)
    got = [g.gate_type.value for g in out.gates]
    if isinstance(expected[0], tuple):
        got = [(g.gate_type.value, g.targets[0]) for g in out.gates]
    assert got == expected
    assert sorted(map(id, out.gates)) == sorted(map(id, c.gates))  # the same records, moved


def test_commutation_pass_ends_on_long_commuting_runs():
    c = UnifiedCircuit(8)
    for q in range(8):
        c.add_gate("H", q).add_gate("RZ", q, parameters={"angle": 0.1})
    for strategy in ("aggressive", "depth", "gate_count"):
        out = run(strategy, c)
        assert sorted(kinds(out)) == sorted(kinds(c))


def test_commutation_with_controls():
    a = Gate("X", [1], controls=[0])
    b = Gate("Z", [2])
    opt = CircuitOptimizer()
    assert opt._can_commute(a, b) and not opt._can_commute(a, Gate("Z", [0]))
    assert opt._can_commute(Gate("RZ", [0], parameters={"angle": 1}), Gate("T", [0]))
    assert opt._can_commute(Gate("CCX", [True]), Gate("H", [2]))


# ---------------------------------------------------------------- strategies


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_empty_circuit(strategy):
    opt = CircuitOptimizer(strategy)
    out = opt.optimize(UnifiedCircuit(2))
    assert len(out) == 0
    m = opt.get_metrics()
    assert (m.original_gate_count, m.optimized_gate_count, m.original_depth, m.optimized_depth) == (0, 0, 0, 0)
    assert m.gate_reduction_percent == m.depth_reduction_percent == 0.0


@pytest.mark.parametrize("strategy", STRATEGIES[1:])
def test_passes_share_records_and_drop_metadata(strategy):
    c = circuit(2, ("H", 0), ("RY", 1, "theta"), ("CNOT", [0, 1]))
    c._metadata["k"] = 1
    before = [(g, dict(g.parameters or {})) for g in c.gates]
    out = run(strategy, c)
    assert out is not c and out._metadata == {}
    assert all(any(g is o for o, _ in before) for g in out.gates)
    assert out.parameters == c.parameters and out.parameters is not c.parameters
    assert out.parameters["theta"] is c.parameters["theta"]
    assert [(g, dict(g.parameters or {})) for g in c.gates] == before


def test_none_strategy_is_a_deep_copy():
    c = circuit(2, ("H", 0), ("RY", 1, "theta"))
    c._metadata["nested"] = {"a": [1]}
    out = run("none", c)
    assert out._metadata == c._metadata and out._metadata["nested"] is not c._metadata["nested"]
    assert all(a is not b and a == b for a, b in zip(out.gates, c.gates))


def test_strategies_aggressive_depth_and_gate_count_agree():
    c = circuit(2, ("H", 1), ("H", 0), ("CNOT", [0, 1]), ("H", 1), ("RZ", 0, 0.1), ("RZ", 0, 0.1), ("X", 1))
    results = [kinds(run(s, c)) for s in ("aggressive", "depth", "gate_count")]
    assert results[0] == results[1] == results[2]


@pytest.mark.parametrize(
    "backend, chosen",
    [
        (None, "basic"),
        ("", "basic"),
        ("IonQ_Simulator", "ionq_native"),
        ("local_qsim", "aggressive"),
        ("Simulator", "aggressive"),
        ("lightning.qubit", "basic"),
    ],
)
def test_auto_selection(backend, chosen):
    assert CircuitOptimizer(target_backend=backend)._auto_select_strategy() == chosen


def test_unknown_strategy_keeps_previous_metrics():
    opt = CircuitOptimizer("basic")
    c = circuit(1, ("H", 0), ("H", 0))
    opt.optimize(c)
    previous = opt.get_metrics()
    opt.strategy = "Basic"
    c._depth = None
    with pytest.raises(ValueError, match="^Unknown optimization strategy: Basic$"):
        opt.optimize(c)
    assert opt.get_metrics() is previous
    assert c._depth == 2  # the depth was read before the strategy was looked up


@pytest.mark.parametrize("kwargs", [{"strategy": None}, {"target_backend": 5}, {"strategy": b"basic"}])
def test_optimizer_argument_checks(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        CircuitOptimizer(**kwargs)


def test_ionq_native_calls_the_converter_on_the_class(monkeypatch):
    from korvid.core import circuit_converters

    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return "ignored"

    monkeypatch.setattr(circuit_converters.IonQNativeConverter, "to_ionq_native", staticmethod(record))
    c = circuit(1, ("H", 0), ("H", 0), ("X", 0))
    out = run("ionq_native", c)
    assert kinds(out) == [("X", [0])]
    ((args, kwargs),) = calls
    assert args == (out,) and kwargs == {"optimize": True}


def test_ionq_native_converter_failure_reaches_the_caller(monkeypatch):
    from korvid.core import circuit_converters

    monkeypatch.delattr(circuit_converters, "IonQNativeConverter")
    opt = CircuitOptimizer("ionq_native")
    with pytest.raises(ImportError, match="cannot import name 'IonQNativeConverter'"):
        opt.optimize(UnifiedCircuit(1))
    assert opt.get_metrics() is None


def test_converter_stand_in():
    from korvid.core.circuit_converters import IonQNativeConverter

    c = UnifiedCircuit(1)
    assert IonQNativeConverter.to_ionq_native(c, optimize=True) is c


# ---------------------------------------------------------------- overridable steps


def test_derived_optimizer_replaces_steps():
    class NoCancel(CircuitOptimizer):
        def _gates_cancel(self, gate1, gate2):
            return False

    c = circuit(1, ("H", 0), ("H", 0))
    assert len(NoCancel("basic").optimize(c)) == 2
    # the closing basic run of the aggressive pass is a plain optimizer's
    assert len(NoCancel("aggressive").optimize(c)) == 0


def test_derived_optimizer_pair_tests_and_passes():
    seen = []

    class Watch(CircuitOptimizer):
        def _try_merge_rotations(self, gate1, gate2):
            seen.append("merge")
            return super()._try_merge_rotations(gate1, gate2)

        def _can_commute(self, gate1, gate2):
            seen.append("commute")
            return False

        def _apply_gate_patterns(self, circuit):
            seen.append("patterns")
            return super()._apply_gate_patterns(circuit)

    c = circuit(2, ("H", 0), ("H", 1), ("RZ", 0, 0.1))
    out = Watch("depth").optimize(c)
    assert kinds(out) == kinds(c)  # nothing commuted
    assert seen.count("patterns") == 1 and "commute" in seen and "merge" in seen


# ---------------------------------------------------------------- metrics and entry points


def test_metrics_of_a_run():
    c = circuit(2, ("H", 0), ("H", 0), ("CNOT", [0, 1]))
    opt = CircuitOptimizer("basic")
    assert opt.get_metrics() is None
    opt.optimize(c)
    m = opt.get_metrics()
    assert m == OptimizationMetrics(3, 1, 3, 1, 2, 0)

    class Grow(CircuitOptimizer):
        def _basic_optimization(self, circuit):
            out = super()._basic_optimization(circuit)
            out.add_gate("X", 0)
            return out

    g = Grow("basic")
    g.optimize(circuit(1, ("H", 0)))
    assert (g.metrics.gates_removed, g.metrics.gates_added, g.metrics.optimized_gate_count) == (0, 1, 2)


@pytest.mark.parametrize(
    "fields, gate_pct, depth_pct",
    [
        ((10, 7, 6, 4, 3, 0), 30.0, 100 * 2 / 6),
        ((4, 5, 2, 2, 0, 1), -25.0, 0.0),
        ((0, 3, 0, 1, 0, 3), 0.0, 0.0),
    ],
)
def test_metrics_percentages(fields, gate_pct, depth_pct):
    m = OptimizationMetrics(*fields)
    assert m.gate_reduction_percent == gate_pct and m.depth_reduction_percent == depth_pct
    with pytest.raises(AttributeError):
        m.gate_reduction_percent = 1.0


def test_metrics_text():
    assert repr(OptimizationMetrics(10, 7, 6, 4, 3, 0)) == (
        "OptimizationMetrics(\n"
        "  Gates: 10 \u2192 7 (30.0% reduction)\n"
        "  Depth: 6 \u2192 4 (33.3% reduction)\n"
        "  Changes: -3 gates, +0 gates\n"
        ")"
    )
    lines = repr(OptimizationMetrics(4, 5, 2, 2, 0, 1)).split("\n")
    assert lines[1].endswith("(-25.0% reduction)") and lines[2].endswith("(0.0% reduction)")
    assert lines[3] == "  Changes: -0 gates, +1 gates"
    with pytest.raises(TypeError):
        OptimizationMetrics(1, 2, 3)


def test_module_optimize():
    out, metrics = fastrel.optimize(circuit(1, ("H", 0), ("H", 0)), strategy="basic")
    assert len(out) == 0
    assert (metrics.original_gate_count, metrics.optimized_gate_count, metrics.gates_removed, metrics.gates_added) == (
        2,
        0,
        2,
        0,
    )
    with pytest.raises(TypeError, match="'strategy'"):
        fastrel.optimize(UnifiedCircuit(1), strategy=None)


def test_circuit_optimize_operation():
    c = circuit(2, ("H", 0), ("H", 0), ("X", 1))
    out = c.optimize(strategy="basic")
    assert isinstance(out, UnifiedCircuit) and kinds(out) == [("X", [1])]
    assert len(c) == 3
    assert UnifiedCircuit.optimize.__name__ == "optimize_circuit"
    with pytest.raises(TypeError, match="'target_backend'"):
        c.optimize(target_backend=3)
    fastrel._add_optimize_method()
    assert kinds(c.optimize("basic")) == [("X", [1])]


def test_optimize_reaches_circuits_made_before_loading():
    code = (
        "from korvid.core.ambrelith import UnifiedCircuit\n"
        "c = UnifiedCircuit(1).add_gate('H', 0).add_gate('H', 0)\n"
        "import korvid.core.fastrel\n"
        "out = c.optimize('basic')\n"
        "print(len(out), len(c), c._depth)\n"
    )
    assert run_fresh(code).stdout.split() == ["0", "2", "2"]


def test_package_exports():
    import korvid.core

    assert korvid.core.CircuitOptimizer is CircuitOptimizer
    assert korvid.core.GateType is GateType and korvid.core.Gate is Gate
