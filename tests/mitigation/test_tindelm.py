"""Zero-noise extrapolation: folding, the four extrapolations and the end-to-end run."""

import math

import numpy as np
import pytest

from korvid.core import Gate, GateType, Parameter, UnifiedCircuit
from korvid.mitigation.tindelm import ExtrapolationMethod, ZeroNoiseExtrapolator, ZNEResult, create_zne_mitigator

LOGGER = "korvid.mitigation.tindelm"
M = ExtrapolationMethod


def kinds(circuit):
    return [g.gate_type.value for g in circuit.gates]


@pytest.fixture
def bell():
    return UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("CNOT", [0, 1])


# ---------------------------------------------------------------- construction

def test_enumeration_and_defaults(log_lines):
    lines = log_lines(LOGGER)
    assert ExtrapolationMethod.__doc__ == "Methods for extrapolating to zero noise."
    assert [m.value for m in M] == ["linear", "polynomial", "exponential", "richardson"] and M.LINEAR == "linear"
    z = ZeroNoiseExtrapolator()
    assert (z.noise_factors, z.extrapolation_method, z.polynomial_degree) == ([1.0, 2.0, 3.0], M.LINEAR, 2)
    assert ZeroNoiseExtrapolator([]).noise_factors == [1.0, 2.0, 3.0]
    assert lines() == []


def test_factor_lists(log_lines):
    lines = log_lines(LOGGER)
    mine = [3, 5]
    z = ZeroNoiseExtrapolator(mine)
    assert z.noise_factors == [1.0, 3, 5] and z.noise_factors is not mine and mine == [3, 5]
    assert lines("WARNING") == ["Adding baseline noise factor 1.0"]
    lines.clear()
    z = ZeroNoiseExtrapolator([5, 3, 3, 1], polynomial_degree=3.9)
    assert z.noise_factors == [1, 3, 5] and type(z.noise_factors[0]) is int and z.polynomial_degree == 3
    assert lines() == []


# ---------------------------------------------------------------- folding

def test_identity_factors_return_the_input(bell, log_lines):
    lines = log_lines(LOGGER)
    z = ZeroNoiseExtrapolator()
    assert z.amplify_noise(bell, 1.0) is bell and lines() == []
    assert z.amplify_noise(bell, 2) is bell and z.amplify_noise(bell, 2.9) is bell and z.amplify_noise(bell, 0.5) is bell
    assert lines("WARNING") == ["Noise factor 2.0 too small, using factor 1.0", "Noise factor 2.9 too small, using factor 1.0",
                                "Noise factor 0.5 too small, using factor 1.0"]


@pytest.mark.parametrize("factor, copies", [(3, 3), (3.5, 3), (4, 3), (5, 5), (7.99, 7)])
def test_folded_gate_lists_are_the_inputs_records(bell, factor, copies):
    folded = ZeroNoiseExtrapolator().amplify_noise(bell, factor)
    h, cnot = bell.gates
    assert folded is not bell and folded.n_qubits == 2
    assert all(g is h for g in folded.gates[:copies]) and all(g is cnot for g in folded.gates[copies:])
    assert len(folded.gates) == 2 * copies and len(bell.gates) == 2
    assert folded.depth == 2 * copies


def test_rotation_inverses():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate("RX", [0], parameters={"angle": 0.3})
    c.add_gate("RZ", [1], parameters={"angle": 0.3, "extra": 1.0})
    c.gates.append(Gate(GateType.RY, [0]))
    c.gates.append(Gate(GateType.RY, [1], parameters={"beta": 2.0}))
    c.gates.append(Gate(GateType.RX, [0], controls=[1], parameters={}, name="mine"))
    rx, rz, ry, ry_other, rx_named = c.gates
    folded = ZeroNoiseExtrapolator().amplify_noise(c, 3)
    got = folded.gates
    assert got[0] is rx and got[2] is rx and got[1] is not rx
    assert got[1].gate_type == GateType.RX and got[1].parameters == {"angle": -0.3} and got[1].targets is rx.targets
    assert got[4].parameters == {"angle": -0.3}
    assert got[7].parameters is None
    assert got[10].parameters == {"angle": 0.0} and math.copysign(1, got[10].parameters["angle"]) == -1
    assert got[13].parameters is None and got[13].controls is rx_named.controls and got[13].name is None


