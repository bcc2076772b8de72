"""Sampled counts, shot orders and binomial draws against their laws (sampler.h)."""

import numpy as np
import pytest
import scipy.stats

import engine_probe as ep
from engine.references import layered_circuit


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


NOT_FINITE = r"^cannot sample a state whose amplitudes are not all finite \(NaN or infinity\)$"
NO_SUM = "^probabilities must sum to a positive number$"


@pytest.mark.parametrize("state, message", [
    ([np.nan, 0, 0, 1], NOT_FINITE), ([0, 0, 1j * np.inf, 0], NOT_FINITE), ([np.inf, 0, 0, 0], NOT_FINITE),
    ([1e200, 1e200, 0, 0], NO_SUM),  # finite, but its squares overflow
    ([0, 0, 0, 0], NO_SUM),
])
def test_a_state_that_cannot_be_sampled_is_refused_by_what_is_wrong(state, message):
    with pytest.raises(ValueError, match=message):
        ep.sample_counts(np.array(state, dtype=complex), 10, 1)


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
