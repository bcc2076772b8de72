"""Circuit model: gate kinds, parameters, gates, UnifiedCircuit and its dictionary and JSON forms."""

import copy
import json
import math
import random

import numpy as np
import pytest

from support.helpers import cpp_allocation_failure, run_fresh

from korvid.core.ambrelith import Gate, GateType, Parameter, UnifiedCircuit

KINDS = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"]


def gate_fields(g):
    return (g.gate_type, g.targets, g.controls, g.parameters, g.name)


@pytest.fixture
def bell_with_angles():
    """H, CNOT and a symbolic RY layer: gates share registry parameters."""
    c = UnifiedCircuit(2)
    c.add_gate("H", 0).add_gate("CNOT", [0, 1]).add_parameterized_layer("RY", "theta")
    c.add_gate("RZ", 1, parameters={"angle": 0.25})
    return c


# ---------------------------------------------------------------- gate kinds


def test_gate_type_members_are_their_text():
    assert [m.name for m in GateType] == KINDS
    assert all(m.value == m.name for m in GateType)
    assert GateType.H == "H" and "H" in {GateType.H} and {"CNOT": 1}[GateType.CNOT] == 1
    assert GateType("CNOT") is GateType.CNOT and GateType(GateType.X) is GateType.X
    assert str(GateType.CNOT) == "GateType.CNOT"
    with pytest.raises(ValueError, match="'cnot' is not a valid GateType"):
        GateType("cnot")


# ---------------------------------------------------------------- Parameter


def test_parameter_record():
    p = Parameter("theta")
    assert (p.value, p.is_symbolic) == (None, False)
    assert Parameter("a", 0.5, True) == Parameter(name="a", value=0.5, is_symbolic=True)
    assert Parameter("a", 0.5) != Parameter("a", 0.6)
    with pytest.raises(TypeError):
        Parameter()


def test_parameter_dict_form():
    p = Parameter("theta_0", None, True)
    assert list(p.to_dict().items()) == [("name", "theta_0"), ("value", None), ("is_symbolic", True)]
    assert Parameter.from_dict({"name": "x"}) == Parameter("x", None, False)
    assert Parameter.from_dict(p.to_dict()) == p
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        Parameter.from_dict({"name": "x", "extra": 1})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        Parameter.from_dict({"value": 1})
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got list\)"):
        Parameter.from_dict([])


# ---------------------------------------------------------------- Gate


def test_gate_post_init_converts_text_and_single_target():
    g = Gate("H", 0)
    assert g.gate_type is GateType.H and g.targets == [0]
    assert Gate(GateType.X, True).targets == [True]
    x = Gate("X", [1], controls=0)
    assert x.controls == 0  # only add_gate turns integer controls into a list
    odd = Gate(5, (1, 2))  # neither text nor integer: stored as given, not checked
    assert (odd.gate_type, odd.targets) == (5, (1, 2))


@pytest.mark.parametrize(
    "kind, targets, message",
    [
        ("CNOT", [0], "GateType.CNOT requires exactly 2 target qubits"),
        ("MS", [0, 1, 2], "GateType.MS requires exactly 2 target qubits"),
        ("RY", [0, 1], "GateType.RY requires exactly 1 target qubit"),
        ("GPI2", [], "GateType.GPI2 requires exactly 1 target qubit"),
    ],
)
def test_gate_target_count(kind, targets, message):
    with pytest.raises(ValueError) as err:
        Gate(kind, targets)
    assert str(err.value) == message


@pytest.mark.parametrize("kind, targets", [("CCX", [0, 1, 2]), ("CCX", []), ("CSWAP", [0, 1, 2, 3]), ("MS", [0, 0])])
def test_gate_kinds_not_checked(kind, targets):
    assert Gate(kind, targets).targets == targets


def test_gate_validate_again_after_change():
    g = Gate("CZ", [0, 1])
    g.targets = [0]
    with pytest.raises(ValueError, match="GateType.CZ requires exactly 2 target qubits"):
        g._validate_gate()


def test_gate_subclass_check_runs_through_the_object():
    class Strict(Gate):
        def _validate_gate(self):
            raise ValueError("strict")

    with pytest.raises(ValueError, match="strict"):
        Strict("H", 0)


def test_gate_dict_form():
    g = Gate("H", 0)
    assert g.to_dict() == {"gate_type": "H", "targets": [0]}
    back = Gate.from_dict(g.to_dict())
    assert gate_fields(back) == (GateType.H, [0], None, None, None)

    p = Parameter("phi", None, True)
    full = Gate("RZ", [1], controls=[0], parameters={"angle": p, "k": 2, "raw": {"v": 1}}, name="lbl")
    d = full.to_dict()
    assert list(d) == ["gate_type", "targets", "controls", "parameters", "name"]
    assert d["parameters"] == {"angle": p.to_dict(), "k": 2, "raw": {"v": 1}}
    assert d["targets"] is full.targets  # the gate's own list, not a copy
    rebuilt = Gate.from_dict(d)
    assert rebuilt == full
    assert rebuilt.parameters["raw"] == {"v": 1}  # a dictionary without "name" stays a dictionary
    assert Gate.from_dict({"gate_type": "H", "targets": 0, "parameters": None}).parameters is None


@pytest.mark.parametrize(
    "data, error, match",
    [
        ({"gate_type": "H", "targets": [0], "color": 1}, TypeError, "unexpected keyword argument 'color'"),
        ({"targets": [0]}, TypeError, "missing 1 required positional argument: 'gate_type'"),
        ({"gate_type": "cnot", "targets": [0, 1]}, ValueError, "'cnot' is not a valid GateType"),
        ({"gate_type": "CNOT", "targets": [0]}, ValueError, "GateType.CNOT requires exactly 2 target qubits"),
    ],
)
def test_gate_from_dict_refusals(data, error, match):
    before = copy.deepcopy(data)
    with pytest.raises(error, match=match):
        Gate.from_dict(data)
    assert data == before


