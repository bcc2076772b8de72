"""Noise channels, composite device models and presets."""

import math

import numpy as np
import pytest

import engine_probe as ep
from korvid.core import GateType, Parameter, UnifiedCircuit
from korvid.noise.clemwick import (AmplitudeDampingNoise, CompositeNoiseModel, DepolarizingNoise, NoiseModel,
                                   NoiseParameters, PhaseDampingNoise, ReadoutErrorNoise, ThermalRelaxationNoise,
                                   create_device_noise_model)
from support.paulis import I2, X, Y, Z

LOGGER = "korvid.noise.clemwick"
PAULIS = [I2, X, Y, Z]


def completeness(ops):
    return sum(k.conj().T @ k for k in ops)


def mixed_density(n, seed=3):
    """A full-rank density matrix on the engine: a random pure state, then depolarized on every qubit."""
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    rho = ep.Density(n)
    rho.set_pure(psi / np.linalg.norm(psi))
    for q in range(n):
        rho.channel("depolarizing", q, 0.2)
    return rho


# ---------------------------------------------------------------- every channel is a channel

CHANNELS = {
    "depolarizing 1q": lambda: DepolarizingNoise(NoiseParameters(error_rate=0.03)).get_kraus_operators(GateType.H),
    "depolarizing 2q": lambda: DepolarizingNoise(NoiseParameters(error_rate=0.03)).get_kraus_operators("CNOT"),
    "amplitude damping": lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=5)).get_kraus_operators(None),
    "phase damping": lambda: PhaseDampingNoise(NoiseParameters(t2_time=40, gate_time=5)).get_kraus_operators(None),
    "thermal, warm, dephasing": lambda: ThermalRelaxationNoise(
        NoiseParameters(t1_time=50, t2_time=30, gate_time=2, temperature=0.2)).get_kraus_operators(None),
    "thermal, cold": lambda: ThermalRelaxationNoise(
        NoiseParameters(t1_time=50, t2_time=100, gate_time=0.1, temperature=0)).get_kraus_operators(None),
    "readout": lambda: ReadoutErrorNoise(NoiseParameters()).get_kraus_operators(None),
    **{f"preset {name}": (lambda name=name: create_device_noise_model(name).get_kraus_operators(GateType.RX))
       for name in ["ibm_generic", "ionq", "rigetti", "google", "generic"]},
    "preset generic, CZ": lambda: create_device_noise_model("generic").get_kraus_operators(GateType.CZ),
    # the ends of each rate's range
    "depolarizing 1q, rate 1": lambda: DepolarizingNoise(NoiseParameters(error_rate=1)).get_kraus_operators("H"),
    "depolarizing 2q, rate 1": lambda: DepolarizingNoise(NoiseParameters(error_rate=0.1)).get_kraus_operators("CZ"),
    "depolarizing 1q, rate 0": lambda: DepolarizingNoise(NoiseParameters(error_rate=0)).get_kraus_operators("H"),
    "amplitude damping, endless gate": lambda: AmplitudeDampingNoise(
        NoiseParameters(t1_time=50, gate_time=math.inf)).get_kraus_operators(None),
    "thermal, long gate at the clamp": lambda: ThermalRelaxationNoise(
        NoiseParameters(t1_time=30, t2_time=100, gate_time=400, temperature=5)).get_kraus_operators(None),
    "readout, rate 1": lambda: ReadoutErrorNoise(NoiseParameters(readout_error=1)).get_kraus_operators(None),
}


@pytest.mark.parametrize("name", CHANNELS)
def test_every_channel_is_complete_and_keeps_the_trace_on_the_engine(name):
    ops = CHANNELS[name]()
    d = ops[0].shape[0]
    np.testing.assert_allclose(completeness(ops), np.eye(d), atol=1e-14)
    n = 3
    rho = mixed_density(n)
    qubits = [2] if d == 2 else [2, 0]
    rho.kraus(qubits, [np.asarray(k, dtype=complex) for k in ops])
    assert rho.trace() == pytest.approx(1.0, abs=1e-13)


