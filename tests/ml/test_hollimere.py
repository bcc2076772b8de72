"""The training-phase circuit simplifier: depth schedules and the three gate-dictionary passes."""

import copy
import dataclasses
import math
import random

import numpy as np
import pytest

from korvid.ml import hollimere
from korvid.ml.hollimere import AdaptiveCircuitOptimizer, CircuitOptimizationResult
from support.gate_passes import merge_rotations, prune_entanglement, remove_identities

LOGGER = "korvid.ml.hollimere"
TWO_PI = 2 * math.pi


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Text(str):
    pass


class Table(dict):
    pass


def rot(name, qubit, angle=None, **extra):
    gate = {"gate": name, "target": qubit, **extra}
    if angle is not None:
        gate["rotation"] = angle
    return gate


def cnot(control=0, target=1):
    return {"gate": "cnot", "control": control, "target": target}


def plain(**kwargs):
    """An optimiser with every switch off unless given."""
    switches = {"enable_gate_merging": False, "enable_identity_removal": False, "enable_entanglement_pruning": False}
    return AdaptiveCircuitOptimizer(**{**switches, **kwargs})


def random_gates(rng, n):
    names = ["rx", "ry", "rz", "p", "cnot", "cz", "swap", "ms", "h", "RX"]
    gates = []
    for _ in range(n):
        name = rng.choice(names)
        g = {"gate": name}
        if rng.random() < 0.8:
            g["target"] = rng.randrange(2)
        else:
            g["targets"] = [rng.randrange(2), 1]
        if rng.random() < 0.1:
            g["controls"] = [2]
        if rng.random() < 0.9:
            g["rotation"] = rng.choice([0.0, TWO_PI, -1e-7, 1e-7, 3.0, -2.5, rng.uniform(-10, 10), 4])
        gates.append(g)
    return gates


# ---------------------------------------------------------------- module and record


def test_module_layout():
    assert hollimere.logger.name == LOGGER
    names = [n for n in vars(hollimere) if not n.startswith("__")]
    assert names == ["logger", "CircuitOptimizationResult", "AdaptiveCircuitOptimizer"]
    assert AdaptiveCircuitOptimizer.__bases__ == (object,)


