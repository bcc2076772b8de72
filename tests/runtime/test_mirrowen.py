"""The executor's backend clients: the base, the exact simulator client and the IonQ client."""
import asyncio
import dataclasses

import numpy as np
import pytest

from korvid.runtime.mirrowen import BackendClient, IonQClient, SimulatorClient
from korvid.runtime.velloran import AsyncQuantumExecutor
from support.helpers import run_fresh
from support.layer_records import QuantumCircuit, layer_record, record_expectations


def results_of(client, records):
    async def main():
        job_id = await client.submit_batch(records)
        assert await client.get_status(job_id) == "completed"
        return await client.get_results(job_id)

    return asyncio.run(main())


def test_clients_share_the_plain_base():
    # a plain class with no constructor of its own: the IonQ adapter derives from it without calling one
    assert BackendClient.__mro__ == (BackendClient, object) and "__init__" not in vars(BackendClient)
    assert type(BackendClient()) is BackendClient
    assert BackendClient.__module__ == "korvid.runtime.mirrowen"
    assert issubclass(SimulatorClient, BackendClient)
    assert issubclass(IonQClient, BackendClient)


def test_the_adapter_module_takes_the_base_without_the_client_module():
    # mirrowen's IonQClient imports the adapter module: the adapter module must not import mirrowen back
    out = run_fresh("import sys\n"
                    "from korvid.runtime.yarrowen import IonQBackendClientAdapter\n"
                    "print('korvid.runtime.mirrowen' in sys.modules)\n"
                    "from korvid.runtime.mirrowen import BackendClient\n"
                    "print(IonQBackendClientAdapter.__mro__[1] is BackendClient)")
    assert out.stdout.split() == ["False", "True"]


@pytest.mark.parametrize("n, depth, seed, data", [(1, 1, 0, True), (2, 2, 1, True), (3, 3, 2, True),
                                                  (4, 2, 3, False), (5, 1, 4, True)])
def test_layer_records_give_exact_expectations(n, depth, seed, data):
    record = layer_record(n, depth, seed, data)
    (result,) = results_of(SimulatorClient(), [record])
    assert list(result) == ["expectations", "counts", "metadata"]
    assert list(result["expectations"]) == ["Z", "X", "Y"]
    for basis, values in record_expectations(record).items():
        assert result["expectations"][basis] == pytest.approx(values, abs=1e-12)
    assert result["counts"] == {} and result["metadata"] == {"backend": "simulator", "n_qubits": n}


@pytest.mark.parametrize("index, z", [(0, [1, 1, 1]), (1, [1, 1, -1]), (4, [-1, 1, 1]), (6, [-1, -1, 1])])
def test_data_index_has_qubit_zero_as_its_leading_bit(index, z):
    data = np.zeros(8)
    data[index] = 3.0  # renormalised on loading
    record = QuantumCircuit(3, [{"type": "encoding", "qubits": [0, 1, 2]}], {"data": data}, ["Z"])
    (result,) = results_of(SimulatorClient(), [record])
    assert result["expectations"] == {"Z": z}


def test_record_bases_choose_the_lists_and_default_to_zxy():
    record = layer_record(2, 1, 5, bases=("Y",))
    (only_y,) = results_of(SimulatorClient(), [record])
    assert list(only_y["expectations"]) == ["Y"]

    @dataclasses.dataclass
    class NoBases:
        n_qubits: int
        gates: list
        parameters: dict

    (plain,) = results_of(SimulatorClient(), [NoBases(1, [{"type": "RY", "qubit": 0, "param": "t"}], {"t": np.pi / 2})])
    assert list(plain["expectations"]) == ["Z", "X", "Y"]
    assert sum(plain["expectations"].values(), []) == pytest.approx([0.0, 1.0, 0.0], abs=1e-12)


