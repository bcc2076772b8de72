"""Thread-count independence of results and the thread pool's failures (parallel.h)."""

import os

import numpy as np
import pytest

import engine_probe as ep
from engine.references import random_circuit, random_density, random_state
from support.helpers import run_fresh


def test_threaded_results_identical_to_sequential(vector_width):
    n = 16
    c, _ = random_circuit(n, 150)
    seq = ep.simulate(c, threads=-1)
    seq32 = ep.simulate_float32(c, threads=-1)
    for threads in (0, 3):
        assert np.array_equal(ep.simulate(c, threads=threads), seq)
        assert np.array_equal(ep.simulate_float32(c, threads=threads), seq32)
        assert np.array_equal(ep.simulate(c, threads=threads, max_fused=-1), ep.simulate(c, threads=-1, max_fused=-1))
        assert ep.norm2(seq, threads=threads) == ep.norm2(seq, threads=-1)
        terms = [(0.4, "XYZ" + "I" * 13), (1.0, "Z" * 16), (-0.3, "I" * 15 + "Y")]
        assert ep.expectation(seq, terms, threads=threads) == ep.expectation(seq, terms, threads=-1)
        assert ep.inner_product(seq, seq, threads=threads) == ep.inner_product(seq, seq, threads=-1)
    c8, _ = random_circuit(8, 40)
    assert np.array_equal(ep.unitary(c8, threads=0), ep.unitary(c8, threads=-1))
    psi = random_state(7)
    rho_seq, rho_par = random_density(7, -1, psi), random_density(7, 0, psi)
    assert np.array_equal(rho_seq.matrix(), rho_par.matrix())
    assert rho_seq.trace() == rho_par.trace()


def test_a_chunk_failing_on_a_worker_fails_the_call_and_the_pool_goes_on():
    # in a child: before, such a failure ended the process
    out = run_fresh("""
import numpy as np, engine_probe as ep
try:
    ep.fail_on_workers(64)
except RuntimeError as error:
    print("raised:", error)
c = ep.Circuit(16)
for q in range(16):
    c.append("H", [q])
assert np.allclose(ep.simulate(c, threads=0), 2 ** -8)
""", env={"KORVID_NUM_THREADS": "4"})
    assert out.stdout.startswith("raised: chunk ") and out.stdout.endswith(" failed\n")


_TEAM_UNDER_A_CAP = """
import os, resource, time, numpy as np, engine_probe as ep
def held():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
c = ep.Circuit(15)
for q in range(15):
    c.append("H", [q])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (held() + (16 << 20), hard))  # too little for a worker's stack
assert np.allclose(ep.simulate(c, threads=0), 2 ** -7.5)  # the pool starts here, on the caller alone
print(ep.pool_threads())
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
time.sleep(1.2)
assert np.allclose(ep.simulate(c, threads=0), 2 ** -7.5)  # the missing workers start now
print(ep.pool_threads())
"""


def test_a_thread_team_that_cannot_start_leaves_the_work_to_the_caller_and_starts_later():
    if os.environ.get("KORVID_SANITIZED"):
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    out = run_fresh(_TEAM_UNDER_A_CAP, env={"KORVID_NUM_THREADS": "4"})
    assert out.stdout.split() == ["1", "4"]
