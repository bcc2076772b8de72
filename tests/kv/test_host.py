import logging
import threading
import time

import numpy as np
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


@pytest.mark.parametrize("value", [0.125, 0.375, 2.5, -0.0, -1e-9, 1e-7, 123456.789, 2.0**60, 1e300, -1e300,
                                   float("inf"), float("-inf"), float("nan"), 5e-324])
@pytest.mark.parametrize("decimals", [0, 2, 4, 6, 9])
def test_native_fixed_is_the_hosts(value, decimals):
    for plus in (False, True):
        assert p.fixed(value, decimals, plus) == format(value, f"{'+' if plus else ''}.{decimals}f")


@pytest.mark.parametrize("value, digits", [
    (0.1, (False, "1", -1)), (-2.5e-7, (True, "25", -7)), (1e22, (False, "1", 22)),
    (123.456, (False, "123456", 2)), (5e-324, (False, "5", -324)), (-0.0, (True, "0", 0)),
])
def test_shortest_digits_are_reprs(value, digits):
    assert p.shortest(value) == digits


def test_min_max_power_append_and_text_equality_are_the_hosts():
    class Loud(list):
        def append(self, item):
            super().append(("via append", item))

    assert type(p.smaller(1, 1.0)) is int  # equal: the first, as min gives
    assert p.larger(1.0, 1) == 1.0 and type(p.larger(1.0, 1)) is float
    assert p.smaller(3, 2) == 2 and p.larger(3, 2) == 3
    with pytest.raises(TypeError):
        p.smaller(1, "a")
    assert p.power(2, 10) == 1024 and p.power(2, -1) == 0.5 and p.power(np.int64(2), 3) == 8
    with pytest.raises(ZeroDivisionError):
        p.power(0, -1)
    plain, loud = [], Loud()
    p.append(plain, 1)
    p.append(loud, 1)
    assert plain == [1] and loud == [("via append", 1)]
    assert p.equal_text("abc", "abc") and not p.equal_text("abd", "abc") and not p.equal_text(1, "1")


def test_list_of_and_tuple_of_give_new_exact_containers():
    class Items(list):
        def __iter__(self):
            return iter([9])

    class Pair(tuple):
        pass

    plain, items, pair = [1, 2], Items([1, 2]), Pair((1, 2))
    copy = p.list_of(plain)
    assert copy == plain and copy is not plain
    assert type(p.list_of(items)) is list and p.list_of(items) == [9]
    assert p.list_of(range(3)) == [0, 1, 2] and p.list_of({"a": 1}) == ["a"]
    same = (1, 2)
    assert p.tuple_of(same) is same
    assert type(p.tuple_of(pair)) is tuple and p.tuple_of(pair) == (1, 2)
    assert p.tuple_of([3, 4]) == (3, 4)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        p.list_of(5)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        p.tuple_of(5)


def test_compared_gives_the_hosts_own_result():
    mask = p.less_than(np.array([1, 5, 2]), 3)
    assert mask.dtype == bool and mask.tolist() == [True, False, True]
    assert p.less_than(1, 2) is True
    with pytest.raises(TypeError, match="'<' not supported"):
        p.less_than("a", 1)


def test_integers_as_native_bounds_and_indices():
    big = 2 ** 70
    assert (p.clamped(5), p.clamped(big), p.clamped(-big), p.clamped(True)) == (5, 2 ** 63 - 1, -2 ** 63, 1)
    with pytest.raises(TypeError):
        p.clamped(1.5)
    assert p.length_of(np.int64(7)) == 7 and p.list_index(-2) == -2
    with pytest.raises(OverflowError):
        p.length_of(big)
    with pytest.raises(IndexError, match="cannot fit 'int' into an index-sized integer"):
        p.list_index(big)
    with pytest.raises(TypeError, match="^list indices must be integers or slices, not float$"):
        p.list_index(1.0)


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


def test_del_item_deletes_by_the_containers_own_rules():
    table, items = {"a": 1, (1, 2): 2}, [1, 2, 3]
    p.del_item(table, "a")
    p.del_item(items, -1)
    assert table == {(1, 2): 2} and items == [1, 2]
    with pytest.raises(KeyError) as missing:
        p.del_item(table, (3, 4))
    assert missing.value.args == ((3, 4),)
    with pytest.raises(IndexError, match="list assignment index out of range"):
        p.del_item(items, 5)


@pytest.mark.parametrize("value, doubled", [(1 + 2j, 2 + 4j), (1.5, 3 + 0j), (3, 6 + 0j), (np.complex128(1j), 2j)])
def test_complex_numbers_cross_as_the_host_converts_them(value, doubled):
    out = p.complex_round_trip(value)
    assert type(out) is complex and out == doubled


def test_complex_conversion_keeps_the_hosts_error():
    with pytest.raises(TypeError, match="must be real number, not str"):
        p.complex_round_trip("1j")


def test_bound_method_is_matched_by_function_and_owner():
    class A:
        def f(self):
            pass

    class B(A):
        def f(self):
            pass

    a, other, b = A(), A(), B()
    assert p.bound_to(a.f, A.f) and p.bound_to(a.f, A.f, a)
    assert not p.bound_to(a.f, A.f, other) and not p.bound_to(b.f, A.f)
    assert not p.bound_to(A.f, A.f) and not p.bound_to(len, A.f)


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
