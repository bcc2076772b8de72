"""The state-vector engine against dense numpy references.

Bit order under test: amplitude index bit q is qubit q; gate matrices take
their first listed qubit as the most significant bit; bitstring character i
is qubit i.
"""

import os

import numpy as np
import pytest
import scipy.stats

import engine_probe as ep
from support.helpers import run_fresh
from support.paulis import I2, PAULI, X, Y, Z, kron_all, rotation

RNG = np.random.default_rng(20240611)
S2 = 1 / np.sqrt(2)

# The dense kernels run 512-bit loops where the CPU has them, else 256-bit
# ones; tests that take `vector_width` run under each width this CPU has.
WIDTHS = sorted({ep.vector_bits(0), 256}, reverse=True)


@pytest.fixture(params=WIDTHS, ids=lambda bits: f"{bits}bit")
def vector_width(request):
    ep.vector_bits(request.param)
    yield request.param
    ep.vector_bits(0)


# ---------------------------------------------------------------- references

def _ms(p0, p1, theta=np.pi / 4):
    c, s = np.cos(theta), np.sin(theta)
    return np.array([
        [c, 0, 0, -1j * np.exp(-1j * (p0 + p1)) * s],
        [0, c, -1j * np.exp(-1j * (p0 - p1)) * s, 0],
        [0, -1j * np.exp(1j * (p0 - p1)) * s, c, 0],
        [-1j * np.exp(1j * (p0 + p1)) * s, 0, 0, c],
    ])


def _controlled(u, controls=1):
    d = u.shape[0]
    m = np.eye(d << controls, dtype=complex)
    m[-d:, -d:] = u
    return m


SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]

REF = {
    "H": lambda: S2 * np.array([[1, 1], [1, -1]], dtype=complex),
    "X": lambda: X,
    "Y": lambda: Y,
    "Z": lambda: Z,
    "S": lambda: np.diag([1, 1j]),
    "T": lambda: np.diag([1, np.exp(1j * np.pi / 4)]),
    "RX": lambda t: rotation(X, t),
    "RY": lambda t: rotation(Y, t),
    "RZ": lambda t: rotation(Z, t),
    "CNOT": lambda: _controlled(X),
    "CZ": lambda: _controlled(Z),
    "SWAP": lambda: SWAP,
    "GPI": lambda p: np.array([[0, np.exp(-1j * p)], [np.exp(1j * p), 0]]),
    "GPI2": lambda p: S2 * np.array([[1, -1j * np.exp(-1j * p)], [-1j * np.exp(1j * p), 1]]),
    "MS": _ms,
    "CCX": lambda: _controlled(X, 2),
    "CSWAP": lambda: _controlled(SWAP),
}
ARITY = {"H": (1, 0), "X": (1, 0), "Y": (1, 0), "Z": (1, 0), "S": (1, 0), "T": (1, 0),
         "RX": (1, 1), "RY": (1, 1), "RZ": (1, 1), "GPI": (1, 1), "GPI2": (1, 1),
         "CNOT": (2, 0), "CZ": (2, 0), "SWAP": (2, 0), "MS": (2, 2), "CCX": (3, 0), "CSWAP": (3, 0)}


