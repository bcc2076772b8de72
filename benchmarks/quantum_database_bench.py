"""Quantum database speed: queries per second on MockPineconeIndex (10^4 stored records of 768
elements, top_k 10 and 100); QuantumDatabase.query over that index on a cache miss and on a cache hit;
and context-refined queries against 1,000 stored states. Beside each, the same work written with
vectorised numpy over a prebuilt matrix (cosine scores, a stable ranking, the reply or the result
records; the better of BLAS's default threads and one thread), and for the hit a plain hashlib key
with a dict lookup."""
import asyncio
import hashlib
import json
import logging
import pathlib
import sys

import numpy as np
from threadpoolctl import threadpool_limits

import bench_worker as bw
from korvid.core.morbeline import DatabaseConfig, MockPineconeIndex, QuantumDatabase, QueryMode, QueryResult

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
DIM = 768


class NumpyIndex:
    """The in-memory index's cosine ranking over one matrix."""

    def __init__(self, ids, matrix, metadata):
        self.ids, self.matrix, self.metadata = ids, matrix, metadata
        self.norms = np.linalg.norm(matrix, axis=1)

    def query(self, vector, top_k):
        q = np.asarray(vector)
        scores = self.matrix @ q / (self.norms * np.linalg.norm(q))
        order = np.argsort(-scores, kind="stable")[:top_k]
        return {"matches": [{"id": self.ids[i], "score": float(scores[i]), "values": self.matrix[i].tolist(),
                             "metadata": dict(self.metadata[i])} for i in order]}


def numpy_database_query(index, states, vector, top_k, context=None):
    """The database's miss path: twice top_k candidates, refined or ranked, each id once."""
    matches = index.query(vector, 2 * top_k)["matches"]
    results = []
    for m in matches[:top_k]:
        measured = states.get((m["id"], context)) if context else None
        if measured is not None:
            score = float(vector @ measured / (np.linalg.norm(vector) * np.linalg.norm(measured)))
            results.append(QueryResult(m["id"], measured, score, m["metadata"], True, source="quantum"))
        else:
            results.append(QueryResult(m["id"], np.array(m["values"]), m["score"], m["metadata"]))
    seen = set()
    return [r for r in results if not (r.id in seen or seen.add(r.id))]


def per_query(fn, queries, repeat=3):
    """Seconds per query: the best of `repeat` passes over the query list."""
    seconds, result = bw.best_of(lambda: [fn(q) for q in queries], repeat=repeat, warmup=True)
    return seconds / len(queries), result


def numpy_per_query(fn, queries):
    """per_query for a numpy peer, given the better of BLAS's own thread count and one thread:
    on a loaded machine its threads wait on one another."""
    default = per_query(fn, queries)
    with threadpool_limits(limits=1):
        single = per_query(fn, queries)
    return min(default, single, key=lambda timed: timed[0])


def index_rows(n, queries):
    rng = np.random.default_rng(0)
    matrix = rng.normal(size=(n, DIM))
    ids = [f"v{i}" for i in range(n)]
    metadata = [{"i": i} for i in range(n)]
    index = MockPineconeIndex()
    index.upsert(vectors=[{"id": ids[i], "values": matrix[i].tolist(), "metadata": metadata[i]} for i in range(n)])
    peer = NumpyIndex(ids, matrix, metadata)
    rows = []
    for top_k in (10, 100):
        t_ours, ours = per_query(lambda q: index.query(vector=q.tolist(), top_k=top_k), queries)
        t_np, theirs = numpy_per_query(lambda q: peer.query(q, top_k), queries)
        bw.agree([m["id"] for m in ours[-1]["matches"]] == [m["id"] for m in theirs[-1]["matches"]],
                 f"MockPineconeIndex top {top_k}")
        rows.append({"case": f"MockPineconeIndex.query, {n:,} records of {DIM}, top_k {top_k}",
                     "korvid_s": t_ours, "peer_s": t_np, "peer": "numpy matrix product + stable argsort"})
    return rows, matrix, ids, metadata