@pytest.mark.parametrize("gates, parameters, bases, text", [
    ([{"type": "H", "qubit": 0}], {}, ["Z"], "cannot run a gate of type 'H'"),
    ([{"qubit": 0}], {}, ["Z"], "cannot run a gate of type None"),
    ([{"type": "RY", "qubit": 2, "param": "t"}], {"t": 1.0}, ["Z"], r"RY gate qubit 2 is outside \[0, 2\)"),
    ([{"type": "RY", "param": "t"}], {"t": 1.0}, ["Z"], "RY gate qubit None"),
    ([{"type": "CNOT", "control": 1, "target": 1}], {}, ["Z"], "both qubit 1"),
    ([{"type": "CNOT", "control": 0}], {}, ["Z"], "CNOT gate target None"),
    ([{"type": "encoding", "qubits": [0, 1]}], {"data": np.ones(3)}, ["Z"], "holds 3 amplitudes; 2 qubits need 4"),
    ([{"type": "encoding", "qubits": [0, 1]}], {"data": np.zeros(4)}, ["Z"], "finite, non-zero norm"),
    ([{"type": "encoding", "qubits": [0, 0]}], {"data": np.ones(4)}, ["Z"], "must be distinct"),
    ([{"type": "RY", "qubit": 0, "param": "t"}, {"type": "encoding", "qubits": [0, 1]}],
     {"t": 0.1, "data": np.ones(4)}, ["Z"], "encoding gate must come first"),
    ([], {}, ["W"], "Unknown measurement basis 'W'"),
    # a rotation without its angle would run at a made-up one
    ([{"type": "RY", "qubit": 0}], {"t": 1.0}, ["Z"], r"RY gate \{'type': 'RY', 'qubit': 0\} names no angle"),
    ([{"type": "RY", "qubit": 0, "param": 0.5}], {}, ["Z"], r"RY gate .*'param': 0.5\} names no angle"),
    ([{"type": "RZ", "qubit": 1, "param": "absent"}], {"t": 1.0}, ["Z"], "RZ gate .*'absent'.* names no angle"),
    # nor may it run at NaN or an infinity, which would answer expectations of NaN
    ([{"type": "RY", "qubit": 0, "param": "t"}], {"t": float("nan")}, ["Z"],
     r"^Gate 0 \(RY\) has the non-finite 't' nan: rotation angles must be finite numbers$"),
    ([{"type": "CNOT", "control": 0, "target": 1}, {"type": "RZ", "qubit": 1, "param": "b"}], {"b": np.float32("-inf")},
     ["Z"], r"^Gate 1 \(RZ\) has the non-finite 'b' -inf: rotation angles must be finite numbers$"),
])
def test_records_the_simulator_cannot_run(gates, parameters, bases, text):
    with pytest.raises(ValueError, match=text):
        results_of(SimulatorClient(), [QuantumCircuit(2, gates, parameters, bases)])


@pytest.mark.parametrize("bad, text", [
    (QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": 0.5}], {}, ["Z"]), "names no angle"),
    (QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": "t"}], {"t": float("nan")}, ["Z"]),
     r"Gate 0 \(RY\) has the non-finite 't' nan"),
])
def test_through_the_executor_a_record_the_simulator_refuses_fails_its_batch(bad, text):
    good = QuantumCircuit(1, [{"type": "RY", "qubit": 0, "param": "t"}], {"t": 0.5}, ["Z"])

    async def main():
        ex = AsyncQuantumExecutor()  # the simulator client
        (result,) = await ex.submit_batch([good])
        future = await ex.submit(bad)  # submit hands out a future
        with pytest.raises(ValueError, match=text):
            await future
        await ex.shutdown()
        return result

    assert asyncio.run(main())["expectations"]["Z"] == pytest.approx([np.cos(0.5)], abs=1e-12)


def test_a_template_without_data_runs_from_zero():
    gates = [{"type": "encoding", "qubits": [0]}, {"type": "RY", "qubit": 0, "param": "t"}]
    (result,) = results_of(SimulatorClient(), [QuantumCircuit(1, gates, {"t": 0.5}, ["Z"])])
    assert result["expectations"]["Z"] == pytest.approx([np.cos(0.5)], abs=1e-12)


def test_job_table():
    client = SimulatorClient(shots=10)
    assert client.options == {"shots": 10} and client.name == "simulator"

    async def main():
        first = await client.submit_batch([layer_record(1, 1, 0)] * 2)
        second = await client.submit_batch([])
        assert first != second
        assert len(await client.get_results(first)) == 2 and await client.get_results(second) == []
        assert await client.get_status(first) == "not_found"  # results are handed out once
        with pytest.raises(ValueError, match=f"Job {first} not found"):
            await client.get_results(first)
        third = await client.submit_batch([layer_record(1, 1, 0)])
        await client.cancel_job(third)
        assert await client.get_status(third) == "not_found"

    asyncio.run(main())


def test_ionq_client_needs_a_key_from_an_argument_or_the_environment(monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    for kwargs in ({}, {"api_key": None}, {"api_key": ""}):
        with pytest.raises(ValueError, match=r"^IonQ API key required \(pass api_key or set IONQ_API_KEY env var\)$"):
            IonQClient(**kwargs)
    # the executor's "ionq" backend name reaches the same refusal
    with pytest.raises(ValueError, match="IONQ_API_KEY"):
        AsyncQuantumExecutor(backend="ionq")


def test_ionq_client_serves_the_contract_through_the_adapter(monkeypatch, fake_adapter_module):
    adapter_cls, wrapped = fake_adapter_module
    monkeypatch.setenv("IONQ_API_KEY", "env-key")
    client = IonQClient(target="simulator")
    assert type(client.backend).__name__ == "IonQHardwareBackend" and client.backend.api_key == "env-key"
    assert isinstance(client.adapter, adapter_cls) and wrapped == [((client.backend,), {})]
    assert IonQClient(api_key="given").backend.api_key == "given"

    async def main():
        job_id = await client.submit_batch(["c"])
        assert job_id == ("job", ["c"]) and await client.get_status(job_id) == "completed"
        assert await client.get_results(job_id) == ["result"]
        await client.cancel_job(job_id)

    asyncio.run(main())
    assert wrapped[-1] == ("cancel", ("job", ["c"]))
