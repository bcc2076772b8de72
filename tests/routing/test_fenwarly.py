import logging
import types

import pytest

from korvid.backends.brisgane import BackendCapabilities, BackendType, ExecutionResult, GateType
from korvid.core import GateType as G
from korvid.core import UnifiedCircuit
from korvid.routing import fenwarly
from korvid.routing.fenwarly import (
    BackendScore,
    CircuitComplexity,
    PerformanceTracker,
    RoutingStrategy,
    SmartBackendRouter,
    create_fenwarly,
)
from support.helpers import outcome

LOGGER = "korvid.routing.fenwarly"


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def circuit(n_qubits=2, n_gates=0):
    c = UnifiedCircuit(n_qubits)
    for i in range(n_gates):
        c.add_gate(G.H, [i % n_qubits])
    return c


class Fake:
    """A routed backend: capabilities read at registration, execute called on fallback."""

    def __init__(self, max_qubits=20, kind=BackendType.SIMULATOR, fail=None, **extra):
        self.caps = BackendCapabilities(max_qubits, [GateType.HADAMARD], kind)
        for k, v in extra.items():
            setattr(self.caps, k, v)
        self.fail = fail
        self.calls = []
        self.capability_calls = 0

    def get_capabilities(self):
        self.capability_calls += 1
        return self.caps

    def execute(self, circuit, shots=1000):
        self.calls.append(shots)
        if self.fail:
            raise self.fail
        return ExecutionResult({"0": shots}, {"0": 1.0}, shots, {"backend": self})


# ---------------------------------------------------------------- records


def test_routing_strategy_is_plain():
    assert [s.value for s in RoutingStrategy] == ["speed", "cost", "precision", "balanced", "adaptive"]
    assert RoutingStrategy.SPEED != "speed" and str(RoutingStrategy.SPEED) == "RoutingStrategy.SPEED"


def test_backend_score_text_and_equality():
    assert repr(BackendScore("qsim", 0.8126, 0.9, 1.0, 0.5, 1.0, 1.0)) == "BackendScore(qsim, total=0.813, speed=0.90, cost=1.00)"
    assert repr(BackendScore("a", 0.8125, 0.125, 0.0, 0, 0, 0)).startswith("BackendScore(a, total=0.812, speed=0.12")
    a, b = BackendScore("a", 1, 1, 1, 1, 1, 1), BackendScore("a", 1, 1, 1, 1, 1, 1)
    assert a == b and a.metadata is not b.metadata
    with pytest.raises(TypeError):
        repr(BackendScore("a", None, 1, 1, 1, 1, 1))


@pytest.mark.parametrize("n_qubits, n_gates, runtime", [
    (3, 0, 0.001), (4, 10, 0.009000000000000001), (20, 100, 0.895427190999916)])
def test_estimated_runtime(n_qubits, n_gates, runtime):
    cx = CircuitComplexity.analyze(circuit(n_qubits, n_gates))
    assert cx.estimated_runtime == runtime
    assert (cx.n_qubits, cx.n_gates) == (n_qubits, n_gates)


def test_analyze_counts_two_qubit_gates_parameters_and_layered_depth():
    c = UnifiedCircuit(4)
    c.add_gate(G.CNOT, [0, 1])
    c.add_gate(G.X, [2], controls=[3])
    c.add_gate(G.CCX, [0, 1, 2])
    c.add_gate(G.X, [3], controls=[])
    c.add_gate(G.RX, [0], parameters={"theta": "a"})
    c.add_gate(G.RY, [1], parameters={"theta": "b"})
    cx = CircuitComplexity.analyze(c)
    assert (cx.n_gates, cx.n_two_qubit_gates, cx.n_parameters, cx.depth) == (6, 2, 2, c.depth)
    assert CircuitComplexity.analyze(circuit(3)) == CircuitComplexity(3, 0, 0, 0, 0, 0.001)


def stand_in(n_qubits, gates, **attrs):
    return types.SimpleNamespace(n_qubits=n_qubits, gates=gates, parameters={}, **attrs)


def test_analyze_stand_in_circuits():
    gate = types.SimpleNamespace(targets=[0], controls=None)
    assert CircuitComplexity.analyze(stand_in(2, [gate] * 5)).depth == 2
    with pytest.raises(ZeroDivisionError):
        CircuitComplexity.analyze(stand_in(0, []))
    with pytest.raises(AttributeError):
        CircuitComplexity.analyze(types.SimpleNamespace(n_qubits=1, parameters={}))
    with pytest.raises(AttributeError):
        CircuitComplexity.analyze(stand_in(1, [types.SimpleNamespace(targets=[0])], depth=1))