def apply_ref(state, mat, qubits, n):
    """mat (first listed qubit most significant) on `qubits` of a little-endian state."""
    k = len(qubits)
    psi = state.reshape([2] * n)
    axes = [n - 1 - q for q in qubits]  # C-order reshape: axis 0 is qubit n-1
    out = np.tensordot(mat.reshape([2] * (2 * k)), psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def ref_unitary(gates, n):
    cols = np.eye(1 << n, dtype=complex)
    for g in gates:
        cols = np.stack([apply_ref(c, g[0], g[1], n) for c in cols.T], axis=1)
    return cols


def random_state(n):
    v = RNG.normal(size=1 << n) + 1j * RNG.normal(size=1 << n)
    return v / np.linalg.norm(v)


def random_unitary(k):
    q, r = np.linalg.qr(RNG.normal(size=(1 << k, 1 << k)) + 1j * RNG.normal(size=(1 << k, 1 << k)))
    return q * (np.diag(r) / abs(np.diag(r)))


def random_circuit(n, gates, kinds=tuple(ARITY)):
    """An engine circuit and its (matrix, qubits) list."""
    c, ref = ep.Circuit(n), []
    usable = [k for k in kinds if ARITY[k][0] <= n]
    for _ in range(gates):
        name = usable[RNG.integers(len(usable))]
        nq, npar = ARITY[name]
        qubits = [int(q) for q in RNG.choice(n, nq, replace=False)]
        params = [float(p) for p in RNG.uniform(-np.pi, np.pi, npar)]
        c.append(name, qubits, params)
        ref.append((REF[name](*params), qubits))
    return c, ref


def run_ref(ref, n, state=None):
    psi = ep.basis_state(n, 0) if state is None else state.copy()
    for mat, qubits in ref:
        psi = apply_ref(psi, mat, qubits, n)
    return psi


def layered_circuit(n, layers):
    c = ep.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.append("RY", [q], [0.1 + 0.37 * q + 0.11 * layer])
            c.append("RZ", [q], [0.3 - 0.21 * q + 0.07 * layer])
        for q in range(layer % 2, n - 1, 2):
            c.append("CNOT" if layer % 3 else "CZ", [q, q + 1])
    return c


# ------------------------------------------------------------ bit order

def test_bit_order_of_indices_and_bitstrings():
    assert ep.index_to_bitstring(6, 3) == "011"
    assert ep.bitstring_to_index("011") == 6
    assert ep.index_to_bitstring(0, 0) == ""
    for i in range(16):
        assert ep.bitstring_to_index(ep.index_to_bitstring(i, 4)) == i
    # X on qubit 0 of |000>: index 1, printed with qubit 0 first.
    c = ep.Circuit(3).append("X", [0])
    state = ep.simulate(c)
    assert np.argmax(abs(state)) == 1
    assert ep.index_to_bitstring(1, 3) == "100"
    # CNOT(control 2, target 0) from |q2=1>: flips qubit 0.
    out = ep.simulate(ep.Circuit(3).append("X", [2]).append("CNOT", [2, 0]))
    assert np.argmax(abs(out)) == 0b101
    with pytest.raises(ValueError):
        ep.bitstring_to_index("01x")


# ------------------------------------------------------------ single gates

PLACEMENTS = {1: [[0], [3]], 2: [[0, 1], [1, 0], [3, 1], [0, 4]], 3: [[0, 1, 2], [2, 0, 1], [4, 1, 3]]}
GATE_CASES = [(name, qs) for name in ARITY for qs in PLACEMENTS[ARITY[name][0]]]


@pytest.mark.parametrize("name,qubits", GATE_CASES)
@pytest.mark.parametrize("fused", [-1, 0])
def test_each_gate_against_its_matrix(name, qubits, fused):
    n = 5
    params = [0.7, -1.3][:ARITY[name][1]]
    psi = random_state(n)
    c = ep.Circuit(n).append(name, qubits, params)
    got = ep.simulate(c, psi, max_fused=fused)
    np.testing.assert_allclose(got, apply_ref(psi, REF[name](*params), qubits, n), atol=1e-12)
    np.testing.assert_allclose(ep.gate_matrix(name, params), REF[name](*params), atol=1e-15)


def test_ms_partial_angle_and_native_identities():
    np.testing.assert_allclose(ep.gate_matrix("MS", [0.3, -0.4, 0.25]), _ms(0.3, -0.4, 0.25), atol=1e-15)
    # GPI(0) = X, GPI(pi/2) = Y, and GPI2(0) GPI2(0) = GPI2 twice = -iX.
    np.testing.assert_allclose(ep.gate_matrix("GPI", [0.0]), X, atol=1e-15)
    np.testing.assert_allclose(ep.gate_matrix("GPI", [np.pi / 2]), Y, atol=1e-15)
    g = ep.gate_matrix("GPI2", [0.0])
    np.testing.assert_allclose(g @ g, -1j * X, atol=1e-15)


@pytest.mark.parametrize("name,qubits,controls", [
    ("RY", [2], [0]), ("H", [0], [4, 2]), ("SWAP", [1, 3], [0]), ("CNOT", [3, 1], [4]),
    ("RZ", [1], [3]), ("X", [4], [0, 1, 2]),
])
def test_extra_controls(name, qubits, controls):
    n = 5
    params = [0.9][:ARITY[name][1]]
    psi = random_state(n)
    c = ep.Circuit(n).append(name, qubits, params, controls)
    ref = apply_ref(psi, _controlled(REF[name](*params), len(controls)), controls + qubits, n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=-1), ref, atol=1e-12)
    np.testing.assert_allclose(ep.simulate(c, psi), ref, atol=1e-12)


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
def test_dense_matrix_path(k, vector_width):
    n = 7
    qubits = [int(q) for q in RNG.choice(n, k, replace=False)]
    d = 1 << k
    phased_permutation = np.eye(d)[RNG.permutation(d)] * np.exp(1j * RNG.uniform(0, 6, d))[:, None]
    for mat in (random_unitary(k), np.diag(np.exp(1j * RNG.uniform(0, 6, d))), phased_permutation):
        psi = random_state(n)
        state = psi.copy()
        ep.apply_matrix(state, qubits, np.ascontiguousarray(mat, dtype=complex))
        np.testing.assert_allclose(state, apply_ref(psi, mat, qubits, n), atol=1e-12)


# Targets among the lowest qubits, which share one vector (up to 16 lanes), and
# controls below or above them.
LOW_PLACEMENTS = [
    ([0], []), ([1], []), ([3], [0]), ([2], [6]), ([0, 1], []), ([1, 3], [7]), ([2, 0, 5], []),
    ([0, 1, 2, 3], []), ([3, 2, 1, 0, 6], []), ([4, 0, 2, 1, 3], []), ([1, 4, 6], [2]), ([6, 5, 0, 7], [3]),
]


@pytest.mark.parametrize("qubits,controls", LOW_PLACEMENTS)
def test_dense_gates_on_the_lowest_qubits(qubits, controls, vector_width):
    n = 8
    u = random_unitary(len(qubits))
    psi = random_state(n)
    c = ep.Circuit(n).append_matrix(qubits, u, controls)
    ref = apply_ref(psi, _controlled(u, len(controls)), controls + qubits, n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=-1), ref, atol=1e-12)
    single = ep.simulate_float32(c, psi.astype(np.complex64), max_fused=-1)
    np.testing.assert_allclose(single, ref, atol=2e-6)


def test_matrix_gate_with_controls_and_in_circuits():
    n = 6
    u = random_unitary(2)
    psi = random_state(n)
    c = ep.Circuit(n).append_matrix([4, 1], u, [0]).append("H", [4])
    ref = apply_ref(apply_ref(psi, _controlled(u), [0, 4, 1], n), REF["H"](), [4], n)
    for fused in (-1, 0, 3):
        np.testing.assert_allclose(ep.simulate(c, psi, max_fused=fused), ref, atol=1e-12)


@pytest.mark.parametrize("call,message", [
    (lambda: ep.Circuit(3).append("CNOT", [0]), "acts on 2"),
    (lambda: ep.Circuit(3).append("H", [3]), "out of range"),
    (lambda: ep.Circuit(3).append("CZ", [1, 1]), "distinct"),
    (lambda: ep.Circuit(3).append("RX", [0]), "parameter"),
    (lambda: ep.Circuit(3).append("H", [0], [], [0]), "distinct"),
    (lambda: ep.Circuit(3).append("NOPE", [0]), "unknown"),
    (lambda: ep.Circuit(3).append_matrix([0, 1], np.eye(2, dtype=complex)), "4x4"),
    (lambda: ep.Circuit(8).append_matrix(list(range(6)), np.eye(64, dtype=complex)), "1 to 5"),
])
def test_invalid_gates_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_refused_gate_leaves_circuit_unchanged():
    c = ep.Circuit(2).append("H", [0])
    with pytest.raises(ValueError):
        c.append("CNOT", [0, 2])
    assert len(c) == 1


# ------------------------------------------------------------ circuits

