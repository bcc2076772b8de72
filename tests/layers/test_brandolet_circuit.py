"""The feature extractor's circuit record: a real dataclass, its structure digest, data binding and
a text form that shows every array value in full."""

import dataclasses
import hashlib
import sys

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


def numpy_form(c):
    """The generated text form as numpy prints arrays in full and round-trip."""
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        return (f"{type(c).__qualname__}(n_qubits={c.n_qubits!r}, gates={c.gates!r}, parameters={c.parameters!r}, "
                f"measurement_bases={c.measurement_bases!r})")


SPECIAL = [0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e-4,
           1e8, 1e6, 0.1, 1 / 3, 2.0 ** 53, 123456789.0, 99999999.99999999, 1e-5, 1000.0]


def sample_arrays():
    rng = np.random.default_rng(7)
    makers = [
        lambda n: rng.normal(size=n),
        lambda n: rng.normal(size=n) * 10.0 ** rng.integers(-15, 15),
        lambda n: rng.choice(SPECIAL, size=n),
        lambda n: 2.0 ** rng.integers(-60, 60, size=n) * rng.choice([1, -1, 1.5, 3], size=n),
        lambda n: rng.integers(-10 ** 6, 10 ** 6, size=n) / 10.0 ** rng.integers(0, 9),
        lambda n: rng.random(n) * rng.choice([1e-4, 1e-3, 1e5, 1e7, 1e9]),
        lambda n: np.zeros(n),
        lambda n: np.full(n, np.nan),
    ]
    for i, make in enumerate(makers):
        for n in (1, 2, 5, 40, 257):
            for dtype in (np.float64, np.float32):
                with np.errstate(all="ignore"):
                    yield pytest.param(make(n).astype(dtype), id=f"{i}-{n}-{np.dtype(dtype).name}")


@pytest.mark.parametrize("data", list(sample_arrays()))
def test_text_form_is_numpys_full_form(data):
    c = QuantumCircuit(2, [{"type": "RY", "qubit": 0, "param": "t"}], {"t": 0.5, "data": data}, ["Z"])
    assert str(c) == numpy_form(c)


@pytest.mark.parametrize("options", [{"linewidth": 40}, {"linewidth": 200}, {"linewidth": 2 ** 70}, {"suppress": True},
                                     {"sign": "+"}, {"nanstr": "NaN"}, {"formatter": {"float": "{:.2f}".format}}])
def test_text_form_follows_the_hosts_print_options(options):
    data = np.array([1e-9, 0.5, np.nan, -3.25] * 8)
    c = record(parameters={"data": data})
    with np.printoptions(**options):
        assert str(c) == numpy_form(c)


@pytest.mark.parametrize("value", [
    np.arange(6.0).reshape(2, 3), np.arange(1500), np.array([], dtype=float), np.float64(0.1),
    np.arange(3.0).view(np.matrix), np.array([1.5, 2.5], dtype=">f8"), np.arange(2000.0)[::3], [np.arange(1200.0)],
])
def test_text_form_of_other_values(value):
    c = record(parameters={"v": value}, gates=[{"type": "RY", "array": np.linspace(0, 1, 1100)}])
    assert str(c) == numpy_form(c)
    assert "..." not in str(c)


def test_text_form_of_a_record_inside_itself():
    c = record()
    c.parameters["self"] = c
    c.gates.append(c.parameters)
    assert str(c) == ("QuantumCircuit(n_qubits=2, gates=[{'type': 'CNOT', 'control': 0, 'target': 1}, {'self': ...}], "
                      "parameters={'self': ...}, measurement_bases=['Z'])")


def test_text_form_of_a_parameters_mapping_of_another_type():
    class Params(dict):
        def __repr__(self):
            return "Params()"

    assert str(record(parameters=Params(a=np.zeros(3)))).endswith("parameters=Params(), measurement_bases=['Z'])")


def test_bound_records_copy_pickle_and_replace_as_dataclasses():
    import copy
    import pickle

    bound = record(parameters={"t": 0.1}).bind_data(np.arange(4.0))
    for other in (copy.deepcopy(bound), pickle.loads(pickle.dumps(bound)), dataclasses.replace(bound)):
        assert type(other) is QuantumCircuit and str(other) == str(bound)
    assert list(dataclasses.asdict(bound)) == ["n_qubits", "gates", "parameters", "measurement_bases"]
    assert vars(bound).keys() == {"n_qubits", "gates", "parameters", "measurement_bases"}