def test_tracker_defaults_do_not_create_history():
    t = PerformanceTracker()
    assert (t.get_avg_execution_time("x"), t.get_success_rate("x"), t.get_avg_cost("x")) == (1.0, 1.0, 0.0)
    assert "x" not in t.execution_times and "x" not in t.success_rates and "x" not in t.costs


def test_tracker_averages_over_bounded_history():
    t = PerformanceTracker()
    t.record_execution("b", 100.0, True, 50.0)
    for _ in range(100):
        t.record_execution("b", 1, False, cost=2)
    assert (t.get_avg_execution_time("b"), t.get_success_rate("b"), t.get_avg_cost("b")) == (1.0, 0.0, 2.0)
    t2 = PerformanceTracker(2.9)
    assert t2.history_size == 2
    t2.history_size = 10  # the queues keep the bound they were made with
    for ok in (True, False, True, True):
        t2.record_execution("q", 0.5, ok)
    assert len(t2.success_rates["q"]) == 2
    t3 = PerformanceTracker()
    for ok in (True, False, True):
        t3.record_execution("s", 0.1, ok)
    assert t3.get_success_rate("s") == pytest.approx(2 / 3)


def test_tracker_bounds_and_argument_checks():
    zero = PerformanceTracker(0)
    zero.record_execution("z", 5.0, False, 3.0)
    assert (zero.get_avg_execution_time("z"), zero.get_success_rate("z"), zero.get_avg_cost("z")) == (1.0, 1.0, 0.0)
    negative = PerformanceTracker(-1)
    with pytest.raises(ValueError):
        negative.record_execution("n", 1.0, True)
    assert "n" not in negative.execution_times and negative.get_success_rate("n") == 1.0
    with pytest.raises(TypeError):
        PerformanceTracker("big")
    t = PerformanceTracker()
    with pytest.raises(TypeError, match="Argument 'backend_name'"):
        t.record_execution(None, 1.0, True)
    with pytest.raises(TypeError, match="Argument 'execution_time'"):
        t.record_execution("a", "slow", True)
    assert dict(t.execution_times) == {}


# ---------------------------------------------------------------- construction and registration


@pytest.mark.parametrize("weights, stored", [
    ((0.4, 0.3, 0.3), (0.4, 0.3, 0.3)), ((2, 1, 1), (0.5, 0.25, 0.25)), ((0, 0, 0), (0.0, 0.0, 0.0)),
    ((-1, 0, 0), (-1.0, 0.0, 0.0))])
def test_weights_are_normalised(weights, stored):
    r = SmartBackendRouter(RoutingStrategy.BALANCED, *weights)
    assert (r.performance_weight, r.cost_weight, r.precision_weight) == pytest.approx(stored)
    assert all(type(w) is float for w in (r.performance_weight, r.cost_weight, r.precision_weight))


def test_constructor_defaults_and_checks(logs):
    r = SmartBackendRouter()
    assert r.strategy is RoutingStrategy.BALANCED and r.backends == {} and isinstance(r.ruskenpel, PerformanceTracker)
    assert logs("INFO") == ["SmartBackendRouter initialized with strategy=RoutingStrategy.BALANCED"]
    with pytest.raises(TypeError, match="Argument 'cost_weight'"):
        SmartBackendRouter(cost_weight="high")


def test_module_exposes_its_imports():
    assert fenwarly.UnifiedCircuit is UnifiedCircuit
    assert fenwarly.BackendCapabilities is BackendCapabilities


@pytest.mark.parametrize("cost, text", [(0, "0.0"), (1.5, "1.5"), (0.001, "0.001"), (0.00001, "1e-05")])
def test_registration_log_line(logs, cost, text):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(), cost)
    assert logs("INFO")[-1] == f"Registered backend: b (cost={text}/1k shots)"
    assert type(r.cost_per_shot["b"]) is float


def test_capabilities_are_read_once_at_registration():
    r, fake = SmartBackendRouter(), Fake()
    r.register_backend("b", fake)
    r.select_backend(circuit())
    r.execute_with_fallback(circuit())
    assert fake.capability_calls == 1 and r.capabilities["b"] is fake.caps


class BrokenCaps(Fake):
    def get_capabilities(self):
        raise ConnectionError("device unreachable")


