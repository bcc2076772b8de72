import gc
import logging
import sys
import threading
import time
import types
import warnings
from datetime import datetime

import pytest

from korvid.backends.brisgane import BackendCapabilities, BackendType, GateType
from korvid.backends.drumlect import (
    BackendHealth,
    BackendRegistry,
    BackendStatus,
    EnhancedBackendManager,
    create_drumlect,
)

LOGGER = "korvid.backends.drumlect"


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def manager():
    m = EnhancedBackendManager()
    yield m
    m.stop_health_monitoring()


class Available:
    """A backend probed through is_available; counts probes and closes."""

    def __init__(self, available=True, **config):
        self.available = available
        self.config = config
        self.probes = 0
        self.closed = 0

    def is_available(self):
        self.probes += 1
        return self.available

    def close(self):
        self.closed += 1

    def get_capabilities(self):
        return BackendCapabilities(8, [GateType.HADAMARD], BackendType.SIMULATOR)


def status(m, name):
    return m.registry[name].health.status


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("s, available", [
    (BackendStatus.HEALTHY, True), (BackendStatus.DEGRADED, True), (BackendStatus.UNKNOWN, False),
    (BackendStatus.INITIALIZING, False), (BackendStatus.UNHEALTHY, False), (BackendStatus.OFFLINE, False)])
def test_health_availability(s, available):
    assert BackendHealth(s, datetime.now(), 0.0, 1.0, 0, 0).is_available() is available


def test_records_and_status_enum():
    assert [s.value for s in BackendStatus] == ["unknown", "initializing", "healthy", "degraded", "unhealthy", "offline"]
    assert BackendStatus.HEALTHY != "healthy"
    h = BackendHealth(BackendStatus.UNKNOWN, datetime.now(), 0.0, 1.0, 0, 0)
    assert h.message == ""
    a, b = BackendRegistry("a"), BackendRegistry("b")
    assert a.config is not b.config and a.metadata is not b.metadata
    assert (a.auto_load, a.priority, a.health, a.is_loaded()) == (True, 100, None, False)
    assert BackendRegistry("c", backend_instance=0).is_loaded()


def test_constructor_converts_interval(logs):
    assert EnhancedBackendManager(30.9).health_check_interval == 30
    m = EnhancedBackendManager()
    assert (m.registry, m.health_check_interval, m._health_monitor_thread, m._monitoring_active) == ({}, 60, None, False)
    assert logs("INFO") == ["EnhancedBackendManager initialized"] * 2
    with pytest.raises(TypeError, match="Argument 'health_check_interval' has incorrect type"):
        EnhancedBackendManager("60")


# ---------------------------------------------------------------- registration and loading


def test_class_registration_loads_lazily_with_config(manager, logs):
    config = {"available": True}
    manager.register_backend_class("sim", Available, config, {"tier": 1}, auto_load=0, priority=2.7)
    entry = manager.registry["sim"]
    assert entry.config is config and entry.priority == 2 and entry.auto_load is False
    assert not entry.is_loaded() and entry.health.status is BackendStatus.UNKNOWN
    assert logs("INFO")[-1] == "Registered backend class: sim (priority=2)"
    config["extra"] = 5  # seen by the next load, since the entry holds this dictionary
    backend = manager.get_backend("sim")
    assert backend.config == {"extra": 5} and backend.probes == 1
    assert entry.health.status is BackendStatus.HEALTHY
    assert logs("INFO")[-2:] == ["Loading backend: sim", "Successfully loaded backend: sim"]
    logs.clear()
    assert manager.load_backend("sim") is backend and backend.probes == 1 and logs() == []


@pytest.mark.parametrize("config", [None, {}])
def test_empty_config_builds_without_arguments(manager, config):
    manager.register_backend_class("sim", Available, config)
    assert manager.load_backend("sim").config == {}
    assert manager.registry["sim"].config == {}


def test_registration_refuses_bad_arguments(manager):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        manager.register_backend_class(3, Available)
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        manager.register_backend_class("x", Available, config=[("a", 1)])
    with pytest.raises(TypeError, match="Argument 'priority' has incorrect type"):
        manager.register_backend_instance("x", Available(), priority="high")
    assert manager.registry == {}