# ---------------------------------------------------------------- construction and add_gate


def test_circuit_construction():
    c = UnifiedCircuit(2)
    assert (c.n_qubits, c.gates, c.parameters, c._metadata, c._depth) == (2, [], {}, {}, None)
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        UnifiedCircuit(0)
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        UnifiedCircuit("3")


@pytest.mark.parametrize("n", [3.0, np.float64(3.0), np.int64(3), True])
def test_a_whole_number_of_qubits_is_taken_as_an_int(n):
    c = UnifiedCircuit(n)
    assert c.n_qubits == int(n) and type(c.n_qubits) is int


@pytest.mark.parametrize("n", [2.7, 0.5, -1.5, np.float64(2.5), float("nan"), float("inf")])
def test_a_fraction_of_a_qubit_is_refused_as_range_refuses_it(n):
    with pytest.raises(TypeError) as err:
        UnifiedCircuit(n)
    assert str(err.value) == f"Argument 'n_qubits' must be a whole number, got {n}"
    d = UnifiedCircuit(2).to_dict()
    d["n_qubits"] = n
    with pytest.raises(TypeError, match="must be a whole number"):
        UnifiedCircuit.from_dict(d)


@pytest.mark.parametrize("targets, controls, bad", [(2, None, 2), (-1, None, -1), ([0, 5], None, 5), (0, 2, 2),
                                                    (0, [-1], -1), (np.array([5]), None, 5),
                                                    (np.array([5]), np.array([-5]), 5), ((0,), (-5,), -5)])
def test_add_gate_range(targets, controls, bad):
    c = UnifiedCircuit(2)
    with pytest.raises(ValueError) as err:
        c.add_gate("X", targets, controls=controls, parameters={"angle": "new"})
    assert str(err.value) == f"Qubit indices must be in range [0, 2), got {bad}"
    assert c.gates == [] and c.parameters == {}  # refused before anything changed


def tensor(values):
    return pytest.importorskip("torch").tensor(values)


@pytest.mark.parametrize("targets, controls, stored", [
    ([1.0], None, ([1], None)), ([np.float64(1.0)], [np.int64(0)], ([1], [0])), (1, [0.0], ([1], [0])),
    ((1,), (np.int64(0),), ([1], [0])), (np.array([1]), np.array([0.0]), ([1], [0])), ((2.0, 0), [], ([2, 0], [])),
    (range(1, 3), None, ([1, 2], None)), (np.array([0, 1]), None, ([0, 1], None)),
    (lambda: tensor([2, 0]), lambda: tensor([1.0]), ([2, 0], [1])), ([np.array(7) - 5], None, ([2], None)),
])
def test_add_gate_takes_a_whole_qubit_number_as_its_int(targets, controls, stored):
    targets, controls = (q() if callable(q) else q for q in (targets, controls))
    c = UnifiedCircuit(3).add_gate("CNOT" if len(stored[0]) == 2 else "X", targets, controls=controls)
    g = c.gates[0]
    assert (g.targets, g.controls) == stored
    assert all(type(q) is int for q in g.targets + (g.controls or []))
    assert c.depth == 1 and UnifiedCircuit.from_json(c.to_json()).gates == c.gates


def test_add_gate_keeps_a_list_of_plain_qubits_as_given():
    given = [0, 1]
    assert UnifiedCircuit(2).add_gate("CNOT", given).gates[0].targets is given
    fractional = [0, 1.0]
    assert UnifiedCircuit(2).add_gate("CNOT", fractional).gates[0].targets == [0, 1] and fractional == [0, 1.0]


@pytest.mark.parametrize("targets, controls, message", [
    ([2.5], None, "Argument 'targets[0]' must be a whole number, got 2.5"),
    ([0, float("nan")], None, "Argument 'targets[1]' must be a whole number, got nan"),
    ([1], [0.5], "Argument 'controls[0]' must be a whole number, got 0.5"),
    ([True], None, "Argument 'targets[0]' has incorrect type (expected int, got bool)"),
    (["0"], None, "Argument 'targets[0]' has incorrect type (expected int, got str)"),
    ([np.True_], None, "Argument 'targets[0]' has incorrect type (expected int, got numpy.bool)"),
    ([0], np.array([True]), "Argument 'controls[0]' has incorrect type (expected int, got numpy.bool)"),
    (lambda: [tensor(True)], None, "Argument 'targets[0]' has incorrect type (expected int, got Tensor)"),
    ([np.array(1.5)], None, "Argument 'targets[0]' must be a whole number, got 1.5"),
    (lambda: [tensor(0.5)], None, "Argument 'targets[0]' must be a whole number, got 0.5"),
    (np.array([0.5]), None, "Argument 'targets[0]' must be a whole number, got 0.5"),
    (np.int64(1), None, "Argument 'targets' must be a qubit index (int) or a sequence of them, got numpy.int64"),
    (1.0, None, "Argument 'targets' must be a qubit index (int) or a sequence of them, got float"),
    (np.array(1), None, "Argument 'targets' must be a qubit index (int) or a sequence of them, got numpy.ndarray"),
    ("01", None, "Argument 'targets' must be a qubit index (int) or a sequence of them, got str"),
    ([0], {1}, "Argument 'controls' must be a qubit index (int) or a sequence of them, got set"),
    ([0], {1: 0}, "Argument 'controls' must be a qubit index (int) or a sequence of them, got dict"),
])
def test_add_gate_refuses_a_qubit_that_is_not_a_whole_number(targets, controls, message):
    targets = targets() if callable(targets) else targets
    c = UnifiedCircuit(2)
    with pytest.raises(TypeError) as err:
        c.add_gate("X", targets, controls=controls, parameters={"angle": "new"})
    assert str(err.value) == message
    assert c.gates == [] and c.parameters == {}