@pytest.mark.parametrize("n", [1, 2, 3, 5, 8])
@pytest.mark.parametrize("fused", [-1, 1, 2, 3, 4, 5, 0])
def test_random_circuits_match_dense_products(n, fused, vector_width):
    c, ref = random_circuit(n, 60)
    expected = run_ref(ref, n)
    np.testing.assert_allclose(ep.simulate(c, max_fused=fused), expected, atol=1e-11)
    psi = random_state(n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=fused), run_ref(ref, n, psi), atol=1e-11)


@pytest.mark.parametrize("n", [1, 4, 17])
def test_runner_from_zero_into_a_buffer_and_from_a_given_state(n):
    c, ref = random_circuit(n, 40)
    got = ep.final_state(c)
    np.testing.assert_allclose(got, run_ref(ref, n), atol=1e-11)
    assert np.array_equal(got, ep.simulate(c, threads=0))
    buf = random_state(n)  # whatever the buffer held is overwritten
    ep.final_state_into(c, buf)
    assert np.array_equal(buf, got)
    psi = random_state(n)
    expected = ep.simulate(c, psi, threads=0)
    ep.run_circuit(c, psi)
    assert np.array_equal(psi, expected)
    with pytest.raises(ValueError, match="differ in qubit count"):
        ep.final_state_into(c, np.zeros(2 << n, dtype=complex))


def test_large_states_run_in_cache_blocks(vector_width):
    """21 qubits: runs of gates below qubit 16 are applied chunk by chunk."""
    n = 21
    gates = []
    for part in range(3):
        gates += random_circuit(16, 15)[1]
        gates += [(REF["H"](), [20 - part]), (REF["CNOT"](), [17 + part, 3])]
    big = ep.Circuit(n)
    for mat, qubits in gates:
        big.append_matrix(qubits, np.ascontiguousarray(mat, dtype=complex))
    psi = random_state(n)
    got = ep.simulate(big, psi, threads=0)
    np.testing.assert_allclose(got, run_ref(gates, n, psi), atol=1e-11)
    assert np.array_equal(got, ep.simulate(big, psi, threads=-1))
    np.testing.assert_allclose(ep.simulate(big, psi, max_fused=-1), got, atol=1e-12)  # one sweep per gate
    assert ep.memory_sweeps(big) < len(ep.fused_blocks(big))


def test_fusion_bounds_block_width_and_cuts_passes():
    c = layered_circuit(10, 6)
    for width in (2, 3, 4, 5):
        blocks = ep.fused_blocks(c, width)
        assert all(len(t) + len(ctl) <= width for _, t, ctl in blocks)
        assert len(blocks) < len(c) / 3
    # A diagonal-only circuit stays diagonal after fusion; permutations stay permutations.
    diag = ep.Circuit(4).append("RZ", [0], [0.3]).append("CZ", [0, 1]).append("T", [1]).append("S", [0])
    assert [b[0] for b in ep.fused_blocks(diag, 2)] == ["diagonal"]
    perm = ep.Circuit(3).append("X", [0]).append("CNOT", [0, 1]).append("SWAP", [1, 2])
    assert [b[0] for b in ep.fused_blocks(perm, 3)] == ["permutation"]


def test_wide_gates_pass_unfused_between_blocks():
    c = ep.Circuit(5)
    c.append("H", [0]).append("CCX", [0, 1, 2]).append("RY", [2], [0.4]).append("CSWAP", [2, 3, 4]).append("H", [4])
    blocks = ep.fused_blocks(c, 2)
    assert ("permutation", [2], [0, 1]) in blocks  # CCX kept as a controlled X
    expected = run_ref([(REF["H"](), [0]), (REF["CCX"](), [0, 1, 2]), (REF["RY"](0.4), [2]),
                        (REF["CSWAP"](), [2, 3, 4]), (REF["H"](), [4])], 5, psi := random_state(5))
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=2), expected, atol=1e-12)


@pytest.mark.parametrize("n", [1, 3, 6])
def test_unitary_matches_reference_and_is_unitary(n):
    c, ref = random_circuit(n, 40)
    expected = ref_unitary(ref, n)
    for fused in (-1, 0, 3):
        u = ep.unitary(c, max_fused=fused)
        np.testing.assert_allclose(u, expected, atol=1e-11)
        np.testing.assert_allclose(u @ u.conj().T, np.eye(1 << n), atol=1e-11)
    # Column j is the circuit run on basis state j.
    np.testing.assert_allclose(ep.unitary(c)[:, 3 % (1 << n)], ep.simulate(c, ep.basis_state(n, 3 % (1 << n))),
                               atol=1e-12)


# ------------------------------------------------------------ state space

def test_norms_inner_products_probabilities():
    n = 9
    c, _ = random_circuit(n, 80)
    psi = ep.simulate(c)
    assert ep.norm2(psi) == pytest.approx(1.0, abs=1e-12)
    a, b = random_state(n) * 3, random_state(n)
    assert ep.norm2(a) == pytest.approx(9.0, rel=1e-12)
    assert ep.normalize(a) == pytest.approx(3.0, rel=1e-12)
    assert np.linalg.norm(a) == pytest.approx(1.0, abs=1e-12)
    assert ep.inner_product(a, b) == pytest.approx(np.vdot(a, b), abs=1e-12)
    np.testing.assert_allclose(ep.probabilities(b), abs(b) ** 2, atol=1e-15)


def test_scaled_sums_and_the_fisher_information_of_derivative_states():
    n = 15  # threaded
    a, b = random_state(n), random_state(n)
    expected = a + 0.25 * b
    ep.add_scaled(a, 0.25, b)
    np.testing.assert_allclose(a, expected, atol=1e-15)
    psi = random_state(n)
    d = [random_state(n) * s for s in (1.0, 0.5, 2.0)]
    g = np.array([[np.vdot(x, y) - np.vdot(x, psi) * np.vdot(psi, y) for y in d] for x in d])
    f = ep.fisher_information(psi, d)
    np.testing.assert_allclose(f, 4 * g.real, atol=1e-12)
    assert np.array_equal(f, f.T)


