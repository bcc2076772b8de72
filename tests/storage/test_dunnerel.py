import asyncio
import collections
import copy
import dataclasses
import threading

import pandas as pd
import pytest

from korvid.storage.dunnerel import AsyncMetricsLogger, QuantumMetrics, TrainingMetrics

TRAINING_FIELDS = [
    "epoch", "step", "timestamp", "train_loss", "val_loss", "grad_norm", "grad_max", "grad_min",
    "circuit_execution_time_ms", "circuits_executed", "qubits_used", "shots_per_circuit", "backend",
    "queue_time_ms", "cost_usd", "credits_used", "batch_time_ms", "throughput_samples_per_sec"]
QUANTUM_FIELDS = [
    "epoch", "step", "timestamp", "train_loss", "val_loss", "grad_norm", "gradient_variance", "gradient_snr",
    "circuit_depth", "entangling_gates", "measurement_bases_used", "shots_per_circuit", "expressibility_score",
    "entanglement_entropy", "circuit_execution_time_ms", "measurement_efficiency", "cache_hit_rate",
    "shots_used", "estimated_cost_usd", "circuits_executed", "qubits_used", "backend", "queue_time_ms",
    "grad_max", "grad_min", "cost_usd", "credits_used", "batch_time_ms", "throughput_samples_per_sec"]
DROPPED = {"gradient_variance", "gradient_snr", "circuit_depth", "entangling_gates", "measurement_bases_used",
           "expressibility_score", "entanglement_entropy", "measurement_efficiency", "cache_hit_rate",
           "shots_used", "estimated_cost_usd"}


# ---------------------------------------------------------------- records

def test_training_row_has_eighteen_fields_in_order_with_their_defaults():
    row = TrainingMetrics(epoch=1, step=100, timestamp=1000.0, train_loss=0.5).to_dict()
    assert list(row) == TRAINING_FIELDS
    assert row == {"epoch": 1, "step": 100, "timestamp": 1000.0, "train_loss": 0.5, "val_loss": None,
                   "grad_norm": 0.0, "grad_max": 0.0, "grad_min": 0.0, "circuit_execution_time_ms": 0.0,
                   "circuits_executed": 0, "qubits_used": 0, "shots_per_circuit": 1024, "backend": "simulator",
                   "queue_time_ms": None, "cost_usd": None, "credits_used": None, "batch_time_ms": 0.0,
                   "throughput_samples_per_sec": 0.0}


def test_quantum_row_has_its_own_order_and_defaults():
    row = QuantumMetrics(1, 2, 3.0, 0.4).to_dict()
    assert list(row) == QUANTUM_FIELDS
    assert (row["measurement_bases_used"], row["measurement_efficiency"], row["shots_per_circuit"],
            row["backend"], row["expressibility_score"]) == (1, 1.0, 1024, "simulator", None)


def test_records_are_plain_dataclasses_that_keep_values_as_given():
    row = TrainingMetrics("one", 2, 3.0, 1)
    assert (row.epoch, row.train_loss, type(row.train_loss)) == ("one", 1, int)
    assert row == TrainingMetrics("one", 2, 3.0, 1) and row != TrainingMetrics("one", 2, 3.0, 2)
    assert dataclasses.is_dataclass(row) and [f.name for f in dataclasses.fields(row)] == TRAINING_FIELDS
    assert dataclasses.replace(row, step=5).step == 5 and copy.deepcopy(row) == row
    assert not isinstance(QuantumMetrics(1, 2, 3.0, 0.4), TrainingMetrics)
    assert "train_loss=1" in repr(row)


@pytest.mark.parametrize("cls", [TrainingMetrics, QuantumMetrics])
def test_to_dict_copies_like_asdict(cls):
    inner = TrainingMetrics(0, 0, 0.0, 0.0)
    row = cls(1, 2, 3.0, [1, {"a": [2]}], backend=inner)
    d = row.to_dict()
    assert d == dataclasses.asdict(row)
    assert d["train_loss"] == [1, {"a": [2]}] and d["train_loss"] is not row.train_loss
    assert d["backend"] == inner.to_dict()

    class Wider(cls):
        pass

    assert Wider(1, 2, 3.0, 0.5).to_dict() == dataclasses.asdict(Wider(1, 2, 3.0, 0.5))