@pytest.mark.parametrize("kind, targets, controls, repeated", [
    ("CNOT", [0, 0], None, 0), ("SWAP", [1, 1.0], None, 1), ("X", [0], [0], 0), ("CCX", [0, 1, 0], None, 0),
    ("H", [2], [0, 0], 0), ("X", np.array([0]), np.array([0]), 0), ("SWAP", (1, np.int64(1)), None, 1),
])
def test_add_gate_refuses_a_qubit_given_twice(kind, targets, controls, repeated):
    c = UnifiedCircuit(3)
    with pytest.raises(ValueError) as err:
        c.add_gate(kind, targets, controls=controls, parameters={"angle": "new"})
    assert str(err.value) == (f"Qubit {repeated} is given more than once: the qubits of a gate (targets and "
                              "controls) must be distinct")
    assert c.gates == [] and c.parameters == {}


def test_add_gate_fields_and_chaining():
    c = UnifiedCircuit(3)
    assert c.add_gate("X", 2, controls=0, name="cx") is c
    g = c.gates[0]
    assert gate_fields(g) == (GateType.X, [2], [0], None, "cx")
    c.add_gate("H", 1, parameters={})
    assert c.gates[1].parameters == {}
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        c.add_gate("H", 0, name=3)
    with pytest.raises(TypeError, match=r"Argument 'parameters' has incorrect type"):
        c.add_gate("H", 0, parameters=[("angle", 1)])


def test_add_gate_parameter_values():
    c = UnifiedCircuit(1)
    c.add_gate("RZ", 0, parameters={"angle": "theta", "a": 1, "b": 0.5, "flag": True})
    c.add_gate("RX", 0, parameters={"angle": "theta"})
    first, second = c.gates
    assert first.parameters == {"angle": c.parameters["theta"], "a": 1, "b": 0.5, "flag": True}
    assert first.parameters["angle"] is second.parameters["angle"] is c.parameters["theta"]
    assert c.parameters["theta"] == Parameter("theta", None, True)
    assert c.n_parameters == 1


class Angle:
    def __float__(self):
        return 0.3


def torch_scalar():
    torch = pytest.importorskip("torch")
    return torch.tensor(0.3, dtype=torch.float64)


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array(0.3), 0.3), (torch_scalar, 0.3), (Angle, 0.3), (lambda: __import__("decimal").Decimal("0.3"), 0.3),
    (lambda: __import__("fractions").Fraction(3, 10), 0.3), (Index, 3.0), (lambda: np.float32(0.5), 0.5),
    (lambda: np.float16(0.25), 0.25), (lambda: np.longdouble(0.3), 0.3), (lambda: np.int8(-3), -3.0),
    (lambda: np.uint64(2 ** 63), 2.0 ** 63), (lambda: np.int64(3), 3.0),
], ids=["0-d array", "tensor", "__float__", "Decimal", "Fraction", "__index__", "float32", "float16", "longdouble",
        "int8", "uint64", "int64"])
def test_a_real_scalar_parameter_is_taken_as_its_float(make, expected):
    c = UnifiedCircuit(1).add_gate("RY", 0, parameters={"angle": make()})
    angle = c.gates[0].parameters["angle"]
    assert type(angle) is float and angle == expected
    assert UnifiedCircuit.from_json(c.to_json()).gates == c.gates


@pytest.mark.parametrize("value, shown", [
    (None, "got NoneType"), ([0.3], "got list"), (0.3 + 0j, "got complex"), (np.complex64(0.3), "got numpy.complex64"),
    (np.array(0.3 + 1j), "got numpy.ndarray"), (np.array([0.3]), "got a numpy.ndarray of shape (1,)"),
    (np.array([[0.1, 0.2]]), "got a numpy.ndarray of shape (1, 2)"), (b"0.3", "got bytes"), (object(), "got object"),
])
def test_a_parameter_value_that_is_not_one_real_number_is_refused_by_key(value, shown):
    c = UnifiedCircuit(1)
    with pytest.raises(TypeError) as err:
        c.add_gate("RY", 0, parameters={"name": "phi", "angle": value})
    assert str(err.value).startswith("Gate parameter 'angle' must be ") and str(err.value).endswith(shown)
    assert c.gates == [] and c.parameters == {}  # refused before a name was registered


def test_add_gate_parameter_objects():
    c = UnifiedCircuit(1)
    phi = Parameter("phi", None, True)
    other_phi = Parameter("phi", None, True)
    fixed = Parameter("fixed", 0.3, False)
    c.add_gate("RZ", 0, parameters={"angle": phi})
    c.add_gate("RZ", 0, parameters={"angle": other_phi})
    c.add_gate("RZ", 0, parameters={"angle": fixed})
    assert c.parameters == {"phi": phi} and c.parameters["phi"] is phi
    assert c.gates[1].parameters["angle"] is other_phi  # kept, but not registered
    bound = c.bind_parameters({"phi": 1.0, "fixed": 2.0})
    assert [(g.parameters["angle"].value, g.parameters["angle"].is_symbolic) for g in bound.gates] == [
        (1.0, False), (1.0, False), (0.3, False)]  # every record of a registered name; "fixed" is not one
    assert bound.gates[1].parameters["angle"] is not bound.parameters["phi"]  # bound, still its own record
    assert other_phi.value is None and other_phi.is_symbolic  # the source is untouched


def test_failed_gate_keeps_registered_names():
    c = UnifiedCircuit(2)
    with pytest.raises(ValueError, match="GateType.RX requires exactly 1 target qubit"):
        c.add_gate("RX", [0, 1], parameters={"angle": "alpha"})
    assert c.gates == [] and list(c.parameters) == ["alpha"]