# Rows and lengths off the tile, block and panel sizes, and over several panels.
@pytest.mark.parametrize("rows_a, rows_b, length", [(1, 1, 1), (3, 5, 7), (70, 33, 256), (9, 4, 1030)])
def test_overlap_matrices_against_numpy(rows_a, rows_b, length):
    rng = np.random.default_rng(rows_a * 1000 + length)
    a = rng.normal(size=(rows_a, length)) + 1j * rng.normal(size=(rows_a, length))
    b = rng.normal(size=(rows_b, length)) + 1j * rng.normal(size=(rows_b, length))
    np.testing.assert_allclose(ep.overlap_matrix(a, b), a.conj() @ b.T, rtol=1e-12, atol=1e-12 * length)
    gram = ep.overlap_matrix(a)
    np.testing.assert_allclose(gram, a.conj() @ a.T, rtol=1e-12, atol=1e-12 * length)
    assert np.array_equal(gram, gram.conj().T)
    # an entry's sum does not depend on where it falls in the matrix
    i, j = rows_a - 1, rows_b - 1
    assert ep.overlap_matrix(a[i:i + 1], b[j:j + 1])[0, 0] == ep.overlap_matrix(a, b)[i, j]
    square = ep.overlap_matrix(a, a)
    assert np.array_equal(square[np.triu_indices(rows_a, 1)], gram[np.triu_indices(rows_a, 1)])
    assert np.array_equal(np.diag(square).real, np.diag(gram)) and not np.diag(gram).imag.any()


def test_overlap_matrices_of_nothing():
    assert ep.overlap_matrix(np.zeros((0, 4), complex)).shape == (0, 0)
    assert np.array_equal(ep.overlap_matrix(np.ones((2, 0), complex), np.ones((3, 0), complex)), np.zeros((2, 3)))


def test_buffers_are_aligned_and_shared_without_copies():
    c = layered_circuit(6, 2)
    out = ep.simulate(c)
    assert out.ctypes.data % 64 == 0 and out.flags.writeable and out.base is not None
    buf = np.zeros(64, dtype=complex)
    buf[0] = 1
    address = buf.ctypes.data
    ep.simulate_into(c, buf)
    assert buf.ctypes.data == address
    np.testing.assert_allclose(buf, out, atol=1e-13)


def test_float32_kernels_agree_with_double(vector_width):
    c, _ = random_circuit(7, 80)
    single = ep.simulate_float32(c)
    assert single.dtype == np.complex64
    np.testing.assert_allclose(single, ep.simulate(c), atol=2e-5)


@pytest.mark.parametrize("circuit", [lambda: layered_circuit(21, 6), lambda: random_circuit(21, 60)[0]],
                         ids=["layered", "random"])
def test_float32_large_states_threaded_and_against_double(circuit, vector_width):
    """21 qubits: cache-blocked sweeps on complex64, on threads as on one."""
    c = circuit()
    single = ep.simulate_float32(c, threads=0)
    assert single.dtype == np.complex64 and single.ctypes.data % 64 == 0
    assert np.array_equal(single, ep.simulate_float32(c, threads=-1))
    np.testing.assert_allclose(single, ep.simulate(c, threads=0), atol=1e-6)


# ------------------------------------------------------------ expectation values

def pauli_matrix(text):
    """Full matrix of a Pauli string whose character i acts on qubit i (little-endian index)."""
    return kron_all(PAULI[ch] for ch in reversed(text))  # qubit n-1 is the most significant factor


@pytest.mark.parametrize("text", ["Z", "X", "Y", "IZ", "XX", "YI", "XY", "YY", "ZXY", "YYY", "XIZY",
                                  "YZIXY", "IIIIII", "ZZZZZZ", "YXYXYX", "IIIIIY"])
def test_pauli_strings_against_explicit_matrices(text):
    n = len(text)
    psi = random_state(n)
    expected = np.vdot(psi, pauli_matrix(text) @ psi).real
    assert ep.expectation(psi, [(1.0, text)]) == pytest.approx(expected, abs=1e-12)


def test_pauli_terms_from_text_and_pairs():
    assert ep.pauli_masks("XIZY") == (0b1001, 0b1100)
    assert ep.pauli_masks([(3, "Y"), (0, "X"), (2, "Z"), (1, "I")]) == ep.pauli_masks("XIZY")
    for bad in ([(1, "X"), (1, "Z")], [(2, "I"), (2, "I")], [(0, "W")]):
        with pytest.raises(ValueError):
            ep.pauli_masks(bad)


def test_weighted_pauli_sums_and_grouping():
    n = 8
    psi = random_state(n) * 1.7  # unnormalised on purpose: <psi|H|psi> as is
    letters = np.array(list("IXYZ"))
    terms = [(float(RNG.normal()), "".join(RNG.choice(letters, n))) for _ in range(12)]
    # Shared X masks are measured in one sweep; include several.
    terms += [(0.5, "ZZIIIIII"), (-0.25, "IZIZIIII"), (0.75, "XZIIIIII"), (1.5, "XIZIIIII"), (2.0, "YIIIIIII")]
    h = sum(c * pauli_matrix(t) for c, t in terms)
    expected = np.vdot(psi, h @ psi).real
    assert ep.expectation(psi, terms) == pytest.approx(expected, abs=1e-11)
    assert ep.expectation(psi, []) == 0.0
    with pytest.raises(ValueError):
        ep.expectation(psi, [(1.0, "Q")])
    with pytest.raises(ValueError):
        ep.expectation(psi, [(1.0, "X" * (n + 1))])


@pytest.mark.parametrize("threads", [-1, 0])
def test_pauli_sums_on_states_of_many_blocks(threads):
    """14 qubits: the sweeps span several reduction blocks and runs of every length."""
    n = 14
    psi = random_state(n)
    words = ["X" + "I" * 13, "IIIIIIIIIIIIIY", "ZZZZZZZZZZZZZZ", "IXIIYIIIIZIIII", "IIIIIIIXXIIIII",
             "YZIIIIIIIIIIIX", "IIIIIIZIIIIIIZ", "IIIIIIIIIIIIII"]
    terms = [(0.5 + i, w) for i, w in enumerate(words)]
    expected = 0.0
    for c, w in terms:
        applied = psi
        for q, p in enumerate(w):
            if p != "I":
                applied = apply_ref(applied, PAULI[p], [q], n)
        expected += c * np.vdot(psi, applied).real
    assert ep.expectation(psi, terms, threads=threads) == pytest.approx(expected, abs=1e-10)


