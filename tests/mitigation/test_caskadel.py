"""Readout calibration and mitigation of counts (bitstrings: qubit 0 is the rightmost character)."""

import numpy as np
import pytest
import scipy.linalg

from korvid.core import UnifiedCircuit
from korvid.mitigation.caskadel import (CalibrationData, MeasurementErrorMitigator, MitigationResult,
                                        create_measurement_mitigator)

LOGGER = "korvid.mitigation.caskadel"
A = np.array([[0.9, 0.2], [0.1, 0.8]])


def prepared(circuit):
    """The basis index a calibration circuit prepares (X gates only)."""
    assert all(g.gate_type.value == "X" for g in circuit.gates)
    return sum(1 << g.targets[0] for g in circuit.gates)


class Recorder:
    """An executor whose qubits read wrongly at the given rates, independently; it keeps what it ran."""

    def __init__(self, n, flip0=None, flip1=None, shots=1000):
        self.n, self.shots, self.circuits = n, shots, []
        self.flip0 = flip0 or [0.0] * n  # P(read 1 | 0)
        self.flip1 = flip1 or [0.0] * n  # P(read 0 | 1)

    def __call__(self, circuit):
        self.circuits.append(circuit)
        i = prepared(circuit)
        counts = {}
        for j in range(1 << self.n):
            p = 1.0
            for q in range(self.n):
                a, b = (i >> q) & 1, (j >> q) & 1
                wrong = self.flip0[q] if a == 0 else self.flip1[q]
                p *= wrong if a != b else 1 - wrong
            if p:
                counts[format(j, f"0{self.n}b")] = round(p * self.shots)
        return counts


def one_qubit_executor(circuit):
    return {"0": 200, "1": 800} if circuit.gates else {"0": 900, "1": 100}


@pytest.fixture
def calibrated():
    m = MeasurementErrorMitigator(1)
    m.calibrate(one_qubit_executor)
    return m


# ---------------------------------------------------------------- calibration

def test_one_qubit_known_answer(log_lines):
    lines = log_lines(LOGGER)
    m = MeasurementErrorMitigator(1)
    data = m.calibrate(one_qubit_executor)
    assert m.calibration_data is data and isinstance(data, CalibrationData)
    np.testing.assert_array_equal(data.confusion_matrix, [[0.9, 0.2], [1 - 0.9, 1 - 0.2]])
    np.testing.assert_allclose(data.mitigation_matrix, [[8 / 7, -2 / 7], [-1 / 7, 9 / 7]], rtol=1e-14)
    assert data.condition_number == pytest.approx(1.456, abs=1e-3)
    assert (data.n_qubits, data.tensored) == (1, True)
    assert lines("WARNING") == [] and lines("INFO") == ["Calibrating 1 qubits (tensored mode)"]
    assert lines("DEBUG") == [f"Qubit 0 confusion matrix:\n{data.confusion_matrix}"]


@pytest.mark.parametrize("tensored", [True, False])
def test_executor_order_matches_the_calibration_circuits(tensored):
    m = MeasurementErrorMitigator(2, tensored=tensored)
    ex = Recorder(2)
    m.calibrate(ex)
    ran = [prepared(c) for c in ex.circuits]
    listed = m.get_calibration_circuits()
    assert ran == [prepared(c) for c in listed] == ([0, 1, 0, 2] if tensored else [0, 1, 2, 3])
    assert all(c.n_qubits == 2 for c in ex.circuits + listed)
    assert len({id(c) for c in ex.circuits}) == 4  # fresh circuits
    data = m.calibration_data
    np.testing.assert_array_equal(data.confusion_matrix, np.eye(4))
    np.testing.assert_array_equal(data.mitigation_matrix, np.eye(4))
    assert data.condition_number == 1.0 and data.tensored is tensored


def test_tensored_and_full_agree_on_independent_errors():
    ex = Recorder(2, flip0=[0.1, 0.0], flip1=[0.2, 0.0])
    tensored = MeasurementErrorMitigator(2).calibrate_tensored(ex)
    full = MeasurementErrorMitigator(2, tensored=False).calibrate_full(ex)
    np.testing.assert_allclose(tensored.confusion_matrix, np.kron(np.eye(2), A), rtol=1e-15)
    np.testing.assert_allclose(full.confusion_matrix, tensored.confusion_matrix, rtol=1e-15)
    assert tensored.confusion_matrix[1, 0] == pytest.approx(0.1) and tensored.confusion_matrix[2, 0] == 0
    # qubit 1's matrix is the left factor: its errors sit between the blocks
    q1 = MeasurementErrorMitigator(2).calibrate_tensored(Recorder(2, flip0=[0.0, 0.1], flip1=[0.0, 0.2]))
    np.testing.assert_allclose(q1.confusion_matrix, np.kron(A, np.eye(2)), rtol=1e-15)


