"""What the local simulator backends of the circuit model share, checked the same way for each.

A backend's test file subclasses `SimulatorContract` as `class TestSimulatorContract(...)` and sets
what differs: the class, the word its messages use, its metadata, its width limit and the bytes of
one amplitude; the `wide` fixture gives a backend whose library fails the test if it is ever asked
to simulate.
"""
import asyncio
import os

import numpy as np
import pytest

from korvid.backends.brisgane import BackendType, CircuitBuilder, QuantumBackend, QuantumCircuit, QuantumGate
from korvid.backends.brisgane import GateType as IGate
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from support.helpers import circuit

NATIVE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


class SimulatorContract:
    make = None            # the backend class
    label = ""             # its class name, as in "<label> not initialized"
    max_qubits = 0
    amplitude_bytes = 0

    def metadata(self, shots, n_qubits):
        """The items of a result's metadata, in order."""
        raise NotImplementedError

    @pytest.fixture
    def backend(self):
        return self.make()

    @pytest.fixture
    def wide(self, monkeypatch):
        raise NotImplementedError

    def test_capabilities(self, backend):
        caps = backend.get_capabilities()
        assert isinstance(backend, QuantumBackend)
        assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == self.max_qubits
        assert caps.supported_gates == [GateType[g] for g in NATIVE] == caps.native_gate_set
        assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector,
                caps.supports_density_matrix) == (True, True, True, False)
        assert backend.get_capabilities().supported_gates is not caps.supported_gates
        backend.close()
        assert backend.get_capabilities() == caps

    def test_interface_circuits(self, backend):
        assert asyncio.run(backend.initialize()) is None
        ghz = CircuitBuilder(3).h(0).cnot(0, 1).cnot(1, 2).measure_all().build()
        r = asyncio.run(backend.execute_circuit(ghz, shots=300))
        assert set(r.counts) <= {"000", "111"} and r.total_shots == sum(r.counts.values()) == 300
        theta = circuit(1, ("RY", [0], {"angle": "theta"}))
        assert asyncio.run(backend.execute_circuit(theta, shots=10, parameters={"theta": np.pi})).counts == {"1": 10}
        with pytest.raises(ValueError, match="Unsupported gate type: GateType.PHASE"):
            asyncio.run(backend.execute_circuit(QuantumCircuit(1, [QuantumGate(IGate.PHASE, [0], {"angle": 0.1})])))

    @pytest.mark.parametrize("c, shots, counts", [
        (UnifiedCircuit(3), 1000, {"000": 1000}),
        (circuit(2, ("X", [0])), 50, {"10": 50}),
        (circuit(2, ("X", [1])), 50, {"01": 50}),
        (circuit(2, ("H", [0]), ("CNOT", [0, 1])), 1, None),
        (circuit(1, ("X", [0]), ("X", [0]), ("X", [0])), 7, {"1": 7}),
    ])
    def test_counts_samples_and_metadata(self, backend, c, shots, counts):
        r = backend.execute(c, shots=shots)
        if counts is not None:
            assert r.counts == counts
        assert sum(r.counts.values()) == shots == r.total_shots
        assert r.samples.shape == (shots, c.n_qubits)
        assert all(p == r.counts[k] / shots for k, p in r.probabilities.items())
        assert list(r.metadata.items()) == self.metadata(shots, c.n_qubits)

    def test_outcomes_are_ordered_and_agree_with_the_samples(self, backend):
        r = backend.execute(circuit(2, ("H", [0]), ("H", [1])), shots=4000)
        assert list(r.counts) == sorted(r.counts) and set(r.counts) <= {"00", "01", "10", "11"}
        assert all(abs(p - 0.25) < 0.05 for p in r.probabilities.values())
        assert abs(sum(r.probabilities.values()) - 1.0) < 1e-12
        rows, n = np.unique(r.samples, axis=0, return_counts=True)
        assert {"".join(map(str, row)): int(k) for row, k in zip(rows, n)} == r.counts

    def test_symbolic_parameters_are_bound_or_refused(self, backend):
        c = circuit(2, ("RX", [0], {"angle": "theta"}), ("RY", [1], {"angle": "phi"}))
        assert backend.execute(c, shots=20, parameters={"theta": np.pi, "phi": np.pi, "other": 1}).counts == {"11": 20}
        assert c.parameters["theta"].is_symbolic  # the caller's circuit is untouched
        with pytest.raises(ValueError, match="'theta'"):
            backend.execute(c, shots=5)
        with pytest.raises(ValueError, match="'phi'"):
            backend.compute_expectation(c, "Z", parameters={"theta": 0.0})
        with pytest.raises(ValueError, match="'theta'"):
            backend.get_state_vector(c)

    def test_qubits_outside_the_circuit_are_refused(self, backend):
        c = UnifiedCircuit(2)
        c.gates.append(Gate(GateType.X, [-1]))  # appended directly, so the circuit never checked it
        with pytest.raises(ValueError, match=r"range \[0, 2\), got -1$"):
            backend.execute(c, 10)

    @pytest.mark.parametrize("angle", [np.nan, np.inf, -np.inf, "bound to nan"])
    def test_non_finite_angles_are_refused_before_the_library_runs(self, wide, angle):
        c = circuit(2, ("H", [1]), ("RY", [0], {"angle": "t" if isinstance(angle, str) else angle}))
        if isinstance(angle, str):
            c, angle = c.bind_parameters({"t": np.nan}), np.nan
        message = rf"^Gate 1 \(RY\) has the non-finite 'angle' {angle!r}: rotation angles must be finite numbers$"
        interface = QuantumCircuit(1, [QuantumGate(IGate.RX, [0], {"angle": angle})])
        for run in (lambda: wide.execute(c, shots=10), lambda: wide.get_state_vector(c),
                    lambda: wide.compute_expectation(c, "Z"), lambda: wide.execute_batch([c])):
            with pytest.raises(ValueError, match=message):
                run()
        with pytest.raises(ValueError, match=r"^Gate 0 \(RX\) has the non-finite 'angle' "):
            asyncio.run(wide.execute_circuit(interface))

    def test_execute_batch(self, backend):
        a, b = circuit(1, ("X", [0])), circuit(1, ("RX", [0], {"angle": "t"}))
        results = backend.execute_batch([a, b], shots=10, parameters=[None, {"t": np.pi}])
        assert [r.counts for r in results] == [{"1": 10}, {"1": 10}]
        assert len(backend.execute_batch([a, a], shots=5, parameters=[None])) == 1
        with pytest.raises(TypeError):
            backend.execute_batch((a,))
        backend.close()
        assert backend.execute_batch([]) == []
        with pytest.raises(RuntimeError, match=f"^{self.label} not initialized$"):
            backend.execute_batch([a])

    def test_state_vector(self, backend):
        assert np.allclose(backend.get_state_vector(circuit(2, ("X", [0]))), [0, 0, 1, 0])
        bell = backend.get_state_vector(circuit(2, ("H", [0]), ("CNOT", [0, 1])))
        assert np.allclose(bell, np.array([1, 0, 0, 1]) / np.sqrt(2))

    # The libraries crash the process on a width they cannot allocate, so they must never be asked.
    @pytest.mark.parametrize("width", [64, 40, "first too wide"])
    def test_states_the_machine_cannot_hold_are_refused_before_the_library_runs(self, wide, width):
        size = self.amplitude_bytes
        if width == 64:
            error, message = ValueError, (
                rf"^A 64-qubit state needs 2\*\*64 amplitudes of {size} bytes, more than a 64-bit index can address "
                rf"\(this machine has {PHYSICAL} bytes of physical memory\)$")
        elif width == 40:
            error, message = MemoryError, (
                rf"^A 40-qubit state needs {size * 2 ** 40} bytes \(2\*\*40 amplitudes of {size} bytes\), more than "
                rf"this machine's {PHYSICAL} bytes of physical memory$")
        else:
            width = next(n for n in range(64) if size * 2 ** n > PHYSICAL)
            error, message = MemoryError, rf"^A {width}-qubit state needs {size * 2 ** width} bytes "
        c = circuit(width, ("H", [0]))
        interface = QuantumCircuit(width, [QuantumGate(IGate.HADAMARD, [0])])
        for run in (lambda: wide.execute(c, shots=10), lambda: wide.get_state_vector(c),
                    lambda: wide.compute_expectation(c, "Z"), lambda: wide.execute_batch([c]),
                    lambda: asyncio.run(wide.execute_circuit(interface))):
            with pytest.raises(error, match=message):
                run()