@pytest.mark.parametrize("n", [1, 5, 12, 13, 16])  # within one reduction block, a whole one, several
def test_z_expectations_of_every_qubit_in_one_pass(n):
    psi = random_state(n)
    z = ep.z_expectations(psi)
    bits = (np.arange(2 ** n)[:, None] >> np.arange(n)) & 1
    expected = (np.abs(psi[:, None]) ** 2 * (1 - 2 * bits)).sum(axis=0)
    np.testing.assert_allclose(z, expected, atol=1e-12)
    for q in (0, n - 1):
        assert z[q] == pytest.approx(ep.expectation(psi, [(1.0, "I" * q + "Z")]), abs=1e-12)
    # fixed blocks: the same bits under every policy
    assert all(ep.z_expectations(psi, threads=t) == z for t in (0, 1, 3))
    np.testing.assert_allclose(ep.z_expectations_float32(psi.astype(np.complex64)), z, atol=1e-6)


def test_z_expectations_of_basis_states_are_exact():
    psi = np.zeros(2 ** 5, dtype=complex)
    psi[0b10110] = 1j
    assert ep.z_expectations(psi) == [1.0, -1.0, -1.0, 1.0, -1.0]
    assert ep.z_expectations(np.full(8, 1 / np.sqrt(8), dtype=complex)) == pytest.approx([0.0] * 3, abs=1e-15)


def test_dense_observable_expectation():
    n = 6
    psi = random_state(n)
    m = RNG.normal(size=(8, 8)) + 1j * RNG.normal(size=(8, 8))
    qubits = [4, 0, 2]
    full_applied = apply_ref(psi, m, qubits, n)
    assert ep.expectation_matrix(psi, qubits, m) == pytest.approx(np.vdot(psi, full_applied), abs=1e-12)
    d = np.diag(RNG.normal(size=4)).astype(complex)  # goes through the diagonal form first
    assert ep.expectation_matrix(psi, [1, 5], d) == pytest.approx(np.vdot(psi, apply_ref(psi, d, [1, 5], n)),
                                                                  abs=1e-12)


# ------------------------------------------------------------ partial traces

def reduced_ref(rho, n, kept):
    """tr over the qubits not kept; qubit q is bit q; kept[0] the result's most significant bit."""
    t = rho.reshape([2] * (2 * n))
    axes = [n - 1 - q for q in kept]  # C-order reshape: axis 0 is qubit n-1
    rest = [a for a in range(n) if a not in axes]
    t = t.transpose(axes + rest + [n + a for a in axes] + [n + a for a in rest])
    dk, de = 1 << len(kept), 1 << len(rest)
    return np.einsum("ieje->ij", t.reshape(dk, de, dk, de))


def random_matrix(d):
    return RNG.normal(size=(d, d)) + 1j * RNG.normal(size=(d, d))


@pytest.mark.parametrize("n, kept", [(1, []), (1, [0]), (3, [1]), (4, [3, 0]), (4, [0, 1, 2, 3]),
                                     (5, [1, 2]), (5, [4, 3]), (6, [0, 5, 2]), (11, [10, 0, 5])])
def test_partial_trace_by_kept_qubits(n, kept):
    rho = random_matrix(1 << n)
    expected = reduced_ref(rho, n, kept)
    np.testing.assert_allclose(ep.partial_trace_qubits(rho, n, kept), expected, atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace_qubits(rho.T.copy().T, n, kept), expected, atol=1e-10)
    psi = random_state(n)
    pure = ep.partial_trace_pure_qubits(psi, n, kept)
    np.testing.assert_allclose(pure, reduced_ref(np.outer(psi, psi.conj()), n, kept), atol=1e-12)
    assert np.array_equal(pure, pure.conj().T)


@pytest.mark.parametrize("dim_a, dim_b", [(1, 5), (3, 1), (2, 3), (3, 3), (5, 7), (40, 60)])
def test_bipartite_partial_traces_read_strided_leading_blocks(dim_a, dim_b):
    d = dim_a * dim_b
    big = random_matrix(d + 3)
    rho = big[::-1, ::-1][3:, 3:]  # negative strides, leading block of a larger buffer
    assert not rho.flags.c_contiguous
    split = rho.reshape(dim_a, dim_b, dim_a, dim_b)
    a, b = [(dim_a, dim_b)], [(dim_b, 1)]
    np.testing.assert_allclose(ep.partial_trace(rho, a, b), np.einsum("ikjk->ij", split), atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace(rho, b, a), np.einsum("kikj->ij", split), atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace(rho, a + b, []), rho, atol=0)
    assert ep.partial_trace(rho, [], a + b)[0, 0] == pytest.approx(np.trace(rho), abs=1e-10)
    psi = RNG.normal(size=d) + 1j * RNG.normal(size=d)
    split = np.outer(psi, psi.conj()).reshape(dim_a, dim_b, dim_a, dim_b)
    for kept, traced, expected in ((a, b, split.trace(axis1=1, axis2=3)), (b, a, split.trace(axis1=0, axis2=2))):
        pure = ep.partial_trace_pure(psi, kept, traced)
        np.testing.assert_allclose(pure, expected, atol=1e-10)
        assert np.array_equal(pure, pure.conj().T)
    # tr_B: the conjugated overlaps of psi's rows
    assert np.array_equal(ep.partial_trace_pure(psi, a, b), ep.overlap_matrix(psi.reshape(dim_a, dim_b)).conj())


def test_partial_trace_refuses_repeated_or_foreign_qubits():
    rho = random_matrix(8)
    for kept in ([1, 1], [3]):
        with pytest.raises(ValueError):
            ep.partial_trace_qubits(rho, 3, kept)


# ------------------------------------------------------------ density matrices

