"""The native-gate batch pipeline against the loopback IonQ job service: compilation, one concurrent
submission and collection, result conversion, metrics, adaptive batch size, reports, demonstration."""

import asyncio
import logging
import re
import time

import aiohttp
import pytest

from korvid.ml import gallivorn, vossamer
from korvid.ml.gallivorn import CircuitBatchManagerV34, PerformanceMetrics
import numpy as np

from korvid.backends.pelldrake import IonQHardwareBackend
from korvid.core import GateType, UnifiedCircuit
from support.dense_unitaries import CNOT, CZ, FIXED, SWAP, full_operator
from support.ionq_service import cirq_ionq_host, ionq_service, simulate  # noqa: F401
from support.helpers import run_fresh
from support.paulis import X, Y, Z, rotation

LOGGER = "korvid.ml.gallivorn"
RULE = "=" * 72


def circuit(theta=0.5):
    return {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "ry", "target": 1, "rotation": theta},
                                     {"gate": "cnot", "control": 0, "target": 1}, {"gate": "rz", "target": 1,
                                                                                   "rotation": 1.2}]}


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def loopback(ionq_service, monkeypatch):
    """The pipeline's client class aimed at the loopback service; the keywords each client got."""
    created = []

    class LoopbackClient(vossamer.IonQConcurrentClient):
        def __init__(self, **kwargs):
            created.append(kwargs)
            super().__init__(base_url=ionq_service.base_url, **kwargs)

    monkeypatch.setattr(gallivorn, "IonQConcurrentClient", LoopbackClient)
    ionq_service.created = created
    return ionq_service


async def run_batch(manager, circuits, **kw):
    async with manager:
        return await manager.execute_batch(circuits, **kw)


# ---------------------------------------------------------------- records and construction

def test_metrics_record_and_figures():
    m = PerformanceMetrics()
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (0.0, 0.0)
    assert [f for f in PerformanceMetrics.__dataclass_fields__] == [
        "total_circuits", "total_batches", "circuit_prep_time_ms", "compilation_time_ms", "submission_time_ms",
        "execution_time_ms", "total_time_ms", "cache_hits", "cache_misses", "gates_compiled", "gates_reduced",
        "api_calls_made", "api_calls_saved"]
    m = PerformanceMetrics(total_circuits=10, total_batches=1, total_time_ms=500.0)
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (20.0, 500.0)


def test_construction_defaults_and_conversions(loopback):
    manager = CircuitBatchManagerV34("secret-key")
    assert loopback.created == [{"api_key": "secret-key", "max_connections": 5}]
    assert type(manager.native_compiler).__name__ == "IonQNativeGateCompiler"
    assert (manager.nimbrow.max_templates, manager.nimbrow.max_bound_circuits) == (100, 1000)
    assert (manager.adaptive_batch_sizing, manager.current_batch_size, manager.batch_history) == (False, 50, [])
    assert manager.get_recommended_batch_size() == 50
    assert manager.metrics == PerformanceMetrics()
    assert "secret-key" not in repr(manager)
    assert not hasattr(manager, "connection_pool_size")
    CircuitBatchManagerV34("k", connection_pool_size=8.9, use_native_gates=0, use_smart_caching=[])
    assert loopback.created[-1]["max_connections"] == 8
    bare = CircuitBatchManagerV34("k", use_batch_api=False, use_native_gates=False, use_smart_caching=False)
    assert (bare.batch_client, bare.native_compiler, bare.nimbrow) == (None, None, None)


@pytest.mark.parametrize("kwargs, name", [({"api_key": None}, "api_key"), ({"api_key": "k", "target": 1}, "target"),
                                          ({"api_key": "k", "max_batch_size": "50"}, "max_batch_size")])
