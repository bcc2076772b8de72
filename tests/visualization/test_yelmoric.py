import dataclasses
import math

import numpy as np
import pytest

from korvid.visualization.yelmoric import BlochSphere, BlochVector, StateVisualizer, visualize_state
from support.helpers import run_fresh

SPHERE = """\
        |z⟩
         │
         ●
        ╱│╲
       ╱ │ ╲
      ╱  │  ╲
  |y⟩───●───|x⟩
      ╲  │  ╱
       ╲ │ ╱
        ╲│╱
         ●
         │
       |-z⟩"""

R = 1 / math.sqrt(2)


@pytest.fixture
def viz():
    return StateVisualizer()


def test_imports_nothing_of_the_circuit_model():
    code = "import numpy as np, korvid.visualization.yelmoric as y; print(y.visualize_state(np.array([1, 0]))[-7:])"
    assert run_fresh(code, without=("korvid.core",)).stdout.strip() == "1.0000)"


# ---------------------------------------------------------------- Bloch vectors and spheres

@pytest.mark.parametrize("state, xyz, angles", [
    ([1, 0], (0, 0, 1), (0, 0)),
    ([0, 1], (0, 0, -1), (math.pi, 0)),
    ([1, 1], (1, 0, 0), (math.pi / 2, 0)),
    ([R, 1j * R], (0, 1, 0), (math.pi / 2, math.pi / 2)),
    ([2, 0], (0, 0, 1), (0, 0)),
    ([0.6, -0.8j], (0, -0.96, -0.28), (math.acos(-0.28), -math.pi / 2)),
])
def test_bloch_vectors_and_angles(state, xyz, angles):
    v = BlochVector.from_state(np.array(state, dtype=complex))
    assert type(v) is BlochVector and all(type(f) is float for f in dataclasses.astuple(v))
    assert dataclasses.astuple(v) == pytest.approx(xyz, abs=1e-12)
    assert v.to_angles() == pytest.approx(angles, abs=1e-12)


@pytest.mark.parametrize("scale", [1e-301, 1e-160, 1e160, 1e300, 2.0**-1044])
@pytest.mark.parametrize("state", [[1, 2j], [0.6, -0.8j], [1, 1], [3 - 1j, 0.5 + 2j], [0, 1e-5]])
def test_bloch_vectors_of_tiny_and_huge_states_are_those_of_the_state_at_ordinary_scale(state, scale):
    # the squares of such amplitudes underflow to zero, or overflow, unless the state is scaled first
    expected = BlochVector.from_state(np.array(state, dtype=complex))
    v = BlochVector.from_state(np.array(state, dtype=complex) * scale)
    close = 1e-5 if scale < 1e-307 else 1e-15  # a subnormal amplitude keeps fewer bits
    assert dataclasses.astuple(v) == pytest.approx(dataclasses.astuple(expected), abs=close)
    assert v.to_angles() == pytest.approx(expected.to_angles(), abs=100 * close)


@pytest.mark.parametrize("scale", [1e-301, 1e300])
@pytest.mark.parametrize("state, xyz", [([0, 1j], (0, 0, -1)), ([1j, 0], (0, 0, 1)), ([0, -1], (0, 0, -1))])
def test_a_scaled_state_whose_largest_part_is_one_amplitude_alone(state, xyz, scale):
    # the scale must come from whichever part is largest, here the only one that is not zero
    v = BlochVector.from_state(np.array(state, dtype=complex) * scale)
    assert dataclasses.astuple(v) == pytest.approx(xyz, abs=1e-15)


@pytest.mark.parametrize("z, theta", [(1 + 4e-16, 0.0), (-1 - 4e-16, math.pi), (0.5, math.acos(0.5))])
def test_to_angles_clips_z_rounded_past_the_poles(z, theta):
    got, phi = BlochVector(0.0, 0.0, z).to_angles()
    assert got == pytest.approx(theta) and phi == 0.0


def test_from_state_builds_the_callers_class_and_refuses_other_lengths():
    @dataclasses.dataclass
    class Tagged(BlochVector):
        pass

    assert type(Tagged.from_state(np.array([1, 0]))) is Tagged
    with pytest.raises(ValueError, match="^State must be a 2-element vector for single qubit$"):
        BlochVector.from_state(np.array([1, 0, 0]))
    with np.errstate(invalid="ignore"):
        assert all(math.isnan(f) for f in dataclasses.astuple(BlochVector.from_state(np.zeros(2))))


def test_sphere_picture_with_and_without_states(viz):
    sphere = BlochSphere()
    assert sphere.get_ascii_representation() == SPHERE and sphere.get_state_data() == []
    sphere = viz.create_bloch_sphere(np.array([1, 0]))
    assert sphere.get_ascii_representation() == SPHERE + "\n\nStates:\n  ψ: θ=0.000, φ=0.000\n    (x=0.000, y=0.000, z=1.000)"
    sphere.add_state(np.array([0, 1]))
    assert sphere.get_ascii_representation().endswith("\n  : θ=3.142, φ=0.000\n    (x=0.000, y=0.000, z=-1.000)")
    data = sphere.get_state_data()
    assert [d["label"] for d in data] == ["ψ", ""] and list(data[1]) == ["label", "x", "y", "z", "theta", "phi"]
    assert data[1]["theta"] == pytest.approx(math.pi)


