import math
import re

import numpy as np
import pytest

from korvid.algorithms.vqe import VQE, VQEResult, create_hardware_efficient_ansatz, create_uccsd_ansatz
from korvid.core import GateType, UnifiedCircuit
from support.state_reference import cirq_state, hamiltonian_matrix, pauli_matrix, random_circuit
from support.simulator_backends import lightning, mock, qsim
from support.templates import gates

S = 1 / math.sqrt(2)


def circuit_of(n, *gate_list):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *angle in gate_list:
        c.add_gate(kind, targets=targets, parameters={"angle": angle[0]} if angle else None)
    return c


def solver(hamiltonian=(), factory=None, **kwargs):
    return VQE(list(hamiltonian), factory or create_hardware_efficient_ansatz(1, 1), **kwargs)


class StateBackend:
    """A caller's backend: the state as a plain list of complex numbers, from Cirq."""

    def __init__(self):
        self.calls = 0

    def execute(self, circuit):
        self.calls += 1
        return list(cirq_state(circuit))


# ---------------------------------------------------------------- simulation

@pytest.mark.parametrize("gate_list, n, expected", [
    ([("H", [0])], 2, [S, S, 0, 0]),
    ([("H", [0]), ("CNOT", [0, 1])], 2, [S, 0, 0, S]),
    ([("RY", [0], math.pi / 2)], 1, [S, S]),  # RY turns |0> towards +|1>
    ([("RZ", [0], math.pi)], 1, [-1j, 0]),  # RZ(t) = diag(e^(-it/2), e^(it/2))
    ([("X", [0]), ("X", [1]), ("X", [1])], 2, [0, 1, 0, 0]),  # X is applied, not skipped
])
def test_known_states(gate_list, n, expected):
    assert np.allclose(solver()._simulate_circuit(circuit_of(n, *gate_list)), expected)


def test_every_gate_kind_is_simulated():
    c = random_circuit(4, 50, 9)
    assert np.allclose(solver()._simulate_circuit(c), cirq_state(c), atol=1e-9)


def test_apply_gate_returns_a_new_state():
    x = circuit_of(1, ("X", [0])).gates[0]
    state = np.array([1, 0], complex)
    out = solver()._apply_gate(state, x, 5)
    assert out is not state and np.allclose(out, [0, 1]) and np.allclose(state, [1, 0])
    assert np.allclose(solver()._apply_gate([0.6, 0.8], x, 1), [0.8, 0.6])
    with pytest.raises(ValueError, match="2\\^n amplitudes"):
        solver()._apply_gate(np.ones(3), x, 1)
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        solver()._apply_gate(state, x, None)


def test_unbound_parameters_are_refused():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": "theta"})
    with pytest.raises(ValueError, match="theta"):
        solver()._simulate_circuit(c)


# ---------------------------------------------------------------- Pauli expectations

@pytest.mark.parametrize("state, pauli, expected", [
    ([1, 0], "Z", 1.0), ([0, 1], "Z", -1.0), ([S, S], "X", 1.0),
    ([S, 1j * S], "Y", 1.0),  # <Y> of the +i eigenstate, with the right sign
    ([S, 0, 0, S], "YY", -1.0), ([S, 0, 0, S], "XX", 1.0),
    ([0, 1, 0, 0], "Z", -1.0), ([0, 1, 0, 0], "IZ", 1.0),  # index 1 is qubit 0 = 1
    ([S, S], "Xz", 1.0), ([0, 1], "ZZZZ", -1.0),  # lower case is identity; a Z past the qubits does nothing
    ([1, 1e-11], "X", 2e-11),
])
def test_pauli_expectations(state, pauli, expected):
    assert solver()._pauli_expectation(np.array(state, complex), pauli) == pytest.approx(expected, abs=1e-15)


def test_pauli_expectations_against_dense_products():
    rng = np.random.default_rng(5)
    state = rng.normal(size=8) + 1j * rng.normal(size=8)
    state /= np.linalg.norm(state)
    for pauli in ["XYZ", "YII", "IYY", "YYY", "ZXY", "XX", "Y", "IIZ"]:
        dense = np.vdot(state, pauli_matrix(pauli, 3) @ state).real
        assert solver()._pauli_expectation(state, pauli) == pytest.approx(dense, abs=1e-12)
    assert solver()._pauli_expectation(list(state), "YXZ") == pytest.approx(
        np.vdot(state, pauli_matrix("YXZ", 3) @ state).real, abs=1e-12)