def database_rows(n, queries, matrix, ids, metadata):
    loop = asyncio.new_event_loop()
    db = QuantumDatabase(DatabaseConfig("", use_mock_pinecone=True))
    loop.run_until_complete(db.insert_batch([{"id": ids[i], "vector": matrix[i], "metadata": metadata[i]}
                                             for i in range(n)]))
    peer = NumpyIndex(ids, matrix, metadata)

    def miss(q):
        db._cache.clear()
        return loop.run_until_complete(db.query(q, top_k=10))

    t_miss, ours = per_query(miss, queries)
    t_np, theirs = numpy_per_query(lambda q: numpy_database_query(peer, {}, q, 10), queries)
    bw.agree([r.id for r in ours[-1]] == [r.id for r in theirs[-1]], "database query, cache miss")
    rows = [{"case": f"QuantumDatabase.query, cache miss, {n:,} records, top_k 10", "korvid_s": t_miss,
             "peer_s": t_np, "peer": "the same steps over numpy's ranking"}]

    loop.run_until_complete(db.query(queries[0], top_k=10))
    cache = {}

    def plain_hit(q):
        key = hashlib.sha256(repr((q.tobytes(), None, QueryMode.BALANCED, 10)).encode()).hexdigest()
        return cache.setdefault(key, ours[-1])

    t_hit, _ = per_query(lambda q: loop.run_until_complete(db.query(q, top_k=10)), [queries[0]] * 200)
    t_plain, _ = per_query(plain_hit, [queries[0]] * 200)
    rows.append({"case": "QuantumDatabase.query, cache hit", "korvid_s": t_hit, "peer_s": t_plain,
                 "peer": "hashlib.sha256 of the printed tuple + dict lookup (no event loop)"})
    loop.run_until_complete(db.close())
    loop.close()
    return rows


def refined_rows(queries):
    n = 1000
    rng = np.random.default_rng(1)
    matrix = rng.normal(size=(n, DIM))
    ids = [f"s{i}" for i in range(n)]
    loop = asyncio.new_event_loop()
    db = QuantumDatabase(DatabaseConfig("", use_mock_pinecone=True))
    loop.run_until_complete(db.insert_batch([{"id": ids[i], "vector": matrix[i], "contexts": [("ctx", 1.0)]}
                                             for i in range(n)]))
    states = {(ids[i], "ctx"): matrix[i] for i in range(n)}
    peer = NumpyIndex(ids, matrix, [{}] * n)

    def refined(q):
        db._cache.clear()
        return loop.run_until_complete(db.query(q, context="ctx", top_k=10))

    t_ours, ours = per_query(refined, queries)
    t_np, theirs = numpy_per_query(lambda q: numpy_database_query(peer, states, q, 10, "ctx"), queries)
    bw.agree([r.id for r in ours[-1]] == [r.id for r in theirs[-1]] and all(r.source == "quantum" for r in ours[-1]),
             "context-refined query")
    loop.run_until_complete(db.close())
    loop.close()
    return [{"case": f"QuantumDatabase.query with a context, {n:,} stored states, top_k 10", "korvid_s": t_ours,
             "peer_s": t_np, "peer": "the same steps over numpy's ranking, states in a dict"}]


def main():
    logging.getLogger("korvid.core.morbeline").setLevel(logging.WARNING)
    n = bw.sizes([10_000], smallest=1_000)[0]
    queries = list(np.random.default_rng(9).normal(size=(20, DIM)))
    rows, matrix, ids, metadata = index_rows(n, queries)
    rows += database_rows(n, queries, matrix, ids, metadata)
    rows += refined_rows(queries)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "quantum_database.json").write_text(json.dumps(rows, indent=2))
    lines = bw.table_header("case", "korvid per query", "korvid queries/s", "numpy per query", "numpy queries/s",
                            "numpy ÷ korvid", "peer")
    for r in rows:
        lines.append(bw.table_row(r["case"], bw.fmt(r["korvid_s"]), f"{1 / r['korvid_s']:,.0f}", bw.fmt(r["peer_s"]),
                                  f"{1 / r['peer_s']:,.0f}",
                                  f"{r['peer_s'] / r['korvid_s']:.2f}", r["peer"]))
    (RESULTS / "quantum_database.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
