import asyncio
import hashlib

import numpy as np
import pytest
import torch

from korvid.backends import BackendManager, create_default_backend_manager
from korvid.core import CircuitOptimizer, GateType, UnifiedCircuit
from korvid.torch import kestrovan
from korvid.torch.kestrovan import PyTorchCircuitExecutor, circuit_to_tensor, tensor_to_circuit
from support.helpers import run_fresh


def ry_circuit(n=3):
    return UnifiedCircuit(n).add_parameterized_layer(GateType.RY, "theta")


class Result:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Backend:
    """Records what the executor asks and answers with a fixed result."""

    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    def execute_circuit_sync(self, circuit, shots=1000):
        self.calls.append((circuit, shots))
        if self.error:
            raise self.error
        return self.result


class CoroutineBackend:
    def __init__(self, result):
        self.result, self.calls = result, []

    async def execute_circuit(self, circuit, repetitions=None):
        self.calls.append((circuit, repetitions))
        return self.result


def executor_with(backend, **kwargs):
    manager = BackendManager()
    manager.register_backend("fake", backend)
    return PyTorchCircuitExecutor("fake", backend_manager=manager, **kwargs)


def test_default_construction_uses_its_own_manager_and_the_mock_backend():
    first, second = PyTorchCircuitExecutor(), PyTorchCircuitExecutor()
    assert (first.backend_name, first.shots, first.cache_circuits, first._nimbrow) == ("mock_ideal", None, True, {})
    assert first.backend_manager is not second.backend_manager
    assert first.backend is first.backend_manager.get_backend("mock_ideal")
    assert isinstance(first.optimizer, CircuitOptimizer)
    assert (first.optimizer.strategy, first.optimizer.target_backend) == ("auto", "mock_ideal")


def test_mock_backend_runs_bound_circuit_giving_bit_means():
    executor = PyTorchCircuitExecutor(shots=200)
    out = executor.execute(ry_circuit(), {"theta_0": torch.tensor([np.pi]), "theta_1": 0.0, "theta_2": 0})
    assert out.dtype == torch.float32 and not out.requires_grad
    assert out.tolist() == [1.0, 0.0, 0.0]


@pytest.mark.parametrize("shots, asked", [(None, 1000), (0, 1000), (2.7, 2), (64, 64)])
def test_shots_reach_the_backend(shots, asked):
    backend = Backend(Result(measurements=np.zeros((4, 3))))
    executor = executor_with(backend, shots=shots)
    executor.execute(ry_circuit(), {"theta_0": 0.1})
    assert backend.calls[0][1] == asked and type(backend.calls[0][1]) is int


def test_coroutine_backend_gets_repetitions_and_a_compiled_bound_circuit():
    backend = CoroutineBackend(Result(state_vector=lambda: np.array([0, 0, 1, 0])))
    executor = executor_with(backend, shots=5)
    circuit = ry_circuit(2)
    assert executor.execute(circuit, {"theta_0": 0.5}).tolist() == [1.0, -1.0]
    compiled, repetitions = backend.calls[0]
    assert repetitions == 5 and isinstance(compiled, UnifiedCircuit) and compiled is not circuit
    assert circuit.parameters["theta_0"].value is None


def test_unbound_when_no_parameters_and_tensor_of_two_values_refused():
    backend = Backend(Result(measurements=np.zeros((2, 3))))
    executor = executor_with(backend)
    executor.execute(ry_circuit(), None)
    executor.execute(ry_circuit(), {})
    assert all(c.parameters["theta_0"].is_symbolic for c, _ in backend.calls)
    with pytest.raises((RuntimeError, ValueError)):
        executor.execute(ry_circuit(), {"theta_0": torch.tensor([0.1, 0.2])})


def test_first_key_of_measurements_dictionary_is_averaged():
    first = np.zeros((1000, 3))
    first[:, 0] = 1
    backend = Backend(Result(measurements={"m": first, "other": np.ones((10, 3))}))
    assert executor_with(backend).execute(ry_circuit()).tolist() == [1.0, 0.0, 0.0]


