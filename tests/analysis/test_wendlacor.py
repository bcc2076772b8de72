import logging
import math

import numpy as np
import pytest

from korvid.analysis.wendlacor import QuantumMetricsComputer, compute_all_quantum_metrics
from support.helpers import circuit

LOG = "korvid.analysis.wendlacor"


def reduced(state, keep, n):
    """Partial trace with qubit q at bit q of the index; the first kept qubit most significant."""
    psi = state.reshape([2] * n)[tuple([slice(None)] * n)]
    axes = [n - 1 - q for q in keep]  # reshape puts bit n-1 first
    rest = [a for a in range(n) if a not in axes]
    psi = np.transpose(psi, axes + rest).reshape(2 ** len(keep), -1)
    return psi @ psi.conj().T


def entropy(rho):
    ev = np.linalg.eigvalsh(rho)
    ev = ev[ev > 1e-12]
    return float(-np.sum(ev * np.log2(ev))) if ev.size else 0.0


@pytest.mark.parametrize("keep", [[], [0], [2], [1, 3], [3, 0]])
def test_entropy_of_random_states_matches_a_reshape_partial_trace(keep):
    rng = np.random.default_rng(len(keep) * 7 + sum(keep))
    q = QuantumMetricsComputer()
    for _ in range(5):
        state = rng.normal(size=16) + 1j * rng.normal(size=16)
        state /= np.linalg.norm(state)
        assert q.compute_entanglement_entropy(state, keep) == pytest.approx(entropy(reduced(state, keep, 4)), abs=1e-10)
        rho = np.outer(state, state.conj())
        np.testing.assert_allclose(q._partial_trace(rho, keep, 4), reduced(state, keep, 4), atol=1e-12)