COUNTS_3 = {format(j, "03b"): c for j, c in enumerate([400, 30, 25, 3, 20, 2, 1, 519])}
RAW_3 = np.array(list(COUNTS_3.values())) / 1000


def normalised(x):
    x = x.copy()
    x[x < 0] = 0
    return x / np.sum(x)


def test_full_calibration_figures_are_the_libraries_own():
    ex = Recorder(3, flip0=[0.02, 0.05, 0.01], flip1=[0.07, 0.03, 0.1], shots=100_000)
    data = MeasurementErrorMitigator(3, tensored=False).calibrate_full(ex)
    conf = data.confusion_matrix
    assert (data.mitigation_matrix == scipy.linalg.inv(conf)).all()
    assert data.condition_number == np.linalg.cond(conf)
    m = MeasurementErrorMitigator(3)
    m.calibration_data = data
    for method, solve in [("least_squares", lambda: scipy.linalg.lstsq(conf, RAW_3)[0]),
                          ("inversion", lambda: data.mitigation_matrix @ RAW_3)]:
        x = normalised(solve())
        result = m.mitigate_counts(COUNTS_3, method=method)
        assert (result.raw_probabilities == RAW_3).all() and (result.mitigated_probabilities == x).all()
        assert result.total_variation_distance == 0.5 * np.sum(np.abs(x - RAW_3))


def close(a, b, rtol=1e-10):
    """Equal to rtol relative to the larger entry (tiny entries of an inverse carry the rounding of
    the large ones)."""
    return np.abs(a - b).max() <= rtol * np.abs(b).max()


# A tensored calibration is inverted, conditioned and solved one qubit at a time: the same figures as
# the dense calls on its product to 1e-10, and still dense matrices in the record.
@pytest.mark.parametrize("n", [3, 6])
def test_tensored_figures_equal_the_dense_calls(n, log_lines):
    lines = log_lines(LOGGER)
    rng = np.random.default_rng(n)
    ex = Recorder(n, flip0=list(rng.uniform(0.01, 0.1, n)), flip1=list(rng.uniform(0.01, 0.1, n)), shots=10 ** 6)
    data = MeasurementErrorMitigator(n).calibrate_tensored(ex)
    conf = data.confusion_matrix
    factors = [MeasurementErrorMitigator(n).calibrate_single_qubit(q, ex) for q in range(n)]
    product = factors[0]
    for f in factors[1:]:
        product = np.kron(f, product)
    assert np.array_equal(conf, product)
    for matrix in (conf, data.mitigation_matrix):
        assert type(matrix) is np.ndarray and matrix.dtype == np.float64 and matrix.shape == (1 << n, 1 << n)
    assert close(data.mitigation_matrix, scipy.linalg.inv(conf))
    assert data.condition_number == pytest.approx(np.linalg.cond(conf), rel=1e-10)
    assert type(data.condition_number) is float and lines("WARNING") == []
    counts = {format(j, f"0{n}b"): int(c) for j, c in enumerate(rng.integers(0, 50, 1 << n))}
    m = MeasurementErrorMitigator(n)
    m.calibration_data = data
    raw = m._counts_to_probabilities(counts)
    least = m.mitigate_counts(counts)
    assert close(least.mitigated_probabilities, normalised(scipy.linalg.lstsq(conf, raw)[0]))
    assert least.total_variation_distance == pytest.approx(
        0.5 * np.sum(np.abs(least.mitigated_probabilities - raw)), rel=1e-12)
    inverted = m.mitigate_counts(counts, "inversion")
    assert (inverted.mitigated_probabilities == normalised(data.mitigation_matrix @ raw)).all()


