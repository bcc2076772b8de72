import asyncio
import types

import numpy as np
import pytest

from korvid.core.state_manager import QuantumState, StateManager, StateStatus


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def manager():
    m = StateManager(types.SimpleNamespace(default_coherence_time=250.0))
    run(m.start())
    return m


def test_states_by_id_one_vector_per_context(manager):
    v, w = np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0, 0.0])
    state = run(manager.create_superposition(state_id="s", vectors=[v, w], contexts=["a", "b"], coherence_time=5))
    assert isinstance(state, QuantumState) and state.status is StateStatus.ACTIVE
    assert state.coherence_time == 5.0 and manager.get_active_count() == 1
    got = run(manager.measure_with_context("s", "a"))
    assert got.dtype == np.float64 and np.array_equal(got, v) and got is not v
    assert np.array_equal(run(manager.measure_with_context("s", "b")), w)
    assert run(manager.measure_with_context("s", "c")) is None
    assert run(manager.measure_with_context("t", "a")) is None


def test_stored_vectors_are_read_only_copies(manager):
    v = np.array([1, 2], dtype=np.int32)
    run(manager.create_superposition(state_id="s", vectors=[v, v], contexts=["a", "b"]))
    v[0] = 9
    got = run(manager.measure_with_context("s", "a"))
    assert got.tolist() == [1.0, 2.0] and got.dtype == np.float64
    with pytest.raises(ValueError):
        got[0] = 5


def test_default_coherence_time_and_replacement(manager):
    run(manager.create_superposition(state_id="s", vectors=[np.ones(2)], contexts=["a"]))
    assert manager.states["s"].coherence_time == 250.0
    run(manager.create_superposition(state_id="s", vectors=[np.zeros(2)], contexts=["b"]))
    assert manager.get_active_count() == 1
    assert run(manager.measure_with_context("s", "a")) is None
    assert StateManager(object()).default_coherence_time == 1000.0


def test_stop_releases_every_state(manager):
    state = run(manager.create_superposition(state_id="s", vectors=[np.ones(2)], contexts=["a"]))
    run(manager.stop())
    assert state.status is StateStatus.RELEASED and manager.get_active_count() == 0
    assert run(manager.measure_with_context("s", "a")) is None


@pytest.mark.parametrize("vectors, contexts, error, match", [
    ([np.ones(2)], ["a", "b"], ValueError, "Got 1 vectors for 2 contexts"),
    ([np.ones((2, 2))], ["a"], ValueError, "must be one-dimensional"),
    ([np.ones(2)], [3], TypeError, "Argument 'contexts' has incorrect type"),
    ((np.ones(2),), ["a"], TypeError, "Argument 'vectors' has incorrect type"),
])
def test_bad_states_are_refused(manager, vectors, contexts, error, match):
    with pytest.raises(error, match=match):
        run(manager.create_superposition(state_id="s", vectors=vectors, contexts=contexts))
    assert manager.get_active_count() == 0
