"""Probabilistic error cancellation: decompositions, draws, sampled circuits and the adaptive variant."""

import math

import numpy as np
import pytest

from korvid.core import Gate, GateType, UnifiedCircuit
from korvid.mitigation.tremmeloc import (AdaptivePEC, PECResult, ProbabilisticErrorCanceller,
                                         QuasiProbabilityDecomposition, create_pec_mitigator)
from support.paulis import I2, X, Y, Z

LOGGER = "korvid.mitigation.tremmeloc"
RATES = {"single_qubit_error_rate": 0.1, "two_qubit_error_rate": 0.05}


def layout(circuit):
    return [(g.gate_type.value, list(g.targets)) for g in circuit.gates]


@pytest.fixture
def upper():
    """Gates on qubits 1 and 2 of three only, with controls, angles and names to keep."""
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("H", [1]).add_gate("CNOT", [1, 2])
    c.gates.append(Gate(GateType.RX, [2], controls=[1], parameters={"angle": 0.4}, name="rx-2"))
    return c


def inverse_weights(p, k):
    """The identity and per-Pauli weights of the inverse k-qubit depolarizing channel, and its 1-norm."""
    d2 = 4 ** k
    f = 1 - d2 * p / (d2 - 1)
    ideal, correction = (1 + (d2 - 1) / f) / d2, (1 - 1 / f) / d2
    return ideal, correction, abs(ideal) + (d2 - 1) * abs(correction)


class Recorder:
    def __init__(self, value=lambda c: 1.0):
        self.value, self.circuits = value, []

    def __call__(self, circuit):
        self.circuits.append(circuit)
        return self.value(circuit)


# ---------------------------------------------------------------- construction and decomposition

def test_construction():
    pec = ProbabilisticErrorCanceller()
    assert pec.noise_model == {"type": "depolarizing", "single_qubit_error_rate": 0.001, "two_qubit_error_rate": 0.01}
    assert (pec.max_overhead, pec.n_samples) == (10.0, 1000) and type(pec.rng) is np.random.RandomState
    assert ProbabilisticErrorCanceller({}).noise_model == pec.noise_model
    model = dict(RATES)
    pec = ProbabilisticErrorCanceller(model, max_overhead=3, n_samples=7.9, seed=4.5)
    assert pec.noise_model is model and pec.max_overhead == 3.0 and type(pec.max_overhead) is float
    assert pec.n_samples == 7
    assert pec.rng.random_sample() == np.random.RandomState(4).random_sample()


def test_one_qubit_decomposition():
    p = 0.001
    d = ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.RY)
    assert isinstance(d, QuasiProbabilityDecomposition)
    assert [layout(op) for op in d.operations] == [[("RY", [0])], [("X", [0]), ("RY", [0])], [("Y", [0]), ("RY", [0])],
                                                   [("Z", [0]), ("RY", [0])]]
    ideal, correction, overhead = inverse_weights(p, 1)
    assert d.coefficients == pytest.approx([ideal] + [correction] * 3, rel=1e-14)
    assert d.sampling_overhead == pytest.approx(overhead, rel=1e-14)
    assert sum(d.coefficients) == pytest.approx(1.0, rel=1e-14)  # trace preserving


def pauli_transfer(ops, coefficients, k):
    """sum_i c_i D(P_i rho P_i), as the 4^k x 4^k Pauli transfer matrix, D the depolarizing channel itself."""
    single = [I2, X, Y, Z]
    basis = [np.array([[1.0]])]
    for _ in range(k):
        basis = [np.kron(a, b) for a in basis for b in single]
    letters = {"X": 1, "Y": 2, "Z": 3}

    total = np.zeros((4 ** k, 4 ** k))
    for op, c in zip(ops, coefficients):
        u = np.eye(2 ** k)
        for kind, (q,) in layout(op)[:-1]:
            factors = [np.eye(2)] * k
            factors[q] = single[letters[kind]]
            term = factors[0]
            for f in factors[1:]:
                term = np.kron(term, f)
            u = term @ u
        for j, b in enumerate(basis):
            image = u @ b @ u.conj().T
            for i, a in enumerate(basis):
                total[i, j] += c * np.real(np.trace(a @ image)) / 2 ** k
    return total