def test_a_changed_confusion_matrix_is_solved_as_it_stands():
    ex = Recorder(3, flip0=[0.02, 0.05, 0.01], flip1=[0.07, 0.03, 0.1])
    m = MeasurementErrorMitigator(3)
    data = m.calibrate(ex)
    conf = data.confusion_matrix
    before = m.mitigate_counts(COUNTS_3).mitigated_probabilities
    conf[0, 7] += 0.01  # in place: the same array, no longer the per-qubit product
    assert (m.mitigate_counts(COUNTS_3).mitigated_probabilities
            == normalised(scipy.linalg.lstsq(conf, RAW_3)[0])).all()
    # a copy of the product in a record of the caller's: the dense solve, the same figures to rounding
    conf[0, 7] -= 0.01
    m.calibration_data = CalibrationData(conf.copy(), data.mitigation_matrix, 3, data.condition_number, True)
    copied = m.mitigate_counts(COUNTS_3).mitigated_probabilities
    assert (copied == normalised(scipy.linalg.lstsq(conf, RAW_3)[0])).all() and close(copied, before)


def test_a_badly_conditioned_tensored_calibration_stays_dense(log_lines):
    lines = log_lines(LOGGER)
    # qubit 1 reads 0 and 1 alike to within 1e-7: a condition number of about 1e7
    def executor(circuit):
        flipped = {g.targets[0] for g in circuit.gates}
        q0 = "1" if 0 in flipped else "0"
        return {"0" + q0: 5_000_001, "1" + q0: 4_999_999} if 1 in flipped else {"0" + q0: 5_000_000, "1" + q0: 5_000_000}

    data = MeasurementErrorMitigator(2).calibrate(executor)
    conf = data.confusion_matrix
    assert data.condition_number == np.linalg.cond(conf) > 1e6
    assert (data.mitigation_matrix == scipy.linalg.inv(conf)).all()
    counts = {"00": 10, "01": 20, "10": 30, "11": 40}
    raw = np.array([10, 20, 30, 40]) / 100
    m = MeasurementErrorMitigator(2)
    m.calibration_data = data
    assert (m.mitigate_counts(counts).mitigated_probabilities == normalised(scipy.linalg.lstsq(conf, raw)[0])).all()
    assert len(lines("WARNING")) == 1


def test_singular_matrix_takes_the_pseudo_inverse(log_lines):
    lines = log_lines(LOGGER)
    data = MeasurementErrorMitigator(2).calibrate(lambda c: {"00": 1000})
    np.testing.assert_array_equal(data.mitigation_matrix, np.linalg.pinv(data.confusion_matrix))
    assert data.condition_number == float("inf")
    assert lines("WARNING") == ["Confusion matrix singular, using pseudo-inverse",
                                "High condition number inf - mitigation may amplify statistical noise"]


def test_high_condition_warning(log_lines):
    lines = log_lines(LOGGER)
    data = MeasurementErrorMitigator(1).calibrate(lambda c: {"0": 500, "1": 500} if c.gates else {"0": 501, "1": 499})
    assert data.condition_number > 100
    assert lines("WARNING") == [f"High condition number {data.condition_number:.2f} - mitigation may amplify "
                                "statistical noise"]


def test_full_mode_logs_and_fills_each_prepared_states_column(log_lines):
    lines = log_lines(LOGGER)

    def ex(circuit):
        return {"01": 400, "10": 0, "00": 600} if not circuit.gates else {format(prepared(circuit), "02b"): 5}

    data = MeasurementErrorMitigator(2, tensored=False).calibrate(ex)
    np.testing.assert_allclose(data.confusion_matrix[:, 0], [0.6, 0.4, 0, 0], rtol=1e-15)
    np.testing.assert_array_equal(data.confusion_matrix[:, 1:], np.eye(4)[:, 1:])
    assert lines("INFO") == ["Calibrating 2 qubits (full mode, 4 states)"]


# the executor's counts are held to the rule of measured counts: a short key used to be read as some
# other outcome, a negative count gave a confusion matrix with negative entries
@pytest.mark.parametrize("tensored", [True, False])
@pytest.mark.parametrize("counts, message", [
    ({"1": 10}, "counts key '1' must have one character per qubit (3), not 1"),
    ({"000": 10, "0001": 1}, "counts key '0001' must have one character per qubit (3), not 4"),
    ({"00x": 10}, "counts key '00x' must hold only the characters 0 and 1"),
    ({"000": 11, "001": -1}, "count -1 of key '001' must be a finite number >= 0"),
])
def test_calibration_refuses_the_first_run_with_bad_counts(tensored, counts, message):
    runs = []
    m = MeasurementErrorMitigator(3, tensored=tensored)
    with pytest.raises(ValueError) as error:
        m.calibrate(lambda c: runs.append(c) or counts)
    assert str(error.value) == message
    assert len(runs) == 1 and m.calibration_data is None


