import asyncio
import dataclasses
import math
import warnings

import numpy as np
import pytest

from korvid.backends.backend_manager import MockQuantumBackend
from korvid.backends.brisgane import ExecutionResult, GateType, QuantumCircuit
from korvid.core.sorrimax import TunnelingEngine, TunnelingResult
from support.interface_backends import FixedCountsBackend

KAPPA = math.sqrt(1.6)


@pytest.fixture
def engine():
    return TunnelingEngine(None)


def along(distances, dim=3):
    """Candidates at the given distances from the origin along the first axis."""
    return [np.eye(dim)[0] * d for d in distances]


def ranking(query, candidates, barrier=0.8):
    """The search's order written with numpy: ascending distance * (1 - barrier * T), stable."""
    d = np.array([np.linalg.norm(query - c) for c in candidates])
    p = np.minimum(np.exp(-2 * np.sqrt(2 * barrier) * d), 1.0)
    return np.argsort(d * (1 - barrier * p), kind="stable")


def positions(results, candidates):
    return [next(i for i, c in enumerate(candidates) if c is r.vector) for r in results]


# ---------------------------------------------------------------- record and probability

def test_result_record():
    assert [f.name for f in dataclasses.fields(TunnelingResult)] == ["vector", "distance", "tunneling_probability"]
    assert TunnelingResult.__doc__ == "Result from tunneling search"
    v = np.ones(2)
    assert TunnelingResult(v, 1.0, 0.5) == TunnelingResult(vector=v, distance=1.0, tunneling_probability=0.5)
    with pytest.raises(TypeError):
        TunnelingResult(v, 1.0)


@pytest.mark.parametrize("distance, probability, key", [
    (0.25, 0.5312856, 0.1437429), (0.5, 0.2822644, 0.3870942),
    (1.0, 0.0796732, 0.9362614), (2.0, 0.0063478, 1.9898435),
])
def test_probability_and_key_at_the_default_barrier(engine, distance, probability, key):
    p = engine._calculate_tunneling_probability(distance, 0.8)
    assert p == pytest.approx(probability, abs=5e-8) and p == pytest.approx(math.exp(-2 * KAPPA * distance))
    [result] = engine.tunnel_search(np.zeros(3), along([distance]))
    assert result.distance == distance and result.tunneling_probability == pytest.approx(probability, abs=5e-8)
    assert result.distance * (1 - 0.8 * result.tunneling_probability) == pytest.approx(key, abs=5e-8)


@pytest.mark.parametrize("distance, barrier", [(-1.0, 0.5), (0.0, 0.8), (3.0, 0.0), (1.0, -0.5)])
def test_probability_is_capped_at_one(engine, distance, barrier):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy's sqrt of a negative barrier
        assert engine._calculate_tunneling_probability(distance, barrier) == 1.0


def test_negative_barrier_warns_as_numpy_does(engine):
    with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
        engine._calculate_tunneling_probability(1.0, -0.5)


def test_probability_underflows_to_zero(engine):
    assert engine._calculate_tunneling_probability(1e4, 0.8) == 0.0


# ---------------------------------------------------------------- tunnel_search

def test_known_order_and_identity(engine):
    candidates = along([2.0, 1.0, 0.25, 0.5])
    results = engine.tunnel_search(np.zeros(3), candidates)
    assert [r.distance for r in results] == [0.25, 0.5, 1.0, 2.0]
    assert results[0].vector is candidates[2] and results[0].vector is not np.zeros(3)


@pytest.mark.parametrize("top_k, n, kept", [(0, 4, 0), (3, 2, 2), (-1, 4, 3), (-9, 4, 0), (2.9, 4, 2)])
def test_top_k_follows_slicing(engine, top_k, n, kept):
    candidates = along(np.arange(1, n + 1) / 4)
    results = engine.tunnel_search(np.zeros(3), candidates, top_k=top_k)
    assert positions(results, candidates) == list(range(kept))


def test_exact_match_first_and_ties_in_input_order(engine):
    q = np.array([1.0, 2.0, 3.0])
    candidates = [q + [0, 0, 1], q + [0, 1, 0], q.copy(), q + [1, 0, 0]]
    results = engine.tunnel_search(q, candidates, barrier_threshold=1.0)
    assert positions(results, candidates) == [2, 0, 1, 3]
    assert results[0].distance == 0.0 and results[0].tunneling_probability == 1.0