@pytest.mark.parametrize("kind, k, rate", [("H", 1, 0.1), ("CNOT", 2, 0.05), (GateType.CCX, 3, 0.02)])
def test_decomposition_inverts_the_depolarizing_channel(kind, k, rate):
    d = ProbabilisticErrorCanceller({"single_qubit_error_rate": rate, "two_qubit_error_rate": rate}
                                    ).decompose_noisy_gate(kind, n_qubits=k)
    assert len(d.operations) == 4 ** k and all(op.n_qubits == k for op in d.operations)
    assert all(layout(op)[-1] == (GateType(kind).value, list(range(k))) for op in d.operations)
    assert layout(d.operations[0]) == [(GateType(kind).value, list(range(k)))]
    corrections = [tuple((kind, tuple(q)) for kind, q in layout(op)[:-1]) for op in d.operations[1:]]
    assert len(set(corrections)) == 4 ** k - 1 and all(corrections)  # every non-identity Pauli string once
    ideal, correction, overhead = inverse_weights(rate, k)
    assert d.coefficients == pytest.approx([ideal] + [correction] * (4 ** k - 1), rel=1e-13)
    assert d.sampling_overhead == pytest.approx(overhead, rel=1e-13)
    # the channel scales every non-identity Pauli component by f; the mixture of corrections undoes it
    f = 1 - 4 ** k * rate / (4 ** k - 1)
    channel = np.diag([1.0] + [f] * (4 ** k - 1))
    np.testing.assert_allclose(channel @ pauli_transfer(d.operations, d.coefficients, k), np.eye(4 ** k), atol=1e-12)


def test_two_qubit_corrections_come_in_the_order_of_their_support():
    d = ProbabilisticErrorCanceller().decompose_noisy_gate("CZ", 2)
    assert [layout(op)[:-1] for op in d.operations[1:8]] == [
        [("X", [0])], [("Y", [0])], [("Z", [0])], [("X", [1])], [("Y", [1])], [("Z", [1])], [("X", [0]), ("X", [1])]]
    assert layout(d.operations[-1])[:-1] == [("Z", [0]), ("Z", [1])]


def test_a_gate_wider_than_the_circuit_model_holds_is_refused_before_anything_is_built():
    pec = ProbabilisticErrorCanceller()
    for width in (4, 2 ** 31, 2 ** 80):
        with pytest.raises(ValueError, match=f"n_qubits must be at most 3, got {width}"):
            pec.decompose_noisy_gate("CNOT", width)


@pytest.mark.parametrize("key, rate, k, kind", [("single_qubit_error_rate", 0.75, 1, "H"),
                                                ("two_qubit_error_rate", 15 / 16, 2, "CNOT")])
def test_an_irreversible_channel_is_refused(key, rate, k, kind):
    with pytest.raises(ValueError, match=f"{key} {rate} makes the {k}-qubit depolarizing channel irreversible"):
        ProbabilisticErrorCanceller({key: rate}).decompose_noisy_gate(kind, k)


def test_rate_edges(log_lines):
    lines = log_lines(LOGGER)
    # rate 1: overhead exactly 5, so a bound of 5 is not exceeded
    ProbabilisticErrorCanceller({"single_qubit_error_rate": 1.0}, max_overhead=5).decompose_noisy_gate("H")
    assert lines("WARNING") == [] and lines("ERROR") == []
    ProbabilisticErrorCanceller({"single_qubit_error_rate": 1.0}, max_overhead=4.9).decompose_noisy_gate("H")
    assert lines("WARNING") == ["Sampling overhead 5.00 exceeds max 4.9. Consider using ZNE or reducing error rate."]
    lines.clear()
    zero = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.0}, seed=1)
    d = zero.decompose_noisy_gate("X")
    assert d.sampling_overhead == 1.0 and all(c == 0 and math.copysign(1, c) == -1 for c in d.coefficients[1:])
    assert all(zero.sample_from_decomposition(d) == (d.operations[0], 1.0) for _ in range(20))
    bound = ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.6}, max_overhead=1e9).decompose_noisy_gate("H")
    ProbabilisticErrorCanceller({"single_qubit_error_rate": 0.6}, max_overhead=bound.sampling_overhead).decompose_noisy_gate("H")
    assert lines("WARNING") == [] and lines("ERROR") == []