def ref_kraus(name, p):
    return {
        "depolarizing": [np.sqrt(1 - p) * I2, np.sqrt(p / 3) * X, np.sqrt(p / 3) * Y, np.sqrt(p / 3) * Z],
        "amplitude_damping": [np.array([[1, 0], [0, np.sqrt(1 - p)]]), np.array([[0, np.sqrt(p)], [0, 0]])],
        "phase_damping": [np.array([[1, 0], [0, np.sqrt(1 - p)]]), np.array([[0, 0], [0, np.sqrt(p)]])],
        "bit_flip": [np.sqrt(1 - p) * I2, np.sqrt(p) * X],
        "phase_flip": [np.sqrt(1 - p) * I2, np.sqrt(p) * Z],
    }[name]


def embed(mat, qubits, n):
    return np.stack([apply_ref(col, mat, qubits, n) for col in np.eye(1 << n, dtype=complex).T], axis=1)


def random_density(n, threads=-1, psi=None):
    rho = ep.Density(n, threads)
    rho.set_pure(random_state(n) if psi is None else psi)
    rho.run(ep.Circuit(n).append("H", [0]))
    rho.channel("depolarizing", 0, 0.3)  # mixed
    return rho


CHANNELS = ["depolarizing", "amplitude_damping", "phase_damping", "bit_flip", "phase_flip"]


@pytest.mark.parametrize("name", CHANNELS)
def test_ready_kraus_sets(name):
    got = ep.kraus(name, 0.23)
    for k, ref in zip(got, ref_kraus(name, 0.23), strict=True):
        np.testing.assert_allclose(k, ref, atol=1e-15)
    np.testing.assert_allclose(sum(k.conj().T @ k for k in got), I2, atol=1e-15)
    with pytest.raises(ValueError):
        ep.kraus(name, 1.5)


@pytest.mark.parametrize("name", CHANNELS)
@pytest.mark.parametrize("qubit", [0, 2])
def test_channels_match_explicit_kraus_sums_and_keep_trace(name, qubit):
    n = 3
    rho = random_density(n)
    before = rho.matrix()
    rho.channel(name, qubit, 0.37)
    expected = sum(embed(k, [qubit], n) @ before @ embed(k, [qubit], n).conj().T for k in ref_kraus(name, 0.37))
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-12)
    assert rho.trace() == pytest.approx(1.0, abs=1e-12)


def test_two_qubit_kraus_channel():
    n = 4
    rho = random_density(n)
    before = rho.matrix()
    p = 0.2
    ks = [np.sqrt(1 - p) * np.eye(4), np.sqrt(p) * np.kron(X, I2)]  # X on the first listed qubit
    rho.kraus([3, 1], [k.astype(complex) for k in ks])
    expected = sum(embed(k, [3, 1], n) @ before @ embed(k, [3, 1], n).conj().T for k in ks)
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-12)
    with pytest.raises(ValueError):
        rho.kraus([0, 1, 2], [np.eye(8, dtype=complex)])


@pytest.mark.parametrize("fused", [-1, 0, 2])
def test_density_gates_and_readouts(fused):
    n = 4
    c, ref = random_circuit(n, 30)
    psi = random_state(n)
    rho = ep.Density(n)
    rho.set_pure(psi)
    rho.run(c, fused)
    u = ref_unitary(ref, n)
    expected = u @ np.outer(psi, psi.conj()) @ u.conj().T
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-11)
    assert rho.purity() == pytest.approx(1.0, abs=1e-11)
    np.testing.assert_allclose(rho.probabilities(), np.diag(expected).real, atol=1e-12)
    rho.channel("amplitude_damping", 1, 0.4)
    m = rho.matrix()
    assert rho.purity() == pytest.approx(np.trace(m @ m).real, abs=1e-12)
    terms = [(0.3, "XYZI"), (-1.1, "IIZZ"), (0.7, "YIIX"), (0.2, "IIII")]
    h = sum(cf * pauli_matrix(t) for cf, t in terms)
    assert rho.expectation(terms) == pytest.approx(np.trace(m @ h).real, abs=1e-12)


def test_circuits_read_from_gate_tuples_match_appended_ones():
    gates = [("H", [0], None), ("RX", [2], 0.3), ("CNOT", [2, 1], None), ("RZ", [1], -1.2), ("SWAP", [0, 2], None),
             ("CCX", [0, 1, 2], None), ("T", [1], None)]
    appended = ep.Circuit(3)
    for name, qubits, angle in gates:
        appended.append(name, qubits, [] if angle is None else [angle])
    read = ep.Circuit.from_gates(3, gates)
    assert len(read) == len(gates)
    assert np.array_equal(ep.simulate(read), ep.simulate(appended))
    with pytest.raises(ValueError, match="unknown gate"):
        ep.Circuit.from_gates(1, [("NOPE", [0], None)])
    with pytest.raises(ValueError):
        ep.Circuit.from_gates(2, [("CNOT", [0, 0], None)])


@pytest.mark.parametrize("n", [3, 7])
def test_small_states_run_gate_by_gate_exactly_as_unfused(n):
    c = layered_circuit(n, 4)
    assert np.array_equal(ep.simulate(c), ep.simulate(c, max_fused=-1))


# ------------------------------------------------------------ sampling

def test_sampling_frequencies_within_statistical_bounds():
    probs = np.array([0.5, 0.25, 0.125, 0.0, 0.0625, 0.0625, 0.0, 0.0])
    psi = np.sqrt(probs).astype(complex) * np.exp(1j * np.arange(8))
    shots = 200_000
    idx, counts = ep.sample_counts(psi, shots, seed=7)
    assert counts.sum() == shots and list(idx) == sorted(idx)
    assert not set(idx) & {3, 6, 7}  # zero-probability outcomes never drawn
    freq = np.zeros(8)
    freq[idx] = counts
    sigma = np.sqrt(shots * probs * (1 - probs))
    assert np.all(abs(freq - shots * probs) <= 5 * sigma + 1e-9)
    again = ep.sample_counts(psi, shots, seed=7)
    assert all(np.array_equal(a, b) for a, b in zip(again, (idx, counts)))
    assert not np.array_equal(ep.sample_counts(psi, shots, seed=8)[1], counts)