def test_direct_calls_do_not_store_and_a_failed_calibration_keeps_the_record(calibrated):
    before = calibrated.calibration_data
    calibrated.calibrate_tensored(Recorder(1))
    calibrated.calibrate_full(Recorder(1))
    assert calibrated.calibration_data is before

    def broken(circuit):
        raise RuntimeError("device offline")

    with pytest.raises(RuntimeError, match="device offline"):
        calibrated.calibrate(broken)
    assert calibrated.calibration_data is before
    calibrated.tensored = False  # read at each call
    assert calibrated.calibrate(Recorder(1)).tensored is False


def test_zero_qubits():
    m = MeasurementErrorMitigator(0)
    assert m.get_calibration_circuits() == []
    data = m.calibrate(lambda c: pytest.fail("no run expected"))
    assert data.confusion_matrix.tolist() == [[1.0]] and data.condition_number == 1.0
    assert m.mitigate({"": 5}).mitigated_probabilities.tolist() == [1.0]
    m.tensored = False
    for call in (m.get_calibration_circuits, lambda: m.calibrate(Recorder(0))):
        with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
            call()


# ---------------------------------------------------------------- mitigation

@pytest.mark.parametrize("method", ["least_squares", "inversion"])
def test_one_qubit_mitigation(calibrated, method, log_lines):
    lines = log_lines(LOGGER)
    r = calibrated.mitigate_counts({"0": 550, "1": 450}, method)
    assert isinstance(r, MitigationResult)
    np.testing.assert_array_equal(r.raw_probabilities, [0.55, 0.45])
    np.testing.assert_allclose(r.mitigated_probabilities, [0.5, 0.5], rtol=1e-12)
    assert r.total_variation_distance == pytest.approx(0.05) and type(r.total_variation_distance) is float
    assert r.condition_number == calibrated.calibration_data.condition_number
    assert r.metadata == {"method": method, "n_qubits": 1, "tensored": True}
    assert lines("INFO") == ["Mitigation: TVD=0.0500, condition=1.46"]
    clipped = calibrated.mitigate({"0": 950, "1": 50}, method=method)
    np.testing.assert_array_equal(clipped.mitigated_probabilities, [1.0, 0.0])
    assert clipped.total_variation_distance == pytest.approx(0.05)


def test_defaults_identity_and_mitigate_alias():
    m = create_measurement_mitigator(2)
    assert (m.n_qubits, m.tensored, m.shots_per_calibration, m.calibration_data) == (2, True, 10000, None)
    m.calibrate(Recorder(2))
    counts = {"00": 10, "11": 30}
    r = m.mitigate(counts)
    assert r.metadata["method"] == "least_squares"
    np.testing.assert_allclose(r.mitigated_probabilities, r.raw_probabilities, atol=1e-15)
    assert r.total_variation_distance == pytest.approx(0, abs=1e-15)
    again = m.mitigate_counts(counts)
    assert (again.mitigated_probabilities == r.mitigated_probabilities).all() and again.metadata == r.metadata


def test_empty_counts_give_not_a_number(calibrated):
    with pytest.warns(RuntimeWarning):
        r = calibrated.mitigate({})
    assert np.isnan(r.mitigated_probabilities).all() and np.isnan(r.total_variation_distance)
    assert (r.raw_probabilities == 0).all()


def test_counts_and_probabilities():
    two = MeasurementErrorMitigator(2)
    assert two._probabilities_to_counts([0.5, 0.25, 0.25, 0.0], 1000) == {"00": 500, "01": 250, "10": 250}
    assert two._probabilities_to_counts(np.array([0.0, 1e-10, 0.7, 0.3]), 10.9) == {"10": 7, "11": 3}
    assert MeasurementErrorMitigator(1)._probabilities_to_counts([0.9999, 0.0001], 1000) == {"0": 999, "1": 0}
    three = MeasurementErrorMitigator(3)
    np.testing.assert_array_equal(three._counts_to_probabilities({"001": 1}), [0, 1, 0, 0, 0, 0, 0, 0])
    np.testing.assert_array_equal(three._counts_to_probabilities({"110": 3, "000": 0, "011": 1}),
                                  [0, 0, 0, 0.25, 0, 0, 0.75, 0])
    assert two._counts_to_probabilities({"11": 2.5, "00": np.int64(5)}).tolist() == [2 / 3, 0, 0, 1 / 3]
    assert two._counts_to_probabilities({"01": 2 ** 60, "10": 0, "11": 2 ** 60}).tolist() == [0, 0.5, 0, 0.5]