def test_two_qubit_depolarizing_is_the_depolarizing_channel_not_a_bit_flip():
    p = 0.3
    ops = DepolarizingNoise(NoiseParameters(error_rate=p / 10)).get_kraus_operators(GateType.CZ)
    assert len(ops) == 16 and all(k.dtype == np.complex128 and k.shape == (4, 4) for k in ops)
    np.testing.assert_allclose(ops[0], math.sqrt(1 - p) * np.eye(4), rtol=1e-15)
    pairs = [(a, b) for a in range(4) for b in range(4)][1:]  # I, X, Y, Z order, first factor slowest
    for k, (a, b) in zip(ops[1:], pairs, strict=True):
        np.testing.assert_allclose(k, math.sqrt(p / 15) * np.kron(PAULIS[a], PAULIS[b]), rtol=1e-15)
    # on the engine: rho -> (1 - 16p/15) rho + (16p/15) I/4 on the two qubits it acts on
    rho = ep.Density(2)
    rho.set_pure(np.array([0.6, 0, 0, 0.8j]))
    before = rho.matrix()
    rho.kraus([1, 0], ops)
    lam = 16 * p / 15
    np.testing.assert_allclose(rho.matrix(), (1 - lam) * before + lam * np.eye(4) / 4, atol=1e-14)


# ---------------------------------------------------------------- known operators

def test_depolarizing_rates_and_single_qubit_operators():
    noise = DepolarizingNoise(NoiseParameters(error_rate=0.01))
    assert noise.single_qubit_error_rate == 0.01 and noise.two_qubit_error_rate == 0.1
    for kind in [GateType.H, GateType.CCX, GateType.CSWAP, None, "cnot", "H"]:
        ops = noise.get_kraus_operators(kind)
        assert len(ops) == 4 and all(k.dtype == np.complex128 and k.shape == (2, 2) for k in ops)
        expected = [math.sqrt(0.99) * I2] + [math.sqrt(0.01 / 3) * P for P in (X, Y, Z)]
        for k, e in zip(ops, expected):
            np.testing.assert_array_equal(k, e)
    for kind in [GateType.CNOT, GateType.CZ, GateType.SWAP, "CZ", "SWAP"]:
        assert noise.get_kraus_operators(kind)[0].shape == (4, 4)
    a, b = noise.get_kraus_operators("H"), noise.get_kraus_operators("H")
    assert a[0] is not b[0]  # new arrays on every call


def test_rate_above_a_tenth_serves_one_qubit_and_is_refused_for_two():
    noise = DepolarizingNoise(NoiseParameters(error_rate=0.2))
    np.testing.assert_allclose(completeness(noise.get_kraus_operators(GateType.H)), np.eye(2), atol=1e-15)
    with pytest.raises(ValueError) as error:
        noise.get_kraus_operators(GateType.CNOT)
    assert str(error.value) == ("two_qubit_error_rate is 2.0: the depolarizing rate of CNOT, CZ and SWAP "
                                "(ten times error_rate) must be within [0, 1]")


def test_a_refused_thermal_channel_leaves_the_callers_record_unclamped(log_lines):
    lines = log_lines(LOGGER)
    params = NoiseParameters(t1_time=30, t2_time=100, gate_time=4, temperature=math.nan)
    with pytest.raises(ValueError, match="^p_excited is nan: "):
        ThermalRelaxationNoise(params)
    assert params.t2_time == 100 and lines("WARNING") == []


def test_damping_channels():
    amp = AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=0.05))
    assert amp.gamma == 1 - np.exp(-0.001) == 0.000999500166624978
    k0, k1 = amp.get_kraus_operators(GateType.X)
    assert k0.dtype == np.complex128
    np.testing.assert_array_equal(k0, [[1, 0], [0, math.sqrt(1 - amp.gamma)]])
    np.testing.assert_array_equal(k1, [[0, math.sqrt(amp.gamma)], [0, 0]])
    idle = AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=0))
    assert idle.gamma == 0.0
    np.testing.assert_array_equal(idle.get_kraus_operators(None)[1], np.zeros((2, 2)))

    phase = PhaseDampingNoise(NoiseParameters(t2_time=40, gate_time=0.1))
    assert phase.lambda_param == 1 - np.exp(-0.1 / 40)
    k0, k1 = phase.get_kraus_operators("anything")
    np.testing.assert_array_equal(k1, [[0, 0], [0, math.sqrt(phase.lambda_param)]])