def test_entropy_cases(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    q = QuantumMetricsComputer()
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    assert q.compute_entanglement_entropy(bell, [0]) == pytest.approx(1.0)
    assert q.compute_entanglement_entropy(np.array([1, 0, 0, 0], dtype=complex), [0]) == 0.0
    assert math.isnan(q.compute_entanglement_entropy(np.ones(128) / math.sqrt(128), [0], "approx"))
    assert "System too large (7 qubits) for exact entropy computation. Returning NaN. Approximation methods coming in v4.2." \
        in caplog.messages
    with pytest.raises(NotImplementedError, match="^Method 'approx' not yet implemented$"):
        q.compute_entanglement_entropy(bell, [0], "approx")
    with pytest.raises(NotImplementedError, match="^Partial trace for large subsystems not yet optimized. Coming in v4.2.$"):
        q.compute_entanglement_entropy(np.ones(8) / math.sqrt(8), [0, 1, 2])
    caplog.clear()
    q.compute_entanglement_entropy(np.ones(8) / math.sqrt(8), [0, 1])
    assert "Using general partial trace for 2 qubits. May be slow." in caplog.messages
    assert any(m.startswith("Entanglement entropy: ") and m.endswith("(subsystem size: 2)") for m in caplog.messages)
    with pytest.raises(ValueError, match="negative shift count"):
        q.compute_entanglement_entropy(bell, [-1])
    with pytest.raises(IndexError):
        q.compute_entanglement_entropy(bell, [2])
    with pytest.raises(OverflowError):
        q.compute_entanglement_entropy(np.array([]), [0])
    with pytest.raises(TypeError, match="subsystem_qubits"):
        q.compute_entanglement_entropy(bell, (0,))


@pytest.mark.parametrize("keep, total, index", [([64], 2, 2 ** 64), ([1, 200], 2, 2 ** 200), ([0], 70, 4)])
def test_a_partial_trace_past_the_machine_word_reports_the_index_out_of_bounds(keep, total, index):
    rho = np.full((4, 4), 0.25, dtype=complex)
    with pytest.raises(IndexError, match=f"^index {index} is out of bounds for axis 0 with size 4$"):
        QuantumMetricsComputer()._partial_trace(rho, keep, total)


def test_a_partial_trace_reads_the_leading_block_of_a_wider_matrix_and_refuses_a_narrow_one():
    rho = np.random.default_rng(3).normal(size=(4, 8)) + 0j
    np.testing.assert_allclose(QuantumMetricsComputer()._partial_trace(rho, [0], 2),
                               QuantumMetricsComputer()._partial_trace(rho[:, :4].copy(), [0], 2), atol=0)
    with pytest.raises(IndexError, match="^index 4 is out of bounds for axis 1 with size 4$"):
        QuantumMetricsComputer()._partial_trace(np.zeros((8, 4)), [0], 3)


@pytest.mark.parametrize("change", [lambda keep: keep.append(1), lambda keep: keep.pop()])
def test_a_partial_trace_keeps_the_qubits_listed_when_called(change):
    keep = [None, 1]

    class Qubit:
        def __index__(self):
            change(keep)
            return 0

    keep[0] = Qubit()
    rho = np.eye(16, dtype=complex) / 16  # wider than 3 qubits: an extra kept qubit would still fit it
    np.testing.assert_allclose(QuantumMetricsComputer()._partial_trace(rho, keep, 3), np.eye(4) / 8, atol=0)


@pytest.mark.parametrize("args, expected", [((5, 1, 1, 3), 11), ((3, 0, 0, 3), 6), ((2 ** 70, 65, 1, 0), 2 ** 71 + 2 ** 65)])
def test_insert_bit(args, expected):
    assert QuantumMetricsComputer()._insert_bit(*args) == expected


def test_insert_bit_refuses_negative_positions():
    with pytest.raises(ValueError, match="negative shift count"):
        QuantumMetricsComputer()._insert_bit(5, -1, 1, 3)


class Circ:
    def __init__(self, **members):
        self.__dict__.update(members)


@pytest.mark.parametrize("c, expected", [
    (Circ(n_qubits=2, depth=5, gates=[("cx", [0, 1])] * 3), 0.5),
    (Circ(n_qubits=2, depth=20, gates=[]), 0.5),
    (Circ(), 0.0),
    (Circ(num_qubits=1, depth=lambda: 10, gates=[("cx", [0]), ("cx", 0), ("cx",)]), 0.5),
])
def test_expressibility(c, expected):
    assert QuantumMetricsComputer().compute_expressibility(c) == pytest.approx(expected)


def test_circuit_model_gates_count_as_entangling(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    c = circuit(2, ("CNOT", [0, 1]), ("H", [0]), ("CZ", [0, 1]))
    c.add_gate("X", [1], controls=[0])
    q = QuantumMetricsComputer()
    assert q._count_entangling_gates(c) == 3
    assert q.compute_expressibility(c) == pytest.approx((c.depth / 10 + 3 / 6) / 2)
    assert any(m.startswith("Expressibility (heuristic): ") for m in caplog.messages)
    with pytest.raises(NotImplementedError, match="^Sampling-based expressibility will be implemented in v4.2$"):
        q.compute_expressibility(c, "sampling")
    with pytest.raises(ValueError, match="^Unknown method: other$"):
        q.compute_expressibility(c, "other")


def test_gradient_snr():
    q = QuantumMetricsComputer()
    g = np.array([1.0, -2.0])
    assert q.compute_gradient_snr([g]) == 0.0
    assert q.compute_gradient_snr([g, g]) == pytest.approx(np.mean(np.abs(g) / 1e-8))
    hist = [np.array([float(i), 1.0]) for i in range(12)]
    last = np.array(hist[-10:])
    assert q.compute_gradient_snr(hist) == pytest.approx(np.mean(np.abs(last.mean(0)) / (last.std(0) + 1e-8)))
    whole = np.array(hist)
    assert q.compute_gradient_snr(hist, 0) == pytest.approx(np.mean(np.abs(whole.mean(0)) / (whole.std(0) + 1e-8)))


def test_compute_all(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    c = circuit(2, ("CNOT", [0, 1]))
    out = compute_all_quantum_metrics(c)
    assert list(out) == ["expressibility", "circuit_depth", "entangling_gates", "n_qubits", "entanglement_entropy",
                         "gradient_snr"]
    assert out["entanglement_entropy"] is None and out["gradient_snr"] is None and out["entangling_gates"] == 1
    assert "Initialized QuantumMetricsComputer" in caplog.messages
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    assert compute_all_quantum_metrics(c, bell, [])["entanglement_entropy"] == pytest.approx(1.0)
    caplog.clear()
    listed = compute_all_quantum_metrics(c, [0.5, 0.5, 0.5, 0.5])
    assert listed["entanglement_entropy"] is None
    assert any(m.startswith("Could not compute entanglement entropy: ") for m in caplog.messages)
    assert compute_all_quantum_metrics(c, np.ones(128))["entanglement_entropy"] is None
