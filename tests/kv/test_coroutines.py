import asyncio
import collections.abc
import gc
import importlib
import warnings

import pytest

import kv_probe as p
from support.helpers import extension_modules

COROUTINE_DOC = "Coroutine: await the call; a call that is never awaited runs nothing."


def test_is_a_host_coroutine():
    coro = p.add_later(1)
    assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutinefunction(p.add_later)
    assert coro.__qualname__ == "add_later"
    assert asyncio.run(coro) == 2


# help() shows nothing else that tells a coroutine function from a plain one.
def test_docstring_opens_by_saying_to_await():
    assert p.add_later.__doc__ == COROUTINE_DOC + "\n\nx + 1, after `delay` seconds."
    assert p.Session.__aenter__.__doc__ == COROUTINE_DOC  # a method
    assert p.Backend.execute.__doc__ == COROUTINE_DOC  # an abstract one
    assert p.run_sync.__doc__ is None or not p.run_sync.__doc__.startswith("Coroutine")


def coroutine_functions(module):
    """(place, function) for each coroutine function of the module and of the classes it defines."""
    todo, seen = [(module.__name__, module)], set()
    while todo:
        place, namespace = todo.pop()
        for name, value in list(vars(namespace).items()):
            if isinstance(value, (staticmethod, classmethod)):
                value = value.__func__
            if asyncio.iscoroutinefunction(value):
                yield f"{place}.{name}", value
            elif isinstance(value, type) and value.__module__ == module.__name__ and value not in seen:
                seen.add(value)
                todo.append((f"{place}.{name}", value))


def test_every_coroutine_function_of_every_module_opens_by_saying_to_await():
    found, silent = set(), []
    for name in extension_modules():
        for place, function in coroutine_functions(importlib.import_module(name)):
            found.add(place)
            if not (function.__doc__ or "").startswith(COROUTINE_DOC):
                silent.append(place)
    assert silent == []
    assert {"korvid.storage.darnwell.CheckpointManager.save", "korvid.storage.darnwell.CheckpointManager.load",
            "korvid.ml.talvenor.QuantumModel.forward",
            "korvid.ml.gradient_computer.QuantumGradientComputer.compute_gradients"} <= found


def test_arguments_are_converted_before_the_coroutine_exists():
    with pytest.raises(TypeError, match="Argument 'x' has incorrect type"):
        p.add_later("1")
    assert asyncio.run(p.add_later(2.7)) == 3


def test_tasks_gather_and_wait_for():
    async def main():
        task = asyncio.create_task(p.add_later(1, 0.01))
        together = await asyncio.gather(p.add_later(10), p.add_later(20, 0.001), task)
        waited = await asyncio.wait_for(p.add_later(5), timeout=1)
        return together, waited

    assert asyncio.run(main()) == ([11, 21, 2], 6)


def test_awaits_any_host_awaitable():
    class Awaitable:
        def __await__(self):
            yield
            return "custom"

    async def native():
        await asyncio.sleep(0)
        return "native"

    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, "future")
        return [await p.await_it(native()), await p.await_it(Awaitable()), await p.await_it(fut),
                await p.chain(1)]

    assert asyncio.run(main()) == ["native", "custom", "future", 3]


def test_arguments_beyond_the_inline_slots_and_unrun_inner_coroutines():
    assert asyncio.run(p.many(*range(7))) == tuple(range(7))
    assert asyncio.run(p.drop_inner(1)) == 2


def test_exceptions_both_ways():
    async def raises():
        await asyncio.sleep(0)
        raise KeyError("inner")

    assert asyncio.run(p.catch_it(raises())) == "caught KeyError: 'inner'"
    with pytest.raises(ValueError, match="^failed in C\\+\\+$"):
        asyncio.run(p.fail_after(asyncio.sleep(0)))
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(p.await_it(42))
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        asyncio.run(p.stop_iteration())


def test_cancellation_reaches_cpp():
    log = []

    async def main():
        task = asyncio.create_task(p.guarded_sleep(10, log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["cancelled"]


def test_wait_for_timeout_cancels_cpp():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(p.guarded_sleep(10, log), timeout=0.01)

    asyncio.run(main())
    assert log == ["cancelled"]


def test_close_and_throw():
    log = []

    async def main():
        coro = p.guarded_sleep(10, log)
        assert isinstance(coro.send(None), asyncio.Future)  # suspended inside asyncio.sleep
        assert coro.cr_await is not None
        coro.close()
        assert log == ["closed"]
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

        coro = p.catch_it(asyncio.sleep(10))
        coro.send(None)
        with pytest.raises(StopIteration) as stop:
            coro.throw(OSError("thrown"))
        assert stop.value.value == "caught OSError: thrown"

        coro = p.add_later(1)
        with pytest.raises(KeyError):
            coro.throw(KeyError)  # thrown before it starts: raised at once
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

    asyncio.run(main())


def test_never_awaited_warns_and_closed_does_not():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p.add_later(1)
        gc.collect()
        coro = p.add_later(1)
        coro.close()
        del coro
        gc.collect()
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == ["coroutine 'add_later' was never awaited"]


def test_async_context_manager_and_iterator():
    log = []

    async def main():
        async with p.Session(log) as s:
            assert isinstance(s, p.Session)
        with pytest.raises(KeyError):
            async with p.Session(log):
                raise KeyError("x")
        return [n async for n in p.Countdown(3)]

    assert asyncio.run(main()) == [3, 2, 1]
    assert log == ["enter", "exit", "enter", "exit with error"]


def test_run_sync():
    assert p.run_sync(p.add_later(41)) == 42
    assert p.run_sync(p.add_later(1)) == 2  # the loop is reused

    async def inside():
        coro = p.add_later(1)
        with pytest.raises(RuntimeError, match="^Cannot run synchronously inside a running event loop$"):
            p.run_sync(coro)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        asyncio.run(inside())


def test_cycle_through_a_suspended_coroutine_is_collected():
    import weakref

    class Pending:
        def __await__(self):
            yield  # never resumed

    holder = Pending()
    holder.coro = p.await_it(holder)  # holder -> coroutine -> its argument, holder
    holder.coro.send(None)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


async def tagged(item, index):
    return item, index


def test_make_coroutines_one_per_item_in_order():
    coros = p.make_coroutines(iter("abc"), tagged)
    assert type(coros) is list and all(asyncio.iscoroutine(c) for c in coros)

    async def main():
        return await asyncio.gather(*coros)

    assert asyncio.run(main()) == [("a", 0), ("b", 1), ("c", 2)]


def test_make_coroutines_closes_what_it_made_when_one_fails():
    made = []

    def factory(item, index):
        if index == 2:
            raise TypeError(f"item {item!r} is not a circuit")
        made.append(tagged(item, index))
        return made[-1]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match="item 'c' is not a circuit"):
            p.make_coroutines(["a", "b", "c", "d"], factory)
        assert len(made) == 2 and all(c.cr_frame is None for c in made)  # closed, not left pending
        made.clear()
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]