def test_constructor_conversions():
    m = MeasurementErrorMitigator(2.9, tensored=[], shots_per_calibration=True)
    assert (m.n_qubits, m.tensored, m.shots_per_calibration) == (2, False, 1)


# ---------------------------------------------------------------- refusals

class CountsDict(dict):
    pass


ERRORS = [
    (lambda m: MeasurementErrorMitigator(1).mitigate({"0": 1}), ValueError, "Must calibrate before mitigation"),
    (lambda m: m.mitigate_counts({"0": 1}, "Inversion"), ValueError, "Unknown method: Inversion"),
    (lambda m: m.mitigate({"2": 1}, "nope"), ValueError, "counts key '2' must hold only the characters 0 and 1"),
    (lambda m: m.mitigate({"10": 1}), ValueError, "counts key '10' must have one character per qubit (1), not 2"),
    (lambda m: m.mitigate({"-1": 1}), ValueError, "counts key '-1' must have one character per qubit (1), not 2"),
    (lambda m: m.mitigate({"-": 1}), ValueError, "counts key '-' must hold only the characters 0 and 1"),
    (lambda m: m.mitigate({"0": 0, "1": 0}), ZeroDivisionError, "division by zero"),
    (lambda m: m.mitigate({0: 1}), TypeError, "counts keys must be bitstrings (str), not int"),
    (lambda m: m.mitigate({"0": "3"}), TypeError, "count '3' of key '0' must be a finite number >= 0"),
    (lambda m: m.mitigate({"0": 1j}), TypeError, "count 1j of key '0' must be a finite number >= 0"),
    (lambda m: m.mitigate(CountsDict({"0": 1})), TypeError,
     "Argument 'measured_counts' has incorrect type (expected dict, got CountsDict)"),
    (lambda m: m.mitigate_counts(None), TypeError,
     "Argument 'measured_counts' has incorrect type (expected dict, got NoneType)"),
    (lambda m: m.mitigate({"0": 1}, method=1), TypeError, "Argument 'method' has incorrect type (expected str, got int)"),
    (lambda m: m._counts_to_probabilities(CountsDict()), TypeError,
     "Argument 'counts' has incorrect type (expected dict, got CountsDict)"),
    (lambda m: m._probabilities_to_counts([1.0], "10"), TypeError,
     "Argument 'shots' has incorrect type (expected int, got str)"),
    (lambda m: MeasurementErrorMitigator("2"), TypeError, "Argument 'n_qubits' has incorrect type (expected int, got str)"),
    (lambda m: MeasurementErrorMitigator(-1), ValueError, "n_qubits must not be negative, got -1"),
    (lambda m: MeasurementErrorMitigator(-2.5), ValueError, "n_qubits must not be negative, got -2"),
    (lambda m: create_measurement_mitigator(-(2 ** 70)), ValueError,
     f"n_qubits must not be negative, got {-(2 ** 70)}"),
    (lambda m: setattr(m, "n_qubits", -1) or m._counts_to_probabilities({}), ValueError,
     "n_qubits must not be negative, got -1"),
    (lambda m: MeasurementErrorMitigator(1).calibrate_single_qubit(0, lambda c: {}), ZeroDivisionError,
     "division by zero"),
    (lambda m: MeasurementErrorMitigator(1, tensored=False).calibrate(lambda c: {"0": 0}), ZeroDivisionError,
     "division by zero"),
    (lambda m: MeasurementErrorMitigator(1, tensored=False).calibrate(lambda c: {"x": 1}), ValueError,
     "counts key 'x' must hold only the characters 0 and 1"),
    (lambda m: MeasurementErrorMitigator(1, tensored=False).calibrate(lambda c: {"11": 1}), ValueError,
     "counts key '11' must have one character per qubit (1), not 2"),
]


