"""Stand-ins for the gradient estimators' tests.

- RecordingBackend: an async backend that records every execute_circuit call as (args, kwargs) and
  answers with an ExecutionResult carrying the circuit's metadata, so a loss can be worked out from the
  parameters the circuit was built at; `counts` fixes the counts, `respond(circuit, shots)` works
  them out per circuit (default: every shot on "0"). It can wait (`delay` seconds, or until `gate` is set) and can
  raise on chosen calls (`fail_on`: a set of call positions).
- tagged_circuit(theta, x=None): a backend-interface circuit whose metadata holds theta (and x).
- DuckLayer: a layer by attributes alone: `parameters` and `build_circuit(x)` making tagged circuits
  (its results are read from their counts). `fail_at` makes the build of that position (0-based,
  counting every build) raise.
- MeasuringLayer: a DuckLayer with `_process_measurements`, one real per result: θ·x.
- DuckModel: a model with a `verrimont` layer and, optionally, `output_dim`.
- ExactBackend: runs each circuit on a mock backend and answers its exact distribution as an
  ExecutionResult (probabilities, and counts as probabilities times shots; qubit 0 first).
- product_counts(theta, shots): the exact counts of RY(theta_k) on qubit k from |0...0>.
"""
import asyncio

import numpy as np

from korvid.backends.brisgane import ExecutionResult, QuantumCircuit


def tagged_circuit(theta, x=None):
    metadata = {"theta": np.array(theta, dtype=float)}
    if x is not None:
        metadata["x"] = np.array(x, dtype=float)
    return QuantumCircuit(1, metadata=metadata)


class BackendFailure(RuntimeError):
    pass


class RecordingBackend:
    def __init__(self, counts=None, delay=0.0, fail_on=(), respond=None):
        self.counts = counts
        self.respond = respond
        self.delay = delay
        self.fail_on = set(fail_on)
        self.gate = None
        self.calls = []
        self.finished = 0

    async def execute_circuit(self, *args, **kwargs):
        position = len(self.calls)
        self.calls.append((args, kwargs))
        circuit = args[0]
        shots = kwargs.get("shots", args[1] if len(args) > 1 else 1000)
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.gate is not None:
            await self.gate.wait()
        if position in self.fail_on:
            raise BackendFailure(f"run {position} failed")
        self.finished += 1
        if self.respond is not None:
            counts = self.respond(circuit, shots)
        elif self.counts is not None:
            counts = dict(self.counts)
        else:
            counts = {"0": shots}
        total = sum(counts.values()) or 1
        return ExecutionResult(counts, {k: v / total for k, v in counts.items()}, shots,
                               dict(getattr(circuit, "metadata", None) or {}))

    def circuits(self):
        return [args[0] for args, _ in self.calls]

    def thetas(self):
        return [c.metadata["theta"] for c in self.circuits()]


class DuckLayer:
    def __init__(self, parameters, fail_at=None):
        self.parameters = np.array(parameters, dtype=float)
        self.builds = []
        self.fail_at = fail_at

    def build_circuit(self, input_data=None):
        if self.fail_at is not None and len(self.builds) == self.fail_at:
            raise ValueError("cannot encode this sample")
        self.builds.append((self.parameters.copy(), input_data))
        return tagged_circuit(self.parameters, input_data)


class MeasuringLayer(DuckLayer):
    def _process_measurements(self, result):
        return np.array([float(np.dot(result.metadata["theta"], result.metadata["x"]))])


class DuckModel:
    def __init__(self, layer, output_dim=None):
        self.verrimont = layer
        if output_dim is not None:
            self.output_dim = output_dim


class ExactBackend:
    def __init__(self):
        from korvid.backends.backend_manager import MockQuantumBackend
        self.inner = MockQuantumBackend()
        self.runs = 0

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.runs += 1
        state = self.inner.execute(circuit, shots=1).state_vector()
        n = circuit.n_qubits
        probabilities = {format(i, f"0{n}b")[::-1]: float(abs(a) ** 2) for i, a in enumerate(state)}
        return ExecutionResult({k: p * shots for k, p in probabilities.items()}, probabilities, shots, {})


def product_counts(theta, shots):
    """Counts of RY(theta_k) on qubit k, exact: p(bit 1 on qubit k) = sin^2(theta_k / 2)."""
    theta = np.asarray(theta, dtype=float)
    ones = np.sin(theta / 2) ** 2
    counts = {}
    for index in range(2 ** len(theta)):
        bits = format(index, f"0{len(theta)}b")
        counts[bits] = shots * float(np.prod([ones[k] if b == "1" else 1 - ones[k] for k, b in enumerate(bits)]))
    return counts
