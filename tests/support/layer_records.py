"""Circuit records shaped as the feature extractor builds them, for the runtime's clients."""
import dataclasses

import numpy as np

from support import circuit_reference
from support.helpers import circuit


@dataclasses.dataclass
class QuantumCircuit:
    """The extractor's record: the same four fields and the same text form."""
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def layer_record(n, depth, seed, data=True, bases=("Z", "X", "Y")):
    """An encoding entry, `depth` layers of RY and RZ on every qubit with random angles and a CNOT
    chain; bound to a random normalised sample of 2**n amplitudes when `data` is true."""
    rng = np.random.default_rng(seed)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
    params = {}
    for layer in range(depth):
        for q in range(n):
            for axis in "yz":
                name = f"theta_{layer}_{q}_{axis}"
                params[name] = float(rng.uniform(-np.pi, np.pi))
                gates.append({"type": "R" + axis.upper(), "qubit": q, "param": name})
        gates += [{"type": "CNOT", "control": q, "target": q + 1} for q in range(n - 1)]
    if data:
        sample = rng.normal(size=2 ** n)
        params["data"] = sample / np.linalg.norm(sample)
    return QuantumCircuit(n, gates, params, list(bases))


def record_expectations(record):
    """{basis: <P> per qubit} for each of the record's bases, by the plain reference: the state starts
    as the record's normalised data when it is encoded (qubit 0 the leading bit of the data's index),
    else as |0...0>; an angle missing from the parameters is 0."""
    data = record.parameters.get("data")
    encoded = data is not None and record.gates and record.gates[0]["type"] == "encoding"
    initial = np.asarray(data, complex) / np.linalg.norm(data) if encoded else None
    gates = []
    for g in record.gates:
        if g["type"] in ("RY", "RZ"):
            gates.append((g["type"], [g["qubit"]], {"angle": record.parameters.get(g["param"], 0.0)}))
        elif g["type"] == "CNOT":
            gates.append(("CNOT", [g["control"], g["target"]]))
    c = circuit(record.n_qubits, *gates)
    return {b: list(circuit_reference.expectations(c, [b] * record.n_qubits, initial))
            for b in record.measurement_bases}