def test_pauli_letters_past_the_state():
    with pytest.raises(IndexError):
        solver()._pauli_expectation(np.array([1, 0], complex), "IX")
    with pytest.raises(TypeError, match="Argument 'pauli_string'"):
        solver()._pauli_expectation(np.array([1, 0], complex), ["Z"])


# ---------------------------------------------------------------- energies

def test_energy():
    assert solver([], create_hardware_efficient_ansatz(2, 1))._compute_expectation(np.zeros(4)) == 0.0
    v = solver([(1.0, "Z")])
    for theta, phi in [(0.0, 0.3), (1.1, 2.0), (math.pi, -1.0)]:
        assert v._compute_expectation(np.array([theta, phi])) == pytest.approx(math.cos(theta))


def test_energy_through_a_backend_and_a_derived_expectation():
    hamiltonian = [(0.7, "XY"), (-1.2, "ZI"), (0.4, "YY")]
    params = np.array([0.3, 1.2, -0.4, 2.2])
    v = solver(hamiltonian, create_hardware_efficient_ansatz(2, 1))
    backend = StateBackend()
    native = v._compute_expectation(params)
    assert v._compute_expectation(params, backend) == pytest.approx(native, abs=1e-12) and backend.calls == 1

    class Noted(VQE):
        seen = []

        def _pauli_expectation(self, state, pauli_string):
            self.seen.append(pauli_string)
            return super()._pauli_expectation(state, pauli_string)

    noted = Noted(hamiltonian, create_hardware_efficient_ansatz(2, 1))
    assert noted._compute_expectation(params) == pytest.approx(native, abs=1e-12)
    assert Noted.seen == ["XY", "ZI", "YY"]
    state = v._simulate_circuit(create_hardware_efficient_ansatz(2, 1)(params))
    assert native == pytest.approx(np.vdot(state, hamiltonian_matrix(hamiltonian, 2) @ state).real, abs=1e-12)


@pytest.mark.parametrize("hamiltonian, error", [([(1.0, "Z", 2)], ValueError), ([5], TypeError)])
def test_bad_terms(hamiltonian, error):
    with pytest.raises(error):
        solver(hamiltonian)._compute_expectation(np.zeros(2))


# ---------------------------------------------------------------- ansatz factories

def test_hardware_efficient_ansatz():
    factory = create_hardware_efficient_ansatz(2, 1)
    assert factory.__qualname__ == "create_hardware_efficient_ansatz.<locals>.ansatz_factory"
    params = np.array([0.1, 0.2, 0.3, 0.4, 99.0])
    assert gates(factory(params)) == [("RY", [0], 0.1), ("RZ", [0], 0.2), ("RY", [1], 0.3), ("RZ", [1], 0.4),
                                      ("CNOT", [0, 1])]
    assert type(factory(params).gates[0].parameters["angle"]) is np.float64
    assert [g[0] for g in gates(create_hardware_efficient_ansatz(1, 2)([1, 2, 3, 4]))] == ["RY", "RZ", "RY", "RZ"]
    with pytest.raises(IndexError):
        factory(np.zeros(3))
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        create_hardware_efficient_ansatz(0, 1)(np.zeros(2))


def test_uccsd_ansatz():
    factory = create_uccsd_ansatz(4, 2)
    assert factory.__qualname__ == "create_uccsd_ansatz.<locals>.ansatz_factory"
    block = lambda i, a, t: [("CNOT", [i, a]), ("RY", [a], t), ("CNOT", [i, a])]  # noqa: E731
    assert gates(factory([0.1, 0.2, 0.3, 0.4])) == ([("X", [0]), ("X", [1])] + block(0, 2, 0.1) + block(0, 3, 0.2)
                                                    + block(1, 2, 0.3) + block(1, 3, 0.4))
    assert gates(create_uccsd_ansatz(3, 2)([0.5, 0.6])) == [("X", [0]), ("X", [1])] + block(0, 2, 0.5) + block(1, 2, 0.6)


@pytest.mark.parametrize("n_qubits, n_electrons", [(2, 2), (2, 3), (3, 0), (1, 0), (4, -1)])
def test_uccsd_ansatz_without_an_excitation_is_refused(n_qubits, n_electrons):
    # nothing to vary: the minimiser would be handed an empty start
    with pytest.raises(ValueError, match=rf"^create_uccsd_ansatz\(n_qubits={n_qubits}, n_electrons={n_electrons}\) "
                                         "has no excitation to parameterise"):
        create_uccsd_ansatz(n_qubits, n_electrons)


