"""Korvid training demo: a small hybrid model trained end to end on a local simulator.

Writes a toy two-class dataset to a local NumPy archive, loads it with the trainer's
`load_dataset`, and trains a `QuantumModel` over the hardware-efficient layer on PennyLane
Lightning (no network): batch SPSA gradients, Adam steps, validation after every epoch and
one checkpoint, which is then loaded back into a fresh model. Prints the loss per epoch,
the final validation loss and the performance tracker's statistics.

Run it with `make demo` (or `PYTHONPATH=build/python .venv/bin/python examples/train_demo.py`).
"""
import asyncio
import pathlib
import sys
import tempfile

import numpy as np

from korvid.backends.backend_manager import BackendManager
from korvid.backends.ostrakel import LightningBackend
from korvid.ml.talvenor import QuantumModel, QuantumTrainer, TrainingConfig

EPOCHS = 6
BATCH = 8


def toy_dataset(path, n=48, seed=7):
    """Two clusters of angle pairs; class 0 should come out as |00>, class 1 as |01>."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, size=n)
    centres = np.where(labels[:, None] == 0, [0.3, 0.3], [2.6, 0.3])
    x = centres + rng.normal(scale=0.15, size=(n, 2))
    y = np.eye(2)[labels]
    split = n * 3 // 4
    np.savez(path, x_train=x[:split], y_train=y[:split], x_val=x[split:], y_val=y[split:])


class Batches:
    """An asynchronous loader over arrays; every `async for` starts a fresh pass."""

    def __init__(self, x, y, size):
        self.x, self.y, self.size = x, y, size

    def __aiter__(self):
        async def walk():
            for start in range(0, len(self.x), self.size):
                yield self.x[start:start + self.size], self.y[start:start + self.size]
        return walk()


async def main(work):
    archive = work / "toy.npz"
    toy_dataset(archive)
    manager = BackendManager()
    manager.register_backend("lightning", LightningBackend(), set_as_default=True)
    config = TrainingConfig(
        pinecone_api_key="", gradient_method="spsa_parallel", learning_rate=0.1, epochs=EPOCHS, batch_size=BATCH,
        shots_per_circuit=400, spsa_c_initial=0.2, checkpoint_interval=EPOCHS,
        checkpoint_directory=str(work / "checkpoints"), performance_log_dir=str(work / "logs"),
        dataset_source="local", dataset_name="toy", dataset_params={"format": "numpy", "data_file": str(archive)})
    trainer = QuantumTrainer(config, manager)
    dataset = trainer.load_dataset()
    print(f"dataset: {dataset.x_train.shape[0]} training and {dataset.x_val.shape[0]} validation samples")

    model = QuantumModel(2, 2, 2, trainer.backend, depth=2, hardware_efficient=True)
    train = Batches(dataset.x_train, dataset.y_train, BATCH)
    val = Batches(dataset.x_val, dataset.y_val, BATCH)
    before = (await trainer.validate(model, val))["loss"]
    print(f"validation loss before training: {before:.4f}")
    await trainer.train(model, train, val)

    for record in trainer.get_training_history():
        print(f"epoch {record.epoch}: loss {record.loss:.4f}, gradient norm {record.gradient_norm:.4f}, "
              f"{record.n_circuit_executions} circuits, {record.epoch_time_ms / 1000:.2f}s")
    final = (await trainer.validate(model, val))["loss"]
    print(f"final validation loss: {final:.4f}")

    checkpoint = pathlib.Path(config.checkpoint_directory) / f"checkpoint_epoch_{EPOCHS - 1}.json"
    restored = QuantumModel(2, 2, 2, trainer.backend, depth=2, hardware_efficient=True)
    await trainer.load_checkpoint(str(checkpoint), restored)
    same = np.array_equal(restored.verrimont.parameters, model.verrimont.parameters)
    print(f"checkpoint {checkpoint.name} loaded back: parameters equal the trained ones: {same}")

    stats = trainer.ruskenpel.get_statistics()
    print("performance tracker:")
    for key, value in stats.items():
        print(f"  {key}: {value}")
    history = trainer.get_training_history()
    return same and final < before and history[-1].loss < history[0].loss


if __name__ == "__main__":
    np.random.seed(11)  # the SPSA perturbations and the simulator's sampling draw from numpy
    with tempfile.TemporaryDirectory() as folder:
        ok = asyncio.run(main(pathlib.Path(folder)))
    print("loss fell and the checkpoint round trip held" if ok else "training did not improve the loss")
    sys.exit(0 if ok else 1)