def test_reregistration_replaces_in_place_without_closing(manager):
    first = Available()
    manager.register_backend_instance("a", first)
    manager.register_backend_class("b", Available)
    manager.update_backend_stats("a", False)
    manager.register_backend_class("a", Available)
    assert list(manager.registry) == ["a", "b"]
    assert first.closed == 0
    health = manager.registry["a"].health
    assert (health.status, health.total_requests, health.success_rate) == (BackendStatus.UNKNOWN, 0, 1.0)
    manager.unregister_backend("a")
    manager.register_backend_class("a", Available)
    assert list(manager.registry) == ["b", "a"]


def test_instance_registration_probes_at_once(manager, logs):
    backend = Available()
    manager.register_backend_instance("inst", backend, {"k": 1})
    entry = manager.registry["inst"]
    assert entry.backend_instance is backend and backend.probes == 1
    assert entry.health.status is BackendStatus.HEALTHY and entry.metadata == {"k": 1}
    assert logs("INFO")[-1] == "Registered backend instance: inst"


def test_instance_entry_cannot_reload_after_unload(manager, logs):
    backend = Available()
    manager.register_backend_instance("inst", backend)
    manager.unload_backend("inst")
    assert backend.closed == 1 and status(manager, "inst") is BackendStatus.OFFLINE
    assert logs("INFO")[-1] == "Unloaded backend: inst"
    with pytest.raises(RuntimeError, match="^Failed to load backend inst: No backend_class or factory_function for inst$"):
        manager.load_backend("inst")
    assert manager.registry["inst"].health.message == "No backend_class or factory_function for inst"
    assert logs("ERROR") == ["Failed to load backend inst: No backend_class or factory_function for inst"]


def test_none_instance_is_registered_unloaded(manager):
    manager.register_backend_instance("none", None)
    assert status(manager, "none") is BackendStatus.OFFLINE
    with pytest.raises(RuntimeError, match="No backend_class or factory_function for none"):
        manager.get_backend("none")


def test_lookup_errors(manager):
    with pytest.raises(ValueError, match="^Backend 'ghost' not registered$"):
        manager.load_backend("ghost")
    with pytest.raises(ValueError, match="^Backend 'ghost' not registered$"):
        manager.get_backend("ghost")
    manager.register_backend_class("lazy", Available, auto_load=False)
    with pytest.raises(RuntimeError, match="^Backend 'lazy' not loaded$"):
        manager.get_backend("lazy", auto_load=False)
    # the argument alone decides, not the entry's own flag
    assert isinstance(manager.get_backend("lazy"), Available)


def test_failed_load_is_offline_and_chained_as_context(manager):
    def broken():
        raise KeyError("no device")

    manager.register_backend_class("bad", broken)
    with pytest.raises(RuntimeError) as info:
        manager.load_backend("bad")
    assert str(info.value) == "Failed to load backend bad: 'no device'"
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None
    assert status(manager, "bad") is BackendStatus.OFFLINE
    assert manager.registry["bad"].health.message == "'no device'"


def test_failing_health_check_during_load_keeps_instance(manager):
    class Exploding:
        def health_check(self):
            raise ValueError("boom")

    manager.register_backend_class("x", Exploding)
    # the probe absorbs its own failure: the load succeeds and the entry is UNHEALTHY
    assert isinstance(manager.load_backend("x"), Exploding)
    assert status(manager, "x") is BackendStatus.UNHEALTHY


@pytest.fixture
def factory_module(monkeypatch):
    module = types.ModuleType("korvid_test_factories")
    module.calls = []

    def create_backend(**config):
        module.calls.append(config)
        return Available(**config)

    def plain_factory():
        module.calls.append("plain")
        return Available()

    def returns_none():
        module.calls.append("none")
        return None

    module.create_backend = create_backend
    module.plain_factory = plain_factory
    module.returns_none = returns_none
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


def test_module_registration_uses_config_as_given(manager, factory_module, logs):
    manager.register_backend_module("m", factory_module.__name__)
    entry = manager.registry["m"]
    assert entry.module_path == factory_module.__name__ and callable(entry.factory_function)
    assert logs("INFO")[-1] == f"Registered backend module: m from {factory_module.__name__}"
    entry.config["ignored"] = True  # the loader captured the argument, not this field
    assert manager.load_backend("m").config == {}
    assert factory_module.calls == [{}]

    manager.register_backend_module("c", factory_module.__name__, config={"available": False})
    backend = manager.load_backend("c")
    assert backend.config == {} and backend.available is False
    assert status(manager, "c") is BackendStatus.OFFLINE