def test_uccsd_state_starts_from_the_reference():
    state = solver()._simulate_circuit(create_uccsd_ansatz(2, 1)([0.0]))
    assert np.allclose(state, [0, 1, 0, 0])  # qubit 0 occupied: the X is applied
    theta = 0.8
    state = solver()._simulate_circuit(create_uccsd_ansatz(2, 1)([theta]))
    assert np.allclose(state, cirq_state(create_uccsd_ansatz(2, 1)([theta])))
    assert np.allclose(state, [0, math.cos(theta / 2), 0, -math.sin(theta / 2)])



@pytest.mark.parametrize("block", range(4))
def test_one_uccsd_block_moves_part_of_the_state_out_of_the_two_electron_sector(block):
    # the limitation the docs state: sin^2(0.35) = 11.8 % leaves the sector at one angle of 0.7
    angles = np.zeros(4)
    angles[block] = 0.7
    circuit = create_uccsd_ansatz(4, 2)(angles)
    state, reference = solver()._simulate_circuit(circuit), cirq_state(circuit)
    assert np.allclose(state, reference)
    outside = sum(abs(reference[i]) ** 2 for i in range(16) if bin(i).count("1") != 2)
    assert outside == pytest.approx(math.sin(0.35) ** 2, abs=1e-12) and round(100 * outside, 1) == 11.8


# ---------------------------------------------------------------- runs

def test_run_records_every_evaluation():
    v = solver([(1.0, "Z")], max_iterations=30)
    result = v.run(np.array([2.0, 0.5]))
    assert isinstance(result, VQEResult)
    assert result.n_iterations == v.n_evals == len(v.iteration_history) and result.iteration_history is v.iteration_history
    assert result.eigenvalue == min(e for _, e in result.iteration_history)
    assert gates(result.optimal_circuit) == gates(v.ansatz_factory(result.optimal_parameters))
    assert len({id(p) for p, _ in result.iteration_history}) == result.n_iterations
    first = result.iteration_history
    v.run(np.array([1.0, 0.0]))
    assert v.iteration_history is not first and len(first) == result.n_iterations


@pytest.mark.parametrize("factory, n, reads", [
    (create_hardware_efficient_ansatz(2, 2), 2, 8), (create_hardware_efficient_ansatz(3, 2), 3, 12),
    (create_uccsd_ansatz(4, 2), 4, 4), (create_hardware_efficient_ansatz(2, 40), 2, 160),
])
def test_default_start_draws_the_probe_then_what_the_factory_reads(factory, n, reads):
    np.random.seed(21)
    v = solver([(1.0, "Z" + "I" * (n - 1))], factory, max_iterations=reads + 2)
    result = v.run()
    np.random.seed(21)
    np.random.uniform(0, 2 * np.pi, 10)
    expected = np.random.uniform(0, 2 * np.pi, reads)
    assert np.array_equal(result.iteration_history[0][0], expected)


def test_default_start_falls_back_to_four_values():
    calls = []

    def four_only(params):
        calls.append(len(params))
        if len(params) != 4:
            raise RuntimeError("four angles, please")
        return create_hardware_efficient_ansatz(1, 2)(params)

    np.random.seed(8)
    result = solver([(1.0, "Z")], four_only, max_iterations=6).run()
    np.random.seed(8)
    np.random.uniform(0, 2 * np.pi, 10)
    assert np.array_equal(result.iteration_history[0][0], np.random.uniform(0, 2 * np.pi, 4))
    assert calls[0] == 10


def test_seeded_runs_repeat():
    def once():
        np.random.seed(4)
        return solver([(1.0, "X"), (0.5, "Z")], create_hardware_efficient_ansatz(1, 1), max_iterations=40).run()

    a, b = once(), once()
    assert a.eigenvalue == b.eigenvalue and np.array_equal(a.optimal_parameters, b.optimal_parameters)


@pytest.mark.parametrize("hamiltonian, n, factory", [
    ([(1.0, "X"), (0.5, "Z"), (-0.3, "Y")], 1, create_hardware_efficient_ansatz(1, 1)),
    ([(1.0, "ZZ"), (0.5, "XY"), (0.3, "YX"), (-0.7, "XI"), (0.2, "IY")], 2, create_hardware_efficient_ansatz(2, 2)),
])
def test_reaches_the_ground_energy(hamiltonian, n, factory):
    np.random.seed(3)
    result = VQE(hamiltonian, factory, max_iterations=600, tol=1e-10).run()
    ground = np.linalg.eigvalsh(hamiltonian_matrix(hamiltonian, n))[0]
    assert result.eigenvalue == pytest.approx(ground, abs=1e-6)


def test_run_on_a_backend():
    backend = StateBackend()
    result = solver([(1.0, "Z")], max_iterations=10).run(np.array([0.5, 0.1]), backend=backend)
    assert backend.calls == result.n_iterations