# ---------------------------------------------------------------- layers


def test_parameterized_layer():
    c = UnifiedCircuit(3)
    c.add_parameterized_layer("RY", "theta")
    assert [g.parameters["angle"].name for g in c.gates] == ["theta_0", "theta_1", "theta_2"]
    assert c.get_parameter_names() == ["theta_0", "theta_1", "theta_2"]
    c.add_parameterized_layer(GateType.RY, "theta")
    assert len(c) == 6 and c.n_parameters == 3
    assert c.gates[3].parameters["angle"] is c.gates[0].parameters["angle"]
    c.add_parameterized_layer("RZ", "phi", qubits=[2, 0])
    assert c.get_parameter_names()[-2:] == ["phi_2", "phi_0"]
    assert c.add_parameterized_layer("RZ", "none", qubits=[]) is c and len(c) == 8


def test_parameterized_layer_partial_failure():
    c = UnifiedCircuit(2)
    with pytest.raises(ValueError, match=r"range \[0, 2\)"):
        c.add_parameterized_layer("RY", "t", qubits=[1, 5])
    assert len(c) == 1
    with pytest.raises(TypeError, match="'param_prefix'"):
        c.add_parameterized_layer("RY", 7)


@pytest.mark.parametrize(
    "n, pattern, pairs",
    [
        (4, "linear", [[0, 1], [1, 2], [2, 3]]),
        (3, "circular", [[0, 1], [1, 2], [2, 0]]),
        (2, "circular", [[0, 1]]),
        (4, "full", [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]),
        (1, "full", []),
    ],
)
def test_entangling_layer(n, pattern, pairs):
    c = UnifiedCircuit(n).add_entangling_layer(pattern=pattern)
    assert [g.targets for g in c.gates] == pairs
    assert all(g.gate_type is GateType.CNOT for g in c.gates)


def test_entangling_layer_refusals():
    c = UnifiedCircuit(3)
    with pytest.raises(ValueError, match="^Unknown entanglement pattern: Linear$"):
        c.add_entangling_layer(pattern="Linear")
    with pytest.raises(ValueError, match="GateType.H requires exactly 1 target qubit"):
        c.add_entangling_layer("H")
    assert c.gates == []
    assert [g.gate_type for g in c.add_entangling_layer("CZ").gates] == [GateType.CZ] * 2