@pytest.mark.parametrize("result, message", [
    (Result(measurements={}), "Result has an empty measurements dictionary"),
    (Result(counts={"00": 5}), "Unexpected result format: Result"),
    (None, "Unexpected result format: NoneType"),
])
def test_results_without_values_are_errors_not_made_up_numbers(result, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        executor_with(Backend(result)).execute(ry_circuit())


def test_backend_errors_propagate():
    error = RuntimeError("backend rejects the circuit")
    with pytest.raises(RuntimeError, match="rejects"):
        executor_with(Backend(error=error)).execute(ry_circuit())


def test_coroutine_path_inside_a_running_loop_fails_and_closes_the_coroutine(recwarn):
    backend = CoroutineBackend(Result(measurements=np.zeros((1, 3))))
    executor = executor_with(backend)

    async def inside():
        executor.execute(ry_circuit())

    with pytest.raises(RuntimeError, match="running event loop"):
        asyncio.run(inside())
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_cache_is_keyed_by_bound_values_and_returns_the_stored_circuit():
    executor = PyTorchCircuitExecutor()
    circuit = ry_circuit(1)
    executor.execute(circuit, {"theta_0": 0.1})
    executor.execute(circuit, {"theta_0": 0.1})
    assert len(executor._nimbrow) == 1
    executor.execute(circuit, {"theta_0": 0.2})
    assert len(executor._nimbrow) == 2
    bound = circuit.bind_parameters({"theta_0": 0.2})
    key = hashlib.sha256(bound.to_json().encode()).hexdigest()
    assert executor._hash_circuit(bound) == key
    assert executor._compile_circuit(bound) is executor._nimbrow[key]
    executor.clear_cache()
    assert executor._nimbrow == {}
    executor.cache_circuits = False
    executor.execute(circuit, {"theta_0": 0.3})
    assert executor._nimbrow == {}


def test_steps_are_reached_through_the_object():
    seen = []

    class Traced(PyTorchCircuitExecutor):
        def _compile_circuit(self, circuit):
            seen.append("compile")
            return super()._compile_circuit(circuit)

        def _compute_expectations(self, state_vector, n_qubits):
            seen.append("reduce")
            return torch.full((n_qubits,), 7.0)

        def execute(self, circuit, parameters=None):
            seen.append("execute")
            return super().execute(circuit, parameters)

    manager = BackendManager()
    manager.register_backend("sv", Backend(Result(state_vector=lambda: np.eye(4)[0])))
    executor = Traced("sv", backend_manager=manager)
    out = executor.execute_batch([ry_circuit(2)] * 3, [None, {"theta_0": 1.0}])
    assert out.shape == (2, 2) and out.eq(7).all()
    assert seen == ["execute", "compile", "reduce"] * 2
    with pytest.raises(RuntimeError):
        executor.execute_batch([], [])


@pytest.mark.parametrize("amplitudes, expected", [
    ([1, 0, 0, 0], [1.0, 1.0]),
    ([0, 1, 0, 0], [-1.0, 1.0]),
    ([0, 0, 1, 0], [1.0, -1.0]),
    ([0, 0, 0, 1, 5, 5], [-1.0, -1.0]),  # entries beyond 2**n are not read
    (torch.tensor([0, 0, 0, 1j], dtype=torch.complex64), [-1.0, -1.0]),
    (np.array([0.6, 0.8j, 0, 0], dtype=np.complex64), [1 - 2 * 0.64, 1.0]),
])
def test_compute_expectations_small_states(amplitudes, expected):
    out = PyTorchCircuitExecutor()._compute_expectations(amplitudes, 2)
    assert out.dtype == torch.float32
    np.testing.assert_allclose(out.numpy(), expected, atol=1e-6)


@pytest.mark.parametrize("n", [3, 13, 15])  # one reduction block, several, and threaded
def test_compute_expectations_matches_numpy_marginals(n):
    rng = np.random.default_rng(n)
    state = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    state /= np.linalg.norm(state)
    probs = (np.abs(state) ** 2).reshape([2] * n)
    expected = [probs.sum(axis=tuple(a for a in range(n) if a != n - 1 - q)) @ [1, -1] for q in range(n)]
    out = PyTorchCircuitExecutor()._compute_expectations(state, n)
    np.testing.assert_allclose(out.numpy(), expected, atol=1e-6)


def test_compute_expectations_refuses_a_short_state():
    with pytest.raises(ValueError, match="^State vector has 3 amplitudes; 2 qubits need 4$"):
        PyTorchCircuitExecutor()._compute_expectations([1, 0, 0], 2)


def test_circuit_tensor_round_trip():
    circuit = ry_circuit().bind_parameters({"theta_1": 0.25})
    tensor = circuit_to_tensor(circuit)
    text = circuit.to_json()
    assert tensor.dtype == torch.uint8 and tensor.dim() == 1 and tensor.numel() == len(text.encode())
    assert tensor_to_circuit(tensor).to_json() == UnifiedCircuit.from_json(text).to_json()


@pytest.mark.parametrize("tensor, error", [
    (torch.tensor([0xff, 0xfe], dtype=torch.uint8), UnicodeDecodeError),
    (torch.tensor([], dtype=torch.uint8), ValueError),
])
def test_tensor_to_circuit_errors(tensor, error):
    with pytest.raises(error):
        tensor_to_circuit(tensor)


@pytest.mark.parametrize("call", [
    lambda: PyTorchCircuitExecutor(backend=1),
    lambda: PyTorchCircuitExecutor(shots="5"),
    lambda: PyTorchCircuitExecutor().execute("circuit"),
    lambda: PyTorchCircuitExecutor().execute(ry_circuit(), parameters=[1]),
    lambda: circuit_to_tensor(None),
])
def test_argument_kinds(call):
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        call()


def test_entry_points_read_the_flag_at_call_time(monkeypatch):
    monkeypatch.setattr(kestrovan, "HAS_TORCH", False)
    for call, name in [(PyTorchCircuitExecutor, "PyTorchCircuitExecutor"),
                       (lambda: circuit_to_tensor(ry_circuit()), "circuit_to_tensor"),
                       (lambda: tensor_to_circuit(torch.zeros(1)), "tensor_to_circuit")]:
        with pytest.raises(ImportError, match=f"^PyTorch is required for {name}. Install with: pip install torch$"):
            call()


def test_without_torch_each_entry_point_says_what_to_install():
    out = run_fresh("""
import korvid.torch.kestrovan as k
from korvid.core import UnifiedCircuit
print(k.HAS_TORCH)
for call in (k.PyTorchCircuitExecutor, lambda: k.circuit_to_tensor(UnifiedCircuit(1)), lambda: k.tensor_to_circuit(0)):
    try:
        call()
    except ImportError as e:
        print(e)
""", without="torch").stdout
    assert out.splitlines() == ["False"] + [f"PyTorch is required for {name}. Install with: pip install torch"
                                            for name in ("PyTorchCircuitExecutor", "circuit_to_tensor",
                                                         "tensor_to_circuit")]