@pytest.mark.parametrize("kind, k", [("H", 1), ("CNOT", 2), (GateType.CCX, 3)])
def test_rate_one_has_the_exact_inverse(kind, k):
    # every Pauli component is scaled by f = -1 / (4^k - 1): the inverse scales it by -(4^k - 1)
    d = ProbabilisticErrorCanceller({"single_qubit_error_rate": 1.0, "two_qubit_error_rate": 1}
                                    ).decompose_noisy_gate(kind, n_qubits=k)
    assert d.coefficients == [2.0 - 4 ** k] + [1.0] * (4 ** k - 1)
    assert d.sampling_overhead == 2 * 4 ** k - 3
    channel = np.diag([1.0] + [-1 / (4 ** k - 1)] * (4 ** k - 1))
    np.testing.assert_allclose(channel @ pauli_transfer(d.operations, d.coefficients, k), np.eye(4 ** k), atol=1e-12)


@pytest.mark.parametrize("make", [ProbabilisticErrorCanceller, AdaptivePEC,
                                  lambda model: create_pec_mitigator(model, adaptive=True)])
@pytest.mark.parametrize("key", ["single_qubit_error_rate", "two_qubit_error_rate"])
@pytest.mark.parametrize("rate, above_one", [(-0.1, False), (-1e-300, False), (float("nan"), False),
                                             (float("-inf"), False), (1.0000000000000002, True), (1.5, True),
                                             (float("inf"), True), (np.float64(-0.5), False)])
def test_a_rate_that_is_no_probability_is_refused_when_made(make, key, rate, above_one, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError) as error:
        make({**RATES, key: rate})
    assert str(error.value) == f"{key} must be a probability from 0 to 1, got {rate}"
    assert lines("ERROR") == (["Error rate >= 1.0, PEC not applicable"] if above_one else [])


@pytest.mark.parametrize("rate", [-0.1, float("nan"), 2])
def test_a_rate_changed_after_construction_is_refused_before_any_run(rate, upper, log_lines):
    lines = log_lines(LOGGER)
    ex = Recorder()
    pec = ProbabilisticErrorCanceller(dict(RATES), n_samples=3, seed=2)
    pec.noise_model["two_qubit_error_rate"] = rate
    with pytest.raises(ValueError) as error:
        pec.mitigate_circuit(upper, ex)
    assert str(error.value) == f"two_qubit_error_rate must be a probability from 0 to 1, got {rate}"
    assert ex.circuits == [] and lines("INFO") == []
    assert pec.rng.random_sample() == np.random.RandomState(2).random_sample()  # nothing drawn


def test_draws_follow_the_coefficients():
    pec = ProbabilisticErrorCanceller(dict(RATES), seed=9)
    reference = np.random.RandomState(9)
    for d in (pec.decompose_noisy_gate("H"), pec.decompose_noisy_gate("CZ", 2)):
        p = np.abs(d.coefficients) / np.sum(np.abs(d.coefficients))
        for _ in range(200):
            op, weight = pec.sample_from_decomposition(d)
            index = reference.choice(len(p), p=p)
            assert op is d.operations[index]
            assert weight == (d.sampling_overhead if index == 0 else -d.sampling_overhead)


# ---------------------------------------------------------------- the base run

def expected_samples(seed, circuit, rates, n_samples):
    """Every sample's gate layout and weight, drawn with rng.choice call for call."""
    rng = np.random.RandomState(seed)
    pec = ProbabilisticErrorCanceller(dict(rates))
    decompositions = [pec.decompose_noisy_gate(g.gate_type, len(g.targets)) for g in circuit.gates]
    out = []
    for _ in range(n_samples):
        gates, weight = [], 1.0
        for g, d in zip(circuit.gates, decompositions):
            p = np.abs(d.coefficients) / np.sum(np.abs(d.coefficients))
            index = rng.choice(len(p), p=p)
            for kind, local in layout(d.operations[index])[:-1]:  # corrections on the gate's own qubits
                gates.append((kind, [g.targets[q] for q in local]))
            gates.append((g.gate_type.value, list(g.targets)))
            weight *= np.sign(d.coefficients[index]) * d.sampling_overhead
        out.append((gates, weight))
    return out


class ThroughChoice(ProbabilisticErrorCanceller):
    """Draws through the base class's own sample_from_decomposition, one rng.choice per gate."""

    def sample_from_decomposition(self, decomposition):
        return super().sample_from_decomposition(decomposition)