def test_module_factory_without_keywords_fails_with_config(manager, factory_module, logs):
    manager.register_backend_module("p", factory_module.__name__, "plain_factory", config={"x": 1})
    with pytest.raises(RuntimeError, match="^Failed to load backend p: "):
        manager.load_backend("p")
    assert len(logs("ERROR")) == 2


@pytest.mark.parametrize("path, factory", [("korvid_no_such_module", "create_backend"),
                                           ("json", "create_backend")])
def test_module_load_failures_log_twice(manager, logs, path, factory):
    manager.register_backend_module("m", path, factory)
    with pytest.raises(RuntimeError) as info:
        manager.load_backend("m")
    errors = logs("ERROR")
    assert len(errors) == 2
    assert errors[0].startswith(f"Failed to load backend from {path}.{factory}: ")
    assert errors[1] == str(info.value) and errors[1].startswith("Failed to load backend m: ")
    entry = manager.registry["m"]
    assert entry.health.status is BackendStatus.OFFLINE and entry.health.message in errors[1]


def test_factory_returning_none_is_reported_loaded_and_retried(manager, factory_module, logs):
    manager.register_backend_module("n", factory_module.__name__, "returns_none")
    assert manager.load_backend("n") is None
    assert logs("INFO")[-1] == "Successfully loaded backend: n"
    assert status(manager, "n") is BackendStatus.OFFLINE and not manager.registry["n"].is_loaded()
    manager.get_backend("n")
    manager.get_backend("n")
    assert factory_module.calls == ["none"] * 3


# ---------------------------------------------------------------- unloading


def test_unload_and_unregister(manager, logs):
    manager.register_backend_class("c", Available)
    logs.clear()
    manager.unload_backend("c")  # never loaded: nothing happens
    assert status(manager, "c") is BackendStatus.UNKNOWN and logs() == []
    backend = manager.get_backend("c")
    manager.unload_backend("c")
    manager.unload_backend("c")
    assert backend.closed == 1
    manager.unregister_backend("c")
    assert "c" not in manager.registry and logs("INFO")[-1] == "Unregistered backend: c"
    manager.unregister_backend("ghost")
    manager.unload_backend("ghost")


def test_unregister_closes_a_loaded_backend(manager):
    backend = Available()
    manager.register_backend_instance("i", backend)
    manager.unregister_backend("i")
    assert backend.closed == 1 and manager.registry == {}


def test_falsy_instance_counts_loaded_but_is_not_unloaded(manager):
    class Empty(Available):
        def __len__(self):
            return 0

    backend = Empty()
    manager.register_backend_instance("e", backend)
    assert manager.get_backend("e") is backend
    manager.unload_backend("e")
    assert manager.registry["e"].backend_instance is backend and backend.closed == 0
    assert status(manager, "e") is BackendStatus.HEALTHY


def test_failing_close_still_unloads(manager, logs):
    class BadClose(Available):
        def close(self):
            raise OSError("socket gone")

    manager.register_backend_instance("b", BadClose())
    manager.unload_backend("b")
    assert not manager.registry["b"].is_loaded() and status(manager, "b") is BackendStatus.OFFLINE
    assert logs("WARNING") == ["Error closing backend b: socket gone"]


def test_async_close_is_not_run_and_leaves_no_warning(manager):
    class AsyncClose(Available):
        ran = False

        async def close(self):
            AsyncClose.ran = True

    manager.register_backend_instance("a", AsyncClose())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        manager.unload_backend("a")
        gc.collect()
    assert [str(w.message) for w in caught] == []
    assert AsyncClose.ran is False and not manager.registry["a"].is_loaded()


# ---------------------------------------------------------------- the health probe


class Probed:
    def __init__(self, **methods):
        for name, fn in methods.items():
            setattr(self, name, fn)


def boom():
    raise ValueError("boom")