def test_layers_go_through_a_derived_add_gate():
    calls = []

    class Logged(UnifiedCircuit):
        def add_gate(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().add_gate(*args, **kwargs)

    c = Logged(2).add_parameterized_layer("RY", "t").add_entangling_layer()
    assert len(calls) == 3 and len(c) == 3
    assert calls[0] == ((), {"gate_type": "RY", "targets": [0], "parameters": {"angle": "t_0"}})


# ---------------------------------------------------------------- depth


@pytest.mark.parametrize(
    "gates, depth",
    [
        ([], 0),
        ([("H", 0), ("CNOT", [0, 1]), ("H", 1)], 3),
        ([("H", 0), ("H", 1)], 1),
        ([("X", [2], [0]), ("H", 0), ("H", 1)], 2),  # controls count like targets
        ([("CCX", [0, 1, 2]), ("H", 0), ("H", 1), ("H", 2)], 2),
    ],
)
def test_depth(gates, depth):
    c = UnifiedCircuit(3)
    for g in gates:
        c.add_gate(g[0], g[1], controls=g[2] if len(g) > 2 else None)
    assert c.depth == depth
    with pytest.raises(AttributeError):
        c.depth = 5


def test_depth_cache():
    c = UnifiedCircuit(2).add_gate("H", 0)
    assert c.depth == 1 and c._depth == 1
    c.gates.append(Gate("H", 0))
    assert c.depth == 1  # direct edits do not reset the cache
    c.add_gate("H", 1)
    assert c._depth is None and c.depth == 2


@pytest.mark.parametrize("bad", [[2], [-1], [0, 7]])
def test_depth_refuses_unchecked_indices(bad):
    c = UnifiedCircuit(2)
    c.gates.append(Gate("CCX", bad))
    with pytest.raises(ValueError, match=rf"^Qubit indices must be in range \[0, 2\), got {bad[-1]}$"):
        c.depth
    assert c._depth is None
    c.gates[0].targets = [0]
    c.gates[0].controls = [5]
    with pytest.raises(ValueError, match=r"range \[0, 2\)"):
        c.depth


def test_depth_of_gate_without_qubits():
    c = UnifiedCircuit(1)
    c.gates.append(Gate("CCX", []))
    with pytest.raises(ValueError):
        c.depth
    assert c._depth is None


@cpp_allocation_failure
@pytest.mark.parametrize("n_qubits", [2**62, 2**59, 2**70],
                         ids=["more than a table can hold", "more than memory", "past an index"])
def test_depth_of_a_circuit_too_wide_for_its_table_fails_as_the_host_does(n_qubits):
    c = UnifiedCircuit(n_qubits).add_gate("H", 0)
    with pytest.raises((MemoryError, OverflowError)) as host:
        [0] * n_qubits
    for read in (lambda: c.depth, lambda: repr(c)):
        with pytest.raises(host.type) as raised:
            read()
        assert raised.value.args == host.value.args  # the host's own wording, none of C++'s
    assert c._depth is None


# ---------------------------------------------------------------- binding and copies


def test_bind_parameters(bell_with_angles):
    c = bell_with_angles
    c.depth
    bound = c.bind_parameters({"theta_0": 0.5, "unknown": 1.0})
    p = bound.parameters["theta_0"]
    assert (p.value, p.is_symbolic) == (0.5, False)
    assert bound.gates[2].parameters["angle"] is p
    assert bound.parameters["theta_1"] == Parameter("theta_1", None, True)
    assert c.parameters["theta_0"] == Parameter("theta_0", None, True)  # the source is untouched
    assert c.gates[2].parameters["angle"].value is None
    assert bound.get_parameter_names() == c.get_parameter_names() and bound.n_parameters == 2
    assert bound._depth == c._depth == 4
    with pytest.raises(TypeError, match="'values'"):
        c.bind_parameters([("theta_0", 1.0)])


@pytest.mark.parametrize("value, expected", [
    (np.float32(0.5), 0.5), (np.array(0.25), 0.25), (np.int64(2), 2.0), (Index, 3.0), (1, 1), (0.75, 0.75),
    ("0.3", "got str"), ([0.3], "got list"), (0.3 + 0j, "got complex"), (None, "got NoneType"),
    (np.array([3.14]), "got a numpy.ndarray of shape (1,)"), (Parameter("x", 0.3), "got Parameter"),
])
def test_bind_parameters_reads_a_value_as_add_gate_does(value, expected):
    c = UnifiedCircuit(1).add_gate("RY", 0, parameters={"angle": "theta"})
    c.add_gate("RZ", 0, parameters={"angle": Parameter("theta", None, True)})  # a second record of the name
    value = value() if callable(value) else value
    if isinstance(expected, str):
        with pytest.raises(TypeError) as err:
            c.bind_parameters({"theta": value})
        assert str(err.value).startswith("Value of parameter 'theta' must be ") and str(err.value).endswith(expected)
        assert c.parameters["theta"] == Parameter("theta", None, True)
        return
    bound = c.bind_parameters({"theta": value})
    values = [g.parameters["angle"].value for g in bound.gates] + [bound.parameters["theta"].value]
    assert values == [expected] * 3 and all(type(v) is type(expected) for v in values)
    assert UnifiedCircuit.from_json(bound.to_json()).gates == bound.gates


def test_copy_shares_nothing_and_keeps_sharing(bell_with_angles):
    c = bell_with_angles
    shared_targets = [1]
    c.add_gate("X", shared_targets).add_gate("Y", shared_targets)
    c._metadata = {"noise": {"p": [0.1, 0.2]}, "label": "x"}
    c._metadata["self"] = c
    d = c.copy()
    assert type(d) is UnifiedCircuit and d is not c
    assert [gate_fields(g) for g in d.gates] == [gate_fields(g) for g in c.gates]
    for a, b in zip(c.gates, d.gates):
        assert a is not b and a.targets is not b.targets
    assert d.gates[-1].targets is d.gates[-2].targets  # shared lists stay shared among the copies
    assert d.gates[2].parameters["angle"] is d.parameters["theta_0"] is not c.parameters["theta_0"]
    assert d._metadata["noise"] == c._metadata["noise"] and d._metadata["noise"] is not c._metadata["noise"]
    assert d._metadata["self"] is d


def test_copy_matches_host_deepcopy_for_unknown_objects():
    class Tag:
        def __init__(self, v):
            self.v = v

    c = UnifiedCircuit(2)
    p = Parameter("p", None, True)
    c.add_gate("RZ", 0, parameters={"angle": p})
    tag = Tag(p)  # an object the native copy does not know, pointing back into the circuit
    c._metadata = {"tag": tag, "array": np.arange(3), "pair": (p, 1), "same": (1, 2)}
    d = c.copy()
    assert d._metadata["tag"] is not tag and d._metadata["tag"].v is d.parameters["p"]
    assert d._metadata["pair"][0] is d.parameters["p"]
    assert d._metadata["same"] is c._metadata["same"]
    np.testing.assert_array_equal(d._metadata["array"], np.arange(3))


def test_copy_of_derived_circuit_and_gates():
    class Labeled(UnifiedCircuit):
        pass

    class MyGate(Gate):
        def __deepcopy__(self, memo):
            return "copied"

    c = Labeled(1).add_gate("H", 0)
    c.extra = [1]
    c.gates.append(MyGate("X", 0))
    d = c.copy()
    assert type(d) is Labeled and d.extra == [1] and d.extra is not c.extra
    assert d.gates[1] == "copied"


def test_cycle_collection_is_restored_after_bulk_work(bell_with_angles):
    import gc

    text = bell_with_angles.to_json()
    work = [bell_with_angles.copy, bell_with_angles.to_dict, lambda: UnifiedCircuit.from_json(text)]
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            for fn in work:
                fn()
                assert gc.isenabled() is enabled
            with pytest.raises(TypeError):
                UnifiedCircuit.from_json('{"n_qubits": "x", "gates": [], "parameters": {}}')
            assert gc.isenabled() is enabled
        finally:
            gc.enable()


# ---------------------------------------------------------------- text forms


def test_text_forms():
    c = UnifiedCircuit(2).add_gate("H", 0).add_gate("CNOT", [0, 1])
    c.add_gate("RY", 1, parameters={"angle": "theta_2"}).add_gate("RY", 0, parameters={"angle": "theta_10"})
    assert repr(c) == "UnifiedCircuit(n_qubits=2, n_gates=4, n_parameters=2, depth=3)"
    assert str(c).split("\n") == [
        "UnifiedCircuit:",
        "  Qubits: 2",
        "  Gates: 4",
        "  Depth: 3",
        "  Parameters: 2",
        "  Parameter names:",
        "    - theta_10",
        "    - theta_2",
    ]
    assert str(UnifiedCircuit(1)).split("\n")[1:] == ["  Qubits: 1", "  Gates: 0", "  Depth: 0", "  Parameters: 0"]


# ---------------------------------------------------------------- dictionary and JSON forms


def test_json_of_one_gate():
    c = UnifiedCircuit(1).add_gate("H", 0)
    lines = c.to_json().split("\n")
    assert [(len(x) - len(x.lstrip(" ")), x.strip()) for x in lines] == [
        (0, "{"),
        (2, '"n_qubits": 1,'),
        (2, '"gates": ['),
        (4, "{"),
        (6, '"gate_type": "H",'),
        (6, '"targets": ['),
        (8, "0"),
        (6, "]"),
        (4, "}"),
        (2, "],"),
        (2, '"parameters": {},'),
        (2, '"metadata": {}'),
        (0, "}"),
    ]


def test_dict_form(bell_with_angles):
    c = bell_with_angles
    c._metadata["noise"] = {"p": 0.01}
    d = c.to_dict()
    assert list(d) == ["n_qubits", "gates", "parameters", "metadata"]
    theta_0 = {"name": "theta_0", "value": None, "is_symbolic": True}
    assert d["gates"][2] == {"gate_type": "RY", "targets": [0], "parameters": {"angle": theta_0}}
    assert d["parameters"]["theta_0"] == theta_0 and list(d["parameters"]) == ["theta_0", "theta_1"]
    assert d["metadata"] is c._metadata and d["gates"][0]["targets"] is c.gates[0].targets


def awkward_circuit():
    """Values that test every rule of the JSON text."""
    c = UnifiedCircuit(3)
    c.add_gate("H", 0, name='quote " back \\ tab \t nl \n é 😀 \x7f \x01 \ud800')
    c.add_gate("RZ", 1, controls=[0], parameters={"angle": 1e-05, "big": 10**30, "neg": -0.0, "flag": True})
    c.add_gate("RX", 2, parameters={"angle": 1e16, "b": 1.5e16, "c": 0.0001, "d": 123456789.125})
    c.add_gate("RY", 2, parameters={"angle": float("nan"), "inf": float("inf"), "ninf": -float("inf")})
    c.add_gate("RZ", 2, parameters={"angle": "theta"}).add_gate("RZ", 1, parameters={"angle": 0.1})
    c = c.bind_parameters({"theta": 2.5})
    c._metadata = {
        "nested": {"list": [1, [2, []], {}], "tuple": (1, 2)},
        1: "int key",
        2.5: "float key",
        True: "bool key",
        None: "null key",
        "np": np.float64(0.3),
        "ü": "ключ",
    }
    return c


def test_json_text_is_the_host_writers():
    c = awkward_circuit()
    assert c.to_json() == json.dumps(c.to_dict(), indent=2)
    assert UnifiedCircuit(1).to_json() == json.dumps(UnifiedCircuit(1).to_dict(), indent=2)


def test_json_floats_are_the_host_float_text():
    rng = random.Random(7)
    values = [rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30) for _ in range(3000)]
    values += [struct_double(rng.getrandbits(64)) for _ in range(3000)]
    values += [0.1, 1e-4, 9.999999999999999e-05, 1e15, 9999999999999998.0, 1e16, 5e-324, 1.7976931348623157e308]
    values = [v for v in values if math.isfinite(v)]
    c = UnifiedCircuit(1)
    c._metadata["values"] = values
    assert c.to_json() == json.dumps(c.to_dict(), indent=2)