def test_construction_refuses_wrong_kinds(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        CircuitBatchManagerV34(**kwargs)


# ---------------------------------------------------------------- batches on the service

def test_batch_compiles_submits_collects_and_counts(loopback, logs):
    loopback.api_key = "k"
    manager = CircuitBatchManagerV34("k", target="qpu.aria-1")
    circuits = [circuit(0.1 * i) for i in range(3)]
    for round_ in range(2):
        results = asyncio.run(run_batch(manager, circuits, shots=100.0, name_prefix=f"r{round_}"))
        assert [r["status"] for r in results] == ["completed"] * 3
    submissions = loopback.submissions()
    assert [(s["shots"], s["target"]) for s in submissions] == [(100, "qpu.aria-1")] * 6
    assert {g["gate"] for s in submissions for g in s["input"]["circuit"]} <= {"gpi", "gpi2", "ms"}
    assert sorted(s["name"] for s in submissions[3:]) == ["r1_0", "r1_1", "r1_2"]
    # the service simulated the native circuits: the histogram is the source circuit's, as frequencies
    # of the 100 shots on a QPU target
    want = simulate(circuit(0.2))
    got = results[2]["measurements"]
    assert set(got) <= set(want)
    assert {k: float(got.get(k, 0)) for k in want} == pytest.approx(want, abs=0.01 + 1e-9)
    assert results[2]["execution_time_ms"] == 42
    assert list(results[0]) == ["job_id", "status", "measurements", "execution_time_ms"]
    m = manager.metrics
    assert (m.total_circuits, m.total_batches, m.gates_compiled, m.api_calls_made) == (6, 2, 24, 6)
    assert m.gates_compiled == manager.native_compiler.get_stats()["total_gates_compiled"]
    assert m.total_time_ms >= m.submission_time_ms + m.execution_time_ms > 0
    assert m.compilation_time_ms == 0.0
    assert (m.cache_hits, m.cache_misses, m.api_calls_saved) == (0, 0, 0)
    info = logs("INFO")
    assert "Executing batch of 3 circuits (v3.4 mode)" in info
    assert any(line.startswith("Batch complete: 3 circuits in ") and line.endswith(" circuits/sec)") for line in info)


# ---------------------------------------------------------------- what the service reads

TURN = 2 * np.pi


def in_turns_unitary(program):
    """The posted native gates read as the service reads them: IonQ's GPI, GPI2 and MS with phases in
    turns and the MS angle 0.25 fully entangling; qubit 0 the most significant bit."""
    def gpi(p):
        return np.array([[0, np.exp(-1j * TURN * p)], [np.exp(1j * TURN * p), 0]])

    def gpi2(p):
        return np.array([[1, -1j * np.exp(-1j * TURN * p)], [-1j * np.exp(1j * TURN * p), 1]]) / np.sqrt(2)

    def ms(phases, angle=0.25):
        a, b = TURN * (phases[0] + phases[1]), TURN * (phases[0] - phases[1])
        c, s = np.cos(np.pi * angle), np.sin(np.pi * angle)
        return np.array([[c, 0, 0, -1j * s * np.exp(-1j * a)], [0, c, -1j * s * np.exp(-1j * b), 0],
                         [0, -1j * s * np.exp(1j * b), c, 0], [-1j * s * np.exp(1j * a), 0, 0, c]])

    n = program["qubits"]
    u = np.eye(2 ** n, dtype=complex)
    for g in program["circuit"]:
        if g["gate"] == "ms":
            u = full_operator(ms(g["phases"], g.get("angle", 0.25)), g["targets"], n) @ u
        else:
            u = full_operator((gpi if g["gate"] == "gpi" else gpi2)(g["phase"]), [g["target"]], n) @ u
    return u


def source_unitary(source):
    """The IonQ JSON source circuit's unitary, rotations and native phases in radians."""
    n = source["qubits"]
    u = np.eye(2 ** n, dtype=complex)
    for g in source["circuit"]:
        name = g["gate"]
        target = g["target"] if "target" in g else g["targets"][0]
        if "controls" in g:  # X or Z where every control is 1
            k = len(g["controls"])
            m = np.eye(2 ** (k + 1), dtype=complex)
            m[-2:, -2:] = X if name in ("x", "cnot") else Z
            qubits = [*g["controls"], target]
        elif name in ("cnot", "cz"):
            m, qubits = (CNOT if name == "cnot" else CZ), [g["control"], g["target"]]
        elif name == "swap":
            m, qubits = SWAP, g["targets"]
        elif name in ("rx", "ry", "rz"):
            m, qubits = rotation({"rx": X, "ry": Y, "rz": Z}[name], g["rotation"]), [target]
        elif name in ("gpi", "gpi2", "ms"):  # turns are radians over 2 pi, the MS angle over pi
            m = in_turns_unitary({"qubits": 2 if name == "ms" else 1, "circuit": [
                {**g, "target": 0, "targets": [0, 1], "phase": g.get("phase", 0) / TURN,
                 "phases": [p / TURN for p in g.get("phases", [0, 0])], "angle": g.get("angle", 0) / np.pi}]})
            qubits = g["targets"] if name == "ms" else [target]
        else:
            m, qubits = FIXED[name.upper()], [target]
        u = full_operator(m, qubits, n) @ u
    return u


def overlap(u, v):
    return abs(np.trace(u.conj().T @ v)) / len(u)


CNOT_SOURCE = {"qubits": 2, "circuit": [{"gate": "cnot", "control": 0, "target": 1}]}


PI = np.pi


@pytest.mark.parametrize("source, posted_gates", [
    (CNOT_SOURCE, None),
    (circuit(0.5), None),
    ({"qubits": 3, "circuit": [{"gate": "x", "target": 2}, {"gate": "rx", "target": 0, "rotation": -2.1},
                               {"gate": "cz", "control": 2, "target": 0}, {"gate": "swap", "targets": [1, 2]},
                               {"gate": "y", "target": 1}, {"gate": "z", "target": 0}]}, None),
    # as qiskit-ionq writes CX, CCX and CZ, and IonQ's own Toffoli
    ({"qubits": 3, "circuit": [{"gate": "h", "targets": [0]}, {"gate": "x", "controls": [0], "targets": [1]},
                               {"gate": "x", "controls": [1, 0], "targets": [2]},
                               {"gate": "z", "controls": [2], "targets": [0]},
                               {"gate": "cnot", "controls": [0, 2], "target": 1}]}, None),
    # whole turns of a huge angle go before the phase is formed
    ({"qubits": 1, "circuit": [{"gate": "rz", "target": 0, "rotation": 1e17},
                               {"gate": "rx", "target": 0, "rotation": 1e13 + 0.3}]}, None),
    # the source's own native gates are in radians too
    ({"qubits": 2, "circuit": [{"gate": "gpi2", "target": 0, "phase": PI / 2},
                               {"gate": "ms", "targets": [0, 1], "phases": [PI, -PI / 2], "angle": PI / 4}]},
     [{"gate": "gpi2", "target": 0, "phase": 0.25}, {"gate": "ms", "targets": [0, 1], "phases": [0.5, -0.25],
                                                     "angle": 0.25}]),
], ids=["cnot", "h-ry-cnot-rz", "x-rx-cz-swap-y-z", "controls", "huge-angles", "native-source"])
def test_compiled_circuits_are_posted_in_turns_in_the_native_gate_set(loopback, source, posted_gates):
    loopback.api_key = "k"
    asyncio.run(run_batch(CircuitBatchManagerV34("k"), [source]))
    [posted] = [s["input"] for s in loopback.submissions()]
    assert posted["gateset"] == "native" and posted["qubits"] == source["qubits"]
    assert overlap(in_turns_unitary(posted), source_unitary(source)) == pytest.approx(1.0, abs=1e-12)
    phases = [p for g in posted["circuit"] for p in ([g["phase"]] if "phase" in g else g["phases"])]
    assert all(abs(p) <= 0.5 for p in phases)
    if posted_gates is not None:
        assert posted["circuit"] == posted_gates


@pytest.mark.parametrize("gates, message", [
    ([{"gate": "y", "controls": [0], "targets": [1]}], r"Gate 0 \(y\) has 'controls' \[0\]: only x and cnot"),
    # without a rule, and alone: the circuit would go as written
    ([{"gate": "t", "controls": [0], "target": 1}], r"Gate 0 \(t\) has 'controls': a gate without a native rule"),
    ([{"gate": "h", "target": 0}, {"gate": "s", "control": 0, "target": 1}], r"Gate 1 \(s\) has 'control': "),
    ([{"gate": "ms", "targets": [0, 1, 2], "phases": [0.0, 0.0], "angle": PI / 4}],
     r"Gate 0 \(ms\) has 'targets' \[0, 1, 2\]: an MS gate acts on exactly two distinct qubits"),
], ids=["cy", "controlled-t", "controlled-s", "ms-on-three"])
def test_a_gate_the_compiler_cannot_read_stops_the_batch_before_anything_is_posted(loopback, gates, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        asyncio.run(run_batch(CircuitBatchManagerV34("k"), [circuit(), {"qubits": 3, "circuit": gates}]))
    assert loopback.submissions() == []


def test_results_are_read_where_the_record_names_them(loopback):
    loopback.api_key = "k"
    loopback.plan(results_form="address")
    loopback.plan(results_form="inline")
    loopback.plan(results_form="address", include_data=False)  # a record that names no results
    x_on_0 = {"qubits": 3, "circuit": [{"gate": "x", "target": 0}]}
    manager = CircuitBatchManagerV34("k", connection_pool_size=1)
    results = asyncio.run(run_batch(manager, [x_on_0] * 3))
    # keyed by the outcome's decimal number, qubit 0 its lowest bit: engine index int(key)
    assert [r["measurements"] for r in results] == [pytest.approx({"1": 1.0})] * 2 + [{}]
    assert [r["status"] for r in results] == ["completed"] * 3
    assert sum(r.path.endswith("/results/probabilities") for r in loopback.requests) == 1


def test_a_cnot_is_posted_as_the_hardware_backend_posts_it(loopback, cirq_ionq_host):  # noqa: F811
    loopback.api_key = "test-key"
    asyncio.run(run_batch(CircuitBatchManagerV34("test-key"), [CNOT_SOURCE]))
    IonQHardwareBackend("test-key", "simulator").execute(UnifiedCircuit(2).add_gate(GateType.CNOT, [0, 1]), shots=10)
    pipeline, backend = [s["input"] for s in loopback.submissions()]
    assert pipeline == {"gateset": "native", "qubits": 2, "circuit": [
        {"gate": "gpi2", "target": 0, "phase": 0.25}, {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0],
                                                       "angle": 0.25},
        {"gate": "gpi2", "target": 0, "phase": 0.5}, {"gate": "gpi2", "target": 1, "phase": 0.5},
        {"gate": "gpi2", "target": 0, "phase": -0.25}]}
    assert pipeline["circuit"] == backend["circuit"] and backend["gateset"] == "native"
    assert overlap(in_turns_unitary(pipeline), CNOT) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("source, position, name", [
    ({"qubits": 1, "circuit": [{"gate": "h", "target": 0}, {"gate": "t", "target": 0}]}, 2, "t"),
    ({"qubits": 1, "circuit": [{"gate": "s", "target": 0}, {"gate": "x", "target": 0}]}, 0, "s"),
])
def test_a_gate_without_a_native_form_among_native_ones_is_refused_before_submission(loopback, source, position,
                                                                                    name):
    with pytest.raises(ValueError, match=rf"^Circuit 1 gate {position} \('{name}'\) has no native form: a job in "
                                         r"the native gate set takes only gpi, gpi2 and ms$"):
        asyncio.run(run_batch(CircuitBatchManagerV34("k"), [circuit(), source]))
    assert loopback.submissions() == []
    # a circuit with no native gate at all goes as it came, for the service to compile
    only_qis = {"qubits": 1, "circuit": [{"gate": "t", "target": 0}]}
    [result] = asyncio.run(run_batch(CircuitBatchManagerV34("test-key"), [only_qis]))
    assert result["status"] == "completed" and loopback.submissions()[-1]["input"] == only_qis


def test_failed_and_incomplete_jobs_come_back_in_order(loopback):
    loopback.api_key = "k"
    loopback.plan()
    loopback.plan(include_data=False, execution_time=None)
    loopback.plan(statuses=["failed"], failure={"error": "device fault"})
    loopback.plan()
    # one connection: the service takes the submissions, and so hands out its plans, in circuit order
    manager = CircuitBatchManagerV34("k", use_native_gates=False, connection_pool_size=1)
    results = asyncio.run(run_batch(manager, [circuit()] * 4))
    assert [r["status"] for r in results] == ["completed", "completed", "failed", "completed"]
    assert (results[1]["measurements"], results[1]["execution_time_ms"]) == ({}, 0.0)
    assert results[2] == {"job_id": results[2]["job_id"], "status": "failed", "error": "device fault",
                          "measurements": {}}
    assert [r["job_id"] for r in results] == [s for s in loopback.jobs]


def test_compile_switches(loopback):
    loopback.api_key = "k"
    source = [circuit()]
    plain = CircuitBatchManagerV34("k", use_native_gates=False)
    asyncio.run(run_batch(plain, source, compile_to_native=True))
    assert loopback.submissions()[-1]["input"] == circuit()
    assert plain.metrics.gates_compiled == 0
    native = CircuitBatchManagerV34("k")
    asyncio.run(run_batch(native, source, compile_to_native=False))
    assert loopback.submissions()[-1]["input"] == circuit()
    assert native.metrics.gates_compiled == 0
    assert native._compile_circuits_to_native([]) == []
    assert plain._compile_circuits_to_native(source) is source


def test_empty_batch_returns_at_once(loopback, logs):
    manager = CircuitBatchManagerV34("k")
    assert asyncio.run(manager.execute_batch([])) == []
    assert loopback.requests == []
    assert logs() == []
    assert manager.metrics == PerformanceMetrics()


def test_without_batch_interface_the_placeholders_fail(loopback, logs):
    manager = CircuitBatchManagerV34("k", use_batch_api=False)
    with pytest.raises(NotImplementedError, match=r"^Sequential submission not implemented in v3\.4\. "
                                                  r"Please enable use_batch_api=True$"):
        asyncio.run(manager.execute_batch([circuit(), circuit()]))
    assert logs() == ["Executing batch of 2 circuits (v3.4 mode)", "Using sequential submission (batch API disabled)"]
    assert (manager.metrics.total_batches, manager.metrics.gates_compiled) == (0, 8)
    with pytest.raises(NotImplementedError, match="Sequential polling not implemented in v3.4"):
        asyncio.run(manager._poll_sequential(["a"]))
    assert loopback.requests == []


@pytest.mark.parametrize("circuits, kwargs, name", [
    ((circuit(),), {}, "circuits"), ([circuit()], {"compile_to_native": 1}, "compile_to_native"),
    ([circuit()], {"shots": "9"}, "shots"), ([circuit()], {"name_prefix": None}, "name_prefix")])
def test_execute_batch_refuses_wrong_kinds_at_the_call(loopback, logs, circuits, kwargs, name):
    manager = CircuitBatchManagerV34("k")
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        manager.execute_batch(circuits, **kwargs)
    assert logs() == []
    assert loopback.requests == []


def test_submission_error_passes_unchanged_and_leaves_metrics(loopback, monkeypatch, logs):
    loopback.api_key = "another-key"  # the service refuses the manager's key
    real_sleep = asyncio.sleep

    async def no_wait(delay, result=None):
        await real_sleep(0)
        return result

    monkeypatch.setattr(asyncio, "sleep", no_wait)
    manager = CircuitBatchManagerV34("wrong-key", use_native_gates=False)
    with pytest.raises(aiohttp.ClientResponseError) as raised:
        asyncio.run(run_batch(manager, [circuit()]))
    assert raised.value.status == 401
    assert "wrong-key" not in str(raised.value)
    assert manager.metrics == PerformanceMetrics()
    assert not any("Batch complete" in line for line in logs())
    assert "wrong-key" not in repr(raised.value) and "wrong-key" not in repr(raised.value.__context__)


# ---------------------------------------------------------------- adaptive size

def adapt(manager, *times):
    for t in times:
        manager._adjust_batch_size(t, 1)


def test_adaptive_sequence_and_bounds(loopback, logs):
    m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
    adapt(m, 6000.0)
    assert (m.current_batch_size, logs()) == (45, ["Adaptive: Decreasing batch size 50 \u2192 45"])
    adapt(m, 1000.0)
    assert (m.current_batch_size, len(logs())) == (45, 1)
    adapt(m, 1000.0)
    assert (m.current_batch_size, logs()[-1]) == (50, "Adaptive: Increasing batch size 45 \u2192 50")
    adapt(m, 500.0, 500.0, 500.0)
    assert (m.current_batch_size, len(logs())) == (50, 2)
    assert m.batch_history == [1000.0, 1000.0, 500.0, 500.0, 500.0]
    assert m.get_recommended_batch_size() == 50


@pytest.mark.parametrize("history, size, expected", [
    ([4000 * 0.7], 30, 30), ([4000 * 1.3], 30, 30),  # exactly at either bound: no change
    ([9000.0], 12, 10), ([9000.0], 10, 10)])
def test_adaptive_edges(loopback, history, size, expected):
    m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True)
    m.current_batch_size = size
    adapt(m, *history)
    assert m.current_batch_size == expected