def test_sampling_large_states_and_probability_vectors():
    n = 16  # several reduction blocks
    psi = ep.simulate(layered_circuit(n, 3))
    p = abs(psi) ** 2
    shots = 400_000
    seq = ep.sample_counts(psi, shots, seed=11, threads=-1)
    par = ep.sample_counts(psi, shots, seed=11, threads=0)
    assert all(np.array_equal(a, b) for a, b in zip(seq, par))
    idx, counts = seq
    # Chi-square over the outcomes expected 50+ times.
    freq = np.zeros(1 << n)
    freq[idx] = counts
    big = p * shots >= 50
    chi2 = (((freq[big] - shots * p[big]) ** 2) / (shots * p[big])).sum()
    dof = big.sum() - 1
    assert chi2 < dof + 6 * np.sqrt(2 * dof)
    pi, pc = ep.sample_probabilities(p, shots, 11)
    assert pc.sum() == shots
    with pytest.raises(ValueError):
        ep.sample_probabilities(np.zeros(4), 10, 1)


# Outcome 7, the last one drawn, is rare: a sampler that pins a draw to the top of the range shows there.
SAMPLED = np.array([0.3, 0.2, 0.15, 0.0, 0.12, 0.1, 0.11, 0.02])


@pytest.mark.parametrize("source", ["state", "probabilities"])
@pytest.mark.parametrize("shots, runs", [(1, 30_000), (2, 15_000), (7, 5_000), (1000, 40), (300_000, 1)])
def test_sampled_counts_follow_the_probabilities(source, shots, runs):
    psi = np.sqrt(SAMPLED).astype(complex) * np.exp(1j * np.arange(8))
    sample = ep.sample_counts if source == "state" else ep.sample_probabilities
    weights = psi if source == "state" else SAMPLED
    freq = np.zeros(len(SAMPLED))
    for seed in range(runs):  # counts of independent seeds add up to one multinomial draw
        idx, counts = sample(weights, shots, seed)
        freq[idx] += counts
    assert freq.sum() == shots * runs and not freq[SAMPLED == 0].any()
    drawn = SAMPLED > 0
    assert scipy.stats.chisquare(freq[drawn], shots * runs * SAMPLED[drawn]).pvalue > 1e-4


@pytest.mark.parametrize("counts", [[1] * 8, [1, 1], [5, 1, 2], [3, 3, 3, 3]])
def test_shot_order_is_a_uniform_permutation(counts):
    # every position holds each outcome in proportion to its count, whatever the position
    runs = 12_000
    total = sum(counts)
    table = np.zeros((total, len(counts)))  # (position, outcome)
    for seed in range(runs):
        order = ep.shuffle_counts(list(range(len(counts))), counts, seed)
        table[np.arange(total), order] += 1
    assert np.array_equal(table.sum(axis=0), runs * np.array(counts))
    expected = np.outer(np.full(total, runs), np.array(counts) / total)
    # the table's rows and columns have fixed sums: (positions - 1) (outcomes - 1) degrees of freedom
    result = scipy.stats.chisquare(table.ravel(), expected.ravel(), ddof=total + len(counts) - 2)
    assert result.pvalue > 1e-4


def chi_squared_ok(observed, expected, min_expected=20):
    """Pearson's statistic over the cells expected min_expected+ times (the rest pooled) below the
    chi-squared quantile of p = 1e-6 for its degrees of freedom."""
    from scipy.stats import chi2
    big = expected >= min_expected
    obs = np.append(observed[big], observed[~big].sum())
    exp = np.append(expected[big], expected[~big].sum())
    keep = exp > 0
    stat = ((obs[keep] - exp[keep]) ** 2 / exp[keep]).sum()
    return stat < chi2.ppf(1 - 1e-6, keep.sum() - 1), stat


@pytest.mark.parametrize("n, p", [
    (1, 0.3), (7, 0.02), (40, 0.2), (1000, 0.004),           # inversion: means below 10
    (25, 0.5), (200, 0.07), (1000, 0.37), (10**6, 0.3),       # rejection: means of 10 and more
    (10**5, 0.9999),                                          # mirrored
])
def test_binomial_draws_follow_the_binomial_law(n, p):
    from scipy.stats import binom
    draws = ep.binomial(n, p, 200_000, 3)
    assert draws.max() <= n
    lo, hi = int(draws.min()), int(draws.max())
    observed = np.bincount(draws.astype(np.int64) - lo, minlength=hi - lo + 1).astype(float)
    expected = binom.pmf(np.arange(lo, hi + 1), n, p) * draws.size
    # the mass outside the drawn range belongs to the pooled cell
    expected[0] += binom.cdf(lo - 1, n, p) * draws.size
    expected[-1] += binom.sf(hi, n, p) * draws.size
    ok, stat = chi_squared_ok(observed, expected)
    assert ok, stat
    assert np.array_equal(draws, ep.binomial(n, p, 200_000, 3))


def test_binomial_certain_ends():
    assert ep.binomial(3, 1.0, 10, 1).tolist() == [3] * 10
    assert ep.binomial(50, 0.0, 10, 1).tolist() == [0] * 10
    assert ep.binomial(0, 0.5, 10, 1).tolist() == [0] * 10


@pytest.mark.parametrize("n_qubits, shots", [(3, 1000), (4, 10**6), (10, 1500), (14, 3000), (16, 10**6)])
def test_sampled_counts_pass_a_chi_squared_test(n_qubits, shots):
    # few outcomes and many shots (binomials per outcome), and many outcomes with few shots
    # (sorted uniforms per block), over one and several reduction blocks
    psi = ep.simulate(layered_circuit(n_qubits, 3))
    p = abs(psi) ** 2
    for seed in (1, 2):
        idx, counts = ep.sample_counts(psi, shots, seed=seed)
        assert counts.sum() == shots and list(idx) == sorted(idx) and np.all(counts > 0)
        freq = np.zeros(1 << n_qubits)
        freq[idx] = counts
        ok, stat = chi_squared_ok(freq, p / p.sum() * shots)
        assert ok, (seed, stat)