@pytest.mark.parametrize("cls", [ProbabilisticErrorCanceller, ThroughChoice])
def test_seeded_samples_are_numpys_draws_placed_on_the_gates_qubits(cls, upper):
    ex = Recorder(lambda c: 0.25 * len(c.gates))
    pec = cls(dict(RATES), n_samples=40, seed=123)
    result = pec.mitigate_circuit(upper, ex)
    expected = expected_samples(123, upper, RATES, 40)
    samples = ex.circuits[:-1]
    assert ex.circuits[-1] is upper and len(samples) == 40
    assert [layout(s) for s in samples] == [gates for gates, _ in expected]
    values = [0.25 * len(gates) * weight for gates, weight in expected]
    assert result.mitigated_value == np.mean(values) and result.variance == np.var(values)
    total = inverse_weights(0.1, 1)[2] ** 2 * inverse_weights(0.05, 2)[2]
    assert result.sampling_overhead == pytest.approx(total, rel=1e-15)
    assert all(abs(w) == pytest.approx(total) for _, w in expected)
    for s in samples:
        assert s.n_qubits == 3 and all(q in (1, 2) for g in s.gates for q in g.targets)
        assert s.gates[-1] is upper.gates[2] and s.gates[-1].controls == [1] and s.gates[-1].name == "rx-2"
        assert upper.gates[0] in s.gates and upper.gates[1] in s.gates


def test_the_fast_draws_continue_the_generator_stream(upper):
    pec = ProbabilisticErrorCanceller(dict(RATES), n_samples=25, seed=5)
    pec.mitigate_circuit(upper, lambda c: 1.0)
    reference = np.random.RandomState(5)
    reference.random_sample(25 * 3)  # one number per gate and sample
    assert pec.rng.random_sample() == reference.random_sample()


def test_result_record_logs_and_metadata(log_lines, upper):
    lines = log_lines(LOGGER)
    pec = ProbabilisticErrorCanceller(dict(RATES), n_samples=10, seed=3)
    result = pec.mitigate_circuit(upper, lambda c: 0.5)
    assert isinstance(result, PECResult) and result.raw_value == 0.5 and result.n_samples_used == 10
    assert list(result.metadata) == ["n_gates", "noise_model"] and result.metadata["n_gates"] == 3
    assert result.metadata["noise_model"] is pec.noise_model
    info = lines("INFO")
    assert info[0] == f"Total sampling overhead: {result.sampling_overhead:.2f}x"
    assert info[1] == (f"PEC: raw=0.5000, mitigated={result.mitigated_value:.4f}, variance={result.variance:.6f}")


def test_empty_circuit_and_no_samples(log_lines):
    lines = log_lines(LOGGER)
    ex = Recorder(lambda c: 2.0 if c.gates == [] else 0.0)
    empty = UnifiedCircuit(n_qubits=2)
    result = ProbabilisticErrorCanceller(n_samples=5).mitigate_circuit(empty, ex)
    assert len(ex.circuits) == 6 and all(c.n_qubits == 2 and c.gates == [] for c in ex.circuits)
    assert (result.mitigated_value, result.sampling_overhead, result.variance) == (2.0, 1.0, 0.0)
    assert lines("INFO")[0] == "Total sampling overhead: 1.00x"
    with pytest.warns(RuntimeWarning):
        none = ProbabilisticErrorCanceller(n_samples=0).mitigate_circuit(empty, lambda c: 3.0)
    assert math.isnan(none.mitigated_value) and none.raw_value == 3.0 and none.n_samples_used == 0


# under the default model a two-qubit gate costs 1.0202...: 115 of them stay below 10, 116 exceed it
@pytest.mark.parametrize("gates, warned", [(115, False), (116, True)])
def test_circuit_overhead_warning(gates, warned, log_lines):
    lines = log_lines(LOGGER)
    c = UnifiedCircuit(n_qubits=2)
    for _ in range(gates):
        c.add_gate("CZ", [0, 1])
    result = ProbabilisticErrorCanceller(n_samples=1).mitigate_circuit(c, lambda s: 1.0)
    expected = [f"Circuit overhead {result.sampling_overhead:.2f} exceeds max 10.0. Results may have high variance."]
    assert lines("WARNING") == (expected if warned else [])
    assert (result.sampling_overhead > 10.0) is warned
    assert abs(result.mitigated_value) == pytest.approx(result.sampling_overhead)  # one sample: +-overhead


