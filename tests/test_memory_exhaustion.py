"""A state or matrix the process cannot allocate is the caller's MemoryError, never the end of the
process: every entry point that allocates one, run in a child whose address space is capped."""
import pytest

from support.helpers import memory_errors_under_limit

CIRCUIT = "from korvid.core import UnifiedCircuit\n"
STATE = "A {n}-qubit state needs {bytes} bytes (2**{n} amplitudes of 16 bytes)"
UNITARY = "A {n}-qubit unitary needs {bytes} bytes (2**{bits} entries of 16 bytes)"
DENSITY = "A {n}-qubit density matrix needs {bytes} bytes (2**{bits} entries of 16 bytes)"
NUMPY = "Unable to allocate"  # numpy's own refusal of the array the entry point asks it for

# (entry point, imports, call with {n} the width, widths, what the MemoryError says). A state of n
# qubits is 2^n amplitudes of 16 bytes: 256 MiB, 32 GiB and 16 TiB. The engine stops unitaries at 16
# qubits, so matrices are asked for at 12, 15 and 16 qubits: 2^24, 2^30 and 2^32 entries.
STATES = (24, 31, 40)
MATRICES = (12, 15, 16)
ENTRY_POINTS = [
    ("engine state", "import engine_probe", "engine_probe.simulate(engine_probe.Circuit({n}))", STATES, STATE),
    # past the physical memory the backend refuses before the engine is asked, in the same words
    ("mock backend", "from korvid.backends.backend_manager import MockQuantumBackend\n" + CIRCUIT,
     "MockQuantumBackend(max_qubits={n}).execute(UnifiedCircuit({n}).add_gate('H', 0), shots=1)", STATES, STATE),
    # the runtime's simulator client, through its coroutines
    ("simulator client", "import asyncio, types\nfrom korvid.runtime.mirrowen import SimulatorClient\n"
     "record = types.SimpleNamespace(n_qubits={n}, gates=[dict(type='RY', qubit=0, param='t')], "
     "parameters=dict(t=0.5), measurement_bases=['Z'])\n"
     "async def run(client):\n    return await client.get_results(await client.submit_batch([record]))",
     "asyncio.run(run(SimulatorClient()))", STATES, STATE),
    ("fidelity kernel", "from korvid.kernels.aldrevane import FidelityQuantumKernel\n" + CIRCUIT,
     "FidelityQuantumKernel(lambda x: UnifiedCircuit({n}).add_gate('H', 0)).evaluate([0.0], [1.0])", STATES, STATE),
    ("quantum kernel", "from korvid.kernels.carnivel import QuantumKernel\n" + CIRCUIT,
     "QuantumKernel(lambda x: UnifiedCircuit({n}).add_gate('H', 0)).evaluate([0.0], [1.0])", STATES, STATE),
    ("QAOA", "from korvid.algorithms.qaoa import QAOA", "QAOA([(1.0, 'Z' * {n})])._compute_cost([0.1, 0.2])",
     STATES, NUMPY),
    ("VQE", "from korvid.algorithms.vqe import VQE\n" + CIRCUIT,
     "VQE([(1.0, 'Z' * {n})], lambda p: UnifiedCircuit({n}).add_gate('H', 0))._compute_expectation([0.1])",
     STATES, NUMPY),
    # a vector of 2^n entries that takes no memory: numpy's copy of it is what fails
    ("amplitude encoding", "import numpy as np\nfrom korvid.embeddings.fiddlecrest import amplitude_encode",
     "amplitude_encode(np.broadcast_to(1.0, 2 ** {n}))", STATES, NUMPY),
    # the data itself in memory before the cap: the preparation's working copy is what fails
    ("amplitude preparation", "import numpy as np\nfrom korvid.embeddings.fiddlecrest import AmplitudeEncoding\n"
     + CIRCUIT + "data = np.ones(2 ** {n}, dtype=complex)",
     "AmplitudeEncoding()._recursive_state_preparation(UnifiedCircuit({n}), data, list(range({n})))", (24,), STATE),
    # the circuit's gates themselves outgrow the capped memory: the host's own MemoryError; where they
    # could not fit in any machine's memory (1.5 TB of gate records at 40 qubits), they are refused
    # before the first gate is built
    ("grover search", "from korvid.templates.grover import grover_search", "grover_search({n}, ['0' * {n}])",
     (24,), ""),
    ("grover search", "from korvid.templates.grover import grover_search", "grover_search({n}, ['0' * {n}])",
     (40,), "At least "),
    ("engine unitary", "import engine_probe", "engine_probe.unitary(engine_probe.Circuit({n}))", MATRICES, UNITARY),
    ("engine density matrix", "import engine_probe", "engine_probe.Density({n})", MATRICES, DENSITY),
    ("circuit unitary", "from korvid.verification.equivalence import _circuit_to_matrix\n" + CIRCUIT,
     "_circuit_to_matrix(UnifiedCircuit({n}).add_gate('H', 0))", MATRICES, UNITARY),
    ("circuit equivalence", "from korvid.verification.equivalence import check_circuit_equivalence\n" + CIRCUIT,
     "check_circuit_equivalence(UnifiedCircuit({n}), UnifiedCircuit({n}))", MATRICES, UNITARY),
    ("unitarity", "from korvid.verification.properties import PropertyVerifier\n" + CIRCUIT,
     "PropertyVerifier().verify_unitarity(UnifiedCircuit({n}).add_gate('H', 0))", MATRICES, UNITARY),
]
CASES = [pytest.param(setup, call, n, said, id=f"{name}-{n}")
         for name, setup, call, widths, said in ENTRY_POINTS for n in widths]

RUNS = 5  # a failure that ends the process showed in some runs only; the runs go side by side


@pytest.mark.parametrize("setup, call, n, said", CASES)
def test_an_allocation_past_the_limit_is_a_memory_error(setup, call, n, said):
    # 128 MiB above what the interpreter holds once set up: less than the smallest buffer asked for
    bits = n if said in (STATE, NUMPY, "") else 2 * n
    expected = said.format(n=n, bits=bits, bytes=16 << bits)
    for message in memory_errors_under_limit(call.format(n=n), setup=setup.format(n=n), headroom=128 << 20,
                                             runs=RUNS):
        assert message.startswith(expected) if expected else message == ""


@pytest.mark.parametrize("name, n", [("fidelity kernel", 31), ("circuit unitary", 15)])
def test_an_allocation_past_a_limit_set_before_any_import_is_a_memory_error(name, n):
    # the imports, the thread team's start and the first exceptions of the process all run under it
    setup, call, _, said = next(entry[1:] for entry in ENTRY_POINTS if entry[0] == name)
    bits = n if said in (STATE, NUMPY, "") else 2 * n
    for message in memory_errors_under_limit(call.format(n=n), setup=setup, limit=4 << 30, runs=RUNS):
        assert message.startswith(said.format(n=n, bits=bits, bytes=16 << bits))
