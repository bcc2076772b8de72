"""The feature extractor's circuit record: a real dataclass, its structure digest, data binding and
a text form that shows every array value in full."""

import dataclasses
import hashlib

import numpy as np
import pytest

from korvid.layers.quantum_core.brandolet import QuantumCircuit


def record(**changes):
    fields = {"n_qubits": 2, "gates": [{"type": "CNOT", "control": 0, "target": 1}], "parameters": {},
              "measurement_bases": ["Z"]}
    return QuantumCircuit(**{**fields, **changes})


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def test_is_a_dataclass_with_four_required_fields():
    assert [f.name for f in dataclasses.fields(QuantumCircuit)] == ["n_qubits", "gates", "parameters",
                                                                    "measurement_bases"]
    assert QuantumCircuit.__doc__ == "Simplified quantum circuit representation."
    with pytest.raises(TypeError):
        QuantumCircuit(1, [], {})
    gates = []
    c = QuantumCircuit(1, gates, {}, ["Z"])
    assert c.gates is gates


def test_text_form_as_generated():
    c = record()
    text = ("QuantumCircuit(n_qubits=2, gates=[{'type': 'CNOT', 'control': 0, 'target': 1}], parameters={}, "
            "measurement_bases=['Z'])")
    assert repr(c) == text and str(c) == text


def test_equality_and_no_builtin_hash():
    assert record() == record()
    assert record() != record(n_qubits=3)
    assert record() != (2, [], {}, ["Z"])
    with pytest.raises(TypeError):
        hash(record())
    with pytest.raises(TypeError):
        {record()}


@pytest.mark.parametrize("c, summary", [
    (QuantumCircuit(1, [], {}, ["Z"]), "1_0_['Z']"),
    (QuantumCircuit(4, [{}] * 43, {"a": 1.0}, ["Z", "X", "Y"]), "4_43_['Z', 'X', 'Y']"),
])
def test_hash_digests_the_structure_summary(c, summary):
    assert c.hash() == md5(summary)


def test_hash_needs_a_sized_gate_list():
    with pytest.raises(TypeError):
        record(gates=None).hash()


def test_bound_records_share_the_digest_but_not_the_text():
    template = record(parameters={"theta": 0.5})
    a, b = template.bind_data(np.array([1.0, 0.0])), template.bind_data(np.array([0.0, 1.0]))
    assert a.hash() == b.hash() == template.hash()
    assert repr(a) != repr(b)


@pytest.mark.parametrize("make_pair", [
    # more values than numpy's summarisation threshold, differing inside the ellipsis
    lambda: (np.zeros(1024), np.where(np.arange(1024) == 500, 1.0, 0.0)),
    # differing beyond numpy's eight printed digits
    lambda: (np.array([0.1234567891]), np.array([0.1234567892])),
])
def test_text_form_tells_apart_data_numpy_would_print_alike(make_pair):
    template = record()
    x, y = make_pair()
    assert repr(x) == repr(y)  # numpy's own form does not tell them apart
    a, b = template.bind_data(x), template.bind_data(y)
    assert str(a) != str(b)


def test_text_form_round_trips_array_values():
    data = np.random.default_rng(0).normal(size=1500) / 3
    text = repr(record().bind_data(data))
    start = text.index("array(") + len("array(")
    values = np.array(eval(text[start:text.index("])", start) + 1]))  # noqa: S307 - test of our own text
    np.testing.assert_array_equal(values, data)
    assert "..." not in text
    # numpy's own settings are left as they were
    assert np.get_printoptions()["threshold"] == 1000 and np.get_printoptions()["floatmode"] == "maxprec"


def test_bind_data():
    gate = {"type": "RY", "qubit": 0, "param": "t"}
    bases = ["Z"]
    template = QuantumCircuit(1, [gate], {"t": 0.25}, bases)
    data = np.array([1.0, 0.0])
    bound = template.bind_data(data)
    assert type(bound) is QuantumCircuit
    assert bound.parameters == {"t": 0.25, "data": data} and list(bound.parameters) == ["t", "data"]
    assert bound.parameters["data"] is data
    assert bound.gates == [gate] and bound.gates is not template.gates and bound.gates[0] is gate
    assert bound.measurement_bases is bases
    assert "data" not in template.parameters
    # rebinding replaces the value in place
    again = bound.bind_data("other")
    assert list(again.parameters) == ["t", "data"] and again.parameters["data"] == "other"
    # earlier bindings keep their own parameters; shared gate dictionaries show changes
    template.parameters = {"t": 9.0}
    gate["qubit"] = 5
    assert bound.parameters["t"] == 0.25 and bound.gates[0]["qubit"] == 5


def test_bind_data_takes_any_mapping_the_dict_constructor_takes():
    assert record(parameters=[("a", 1)]).bind_data(0).parameters == {"a": 1, "data": 0}
    with pytest.raises(TypeError):
        record(parameters=None).bind_data(0)


def test_subclass_binds_into_this_modules_record():
    class Mine(QuantumCircuit):
        pass

    assert type(Mine(1, [], {}, ["Z"]).bind_data(0)) is QuantumCircuit
    assert repr(Mine(1, [], {}, ["Z"])).startswith("test_subclass_binds_into_this_modules_record.<locals>.Mine(")
