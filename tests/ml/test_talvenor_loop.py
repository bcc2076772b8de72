"""QuantumTrainer's training loop, sample storage, dataset loading and checkpoints."""
import asyncio
import json
import logging
import os
import pathlib
import sys

import numpy as np
import pytest

import korvid.data
from korvid.backends.backend_manager import BackendManager, MockQuantumBackend
from korvid.ml.talvenor import QuantumModel, QuantumTrainer, TrainingConfig, TrainingMetrics
from support.interface_backends import FixedCountsBackend
from support.pinecone_service import pinecone_service  # noqa: F401 - fixture

LOGGER = "korvid.ml.talvenor"
GOLDEN = pathlib.Path(__file__).parent / "talvenor_golden"


class Manager:
    def __init__(self, backend=None):
        self.backend = backend or FixedCountsBackend({"00": 600, "01": 400})

    def get_backend(self):
        return self.backend


def trainer_with(**settings):
    """A trainer without a performance tracker; its construction lines are not among the messages."""
    settings.setdefault("enable_performance_tracking", False)
    key = settings.pop("pinecone_api_key", "")
    logger = logging.getLogger(LOGGER)
    level = logger.level
    logger.setLevel(logging.WARNING)
    try:
        return QuantumTrainer(TrainingConfig(key, **settings), Manager())
    finally:
        logger.setLevel(level)


def run(coro):
    return asyncio.run(coro)


class Batches:
    """An asynchronous loader: each iteration starts afresh over the (batch_x, batch_y) items."""

    def __init__(self, items):
        self.items = list(items)

    def __aiter__(self):
        async def walk():
            for item in self.items:
                yield item
        return walk()


def batches(n, size=2, width=3):
    return Batches((np.full((size, width), float(i)), np.zeros((size, 2))) for i in range(n))


class Model:
    """A model whose forward returns a fixed output and whose state is one number."""

    n_qubits, depth = 2, 3

    def __init__(self, output=(0.5, 0.5)):
        self.output = np.array(output)
        self.weight = 0
        self.loaded = []
        self.forwards = []

    async def forward(self, x, shots=1000):
        self.forwards.append((np.asarray(x).tolist(), shots))
        return self.output

    def save_state(self):
        return {"weight": self.weight}

    def load_state(self, state):
        self.loaded.append(state)


def scripted_steps(trainer, losses=None):
    """Replaces the batch step: loss losses[epoch] (or 1.0), and each call's epoch and index kept."""
    calls = []

    async def train_batch(model, batch_x, batch_y, epoch=0, batch_idx=0):
        calls.append((epoch, batch_idx))
        model.weight = len(calls)
        loss = losses[epoch] if losses else 1.0
        return {"loss": loss, "gradient_norm": 2.0, "n_circuits": 4, "circuit_time_ms": 10.0}

    trainer.train_batch = train_batch
    return calls


class Hooks:
    def __init__(self):
        self.calls = []

    def on_train_begin(self, logs):
        self.calls.append(("begin", logs))

    def on_epoch_begin(self, epoch):
        self.calls.append(("epoch_begin", epoch))

    def on_epoch_end(self, epoch, logs):
        self.calls.append(("epoch_end", epoch, dict(logs)))

    def on_train_end(self, logs):
        self.calls.append(("end", logs))


# ---------------------------------------------------------------- train, train_epoch

def test_a_run_records_each_pass_calls_the_hooks_and_logs_its_lines(log_lines):
    log = log_lines(LOGGER)
    hooks = Hooks()
    trainer = trainer_with(callbacks=[hooks], log_interval=2, batch_size=8)
    calls = scripted_steps(trainer)
    model = Model()
    run(trainer.train(model, batches(3), Batches([(np.ones((2, 3)), np.zeros((2, 2)))]), epochs=2))
    history = trainer.get_training_history()
    assert history is trainer.training_history and [r.epoch for r in history] == [0, 1]
    record = history[0]
    assert (record.loss, record.gradient_norm, record.circuit_execution_time_ms, record.n_circuit_executions,
            record.learning_rate, record.accuracy) == (1.0, 2.0, 10.0, 12, 0.01, None)
    assert record.epoch_time_ms >= 0.0
    assert calls == [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]  # each batch's own epoch and index
    assert trainer.current_epoch == 1
    assert [c[0] for c in hooks.calls] == ["begin", "epoch_begin", "epoch_end", "epoch_begin", "epoch_end", "end"]
    assert hooks.calls[0][1] == {"model": model, "params": {"epochs": 2, "batch_size": 8, "learning_rate": 0.01,
                                                            "n_qubits": 2}}
    end_logs = hooks.calls[2][2]
    assert end_logs == {"epoch": 0, "loss": 1.0, "gradient_norm": 2.0, "lr": 0.01, "learning_rate": 0.01,
                        "model": model, "val_loss": 0.25}
    assert hooks.calls[-1][1] == {"model": model, "final_epoch": 1, "training_history": history}
    assert hooks.calls[-1][1]["training_history"] is history
    lines = log()
    assert lines[:4] == ["Skipping Pinecone initialization (mock mode or no API key)",
                         "Starting training for 2 epochs", "Model: 2 qubits, depth 3",
                         "Backend: {'name': 'fixed_counts'}"]
    assert "Epoch 0, Batch 2: Loss=1.0000, Grad Norm=2.0000" in lines
    assert "Epoch 0, Batch 1: Loss=1.0000, Grad Norm=2.0000" not in lines
    seconds = format(record.epoch_time_ms / 1000, ".2f")
    assert f"Epoch 0/2: Loss=1.0000, Grad Norm=2.0000, LR=0.010000, Time={seconds}s" in lines
    assert lines.count("Validation Loss: 0.2500") == 2
    assert lines[-1] == "Training complete!"
    assert model.forwards == [([1.0, 1.0, 1.0], 1000)] * 4  # validation ran sample by sample