@pytest.mark.parametrize("bad", [BrokenCaps(), object()])
def test_failed_registration_leaves_nothing_behind(bad):
    r = SmartBackendRouter()
    r.register_backend("good", Fake())
    with pytest.raises((ConnectionError, AttributeError)):
        r.register_backend("bad", bad)
    assert list(r.backends) == list(r.capabilities) == list(r.cost_per_shot) == ["good"]
    backend, _ = r.select_backend(circuit())
    assert backend is r.backends["good"]
    # a failed re-registration keeps the working one
    with pytest.raises((ConnectionError, AttributeError)):
        r.register_backend("good", bad)
    assert isinstance(r.backends["good"], Fake)
    r.unregister_backend("bad")


def test_unregister(logs):
    r = SmartBackendRouter()
    logs.clear()
    r.unregister_backend("never")
    assert logs() == []
    r.register_backend("b", Fake())
    r.execute_with_fallback(circuit())
    r.unregister_backend("b")
    assert r.backends == r.capabilities == r.cost_per_shot == {}
    assert logs("INFO")[-1] == "Unregistered backend: b"
    assert len(r.ruskenpel.execution_times["b"]) == 1  # history outlives the registration
    # a name known only to the backend table still goes away cleanly
    r.backends["partial"] = Fake()
    r.unregister_backend("partial")
    assert "partial" not in r.backends


# ---------------------------------------------------------------- partial scores


@pytest.mark.parametrize("n_qubits, score", [(5, 0.8), (6, 1.0), (20, 1.0), (21, 0.0)])
def test_capability_score(n_qubits, score):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(max_qubits=20))
    cx = CircuitComplexity(n_qubits, 0, 0, 0, 0, 0.001)
    assert r._calculate_capability_score("b", cx) == score


def test_insufficient_capability_gives_all_zero_score():
    r = SmartBackendRouter()
    small = Fake(max_qubits=2)
    r.register_backend("small", small)
    s = r.score_backend("small", circuit(3))
    assert (s.total_score, s.speed_score, s.cost_score, s.precision_score, s.capability_score,
            s.availability_score) == (0.0,) * 6
    assert s.metadata == {"reason": "insufficient_capability"}
    r.register_backend("big", Fake())
    r.execute_with_fallback(circuit(3))
    assert small.calls == []


@pytest.mark.parametrize("history, estimate, score", [
    (None, 0.001, 0.7), ([0.05], 0.001, 1.0), ([0.05], 0.2, 0.9), ([0.5], 0.001, 0.9),
    ([2.0, 4.0], 0.001, 0.7), ([5.0], 0.0, 0.5), ([10.0], 0.0, 0.3), ([0.01], 12.0, 0.3)])
def test_speed_score(history, estimate, score):
    r = SmartBackendRouter()
    for t in history or []:
        r.ruskenpel.record_execution("b", t, True)
    assert r._calculate_speed_score("b", CircuitComplexity(1, 1, 1, 0, 0, estimate)) == score


@pytest.mark.parametrize("rate, shots, score", [
    (0.0, 1000, 1.0), (1.0, 0, 1.0), (0.005, 1000, 0.9), (-1.0, 1000, 0.9), (0.01, 1000, 0.7),
    (0.5, 100, 0.7), (0.5, 1000, 0.5), (0.01, 100000, 0.3)])
def test_cost_score(rate, shots, score):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(), rate)
    assert r._calculate_cost_score("b", shots) == score
    assert r._calculate_cost_score("unknown") == 1.0


def python_cost_score(rate, shots):
    """The cost score of Python's arithmetic: rate * (shots / 1000), then the thresholds."""
    estimate = rate * (shots / 1000)
    return 1.0 if estimate == 0 else 0.9 if estimate < 0.01 else 0.7 if estimate < 0.1 else 0.5 if estimate < 1 else 0.3


@pytest.mark.parametrize("rate, shots", [
    (1e-19, 2**64), (0.0, 10**300), (1e-300, 10**300), (2.0, -2**63 - 1), (1e-13, 2**63 + 2**11), (0.0, 10**400)],
    ids=["2**64", "10**300-free", "10**300", "below-int64", "past-float-precision", "past-float-range"])
def test_cost_score_for_shot_counts_of_any_size(rate, shots):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(), rate)
    assert outcome(lambda: r._calculate_cost_score("b", shots)) == outcome(lambda: python_cost_score(rate, shots))