def test_barrier_zero_ranks_by_plain_distance(engine):
    candidates = along([0.3, 0.1, 0.2])
    results = engine.tunnel_search(np.zeros(3), candidates, barrier_threshold=0)
    assert [r.distance for r in results] == [0.1, 0.2, 0.3] and {r.tunneling_probability for r in results} == {1.0}


def test_a_barrier_above_one_ranks_near_candidates_before_an_exact_match(engine):
    candidates = [np.zeros(3), along([0.1])[0]]
    results = engine.tunnel_search(np.zeros(3), candidates, barrier_threshold=2)
    assert positions(results, candidates) == [1, 0]
    assert results[0].tunneling_probability == pytest.approx(0.6703200, abs=5e-8)
    assert results[0].distance * (1 - 2 * results[0].tunneling_probability) == pytest.approx(-0.0340640, abs=5e-8)


def test_negative_barrier_gives_probability_one(engine):
    candidates = along([0.5, 0.2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        results = engine.tunnel_search(np.zeros(3), candidates, barrier_threshold=-0.5)
    assert [(r.distance, r.tunneling_probability) for r in results] == [(0.2, 1.0), (0.5, 1.0)]


@pytest.mark.parametrize("dim, n", [(5, 50), (64, 300), (768, 40)])
def test_agrees_with_numpy(engine, dim, n):
    rng = np.random.default_rng(dim)
    query = rng.normal(size=dim)
    candidates = [query + rng.normal(scale=0.05, size=dim) * rng.uniform(0, 3) for _ in range(n)]
    results = engine.tunnel_search(query, candidates, top_k=n)
    assert positions(results, candidates) == list(ranking(query, candidates))
    assert [r.distance for r in results] == pytest.approx([np.linalg.norm(query - c) for c in
                                                           (candidates[i] for i in ranking(query, candidates))])


def test_other_element_types_take_numpy(engine):
    query = np.array([0, 0, 0], dtype=np.int64)
    candidates = [np.array([3, 0, 0], dtype=np.int32), np.array([1.0, 0, 0], dtype=np.float32), np.arange(0.0, 6.0)[::2],
                  np.array([0.5, 0.0, 0.0]), np.array([2.0])]  # the last one broadcasts, as numpy does
    results = engine.tunnel_search(query, candidates)
    assert positions(results, candidates) == list(ranking(query, candidates))


def test_nan_candidates_sort_as_the_host_sorts(engine):
    candidates = along([0.5, math.nan, 0.25, 1.0])
    keys = [d * (1 - 0.8 * min(math.exp(-2 * KAPPA * d), 1.0)) if d == d else math.nan for d in (0.5, math.nan, 0.25, 1.0)]
    expected = sorted(range(4), key=keys.__getitem__)
    assert positions(engine.tunnel_search(np.zeros(3), candidates), candidates) == expected


def test_empty_candidates(engine):
    assert engine.tunnel_search(np.zeros(3), []) == []


@pytest.mark.parametrize("candidates", [(np.ones(3),), np.ones((2, 3)), None, type("Sub", (list,), {})()])
def test_candidates_must_be_a_list(engine, candidates):
    with pytest.raises(TypeError, match=r"Argument 'candidates' has incorrect type \(expected list, got "):
        engine.tunnel_search(np.zeros(3), candidates)


def test_unequal_shapes_fail_with_numpys_error(engine):
    with pytest.raises(ValueError, match="could not be broadcast"):
        engine.tunnel_search(np.zeros(3), [np.ones(3), np.ones(4)])
    with pytest.raises(TypeError, match="Argument 'barrier_threshold'"):
        engine.tunnel_search(np.zeros(3), [], barrier_threshold="high")


def test_a_subclass_probability_changes_the_ranking():
    class Favouring(TunnelingEngine):
        calls = []

        def _calculate_tunneling_probability(self, distance, barrier):
            self.calls.append((distance, barrier))
            return 1.0 if distance > 1.5 else 0.0  # only far candidates tunnel

    candidates = along([2.0, 1.0, 0.5])
    engine = Favouring(None)
    results = engine.tunnel_search(np.zeros(3), candidates, barrier_threshold=0.9)
    assert positions(results, candidates) == [0, 2, 1]
    assert engine.calls == [(2.0, 0.9), (1.0, 0.9), (0.5, 0.9)]
    assert positions(TunnelingEngine(None).tunnel_search(np.zeros(3), candidates, 0.9), candidates) == [2, 1, 0]


# ---------------------------------------------------------------- cosine similarity

def test_cosine_similarity(engine):
    v = np.array([1.0, -2.0, 0.5])
    assert engine._cosine_similarity(v, v) == pytest.approx(1.0)
    assert engine._cosine_similarity(v, -v) == pytest.approx(-1.0)
    assert engine._cosine_similarity(v, [2.0, 1.0, 0.0]) == pytest.approx(0.0)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        assert math.isnan(engine._cosine_similarity(v, np.zeros(3)))
    with pytest.raises(ValueError, match="not aligned"):
        engine._cosine_similarity(v, np.ones(4))


# ---------------------------------------------------------------- tunnelling circuit

def gates(circuit):
    return [(g.gate_type, list(g.qubits)) for g in circuit.gates]


def build(engine, source, target=None, barrier=0.5):
    return asyncio.run(engine.quantum_tunneling_circuit(source, target, barrier))


def test_two_qubit_circuit_of_sixteen_gates(engine):
    source = np.array([1.0, -2.0, 3.0, 4.0])
    circuit = build(engine, source)
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == 2
    H, X, CZ, RY, M = GateType.HADAMARD, GateType.PAULI_X, GateType.CZ, GateType.RY, GateType.MEASURE
    assert gates(circuit) == [(RY, [0]), (RY, [1]), (H, [0]), (H, [1]), (CZ, [0, 1]), (H, [0]), (X, [0]), (H, [1]),
                              (X, [1]), (CZ, [0, 1]), (X, [0]), (H, [0]), (X, [1]), (H, [1]), (M, [0]), (M, [1])]
    normalised = source / np.linalg.norm(source)
    assert [g.parameters["angle"] for g in circuit.gates[:2]] == pytest.approx(2 * np.arcsin(np.abs(normalised[:2])))
    assert gates(build(engine, source, np.ones(4), 0.99)) == gates(circuit)  # target and barrier do not shape it


@pytest.mark.parametrize("length, n_qubits, rotations, gate_count", [
    (1, 0, 0, 0), (2, 1, 1, 7), (3, 2, 2, 16), (8, 3, 3, 3 + 2 * 17 + 3), (16, 4, 4, 4 + 3 * 22 + 4)])
def test_circuit_sizes(engine, length, n_qubits, rotations, gate_count):
    circuit = build(engine, np.arange(1.0, length + 1))
    assert circuit.n_qubits == n_qubits and len(circuit.gates) == gate_count
    assert sum(g.gate_type is GateType.RY for g in circuit.gates) == rotations
    if length == 2:
        assert [k for k, _ in gates(circuit)] == [GateType.RY, GateType.HADAMARD, GateType.HADAMARD,
                                                  GateType.PAULI_X, GateType.PAULI_X, GateType.HADAMARD,
                                                  GateType.MEASURE]


def test_small_components_get_no_rotation_and_signs_do_not_matter(engine):
    circuit = build(engine, np.array([1e-11, 1.0, 0.0, 0.0]))
    assert [list(g.qubits) for g in circuit.gates if g.gate_type is GateType.RY] == [[1]]
    plus, minus = build(engine, np.array([0.3, 0.4, 0.5, 0.6])), build(engine, np.array([-0.3, -0.4, 0.5, 0.6]))
    assert [g.parameters for g in plus.gates[:2]] == [g.parameters for g in minus.gates[:2]]


def test_other_sources_take_numpy(engine):
    reference = build(engine, np.array([3.0, 1.0, 2.0]))
    for source in ([3, 1, 2], np.array([3, 1, 2], dtype=np.float32), np.array([3.0, 0, 1.0, 0, 2.0])[::2]):
        got = build(engine, source)
        assert gates(got) == gates(reference)
        assert [g.parameters["angle"] for g in got.gates[:2]] == pytest.approx(
            [g.parameters["angle"] for g in reference.gates[:2]], rel=1e-6)


def test_degenerate_sources(engine):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(OverflowError):
            build(engine, np.array([]))
        zero = build(engine, np.zeros(4))
    assert GateType.RY not in [k for k, _ in gates(zero)] and len(zero.gates) == 14


def test_execute_on_the_mock_backend(engine):
    backend = MockQuantumBackend()
    asyncio.run(backend.initialize())
    result = asyncio.run(TunnelingEngine(backend).execute_tunneling_search(np.ones(4), np.zeros(4), 0.5, shots=64))
    assert isinstance(result, ExecutionResult) and result.total_shots == 64 and sum(result.counts.values()) == 64


@pytest.mark.parametrize("kwargs, shots", [({}, 1000), ({"shots": 7.9}, 7)])
def test_execute_passes_the_circuit_and_shots(kwargs, shots):
    backend = FixedCountsBackend({"00": 3})
    engine = TunnelingEngine(backend)
    source = np.array([0.1, 0.2, 0.3, 0.4])
    result = asyncio.run(engine.execute_tunneling_search(source, source, 0.2, **kwargs))
    [(circuit, given, options)] = backend.calls
    assert given == shots and options == {} and result.counts == {"00": 3}
    assert gates(circuit) == gates(build(engine, source))


def test_execute_builds_the_circuit_through_the_object():
    class Fixed(TunnelingEngine):
        async def quantum_tunneling_circuit(self, source, target, barrier):
            return ("circuit", barrier)

    backend = FixedCountsBackend({"0": 1})
    asyncio.run(Fixed(backend).execute_tunneling_search(np.ones(2), None, 3))
    assert backend.calls[0][0] == ("circuit", 3.0)


# ---------------------------------------------------------------- regime discovery

def regimes_reference(data, k):
    """The clustering written step by step with numpy."""
    idx = np.random.choice(len(data), k, replace=False)
    centroids = [data[i] for i in idx]
    for it in range(10):
        clusters = [[] for _ in range(k)]
        for i, point in enumerate(data):
            distances = [np.linalg.norm(point - c) for c in centroids]
            noise = np.random.randn(k) * (0.3 * (1 - it / 10))
            clusters[int(np.argmin(distances + noise))].append(i)
        for j in range(k):
            if clusters[j]:
                centroids[j] = np.mean([data[i] for i in clusters[j]], axis=0)
    return clusters


def history(n=60, dim=4, seed=3, dtype=np.float64):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=dim).astype(dtype) + (i % 3) * 0.8 for i in range(n)]