def test_shots_are_a_shuffle_of_the_counts():
    psi = ep.simulate(ep.Circuit(3).append("H", [0]).append("H", [2]))
    shots = ep.shots(psi, 1000, 5)
    idx, counts = ep.sample_counts(psi, 1000, 5)
    values, tally = np.unique(shots, return_counts=True)
    assert np.array_equal(values, idx) and np.array_equal(tally, counts)
    assert not np.all(np.diff(shots.astype(np.int64)) >= 0)


@pytest.mark.parametrize("rows", [
    np.random.default_rng(3).integers(0, 2, (1000, 4)),    # few columns, many rows: tallied
    np.random.default_rng(4).integers(0, 2, (30, 20)),     # wide rows: sorted
    np.array([[1, 1, 0], [0, 0, 0], [1, 1, 0], [0, 1, 1]]),
    np.random.default_rng(5).integers(0, 3, (50, 2)),      # not only bits
    np.zeros((0, 3), dtype=np.int64),
])
def test_row_counts_are_the_distinct_rows_in_order(rows):
    keys, counts = ep.count_rows(rows)
    values, tally = np.unique(rows, axis=0, return_counts=True)  # rows in lexicographic order
    assert keys == ["".join(map(str, row)) for row in values]
    assert counts == tally.tolist()


# ------------------------------------------------------------ threads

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


# ------------------------------------------------------------ adjoint gradients

def _rebuilt(n, ops, changed=None, value=0.0):
    """An engine circuit and its reference from (name, qubits, params) with op `changed` angle set."""
    c, ref = ep.Circuit(n), []
    for k, (name, qubits, params) in enumerate(ops):
        params = list(params)
        if changed is not None and changed[0] == k:
            params[changed[1]] = value
        c.append(name, qubits, params)
        ref.append((REF[name](*params), qubits))
    return c, ref


def _ref_expectation(ref, n, terms):
    psi = run_ref(ref, n)
    return sum(coeff * np.vdot(psi, pauli_matrix(text) @ psi).real for coeff, text in terms)


def _random_ops(n, count, kinds):
    ops = []
    for _ in range(count):
        name = kinds[RNG.integers(len(kinds))]
        nq, npar = ARITY[name]
        qubits = [int(q) for q in RNG.choice(n, nq, replace=False)]
        params = [float(p) for p in RNG.uniform(-np.pi, np.pi, npar)]
        if name == "MS" and RNG.random() < 0.5:
            params.append(float(RNG.uniform(0, np.pi)))  # a partial entangling angle is an angle too
        ops.append((name, qubits, params))
    return ops


TERMS = [(0.7, "ZIX"), (-0.4, "YYI"), (1.3, "IZZ"), (0.25, "XIY")]


@pytest.mark.parametrize("kinds", [("RX", "RY", "RZ", "CNOT", "H", "CZ"),
                                   tuple(ARITY)], ids=["rotations", "every-kind"])
def test_adjoint_gradients_against_numeric_derivatives(kinds):
    n = 3
    ops = _random_ops(n, 24, kinds)
    c, ref = _rebuilt(n, ops)
    value, grads = ep.adjoint_gradients(c, TERMS)
    assert value == pytest.approx(_ref_expectation(ref, n, TERMS), abs=1e-12)
    assert [len(g) for g in grads] == [len(p) for _, _, p in ops]
    h = 1e-5
    for k, (_, _, params) in enumerate(ops):
        for j, p in enumerate(params):
            up = _ref_expectation(_rebuilt(n, ops, (k, j), p + h)[1], n, TERMS)
            down = _ref_expectation(_rebuilt(n, ops, (k, j), p - h)[1], n, TERMS)
            assert grads[k][j] == pytest.approx((up - down) / (2 * h), abs=1e-8)


def test_adjoint_gradients_match_the_parameter_shift_rule_and_thread_counts():
    # RY/RZ angles: the shift rule (pi/2, divided by 2) is exact; 15 qubits run threaded
    c = layered_circuit(15, 3)
    mean_z = [(1 / 15, "I" * q + "Z" + "I" * (14 - q)) for q in range(15)]
    value, grads = ep.adjoint_gradients(c, mean_z, threads=-1)
    value0, grads0 = ep.adjoint_gradients(c, mean_z, threads=0)
    assert value0 == pytest.approx(value, abs=1e-12)
    np.testing.assert_allclose(np.concatenate([g for g in grads0 if g]),
                               np.concatenate([g for g in grads if g]), atol=1e-12)
    small = layered_circuit(4, 3)
    ops = []
    for layer in range(3):
        for q in range(4):
            ops.append(("RY", [q], [0.1 + 0.37 * q + 0.11 * layer]))
            ops.append(("RZ", [q], [0.3 - 0.21 * q + 0.07 * layer]))
        ops += [("CNOT" if layer % 3 else "CZ", [q, q + 1], []) for q in range(layer % 2, 3, 2)]
    terms = [(0.25, "I" * q + "Z" + "I" * (3 - q)) for q in range(4)]
    _, grads = ep.adjoint_gradients(small, terms)
    for k, (_, _, params) in enumerate(ops):
        if params:
            up = _ref_expectation(_rebuilt(4, ops, (k, 0), params[0] + np.pi / 2)[1], 4, terms)
            down = _ref_expectation(_rebuilt(4, ops, (k, 0), params[0] - np.pi / 2)[1], 4, terms)
            assert grads[k][0] == pytest.approx((up - down) / 2, abs=1e-12)


def test_adjoint_gradients_refuse_controlled_angles_and_foreign_qubits():
    with pytest.raises(ValueError, match="extra controls"):
        ep.adjoint_gradients(ep.Circuit(2).append("RY", [1], [0.3], [0]), [(1.0, "ZI")])
    with pytest.raises(ValueError, match="lacks"):
        ep.adjoint_gradients(ep.Circuit(2).append("RY", [1], [0.3]), [(1.0, "IIZ")])
    # angle-free gates with controls are fine: nothing to differentiate there
    value, grads = ep.adjoint_gradients(ep.Circuit(2).append("X", [0]).append("X", [1], [], [0]), [(1.0, "IZ")])
    assert value == pytest.approx(-1.0) and grads == [[], []]