@pytest.mark.parametrize("shots", [2**64, 10**310], ids=["2**64", "10**310"])
def test_fallback_costs_for_shot_counts_of_any_size(shots):
    r = SmartBackendRouter()
    good = Fake()
    r.register_backend("good", good, 0.5)
    try:
        cost = 0.5 * shots / 1000
    except OverflowError as error:  # a failed attempt: the cost is worked out inside it
        with pytest.raises(RuntimeError, match=f"^All backends failed. Last error: {error}$"):
            r.execute_with_fallback(circuit(), shots=shots)
        assert list(r.ruskenpel.success_rates["good"]) == [0.0]
    else:
        r.execute_with_fallback(circuit(), shots=shots)
        assert list(r.ruskenpel.costs["good"]) == [cost]
    assert good.calls == [shots]


@pytest.mark.parametrize("kind, extra, score", [
    (BackendType.SIMULATOR, {"supports_state_vector": True}, 0.95),
    (BackendType.NOISY_SIMULATOR, {"supports_state_vector": True}, 0.95),
    (BackendType.SIMULATOR, {"supports_state_vector": False}, 0.85),
    (BackendType.NOISY_SIMULATOR, {}, 0.85),
    (BackendType.QPU, {"supports_state_vector": True}, 0.6),
    (BackendType.MOCK, {}, 0.7)])
def test_precision_score(kind, extra, score):
    r = SmartBackendRouter()
    r.register_backend("b", Fake(kind=kind, **extra))
    assert r._calculate_precision_score("b") == score


def test_unregistered_name_fails_scoring_with_key_error():
    r = SmartBackendRouter()
    with pytest.raises(KeyError):
        r.score_backend("ghost", circuit())
    with pytest.raises(KeyError):
        r._calculate_precision_score("ghost")
    assert r._calculate_availability_score("ghost") == 1.0


# ---------------------------------------------------------------- totals by strategy


def scored(strategy, n_qubits=2):
    r = SmartBackendRouter(strategy)
    r.register_backend("b", Fake(max_qubits=30, kind=BackendType.QPU), 0.005)
    for ok in (True, True, True, False):
        r.ruskenpel.record_execution("b", 0.05, ok)
    return r.score_backend("b", circuit(n_qubits))


# speed 1.0, cost 0.9, precision 0.6, availability 0.75
@pytest.mark.parametrize("strategy, n_qubits, total", [
    (RoutingStrategy.SPEED, 2, 0.7 * 1.0 + 0.3 * 0.75),
    (RoutingStrategy.COST, 2, 0.7 * 0.9 + 0.3 * 0.75),
    (RoutingStrategy.PRECISION, 2, 0.7 * 0.6 + 0.3 * 0.75),
    (RoutingStrategy.BALANCED, 2, (0.4 * 1.0 + 0.3 * 0.9 + 0.3 * 0.6) * 0.75),
    (RoutingStrategy.ADAPTIVE, 20, (0.33 * 1.0 + 0.33 * 0.9 + 0.34 * 0.6) * 0.75),
])
def test_total_by_strategy(strategy, n_qubits, total):
    s = scored(strategy, n_qubits)
    assert s.total_score == pytest.approx(total)
    assert (s.speed_score, s.cost_score, s.precision_score, s.availability_score) == (1.0, 0.9, 0.6, 0.75)
    assert s.metadata["strategy"] == strategy.value and isinstance(s.metadata["complexity"], CircuitComplexity)


def test_adaptive_large_circuit_and_unknown_strategy():
    r = SmartBackendRouter(RoutingStrategy.ADAPTIVE)
    r.register_backend("b", Fake(max_qubits=30))
    big = r.score_backend("b", circuit(21, 21))
    speed = big.speed_score
    assert big.total_score == pytest.approx(0.6 * speed + 0.4 * 1.0)
    odd = SmartBackendRouter("fastest")
    odd.register_backend("b", Fake(max_qubits=2))
    with pytest.raises(AttributeError):
        odd.score_backend("b", circuit(2))
    assert odd.score_backend("b", circuit(3)).total_score == 0.0


def test_overridden_partial_score_changes_ranking():
    class PreferQpu(SmartBackendRouter):
        def _calculate_precision_score(self, backend_name):
            return 1.0 if backend_name == "qpu" else 0.0

    r = PreferQpu(RoutingStrategy.PRECISION)
    r.register_backend("sim", Fake())
    r.register_backend("qpu", Fake(kind=BackendType.QPU))
    assert r.select_backend(circuit())[1].backend_name == "qpu"