def test_without_callbacks_or_validation_no_hook_runs_and_no_val_loss(log_lines):
    log = log_lines(LOGGER)
    trainer = trainer_with()
    scripted_steps(trainer)
    assert not trainer.callbacks
    run(trainer.train(Model(), batches(1), epochs=1))
    assert not [line for line in log() if line.startswith("Validation")]


@pytest.mark.parametrize("epochs, configured, ran", [(None, 3, 3), (0, 2, 2), (2.7, 9, 2)])
def test_the_epoch_count_falls_back_to_the_configuration(epochs, configured, ran):
    trainer = trainer_with(epochs=configured)
    scripted_steps(trainer)
    run(trainer.train(Model(), batches(1), epochs=epochs))
    assert len(trainer.training_history) == ran


def test_no_epoch_count_at_all_fails_after_the_start_hook(log_lines):
    log = log_lines(LOGGER)
    hooks = Hooks()
    trainer = trainer_with(epochs=None, callbacks=[hooks])
    scripted_steps(trainer)
    with pytest.raises(TypeError):
        run(trainer.train(Model(), batches(1)))
    assert [c[0] for c in hooks.calls] == ["begin"]
    assert "Starting training for None epochs" in log()
    with pytest.raises(TypeError, match="epochs"):
        run(trainer.train(Model(), batches(1), epochs="3"))


def test_an_empty_or_used_up_loader_gives_a_zero_record():
    trainer = trainer_with()
    scripted_steps(trainer)

    async def once():
        yield np.ones((1, 3)), np.zeros((1, 2))

    run(trainer.train(Model(), once(), epochs=2))  # a single-use iterator: nothing after the first pass
    first, second = trainer.training_history
    assert first.n_circuit_executions == 4
    assert (second.loss, second.gradient_norm, second.circuit_execution_time_ms, second.n_circuit_executions) == (
        0.0, 0.0, 0.0, 0)
    assert second.epoch_time_ms >= 0.0


@pytest.mark.parametrize("loader, error", [([(1, 2)], TypeError), (Batches([(1, 2, 3)]), ValueError)])
def test_a_loader_that_is_not_async_or_an_item_that_is_no_pair_fails_the_pass(loader, error):
    trainer = trainer_with()
    scripted_steps(trainer)
    with pytest.raises(error):
        run(trainer.train_epoch(Model(), loader, 0))
    assert trainer.training_history == []


def test_batch_lines_follow_the_log_interval(log_lines):
    log = log_lines(LOGGER)
    trainer = trainer_with()
    scripted_steps(trainer)
    run(trainer.train_epoch(Model(), batches(25), 4))
    assert [line.split(":")[0] for line in log()] == ["Epoch 4, Batch 10", "Epoch 4, Batch 20"]


@pytest.mark.parametrize("setting, batches_run, records", [("log_interval", 1, 0), ("checkpoint_interval", 1, 1)])
def test_an_interval_of_zero_is_the_hosts_division_by_zero(setting, batches_run, records):
    trainer = trainer_with(**{setting: 0})
    calls = scripted_steps(trainer)
    with pytest.raises(ZeroDivisionError):
        run(trainer.train(Model(), batches(3), epochs=2))
    assert len(calls) == (1 if setting == "log_interval" else 3)
    assert len(trainer.training_history) == records


def test_checkpoints_come_every_interval(tmp_path):
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    scripted_steps(trainer)
    saved = []

    async def save_checkpoint(model, epoch, metrics):
        saved.append((epoch, metrics.epoch))

    trainer.save_checkpoint = save_checkpoint
    run(trainer.train(Model(), batches(1), epochs=25))
    assert saved == [(9, 9), (19, 19)]


