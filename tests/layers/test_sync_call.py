"""The synchronous call that the quantum-core layers share: the thread's current event loop, a new
one installed when the thread has none, a refusal inside a running loop, and no loop ever closed."""

import asyncio
import threading

import numpy as np
import pytest

from korvid.layers.quantum_core.brandolet import QuantumFeatureExtractor
from korvid.layers.quantum_core.ostelmar import QuantumPooling
from korvid.layers.quantum_core.palvimor import QuantumReadout
from korvid.layers.quantum_core.traskelin import QuantumNonlinearity
from support.expectation_clients import ExpectationClient
from support.helpers import run_fresh

REFUSAL = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."

LAYERS = {
    "extractor": lambda: QuantumFeatureExtractor(1, backend_instance=ExpectationClient()),
    "readout": lambda: QuantumReadout(2, 2),
    "nonlinearity": lambda: QuantumNonlinearity(2),
    "pooling": lambda: QuantumPooling(2),
}


@pytest.fixture(params=sorted(LAYERS))
def layer(request):
    return LAYERS[request.param]()


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            box["error"] = error

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def test_refused_inside_a_running_loop(layer):
    async def inside():
        loop = asyncio.get_running_loop()
        with pytest.raises(RuntimeError) as err:
            layer(np.ones((1, 2)))
        assert str(err.value) == REFUSAL
        return loop

    def run():
        asyncio.set_event_loop(None)
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(inside())
        finally:
            loop.close()
        # the refusal installed nothing
        with pytest.raises(RuntimeError, match="no current event loop"):
            asyncio.get_event_loop()
        return True

    assert in_thread(run)


def test_thread_without_a_loop_gets_one_installed_and_reused(layer):
    def run():
        layer(np.ones((1, 2)))
        first = asyncio.get_event_loop()
        layer(np.ones((1, 2)))
        assert asyncio.get_event_loop() is first and not first.is_closed()
        return first

    loop = in_thread(run)
    assert not loop.is_closed()
    loop.close()


def test_current_loop_is_used_and_left_open(layer):
    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        seen = []
        original = layer.call_async

        async def spy(inputs, training=False):
            seen.append(asyncio.get_running_loop())
            return await original(inputs, training)

        layer.call_async = spy
        layer(np.ones((1, 2)), training=1)
        assert seen == [loop] and not loop.is_closed()
        loop.close()
        return True

    assert in_thread(run)


def test_closed_current_loop_is_replaced(layer):
    def run():
        closed = asyncio.new_event_loop()
        asyncio.set_event_loop(closed)
        closed.close()
        layer(np.ones((1, 2)))
        fresh = asyncio.get_event_loop()
        assert fresh is not closed and not fresh.is_closed()
        fresh.close()
        return True

    assert in_thread(run)


def test_no_warning_becomes_an_error():
    code = (
        "import numpy as np, threading\n"
        "from korvid.layers.quantum_core.ostelmar import QuantumPooling\n"
        "QuantumPooling(2)(np.ones((1, 2)))\n"
        "t = threading.Thread(target=lambda: QuantumPooling(2)(np.ones((1, 2)))); t.start(); t.join()\n"
        "print('ok')\n"
    )
    assert run_fresh(code, options=("-W", "error")).stdout.strip() == "ok"
