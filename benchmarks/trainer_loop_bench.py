"""The trainer's loop: a checkpoint of a large Adam state beside the host's json.dump, the Pinecone
records of a batch beside numpy, and the loop's own cost per batch with a zero-cost estimator."""
import asyncio
import json
import pathlib
import shutil
import tempfile

import numpy as np

from bench_worker import agree, best_of, fmt, results_dir, sizes, table_header, table_row
from korvid.ml.talvenor import QuantumTrainer, TrainingConfig, TrainingMetrics

LOOP = asyncio.new_event_loop()  # one loop for every run: starting a loop costs about a millisecond


def run(coro):
    return LOOP.run_until_complete(coro)

PARAMETERS = sizes([1_000_000], smallest=100_000)[0]
SAMPLES, VALUES, DIMENSION = sizes([256], smallest=32)[0], 784, 768
BATCHES = sizes([100], smallest=10)[0]


class Manager:
    def get_backend(self):
        return None


def trainer(**settings):
    settings.setdefault("enable_performance_tracking", False)
    return QuantumTrainer(TrainingConfig("", gradient_method="spsa", enable_nimbrow=False, **settings), Manager())


class StateModel:
    def __init__(self, state):
        self.state = state

    def save_state(self):
        return self.state


# ---------------------------------------------------------------- save_checkpoint

def checkpoint_row():
    rng = np.random.default_rng(1)
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    try:
        t = trainer(checkpoint_directory=str(where / "korvid"))
        t.optimizer_state.update(m=rng.normal(size=PARAMETERS), v=rng.random(PARAMETERS) * 1e-6, t=1000)
        model = StateModel({"config": {}, "verrimont": {"parameters": rng.normal(size=64)}})
        metrics = TrainingMetrics(epoch=0, loss=0.5)
        korvid = best_of(lambda: run(t.save_checkpoint(model, 0, metrics)), 3)[0]

        def plain():
            state = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in t.optimizer_state.items()}
            checkpoint = {"epoch": 0, "model_state": {"config": {}, "verrimont": {
                "parameters": model.state["verrimont"]["parameters"].tolist()}}, "optimizer_state": state,
                "metrics": {"loss": 0.5, "gradient_norm": 0.0, "learning_rate": 0.0},
                "config": {"learning_rate": 0.01, "optimizer": "adam", "batch_size": 32}}
            with open(where / "plain.json", "w") as f:
                json.dump(checkpoint, f, indent=2)

        plain_s = best_of(plain, 1)[0]
        same = (where / "korvid" / "checkpoint_epoch_0.json").read_bytes() == (where / "plain.json").read_bytes()
        agree(same, "the checkpoint is json.dump's text")
    finally:
        shutil.rmtree(where)
    return korvid, plain_s


# ---------------------------------------------------------------- Pinecone records

class Recording:
    def upsert(self, vectors):
        self.vectors = vectors


def records_row():
    rng = np.random.default_rng(2)
    batch_x, batch_y = rng.random((SAMPLES, 28, 28)), rng.integers(0, 10, SAMPLES)
    t = trainer()
    t._pinecone_index = Recording()
    korvid = best_of(lambda: run(t._store_training_batch_to_pinecone(batch_x, batch_y, 0, 1)), 5)[0]

    def plain():
        records = []
        for i, (x, y) in enumerate(zip(batch_x, batch_y)):
            flat = x.flatten()
            flat = np.pad(flat, (0, DIMENSION - len(flat))) if len(flat) < DIMENSION else flat[:DIMENSION]
            records.append({"id": f"train_e0_b1_s{i}", "values": flat.tolist(),
                            "metadata": {"epoch": 0, "batch": 1, "sample_idx": i, "label": str(y),
                                         "type": "training_data"}})
        return records

    agree(plain() == t._pinecone_index.vectors, "the Pinecone records")
    return korvid, best_of(plain, 5)[0]


# ---------------------------------------------------------------- one epoch with a free estimator

class FreeEstimator:
    class Result:
        gradients = np.zeros(8)
        function_value = 0.25
        n_circuit_executions = 2
        method = "free"

    async def estimate_batch_gradient(self, **kwargs):
        return self.Result


class Layer:
    def __init__(self):
        self.parameters = np.zeros(8)
        self._frozen_params = set()

    def update_parameters(self, new):
        self.parameters = new


class Model:
    def __init__(self):
        self.verrimont = Layer()
        self.output_dim = 2


class Loader:
    def __init__(self, batch):
        self.batch = batch

    def __aiter__(self):
        async def walk():
            for _ in range(BATCHES):
                yield self.batch
        return walk()


def epoch_row():
    t = trainer(log_interval=1000)
    t.gradient_computer = FreeEstimator()
    loader, model = Loader((np.zeros((4, 2)), np.zeros((4, 2)))), Model()
    epoch = best_of(lambda: run(t.train_epoch(model, loader, 0)), 5)[0]

    async def steps_only():
        for _ in range(BATCHES):
            await t.train_batch(model, *loader.batch)

    steps = best_of(lambda: run(steps_only()), 5)[0]
    return epoch / BATCHES, steps / BATCHES


def main():
    rows = []
    korvid, plain = checkpoint_row()
    rows.append((f"`save_checkpoint` of an Adam state of {PARAMETERS:,} parameters", korvid, plain,
                 "`json.dump(..., indent=2)` of the converted dictionary (same bytes)"))
    korvid, plain = records_row()
    rows.append((f"Pinecone records of {SAMPLES} samples of {VALUES} values", korvid, plain,
                 "numpy `flatten` / `pad` / `tolist` per sample"))
    per_batch, step = epoch_row()
    rows.append((f"one epoch of {BATCHES} batches, zero-cost estimator (per batch)", per_batch, step,
                 "the same `train_batch` calls alone (loop overhead = the difference)"))
    results = results_dir()
    (results / "trainer_loop.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "plain_s": p, "plain": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "plain", "plain ÷ korvid", "plain way")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.2f}", how))
    (results / "trainer_loop.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
