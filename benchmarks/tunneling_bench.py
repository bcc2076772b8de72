"""Tunnelling engine speed: TunnelingEngine.tunnel_search over 10^4 and 10^5 candidate vectors of 64
and 768 elements (each its own array, top 10) against the same ranking written as vectorised numpy,
timed with the stacking of the candidate list into one matrix and without it; and discover_regimes
on 10^4 points against scikit-learn's KMeans with the same cluster count and iteration cap (time
only: the algorithms differ)."""
import json
import pathlib
import sys

import numpy as np
from sklearn.cluster import KMeans

import bench_worker as bw
from korvid.core.sorrimax import TunnelingEngine, TunnelingResult

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
BARRIER, TOP_K = 0.8, 10


def numpy_ranking(query, matrix, candidates):
    """The search's ranking over a candidate matrix: the same keys, a stable sort, the first TOP_K."""
    d = np.linalg.norm(matrix - query, axis=1)
    p = np.minimum(np.exp(-2 * np.sqrt(2 * BARRIER) * d), 1.0)
    order = np.argsort(d * (1 - BARRIER * p), kind="stable")[:TOP_K]
    return [TunnelingResult(candidates[i], float(d[i]), float(p[i])) for i in order]


def search_rows(engine):
    rows = []
    counts = bw.sizes([10_000, 100_000], smallest=2_000)
    for n in counts:
        for dim in bw.sizes([64, 768]):
            rng = np.random.default_rng(n + dim)
            query = rng.normal(size=dim)
            candidates = [query + rng.normal(scale=0.02, size=dim) * rng.uniform(0.1, 3) for _ in range(n)]
            t_ours, ours = bw.best_of(lambda: engine.tunnel_search(query, candidates, BARRIER, TOP_K), warmup=True)
            t_stacked, theirs = bw.best_of(lambda: numpy_ranking(query, np.asarray(candidates), candidates))
            matrix = np.asarray(candidates)
            t_matrix, _ = bw.best_of(lambda: numpy_ranking(query, matrix, candidates))
            del matrix
            bw.agree([r.vector is s.vector for r, s in zip(ours, theirs)] == [True] * TOP_K and
                     np.allclose([r.distance for r in ours], [s.distance for s in theirs], rtol=1e-12),
                     f"tunnel_search {n} x {dim}")
            rows.append({"case": f"tunnel_search, {n:,} vectors of {dim}, top {TOP_K}", "korvid_s": t_ours,
                         "numpy_stacked_s": t_stacked, "numpy_matrix_s": t_matrix})
    return rows


def regime_rows(engine):
    n = bw.sizes([10_000], smallest=1_000)[0]
    rng = np.random.default_rng(4)
    centres = rng.normal(scale=4, size=(3, 64))
    data = [centres[i % 3] + rng.normal(size=64) for i in range(n)]
    np.random.seed(0)
    t_ours, regimes = bw.best_of(lambda: engine.discover_regimes(data, 3))
    bw.agree(sorted(i for r in regimes for i in r) == list(range(n)), "discover_regimes partitions the points")
    matrix = np.asarray(data)
    kmeans = KMeans(n_clusters=3, init="random", n_init=1, max_iter=10, tol=0.0, random_state=0)
    t_sk, _ = bw.best_of(lambda: kmeans.fit(matrix))
    return [{"case": f"discover_regimes, {n:,} points of 64, 3 regimes, 10 iterations", "korvid_s": t_ours,
             "peer_s": t_sk, "peer": "sklearn KMeans(init='random', n_init=1, max_iter=10, tol=0) on the stacked matrix"}]


def main():
    engine = TunnelingEngine(None)
    search, regimes = search_rows(engine), regime_rows(engine)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "tunneling.json").write_text(json.dumps(search + regimes, indent=2))
    lines = bw.table_header("case", "korvid", "numpy, list stacked", "÷ korvid", "numpy, matrix given", "÷ korvid")
    for r in search:
        lines.append(bw.table_row(r["case"], bw.fmt(r["korvid_s"]), bw.fmt(r["numpy_stacked_s"]),
                                  f"{r['numpy_stacked_s'] / r['korvid_s']:.2f}",
                                  bw.fmt(r["numpy_matrix_s"]),
                                  f"{r['numpy_matrix_s'] / r['korvid_s']:.2f}"))
    lines += ["", *bw.table_header("case", "korvid", "peer", "peer ÷ korvid", "peer")]
    for r in regimes:
        lines.append(bw.table_row(r["case"], bw.fmt(r["korvid_s"]), bw.fmt(r["peer_s"]),
                                  f"{r['peer_s'] / r['korvid_s']:.2f}", r["peer"]))
    (RESULTS / "tunneling.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