def test_sphere_keeps_nothing_from_refused_states_and_clear_starts_a_new_list():
    sphere = BlochSphere()
    sphere.add_state(np.array([1, 1]), "plus")
    with pytest.raises(ValueError, match="2-element"):
        sphere.add_state(np.array([1, 0, 0]), "bad")
    with pytest.raises(TypeError):
        sphere.add_state(np.array([1, 0]), 3)
    earlier = sphere.states
    assert [label for label, _ in earlier] == ["plus"]
    sphere.clear()
    assert sphere.states == [] and len(earlier) == 1


def test_create_bloch_sphere_refuses_wider_states(viz):
    with pytest.raises(ValueError, match="^Bloch sphere only for single-qubit states$"):
        viz.create_bloch_sphere(np.array([1, 0, 0, 0]))


# ---------------------------------------------------------------- listings

HEADER = "State vector (n_qubits={})\n" + "=" * 50


def test_statevector_listing(viz):
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    assert viz.visualize_statevector(bell) == (
        "State vector (n_qubits=2):\n" + "=" * 50 +
        "\n|00⟩: +0.7071  (prob: 0.5000)\n|11⟩: +0.7071  (prob: 0.5000)")
    assert viz.visualize_statevector(np.array([1, 0, 0, 0])).splitlines()[2:] == ["|00⟩: +1.0000  (prob: 1.0000)"]
    mixed = viz.visualize_statevector(np.array([0.5j, -0.3 + 0.4j, 1e-10, 0.0]))
    assert mixed.splitlines()[2:] == ["|00⟩: +0.5000i  (prob: 0.2500)", "|01⟩: -0.3000+0.4000i  (prob: 0.2500)"]
    assert viz.visualize_statevector(np.zeros(4)).splitlines() == ["State vector (n_qubits=2):", "=" * 50]
    assert viz.visualize_statevector(np.array([1.0, 0.0]), threshold=0).splitlines()[2] == "|0⟩: +1.0000+0.0000i  (prob: 1.0000)"


@pytest.mark.parametrize("size, labels", [(3, ["0", "1", "10"]), (1, ["0"])])
def test_labels_are_never_cut(viz, size, labels):
    lines = viz.visualize_statevector(np.ones(size)).splitlines()
    assert lines[0] == f"State vector (n_qubits={int(math.log2(size))}):"
    assert [line[1:line.index("⟩")] for line in lines[2:]] == labels


def numbers():
    """Values over many magnitudes, exact ties at the last decimal and values that round to zero."""
    rng = np.random.default_rng(5)
    spread = rng.normal(size=3000) * 10.0 ** rng.integers(-12, 17, size=3000)
    ties = np.concatenate([np.arange(-2000, 2000) / 8000.0, np.arange(-500, 500) / 2 ** 11])
    edges = np.array([0.00005, 0.00015, -0.00005, -1e-9, 2 ** -70, 4503599627370495.5, 2.0 ** 53 + 2, 1e300, 5e-324])
    values = np.concatenate([spread, ties, edges])
    return values[values != 0]


def test_numbers_are_written_as_the_host_formats_them(viz):
    values = numbers()
    lines = viz.visualize_statevector(values, threshold=0.0).splitlines()[2:]
    with np.errstate(over="ignore"):
        assert [line.split(": ", 1)[1] for line in lines] == [
            f"{v:+.4f}{0.0:+.4f}i  (prob: {abs(np.complex128(v)) ** 2:.4f})" for v in values]
    cells = values[np.abs(values) > 1e-9][:800]
    cells = cells[:400] + 1j * cells[400:]
    grid = viz.visualize_density_matrix(np.diag(cells)).splitlines()[2:402]
    assert [row.split()[i] for i, row in enumerate(grid)] == [f"{v.real:.2f}{v.imag:+.2f}i" for v in cells]
    labels = [line[1:line.index("⟩")] for line in viz.visualize_statevector(np.ones(16)).splitlines()[2:]]
    assert labels == [format(i, "04b") for i in range(16)]


def test_density_grids(viz):
    assert viz.visualize_density_matrix(np.array([[1, 0], [0, 0]])) == (
        "Density matrix (n_qubits=1, dim=2×2):\n" + "=" * 50 +
        "\n+1.000   0  \n  0     0  \n\nTrace: 1.0000\nPurity: 1.0000")
    rho = np.array([[0.5 + 0.5j, -0.5 + 0.5j, 0.25j], [0, 1e-12, -0.125], [0, 0, 0.5]])
    lines = viz.visualize_density_matrix(rho).splitlines()
    assert lines[0] == "Density matrix (n_qubits=1, dim=3×3):"
    assert lines[2:5] == ["0.50+0.50i -0.50+0.50i +0.250i", "  0     0   -0.125", "  0     0   +0.500"]
    assert lines[-2:] == ["Trace: 1.0000+0.5000j", f"Purity: {np.trace(rho @ rho):.4f}"]
    assert viz.visualize_density_matrix(np.eye(2, dtype=complex) / 2).endswith("Trace: 1.0000+0.0000j\nPurity: 0.5000+0.0000j")