@pytest.mark.parametrize("call", [
    lambda: TrainingMetrics(1, 2, 3.0),
    lambda: TrainingMetrics(1, 2, 3.0, 0.5, colour="red"),
    lambda: QuantumMetrics(1, 2, 3.0, 0.5, epoch=1),
])
def test_bad_constructor_calls_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("given, expected", [
    ({"cost_usd": None, "estimated_cost_usd": 0.025}, 0.025),
    ({"cost_usd": 0.0, "estimated_cost_usd": 0.025}, 0.025),
    ({"cost_usd": 0.01, "estimated_cost_usd": 0.025}, 0.01),
    ({}, 0.0),
])
def test_to_training_metrics_reports_the_actual_cost_else_the_estimate(given, expected):
    assert QuantumMetrics(1, 2, 3.0, 0.4, **given).to_training_metrics().cost_usd == expected


def test_to_training_metrics_carries_the_shared_fields_unchanged():
    loss = [0.3]
    q = QuantumMetrics(1, 2, 3.0, 0.4, val_loss=loss, shots_per_circuit=512, backend="ionq", queue_time_ms=7.5,
                       credits_used=2.0, grad_max=0.9, circuit_depth=12, cache_hit_rate=0.5)
    t = q.to_training_metrics()
    assert type(t) is TrainingMetrics and t.val_loss is loss
    assert (t.shots_per_circuit, t.backend, t.queue_time_ms, t.credits_used, t.grad_max) == (512, "ionq", 7.5, 2.0, 0.9)
    assert not DROPPED & set(t.to_dict())


# ---------------------------------------------------------------- logger

@pytest.fixture
def loggers():
    made = []
    yield made
    for lg in made:
        lg.stop()


@pytest.fixture
def logger(tmp_path, loggers):
    def make(**kw):
        lg = AsyncMetricsLogger(tmp_path / "runs" / "metrics.parquet", **kw)
        loggers.append(lg)
        return lg
    return make


@pytest.fixture
def held(logger):
    """A logger whose writer has stopped: what it logs stays in its buffer, to be read back."""
    lg = logger()
    lg.stop()

    def rows():
        out = []
        while (row := lg.buffer.pop(timeout=0)) is not None:
            out.append(row)
        return out

    lg.rows = rows
    return lg


def writer_threads():
    return [t for t in threading.enumerate() if t.name == "AsyncMetricsWriter"]


def test_a_new_logger_runs_its_writer_over_its_own_buffer(logger, tmp_path):
    lg = logger(buffer_size=50.7)
    assert lg.writer.is_alive() and lg.writer.buffer is lg.buffer
    assert lg.output_path == tmp_path / "runs" / "metrics.parquet" == lg.writer.output_path
    assert (tmp_path / "runs").is_dir()
    stats = lg.stats()
    assert list(stats) == ["buffer", "writer"]
    assert (stats["buffer"]["name"], stats["buffer"]["maxsize"]) == ("metrics", 50)
    assert lg.writer.flush_interval == 100 and lg.writer.flush_seconds == 10.0


def test_wrong_constructor_arguments_start_no_thread(tmp_path):
    before = len(writer_threads())
    for kw in ({"buffer_size": "big"}, {"flush_interval": None}):
        with pytest.raises(TypeError, match="incorrect type"):
            AsyncMetricsLogger(tmp_path / "m.parquet", **kw)
    with pytest.raises(TypeError):
        AsyncMetricsLogger(42)
    assert len(writer_threads()) == before


def test_log_step_pushes_a_converted_training_row(held, clock):
    asyncio.run(held.log_step(1.9, 100.0, 1))
    asyncio.run(held.log_step(2, 3, 0.5, 0.25, val_loss=0.4, cost_usd=0.02, shots_per_circuit=512))
    first, second = held.rows()
    assert list(first) == TRAINING_FIELDS
    assert first == TrainingMetrics(1, 100, 1000.0, 1.0).to_dict()
    assert type(first["epoch"]) is int and type(first["train_loss"]) is float
    assert (second["grad_norm"], second["val_loss"], second["cost_usd"], second["shots_per_circuit"]) == (
        0.25, 0.4, 0.02, 512)


def test_log_step_reads_the_clock_when_the_coroutine_runs(held, clock):
    pending = held.log_step(1, 1, 0.5)
    clock.now = 2000.0
    asyncio.run(pending)
    assert held.rows()[0]["timestamp"] == 2000.0


@pytest.mark.parametrize("extra", [{"timestamp": 5.0}, {"colour": "red"}])
def test_log_step_with_a_bad_field_fails_when_awaited_and_pushes_nothing(held, extra):
    pending = held.log_step(1, 1, 0.5, **extra)
    with pytest.raises(TypeError, match="timestamp|colour"):
        asyncio.run(pending)
    assert held.rows() == [] and held.buffer.pushed_count == 0