@pytest.mark.parametrize("dtype, k", [(np.float64, 3), (np.float64, 1), (np.float32, 3), (np.int64, 2)])
def test_regimes_repeat_numpys_numbers(engine, dtype, k):
    data = history(dtype=dtype)
    np.random.seed(11)
    got = engine.discover_regimes(data, k)
    after = np.random.random()
    np.random.seed(11)
    assert got == regimes_reference(data, k) and np.random.random() == after
    assert len(got) == k and sorted(i for c in got for i in c) == list(range(len(data)))
    assert all(c == sorted(c) for c in got)


def test_seeded_runs_repeat_and_leave_the_history(engine):
    data = history()
    before = [v.copy() for v in data]
    np.random.seed(5)
    first = engine.discover_regimes(data)
    np.random.seed(5)
    assert engine.discover_regimes(historical_data=data, n_regimes=3) == first
    assert all(np.array_equal(a, b) for a, b in zip(before, data))


def test_two_groups_far_apart(engine):
    rng = np.random.default_rng(0)
    data = [rng.normal(scale=0.05, size=3) + (10.0 if i >= 5 else 0.0) for i in range(10)]
    np.random.seed(0)
    while True:  # a seed whose initial centroids fall one in each group
        state = np.random.get_state()
        if len({int(i >= 5) for i in np.random.choice(10, 2, replace=False)}) == 2:
            break
    np.random.set_state(state)
    assert sorted(engine.discover_regimes(data, 2)) == [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]