# ---------------------------------------------------------------- selection


def test_selection_ties_keep_registration_order(logs):
    r = SmartBackendRouter()
    first, second = Fake(), Fake()
    r.register_backend("first", first)
    r.register_backend("second", second)
    r.register_backend("first", first)  # keeps its place
    backend, score = r.select_backend(circuit())
    assert backend is first and score.backend_name == "first"
    assert logs("INFO")[-1] == f"Selected backend: first (score={score.total_score:.3f})"
    assert logs("DEBUG")[-1] == f"All scores: [{score!r}, {r.score_backend('second', circuit())!r}]"


def test_debug_line_shows_top_three():
    r = SmartBackendRouter()
    for name in "abcd":
        r.register_backend(name, Fake())
    logger = logging.getLogger(LOGGER)
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        r.select_backend(circuit())
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)
    line = [rec.getMessage() for rec in records if rec.levelno == logging.DEBUG][-1]
    assert line.count("BackendScore(") == 3 and "BackendScore(d," not in line


def test_selection_strategy_applies_to_one_call():
    r = SmartBackendRouter(RoutingStrategy.BALANCED)
    r.register_backend("cheap_slow", Fake(kind=BackendType.QPU))
    r.register_backend("fast_dear", Fake(), 2.0)
    r.ruskenpel.record_execution("fast_dear", 0.01, True)
    assert r.select_backend(circuit(), strategy=RoutingStrategy.SPEED)[1].backend_name == "fast_dear"
    assert r.strategy is RoutingStrategy.BALANCED
    assert r.select_backend(circuit(), strategy=RoutingStrategy.COST)[1].backend_name == "cheap_slow"
    r.register_backend("tiny", Fake(max_qubits=1))
    r.unregister_backend("cheap_slow")
    r.unregister_backend("fast_dear")
    with pytest.raises(ValueError, match="No suitable backend found for circuit"):
        r.select_backend(circuit(2), strategy=RoutingStrategy.SPEED)
    assert r.strategy is RoutingStrategy.BALANCED


def test_empty_router_errors():
    r = SmartBackendRouter()
    with pytest.raises(ValueError, match="^No backends registered$"):
        r.select_backend(circuit())
    with pytest.raises(ValueError, match="^No suitable backends available$"):
        r.execute_with_fallback(circuit())


def test_zero_weights_leave_nothing_suitable():
    r = SmartBackendRouter(RoutingStrategy.BALANCED, 0, 0, 0)
    r.register_backend("b", Fake())
    with pytest.raises(ValueError, match="^No suitable backend found for circuit$"):
        r.select_backend(circuit())
    with pytest.raises(ValueError, match="^No suitable backends available$"):
        r.execute_with_fallback(circuit())


# ---------------------------------------------------------------- execution with fallback


def test_fallback_records_both_attempts(logs):
    r = SmartBackendRouter()
    bad, good = Fake(fail=RuntimeError("device busy")), Fake()
    r.register_backend("bad", bad)
    r.register_backend("good", good, 0.5)
    result = r.execute_with_fallback(circuit(), shots=200)
    assert result.metadata["backend"] is good and bad.calls == [200] and good.calls == [200]
    t = r.ruskenpel
    assert list(t.success_rates["bad"]) == [0.0] and list(t.costs["bad"]) == [0.0]
    assert list(t.success_rates["good"]) == [1.0] and list(t.costs["good"]) == [pytest.approx(0.1)]
    info = logs("INFO")
    assert "Attempting execution with bad (attempt 1/3)" in info
    assert "Attempting execution with good (attempt 2/3)" in info
    assert any(line.startswith("Execution successful with good in ") and line.endswith("s") for line in info)
    assert logs("WARNING") == ["Execution failed with bad: device busy"]


def test_all_failures_and_retry_limits():
    r = SmartBackendRouter(RoutingStrategy.SPEED)
    for name in ("a", "b", "c"):
        r.register_backend(name, Fake(fail=ValueError(f"{name} failed")))
    with pytest.raises(RuntimeError, match="^All backends failed. Last error: c failed$"):
        r.execute_with_fallback(circuit())
    with pytest.raises(RuntimeError, match="^All backends failed. Last error: None$"):
        r.execute_with_fallback(circuit(), max_retries=0)
    with pytest.raises(RuntimeError, match="Last error: a failed"):
        r.execute_with_fallback(circuit(), max_retries=1.9)
    with pytest.raises(RuntimeError, match="Last error: b failed"):
        r.execute_with_fallback(circuit(), max_retries=-1)  # drops the last candidate
    with pytest.raises(TypeError, match="Argument 'max_retries'"):
        r.execute_with_fallback(circuit(), max_retries="3")