def test_small_ceiling_keeps_the_size_inside_it(loopback, logs):
    m = CircuitBatchManagerV34("k", adaptive_batch_sizing=True, max_batch_size=6)
    adapt(m, 9000.0, 9000.0, 100.0, 100.0, 100.0, 100.0, 100.0, 9000.0)
    assert (m.current_batch_size, logs()) == (6, [])
    m.current_batch_size = 3
    adapt(m, 100.0)
    assert (m.current_batch_size, logs()) == (6, ["Adaptive: Increasing batch size 3 \u2192 6"])


def test_batch_feeds_adaptation_only_when_on(loopback):
    loopback.api_key = "k"
    off = CircuitBatchManagerV34("k", use_native_gates=False)
    on = CircuitBatchManagerV34("k", use_native_gates=False, adaptive_batch_sizing=True)
    for manager in (off, on):
        asyncio.run(run_batch(manager, [circuit()] * 2))
    assert off.batch_history == []
    assert (len(on.batch_history), on.current_batch_size) == (1, 50)


# ---------------------------------------------------------------- statistics and reports

def test_fresh_report_has_26_lines(loopback, logs):
    manager = CircuitBatchManagerV34("k")
    stats = manager.get_performance_stats()
    assert list(stats) == ["total_circuits", "total_batches", "total_time_s", "avg_batch_time_ms",
                           "throughput_circuits_per_sec", "features_enabled", "nimbrow", "native_compiler",
                           "batch_client"]
    assert stats["features_enabled"] == {"batch_api": True, "native_gates": True, "smart_caching": True,
                                         "adaptive_batch_sizing": False}
    manager.log_performance_report()
    assert logs() == [
        RULE, "CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT", RULE, "Execution Summary:", "  Total Circuits: 0",
        "  Total Batches: 0", "  Total Time: 0.0s", "  Avg Batch Time: 0ms", "  Avg Throughput: 0.00 circuits/sec",
        "Features Enabled:", "  Batch Api: True", "  Native Gates: True", "  Smart Caching: True",
        "  Adaptive Batch Sizing: False", "Circuit Cache:", "  Template Hit Rate: 0.0%", "  Bound Hit Rate: 0.0%",
        "  Time Saved: 0ms", "Native Gate Compiler:", "  Gates Compiled: 0", "  Gate Reduction: 0.0%",
        "Batch Client:", "  API Calls: 0", "  Circuits Submitted: 0", "  Avg Circuits/Call: 0.0", RULE]