def test_thermal_relaxation_derived_values_and_operators():
    params = NoiseParameters(t1_time=50, t2_time=30, gate_time=2, temperature=0.02)
    noise = ThermalRelaxationNoise(params)
    energy = 2 * 1.054571817e-34 * np.pi * 5e9
    assert energy == 3.31303507297004e-24
    assert noise.p_excited == 1 / (1 + np.exp(energy / (1.380649e-23 * 0.02)))
    assert noise.p_excited == pytest.approx(6.156e-6, rel=1e-3)
    assert (noise.gamma_t1, noise.gamma_t2) == (2 / 50, 2 / 30)
    assert noise.gamma_phi == 2 / 30 - (2 / 50) / 2
    p_reset, pe, p_dephase = 1 - np.exp(-noise.gamma_t1), noise.p_excited, 1 - np.exp(-noise.gamma_phi)
    k0, k1, k2, k3 = noise.get_kraus_operators(None)
    np.testing.assert_allclose(k0, np.diag([math.sqrt(1 - p_reset * pe), math.sqrt(1 - p_reset * (1 - pe) - p_dephase)]),
                               rtol=1e-15)
    np.testing.assert_allclose(k1, [[0, math.sqrt(p_reset * (1 - pe))], [0, 0]], rtol=1e-15)
    np.testing.assert_allclose(k2, [[0, 0], [math.sqrt(p_reset * pe), 0]], rtol=1e-15)
    np.testing.assert_allclose(k3, [[0, 0], [0, math.sqrt(p_dephase)]], rtol=1e-15)


@pytest.mark.parametrize("temperature", [0, 0.0, None])
def test_thermal_at_zero_temperature_has_no_excitation(temperature):
    noise = ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=100, gate_time=0.1, temperature=temperature))
    assert noise.p_excited == 0.0 and noise.gamma_phi == 0
    _, _, k2, k3 = noise.get_kraus_operators(None)
    assert not k2.any() and not k3.any()


def test_thermal_clamp_changes_the_callers_record_and_warns(log_lines):
    lines = log_lines(LOGGER)
    params = NoiseParameters(t1_time=30, t2_time=100, gate_time=0.05)
    noise = ThermalRelaxationNoise(params)
    assert lines("WARNING") == ["T2 (100µs) > 2*T1 (60µs) violates physical constraint, clamping T2"]
    assert params.t2_time == 60 and type(params.t2_time) is int
    assert noise.to_dict()["parameters"]["t2_time"] == 60 and noise.gamma_t2 == 0.05 / 60
    assert lines("DEBUG") == ["Thermal relaxation: T1=30µs, T2=60µs, p_excited=0.000000"]
    lines.clear()
    ThermalRelaxationNoise(NoiseParameters(t1_time=30, t2_time=60, gate_time=0.05))  # equal: no clamp
    assert lines("WARNING") == []


def test_debug_lines_keep_their_letters(log_lines):
    lines = log_lines(LOGGER)
    AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=0.05))
    PhaseDampingNoise(NoiseParameters(t2_time=40.5, gate_time=0.05))
    assert lines("DEBUG") == ["Amplitude damping: \u03b3 = 0.001000 (T1=50\u00b5s)",
                              f"Phase damping: \u03bb = {1 - np.exp(-0.05 / 40.5):.6f} (T2=40.5\u00b5s)"]


def test_readout_channel_fills_in_the_rate_and_annotates():
    params = NoiseParameters()
    noise = ReadoutErrorNoise(params)
    assert params.readout_error == 0.01 and (noise.p0, noise.p1) == (0.01, 0.01)
    m = noise.get_confusion_matrix()
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[0.99, 0.01], [0.01, 0.99]])
    (k,) = noise.get_kraus_operators(GateType.H)
    assert k.dtype == np.complex128 and (k == I2).all()
    out = noise.apply_to_circuit(UnifiedCircuit(n_qubits=1))
    assert out._metadata["readout_confusion"] == [[0.99, 0.01], [0.01, 0.99]]
    assert list(out._metadata) == ["noise_model", "readout_confusion"]


# ---------------------------------------------------------------- records, forms, circuits

