"""One meaning of a gate's `controls` on every road a circuit-model circuit can take: the
field is carried on the gate record but never applied (targets hold every qubit of a gate,
and a controlled operation is one of the controlled kinds CNOT, CZ, CCX, CSWAP)."""

import cirq
import numpy as np
import pytest

import korvid.core.circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)
import lowering_probe
from korvid.backends.hallowen import QsimBackend
from korvid.backends.ostrakel import LightningBackend
from korvid.backends.pelldrake import IonQHardwareBackend
from korvid.core.ambrelith import UnifiedCircuit
from support.ionq_service import cirq_ionq_host, ionq_service, simulate  # noqa: F401

SHOTS = 400
# H on qubit 0, then X on qubit 1 whatever qubit 0 holds: |+>|1>, not a Bell state
PLUS_ONE = {"01": 0.5, "11": 0.5}  # character i is qubit i


@pytest.fixture
def circuit():
    c = UnifiedCircuit(2).add_gate("H", [0]).add_gate("X", [1], controls=[0])
    assert c.gates[1].controls == [0]  # carried on the record
    return c


def probabilities_of(state):
    """Outcome probabilities of a state whose qubit 0 is the most significant bit."""
    n = int(np.log2(len(state)))
    return {format(i, f"0{n}b"): abs(a) ** 2 for i, a in enumerate(state) if abs(a) ** 2 > 1e-12}


def via_cirq(c, request):
    state = cirq.final_state_vector(c.to_cirq(), qubit_order=cirq.LineQubit.range(c.n_qubits), dtype=np.complex128)
    return state, None


def via_engine_lowering(c, request):
    n = c.n_qubits
    state = lowering_probe.final_state(c)  # qubit q is bit q
    return state.reshape((2,) * n).transpose(range(n - 1, -1, -1)).reshape(-1), None


def via_backend(make):
    def run(c, request):
        backend = make()
        return backend.get_state_vector(c), backend.execute(c, shots=SHOTS).counts
    return run


def via_ionq(native):
    """The IonQ hardware backend on the fake job service: the submitted program's exact
    outcome distribution stands in for the state."""
    def run(c, request):
        host = request.getfixturevalue("cirq_ionq_host")
        backend = IonQHardwareBackend(host.api_key, use_native_gates=native, poll_interval=0.01)
        counts = backend.execute(c, shots=SHOTS).counts
        [job] = host.jobs.values()
        histogram = simulate(job.submission["input"])  # decimal keys, qubit 0 the lowest bit
        n = c.n_qubits
        return {format(int(k), f"0{n}b")[::-1]: p for k, p in histogram.items()}, counts
    return run


@pytest.mark.parametrize("run", [
    via_cirq,
    via_engine_lowering,
    via_backend(QsimBackend),
    via_backend(LightningBackend),
    via_ionq(native=True),
    via_ionq(native=False),
], ids=["cirq", "engine lowering", "qsim", "lightning", "ionq native gates", "ionq qis gates"])
def test_controls_are_carried_but_not_applied_on_every_backend(circuit, run, request):
    outcome, counts = run(circuit, request)
    if isinstance(outcome, dict):
        assert outcome == pytest.approx(PLUS_ONE, abs=1e-6)
    else:
        np.testing.assert_allclose(outcome, np.array([0, 1, 0, 1]) / np.sqrt(2), atol=1e-6)
        assert probabilities_of(outcome) == pytest.approx(PLUS_ONE, abs=1e-6)
    if counts is not None:
        assert set(counts) <= set(PLUS_ONE) and sum(counts.values()) == SHOTS