def test_construction_errors():
    for call in (lambda: VQE(((1.0, "Z"),), create_uccsd_ansatz(2, 1)),
                 lambda: VQE([], create_uccsd_ansatz(2, 1), optimizer_method=None),
                 lambda: VQE([], create_uccsd_ansatz(2, 1), max_iterations="9")):
        with pytest.raises(TypeError, match="Argument '"):
            call()
    # a count with a fraction is refused as range(9.9) is; a whole float is that count
    with pytest.raises(TypeError, match=r"^Argument 'max_iterations' must be a whole number, got 9\.9$"):
        VQE([], create_uccsd_ansatz(2, 1), max_iterations=9.9)
    v = VQE([], create_uccsd_ansatz(2, 1), max_iterations=9.0, tol=1)
    assert (v.max_iterations, v.tol, v.optimizer_method, v.iteration_history, v.n_evals) == (9, 1.0, "COBYLA", [], 0)
    assert type(v.max_iterations) is int


# ---------------------------------------------------------------- the package's backends

# not symmetric under reversing the qubits, so a state read in the wrong bit order gives another energy
THREE_QUBITS = [(1.0, "ZZI"), (0.5, "XYI"), (-0.8, "ZII"), (0.4, "IXZ"), (0.3, "IIX"), (-0.6, "YIY")]


@pytest.mark.parametrize("make_backend, tolerance", [(lightning, 1e-10), (qsim, 1e-5), (mock, 1e-12)])
def test_energies_and_runs_on_the_package_backends(make_backend, tolerance):
    # qsim's states are single precision
    backend = make_backend()
    factory = create_hardware_efficient_ansatz(3, 1)
    v = VQE(THREE_QUBITS, factory, max_iterations=400, tol=1e-9)
    rng = np.random.default_rng(1)
    for _ in range(3):
        params = rng.uniform(0, 2 * np.pi, 6)
        assert v._compute_expectation(params, backend) == pytest.approx(v._compute_expectation(params), abs=tolerance)
    start = np.full(6, 0.3)
    built_in = VQE(THREE_QUBITS, factory, max_iterations=400, tol=1e-9).run(start)
    result = v.run(start, backend=backend)
    assert result.eigenvalue == pytest.approx(built_in.eigenvalue, abs=max(10 * tolerance, 1e-6))
    assert result.n_iterations == v.n_evals > 0


