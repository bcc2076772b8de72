"""Backend-interface stand-ins for the layers that run circuits, and a Cirq view of interface circuits.

- FixedCountsBackend: a complete QuantumBackend whose capabilities carry the connectivity it is given
  (or none) and whose execute_circuit returns the same counts every time, recording each call as
  (circuit, shots, keyword options). With `gate` set, each execution waits for the gate to open, so a
  test can act while the call is in flight.
- to_cirq(circuit): the interface circuit as a cirq.Circuit on LineQubits (measurements left out).
"""
import asyncio

import cirq

from korvid.backends.brisgane import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
)


class FixedCountsBackend(QuantumBackend):
    def __init__(self, counts=None, total_shots=None, connectivity=None, max_qubits=16):
        self.counts = dict(counts or {})
        self.total_shots = total_shots
        self.connectivity = connectivity
        self.max_qubits = max_qubits
        self.calls = []
        self.capability_requests = 0
        self.gate = None

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        if self.gate is not None:
            await self.gate.wait()
        total = shots if self.total_shots is None else self.total_shots
        return ExecutionResult(dict(self.counts), {k: v / total for k, v in self.counts.items()}, total)

    def get_capabilities(self):
        self.capability_requests += 1
        return BackendCapabilities(self.max_qubits, list(GateType), BackendType.MOCK,
                                   connectivity=self.connectivity)

    def get_backend_info(self):
        return {"name": "fixed_counts"}

    async def close(self):
        pass

    def is_available(self):
        return True


def hold(backend):
    """Makes the backend's executions wait until the returned event is set."""
    backend.gate = asyncio.Event()
    return backend.gate


_SINGLE = {GateType.HADAMARD: lambda p: cirq.H, GateType.PAULI_X: lambda p: cirq.X,
           GateType.RY: lambda p: cirq.ry(p["angle"]), GateType.RZ: lambda p: cirq.rz(p["angle"])}


def to_cirq(circuit):
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    ops = []
    for g in circuit.gates:
        if g.gate_type is GateType.MEASURE:
            continue
        if g.gate_type is GateType.CNOT:
            ops.append(cirq.CNOT(qubits[g.qubits[0]], qubits[g.qubits[1]]))
        else:
            ops.append(_SINGLE[g.gate_type](g.parameters).on(qubits[g.qubits[0]]))
    # every qubit present, so the unitary spans the whole register
    return cirq.Circuit([cirq.I(q) for q in qubits], ops)
