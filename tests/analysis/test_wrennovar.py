import math
import sys

import pytest

from korvid.analysis import wrennovar
from korvid.analysis.wrennovar import (HARDWARE_MODELS, HardwareModel, ResourceEstimator, estimate_execution_time,
                                       estimate_hardware_cost, estimate_resources)
from support.helpers import circuit


class Fixed:
    """A complexity analyser with given counts, to check the estimator's own arithmetic."""

    def __init__(self, single, two, depth, total):
        self.values = single, two, depth, total

    def __call__(self, circuit):
        return self

    def single_qubit_gate_count(self):
        return self.values[0]

    def two_qubit_gate_count(self):
        return self.values[1]

    def depth(self):
        return self.values[2]

    def total_gates(self):
        return self.values[3]

    def summary(self):
        return {"fixed": self.values}


@pytest.fixture
def fixed(monkeypatch):
    def use(*values):
        monkeypatch.setattr(wrennovar, "CircuitComplexity", Fixed(*values))
    return use


def test_table_and_record():
    assert list(HARDWARE_MODELS) == ["generic", "ibm_quantum", "ionq", "rigetti"]
    assert HARDWARE_MODELS["generic"] == HardwareModel()
    ionq = HARDWARE_MODELS["ionq"]
    assert (ionq.name, ionq.two_qubit_gate_time, ionq.t1, ionq.max_qubits) == ("IonQ", 200.0, 1e6, 32)
    assert ResourceEstimator(circuit(1)).hardware is HARDWARE_MODELS["generic"]


def test_worked_figures():
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]), ("X", [1]))
    assert c.depth == 3
    e = ResourceEstimator(c)
    # the stand-in reports 2 one-qubit gates, 1 two-qubit gate, 3 gates and the circuit's depth 3
    assert e.estimate_execution_time() == pytest.approx(3 * (2 * 0.05 + 0.3) / 3 + 1.0)
    assert e.estimate_error_rate() == pytest.approx(0.032)
    cost = e.estimate_cost()
    assert list(cost) == ["base_cost_per_shot", "total_cost", "execution_time_seconds", "shots"]
    s = estimate_resources(c, "no-such-hardware")
    assert s == estimate_resources(c) and list(s)[0] == "complexity"


def test_estimator_arithmetic(fixed):
    fixed(2, 1, 2, 3)
    e = ResourceEstimator(circuit(2))
    assert e.estimate_execution_time() == pytest.approx(2 * (0.1 + 0.3) / 3 + 1.0)
    assert e.estimate_error_rate() == pytest.approx(0.032)
    assert e.estimate_decoherence_error() == pytest.approx(0.037287, abs=1e-6)
    cost = e.estimate_cost(1024)
    assert cost["base_cost_per_shot"] == pytest.approx(0.33) and cost["total_cost"] == pytest.approx(337.92)
    assert cost["execution_time_seconds"] == pytest.approx(0.0012971, rel=1e-4)
    assert estimate_hardware_cost(circuit(2), shots=0)["total_cost"] == 0
    fixed(0, 0, 0, 0)
    e = ResourceEstimator(circuit(3))
    assert e.estimate_execution_time() == 1.0 and e.estimate_error_rate() == pytest.approx(0.03)


@pytest.mark.parametrize("qubits, hardware, issue", [
    (127, "generic", None), (128, "generic", "Circuit requires 128 qubits, hardware supports 127"),
    (40, "ionq", "Circuit requires 40 qubits, hardware supports 32"),
])
def test_compatibility(fixed, qubits, hardware, issue):
    fixed(0, 0, 0, 0)
    report = ResourceEstimator(circuit(qubits), HARDWARE_MODELS[hardware]).check_hardware_compatibility()
    assert report["compatible"] is (issue is None)
    qubit_issues = [i for i in report["issues"] if i.startswith("Circuit requires")]
    assert qubit_issues == ([issue] if issue else [])


@pytest.mark.parametrize("two, expected", [(50, None), (55, "High estimated error rate: 55.00%"),
                                           (500, "High estimated error rate: 100.00%")])
def test_error_rate_issue(fixed, two, expected):
    fixed(0, two, 1, two)
    model = HardwareModel(readout_error_rate=0.0)
    report = ResourceEstimator(circuit(1), model).check_hardware_compatibility()
    assert report["issues"] == ([expected] if expected else []) and report["compatible"]


@pytest.mark.parametrize("field", ["t1", "t2"])
def test_zero_coherence_time_is_a_division_error(fixed, field):
    fixed(1, 0, 1, 1)
    model = HardwareModel(**{field: 0.0})
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        ResourceEstimator(circuit(1), model).estimate_decoherence_error()


def test_argument_types():
    with pytest.raises(TypeError):
        estimate_resources(circuit(1), hardware=3)
    with pytest.raises(TypeError):
        estimate_hardware_cost(circuit(1), shots="many")
    assert estimate_execution_time(circuit(1), "ionq") == 100.0


@pytest.mark.parametrize("function", [estimate_resources, estimate_execution_time, estimate_hardware_cost])
def test_docstrings_list_the_table_keys_and_say_other_names_give_generic(function):
    import re

    listed = re.search(r"exactly as written: (.*?)\. Any other", function.__doc__).group(1)
    assert re.findall(r"'(\w+)'", listed) == list(HARDWARE_MODELS)
    # the display name a user reaches for is not a key: the generic model answers, as the docstring says
    assert "'IonQ'" in function.__doc__ and "generic model" in function.__doc__
    assert function(circuit(1), "IonQ") == function(circuit(1), "generic") != function(circuit(1), "ionq")