def test_result_record_is_a_dataclass_of_required_fields():
    assert dataclasses.is_dataclass(CircuitOptimizationResult)
    fields = dataclasses.fields(CircuitOptimizationResult)
    assert [f.name for f in fields] == ["original_depth", "optimized_depth", "original_gate_count",
                                        "optimized_gate_count", "optimization_time_ms", "techniques_applied"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    r = CircuitOptimizationResult(5, 3, 5, 3, 1.5, ["gate_merging"])
    assert r == CircuitOptimizationResult(5, 3, 5, 3, 1.5, ["gate_merging"])
    assert dataclasses.asdict(r)["techniques_applied"] == ["gate_merging"]
    assert repr(r).startswith("CircuitOptimizationResult(original_depth=5, optimized_depth=3,")
    with pytest.raises(TypeError):
        CircuitOptimizationResult(5, 3, 5, 3, 1.5)


# ---------------------------------------------------------------- construction


def test_defaults_and_log(logs):
    o = AdaptiveCircuitOptimizer()
    assert vars(o) == {"initial_depth": 4, "min_depth": 2, "adaptation_schedule": "linear",
                       "enable_gate_merging": True, "enable_identity_removal": True,
                       "enable_entanglement_pruning": True, "identity_threshold": 1e-6, "current_depth": 4}
    assert logs("INFO") == logs() == ["Initialized adaptive circuit optimizer: depth 4\u21922, schedule=linear"]


def test_arguments_are_converted_not_validated(logs):
    o = AdaptiveCircuitOptimizer(initial_depth=2.9, min_depth=7, adaptation_schedule="whatever",
                                 enable_gate_merging=0, enable_identity_removal=[1], identity_threshold=1)
    assert (o.initial_depth, o.min_depth, o.current_depth) == (2, 7, 2)
    assert o.enable_gate_merging is False and o.enable_identity_removal is True
    assert type(o.identity_threshold) is float
    assert logs() == ["Initialized adaptive circuit optimizer: depth 2\u21927, schedule=whatever"]


@pytest.mark.parametrize("kwargs, message", [
    ({"adaptation_schedule": None}, "Argument 'adaptation_schedule' has incorrect type (expected str, got NoneType)"),
    ({"adaptation_schedule": Text("step")}, "Argument 'adaptation_schedule' has incorrect type (expected str, got Text)"),
    ({"initial_depth": "4"}, "Argument 'initial_depth' has incorrect type (expected int, got str)"),
    ({"identity_threshold": None}, "Argument 'identity_threshold' has incorrect type (expected float, got NoneType)"),
])
def test_constructor_refuses_wrong_kinds(kwargs, message):
    with pytest.raises(TypeError) as e:
        AdaptiveCircuitOptimizer(**kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------- schedules


@pytest.mark.parametrize("schedule, depths", [
    ("linear", [4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2]),
    ("exponential", [4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3]),
    ("step", [4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2]),
])
def test_schedule_tables(schedule, depths):
    o = AdaptiveCircuitOptimizer(adaptation_schedule=schedule)
    got = []
    for epoch in range(11):
        got.append(o.get_depth_for_epoch(epoch, 10))
        assert o.current_depth == got[-1] and type(got[-1]) is int
    assert got == depths


@pytest.mark.parametrize("kwargs, epoch, total, depth", [
    ({}, 15, 10, 1),                                   # not clamped below min_depth
    ({}, 25, 10, -1),
    ({"adaptation_schedule": "exponential"}, 10, 10, 3),   # 2.0996 at progress 1
    ({"initial_depth": 5, "adaptation_schedule": "step"}, 0, 10, 5),
    ({"initial_depth": 5, "adaptation_schedule": "step"}, 3, 10, 4),   # ceil(3.5)
    ({"initial_depth": 5, "adaptation_schedule": "step"}, 7, 10, 2),
    ({}, 1, 0, 2),                                     # total_epochs 0 counts as 1
    ({}, 1, -5, 2),
    ({"min_depth": 8}, 5, 10, 6),                      # min_depth above initial_depth: the depth rises
    ({}, 3.9, 10.7, 4),                                # integers by truncation: 3 / 10
])
def test_schedule_edges(kwargs, epoch, total, depth):
    assert AdaptiveCircuitOptimizer(**kwargs).get_depth_for_epoch(epoch, total) == depth


def test_unknown_schedule_warns_on_every_call_and_runs_linear(logs):
    o = AdaptiveCircuitOptimizer(adaptation_schedule="Linear")
    logs.clear()
    assert [o.get_depth_for_epoch(e, 10) for e in (0, 10)] == [4, 2]
    assert logs("WARNING") == logs() == ["Unknown schedule 'Linear', using linear"] * 2


def test_schedule_reads_the_fields_at_each_call():
    o = AdaptiveCircuitOptimizer()
    o.initial_depth, o.min_depth, o.adaptation_schedule = 10, 0, "step"
    assert o.get_depth_for_epoch(5, 10) == 5


# ---------------------------------------------------------------- rotation merging


def test_merging_example():
    gates = [rot("ry", 0, 0.5), rot("ry", 0, 0.25), rot("rz", 0, 1.0), {"gate": "ry", "targets": [1], "rotation": 7.0},
             cnot()]
    before = copy.deepcopy(gates)
    out = AdaptiveCircuitOptimizer()._merge_rotations(gates)
    assert out == [rot("ry", 0, 0.75), rot("rz", 0, 1.0), {"gate": "ry", "targets": [1],
                                                            "rotation": 0.7168146928204138}, cnot()]
    assert gates == before
    assert out[3] is gates[4]
    assert out[0] is not gates[0] and out[1] is not gates[2]


@pytest.mark.parametrize("gates, expected", [
    # one gate: the same list, its angle not reduced
    ([rot("rx", 0, 7.0)], [rot("rx", 0, 7.0)]),
    # a run of one is still reduced, negative angles into [0, 2π)
    ([rot("rx", 0, -0.3), cnot()], [rot("rx", 0, 5.983185307179586), cnot()]),
    # anything between two rotations ends the run, even on another qubit
    ([rot("rx", 0, 1.0), rot("rx", 1, 1.0), rot("rx", 0, 1.0)],
     [rot("rx", 0, 1.0), rot("rx", 1, 1.0), rot("rx", 0, 1.0)]),
    ([rot("rx", 0, 1.0), {"gate": "h", "target": 1}, rot("rx", 0, 1.0)],
     [rot("rx", 0, 1.0), {"gate": "h", "target": 1}, rot("rx", 0, 1.0)]),
    # "target" wins over "targets", qubit 0 included; "targets" alone gives its first qubit
    ([rot("rz", 0, 1.0, targets=[1]), {"gate": "rz", "targets": [0, 1], "rotation": 1.0}],
     [rot("rz", 0, 2.0, targets=[1])]),
    # no qubit at all (and an empty "targets") is one qubit, None
    ([{"gate": "ry", "rotation": 1.0}, {"gate": "ry", "targets": [], "rotation": 2.0}],
     [{"gate": "ry", "rotation": 3.0}]),
    # an absent angle counts as 0.0 and the copy gains one
    ([{"gate": "rx", "target": 0}, {"gate": "rx", "target": 0}], [rot("rx", 0, 0.0)]),
    # other keys travel with the first gate of the run; upper-case names are not rotations
    ([rot("rx", 0, 1.0, phases=[0.5]), rot("rx", 0, 1.0, note="x"), rot("RX", 0, 1.0), rot("RX", 0, 1.0)],
     [rot("rx", 0, 2.0, phases=[0.5]), rot("RX", 0, 1.0), rot("RX", 0, 1.0)]),
    # integer angles are summed by the host and reduced as floats
    ([rot("rz", 0, 3), rot("rz", 0, 4)], [rot("rz", 0, 7 % TWO_PI)]),
])
def test_merging_cases(gates, expected):
    out = AdaptiveCircuitOptimizer()._merge_rotations(gates)
    assert out == expected
    if len(gates) <= 1:
        assert out is gates


@pytest.mark.parametrize("angles", [
    [3, 0.5], [0.5, 3], [3, 4], [-0.0], [-1e-20], [1e300, -1e300], [float("inf")], [np.float64(0.5), 0.25],
    [0.25, np.float64(0.5)], [True, 1.5], [-7.5, -7.5, -7.5],
])
def test_merged_angles_are_summed_and_reduced_as_the_host_does(angles):
    out = AdaptiveCircuitOptimizer()._merge_rotations([rot("rz", 0, a) for a in angles] + [cnot()])
    total = angles[0]
    for a in angles[1:]:
        total = total + a
    expected = total % TWO_PI
    got = out[0]["rotation"]
    assert type(got) is type(expected)
    assert repr(got) == repr(expected)


def test_merged_copies_are_shallow():
    phases = [0.5]
    out = AdaptiveCircuitOptimizer()._merge_rotations([rot("rx", 0, 1.0, phases=phases), rot("rx", 0, 1.0)])
    assert out[0]["phases"] is phases


# ---------------------------------------------------------------- identity removal


@pytest.mark.parametrize("gate, kept", [
    (rot("rx", 0, TWO_PI), False),
    (rot("ry", 0, -1e-7), False),
    (rot("rz", 0), False),                     # no angle: 0.0
    (rot("p", 0, 4 * math.pi), False),
    (rot("rx", 0, 1e-6), True),                # exactly the threshold stays
    (rot("rx", 0, TWO_PI - 1e-6), True),
    (rot("rx", 0, 0.5), True),
    (rot("RX", 0, 0.0), True),
    ({"gate": "h", "target": 0}, True),
    (rot("rx", 0, float("nan")), True),
    (rot("rx", 0, -TWO_PI * 3), False),
    (rot("rx", 0, 0), False),                  # integers and numpy floats through the host's arithmetic
    (rot("rx", 0, 3), True),
    (rot("rx", 0, np.float64(-TWO_PI)), False),
    (rot("rx", 0, np.float32(0.5)), True),
])
def test_identity_removal_cases(gate, kept):
    out = AdaptiveCircuitOptimizer()._remove_identity_gates([gate], 1e-6)
    assert (out == [gate]) is kept
    if kept:
        assert out[0] is gate


def test_identity_removal_threshold_argument():
    o = AdaptiveCircuitOptimizer()
    gates = [rot("rx", 0, 0.01), rot("rx", 0, TWO_PI - 0.01), rot("rx", 0, 0.5)]
    assert o._remove_identity_gates(gates, 0.1) == [gates[2]]
    assert o._remove_identity_gates(gates, 0) == gates        # an integer threshold is taken as a float


def test_opposite_rotations_merge_and_vanish_only_with_merging():
    gates = [rot("rx", 0, 0.5), rot("rx", 0, -0.5)]
    circuit = {"qubits": 1, "circuit": gates}
    assert AdaptiveCircuitOptimizer().optimize_circuit(circuit)["circuit"] == []
    assert AdaptiveCircuitOptimizer(enable_gate_merging=False).optimize_circuit(circuit)["circuit"] == gates


# ---------------------------------------------------------------- controlled rotations


@pytest.mark.parametrize("control", [{"control": 0}, {"controls": [0]}, {"controls": [0, 2]}])
def test_controlled_rotations_pass_both_passes_unchanged(control):
    o = AdaptiveCircuitOptimizer()
    controlled = rot("rz", 1, 0.5, **control)
    gates = [rot("rz", 1, 0.5), controlled, rot("rz", 1, 0.25), rot("rz", 1, 0.25)]
    out = o._merge_rotations(gates)
    # the controlled one is not merged with its plain neighbours and ends the run before it
    assert out == [rot("rz", 1, 0.5), controlled, rot("rz", 1, 0.5)]
    assert out[1] is controlled
    # a controlled rotation by a whole turn is a Z on the control, not an identity
    whole_turn = rot("rz", 1, TWO_PI, **control)
    assert o._remove_identity_gates([whole_turn, rot("rz", 1, TWO_PI)], 1e-6) == [whole_turn]
    assert o.optimize_circuit({"circuit": [whole_turn, whole_turn]})["circuit"] == [whole_turn, whole_turn]


def test_controlled_phase_by_a_whole_turn_is_still_the_identity():
    gate = rot("p", 1, TWO_PI, control=0)
    assert AdaptiveCircuitOptimizer()._remove_identity_gates([gate], 1e-6) == []


# ---------------------------------------------------------------- entanglement pruning


def layout(n, entangling):
    return [cnot() if i in entangling else {"gate": "h", "target": 0, "i": i} for i in range(n)]


@pytest.mark.parametrize("n, entangling, target, removed", [
    (12, {1, 3, 5, 7, 9, 11}, 10, [3, 7]),                 # middle [3, 5, 7, 9], excess 2, step 2.0
    (9, {0, 1, 2, 3, 4, 5, 6}, 6, [1, 2, 4]),              # five middle gates, excess 3, step 5/3
    (20, {0, 5, 10, 15}, 2, [5, 10]),                      # excess beyond the middle: all middle ones go
    (8, {2, 3, 4}, 7, [3]),
])
def test_pruning_positions(n, entangling, target, removed):
    gates = layout(n, entangling)
    out = AdaptiveCircuitOptimizer()._prune_entanglement(gates, target)
    assert out == [g for i, g in enumerate(gates) if i not in removed]
    assert all(any(g is h for h in gates) for g in out)


@pytest.mark.parametrize("gates, target", [
    (layout(10, {0, 9}), 2),                         # two entangling gates: nothing pruned
    (layout(10, set()), 2),                          # none at all
    (layout(10, {1, 2, 3, 4}), 10),                  # not deeper than the target
    (layout(10, {1, 2, 3, 4}), 11),
])
def test_pruning_returns_the_list_itself_when_nothing_goes(gates, target):
    assert AdaptiveCircuitOptimizer()._prune_entanglement(gates, target) is gates


def test_pruning_recognises_every_entangling_name():
    gates = [{"gate": name} for name in ("cnot", "cz", "swap", "ms", "CNOT", "ms")]
    out = AdaptiveCircuitOptimizer()._prune_entanglement(gates, 0)
    assert out == [gates[0], gates[4], gates[5]]


# ---------------------------------------------------------------- optimize_circuit


def test_optimize_circuit_result_and_log(logs):
    gates = [rot("ry", 0, 0.5), rot("ry", 0, 0.25), rot("rx", 1, TWO_PI), cnot(), cnot(), cnot(), cnot()]
    circuit = {"qubits": 2, "circuit": gates, "name": "kept out"}
    before = copy.deepcopy(circuit)
    o = AdaptiveCircuitOptimizer()
    logs.clear()
    out = o.optimize_circuit(circuit, target_depth=3)
    assert out == {"qubits": 2, "circuit": [rot("ry", 0, 0.75), cnot(), cnot()]}
    assert list(out) == ["qubits", "circuit"]
    assert circuit == before
    assert out["circuit"][1] is gates[3] and out["circuit"][2] is gates[6]
    assert logs("DEBUG") == logs() == [
        "Circuit optimization: 7\u21923 depth, 7\u21923 gates, "
        "techniques=['gate_merging', 'identity_removal', 'entanglement_pruning']"]
    assert o.current_depth == 4


def test_optimize_circuit_shares_the_input_list_when_no_pass_runs():
    gates = [rot("rx", 0, 1.0), rot("rx", 0, 1.0)]
    circuit = {"circuit": gates}
    out = plain().optimize_circuit(circuit, target_depth=0)
    assert out == {"qubits": 0, "circuit": gates} and out["circuit"] is gates
    out = plain(enable_entanglement_pruning=True).optimize_circuit(circuit, target_depth=1)
    assert out["circuit"] is gates      # pruning found nothing to remove


def test_optimize_circuit_without_gates():
    assert AdaptiveCircuitOptimizer().optimize_circuit({}) == {"qubits": 0, "circuit": []}
    assert AdaptiveCircuitOptimizer().optimize_circuit({"qubits": None}) == {"qubits": None, "circuit": []}


def test_pruning_is_listed_only_when_it_runs(logs):
    gates = [{"gate": "h", "target": q % 3} for q in range(10)]
    logs.clear()
    out = AdaptiveCircuitOptimizer().optimize_circuit({"qubits": 3, "circuit": gates}, target_depth=12)
    assert out["circuit"] == gates
    assert logs()[-1].endswith("techniques=['gate_merging', 'identity_removal']")


@pytest.mark.parametrize("kwargs, target, current", [
    ({"target_depth": 1}, 1, 4),                               # an explicit target leaves current_depth
    ({"target_depth": 1, "epoch": 10, "total_epochs": 10}, 1, 4),
    ({"epoch": 10, "total_epochs": 10}, 2, 2),                 # from the epoch: current_depth follows
    ({"epoch": 10}, 4, 4),                                     # half an epoch pair: current_depth
    ({"total_epochs": 10}, 4, 4),
    ({}, 4, 4),
])
def test_optimize_circuit_target(kwargs, target, current):
    seen = []

    class Watch(AdaptiveCircuitOptimizer):
        def _prune_entanglement(self, gates, target_depth):
            seen.append(target_depth)
            return gates

    o = Watch()
    o.optimize_circuit({"circuit": layout(20, {0, 1, 2})}, **kwargs)
    assert seen == [target] and o.current_depth == current


def test_optimize_circuit_reaches_its_steps_through_the_object():
    calls = []

    class Custom(AdaptiveCircuitOptimizer):
        def get_depth_for_epoch(self, epoch, total_epochs):
            calls.append(("depth", epoch, total_epochs))
            return 1

        def _merge_rotations(self, gates):
            calls.append("merge")
            return gates[1:]

        def _remove_identity_gates(self, gates, threshold):
            calls.append(("identity", threshold))
            return gates

        def _compute_depth(self, gates):
            calls.append("depth")
            return 100

    gates = layout(6, {1, 2, 3, 4})
    out = Custom(identity_threshold=0.5).optimize_circuit({"circuit": gates}, epoch=2, total_epochs=8)
    # depth 100 > target 1: pruning runs and uses the overridden depth too (excess 99)
    assert out["circuit"] == [gates[1], gates[4], gates[5]]
    assert calls == [("depth", 2, 8), "merge", ("identity", 0.5), "depth", "depth", "depth"]


def test_get_statistics():
    o = AdaptiveCircuitOptimizer(adaptation_schedule="step", enable_identity_removal=False)
    o.get_depth_for_epoch(9, 10)
    stats = o.get_statistics()
    assert stats == {"current_depth": 2, "min_depth": 2, "initial_depth": 4, "adaptation_schedule": "step",
                     "optimizations_enabled": {"gate_merging": True, "identity_removal": False,
                                               "entanglement_pruning": True}}
    assert list(stats) == ["current_depth", "min_depth", "initial_depth", "adaptation_schedule",
                           "optimizations_enabled"]


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("call, kind, message", [
    (lambda o: o.optimize_circuit(Table(circuit=[])), TypeError,
     "Argument 'circuit' has incorrect type (expected dict, got Table)"),
    (lambda o: o.optimize_circuit(None), TypeError, "Argument 'circuit' has incorrect type (expected dict, got NoneType)"),
    (lambda o: o.optimize_circuit({"circuit": (rot("rx", 0, 1.0),)}), TypeError,
     "Argument 'gates' has incorrect type (expected list, got tuple)"),
    (lambda o: o.optimize_circuit({"circuit": [1, 2]}), AttributeError, "'int' object has no attribute 'get'"),
    (lambda o: o.optimize_circuit({"circuit": [rot("rx", 0, "a"), rot("rx", 0, 1.0)]}), TypeError,
     'can only concatenate str (not "float") to str'),
    (lambda o: o.optimize_circuit({}, target_depth="3"), TypeError,
     "Argument 'target_depth' has incorrect type (expected int, got str)"),
    (lambda o: o._prune_entanglement([], None), TypeError,
     "Argument 'target_depth' has incorrect type (expected int, got NoneType)"),
    (lambda o: o.get_depth_for_epoch(None, 10), TypeError,
     "Argument 'epoch' has incorrect type (expected int, got NoneType)"),
])
def test_wrong_kinds_and_host_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call(AdaptiveCircuitOptimizer())
    assert str(e.value) == message


def test_a_gate_list_that_is_not_a_list_fails_by_the_depth_step():
    with pytest.raises(TypeError, match="Argument 'gates' has incorrect type"):
        plain().optimize_circuit({"circuit": (1, 2)})


def test_a_failing_pass_keeps_the_depth_derived_before_it():
    o = AdaptiveCircuitOptimizer()
    with pytest.raises(AttributeError):
        o.optimize_circuit({"circuit": [None, None]}, epoch=10, total_epochs=10)
    assert o.current_depth == 2     # the target was derived before the failing pass


def test_gates_that_are_other_mappings_answer_through_their_own_get():
    class Gate(dict):
        def get(self, key, default=None):
            return "rx" if key == "gate" else super().get(key, default)

    gates = [Gate(target=0, rotation=1.0), Gate(target=0, rotation=2.0)]
    out = AdaptiveCircuitOptimizer()._merge_rotations(gates)
    assert out == [{"target": 0, "rotation": 3.0}]


# ---------------------------------------------------------------- against a plain reference


@pytest.mark.parametrize("seed", range(6))
def test_passes_agree_with_a_plain_reference(seed):
    rng = random.Random(seed)
    gates = random_gates(rng, 300)
    before = copy.deepcopy(gates)
    o = AdaptiveCircuitOptimizer()
    merged = o._merge_rotations(gates)
    assert merged == merge_rotations(gates)
    cleaned = o._remove_identity_gates(merged, 1e-6)
    assert cleaned == remove_identities(merged, 1e-6)
    target = rng.randrange(len(cleaned))
    assert o._prune_entanglement(cleaned, target) == prune_entanglement(cleaned, target)
    out = o.optimize_circuit({"qubits": 2, "circuit": gates}, target_depth=target)
    assert out["circuit"] == prune_entanglement(remove_identities(merge_rotations(gates), 1e-6), target)
    assert gates == before
