import copy
import dataclasses
import pickle
import threading

import pytest

import kv_probe as p


class Complete(p.Backend):
    def run(self, x):
        return x * 10

    async def execute(self, circuit, shots=1000):
        return shots


def test_abstract_base_refuses_incomplete_subclass():
    with pytest.raises(TypeError, match="abstract methods? execute, run|abstract methods? run, execute"):
        p.Backend("x")

    class Partial(p.Backend):
        def run(self, x):
            return x

    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial with abstract method execute"):
        Partial("x")


def test_subclass_overrides_reached_through_object_and_super():
    b = Complete("dev")
    assert b.describe() == "dev: 20"
    assert isinstance(b, p.Backend)
    assert p.Backend.__module__ == "kv_probe" and p.Backend.__doc__ == "An abstract backend."

    class Extended(Complete):
        def describe(self):
            return "ext " + super().describe()

    assert Extended("e").describe() == "ext e: 20"


def test_properties_class_and_static_methods():
    b = Complete.create("made")
    assert type(b) is Complete and b.name == "made"
    with pytest.raises(AttributeError):
        b.name = "other"
    b.label = "L"
    assert b.label == "L"
    with pytest.raises(TypeError, match="Argument 'label' has incorrect type"):
        b.label = 3
    assert p.Backend.version() == "1.0" and b.version() == "1.0"


def test_methods_called_through_the_instance():
    e = p.Echo()
    assert e.m(1) == 1 and p.Echo.m(e, 2) == 2
    bound = e.m
    assert bound.__self__ is e and bound.__func__ is p.Echo.__dict__["m"] and bound(3) == 3
    with pytest.raises(TypeError, match=r"^m\(\) takes exactly 2 positional arguments \(1 given\)$"):
        e.m()
    with pytest.raises(StopIteration) as stop:
        e.am(4).send(None)
    assert stop.value.value == 4
    coro = e.am(5)
    assert coro.__qualname__ == "Echo.am"
    coro.close()


def test_record_is_a_dataclass():
    r = p.Result({"0": 3, "1": 1})
    assert dataclasses.is_dataclass(r)
    assert [f.name for f in dataclasses.fields(p.Result)] == ["counts", "shots", "metadata", "tags"]
    assert r.shots == 1000 and r.total() == 4
    assert r == p.Result(counts={"0": 3, "1": 1}, shots=1000)
    assert repr(r) == "Result(counts={'0': 3, '1': 1}, shots=1000, metadata={}, tags=[])"
    other = p.Result({})
    assert other.metadata is not r.metadata and other.tags is not r.tags
    assert dataclasses.asdict(r)["counts"] == {"0": 3, "1": 1}
    r.metadata["k"] = [1]
    deep = copy.deepcopy(r)
    assert deep == r and deep.metadata["k"] is not r.metadata["k"]
    assert pickle.loads(pickle.dumps(r)) == r
    assert p.Result.__doc__ == "Result of a run"


def test_record_field_options_keep_secrets_out_of_the_text_form():
    with pytest.raises(TypeError):  # a field without a default stays required
        p.Login("ann")
    a = p.Login("ann", "t1", "pw")
    assert repr(a) == "Login(user='ann')" and "pw" not in str(a)
    assert a == p.Login("ann", "other", "pw") and a != p.Login("ann", "t1", "other")
    assert p.Login.__dataclass_fields__["password"].default == ""
    assert pickle.loads(pickle.dumps(a)).token == "t1"


def test_settings_table_defaults_keep_their_types_and_secrets_stay_out_of_the_text_form():
    with pytest.raises(TypeError):
        p.Settings()
    s = p.Settings("k1", target="t1")
    values = [(f.name, getattr(s, f.name)) for f in dataclasses.fields(p.Settings)]
    assert values == [("key", "k1"), ("name", "main"), ("size", 3), ("rate", 1.0), ("on", True), ("off", False),
                      ("target", "t1")]
    assert [type(v) for _, v in values[2:6]] == [int, float, bool, bool]
    assert p.Settings("k1").target is None
    assert repr(s) == "Settings(name='main', size=3, rate=1.0, on=True, off=False)"


def test_record_post_init_and_custom_repr():
    with pytest.raises(ValueError, match="^shots must be non-negative$"):
        p.Result({}, -1)
    with pytest.raises(TypeError):
        p.Result()
    assert repr(p.Point(1, 2.25)) == "Point<1.0, 2.2>"
    assert p.Point(1) == p.Point(1.0, 0.0)


def test_text_enum():
    g = p.GateType
    assert g.CNOT == "CNOT" and hash(g.CNOT) == hash("CNOT")
    assert str(g.CNOT) == "GateType.CNOT" and f"{g.CNOT}" == "GateType.CNOT"
    assert g("RX") is g.RX and g.RX.is_rotation() and not g.H.is_rotation()
    with pytest.raises(ValueError):
        g("cnot")
    assert [m.name for m in g] == ["H", "CNOT", "RX"]
    assert pickle.loads(pickle.dumps(g.H)) is g.H


def test_plain_enum():
    t = p.BackendType
    assert t.SIMULATOR.value == "simulator" and t.SIMULATOR != "simulator"
    assert t("qpu") is t.QPU and str(t.QPU) == "BackendType.QPU"


def test_class_with_library_base():
    w = p.Worker(21)
    assert isinstance(w, threading.Thread) and w.daemon
    w.start()
    w.join(5)
    assert w.result == 42

    class Tripler(p.Worker):
        def compute(self):
            return self.value * 3

    t = Tripler(2)
    t.start()
    t.join(5)
    assert t.result == 6


def test_torch_module_base():
    torch = pytest.importorskip("torch")
    Doubler = p.derive(torch.nn.Module, "Doubler")
    m = Doubler(3.0)
    assert isinstance(m, torch.nn.Module)
    assert m(torch.tensor([1.0, 2.0])).tolist() == [3.0, 6.0]  # nn.Module.__call__ reaches forward
    m.weight = torch.nn.Parameter(torch.ones(2))
    assert [n for n, _ in m.named_parameters()] == ["weight"]


def test_keras_layer_base():
    keras = pytest.importorskip("keras")
    Scale = p.derive(keras.layers.Layer, "Scale")
    layer = Scale(0.5)
    assert isinstance(layer, keras.layers.Layer)
    out = layer(keras.ops.convert_to_tensor([[2.0, 4.0]]))
    assert keras.ops.convert_to_numpy(out).tolist() == [[1.0, 2.0]]