def test_every_entry_can_be_its_own_regime(engine):
    np.random.seed(2)
    assert sorted(engine.discover_regimes([np.full(3, 100.0 * i) for i in range(4)], 4)) == [[0], [1], [2], [3]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])  # the native road and numpy's
def test_replaced_draws_index_the_history_as_its_tuple_does(engine, monkeypatch, dtype):
    data = history(n=6, dtype=dtype)
    monkeypatch.setattr(np.random, "choice", lambda n, k, replace: np.array([-1, 0]))
    np.random.seed(4)
    got = engine.discover_regimes(data, 2)
    np.random.seed(4)
    assert got == regimes_reference(data, 2)  # the last entry, counted from the end
    monkeypatch.setattr(np.random, "choice", lambda n, k, replace: np.array([0, 6]))
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        engine.discover_regimes(data, 2)


@pytest.mark.parametrize("drawn", [[0, 1, 2], [0], np.int64(0), []])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])  # the native road and numpy's
def test_replaced_centroid_draws_of_another_count_are_refused(engine, monkeypatch, drawn, dtype):
    monkeypatch.setattr(np.random, "choice", lambda n, k, replace: drawn)
    with pytest.raises(ValueError) as err:
        engine.discover_regimes(history(n=6, dtype=dtype), 2)
    assert str(err.value) == f"numpy.random.choice gave {np.size(drawn)} values where 2 were asked for"