def test_parameter_record_keeps_types_and_is_shared():
    params = NoiseParameters(0.01, 50, 40, 0.1)
    assert repr(params) == ("NoiseParameters(error_rate=0.01, t1_time=50, t2_time=40, gate_time=0.1, "
                            "temperature=0.015, readout_error=None)")
    assert params == NoiseParameters(error_rate=0.01, t1_time=50, t2_time=40, gate_time=0.1)
    noise = DepolarizingNoise(params)
    assert noise.parameters is params
    assert noise.to_dict() == {"type": "DepolarizingNoise", "parameters": {
        "error_rate": 0.01, "t1_time": 50, "t2_time": 40, "gate_time": 0.1, "temperature": 0.015,
        "readout_error": None}}
    assert list(noise.to_dict()["parameters"]) == ["error_rate", "t1_time", "t2_time", "gate_time", "temperature",
                                                   "readout_error"]
    params.error_rate = 0.5  # read at call time, while the derived rates stay
    assert noise.to_dict()["parameters"]["error_rate"] == 0.5 and noise.single_qubit_error_rate == 0.01


def test_apply_to_circuit_shares_gates_and_leaves_the_input_alone():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("H", [0]).add_gate("CNOT", [0, 1]).add_gate("RX", [2], parameters={"angle": "theta"})
    c.add_gate("X", [1]).add_gate("CZ", [1, 2])
    c._metadata["mine"] = 1
    before = list(c.gates)
    out = PhaseDampingNoise(NoiseParameters(t2_time=40, gate_time=0.1)).apply_to_circuit(c)
    assert out is not c and out.n_qubits == 3 and out.gates is not c.gates
    assert all(a is b for a, b in zip(out.gates, before, strict=True))
    assert c.gates == before and c._metadata == {"mine": 1}
    assert list(out._metadata) == ["noise_model"] and out._metadata["noise_model"]["type"] == "PhaseDampingNoise"
    assert out.parameters == {} and "theta" in c.parameters
    assert UnifiedCircuit.from_json(out.to_json())._metadata == out._metadata


def test_abstract_base_and_subclass_names():
    with pytest.raises(TypeError, match="abstract"):
        NoiseModel(NoiseParameters())

    class Incomplete(NoiseModel):
        def get_kraus_operators(self, gate_type):
            return []

    with pytest.raises(TypeError, match="abstract"):
        Incomplete(NoiseParameters())

    class Mine(DepolarizingNoise):
        pass

    assert Mine(NoiseParameters()).to_dict()["type"] == "Mine"
    assert isinstance(Mine(NoiseParameters()), NoiseModel)


# ---------------------------------------------------------------- composite models

class Fixed(NoiseModel):
    """A member with operators of our choosing."""

    def __init__(self, ops, parameters=None):
        super().__init__(parameters or NoiseParameters())
        self.ops = ops

    def get_kraus_operators(self, gate_type):
        return self.ops

    def apply_to_circuit(self, circuit):
        out = UnifiedCircuit(n_qubits=circuit.n_qubits)
        out.gates = list(circuit.gates)
        out._metadata["noise_model"] = {"type": "Fixed", "seen": dict(circuit._metadata)}
        return out


def test_composition_order_and_size_rule():
    e = [np.diag([1.0, 2.0]), np.array([[0, 1.0], [3.0, 0]])]
    big = np.arange(16.0).reshape(4, 4)
    later = [np.array([[1.0, 1.0], [0, 1.0]]), big, np.diag([5.0, 7.0])]
    ops = CompositeNoiseModel([Fixed(e), Fixed(later)]).get_kraus_operators("H")
    expected = [later[0] @ e[0], later[0] @ e[1], later[2] @ e[0], later[2] @ e[1]]
    assert len(ops) == 4
    for got, want in zip(ops, expected):
        np.testing.assert_array_equal(got, want)
    # a member with no operator of a matching size is left out for that gate type
    ops = CompositeNoiseModel([Fixed(e), Fixed([big])]).get_kraus_operators("H")
    assert len(ops) == 2 and ops[0] is e[0]


def test_preset_operator_counts():
    model = create_device_noise_model("ibm_generic")
    assert len(model.get_kraus_operators(GateType.H)) == 16
    thermal = model.clemwick[0].get_kraus_operators(GateType.CNOT)
    for kind in [GateType.CNOT, GateType.CZ, GateType.SWAP]:
        ops = model.get_kraus_operators(kind)  # the 4x4 depolarizing operators are skipped
        assert len(ops) == 4
        for got, want in zip(ops, thermal):
            np.testing.assert_array_equal(got, want)