@pytest.mark.parametrize("methods, expected, message, timed", [
    ({"health_check": lambda: True}, BackendStatus.HEALTHY, "Health check passed", True),
    ({"health_check": lambda: False}, BackendStatus.UNHEALTHY, "Health check failed", False),
    ({"health_check": boom, "is_available": lambda: True}, BackendStatus.UNHEALTHY, "boom", False),
    ({"is_available": lambda: True}, BackendStatus.HEALTHY, "old", True),
    ({"is_available": lambda: 0}, BackendStatus.OFFLINE, "old", False),
    ({"get_capabilities": lambda: None}, BackendStatus.HEALTHY, "old", True),
    ({}, BackendStatus.HEALTHY, "old", True),
])
def test_probe_order_and_outcomes(manager, logs, methods, expected, message, timed):
    manager.register_backend_class("p", lambda: Probed(**methods))
    manager.load_backend("p")
    health = manager.registry["p"].health
    health.message, health.response_time = "old", -1.0
    before = health.last_check
    manager._check_backend_health("p")
    assert health.status is expected and health.message == message
    assert (health.response_time != -1.0) is timed
    assert health.last_check >= before
    if message == "boom":
        assert logs("WARNING")[-1] == "Health check failed for p: boom"


def test_probe_of_unloaded_or_unknown_entry(manager):
    manager.register_backend_class("u", Available)
    before = manager.registry["u"].health.last_check
    manager._check_backend_health("u")
    assert status(manager, "u") is BackendStatus.OFFLINE
    assert manager.registry["u"].health.last_check == before
    manager._check_backend_health("ghost")
    with pytest.raises(TypeError):
        manager._check_backend_health(None)


def test_probe_does_not_swallow_interrupts(manager):
    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        manager.register_backend_instance("k", Probed(health_check=interrupt))
    # the lock was released on the way out
    assert manager._lock.acquire(blocking=False)
    manager._lock.release()


# ---------------------------------------------------------------- the lock


def test_lock_is_held_while_building_and_closing(manager):
    seen = []

    class Watching(Available):
        def __init__(self):
            super().__init__()
            seen.append(("build", manager._lock.locked()))

        def close(self):
            seen.append(("close", manager._lock.locked()))

    manager.register_backend_class("w", Watching)
    manager.get_backend("w")
    manager.unregister_backend("w")
    assert seen == [("build", True), ("close", True)]
    assert not manager._lock.locked()