def test_replaced_noise_of_another_count_is_refused(engine, monkeypatch):
    monkeypatch.setattr(np.random, "randn", lambda *shape: np.zeros(3))
    with pytest.raises(ValueError, match="^numpy.random.randn gave 3 values where 12 were asked for$"):
        engine.discover_regimes(history(n=6), 2)


def test_regime_errors(engine):
    assert engine.discover_regimes([], 0) == []
    with pytest.raises(ValueError, match="larger sample than population"):
        engine.discover_regimes(history(n=2), 3)
    with pytest.raises(ValueError, match="a must be greater than 0"):
        engine.discover_regimes([], 1)
    with pytest.raises(ValueError, match="empty sequence"):
        engine.discover_regimes(history(n=2), 0)
    with pytest.raises(TypeError, match="Argument 'historical_data'"):
        engine.discover_regimes(tuple(history(n=3)))
    with pytest.raises(ValueError, match="could not be broadcast"):
        engine.discover_regimes([np.ones(2), np.ones(3)], 2)


# ---------------------------------------------------------------- precursor search

class ScriptedSimilarity(TunnelingEngine):
    """Similarities read from the state's first entry, so a test says which entries match."""

    def _cosine_similarity(self, a, b):
        return a[0]


def states(*similarities, dim=3):
    rng = np.random.default_rng(len(similarities))
    return [(np.concatenate([[s], rng.normal(size=dim - 1)]), f"t{i}") for i, s in enumerate(similarities)]


def precursor_positions(found, hist):
    return [next(i for i, (s, _) in enumerate(hist) if s is f) for f in found]


def test_window_before_a_match_in_tunnelling_order():
    engine = ScriptedSimilarity(None)
    hist = states(0.1, 0.2, 0.9, 0.1)
    event = np.array([0.5, 0.0, 0.0])
    found = engine.find_precursors(event, hist)
    window = [hist[0][0], hist[1][0]]
    assert precursor_positions(found, hist) == list(ranking(event, window, barrier=0.9))


def test_match_rules():
    engine = ScriptedSimilarity(None)
    event = np.zeros(3)
    assert engine.find_precursors(event, states(0.99, 0.1)) == []  # the first entry has no window
    assert engine.find_precursors(event, states(0.1, 0.7, 0.1)) == []  # 0.7 is not a match
    assert engine.find_precursors(event, states(0.1, 0.9, 0.1), lookback_window=0) == []
    assert engine.find_precursors(event, states(0.1, 0.9, 0.1), lookback_window=-3) == []
    hist = states(0.1, 0.1, 0.1, 0.1, 0.1, 0.95)
    assert len(engine.find_precursors(event, hist)) == 3
    hist = states(0.1, 0.1, 0.1, 0.1, 0.1, 0.8, 0.8)
    found = engine.find_precursors(event, hist, lookback_window=2)
    assert sorted(precursor_positions(found, hist)) == [3, 4, 4, 5]  # entry 4 is in both windows


def test_real_similarity_and_any_timestamps(engine):
    event = np.array([1.0, 0.0, 0.0])
    hist = [(np.array([0.0, 1.0, 0.0]), None), (np.array([0.0, 0.0, 1.0]), object()), (event.copy(), 3.5)]
    found = engine.find_precursors(event, hist)
    assert [f is hist[0][0] or f is hist[1][0] for f in found] == [True, True]


def test_precursor_errors(engine):
    event = np.ones(2)
    with pytest.raises(ValueError):
        engine.find_precursors(event, [(np.ones(2), 0, "extra")])
    with pytest.raises(TypeError):
        engine.find_precursors(event, [5])
    with pytest.raises(TypeError, match="Argument 'historical_states'"):
        engine.find_precursors(event, None)