def test_single_member_nested_composite_and_forms():
    e = [np.eye(2), np.zeros((2, 2))]
    single = CompositeNoiseModel([Fixed(e)])
    assert single.get_kraus_operators("H") is e
    c = UnifiedCircuit(n_qubits=2).add_gate("H", [0])
    assert single.apply_to_circuit(c)._metadata == {"noise_model": {"type": "Fixed", "seen": {}}}
    inner = CompositeNoiseModel([Fixed([2 * np.eye(2)]), Fixed([3 * np.eye(2)])])
    outer = CompositeNoiseModel([inner, Fixed([np.diag([1.0, 5.0])])])
    (op,) = outer.get_kraus_operators("X")
    np.testing.assert_array_equal(op, np.diag([6.0, 30.0]))
    chained = outer.apply_to_circuit(c)
    first = {"noise_model": {"type": "Fixed", "seen": {}}}
    second = {"noise_model": {"type": "Fixed", "seen": first}}
    assert chained._metadata == {"noise_model": {"type": "Fixed", "seen": second}}  # each got the one before
    assert CompositeNoiseModel([ReadoutErrorNoise(NoiseParameters())]).to_dict() == {
        "type": "CompositeNoiseModel", "clemwick": [ReadoutErrorNoise(NoiseParameters()).to_dict()]}


def test_composite_keeps_the_callers_list_and_checks_what_a_lone_member_returns():
    members = [Fixed((np.eye(2),))]
    model = CompositeNoiseModel(members)
    assert model.clemwick is members and model.parameters is members[0].parameters
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        model.get_kraus_operators("H")
    members[0] = Fixed(None)
    assert model.get_kraus_operators("H") is None
    members.clear()
    with pytest.raises(IndexError):
        model.get_kraus_operators("H")


# ---------------------------------------------------------------- presets

PRESET_DERIVED = [
    ("ibm_generic", 0.01, 0.0005, 0.05 / 75, 0.05 / 75 - 0.00025, 1.128e-7),
    ("ionq", 0.001, 0.001, 0.01, 0.0095, 0.0),
    ("rigetti", 0.02, 0.04 / 30, 0.002, 0.002 - 0.04 / 60, 1.128e-7),
    ("google", 0.015, 0.0003125, 0.025 / 60, 0.025 / 60 - 0.00015625, 6.156e-6),
    ("generic", 0.05, 0.002, 0.0025, 0.0015, 1.128e-7),
]


@pytest.mark.parametrize("name, two_qubit, gamma_t1, gamma_t2, gamma_phi, p_excited", PRESET_DERIVED)
def test_preset_derived_values(name, two_qubit, gamma_t1, gamma_t2, gamma_phi, p_excited):
    thermal, depolarizing, readout = create_device_noise_model(name).clemwick
    assert depolarizing.two_qubit_error_rate == pytest.approx(two_qubit, rel=1e-12)
    assert thermal.gamma_t1 == pytest.approx(gamma_t1, rel=1e-12)
    assert thermal.gamma_t2 == pytest.approx(gamma_t2, rel=1e-12)
    assert thermal.gamma_phi == pytest.approx(gamma_phi, rel=1e-9)
    assert thermal.p_excited == pytest.approx(p_excited, rel=1e-3, abs=0)
    assert thermal.parameters is depolarizing.parameters is readout.parameters


def test_device_model_messages_names_and_annotations(log_lines):
    lines = log_lines(LOGGER)
    create_device_noise_model()
    create_device_noise_model("IBM_GENERIC")
    assert lines("INFO") == [
        "Created generic noise model: NoiseParameters(error_rate=0.005, t1_time=50, t2_time=40, gate_time=0.1, "
        "temperature=0.015, readout_error=0.05)",
        "Created IBM_GENERIC noise model: NoiseParameters(error_rate=0.005, t1_time=50, t2_time=40, gate_time=0.1, "
        "temperature=0.015, readout_error=0.05)"]
    model = create_device_noise_model("ibm_generic")
    assert [f["type"] for f in model.to_dict()["clemwick"]] == ["ThermalRelaxationNoise", "DepolarizingNoise",
                                                                "ReadoutErrorNoise"]
    c = UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("CNOT", [0, 1])
    out = model.apply_to_circuit(c)
    assert out._metadata == {"noise_model": model.clemwick[2].to_dict(),
                             "readout_confusion": [[0.98, 0.02], [0.02, 0.98]]}
    assert out.gates[0] is c.gates[0] and out.gates[1] is c.gates[1]
    assert create_device_noise_model("ionq").parameters.gate_time == 10
    assert create_device_noise_model("ionq").parameters is not create_device_noise_model("ionq").parameters


