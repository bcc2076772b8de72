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
from support.gate_kinds import (INTERFACE_GATES, MODEL_GATES, assert_sampled, bitstring_probabilities,
                                engine_probabilities, engine_state, every_interface_gate, every_model_gate,
                                interface_circuit, model_circuit, most_significant_first)
from support.dense_unitaries import ANGLE_KEYS, WIDTHS, dense_unitary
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
        # what execute runs, then what execute_circuit runs
        assert caps.supported_gates == list(GateType) + list(IGate)
        assert caps.native_gate_set == [GateType[g] for g in NATIVE]
        every = UnifiedCircuit(3)
        for kind, targets, params in MODEL_GATES:
            every.add_gate(kind, targets, parameters=params)
        interface = QuantumCircuit(3, [QuantumGate(IGate[kind], qubits, params)
                                       for kind, qubits, params in INTERFACE_GATES])
        assert asyncio.run(backend.validate_circuit(every)) is asyncio.run(backend.validate_circuit(interface)) is True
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
        toffoli = QuantumCircuit(3, [QuantumGate(IGate.PAULI_X, [0]), QuantumGate(IGate.PAULI_X, [2]),
                                     QuantumGate(IGate.TOFFOLI, [0, 2, 1])])
        assert asyncio.run(backend.execute_circuit(toffoli, shots=10)).counts == {"111": 10}

    @every_interface_gate
    def test_every_interface_gate_kind_samples_as_the_engine_runs_it(self, backend, kind, qubits, params):
        c = interface_circuit(kind, qubits, params)
        shots = 4000
        r = asyncio.run(backend.execute_circuit(c, shots=shots))
        assert_sampled(r.counts, bitstring_probabilities(engine_probabilities(c)), shots)

    def test_an_interface_gate_of_no_kind_is_refused_before_the_library_runs(self, wide):
        odd = QuantumGate(IGate.PAULI_X, [0])
        odd.gate_type = "FOO"  # set after the record checked it
        c = QuantumCircuit(2, [QuantumGate(IGate.MEASURE, [0]), odd])
        with pytest.raises(ValueError, match=f"^Gate 1 \\(FOO\\) cannot run on {type(wide).__name__}$"):
            asyncio.run(wide.execute_circuit(c))

    @every_model_gate
    def test_every_gate_kind_runs_as_the_engine_runs_it(self, backend, kind, targets, params):
        c = model_circuit(kind, targets, params)
        expected = most_significant_first(engine_state(c))
        np.testing.assert_allclose(backend.get_state_vector(c), expected, atol=1e-6)
        # the sampled path too: a gate left out there changes the outcome shares
        shots = 4000
        assert_sampled(backend.execute(c, shots=shots).counts, bitstring_probabilities(engine_probabilities(c)), shots)

    @pytest.mark.parametrize("gate, message", [
        (Gate(GateType.RY, [0]), "RY gate needs the parameter 'angle'"),
        (Gate(GateType.RX, [0], parameters={}), "RX gate needs the parameter 'angle'"),
        (Gate(GateType.GPI2, [0], parameters={"angle": 0.3}), "GPI2 gate needs the parameter 'phi'"),
        (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "theta": 0.2}), "MS gate needs the parameter 'phi1'"),
        (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2}), "MS gate needs the parameter 'theta'"),
        (Gate(GateType.MS, [0, 1], parameters={"phi0": 0.1, "phi1": 0.2, "Theta": 0.7}),
         "MS gate needs the parameter 'theta'"),
    ])
    def test_a_gate_without_its_angle_is_refused_in_the_engines_words(self, wide, gate, message):
        c = circuit(2, ("H", [1]), gate)
        for run in (lambda: wide.execute(c, shots=10), lambda: wide.get_state_vector(c)):
            with pytest.raises(ValueError, match=f"^{message}$"):
                run()

    def test_a_gate_of_no_kind_of_the_model_is_refused_before_the_library_runs(self, wide):
        odd = Gate(GateType.X, [0])
        odd.gate_type = "FOO"  # set after the record checked it
        c = circuit(2, ("H", [1]), odd)
        for run in (lambda: wide.execute(c, shots=10), lambda: wide.get_state_vector(c)):
            with pytest.raises(ValueError, match=f"^Gate 1 \\(FOO\\) cannot run on {type(wide).__name__}$"):
                run()

    @pytest.mark.parametrize("shots", [10.5, 0.5, np.float64(2.25)])
    def test_a_count_of_shots_must_be_whole(self, wide, shots):
        c = circuit(1, ("X", [0]))
        interface = QuantumCircuit(1, [QuantumGate(IGate.PAULI_X, [0])])
        for run in (lambda: wide.execute(c, shots=shots), lambda: wide.execute_batch([c], shots=shots),
                    lambda: asyncio.run(wide.execute_circuit(interface, shots=shots))):
            with pytest.raises(TypeError, match=f"^Argument 'shots' must be a whole number, got {shots}$"):
                run()

    def test_a_whole_float_is_a_count_of_shots(self, backend):
        assert backend.execute(circuit(1, ("X", [0])), shots=10.0).counts == {"1": 10}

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

    @pytest.mark.parametrize("kind, keys", [("RX", "angle"), ("RY", "angle"), ("RZ", "angle"), ("GPI", "phi"),
                                            ("GPI2", "phi"), ("MS", "phi0 phi1"), ("MS", "phi1"), ("MS", "theta")])
    @pytest.mark.parametrize("angle", [7.0, 1e8 + 0.5, 1e39, -1e300])
    def test_large_finite_angles_run_as_numpy_computes_them(self, backend, kind, keys, angle):
        # numpy's sine and cosine reduce their argument exactly: its matrices are the exact gates
        # (MS's from each phase's own exponential, so a large one beside 0.3 keeps the 0.3)
        params = {k: (angle if k in keys.split() else 0.3) for k in ANGLE_KEYS[kind]}
        c = circuit(2, ("H", [0]), ("RY", [1], {"angle": 0.8}), (kind, [0, 1][:WIDTHS.get(kind, 1)], params),
                    ("H", [0]), ("RX", [1], {"angle": 0.5}))
        expected = dense_unitary(c)[:, 0]
        np.testing.assert_allclose(backend.get_state_vector(c), expected, atol=2e-6)
        shots = 4000
        probabilities = {format(i, "02b"): float(abs(a) ** 2) for i, a in enumerate(expected)}
        assert_sampled(backend.execute(c, shots=shots).counts, probabilities, shots)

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