def struct_double(bits):
    import struct

    return struct.unpack("<d", struct.pack("<Q", bits))[0]


@pytest.mark.parametrize(
    "metadata, error, match",
    [
        ({"a": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
        ({"a": np.arange(2)}, TypeError, "Object of type ndarray is not JSON serializable"),
        ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ],
)
def test_json_refusals(metadata, error, match):
    c = UnifiedCircuit(1)
    c._metadata = metadata
    with pytest.raises(error, match=match):
        json.dumps(c.to_dict(), indent=2)
    with pytest.raises(error, match=match):
        c.to_json()


def test_json_refuses_circular_metadata():
    c = UnifiedCircuit(1)
    c._metadata["loop"] = c._metadata
    with pytest.raises(ValueError, match="Circular reference detected"):
        c.to_json()
    c._metadata = {"l": [1]}
    c._metadata["l"].append(c._metadata["l"])
    with pytest.raises(ValueError, match="Circular reference detected"):
        c.to_json()


def test_json_of_hand_edited_and_derived_records():
    class Labeled(Gate):
        def to_dict(self):
            return {**super().to_dict(), "label": "L"}

    class Tracked(Parameter):
        def to_dict(self):
            return {**super().to_dict(), "tracked": True}

    c = UnifiedCircuit(2).add_gate("H", 0)
    c.gates.append(Labeled("X", 1))
    c.add_gate("RZ", 0, parameters={"angle": Tracked("t", None, True)})
    c.gates[0].gate_type = "custom"  # any other content of the field is written unchanged
    c.parameters["extra"] = Tracked("extra", 1.5, False)
    text = c.to_json()
    assert text == json.dumps(c.to_dict(), indent=2)
    assert '"label": "L"' in text and '"tracked": true' in text and '"gate_type": "custom"' in text
    c.gates[0].parameters = [("angle", 1)]
    with pytest.raises(AttributeError):
        c.to_json()


def test_json_of_derived_circuit_uses_its_dict_form():
    class Tagged(UnifiedCircuit):
        def to_dict(self):
            d = super().to_dict()
            d["tag"] = "t"
            return d

    c = Tagged(1).add_gate("H", 0)
    assert c.to_json() == json.dumps(c.to_dict(), indent=2) and '"tag": "t"' in c.to_json()


def test_round_trip(bell_with_angles):
    c = bell_with_angles.bind_parameters({"theta_1": 0.75})
    c.add_gate("X", 1, controls=[0], name="cx").add_gate("RX", 0, parameters={"angle": 2})
    c._metadata = {"k": [1, 2.0, "s"], "t": (3, 4)}
    r = UnifiedCircuit.from_json(c.to_json())
    assert r.n_qubits == c.n_qubits
    assert r.gates == c.gates and r.parameters == c.parameters
    assert r._metadata == {"k": [1, 2.0, "s"], "t": [3, 4]}
    assert type(r.gates[-1].parameters["angle"]) is int and type(r._metadata["k"][1]) is float
    assert r._depth is None and r.depth == c.depth


def test_reloaded_gates_are_bound_through_the_registry(bell_with_angles):
    r = UnifiedCircuit.from_json(bell_with_angles.to_json())
    assert r.gates[2].parameters["angle"] is r.parameters["theta_0"]
    bound = r.bind_parameters({"theta_0": 0.1, "theta_1": 0.2})
    assert [g.parameters["angle"].value for g in bound.gates[2:4]] == [0.1, 0.2]
    assert all(not g.parameters["angle"].is_symbolic for g in bound.gates[2:4])


def test_reloaded_gate_parameter_that_differs_stays_its_own():
    d = UnifiedCircuit(1).add_gate("RZ", 0, parameters={"angle": "phi"}).to_dict()
    d["gates"][0]["parameters"]["angle"] = {"name": "phi", "value": 0.3, "is_symbolic": False}
    r = UnifiedCircuit.from_dict(d)
    own = r.gates[0].parameters["angle"]
    assert own is not r.parameters["phi"] and own == Parameter("phi", 0.3, False)
    assert r.bind_parameters({"phi": 0.5}).gates[0].parameters["angle"] == Parameter("phi", 0.5, False)


def test_from_dict_edge_cases():
    base = {"n_qubits": 3.0, "gates": [{"gate_type": "H", "targets": 5}], "parameters": {}}
    r = UnifiedCircuit.from_dict(base)
    assert r.n_qubits == 3 and type(r.n_qubits) is int and r.gates[0].targets == [5]  # no range check when reading
    assert r._metadata == {}
    assert UnifiedCircuit.from_dict({**base, "metadata": None})._metadata is None
    assert json.loads(UnifiedCircuit.from_dict({**base, "metadata": None}).to_json())["metadata"] is None
    renamed = UnifiedCircuit.from_dict({**base, "parameters": {"key": {"name": "other", "is_symbolic": True}}})
    assert list(renamed.parameters) == ["key"] and renamed.parameters["key"].name == "other"
    meta = {"m": [1]}
    assert UnifiedCircuit.from_dict({**base, "metadata": meta})._metadata is meta
    with pytest.raises(ValueError, match=r"range \[0, 3\)"):
        r.depth


@pytest.mark.parametrize(
    "change, error, match",
    [
        (lambda d: d.pop("n_qubits"), KeyError, "n_qubits"),
        (lambda d: d.pop("parameters"), KeyError, "parameters"),
        (lambda d: d.pop("gates"), KeyError, "gates"),
        (lambda d: d.update(n_qubits=0), ValueError, "Circuit must have at least 1 qubit"),
        (lambda d: d.update(n_qubits="2"), TypeError, "n_qubits"),
        (lambda d: d.update(parameters=None), AttributeError, "items"),
        (lambda d: d.update(parameters={"p": 1}), TypeError, "Argument 'data'"),
        (lambda d: d.update(gates=3), TypeError, "not iterable"),
        (lambda d: d.update(gates=[["H", 0]]), TypeError, "Argument 'data'"),
        (lambda d: d["gates"].append({"gate_type": "cnot", "targets": [0, 1]}), ValueError, "not a valid GateType"),
    ],
)
def test_from_dict_refusals(change, error, match):
    d = UnifiedCircuit(2).add_gate("H", 0).to_dict()
    change(d)
    with pytest.raises(error, match=match):
        UnifiedCircuit.from_dict(d)


def test_from_json_refusals():
    with pytest.raises(TypeError, match="Argument 'data'"):
        UnifiedCircuit.from_json("[]")
    with pytest.raises(json.JSONDecodeError):
        UnifiedCircuit.from_json("")
    with pytest.raises(TypeError, match=r"Argument 'json_str' has incorrect type \(expected str, got bytes\)"):
        UnifiedCircuit.from_json(b"{}")


def outcome(read, text):
    """What reading gives: the circuit's full state (with registry sharing), or the error."""
    try:
        c = read(text)
    except Exception as e:  # noqa: BLE001 - the exact error is what is compared
        return ("error", type(e), str(e))
    links = [
        [v is c.parameters.get(v.name) for v in (g.parameters or {}).values() if isinstance(v, Parameter)]
        for g in c.gates
        if isinstance(g, Gate) and isinstance(g.parameters, dict)
    ]
    return (type(c), c.n_qubits, repr(c.gates), repr(c.parameters), repr(c._metadata), links)


def host_read(text):
    return UnifiedCircuit.from_dict(json.loads(text))


READ_CASES = [
    '{"n_qubits": 2, "gates": [], "parameters": {}}',
    '{"n_qubits":2,"gates":[{"gate_type":"H","targets":[0]}],"parameters":{},"metadata":{"a":[1,2.5,-0,1E3,1e-7]}}',
    ' \n{"n_qubits": 3.9, "gates": [{"gate_type": "CNOT", "targets": [0, 2], "controls": [1], "name": "n"}],'
    ' "parameters": {}, "metadata": null}\t',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": 0, "parameters": {"angle": {"name": "t",'
    ' "value": null, "is_symbolic": true}, "k": 5, "d": {"v": 1}}}], "parameters": {"t": {"name": "t",'
    ' "value": null, "is_symbolic": true}}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": {"angle": {"name": "t",'
    ' "value": 0.5, "is_symbolic": false}}}], "parameters": {"t": {"name": "t", "is_symbolic": true}}}',
    '{"n_qubits": 1, "gates": [], "parameters": {"k": {"name": "other"}}, "metadata": {"s": "\\u00e9\\ud83d'
    '\\ude00\\ud800x\\n\\"\\\\\\/", "\\u006bey": NaN, "i": Infinity, "j": -Infinity, "big": 123456789012345678901234567890}}',
    '{"n_qubits": 1, "n_qubits": 2, "gates": [], "parameters": {}, "metadata": {"a": 1, "a": 2}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "targets": [1]}], "parameters": {}}',
    '{"n_qubits": 1, "gates": [], "parameters": {"p": {"name": "p"}, "p": {"name": "q"}}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "\\u006eame": "x"}], "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": {"a": {"n\\u0061me": "t"}}}],'
    ' "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": {"a": 1, "a": {"name": "t"}}}],'
    ' "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": {"a": {"name": "t", "name": "u"}}}],'
    ' "parameters": {"u": {"name": "u"}}}',
    '{"n_qubits": 1, "gates": "HX", "parameters": {}}',
    '{"n_qubits": 1, "gates": {}, "parameters": {}}',
    '{"n_qubits": 1, "gates": 3, "parameters": {}}',
    '{"n_qubits": 1, "gates": [], "parameters": []}',
    '{"n_qubits": 1, "gates": [], "parameters": {"p": 1}}',
    '{"n_qubits": 1, "gates": [], "parameters": {"p": {"value": 1}}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "color": 1}], "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "cnot", "targets": [0, 1]}], "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": {"angle": {"name": "t", "x": 1}}}],'
    ' "parameters": {}}',
    '{"n_qubits": 1, "gates": [{"gate_type": "RZ", "targets": [0], "parameters": [1]}], "parameters": {}}',
    '{"n_qubits": "1", "gates": [], "parameters": {}}',
    '{"n_qubits": 0, "gates": [], "parameters": {}}',
    '{"gates": [], "parameters": {}}',
    '[]',
    '',
    '{"n_qubits": 1, "gates": [], "parameters": {}} x',
    '\ufeff{"n_qubits": 1, "gates": [], "parameters": {}}',
    '{"n_qubits": 01, "gates": [], "parameters": {}}',
    '{"n_qubits": 1., "gates": [], "parameters": {}}',
    '{"n_qubits": 1, "gates": [], "parameters": {}, "metadata": "tab\tinside"}',
    '{"n_qubits": 1, "gates": [], "parameters": {}, "metadata": "\\uZZZZ"}',
    '{"n_qubits": 1, "gates": [], "parameters": {}, "metadata": "\\ud83d\\u0041 \\ud83d\\udfff"}',
    '{"n_qubits": 1, "gates": [], "parameters": {}, "metadata": ' + "[" * 300 + "]" * 300 + "}",
    '{"n_qubits": 1, "gates": [], "parameters": {}, "metadata": "ключ ✓"}',
]


@pytest.mark.parametrize("text", READ_CASES)
def test_from_json_reads_as_the_host_reader_does(text):
    assert outcome(UnifiedCircuit.from_json, text) == outcome(host_read, text)


def test_from_json_reads_written_text_natively(monkeypatch, bell_with_angles):
    text = awkward_circuit().to_json()
    expected = outcome(host_read, text)

    def refuse(*args, **kwargs):
        raise AssertionError("the host reader was used")

    monkeypatch.setattr(json, "loads", refuse)
    assert outcome(UnifiedCircuit.from_json, text) == expected
    assert UnifiedCircuit.from_json(bell_with_angles.to_json()).gates == bell_with_angles.gates


def test_from_json_on_damaged_text():
    c = UnifiedCircuit(2).add_gate("H", 0).add_parameterized_layer("RY", "t").add_gate("RZ", 1, parameters={"angle": 0.5})
    c._metadata = {"m": [1, "x\u00e9", None, True]}
    text = c.to_json()
    rng = random.Random(3)
    inserts = ["", " ", ",", "]", "}", '"', "\\", "1", "-", "e", "name", "null", "{", "["]
    for _ in range(1500):
        i, j = sorted(rng.randrange(len(text) + 1) for _ in range(2))
        damaged = text[:i] + rng.choice(inserts) + text[j if rng.random() < 0.5 else i :]
        assert outcome(UnifiedCircuit.from_json, damaged) == outcome(host_read, damaged), damaged


def test_from_json_of_derived_circuit_uses_its_from_dict():
    class Tagged(UnifiedCircuit):
        @classmethod
        def from_dict(cls, data):
            circuit = super().from_dict(data)
            circuit.tag = data.get("tag")
            return circuit

    r = Tagged.from_json('{"n_qubits": 1, "gates": [], "parameters": {}, "tag": 7}')
    assert type(r) is Tagged and r.tag == 7
    plain_subclass = type("Plain", (UnifiedCircuit,), {})
    assert type(plain_subclass.from_json(UnifiedCircuit(1).to_json())) is plain_subclass


def test_json_of_bound_values():
    c = UnifiedCircuit(1).add_gate("RZ", 0, parameters={"angle": "a"}).add_gate("RZ", 0, parameters={"angle": "b"})
    text = c.bind_parameters({"a": 0.1, "b": 0.00001}).to_json()
    assert '"value": 0.1,' in text and '"value": 1e-05,' in text


# ---------------------------------------------------------------- loading


def test_circuit_model_loads_without_the_optimizer():
    code = (
        "import sys, korvid.core, korvid.core.ambrelith as a\n"
        "assert korvid.core.UnifiedCircuit is a.UnifiedCircuit\n"
        "assert 'korvid.core.fastrel' not in sys.modules\n"
        "assert not hasattr(a.UnifiedCircuit, 'optimize')\n"
        "print(sorted(n for n in vars(a) if not n.startswith('_')))\n"
    )
    assert run_fresh(code).stdout.strip() == "['Gate', 'GateType', 'Parameter', 'UnifiedCircuit']"