def test_unfoldable_gates_empty_circuits_and_fresh_registries(log_lines):
    lines = log_lines(LOGGER)
    c = UnifiedCircuit(n_qubits=1).add_gate("T", [0])
    folded = ZeroNoiseExtrapolator().amplify_noise(c, 5)
    assert kinds(folded) == ["T"] and lines("DEBUG") == ["Cannot fold gate GateType.T, skipping"] * 2
    empty = ZeroNoiseExtrapolator().amplify_noise(UnifiedCircuit(n_qubits=3), 3)
    assert empty.n_qubits == 3 and empty.gates == []
    symbolic = UnifiedCircuit(n_qubits=1).add_gate("H", [0], parameters={"angle": "theta"})
    assert "theta" in symbolic.parameters
    symbolic._metadata["note"] = 1
    folded = ZeroNoiseExtrapolator().amplify_noise(symbolic, 3)
    assert folded.parameters == {} and folded._metadata == {} and kinds(folded)[:3] == ["H"] * 3


def test_derived_inverse_lookup_is_used():
    class OnlyH(ZeroNoiseExtrapolator):
        def _get_inverse_gate(self, gate):
            return gate if gate.gate_type == GateType.H else None

    c = UnifiedCircuit(n_qubits=2).add_gate("H", [0]).add_gate("X", [1])
    assert kinds(OnlyH().amplify_noise(c, 3)) == ["H", "H", "H", "X"]


# ---------------------------------------------------------------- extrapolation

@pytest.mark.parametrize("method", [M.LINEAR, M.POLYNOMIAL, M.RICHARDSON, M.EXPONENTIAL])
def test_a_straight_line_through_one(method):
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=method).extrapolate([1, 2, 3], [0.9, 0.8, 0.7])
    assert value == pytest.approx(1.0, abs=1e-9) and quality == pytest.approx(1.0, abs=1e-9)
    assert type(value) is float and type(quality) is float


def test_known_answers():
    richardson = ZeroNoiseExtrapolator([1, 3], extrapolation_method=M.RICHARDSON)
    value, quality = richardson.extrapolate([1, 3], [0.8, 0.6])
    assert value == pytest.approx(0.9) and quality == 0.8
    assert richardson.extrapolate([2.0], [0.7]) == (0.7, 1.0)
    value, quality = ZeroNoiseExtrapolator().extrapolate([1, 3], [0.8, 0.6])
    assert value == pytest.approx(0.9) and quality == pytest.approx(1.0)
    # the library's own numbers
    x, y = [1.0, 2.0, 3.0, 5.0], [0.91, 0.83, 0.72, 0.55]
    coefficients = np.polyfit(np.array(x), np.array(y), 2)
    assert ZeroNoiseExtrapolator(extrapolation_method=M.POLYNOMIAL).extrapolate(x, y)[0] == coefficients[-1]
    a, b, c = 0.6, 0.4, 0.2
    xs = [1.0, 2.0, 3.0, 4.0, 5.0]
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=M.EXPONENTIAL).extrapolate(
        xs, [a * math.exp(-b * v) + c for v in xs])
    assert value == pytest.approx(a + c, rel=1e-6) and quality == pytest.approx(1.0)
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=M.RICHARDSON).extrapolate(xs, [0.9, 0.8, 0.75, 0.4, 0.1])
    assert 0.0 <= quality <= 1.0


@pytest.mark.parametrize("factors", [
    [1, 3, 5], [1, 2, 4.5, 7], [1.0, 1.5, 3.2, 4.0, 6.5],  # uneven
    [1, 2, 4], [1, 3, 9, 27], [0.5, 1, 2, 4, 8],  # geometric
    [3, 1, 5],  # in any order
])
def test_richardson_is_the_interpolating_polynomial_at_zero(factors):
    x = np.array(factors, dtype=float)
    y = 0.82 - 0.11 * x + 0.013 * x ** 2 - 0.0007 * x ** 3 + 0.02 * np.sin(x)  # not itself a polynomial
    value, _ = ZeroNoiseExtrapolator(extrapolation_method=M.RICHARDSON).extrapolate(list(x), list(y))
    assert value == pytest.approx(np.polyfit(x, y, len(x) - 1)[-1], rel=1e-10, abs=1e-12)


def test_richardson_on_a_quadratic_is_exact():
    y = [0.7 - 0.1 * f + 0.004 * f * f for f in (1, 3, 5)]
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=M.RICHARDSON).extrapolate([1, 3, 5], y)
    assert value == pytest.approx(0.7, abs=1e-13)
    assert 0.0 <= quality <= 1.0


@pytest.mark.filterwarnings("ignore:Covariance of the parameters could not be estimated")
@pytest.mark.parametrize("method", [M.LINEAR, M.POLYNOMIAL, M.EXPONENTIAL])
def test_equal_values_have_quality_zero(method):
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=method).extrapolate([1, 2, 3, 4], [0.5] * 4)
    assert value == pytest.approx(0.5) and quality == 0.0