def test_probability_chart(viz):
    assert viz.visualize_probabilities(np.array([1, 0, 0, 0])) == (
        "Measurement probabilities (n_qubits=2):\n" + "=" * 60 + "\n|00⟩ 1.0000 " + "█" * 40 +
        "\n|11⟩ 0.0000 \n|10⟩ 0.0000 \n|01⟩ 0.0000 ")
    chart = viz.visualize_probabilities(np.array([0.5, 0.5, 0.5, 0.5])).splitlines()[2:]
    assert chart == [f"|{k}⟩ 0.2500 " + "█" * 40 for k in ("11", "10", "01", "00")]   # equal ones: last index first
    bars = viz.visualize_probabilities(np.array([0.25, 1.0, 0.5])).splitlines()[2:]   # not normalised
    assert bars == ["|1⟩ 1.0000 " + "█" * 40, "|10⟩ 0.2500 " + "█" * 10, "|0⟩ 0.0625 " + "█" * 2]
    assert all(line.endswith("0.0000 ") for line in viz.visualize_probabilities(np.zeros(4)).splitlines()[2:])


@pytest.mark.parametrize("top_k, shown", [(None, 4), (0, 4), (1, 1), (2.9, 2), (10, 4), (-1, 3), (-4, 0), (-9, 0)])
def test_probability_chart_top_k(viz, top_k, shown):
    lines = viz.visualize_probabilities(np.array([0.1, 0.2, 0.3, 0.4]), top_k=top_k).splitlines()
    assert len(lines) == 2 + shown and lines[2:] == viz.visualize_probabilities(np.array([0.1, 0.2, 0.3, 0.4])).splitlines()[2:2 + shown]


@pytest.mark.parametrize("call", [
    lambda v: v.visualize_statevector(np.array([])),
    lambda v: v.visualize_density_matrix(np.zeros((0, 0))),
    lambda v: v.visualize_probabilities(np.array([])),
])
def test_empty_states_have_no_qubit_count(viz, call):
    with pytest.raises(OverflowError, match="cannot convert float infinity to integer"):
        call(viz)


def test_argument_refusals(viz):
    with pytest.raises(TypeError):
        viz.visualize_probabilities(np.ones(2), top_k="all")
    with pytest.raises(TypeError):
        visualize_state(np.ones(2), mode=1)
    with pytest.raises(ValueError, match="^Unknown mode: Density$"):
        visualize_state(np.ones(2), "Density")


def test_visualize_state_dispatch(viz):
    state, rho = np.array([1, 1]) / math.sqrt(2), np.eye(2) / 2
    assert visualize_state(state) == viz.visualize_statevector(state)
    assert visualize_state(rho, "density") == viz.visualize_density_matrix(rho)
    assert visualize_state(state, mode="probabilities") == viz.visualize_probabilities(state)


# ---------------------------------------------------------------- comparison

@pytest.mark.parametrize("s1, s2", [
    ([1, 0], [0, 1]), ([1, 0], [1, 1]), ([1, 2j, -3], [3, 6j, -9]), ([1, 1], [1, 1]),
    ([0.6, 0.8j], [0.6, 0.8j]), ([0.3, 0.1 + 0.2j, 0.7], [0.1j, 0.4, -0.2]),
])
def test_compare_states_against_numpy(viz, s1, s2):
    a, b = np.array(s1, complex), np.array(s2, complex)
    overlap = abs(np.vdot(a / np.linalg.norm(a), b / np.linalg.norm(b)))
    report = viz.compare_states(a, b)
    assert list(report) == ["overlap", "fidelity", "trace_distance", "are_orthogonal"]
    assert report["overlap"] == pytest.approx(overlap, abs=1e-15)
    assert report["fidelity"] == pytest.approx(overlap ** 2, abs=1e-15)
    assert report["trace_distance"] == pytest.approx(math.sqrt(max(0.0, 1 - overlap ** 2)), abs=1e-7)
    assert report["are_orthogonal"] is bool(overlap ** 2 < 1e-10)


@pytest.mark.parametrize("state", [[1, 1], [0.6, 0.8j], [1, 2, 3, 4, 5], [0.1, 0.7j, -0.3, 0.2]])
def test_identical_states_are_at_distance_zero(viz, state):
    report = viz.compare_states(np.array(state, complex), np.array(state, complex))
    assert report["trace_distance"] == 0.0 and report["fidelity"] == pytest.approx(1.0)


def test_compare_states_of_different_lengths_is_numpys_refusal(viz):
    with pytest.raises(ValueError):
        viz.compare_states(np.ones(2), np.ones(4))