@pytest.mark.parametrize("call", [
    lambda lg: lg.log_step("1", 1, 0.5),
    lambda lg: lg.log_step(1, None, 0.5),
    lambda lg: lg.log_step(1, 1, "low"),
    lambda lg: lg.log_step(1, 1, 0.5, 0.1, 0.2),
    lambda lg: lg.log_epoch(1, None),
    lambda lg: lg.log_epoch(1, collections.OrderedDict()),
    lambda lg: lg.log_epoch(1, {}, []),
    lambda lg: lg.log(),
])
def test_bad_arguments_fail_at_the_call_before_a_coroutine_exists(held, call):
    with pytest.raises(TypeError):
        call(held)


@pytest.mark.parametrize("train, val, expected", [
    ({}, None, {"train_loss": 0.0, "val_loss": None, "grad_norm": 0.0, "circuit_execution_time_ms": 0.0,
                "circuits_executed": 0, "qubits_used": 0, "backend": "simulator"}),
    ({"loss": 0.2, "circuit_time_ms": 12.5, "circuit_execution_time_ms": 99.0, "grad_norm": 1.5,
      "circuits_executed": 8, "qubits_used": 4, "backend": "qsim"}, {"loss": 0.3},
     {"train_loss": 0.2, "val_loss": 0.3, "grad_norm": 1.5, "circuit_execution_time_ms": 12.5,
      "circuits_executed": 8, "qubits_used": 4, "backend": "qsim"}),
    ({"loss": 1}, {}, {"train_loss": 1, "val_loss": None}),
    ({}, {"accuracy": 0.9}, {"train_loss": 0.0, "val_loss": None}),
])
def test_log_epoch_builds_a_summary_row(held, clock, train, val, expected):
    asyncio.run(held.log_epoch(3, train, val))
    (row,) = held.rows()
    assert (row["epoch"], row["step"], row["timestamp"], row["shots_per_circuit"]) == (3, -1, 1000.0, 1024)
    assert {k: row[k] for k in expected} == expected
    assert all(type(row[k]) is type(v) for k, v in expected.items())  # taken as they are


def test_log_pushes_any_rows_dictionary_unchanged(held):
    q = QuantumMetrics(1, 2, 3.0, 0.4, circuit_depth=9)
    asyncio.run(held.log(q))
    with pytest.raises(AttributeError):
        asyncio.run(held.log(object()))
    assert held.rows() == [q.to_dict()]


def test_a_full_buffer_drops_rows_without_failing_the_log(tmp_path, loggers, capsys):
    lg = AsyncMetricsLogger(tmp_path / "m.parquet", buffer_size=2)
    loggers.append(lg)
    lg.stop()

    async def log_many():
        for i in range(102):
            assert await lg.log_step(1, i, 0.5) is None

    asyncio.run(log_many())
    assert (lg.buffer.pushed_count, lg.buffer.dropped_count) == (2, 100)
    assert "\u26a0\ufe0f  metrics: Buffer full, dropped 100 items" in capsys.readouterr().out


def test_logged_steps_and_an_epoch_reach_the_file_by_stop(logger, tmp_path):
    lg = logger(flush_interval=3)

    async def train():
        for step in range(7):
            await lg.log_step(0, step, 1.0 / (step + 1), grad_norm=0.1 * step)
        await lg.log_epoch(0, {"loss": 0.2, "backend": "lightning"}, {"loss": 0.25})

    asyncio.run(train())
    lg.stop()
    table = pd.read_parquet(tmp_path / "runs" / "metrics.parquet")
    assert list(table.columns) == TRAINING_FIELDS
    assert list(table["step"]) == [0, 1, 2, 3, 4, 5, 6, -1]
    assert table["backend"].iloc[-1] == "lightning" and table["val_loss"].iloc[-1] == 0.25
    assert lg.stats()["writer"]["rows_written"] == 8


def test_rows_logged_after_stop_stay_in_the_buffer(logger):
    lg = logger()
    asyncio.run(lg.log_step(0, 0, 1.0))
    lg.stop()
    written = lg.writer.rows_written
    assert written == 1 and not lg.writer.is_alive()
    asyncio.run(lg.log_step(0, 1, 1.0))
    lg.stop()  # a second stop returns at once
    assert (lg.writer.rows_written, len(lg.buffer)) == (written, 1)