def test_exponential_falls_back_to_the_linear_fit(log_lines):
    lines = log_lines(LOGGER)
    z = ZeroNoiseExtrapolator(extrapolation_method=M.EXPONENTIAL)
    assert z.extrapolate([1, 3], [0.8, 0.6]) == ZeroNoiseExtrapolator().extrapolate([1, 3], [0.8, 0.6])
    (line,) = lines("WARNING")
    assert line.startswith("Exponential fit failed: ") and line.endswith(", falling back to linear")


def test_richardson_fit_quality_compares_the_last_two_estimates():
    # the quadratic through the three points gives 0.98 at zero, the line through the first two 1.0:
    # quality 1 - |0.98 - 1.0| / 0.98 = 48 / 49
    value, quality = ZeroNoiseExtrapolator(extrapolation_method=M.RICHARDSON).extrapolate([1, 2, 3], [0.9, 0.8, 0.68])
    assert value == pytest.approx(0.98, abs=1e-14)
    assert quality == pytest.approx(48 / 49, abs=1e-11) and quality <= 1.0


REPEATED = "Richardson extrapolation needs distinct noise factors, got {} more than once"
LENGTHS = "Richardson extrapolation needs as many measured values as noise factors, got {} factors and {} values"


@pytest.mark.parametrize("x, y, message", [
    ([1, 1, 3], [0.9, 0.8, 0.7], REPEATED.format(1.0)),
    ([1, 2, 2.0], [0.9, 0.8, 0.7], REPEATED.format(2.0)),
    ([3, 1, 5, 1], [0.9, 0.8, 0.7, 0.6], REPEATED.format(1.0)),
    ([1, 1], [0.5, 0.4], REPEATED.format(1.0)),
    ([], [], "Richardson extrapolation needs at least one noise factor, got none"),
    ([1, 2, 3], [0.9, 0.8], LENGTHS.format(3, 2)),
    ([1], [], LENGTHS.format(1, 0)),
    ([1], [0.9, 0.8], LENGTHS.format(1, 2)),
])
def test_richardson_refuses_factors_it_cannot_extrapolate_from(x, y, message):
    with pytest.raises(ValueError) as error:
        ZeroNoiseExtrapolator(extrapolation_method=M.RICHARDSON).extrapolate(x, y)
    assert str(error.value) == message


@pytest.mark.parametrize("method", list(M))
@pytest.mark.parametrize("x, y, message", [
    ([1, 2, 3], [0.9, float("nan"), 0.7], "measured_values[1] is nan: measured values must be finite numbers"),
    ([1, 2, 3], [0.9, 0.8, -math.inf], "measured_values[2] is -inf: measured values must be finite numbers"),
    ([1, 2], [np.float64("inf"), 0.8], "measured_values[0] is inf: measured values must be finite numbers"),
    ([1, 2, math.inf], [0.9, 0.8, 0.7], "noise_factors[2] is inf: noise factors must be finite numbers"),
    ([float("nan"), 2], [0.9, 0.8], "noise_factors[0] is nan: noise factors must be finite numbers"),
])
def test_a_value_that_is_not_finite_is_refused_by_every_method(method, x, y, message, capfd):
    """Not a NaN result, nor LAPACK's complaint on stderr: the value named, before any fit."""
    with pytest.raises(ValueError) as error:
        ZeroNoiseExtrapolator(extrapolation_method=method).extrapolate(x, y)
    assert str(error.value) == message
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- mitigate

def noise_level(circuit, base):
    """The executor's view of noise: the folded circuit's length over the input's."""
    return len(circuit.gates) / len(base.gates)


def test_mitigate_runs_each_factor_once_in_order(bell):
    seen = []
    z = ZeroNoiseExtrapolator([1, 3, 5])

    def executor(circuit):
        seen.append(noise_level(circuit, bell))
        return 1.0 - 0.1 * seen[-1]

    metadata = {"run": 7}
    result = z.mitigate(bell, executor, metadata=metadata)
    assert isinstance(result, ZNEResult) and seen == [1, 3, 5]
    assert result.raw_values == [0.9, 0.7, 0.5] and result.noise_factors is z.noise_factors
    assert result.mitigated_value == pytest.approx(1.0) and result.fit_quality == pytest.approx(1.0)
    assert result.extrapolation_method == "linear" and result.metadata is metadata
    assert z.mitigate(bell, executor).metadata == {} and z.mitigate(bell, executor, {}).metadata == {}