def test_concurrent_loads_build_once(manager):
    built = []

    class Slow(Available):
        def __init__(self):
            super().__init__()
            time.sleep(0.05)
            built.append(self)

    manager.register_backend_class("s", Slow)
    results = []
    threads = [threading.Thread(target=lambda: results.append(manager.get_backend("s"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and all(r is built[0] for r in results)


# ---------------------------------------------------------------- statistics


def test_statistics_move_status_by_rate(manager):
    manager.register_backend_class("s", Available)
    rates, statuses = [], []
    for _ in range(7):
        manager.update_backend_stats("s", False)
        h = manager.registry["s"].health
        rates.append(h.success_rate)
        statuses.append(h.status)
    assert rates[:3] == pytest.approx([0.9, 0.81, 0.729])
    assert statuses[:2] == [BackendStatus.UNKNOWN] * 2
    assert statuses[2:6] == [BackendStatus.DEGRADED] * 4 and statuses[6] is BackendStatus.UNHEALTHY
    assert rates[6] == pytest.approx(0.478, abs=1e-3)
    manager.update_backend_stats("s", True)
    h = manager.registry["s"].health
    assert h.success_rate == pytest.approx(0.530, abs=1e-3) and h.status is BackendStatus.DEGRADED
    assert (h.error_count, h.total_requests) == (7, 8)


def test_statistics_response_time_and_unknown_name(manager):
    manager.register_backend_class("s", Available)
    manager.update_backend_stats("s", True, 2.0)
    h = manager.registry["s"].health
    assert (h.response_time, h.success_rate, h.status) == (pytest.approx(0.2), 1.0, BackendStatus.UNKNOWN)
    manager.update_backend_stats("s", 1)
    assert h.response_time == pytest.approx(0.2)
    manager.update_backend_stats("ghost", False)
    with pytest.raises(TypeError):
        manager.update_backend_stats(None, True)


# ---------------------------------------------------------------- selection


def healthy(manager, name, priority=100, rate=1.0, s=BackendStatus.HEALTHY):
    manager.register_backend_instance(name, Available(), priority=priority)
    h = manager.registry[name].health
    h.success_rate, h.status = rate, s
    return manager.registry[name].backend_instance


def test_selection_without_candidates(manager):
    with pytest.raises(RuntimeError, match="^No healthy backends available$"):
        manager.get_healthy_backend()
    healthy(manager, "u", s=BackendStatus.UNHEALTHY)
    healthy(manager, "o", s=BackendStatus.OFFLINE)
    manager.register_backend_class("k", Available)
    with pytest.raises(RuntimeError, match="No healthy backends available"):
        manager.get_healthy_backend()
    healthy(manager, "h")
    with pytest.raises(RuntimeError, match="No healthy backends available"):
        manager.get_healthy_backend(min_success_rate=1.01)


@pytest.mark.parametrize("specs, winner", [
    ([("a", 100, 1.0), ("b", 10, 0.85)], "b"),
    ([("a", 5, 0.9), ("b", 5, 0.95)], "b"),
    ([("a", 5, 0.9), ("b", 5, 0.9)], "a"),
    ([("a", 5, 0.79), ("b", 50, 0.8)], "b"),
])
def test_selection_by_priority_then_rate(manager, logs, specs, winner):
    backends = {n: healthy(manager, n, p, r) for n, p, r in specs}
    assert manager.get_healthy_backend("") is backends[winner]
    p, r = next((p, r) for n, p, r in specs if n == winner)
    assert logs("INFO")[-1] == f"Selected healthy backend: {winner} (priority={p}, success_rate={r:.2f})"


def test_selection_by_name(manager):
    degraded = healthy(manager, "d", rate=0.85, s=BackendStatus.DEGRADED)
    assert manager.get_healthy_backend("d") is degraded
    assert manager.get_healthy_backend("d", min_success_rate=0.85) is degraded
    manager.registry["d"].health.success_rate = 0.73
    with pytest.raises(RuntimeError, match=r"^Backend 'd' success rate too low: 0.73$"):
        manager.get_healthy_backend("d")
    with pytest.raises(ValueError, match="Backend 'ghost' not registered"):
        manager.get_healthy_backend("ghost")


def test_selection_by_name_loads_before_testing(manager):
    manager.register_backend_class("off", Available, {"available": False})
    with pytest.raises(RuntimeError, match=r"^Backend 'off' is not healthy \(status=offline\)$"):
        manager.get_healthy_backend("off")
    assert manager.registry["off"].is_loaded()


# ---------------------------------------------------------------- health pass and monitor


def test_check_all_health_skips_unloaded(manager):
    loaded = Available()
    manager.register_backend_instance("l", loaded)
    manager.register_backend_class("u", Available)
    manager.check_all_health()
    assert loaded.probes == 2 and status(manager, "u") is BackendStatus.UNKNOWN


def wait_for(predicate, timeout=2.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


def fast_monitor(manager, interval=0.02):
    # the interval argument is whole seconds; a short float interval set on the field keeps the test quick
    manager.health_check_interval = interval


def test_monitor_probes_at_once_and_after_each_interval(manager, logs):
    backend = Available()
    manager.register_backend_instance("b", backend)
    fast_monitor(manager)
    manager.start_health_monitoring()
    thread = manager._health_monitor_thread
    assert thread.daemon and manager._monitoring_active
    assert wait_for(lambda: backend.probes >= 4)
    started = time.monotonic()
    manager.stop_health_monitoring()
    assert time.monotonic() - started < 5.0
    assert wait_for(lambda: not thread.is_alive())
    probes = backend.probes
    time.sleep(0.06)
    assert backend.probes == probes
    info = logs("INFO")
    assert "Health monitoring started (interval=0.02s)" in info
    assert info.count("Health monitoring stopped") == 2


def test_monitor_start_rules(manager, logs):
    manager.health_check_interval = 1
    manager.start_health_monitoring(0)  # 0 counts as not given
    assert wait_for(lambda: "Health monitoring started (interval=1s)" in logs("INFO"))
    manager.start_health_monitoring()
    assert logs("WARNING") == ["Health monitoring already active"]
    manager._monitoring_active = False  # let the thread drain without waiting on it here

    m = EnhancedBackendManager()
    m.start_health_monitoring(-1)
    m0 = EnhancedBackendManager(0)
    m0.start_health_monitoring()
    assert logs("INFO").count("Health monitoring disabled (interval <= 0)") == 2
    assert m._health_monitor_thread is None and m0._health_monitor_thread is None
    logs.clear()
    m.stop_health_monitoring()
    assert logs() == []


def test_restart_while_draining_runs_one_loop(manager):
    passes = []
    backend = Probed(health_check=lambda: passes.append(threading.current_thread()) or True)
    manager.register_backend_instance("b", backend)
    passes.clear()
    fast_monitor(manager, 0.05)
    manager.start_health_monitoring()
    assert wait_for(lambda: passes)
    old = manager._health_monitor_thread
    # a stop whose wait ran out: the flag is off while the old loop is still asleep
    manager._monitoring_active = False
    manager.start_health_monitoring()
    new = manager._health_monitor_thread
    assert new is not old
    assert wait_for(lambda: not old.is_alive())
    assert wait_for(lambda: passes.count(new) >= 3)
    assert passes.count(old) == 1
    manager.stop_health_monitoring()
    assert wait_for(lambda: not new.is_alive())


def test_monitor_survives_a_failing_pass(manager, logs):
    calls = []

    def failing_pass():
        calls.append(1)
        raise LookupError("gone")

    manager.check_all_health = failing_pass
    fast_monitor(manager)
    manager.start_health_monitoring()
    assert wait_for(lambda: len(calls) >= 2)
    manager.stop_health_monitoring()
    assert "Error in health monitoring: gone" in logs("ERROR")


# ---------------------------------------------------------------- listing and shutdown


def test_list_backends(manager):
    class BrokenCaps(Available):
        def get_capabilities(self):
            raise RuntimeError("offline")

    class TextType(Available):
        def get_capabilities(self):
            return types.SimpleNamespace(max_qubits=3, backend_type="custom")

    meta = {"zone": "eu"}
    manager.register_backend_class("lazy", Available, metadata=meta, priority=7)
    manager.register_backend_instance("sim", Available())
    manager.register_backend_instance("broken", BrokenCaps())
    manager.register_backend_instance("text", TextType())
    listing = manager.list_backends()
    assert [d["name"] for d in listing] == ["lazy", "sim", "broken", "text"]
    lazy, sim, broken, text = listing
    assert list(lazy) == ["name", "loaded", "priority", "auto_load", "metadata", "health"]
    assert (lazy["loaded"], lazy["priority"], lazy["metadata"] is meta) == (False, 7, True)
    assert lazy["health"]["status"] == "unknown"
    assert list(lazy["health"]) == ["status", "last_check", "response_time", "success_rate", "error_count",
                                    "total_requests", "message"]
    assert datetime.fromisoformat(lazy["health"]["last_check"])
    assert (sim["max_qubits"], sim["backend_type"]) == (8, "simulator")
    assert "max_qubits" not in broken and "backend_type" not in broken
    assert text["backend_type"] == "custom"


def test_shutdown_stops_monitor_before_unloading(manager, logs):
    seen = []

    class Recording(Available):
        def close(self):
            seen.append(manager._monitoring_active)

    manager.register_backend_instance("a", Recording())
    manager.register_backend_class("b", Available)
    fast_monitor(manager)
    manager.start_health_monitoring()
    manager.shutdown()
    assert seen == [False]
    assert list(manager.registry) == ["a", "b"] and not manager.registry["a"].is_loaded()
    logs.clear()
    manager.shutdown()
    assert logs("INFO") == ["Shutting down EnhancedBackendManager"]
    assert isinstance(manager.get_backend("b"), Available)


# ---------------------------------------------------------------- factory


def test_create_drumlect():
    assert create_drumlect().registry == {} and create_drumlect({}).registry == {}
    instance = Available()
    m = create_drumlect({"cls": Available, "inst": instance}, health_check_interval=5)
    assert m.health_check_interval == 5 and not m._monitoring_active
    assert m.registry["cls"].backend_class is Available and not m.registry["cls"].is_loaded()
    assert instance.probes == 1 and m.registry["inst"].health.status is BackendStatus.HEALTHY
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        create_drumlect({"first": Available, 2: Available})