@pytest.mark.parametrize("cls", [ProbabilisticErrorCanceller, ThroughChoice])
@pytest.mark.parametrize("uneven", [
    lambda d: (d.operations[:1], d.coefficients),  # draws would pick operations that are not there
    lambda d: (d.operations, d.coefficients[:1]),
])
def test_a_decomposition_of_unequal_lists_is_refused_as_choice_refuses_it(cls, uneven):
    class Uneven(cls):
        def decompose_noisy_gate(self, gate_type, n_qubits=1):
            d = super().decompose_noisy_gate(gate_type, n_qubits)
            return QuasiProbabilityDecomposition(*uneven(d), d.sampling_overhead)

    c = UnifiedCircuit(n_qubits=1).add_gate("H", [0])
    pec = Uneven({"single_qubit_error_rate": 0.3, "two_qubit_error_rate": 0.1}, n_samples=50, seed=1)
    with pytest.raises(ValueError, match="^'a' and 'p' must have same size$"):
        pec.mitigate_circuit(c, lambda s: 1.0)


class ReplacedRng:
    """A generator of the caller's own, handing out the uniforms it was given."""

    def __init__(self, uniforms):
        self.uniforms = uniforms

    def random_sample(self, size):
        return np.array(self.uniforms)


@pytest.mark.parametrize("uniforms, message", [
    ([0.5], "^rng.random_sample gave 1 values where 2 were asked for$"),  # a pick past the uniforms
    ([0.5, 0.2, 0.9], "^rng.random_sample gave 3 values where 2 were asked for$"),
    ([0.5, 1.0], r"^rng.random_sample gave 1.0, not a number in \[0, 1\)$"),  # a pick past the operations
    ([float("nan"), 0.5], r"^rng.random_sample gave nan, not a number in \[0, 1\)$"),
    ([-0.25, 0.5], r"^rng.random_sample gave -0.25, not a number in \[0, 1\)$"),
])
def test_a_replaced_generator_is_read_only_within_its_draws(uniforms, message):
    class Swapped(ProbabilisticErrorCanceller):
        """Its own RandomState when the run starts, another generator at the draws."""
        reads = 0

        @property
        def rng(self):
            self.reads += 1
            return self._rng if self.reads == 1 else ReplacedRng(uniforms)

        @rng.setter
        def rng(self, value):
            self._rng = value

    c = UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("CZ", [0, 1])
    pec = Swapped(RATES, n_samples=3, seed=2)
    executor = Recorder()
    with pytest.raises(ValueError, match=message):
        pec.mitigate_circuit(c, executor)
    assert executor.circuits == []


def test_mitigate_merges_metadata_and_reaches_overrides(upper):
    pec = ProbabilisticErrorCanceller(n_samples=2, seed=1)
    assert pec.mitigate(upper, lambda c: 1.0, {}).metadata["n_gates"] == 3
    merged = pec.mitigate(upper, lambda c: 1.0, metadata={"n_gates": 0, "run": "a"}).metadata
    assert merged["n_gates"] == 0 and merged["run"] == "a" and "noise_model" in merged

    class Mine(ProbabilisticErrorCanceller):
        def mitigate_circuit(self, circuit, executor):
            return PECResult(1.0, 2.0, 3.0, 4, 5.0, {})

    assert Mine().mitigate(upper, lambda c: 0.0, {"x": 1}) == PECResult(1.0, 2.0, 3.0, 4, 5.0, {"x": 1})


# ---------------------------------------------------------------- AdaptivePEC

def alternating(value=10.0):
    state = {"sign": 1.0}

    def executor(circuit):
        state["sign"] = -state["sign"]
        return state["sign"] * value

    return executor


def test_adaptive_batches_double_up_to_the_budget():
    counts = {"samples": 0, "inputs": 0}
    circuit = UnifiedCircuit(n_qubits=1)
    flip = alternating()

    def executor(c):
        counts["inputs" if c is circuit else "samples"] += 1
        return flip(c)

    pec = create_pec_mitigator(n_samples=5000, adaptive=True, seed=0)
    assert isinstance(pec, AdaptivePEC) and (pec.n_samples, pec.max_samples, pec.target_precision) == (100, 5000, 0.01)
    result = pec.mitigate(circuit, executor)
    assert counts == {"samples": 5000, "inputs": 7}
    assert result.n_samples_used == 5000 and pec.n_samples == 1800
    counts.update(samples=0, inputs=0)
    pec.mitigate(circuit, executor)  # starts from the last batch size: 1800, then 1800, then 1400
    assert counts == {"samples": 5000, "inputs": 3} and pec.n_samples == 1400