def test_a_plateau_scheduler_watches_the_training_loss_and_the_others_the_epoch():
    # falling losses: a plateau scheduler fed the loss keeps its rate (fed the index it would cut it)
    trainer = trainer_with(lr_scheduler="plateau", lr_scheduler_params={"patience": 1, "factor": 0.5},
                           learning_rate=0.1)
    scripted_steps(trainer, losses=[1.0, 0.8, 0.6, 0.4, 0.2])
    run(trainer.train(Model(), batches(1), epochs=5))
    assert [r.learning_rate for r in trainer.training_history] == [0.1] * 5
    trainer = trainer_with(lr_scheduler="step", lr_scheduler_params={"step_size": 2, "gamma": 0.5},
                           learning_rate=0.1)
    scripted_steps(trainer)
    run(trainer.train(Model(), batches(1), epochs=4))
    rates = [r.learning_rate for r in trainer.training_history]
    assert rates == [0.1 * 0.5 ** (e // 2) for e in range(4)]  # the rate returned after each epoch
    assert trainer.config.learning_rate == rates[-1]
    again = run(trainer.train_epoch(Model(), batches(1), 0))
    assert again.learning_rate == rates[-1]  # a lone pass keeps the rate in force


def test_early_stopping_restores_the_best_weights_and_skips_that_epochs_checkpoint(log_lines, tmp_path):
    log = log_lines(LOGGER)
    hooks = Hooks()
    trainer = trainer_with(enable_fennimold=True, fennimold_monitor="loss", fennimold_patience=3,
                           checkpoint_interval=5, callbacks=[hooks], checkpoint_directory=str(tmp_path))
    scripted_steps(trainer, losses=[1.0, 0.5, 0.6, 0.7, 0.8, 0.9])
    model = Model()
    run(trainer.train(model, batches(1), epochs=6))
    assert len(trainer.training_history) == 5 and trainer.current_epoch == 3
    assert model.loaded == [{"weight": 2}]  # the state kept after epoch 1, not a later one
    assert list(tmp_path.iterdir()) == []
    assert hooks.calls[-1][1]["final_epoch"] == 3
    lines = log()
    assert "Early stopping triggered at epoch 4. Best epoch was 1" in lines
    assert lines[-2:] == ["Restored best model weights", "Training complete!"]


@pytest.mark.parametrize("monitor, val_loader, consulted", [("val_loss", None, False), ("loss", None, True),
                                                            ("val_loss", Batches([]), True)])
def test_early_stopping_is_consulted_only_with_its_monitored_value(monitor, val_loader, consulted):
    trainer = trainer_with(enable_fennimold=True, fennimold_monitor=monitor)
    scripted_steps(trainer)
    model = Model()
    seen = []
    model.save_state = lambda: seen.append(1) or {}
    run(trainer.train(model, batches(1), val_loader, epochs=2))
    assert bool(seen) == consulted


def test_validate_means_the_per_sample_losses_and_ignores_unpaired_entries():
    trainer = trainer_with(shots_per_circuit=64)
    trainer.set_loss_function(lambda p, y: float(np.sum(p)) + y)
    model = Model(output=(1.0, 2.0))
    result = run(trainer.validate(model, Batches([(np.zeros((3, 2)), [0.0, 1.0]), (np.zeros((1, 2)), [2.0])])))
    assert result == {"loss": 4.0, "count": 3}
    assert [shots for _, shots in model.forwards] == [64] * 3
    assert run(trainer.validate(model, Batches([]))) == {"loss": 0.0, "count": 0}
    assert trainer.training_history == []


def test_runs_append_to_one_history_and_a_foreign_history_is_refused():
    trainer = trainer_with()
    scripted_steps(trainer)
    history = trainer.get_training_history()
    run(trainer.train(Model(), batches(1), epochs=2))
    run(trainer.train(Model(), batches(1), epochs=2))
    assert [r.epoch for r in history] == [0, 1, 0, 1]
    trainer.training_history = None
    assert trainer.get_training_history() is None
    trainer.training_history = (1,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        trainer.get_training_history()


def test_the_tracker_records_each_batchs_epoch_and_index(tmp_path):
    np.random.seed(5)
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(), set_as_default=True)
    config = TrainingConfig("", performance_log_dir=str(tmp_path), shots_per_circuit=100, log_interval=100)
    trainer = QuantumTrainer(config, manager)
    model = QuantumModel(2, 2, 2, trainer.backend, depth=1, hardware_efficient=True)
    trainer.current_epoch = 7
    run(trainer.train_batch(model, np.random.rand(2, 2), np.eye(2)))  # called directly: epoch 0, index 0
    run(trainer.train(model, Batches([(np.random.rand(2, 2), np.eye(2))] * 2), epochs=2))
    assert [(b.epoch, b.batch_idx) for b in trainer.ruskenpel.batch_metrics] == [(0, 0), (0, 0), (0, 1), (1, 0),
                                                                                 (1, 1)]


# ---------------------------------------------------------------- sample storage

SKIP = "Skipping Pinecone initialization (mock mode or no API key)"
STATS_OFF = {"enabled": False, "initialized": False, "vectors_stored": 0, "index_name": None}


@pytest.mark.parametrize("key", ["", None, "fake-pin"])
def test_without_a_usable_key_storage_is_skipped(log_lines, pinecone_service, key):  # noqa: F811
    log = log_lines(LOGGER)
    trainer = trainer_with(pinecone_api_key=key)
    run(trainer._init_pinecone())
    assert log() == [SKIP] and pinecone_service.control_requests == []
    assert trainer.get_pinecone_stats() == STATS_OFF


def test_a_missing_client_library_is_a_warning_before_the_key_is_read(log_lines, monkeypatch):
    log = log_lines(LOGGER)
    monkeypatch.setitem(sys.modules, "pinecone", None)
    monkeypatch.setitem(sys.modules, "pinecone.grpc", None)
    trainer = trainer_with()
    run(trainer._init_pinecone())
    assert log() == ["Pinecone package not installed. Checkpointing to Pinecone disabled."]
    assert trainer.get_pinecone_stats() == STATS_OFF


def test_a_missing_index_is_created_and_opened(log_lines, pinecone_service):  # noqa: F811
    log = log_lines(LOGGER)
    trainer = trainer_with(pinecone_api_key="key-1", pinecone_index_name="runs", pinecone_environment="eu-west-1")
    run(trainer._init_pinecone())
    (created,) = [r for r in pinecone_service.control_requests if r.method == "POST"]
    assert created.api_key == "key-1" and created.body["name"] == "runs"
    assert created.body["schema"]["fields"]["_values"] == {"type": "dense_vector", "dimension": 768,
                                                           "metric": "cosine"}
    assert created.body["deployment"] == {"deployment_type": "managed", "cloud": "aws", "region": "eu-west-1"}
    assert log() == ["Creating Pinecone index: runs", "Pinecone index 'runs' created successfully",
                                "Pinecone connection established for model checkpointing and vector storage"]
    assert trainer._pinecone_index is not None and trainer._pinecone_client is not None
    assert trainer.get_pinecone_stats() == {"enabled": True, "initialized": True, "vectors_stored": 0,
                                            "index_name": "runs"}
    asked = len(pinecone_service.control_requests)
    run(trainer._init_pinecone())  # once set up, at once
    assert len(pinecone_service.control_requests) == asked


def test_an_existing_index_is_used_as_it_is(log_lines, pinecone_service):  # noqa: F811
    log = log_lines(LOGGER)
    pinecone_service.add_index("quantum-ml-training", dimension=3, metric="euclidean")
    trainer = trainer_with(pinecone_api_key="key-1")
    run(trainer._init_pinecone())
    assert [r.method for r in pinecone_service.control_requests if r.method == "POST"] == []
    assert log()[0] == "Using existing Pinecone index: quantum-ml-training"
    assert trainer._enable_vector_storage is True


def test_a_failing_service_leaves_storage_off(log_lines, pinecone_service):  # noqa: F811
    log = log_lines(LOGGER)
    pinecone_service.fail_listing = True
    trainer = trainer_with(pinecone_api_key="key-1")
    run(trainer._init_pinecone())
    (line,) = log("WARNING")
    assert line.startswith("Failed to initialize Pinecone: ") and line.endswith(". Continuing without Pinecone.")
    assert trainer.get_pinecone_stats() == STATS_OFF and trainer._pinecone_client is None


def storing_trainer(pinecone_service):  # noqa: F811
    trainer = trainer_with(pinecone_api_key="key-1")
    run(trainer._init_pinecone())
    return trainer


def test_a_batch_is_one_upsert_of_fixed_length_records(log_lines, pinecone_service):  # noqa: F811
    log = log_lines(LOGGER)
    trainer = storing_trainer(pinecone_service)
    batch_x = np.arange(12, dtype=float).reshape(3, 4)
    run(trainer._store_training_batch_to_pinecone(batch_x, np.array([[1, 0], [0, 1], [1, 0]]), 2, 5))
    (upsert,) = pinecone_service.upserts
    assert upsert.api_key == "key-1"
    assert [v["id"] for v in upsert.vectors] == ["train_e2_b5_s0", "train_e2_b5_s1", "train_e2_b5_s2"]
    assert upsert.vectors[1]["values"] == [4.0, 5.0, 6.0, 7.0] + [0.0] * 764
    assert upsert.vectors[1]["metadata"] == {"epoch": 2, "batch": 5, "sample_idx": 1, "label": "[0, 1]",
                                             "type": "training_data"}
    assert trainer.get_pinecone_stats()["vectors_stored"] == 3
    assert log("DEBUG")[-1] == "Stored 3 training vectors to Pinecone"


class Recording:
    def __init__(self):
        self.upserts = []

    def upsert(self, vectors):
        self.upserts.append(vectors)


@pytest.mark.parametrize("batch_x, batch_y, values, labels", [
    (np.arange(784.0).reshape(1, 28, 28), [3], [np.arange(768.0).tolist()], ["3"]),
    (np.arange(768.0).reshape(1, 768), ["cat"], [np.arange(768.0).tolist()], ["cat"]),
    (np.array([1.5, 2.5]), np.array([0.0, 1.0]), [[1.5] + [0.0] * 767, [2.5] + [0.0] * 767], ["0.0", "1.0"]),
    (np.array([[1, 2], [3, 4]]), [7], [[1, 2] + [0] * 766], ["7"]),
    (np.array([[1.0], [2.0], [3.0]], dtype=np.float32), [1, 2], [[1.0] + [0.0] * 767, [2.0] + [0.0] * 767],
     ["1", "2"]),
])
def test_records_are_cut_or_padded_to_768_values(batch_x, batch_y, values, labels):
    trainer = trainer_with()
    trainer._pinecone_index = Recording()
    run(trainer._store_training_batch_to_pinecone(batch_x, batch_y, 0, 1))
    (records,) = trainer._pinecone_index.upserts
    assert [r["values"] for r in records] == values
    assert all(type(v) is type(values[0][0]) for r in records for v in r["values"])
    assert [r["metadata"]["label"] for r in records] == labels


def test_an_empty_batch_sends_nothing_and_a_failed_upsert_is_a_warning(log_lines, pinecone_service):  # noqa: F811
    log = log_lines(LOGGER)
    trainer = storing_trainer(pinecone_service)
    log.clear()
    run(trainer._store_training_batch_to_pinecone(np.zeros((0, 4)), np.zeros(0), 0, 1))
    assert pinecone_service.upserts == [] and log() == []
    pinecone_service.fail_upserts = True
    assert run(trainer._store_training_batch_to_pinecone(np.zeros((2, 4)), [0, 1], 0, 1)) is None
    (line,) = log("WARNING")
    assert line.startswith("Failed to store training vectors to Pinecone: ") and "refused by the fake" in line
    assert trainer._training_vectors_stored == 0
    with pytest.raises(TypeError, match="batch_num"):
        run(trainer._store_training_batch_to_pinecone(np.zeros((2, 4)), [0, 1], 0, "1"))


def test_training_stores_every_batch_under_its_one_based_number(pinecone_service):  # noqa: F811
    trainer = trainer_with(pinecone_api_key="key-1")
    scripted_steps(trainer)
    run(trainer.train(Model(), batches(2, size=32), epochs=1))
    ids = [u.vectors[0]["id"] for u in pinecone_service.upserts]
    assert ids == ["train_e0_b1_s0", "train_e0_b2_s0"]
    assert trainer.get_pinecone_stats() == {"enabled": True, "initialized": True, "vectors_stored": 64,
                                            "index_name": "quantum-ml-training"}


# ---------------------------------------------------------------- load_dataset

class FakeLoader:
    configs = []

    @classmethod
    def load(cls, config):
        cls.configs.append(config)
        return Dataset()


class Dataset:
    x_train = np.zeros((100, 28, 28))
    y_train = np.zeros(100)


@pytest.fixture
def fake_loader(monkeypatch):
    FakeLoader.configs = []
    monkeypatch.setattr(korvid.data, "DatasetLoader", FakeLoader)
    return FakeLoader


@pytest.mark.parametrize("source, member", [("Keras", "KERAS"), ("KERAS", "KERAS"), ("huggingface", "HUGGINGFACE"),
                                            ("Backend_API", "BACKEND_API"), ("local", "LOCAL_FILES")])
def test_the_source_name_is_looked_up_in_any_case(log_lines, fake_loader, source, member):
    log = log_lines(LOGGER)
    trainer = trainer_with(dataset_source=source, dataset_name="digits")
    dataset = trainer.load_dataset()
    assert trainer.dataset_loader is dataset
    (config,) = fake_loader.configs
    assert config.source is getattr(korvid.data.DatasetSource, member)
    assert config.name == "digits" and config.source_params == {}
    value = config.source.value
    assert log() == [f"Loaded dataset 'digits' from {value}: x_train shape=(100, 28, 28), "
                                "y_train shape=(100,)"]


@pytest.mark.parametrize("settings, error, text", [
    ({}, ValueError, "No dataset_source specified in training config"),
    ({"dataset_source": "local_files", "dataset_name": "d"}, ValueError,
     "Invalid dataset_source: local_files. Must be one of: ['keras', 'huggingface', 'backend_api', 'local']"),
    ({"dataset_source": "", "dataset_name": "d"}, ValueError,
     "Invalid dataset_source: . Must be one of: ['keras', 'huggingface', 'backend_api', 'local']"),
    ({"dataset_source": "keras"}, ValueError, "Dataset name cannot be empty"),
])
def test_configuration_errors_are_logged_and_raised(log_lines, fake_loader, settings, error, text):
    log = log_lines(LOGGER)
    trainer = trainer_with(**settings)
    with pytest.raises(error) as raised:
        trainer.load_dataset()
    assert str(raised.value) == text
    assert log("ERROR") == [f"Failed to load dataset: {text}"]
    assert trainer.dataset_loader is None and fake_loader.configs == []


def test_a_given_configuration_is_loaded_as_it_comes(fake_loader):
    trainer = trainer_with(dataset_params={"unused": 1})
    config = korvid.data.DatasetConfig(name="given", source=korvid.data.DatasetSource.KERAS)
    trainer.load_dataset(config)
    assert fake_loader.configs == [config]


def test_a_local_archive_loads_and_a_failing_adapter_gives_two_error_lines(caplog, tmp_path):
    archive = tmp_path / "toy.npz"
    np.savez(archive, x_train=np.ones((6, 2)), y_train=np.arange(6))
    trainer = trainer_with(dataset_source="local", dataset_name="toy",
                           dataset_params={"format": "numpy", "data_file": str(archive)})
    dataset = trainer.load_dataset()
    assert dataset.x_train.shape == (6, 2) and trainer.dataset_loader is dataset
    trainer.config.dataset_params = {"format": "numpy", "data_file": str(tmp_path / "missing.npz")}
    with pytest.raises(RuntimeError, match="Failed to load dataset from local_files: ") as raised:
        trainer.load_dataset()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[-1] == f"Failed to load dataset: {raised.value}" and len(errors) == 2
    assert trainer.dataset_loader is dataset


def test_without_the_dataset_layer_the_import_error_is_logged_and_raised(log_lines, monkeypatch):
    log = log_lines(LOGGER)
    monkeypatch.setitem(sys.modules, "korvid.data", None)
    trainer = trainer_with(dataset_source="keras", dataset_name="d")
    with pytest.raises(ImportError):
        trainer.load_dataset()
    assert log("ERROR") == ["Data management layer not available. Cannot load dataset."]


# ---------------------------------------------------------------- checkpoints

class StateModel:
    def __init__(self, state):
        self.state = state
        self.loaded = []

    def save_state(self):
        return self.state

    def load_state(self, state):
        self.loaded.append(state)


def golden_state():
    return {"config": {"input_dim": 4, "n_qubits": 2, "output_dim": 2, "depth": 1},
            "verrimont": {"parameters": np.array([0.1, -2.5, 1e-05, 123456789012345680.0]),
                          "frozen_params": [], "name": "θ-layer \"α\"", "extra": {}}}


def adam_after_steps():
    return {"m": np.array([[0.5, 1e-4], [1e16, -0.0]]), "v": np.array([]), "t": np.int64(3), "beta1": 0.9,
            "beta2": 0.999, "epsilon": 1e-08}


def test_a_checkpoint_is_written_in_the_golden_layout(log_lines, monkeypatch, tmp_path):
    log = log_lines(LOGGER)
    monkeypatch.chdir(tmp_path)
    trainer = trainer_with(batch_size=16)
    trainer.optimizer_state = adam_after_steps()
    metrics = TrainingMetrics(epoch=4, loss=float("nan"), gradient_norm=float("inf"), learning_rate=0.01)
    run(trainer.save_checkpoint(StateModel(golden_state()), 4, metrics))
    written = (tmp_path / "checkpoints" / "checkpoint_epoch_4.json").read_bytes()
    assert written == (GOLDEN / "checkpoint_epoch_4.json").read_bytes()
    assert log() == [f"Saved checkpoint to {os.path.join('checkpoints', 'checkpoint_epoch_4.json')}"]
    assert isinstance(trainer.optimizer_state["m"], np.ndarray)  # the live state is not converted


NUMBERS = [0.01, 100.0, 1e-4, 9.999e-05, 1e16, 9999999999999998.0, -0.0, 5e-324, 1.7976931348623157e308, 1 / 3,
           2 ** 63, -7, True, None, "ünï\u2028\U0001f600\x00"]


def test_the_text_is_the_hosts_indent_2_json_of_the_converted_checkpoint(tmp_path):
    trainer = trainer_with(checkpoint_directory=str(tmp_path / "a" / "b"), optimizer="sgd")
    trainer.optimizer_state = {"velocity": np.random.default_rng(1).normal(size=50) * 1e-3, "momentum": 0.9}
    state = {"config": {}, "verrimont": {"values": NUMBERS, "scalars": [np.float32(0.1), np.int32(2), np.bool_(0)],
                                         1: (1, 2), "nested": [[], [{}]]}}
    run(trainer.save_checkpoint(StateModel(state), 0, TrainingMetrics(epoch=0, loss=0.5)))
    text = (tmp_path / "a" / "b" / "checkpoint_epoch_0.json").read_text()
    plain = dict(state["verrimont"], scalars=[float(np.float32(0.1)), 2, False])
    expected = {"epoch": 0, "model_state": {"config": {}, "verrimont": plain},
                "optimizer_state": {"velocity": trainer.optimizer_state["velocity"].tolist(), "momentum": 0.9},
                "metrics": {"loss": 0.5, "gradient_norm": 0.0, "learning_rate": 0.0},
                "config": {"learning_rate": 0.01, "optimizer": "sgd", "batch_size": 32}}
    assert text == json.dumps(expected, indent=2)


def test_a_failed_save_keeps_the_previous_checkpoint(tmp_path):
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    metrics = TrainingMetrics(epoch=4, loss=1.0)
    run(trainer.save_checkpoint(StateModel({"w": [1.0]}), 4, metrics))
    before = (tmp_path / "checkpoint_epoch_4.json").read_bytes()
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        run(trainer.save_checkpoint(StateModel({"w": [2.0, object()]}), 4, metrics))
    assert (tmp_path / "checkpoint_epoch_4.json").read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["checkpoint_epoch_4.json"]
    run(trainer.save_checkpoint(StateModel({"w": [3.0]}), 4, metrics))  # saving again replaces the file
    assert json.loads((tmp_path / "checkpoint_epoch_4.json").read_text())["model_state"] == {"w": [3.0]}
    (tmp_path / "blocked").write_text("")
    trainer.config.checkpoint_directory = str(tmp_path / "blocked")
    with pytest.raises(FileExistsError):
        run(trainer.save_checkpoint(StateModel({}), 1, metrics))


def cyclic_list():
    s = []
    s.append(s)
    return s


def cyclic_dict():
    d = {}
    d["d"] = d
    return d


def deep_list(depth=50_000):
    s = []
    for _ in range(depth):
        s = [s]
    return s


@pytest.mark.parametrize("where", ["model", "optimizer"])
@pytest.mark.parametrize("make", [cyclic_list, cyclic_dict, deep_list])
def test_a_state_the_hosts_writer_refuses_fails_as_it_before_any_file(tmp_path, where, make):
    with pytest.raises((ValueError, RecursionError)) as host:
        json.dumps({"v": make()}, indent=2)
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    state = {"v": make()}
    if where == "optimizer":
        trainer.optimizer_state = state
        state = {}
    with pytest.raises(type(host.value)) as raised:
        run(trainer.save_checkpoint(StateModel(state), 1, TrainingMetrics(epoch=1, loss=1.0)))
    # the host's own recursion texts differ by where the limit is met
    assert str(raised.value).split(" while ")[0] == str(host.value).split(" while ")[0]
    assert list(tmp_path.iterdir()) == []


class ClearingArray(np.ndarray):
    """An array whose conversion to lists empties the dictionary that holds it."""

    def tolist(self):
        self.holder.clear()
        return super().tolist()


def test_a_state_emptied_while_it_converts_fails_as_the_hosts_loop(tmp_path):
    state = {"a": None, "b": [1.0], "c": 2.0}
    array = np.arange(3.0).view(ClearingArray)
    array.holder = state
    state["a"] = array
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        run(trainer.save_checkpoint(StateModel(state), 1, TrainingMetrics(epoch=1, loss=1.0)))
    assert list(tmp_path.iterdir()) == []


def test_a_folder_whose_name_has_no_utf8_form_takes_checkpoints(log_lines, tmp_path):
    log = log_lines(LOGGER)
    folder = tmp_path / "ck\udcff"  # a non-UTF-8 byte, as os.listdir gives it
    trainer = trainer_with(checkpoint_directory=str(folder))
    run(trainer.save_checkpoint(StateModel({"w": [1.0]}), 3, TrainingMetrics(epoch=3, loss=1.0)))
    assert [p.name for p in folder.iterdir()] == ["checkpoint_epoch_3.json"]
    assert log() == [f"Saved checkpoint to {folder / 'checkpoint_epoch_3.json'}"]


KILLED_WRITER = """
import asyncio, resource, signal, sys
sys.path[:0] = [{tests!r}, {tests!r} + "/ml"]
from test_talvenor_loop import StateModel, TrainingMetrics, trainer_with
trainer = trainer_with(checkpoint_directory={folder!r})
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the host ignores it; the kernel then kills the writer
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))  # at its write past 4 KiB
asyncio.run(trainer.save_checkpoint(StateModel({{"w": [0.5] * 10000}}), 9, TrainingMetrics(epoch=9, loss=1.0)))
"""


def test_a_writer_killed_mid_write_leaves_a_part_the_next_save_removes(tmp_path):
    import signal
    import subprocess
    code = KILLED_WRITER.format(tests=str(pathlib.Path(__file__).parent.parent), folder=str(tmp_path))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True,
                           env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert child.returncode == -signal.SIGXFSZ
    (part,) = list(tmp_path.iterdir())  # the part, 4 KiB of it; no checkpoint
    assert part.name.startswith(".checkpoint_epoch_9.json.") and part.stat().st_size == 4096
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    run(trainer.save_checkpoint(StateModel({"w": [1.0]}), 19, TrainingMetrics(epoch=19, loss=1.0)))
    assert [p.name for p in tmp_path.iterdir()] == ["checkpoint_epoch_19.json"]


def test_a_round_trip_restores_the_optimiser_state_and_epoch(log_lines, tmp_path):
    log = log_lines(LOGGER)
    trainer = trainer_with(checkpoint_directory=str(tmp_path))
    fresh = dict(trainer.optimizer_state)
    run(trainer.save_checkpoint(StateModel({"w": np.array([1.0, 2.0])}), 2, TrainingMetrics(epoch=2, loss=1.0)))
    trainer.optimizer_state = adam_after_steps()
    run(trainer.save_checkpoint(StateModel({"w": np.array([3.0])}), 7,
                                TrainingMetrics(epoch=7, loss=float("nan"))))
    loader = trainer_with()
    model = StateModel(None)
    run(loader.load_checkpoint(str(tmp_path / "checkpoint_epoch_2.json"), model))
    assert loader.optimizer_state == fresh and type(loader.optimizer_state["t"]) is int
    assert model.loaded == [{"w": [1.0, 2.0]}] and loader.current_epoch == 2  # vectors reach load_state as lists
    run(loader.load_checkpoint(str(tmp_path / "checkpoint_epoch_7.json"), model))
    m, v = loader.optimizer_state["m"], loader.optimizer_state["v"]
    assert m.shape == (2, 2) and m.dtype == float and np.array_equal(m, adam_after_steps()["m"])
    assert v.shape == (0,) and loader.optimizer_state["t"] == 3 and loader.current_epoch == 7
    assert log()[-1] == "Loaded checkpoint from epoch 7"


def test_a_checkpoint_without_optimizer_state_fails_after_the_model(tmp_path):
    path = tmp_path / "partial.json"
    path.write_text(json.dumps({"epoch": 3, "model_state": {"w": [1.0]}}))
    trainer = trainer_with()
    state, epoch = trainer.optimizer_state, trainer.current_epoch
    model = StateModel(None)
    with pytest.raises(KeyError, match="optimizer_state"):
        run(trainer.load_checkpoint(str(path), model))
    assert model.loaded == [{"w": [1.0]}]
    assert trainer.optimizer_state is state and trainer.current_epoch == epoch
    with pytest.raises(FileNotFoundError):
        run(trainer.load_checkpoint(str(tmp_path / "none.json"), model))
    with pytest.raises(TypeError, match="checkpoint_path"):
        run(trainer.load_checkpoint(tmp_path / "partial.json", model))


def test_a_hardware_efficient_model_survives_a_checkpoint(tmp_path):
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(), set_as_default=True)
    trainer = QuantumTrainer(TrainingConfig("", enable_performance_tracking=False,
                                            checkpoint_directory=str(tmp_path)), manager)
    model = QuantumModel(2, 2, 2, trainer.backend, depth=1, hardware_efficient=True)
    model.verrimont.freeze_parameters([1])
    saved = model.verrimont.parameters.copy()
    run(trainer.save_checkpoint(model, 0, TrainingMetrics(epoch=0, loss=0.0)))
    model.verrimont.update_parameters(saved + 1.0)
    run(trainer.load_checkpoint(str(tmp_path / "checkpoint_epoch_0.json"), model))
    assert np.array_equal(model.verrimont.parameters, saved) and model.parameters is model.verrimont.parameters
    assert model.verrimont._frozen_params == {1}
