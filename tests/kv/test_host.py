import logging
import threading
import time

import pytest

import kv_probe as p
from korvid import _host
from support.helpers import run_fresh


def test_logger_uses_module_names(caplog):
    with caplog.at_level(logging.DEBUG, logger="korvid.test.mod"):
        p.log("korvid.test.mod", logging.INFO, "100% done {x}")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("korvid.test.mod", "INFO", "100% done {x}")]


def test_optional_import_sets_flag_and_defers_error():
    available, module, error = p.optional("json", "JSON_AVAILABLE")
    assert available and module.__name__ == "json" and p.JSON_AVAILABLE is True
    with pytest.warns(ImportWarning, match="no such lib"):
        available, module, error = p.optional("korvid_no_such_lib", "NOPE_AVAILABLE", "no such lib")
    assert (available, module, p.NOPE_AVAILABLE) == (False, None, False)
    assert "korvid_no_such_lib" in error
    with pytest.raises(ImportError, match="^lib is required. Install with: pip install lib$"):
        p.require("korvid_no_such_lib", "lib is required. Install with: pip install lib")


@pytest.mark.parametrize("value, format_spec, text", [
    (0.123456, ".2f", "0.12"), (0.5, ".1%", "50.0%"), (2.0, "", "2.0"), (True, "", "True"), (None, "", "None"),
])
def test_host_formatting(value, format_spec, text):
    assert p.fmt(value, format_spec) == text


BEYOND = "{} need {} bytes, more than this machine's {} bytes of physical memory"


def test_work_within_the_physical_memory_passes():
    memory = p.physical_memory()
    assert memory > 0
    p.require_memory(memory, "All of it")
    p.require_memory_power(16, 4, 10, "Matrices")
    p.require_memory_power(1, 2, 0, "One byte")


@pytest.mark.parametrize("call, what, needed", [
    (lambda m: p.require_memory(m + 1, "One byte more"), "One byte more", lambda m: str(m + 1)),
    (lambda m: p.require_memory_power(3, 2, 64, "Matrices"), "Matrices", lambda m: str(3 * 2 ** 64)),
    (lambda m: p.require_memory_power(16, 4, 2 ** 31, "Matrices"), "Matrices", lambda m: "16 * 4**2147483648"),
    (lambda m: p.require_memory_power(1, 2, 65, "States"), "States", lambda m: "2**65"),
    (lambda m: p.require_memory_power(1, 24, int(1e308), "Probes"), "Probes", lambda m: f"24**{int(1e308)}"),
])
def test_work_beyond_the_physical_memory_is_refused_with_its_size(call, what, needed):
    memory = p.physical_memory()
    with pytest.raises(MemoryError) as info:
        call(memory)
    assert str(info.value) == BEYOND.format(what, needed(memory), memory)


def test_waiting_releases_the_gil():
    lock = threading.Lock()
    ticks = []
    t = threading.Thread(target=lambda: [ticks.append(time.sleep(0.005)) for _ in range(10)])
    t.start()
    p.sleep_nogil(0.2)
    t.join()
    assert len(ticks) == 10

    lock.acquire()
    threading.Timer(0.05, lock.release).start()
    assert p.with_lock(lock, lambda: "held") == "held"
    assert not lock.locked()


def test_a_lock_that_fails_to_release_is_reported_as_unraisable(monkeypatch):
    class Stuck:
        def acquire(self):
            return True

        def release(self):
            raise RuntimeError("cannot release")

    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    assert p.with_lock(Stuck(), lambda: "held") == "held"
    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in seen] == [
        (RuntimeError, "cannot release", "releasing a lock")]


def test_start_thread():
    seen = []
    t = p.spawn(lambda: seen.append(threading.current_thread().name))
    t.join(5)
    assert seen == ["probe-thread"] and t.daemon


def test_main_program_runner(capsys):
    assert _host.main(["kv_probe", "a", "b"]) == 2
    assert capsys.readouterr().out == "probe main ['a', 'b']\n"
    assert _host.main([]) == 2
    assert _host.main(["json"]) == 2


def test_lazy_package_exports():
    code = ("import sys, korvid.core as c; assert 'korvid.core.fastrel' not in sys.modules; "
            "assert 'UnifiedCircuit' in dir(c)\n"
            "try:\n c.Missing\nexcept AttributeError as e: print(e)")
    assert run_fresh(code).stdout.strip() == "module 'korvid.core' has no attribute 'Missing'"


def test_namespace_scope_references_survive_interpreter_exit():
    assert run_fresh("import kv_probe; print(kv_probe.use_statics())").stdout == "[1]\n"