def test_adaptive_combination_of_batches(log_lines):
    lines = log_lines(LOGGER)
    values = iter([1.0, 3.0, 5.0, 9.0, 100.0, 2.0])  # batch 1: 1, 3 (input: 5); batch 2: 9, 100 (input: 2)
    pec = AdaptivePEC(initial_samples=2, max_samples=4, target_precision=1e-9)
    result = pec.mitigate_circuit(UnifiedCircuit(n_qubits=1), lambda c: next(values))
    assert result.raw_value == 5.0 and result.n_samples_used == 4
    assert result.mitigated_value == pytest.approx((2.0 * 2 + 54.5 * 2) / 4)
    assert result.variance == pytest.approx((1.0 * 2 + np.var([9.0, 100.0]) * 2) / 4)
    assert lines("DEBUG")[-1] == "Added 2 samples, total: 4"


def test_adaptive_stops_at_the_target_precision(log_lines):
    lines = log_lines(LOGGER)
    calls = []
    result = AdaptivePEC(seed=1).mitigate(UnifiedCircuit(n_qubits=1), lambda c: calls.append(c) or 0.5)
    assert len(calls) == 101 and result.n_samples_used == 100
    assert "Target precision reached with 100 samples" in lines("INFO")


@pytest.mark.parametrize("initial, budget, runs", [(50, 50, 51), (80, 20, 81)])
def test_adaptive_without_room_runs_once(initial, budget, runs):
    calls = []
    result = AdaptivePEC(initial_samples=initial, max_samples=budget).mitigate(
        UnifiedCircuit(n_qubits=1), lambda c: calls.append(c) or 1.0)
    assert len(calls) == runs and result.n_samples_used == initial


def test_factory_for_the_base_class():
    model = dict(RATES)
    pec = create_pec_mitigator(model, max_overhead=4, n_samples=12, seed=7)
    assert type(pec) is ProbabilisticErrorCanceller
    assert (pec.noise_model, pec.max_overhead, pec.n_samples) == (model, 4.0, 12)
    small = create_pec_mitigator(n_samples=50, adaptive=True)
    assert (small.n_samples, small.max_samples) == (50, 50)


# ---------------------------------------------------------------- refusals