def test_report_without_components_and_after_a_batch(loopback, logs):
    bare = CircuitBatchManagerV34("k", use_batch_api=False, use_native_gates=False, use_smart_caching=False)
    bare.use_batch_api = True  # the switch shows; no section appears
    bare.metrics = PerformanceMetrics(total_circuits=10, total_batches=1, total_time_ms=500.0)
    bare.print_performance_report()
    bare.print_performance_report()
    lines = logs()
    assert len(lines) == 32
    assert lines[0] == lines[16] == "print_performance_report() is deprecated, use log_performance_report() instead"
    assert lines[5:10] == ["  Total Circuits: 10", "  Total Batches: 1", "  Total Time: 0.5s", "  Avg Batch Time: 500ms",
                           "  Avg Throughput: 20.00 circuits/sec"]
    assert lines[11:16] == ["  Batch Api: True", "  Native Gates: False", "  Smart Caching: False",
                            "  Adaptive Batch Sizing: False", RULE]


def test_report_reads_component_figures(loopback, logs):
    manager = CircuitBatchManagerV34("k")
    manager.nimbrow.template_hits = manager.nimbrow.template_misses = 1
    manager.batch_client.total_api_calls = manager.batch_client.total_circuits_submitted = 20
    manager.log_performance_report()
    lines = logs()
    assert "  Template Hit Rate: 50.0%" in lines
    assert lines[-5:-1] == ["Batch Client:", "  API Calls: 20", "  Circuits Submitted: 20", "  Avg Circuits/Call: 1.0"]