@pytest.mark.parametrize("call, kind, message", ERRORS)
def test_refusals(calibrated, call, kind, message):
    before = calibrated.calibration_data
    with pytest.raises(kind) as error:
        call(calibrated)
    assert str(error.value) == message
    assert calibrated.calibration_data is before


@pytest.fixture
def two_qubits():
    m = MeasurementErrorMitigator(2)
    m.calibrate(Recorder(2, flip0=[0.1, 0.05], flip1=[0.2, 0.1]))
    return m


@pytest.mark.parametrize("counts, small", [
    ({"00": 3 * 10 ** 30, "11": 10 ** 30}, {"00": 3, "11": 1}),  # past 64 bits: the host's integers
    ({"00": 3 * 2 ** 52, "11": 2 ** 52}, {"00": 3, "11": 1}),  # the sum past a double's exact integers
    ({"01": np.int64(2 ** 40), "10": 2 ** 41}, {"01": 1, "10": 2}),
    ({"00": 0.75, "11": 0.25}, {"00": 3, "11": 1}),
    ({"00": 1e308, "11": 1e308}, {"00": 1, "11": 1}),  # a total past the largest double
    ({"00": np.uint8(250), "11": 750}, {"00": 1, "11": 3}),  # numpy's uint8 cannot hold 750, nor the sum
    ({"00": np.uint8(200), "11": np.uint8(200)}, {"00": 1, "11": 1}),
])
@pytest.mark.parametrize("method", ["least_squares", "inversion"])
def test_counts_of_any_size_mitigate_as_their_ratio(two_qubits, counts, small, method):
    big, ref = two_qubits.mitigate_counts(counts, method), two_qubits.mitigate_counts(small, method)
    assert big.raw_probabilities.tolist() == ref.raw_probabilities.tolist()
    assert big.mitigated_probabilities.tolist() == ref.mitigated_probabilities.tolist()
    # numpy's own solve of the same system, clipped and renormalised
    x = np.clip(np.linalg.solve(two_qubits.calibration_data.confusion_matrix, ref.raw_probabilities), 0, None)
    np.testing.assert_allclose(big.mitigated_probabilities, x / x.sum(), rtol=1e-12)


# each of these used to give probabilities (or an index error from deep inside): a key of another
# length or alphabet is some other outcome or none, a count below 0 a probability below 0
@pytest.mark.parametrize("counts, message", [
    ({"000": 5}, "counts key '000' must have one character per qubit (2), not 3"),
    ({"1": 5}, "counts key '1' must have one character per qubit (2), not 1"),
    ({"": 5}, "counts key '' must have one character per qubit (2), not 0"),
    ({"00": 3, "110": 1}, "counts key '110' must have one character per qubit (2), not 3"),
    ({"0x": 1}, "counts key '0x' must hold only the characters 0 and 1"),
    ({"0 ": 1}, "counts key '0 ' must hold only the characters 0 and 1"),
    ({"\u0661\u0660": 1}, "counts key '\u0661\u0660' must hold only the characters 0 and 1"),  # int(key, 2) reads 2
    ({"00": -5, "01": 10}, "count -5 of key '00' must be a finite number >= 0"),
    ({"00": 10, "01": -0.5}, "count -0.5 of key '01' must be a finite number >= 0"),
    ({"00": np.int64(-1)}, "count -1 of key '00' must be a finite number >= 0"),
    ({"00": -10 ** 30}, f"count {-10 ** 30} of key '00' must be a finite number >= 0"),
    ({"00": float("nan")}, "count nan of key '00' must be a finite number >= 0"),
    ({"00": 1, "11": float("inf")}, "count inf of key '11' must be a finite number >= 0"),
    ({"00": np.float64("nan"), "11": 1.0}, "count nan of key '00' must be a finite number >= 0"),
])
@pytest.mark.parametrize("method", ["least_squares", "inversion"])
def test_counts_that_are_no_outcomes_of_the_register_are_refused(two_qubits, counts, message, method):
    before = two_qubits.calibration_data
    with pytest.raises(ValueError) as error:
        two_qubits.mitigate_counts(counts, method)
    assert str(error.value) == message
    assert two_qubits.calibration_data is before


def test_bad_qubit_index_fails_after_the_first_run():
    runs = []
    m = MeasurementErrorMitigator(2)
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        m.calibrate_single_qubit(2, lambda c: runs.append(c) or {"00": 1})
    assert len(runs) == 1 and isinstance(runs[0], UnifiedCircuit)