ERRORS = [
    (lambda: ProbabilisticErrorCanceller([("single_qubit_error_rate", 0.1)]), TypeError,
     "Argument 'noise_model' has incorrect type (expected dict, got list)"),
    (lambda: ProbabilisticErrorCanceller(seed="7"), TypeError, "Argument 'seed' has incorrect type (expected int, got str)"),
    (lambda: ProbabilisticErrorCanceller(max_overhead="10"), TypeError,
     "Argument 'max_overhead' has incorrect type (expected float, got str)"),
    (lambda: ProbabilisticErrorCanceller({"two_qubit_error_rate": 0.1}).decompose_noisy_gate("H"), KeyError,
     "'single_qubit_error_rate'"),
    (lambda: ProbabilisticErrorCanceller({"single_qubit_error_rate": "0.1"}), TypeError,
     "single_qubit_error_rate must be a real number, not str"),
    (lambda: ProbabilisticErrorCanceller().decompose_noisy_gate("H", n_qubits=0), ValueError,
     "Circuit must have at least 1 qubit"),
    (lambda: ProbabilisticErrorCanceller().decompose_noisy_gate("H", n_qubits=2), ValueError,
     "GateType.H requires exactly 1 target qubit"),
    (lambda: ProbabilisticErrorCanceller().decompose_noisy_gate("H", n_qubits="1"), TypeError,
     "Argument 'n_qubits' has incorrect type (expected int, got str)"),
    (lambda: ProbabilisticErrorCanceller().mitigate(UnifiedCircuit(n_qubits=1), lambda c: 1.0, metadata=[]), TypeError,
     "Argument 'metadata' has incorrect type (expected dict, got list)"),
    pytest.param(lambda: AdaptivePEC(initial_samples=0).mitigate(UnifiedCircuit(n_qubits=1), lambda c: 1.0),
                 ZeroDivisionError, "float division by zero",
                 marks=pytest.mark.filterwarnings("ignore::RuntimeWarning")),  # numpy's mean of no values
    (lambda: AdaptivePEC(target_precision="0.1"), TypeError,
     "Argument 'target_precision' has incorrect type (expected float, got str)"),
    (lambda: create_pec_mitigator(n_samples=None), TypeError, "Argument 'n_samples' has incorrect type (expected int, got NoneType)"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_refusals(call, kind, message):
    with pytest.raises(kind) as error:
        call()
    assert str(error.value) == message


# ---------------------------------------------------------------- against a noisy density-matrix simulation

NOISE = {"type": "depolarizing", "single_qubit_error_rate": 0.05, "two_qubit_error_rate": 0.08}


class DensityMatrixExecutor:
    """<observable> of a circuit on Cirq's density-matrix simulator, with the model's depolarizing channel
    after every gate. The X, Y and Z corrections that PEC inserts run exact (the inverse assumes them
    free: a Pauli frame can be kept in software); the circuits below hold no such gate of their own.
    Values are kept per distinct circuit, since most samples repeat."""

    def __init__(self, observable, noisy=True, noise=NOISE):
        import cirq

        self.cirq, self.simulator = cirq, cirq.DensityMatrixSimulator()
        self.observable, self.noisy, self.noise, self.values = observable, noisy, noise, {}

    def __call__(self, circuit):
        key = tuple((g.gate_type.value, tuple(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates)
        if key not in self.values:
            cirq = self.cirq
            qubits = cirq.LineQubit.range(circuit.n_qubits)
            ops = []
            for g in circuit.gates:
                kind, on = g.gate_type.value, [qubits[t] for t in g.targets]
                if kind in ("RX", "RY", "RZ"):
                    ops.append(getattr(cirq, kind.lower())(g.parameters["angle"]).on(*on))
                else:
                    ops.append({"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "CNOT": cirq.CNOT}[kind].on(*on))
                if self.noisy and kind not in ("X", "Y", "Z"):
                    rate = self.noise["single_qubit_error_rate" if len(on) == 1 else "two_qubit_error_rate"]
                    ops.append(cirq.depolarize(rate, n_qubits=len(on)).on(*on))
            rho = self.simulator.simulate(cirq.Circuit(ops), qubit_order=qubits).final_density_matrix
            self.values[key] = float(np.real(np.trace(rho @ self.observable)))
        return self.values[key]


Z = np.diag([1.0, -1.0])


def one_qubit():
    return UnifiedCircuit(n_qubits=1).add_gate("RY", [0], parameters={"angle": 0.6}), Z


def three_qubits():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate("RY", [0], parameters={"angle": 0.9}).add_gate("RY", [1], parameters={"angle": 1.1})
    c.add_gate("RX", [2], parameters={"angle": 0.4}).add_gate("CNOT", [0, 1]).add_gate("CNOT", [1, 2])
    return c, np.kron(np.eye(4), Z)  # Z on qubit 2 (Cirq's qubit 0 leads): cos 0.9 cos 1.1 cos 0.4 ideally


FULL = {"type": "depolarizing", "single_qubit_error_rate": 1.0, "two_qubit_error_rate": 1.0}


@pytest.mark.parametrize("build, n_samples, seed, noise", [
    (one_qubit, 20_000, 1, NOISE), (three_qubits, 4_000, 2, NOISE), (three_qubits, 4_000, 3, NOISE),
    (one_qubit, 20_000, 4, FULL),  # rate 1: the channel flips and shrinks the Bloch vector, r -> -r / 3
])
def test_mitigation_recovers_the_noiseless_value(build, n_samples, seed, noise):
    circuit, observable = build()
    ideal = DensityMatrixExecutor(observable, noisy=False)(circuit)
    result = ProbabilisticErrorCanceller(dict(noise), n_samples=n_samples, seed=seed).mitigate(
        circuit, DensityMatrixExecutor(observable, noise=noise))
    standard_error = math.sqrt(result.variance / n_samples)
    assert abs(result.mitigated_value - ideal) < 3 * standard_error
    assert abs(result.raw_value - ideal) > 3 * standard_error  # the noise is well beyond the estimate's spread