def test_custom_parameters_are_used_and_changed_in_place(log_lines):
    lines = log_lines(LOGGER)
    params = NoiseParameters(t1_time=30, t2_time=100, gate_time=0.05)
    model = create_device_noise_model("ionq", custom_params=params)
    assert model.parameters is params and params.t2_time == 60 and params.readout_error == 0.01
    assert lines("INFO") == ["Created ionq noise model: NoiseParameters(error_rate=0.001, t1_time=30, t2_time=60, "
                             "gate_time=0.05, temperature=0.015, readout_error=0.01)"]


# ---------------------------------------------------------------- refusals

def changed(channel, **fields):
    for name, value in fields.items():
        setattr(channel, name, value)
    return channel


ERRORS = [
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=50)), ValueError,
     "AmplitudeDamping requires t1_time and gate_time"),
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=0, gate_time=None)), ValueError,
     "AmplitudeDamping requires t1_time and gate_time"),
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=0, gate_time=0.1)), ValueError, "t1_time cannot be zero"),
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=0.0, gate_time=0.1)), ValueError, "t1_time cannot be zero"),
    (lambda: PhaseDampingNoise(NoiseParameters(gate_time=0.1)), ValueError, "PhaseDamping requires t2_time and gate_time"),
    (lambda: PhaseDampingNoise(NoiseParameters(t2_time=0, gate_time=0.1)), ValueError, "t2_time cannot be zero"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=0, t2_time=1)), ValueError,
     "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=5, t2_time=0, gate_time=1)), ValueError,
     "t1_time and t2_time cannot be zero"),
    (lambda: create_device_noise_model(custom_params=NoiseParameters()), ValueError,
     "ThermalRelaxation requires t1_time, t2_time, and gate_time"),
    (lambda: CompositeNoiseModel([]), ValueError, "CompositeNoiseModel requires at least one noise model"),
    (lambda: CompositeNoiseModel((DepolarizingNoise(NoiseParameters()),)), TypeError,
     "Argument 'clemwick' has incorrect type (expected list, got tuple)"),
    (lambda: CompositeNoiseModel(None), TypeError, "Argument 'clemwick' has incorrect type (expected list, got NoneType)"),
    (lambda: create_device_noise_model(Parameter("ionq")), TypeError,
     "Argument 'device_name' has incorrect type (expected str, got Parameter)"),
    (lambda: create_device_noise_model(type("Text", (str,), {})("ionq")), TypeError,
     "Argument 'device_name' has incorrect type (expected str, got Text)"),
    (lambda: DepolarizingNoise(NoiseParameters(error_rate="0.1")), TypeError,
     "Argument 'error_rate' has incorrect type (expected float, got str)"),
    # a figure of another type is named, where the host's conversion says only "must be real number, not str"
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time="50", gate_time=0.1)), TypeError,
     "Argument 't1_time' has incorrect type (expected float, got str)"),
    (lambda: PhaseDampingNoise(NoiseParameters(t2_time=40, gate_time="0.1")), TypeError,
     "Argument 'gate_time' has incorrect type (expected float, got str)"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time="50", t2_time=40, gate_time=0.1)), TypeError,
     "Argument 't1_time' has incorrect type (expected float, got str)"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=b"40", gate_time=0.1)), TypeError,
     "Argument 't2_time' has incorrect type (expected float, got bytes)"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=40, gate_time=0.1, temperature="cold")),
     TypeError, "Argument 'temperature' has incorrect type (expected float, got str)"),
    (lambda: ReadoutErrorNoise(NoiseParameters(readout_error=[0.1])), TypeError,
     "Argument 'readout_error' has incorrect type (expected float, got list)"),
    # a rate or weight outside [0, 1] would put NaN into the operators (or the confusion matrix)
    (lambda: DepolarizingNoise(NoiseParameters(error_rate=1.5)), ValueError,
     "error_rate is 1.5: the depolarizing rate must be within [0, 1]"),
    (lambda: DepolarizingNoise(NoiseParameters(error_rate=math.nan)), ValueError,
     "error_rate is nan: the depolarizing rate must be within [0, 1]"),
    (lambda: DepolarizingNoise(NoiseParameters(error_rate=-1e-300)), ValueError,
     "error_rate is -1e-300: the depolarizing rate must be within [0, 1]"),
    (lambda: create_device_noise_model(custom_params=NoiseParameters(error_rate=2, t1_time=50, t2_time=40,
                                                                     gate_time=0.1)), ValueError,
     "error_rate is 2: the depolarizing rate must be within [0, 1]"),
    (lambda: changed(DepolarizingNoise(NoiseParameters()), single_qubit_error_rate=math.nan).get_kraus_operators("H"),
     ValueError, "single_qubit_error_rate is nan: the depolarizing rate of one qubit must be within [0, 1]"),
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=50, gate_time=-0.05)), ValueError,
     "gamma is -0.0010005001667083846: gamma = 1 - exp(-gate_time / t1_time) of gate_time -0.05 and t1_time 50 "
     "must be within [0, 1]"),
    (lambda: AmplitudeDampingNoise(NoiseParameters(t1_time=math.inf, gate_time=math.inf)), ValueError,
     "gamma is nan: gamma = 1 - exp(-gate_time / t1_time) of gate_time inf and t1_time inf must be within [0, 1]"),
    (lambda: PhaseDampingNoise(NoiseParameters(t2_time=math.nan, gate_time=1)), ValueError,
     "lambda_param is nan: lambda_param = 1 - exp(-gate_time / t2_time) of gate_time 1 and t2_time nan "
     "must be within [0, 1]"),
    (lambda: changed(PhaseDampingNoise(NoiseParameters(t2_time=4, gate_time=1)), lambda_param=1.5).get_kraus_operators(1),
     ValueError, "lambda_param is 1.5: lambda_param = 1 - exp(-gate_time / t2_time) must be within [0, 1]"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=40, gate_time=50)), ValueError,
     "1 - p_reset * (1 - p_excited) - p_dephase is -0.15975393477204425: the weight of neither decay nor dephasing "
     "of gate_time 50, t1_time 50, t2_time 40 and temperature 0.015 (a gate too long for T1 and T2) "
     "must be within [0, 1]"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=math.nan, gate_time=5)), ValueError,
     "gamma_t2 is nan: gate_time / t2_time of gate_time 5, t1_time 50, t2_time nan and temperature 0.015 "
     "must be a number >= 0"),
    (lambda: ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=40, gate_time=-1)), ValueError,
     "gamma_t2 is -0.025: gate_time / t2_time of gate_time -1, t1_time 50, t2_time 40 and temperature 0.015 "
     "must be a number >= 0"),
    (lambda: changed(ThermalRelaxationNoise(NoiseParameters(t1_time=50, t2_time=50, gate_time=1, temperature=0)),
                     gamma_t1=-1.0).get_kraus_operators(None), ValueError,
     "p_reset is -1.718281828459045: p_reset = 1 - exp(-gamma_t1) of gamma_t1 -1.0, p_excited 0.0 and "
     "gamma_phi 0.01 must be within [0, 1]"),
    (lambda: ReadoutErrorNoise(NoiseParameters(readout_error=1.5)), ValueError,
     "readout_error is 1.5: the probability that a measured bit is flipped must be within [0, 1]"),
    (lambda: ReadoutErrorNoise(NoiseParameters(readout_error=math.nan)), ValueError,
     "readout_error is nan: the probability that a measured bit is flipped must be within [0, 1]"),
    (lambda: DepolarizingNoise(), TypeError, None),
    (lambda: ReadoutErrorNoise(NoiseParameters()).get_confusion_matrix(1), TypeError, None),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_refusals(call, kind, message):
    with pytest.raises(kind) as error:
        call()
    if message is not None:
        assert str(error.value) == message