@pytest.mark.parametrize("bad, shown", [(float("nan"), "nan"), (np.float64("-inf"), "-inf"),
                                        (complex(0.5, math.inf), "(0.5+infj)")])
def test_an_executor_value_that_is_not_finite_stops_the_runs_by_name(bell, bad, shown):
    values = iter([0.9, bad, 0.5])
    seen = []

    def executor(circuit):
        seen.append(circuit)
        return next(values)

    with pytest.raises(ValueError) as error:
        ZeroNoiseExtrapolator([1, 3, 5]).mitigate(bell, executor)
    assert str(error.value) == f"The executor returned {shown} at noise factor 3: measured values must be finite numbers"
    assert len(seen) == 2


@pytest.mark.parametrize("method", [M.LINEAR, M.POLYNOMIAL, M.RICHARDSON])
def test_default_factors_are_fitted_at_the_levels_they_reach(bell, method):
    # 2.0 runs the unchanged circuit: fitted at its nominal 2 the estimate would be biased
    z = ZeroNoiseExtrapolator(extrapolation_method=method, polynomial_degree=1)
    result = z.mitigate(bell, lambda c: 1.0 - 0.1 * noise_level(c, bell))
    assert result.raw_values == [0.9, 0.9, 0.7] and result.noise_factors == [1.0, 2.0, 3.0]
    assert result.mitigated_value == pytest.approx(1.0)
    assert result.fit_quality == pytest.approx(0.8 if method == M.RICHARDSON else 1.0)
    # called directly, extrapolate takes the factors as given
    assert z.extrapolate([1.0, 2.0, 3.0], result.raw_values)[0] != pytest.approx(1.0)


def test_runs_at_one_level_are_averaged(bell):
    values = iter([0.9, 0.71, 0.69, 0.5])
    result = ZeroNoiseExtrapolator([1, 3.5, 4, 5]).mitigate(bell, lambda c: next(values))
    assert result.raw_values == [0.9, 0.71, 0.69, 0.5]
    assert result.mitigated_value == pytest.approx(1.0) and result.fit_quality == pytest.approx(1.0)


@pytest.mark.parametrize("factors", [[1, 2], [1.0, 2.0, 2.5], [1, 1.5, 2.9]])
@pytest.mark.parametrize("method", list(M))
def test_factors_that_all_reach_one_level_give_its_mean(bell, log_lines, factors, method):
    lines = log_lines(LOGGER)
    values = iter([0.8, 0.7, 0.9])
    result = ZeroNoiseExtrapolator(factors, extrapolation_method=method).mitigate(bell, lambda c: next(values))
    assert result.mitigated_value == pytest.approx(sum([0.8, 0.7, 0.9][:len(factors)]) / len(factors))
    assert result.fit_quality == 0.0
    assert "Every noise factor ran at noise level 1.0: nothing to extrapolate, the mitigated value is the " \
           "runs' mean" in lines("WARNING")


@pytest.mark.parametrize("method", list(M))
def test_a_method_named_by_its_text_is_its_member(bell, method):
    calls = []
    z = ZeroNoiseExtrapolator([1, 3, 5], extrapolation_method=method.value, polynomial_degree=1)
    assert z.extrapolation_method is method
    result = z.mitigate(bell, lambda c: calls.append(c) or 1.0 - 0.1 * noise_level(c, bell))
    assert len(calls) == 3 and result.extrapolation_method == method.value and type(result.extrapolation_method) is str
    assert result.mitigated_value == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("method", ["cubic", "Linear", "LINEAR", " linear", ""])
def test_an_unknown_method_is_refused_when_made(bell, method):
    calls = []
    with pytest.raises(ValueError) as error:
        ZeroNoiseExtrapolator(extrapolation_method=method).mitigate(bell, lambda c: calls.append(c) or 0.5)
    assert str(error.value) == (f"Unknown extrapolation method: {method}; "
                                "expected one of linear, polynomial, exponential, richardson")
    assert calls == []


def test_a_method_that_cannot_be_recorded_fails_before_any_run_and_executor_errors_pass(bell):
    calls = []
    z = ZeroNoiseExtrapolator()
    z.extrapolation_method = "linear"  # set by hand: no member, no text to record
    with pytest.raises(AttributeError):
        z.mitigate(bell, lambda c: calls.append(c) or 0.5)
    assert calls == []
    with pytest.raises(RuntimeError, match="offline"):
        ZeroNoiseExtrapolator().mitigate(bell, lambda c: (_ for _ in ()).throw(RuntimeError("offline")))