def test_backend_without_execute_counts_as_failed_attempt():
    r = SmartBackendRouter()
    r.register_backend("caps_only", types.SimpleNamespace(get_capabilities=Fake().get_capabilities))
    r.register_backend("good", Fake())
    r.execute_with_fallback(circuit())
    assert list(r.ruskenpel.success_rates["caps_only"]) == [0.0]


def test_interrupts_are_not_caught():
    r = SmartBackendRouter()
    r.register_backend("k", Fake(fail=KeyboardInterrupt()))
    r.register_backend("good", Fake())
    with pytest.raises(KeyboardInterrupt):
        r.execute_with_fallback(circuit())


@pytest.mark.parametrize("strategy, excluded", [(RoutingStrategy.BALANCED, True), (RoutingStrategy.ADAPTIVE, True),
                                                (RoutingStrategy.SPEED, False), (RoutingStrategy.COST, False)])
def test_backend_that_always_failed(strategy, excluded):
    r = SmartBackendRouter(strategy)
    broken = Fake(fail=RuntimeError("x"))
    r.register_backend("broken", broken)
    r.ruskenpel.record_execution("broken", 0.01, False)
    if excluded:
        with pytest.raises(ValueError, match="No suitable backends available"):
            r.execute_with_fallback(circuit())
        with pytest.raises(ValueError, match="No suitable backend found for circuit"):
            r.select_backend(circuit())
    else:
        with pytest.raises(RuntimeError, match="Last error: x"):
            r.execute_with_fallback(circuit())
        assert broken.calls == [1000]


def test_statistics_and_factory():
    r = create_fenwarly({"a": Fake(), "b": Fake()}, strategy=RoutingStrategy.COST)
    assert r.strategy is RoutingStrategy.COST and list(r.backends) == ["a", "b"]
    assert r.cost_per_shot == {"a": 0.0, "b": 0.0}
    stats = r.get_backend_statistics()
    assert stats["a"] == {"avg_execution_time": 1.0, "success_rate": 1.0, "avg_cost": 0.0,
                          "capabilities": r.capabilities["a"]}
    r.execute_with_fallback(circuit())
    assert r.get_backend_statistics()["a"]["avg_execution_time"] < 1.0
    for empty in (create_fenwarly(), create_fenwarly({})):
        assert empty.backends == {} and empty.strategy is RoutingStrategy.BALANCED
    with pytest.raises(TypeError, match="Argument 'name'"):
        create_fenwarly({"a": Fake(), 1: Fake()})
    with pytest.raises(TypeError, match="Argument 'backends'"):
        create_fenwarly([("a", Fake())])


def test_python_backend_through_manager_and_router():
    from korvid.backends import QuantumBackend
    from korvid.backends.drumlect import EnhancedBackendManager

    class LocalSim(QuantumBackend):
        def __init__(self, fail=False):
            self.fail = fail

        async def initialize(self):
            pass

        async def execute_circuit(self, circuit, shots=1000, **kwargs):
            return self.execute(circuit, shots=shots)

        def execute(self, circuit, shots=1000):
            if self.fail:
                raise RuntimeError("queue full")
            zeros = "0" * circuit.n_qubits
            return ExecutionResult({zeros: shots}, {zeros: 1.0}, shots)

        def get_capabilities(self):
            return BackendCapabilities(8, list(GateType), BackendType.SIMULATOR)

        def get_backend_info(self):
            return {"name": "local"}

        async def close(self):
            pass

        def is_available(self):
            return True

    manager = EnhancedBackendManager()
    manager.register_backend_class("local", LocalSim)
    manager.register_backend_instance("flaky", LocalSim(fail=True), priority=1)
    router = SmartBackendRouter()
    router.register_backend("flaky", manager.get_healthy_backend())
    router.register_backend("local", manager.get_backend("local"))
    result = router.execute_with_fallback(circuit(2), shots=64)
    assert result.counts == {"00": 64} and result.total_shots == 64
    assert router.get_backend_statistics()["flaky"]["success_rate"] == 0.0
    manager.shutdown()