class Submissions:
    """Counts what reaches a backend."""

    def __init__(self):
        self.calls = []

    def record(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        raise AssertionError("nothing should be submitted")


def recording_ionq(cls_of):
    submissions = Submissions()

    class Recording(cls_of()):
        async def execute_circuit(self, *args, **kwargs):
            submissions.record(*args, **kwargs)

        def execute(self, *args, **kwargs):
            submissions.record(*args, **kwargs)

    return Recording, submissions


def cirq_ionq():
    from korvid.backends.hesperon import CirqIonQBackend
    return CirqIonQBackend


def qiskit_ionq():
    from korvid.backends.saltherow import QiskitIonQBackend
    return QiskitIonQBackend


def ionq_hardware():
    from korvid.backends.pelldrake import IonQHardwareBackend
    return IonQHardwareBackend


@pytest.mark.parametrize("cls_of", [cirq_ionq, qiskit_ionq, ionq_hardware])
def test_backends_without_a_state_vector_are_refused_before_anything_is_submitted(cls_of, monkeypatch):
    monkeypatch.setenv("IONQ_REMOTE_HOST", "http://127.0.0.1:9")  # no client reaches past this machine
    cls, submissions = recording_ionq(cls_of)
    backend = cls("key")
    v = solver([(1.0, "Z")])
    for call in (lambda: v.run(np.array([0.1, 0.2]), backend=backend),
                 lambda: v._compute_expectation(np.array([0.1, 0.2]), backend)):
        with pytest.raises(ValueError, match=f"VQE needs the final state vector of each circuit, and a Recording gives none"):
            call()
    assert submissions.calls == [] and v.n_evals == 0


@pytest.mark.parametrize("pauli, letters", [("ZZZ", 3), ("Z", 1), ("", 0)])
def test_pauli_strings_must_name_every_qubit_of_the_ansatz(pauli, letters):
    backend = StateBackend()
    v = solver([(0.5, "XX"), (1.0, pauli)], create_hardware_efficient_ansatz(2, 1))
    message = (f"Hamiltonian term 1 has the Pauli string {pauli!r} of {letters} letters, but the ansatz circuit has "
               "2 qubits")
    with pytest.raises(ValueError, match=re.escape(message)):
        v.run(np.zeros(4), backend=backend)
    assert backend.calls == 0 and v.n_evals == 0
    with pytest.raises(ValueError, match=re.escape(message)):
        v._compute_expectation(np.zeros(4))


@pytest.mark.parametrize("count", [3, 5, 0])
def test_initial_parameters_of_the_wrong_count_are_refused(count):
    v = solver([(1.0, "ZI")], create_hardware_efficient_ansatz(2, 1))
    with pytest.raises(ValueError, match=re.escape(f"initial_parameters has {count} values, but the ansatz factory "
                                                   "reads 4")):
        v.run(np.zeros(count))
    assert v.n_evals == 0


def test_a_factory_that_refuses_probes_keeps_its_start():
    def four_only(params):
        if len(params) != 4:
            raise RuntimeError("four angles, please")
        return create_hardware_efficient_ansatz(1, 2)(params)

    result = solver([(1.0, "Z")], four_only, max_iterations=8).run(np.array([0.1, 0.2, 0.3, 0.4]))
    assert result.n_iterations == 8


# ---------------------------------------------------------------- non-finite values

NON_FINITE = "non-finite 'angle' {}: rotation angles must be finite numbers"


@pytest.mark.parametrize("hamiltonian, start, backend, message", [
    ([(1.0, "Z")], [np.nan, 0.1], None, r"^initial_parameters\[0\] is nan: parameters must be finite numbers$"),
    ([(1.0, "Z")], np.array([0.1, -np.inf]), None, r"^initial_parameters\[1\] is -inf: parameters must be finite"),
    ([(1.0, "Z")], [0.1, np.inf], StateBackend(), r"^initial_parameters\[1\] is inf: parameters must be finite"),
    ([(0.5, "Z"), (np.nan, "X")], [0.1, 0.2], None,
     r"^Hamiltonian term 1 has the non-finite coefficient nan: coefficients must be finite numbers$"),
    ([(complex(1, np.inf), "Z")], [0.1, 0.2], StateBackend(), r"^Hamiltonian term 0 has the non-finite coefficient"),
])
def test_non_finite_starts_and_coefficients_are_refused_before_anything_runs(hamiltonian, start, backend, message):
    v = solver(hamiltonian, max_iterations=5)
    with pytest.raises(ValueError, match=message):
        v.run(start, backend=backend)
    assert v.n_evals == 0 and v.iteration_history == []
    assert backend is None or backend.calls == 0


def test_non_finite_angles_are_refused_on_the_built_in_state_vector():
    v = solver([(1.0, "Z")])
    # parameters of the ansatz's RY and RZ: the NaN reaches the engine as the angle of gate 1
    with pytest.raises(ValueError, match="^Gate 1 \\(RZ\\) has the " + re.escape(NON_FINITE.format("nan")) + "$"):
        v._compute_expectation(np.array([0.2, np.nan]))
    with pytest.raises(ValueError, match="^Gate 0 \\(RY\\) has the " + re.escape(NON_FINITE.format("inf")) + "$"):
        v._simulate_circuit(circuit_of(1, ("RY", [0], np.inf)))
    assert v._compute_expectation(np.array([0.2, 1e300])) == pytest.approx(math.cos(0.2))  # finite, however large


def test_the_molecule_example_takes_h2_to_vqe_and_reaches_its_ground_energy():
    import pathlib
    import runpy

    from korvid.chemistry.hamiltonian import MolecularHamiltonian
    from support.fermion_matrices import fermion_matrix

    example = runpy.run_path(str(pathlib.Path(__file__).parents[2] / "examples" / "vqe_h2.py"))
    h, g = example["H2"]["spin_orbital_integrals"]()
    molecule = MolecularHamiltonian(h, g, example["H2"]["NUCLEAR_REPULSION"])
    terms = example["vqe_terms"](molecule.to_qubit_operator(), 4)
    assert len(terms) == 15 and all(isinstance(c, float) and len(s) == 4 for c, s in terms)
    # the terms are the molecule's operator: the same spectrum as the fermionic operator's own matrix
    reference = np.linalg.eigvalsh(fermion_matrix(molecule.to_fermion_operator().terms, 4))
    np.testing.assert_allclose(np.linalg.eigvalsh(hamiltonian_matrix(terms, 4)), reference, atol=1e-12)
    energy, exact = example["main"]()
    assert exact == pytest.approx(reference[0], abs=1e-12) and exact == pytest.approx(-1.1373, abs=2e-4)
    assert energy == pytest.approx(exact, abs=1e-6)