# ---------------------------------------------------------------- demonstration

def test_demonstration_as_main_program_with_placeholder_key(loopback, monkeypatch, caplog):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    loopback.api_key = "demo_pwd"
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert gallivorn.__korvid_main__([]) is None
    assert loopback.created == [{"api_key": "demo_pwd", "max_connections": 5}]
    assert {r.headers["Authorization"] for r in loopback.requests} == {"Bearer demo_pwd"}
    assert [s["target"] for s in loopback.submissions()] == ["simulator"] * 20
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    done = next(i for i, line in enumerate(lines) if line.startswith("Completed "))
    assert lines[done].startswith("Completed 20 circuits in ")
    assert lines[done + 1] == "Expected v3.3.1 time: ~35s"
    assert re.fullmatch(r"Speedup: \d+\.\dx", lines[done + 3])
    assert len(lines[done + 4:]) == 26
    assert "  Gates Compiled: 80" in lines
    assert all("demo_pwd" not in line for line in lines)


def test_demonstration_reads_the_key_and_reports_an_instant_batch(loopback, monkeypatch, caplog):
    monkeypatch.setenv("IONQ_API_KEY", "from-env")
    loopback.api_key = "from-env"
    monkeypatch.setattr(time, "time", lambda: 1000.0)  # the batch takes no time at all
    caplog.set_level(logging.INFO, logger=LOGGER)
    asyncio.run(gallivorn.example_v3_4_execution())
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "Speedup: infx" in lines
    assert "v3.4 time: 0.0s" in lines
    assert loopback.created[0]["api_key"] == "from-env"


def test_import_logs_nothing():
    code = ("import logging, sys; logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)\n"
            "import korvid.ml.gallivorn\n")
    assert "korvid" not in run_fresh(code).stdout