def test_mitigate_logs(bell, log_lines):
    lines = log_lines(LOGGER)
    ZeroNoiseExtrapolator([1, 3]).mitigate(bell, lambda c: 1.0 - 0.1 * noise_level(c, bell))
    assert lines("DEBUG") == ["Noise factor 1: value = 0.9", "Noise factor 3: value = 0.7"]
    assert lines("INFO") == ["ZNE: raw=0.9000, mitigated=1.0000, improvement=0.1000"]


def test_factory(log_lines):
    lines = log_lines(LOGGER)
    assert create_zne_mitigator(method="exponential").extrapolation_method is M.EXPONENTIAL
    z = create_zne_mitigator()
    assert (z.noise_factors, z.extrapolation_method, z.polynomial_degree) == ([1.0, 2.0, 3.0], M.LINEAR, 2)
    z = create_zne_mitigator([1, 5], "Linear", 4)
    assert (z.noise_factors, z.extrapolation_method, z.polynomial_degree) == ([1, 5], M.LINEAR, 4)
    assert lines("WARNING") == ["Unknown method 'Linear', using 'linear'"]


# ---------------------------------------------------------------- refusals

def extrapolate_with_method_set_to(method):
    z = ZeroNoiseExtrapolator()
    z.extrapolation_method = method
    return z.extrapolate([1], [1])


ERRORS = [
    (lambda: ZeroNoiseExtrapolator([1, 2, 0.5]), ValueError, "All noise factors must be >= 1.0"),
    (lambda: ZeroNoiseExtrapolator([float("nan")]), ValueError,
     "noise_factors[0] is nan: noise factors must be finite numbers"),
    (lambda: ZeroNoiseExtrapolator([1, np.float64("nan")]), ValueError,
     "noise_factors[1] is nan: noise factors must be finite numbers"),
    (lambda: ZeroNoiseExtrapolator([1, math.inf]), ValueError,
     "noise_factors[1] is inf: noise factors must be finite numbers"),
    (lambda: ZeroNoiseExtrapolator([3, np.float64("inf"), 5]), ValueError,
     "noise_factors[1] is inf: noise factors must be finite numbers"),
    (lambda: ZeroNoiseExtrapolator((1, 3)), TypeError,
     "Argument 'noise_factors' has incorrect type (expected list, got tuple)"),
    (lambda: ZeroNoiseExtrapolator(polynomial_degree="2"), TypeError,
     "Argument 'polynomial_degree' has incorrect type (expected int, got str)"),
    (lambda: ZeroNoiseExtrapolator(["3"]), TypeError, None),
    (lambda: ZeroNoiseExtrapolator(extrapolation_method=3), TypeError,
     "Argument 'extrapolation_method' has incorrect type (expected ExtrapolationMethod or str, got int)"),
    (lambda: ZeroNoiseExtrapolator(extrapolation_method=None), TypeError,
     "Argument 'extrapolation_method' has incorrect type (expected ExtrapolationMethod or str, got NoneType)"),
    (lambda: extrapolate_with_method_set_to("cubic"), ValueError,
     "Unknown extrapolation method: cubic; expected one of linear, polynomial, exponential, richardson"),
    (lambda: ZeroNoiseExtrapolator().extrapolate((1, 2), [1, 2]), TypeError,
     "Argument 'noise_factors' has incorrect type (expected list, got tuple)"),
    (lambda: ZeroNoiseExtrapolator().extrapolate([1, 2], None), TypeError,
     "Argument 'measured_values' has incorrect type (expected list, got NoneType)"),
    (lambda: ZeroNoiseExtrapolator().mitigate(UnifiedCircuit(n_qubits=1), lambda c: 1.0, metadata=[("a", 1)]),
     TypeError, "Argument 'metadata' has incorrect type (expected Mapping, got list)"),
    (lambda: ZeroNoiseExtrapolator().amplify_noise(UnifiedCircuit(n_qubits=1), float("nan")), ValueError,
     "cannot convert float NaN to integer"),
    (lambda: ZeroNoiseExtrapolator().amplify_noise(UnifiedCircuit(n_qubits=1), float("inf")), OverflowError,
     "cannot convert float infinity to integer"),
    (lambda: ZeroNoiseExtrapolator().amplify_noise(
        UnifiedCircuit(n_qubits=1).add_gate("RX", [0], parameters={"angle": Parameter("t", is_symbolic=True)}), 3),
     TypeError, "bad operand type for unary -: 'Parameter'"),
    (lambda: create_zne_mitigator(method=None), TypeError, "Argument 'method' has incorrect type (expected str, got NoneType)"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_refusals(call, kind, message):
    with pytest.raises(kind) as error:
        call()
    if message is not None:
        assert str(error.value) == message
