import asyncio
import dataclasses
import json
import logging

import numpy as np
import pytest

import korvid.ml.callbacks as callbacks_module
import korvid.ml.talvenor as talvenor
from korvid.backends.backend_manager import BackendManager, MockQuantumBackend
from korvid.ml.dorvatine import ParallelSPSAEstimator, SubsampledSPSAEstimator
from korvid.ml.talvenor import QuantumModel, QuantumTrainer, TrainingConfig, TrainingMetrics
from support.helpers import run_fresh
from support.interface_backends import FixedCountsBackend
from support.optimizer_steps import numpy_adam

LOGGER = "korvid.ml.talvenor"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


class Manager:
    def __init__(self, backend=None):
        self.backend = backend or FixedCountsBackend({"00": 600, "01": 400})
        self.calls = 0

    def get_backend(self):
        self.calls += 1
        return self.backend


def trainer_with(**settings):
    settings.setdefault("enable_performance_tracking", False)
    return QuantumTrainer(TrainingConfig("key", **settings), Manager())


# ---------------------------------------------------------------- TrainingConfig, TrainingMetrics

DEFAULTS = {
    "pinecone_environment": "us-east-1", "pinecone_index_name": "quantum-ml-training", "quantum_sdk": "mock",
    "quantum_api_key": None, "quantum_target": "simulator", "learning_rate": 0.01, "batch_size": 32, "epochs": 100,
    "n_qubits": 10, "circuit_depth": 4, "entanglement": "linear", "optimizer": "adam",
    "gradient_method": "spsa_subsampled", "momentum": 0.9, "weight_decay": 0.0, "shots_per_circuit": 1000,
    "max_concurrent_circuits": 5, "use_gradient_clipping": True, "gradient_clip_value": 1.0,
    "checkpoint_interval": 10, "checkpoint_directory": "./checkpoints", "log_interval": 10,
    "track_gradients": True, "enable_nimbrow": True, "enable_batch_execution": True,
    "enable_circuit_batching": True, "cache_size": 1000, "batch_timeout": 60.0, "max_parallel_circuits": 50,
    "hardware_efficient_ansatz": True, "spsa_c_initial": 0.1, "spsa_a_initial": 0.01,
    "gradient_subsample_size": 5, "batch_submission_timeout": 60.0, "enable_performance_tracking": True,
    "performance_log_dir": None, "use_concurrent_submission": True, "use_batch_api": True,
    "use_native_gates": True, "enable_smart_caching": True, "adaptive_batch_sizing": False,
    "connection_pool_size": 5, "max_queue_wait_time": 120.0, "enable_all_v34_features": False,
    "enable_multi_backend": False, "backend_configs": None, "adaptive_circuit_depth": False,
    "circuit_depth_schedule": "exponential", "min_circuit_depth": 2, "max_circuit_depth": 4,
    "adaptive_shot_allocation": False, "min_shots": 500, "max_shots": 2000, "base_shots": 1000,
    "use_natural_gradient": False, "natural_gradient_regularization": 0.01, "qfim_cache_size": 100,
    "enable_circuit_optimization": False, "gate_merging": True, "identity_removal": True,
    "entanglement_pruning": True, "enable_all_v40_features": False, "lr_scheduler": None,
    "lr_scheduler_params": None, "enable_fennimold": False, "fennimold_patience": 10,
    "fennimold_min_delta": 0.0, "fennimold_monitor": "val_loss", "callbacks": None, "dataset_source": None,
    "dataset_name": None, "dataset_params": None,
}

V34 = ["use_concurrent_submission", "use_native_gates", "enable_smart_caching", "adaptive_batch_sizing",
       "enable_nimbrow", "enable_batch_execution", "hardware_efficient_ansatz"]
V40_ONLY = ["enable_multi_backend", "adaptive_circuit_depth", "adaptive_shot_allocation", "use_natural_gradient",
            "enable_circuit_optimization"]
DEPRECATED = ("use_batch_api is deprecated, use use_concurrent_submission instead. "
              "Setting use_concurrent_submission=True")
V40_LINE = "All v4.0 features enabled for maximum performance"
V34_LINE = "All v3.4 features enabled"


def test_config_is_a_dataclass_of_73_settings_with_their_defaults(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    config = TrainingConfig("key")
    names = [f.name for f in dataclasses.fields(TrainingConfig)]
    assert names == ["pinecone_api_key", *DEFAULTS]
    assert {n: getattr(config, n) for n in DEFAULTS} == DEFAULTS
    assert messages(caplog) == []
    assert TrainingConfig.__doc__ == "Configuration for quantum training"
    assert dataclasses.replace(config, epochs=3).epochs == 3
    assert TrainingConfig("key", 0.5) == TrainingConfig(pinecone_api_key="key", pinecone_environment=0.5)


@pytest.mark.parametrize("settings, expected, lines", [
    ({"use_concurrent_submission": False}, {"use_concurrent_submission": True}, [DEPRECATED]),
    ({"use_concurrent_submission": False, "use_batch_api": False}, {"use_concurrent_submission": False}, []),
    ({"use_concurrent_submission": False, "enable_all_v40_features": True},
     {"use_concurrent_submission": True}, [DEPRECATED, V40_LINE]),
    ({"enable_all_v34_features": True, "enable_all_v40_features": True},
     {n: True for n in V34 + V40_ONLY}, [V40_LINE]),
    ({"enable_all_v34_features": True}, {**{n: True for n in V34}, **{n: False for n in V40_ONLY}}, [V34_LINE]),
    ({"enable_all_v40_features": 1, "enable_nimbrow": 0}, {"enable_nimbrow": True}, [V40_LINE]),
    ({"max_circuit_depth": 0, "base_shots": 0}, {"max_circuit_depth": 0, "base_shots": 0}, []),
    ({"circuit_depth": 6, "shots_per_circuit": 2000, "base_shots": 300},
     {"max_circuit_depth": 6, "base_shots": 300}, []),
])
def test_post_init_settles_switches_and_derived_defaults(caplog, settings, expected, lines):
    caplog.set_level(logging.DEBUG, LOGGER)
    config = TrainingConfig("key", **settings)
    got = {name: getattr(config, name) for name in expected}
    assert got == expected and all(type(v) is type(expected[k]) for k, v in got.items())
    assert messages(caplog) == lines
    if lines[:1] == [DEPRECATED]:
        assert caplog.records[0].levelno == logging.WARNING


def test_config_text_form_keeps_both_keys_out_and_equality_keeps_them_in():
    config = TrainingConfig("pc-secret-123", quantum_api_key="qk-secret-456")
    text = repr(config)
    assert "pc-secret-123" not in text and "qk-secret-456" not in text
    assert "pinecone_api_key" not in text and "quantum_api_key" not in text
    assert "learning_rate=0.01" in text and text.startswith("TrainingConfig(pinecone_environment='us-east-1'")
    assert config == TrainingConfig("pc-secret-123", quantum_api_key="qk-secret-456")
    assert config != TrainingConfig("other", quantum_api_key="qk-secret-456")
    assert config != TrainingConfig("pc-secret-123", quantum_api_key="other")


@pytest.mark.parametrize("build", [
    lambda: TrainingConfig(),
    lambda: TrainingConfig("key", no_such_setting=1),
    lambda: TrainingMetrics(epoch=0),
])
def test_records_refuse_a_missing_or_unknown_field(build):
    with pytest.raises(TypeError):
        build()


def test_training_metrics_fields_and_defaults():
    metrics = TrainingMetrics(0, 1.5)
    assert dataclasses.astuple(metrics) == (0, 1.5, None, 0.0, 0.0, 0.0, 0.0, 0)
    assert [f.name for f in dataclasses.fields(TrainingMetrics)] == [
        "epoch", "loss", "accuracy", "gradient_norm", "learning_rate", "circuit_execution_time_ms",
        "epoch_time_ms", "n_circuit_executions"]
    metrics.learning_rate = 0.2
    assert metrics == TrainingMetrics(0, 1.5, learning_rate=0.2)
    assert TrainingMetrics.__doc__ == "Metrics tracked during training"


# ---------------------------------------------------------------- module body

def test_module_binds_its_imports_logger_and_flags():
    from korvid.ml.gossamund import HardwareEfficientQuantumLayer
    from korvid.ml.verrimont import QuantumLayer
    assert talvenor.logger is logging.getLogger(LOGGER)
    assert talvenor.np is np and talvenor.json is json and talvenor.dataclass is dataclasses.dataclass
    assert talvenor.HardwareEfficientQuantumLayer is HardwareEfficientQuantumLayer
    assert talvenor.QuantumLayer is QuantumLayer
    for name in ["BackendManager", "AdaptiveGradientOptimizer", "CircuitBatchManager", "QuantumCircuitCache",
                 "QuantumDataEncoder", "GradientResult", "QuantumGradientComputer", "PerformanceTracker",
                 "SPSAGradientEstimator", "Path", "Any", "Callable", "Dict", "List", "Optional", "asyncio", "os"]:
        assert hasattr(talvenor, name), name
    assert talvenor.V3_4_AVAILABLE is True and talvenor.CircuitBatchManagerV34.__name__ == "CircuitBatchManagerV34"
    assert isinstance(talvenor.V4_0_AVAILABLE, bool)
    assert QuantumModel.__doc__ == "Base class for quantum ML models"
    assert QuantumTrainer.__doc__ == "Quantum ML trainer with hardware abstraction"


@pytest.mark.parametrize("hidden, flags, line", [
    # the batch manager of the first group imports the other three itself: the group fails at its first name
    ("korvid.ml.delvarine", "False False True True True True",
     "('WARNING', 'v3.4 components not available, using v3.3.1 fallback')"),
    ("korvid.ml.bristovan", "True True True True True False",
     "('WARNING', 'v4.0 components not available, using v3.4 fallback')"),
])
def test_a_missing_guarded_module_clears_its_flag_keeping_earlier_names(hidden, flags, line):
    out = run_fresh((
        "import logging\n"
        "seen = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): seen.append((r.levelname, r.getMessage()))\n"
        "logging.getLogger('korvid.ml.talvenor').addHandler(H())\n"
        "import korvid.ml.talvenor as t\n"
        "print(t.V3_4_AVAILABLE, hasattr(t, 'CircuitBatchManagerV34'), hasattr(t, 'MultiBackendOrchestrator'),\n"
        "      hasattr(t, 'BackendConfig'), hasattr(t, 'AdaptiveCircuitOptimizer'), hasattr(t, 'AdaptiveShotAllocator'))\n"
        "print(seen)\n"), without=hidden).stdout
    got_flags, seen = out.splitlines()
    assert got_flags == flags
    assert seen.count(line) == 1
    assert seen.count("v3.4 components") == (1 if "delvarine" in hidden else 0)


def test_a_missing_required_module_fails_the_import():
    out = run_fresh((
        "try:\n    import korvid.ml.talvenor\nexcept ImportError as e:\n    print('ImportError')\n"),
        without="korvid.ml.verrimont").stdout
    assert out.strip() == "ImportError"


# ---------------------------------------------------------------- construction

ATTRIBUTES = ["config", "backend_manager", "backend", "batch_manager", "gradient_computer", "nimbrow",
              "ruskenpel", "parrowind", "optimizer_state", "current_epoch", "training_history", "loss_function",
              "_pinecone_client", "_pinecone_index", "_pinecone_initialized", "_training_vectors_stored",
              "_enable_vector_storage", "lr_scheduler", "fennimold", "callbacks", "dataset_loader"]


def test_default_trainer_holds_its_components_in_order(caplog, tmp_path):
    caplog.set_level(logging.INFO, LOGGER)
    config = TrainingConfig("key", performance_log_dir=str(tmp_path / "perf"))
    manager = Manager()
    trainer = QuantumTrainer(config, manager)
    assert list(vars(trainer)) == ATTRIBUTES
    assert trainer.config is config and trainer.backend is manager.backend and manager.calls == 1
    estimator = trainer.gradient_computer
    assert type(estimator) is SubsampledSPSAEstimator and estimator.subsample_size == 5
    assert estimator.batch_manager is trainer.batch_manager
    assert (trainer.batch_manager.max_batch_size, trainer.batch_manager.timeout) == (50, 60.0)
    assert trainer.batch_manager.polling_interval == 0.5
    assert (trainer.nimbrow._compiled_lru_max, trainer.nimbrow._result_max) == (1000, 5000)
    assert trainer.ruskenpel.save_interval == 10
    assert trainer.parrowind.encoding_type == "amplitude"
    assert trainer.optimizer_state == {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    assert (trainer.current_epoch, trainer.training_history, trainer.dataset_loader) == (0, [], None)
    assert trainer.loss_function == trainer._default_loss_function
    assert (trainer._pinecone_client, trainer._pinecone_index, trainer._pinecone_initialized,
            trainer._training_vectors_stored, trainer._enable_vector_storage) == (None, None, False, 0, False)
    assert trainer.lr_scheduler is None and trainer.fennimold is None
    assert type(trainer.callbacks).__name__ == "CallbackList" and not trainer.callbacks
    assert messages(caplog) == ["Using subsampled SPSA gradient estimator (v3.3.1, subsample=5)"]


@pytest.mark.parametrize("method, kind, line", [
    ("spsa_parallel", "ParallelSPSAEstimator", "Using parallel SPSA gradient estimator (v3.3.1)"),
    ("adaptive", "AdaptiveGradientOptimizer", "Using adaptive gradient optimizer (v3.3)"),
    ("spsa", "SPSAGradientEstimator", "Using SPSA gradient estimator (v3.3)"),
    ("parameter_shift", "QuantumGradientComputer", "Using parameter shift gradient computation"),
    ("SPSA", "QuantumGradientComputer", "Using parameter shift gradient computation"),
    ("parameter-shift", "QuantumGradientComputer", "Using parameter shift gradient computation"),
    (None, "QuantumGradientComputer", "Using parameter shift gradient computation"),
])
def test_estimator_is_chosen_by_exact_method_name(caplog, method, kind, line):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(gradient_method=method, spsa_c_initial=0.2, spsa_a_initial=0.03)
    estimator = trainer.gradient_computer
    assert type(estimator).__name__ == kind
    known = "'spsa_parallel', 'spsa_subsampled', 'adaptive', 'spsa', 'parameter_shift'"
    unknown = method not in ("spsa_parallel", "adaptive", "spsa", "parameter_shift")
    warning = [f"Unknown gradient_method {method!r}: using parameter shift gradient computation instead "
               f"(known methods: {known})"]
    assert messages(caplog) == warning * unknown + [line]
    if kind in ("ParallelSPSAEstimator", "SPSAGradientEstimator"):
        assert (estimator.c_initial, estimator.a_initial) == (0.2, 0.03)
    if kind == "SPSAGradientEstimator":
        assert trainer.batch_manager is not None and not hasattr(estimator, "batch_manager")


def test_batch_estimators_build_their_own_manager_when_batching_is_off():
    trainer = trainer_with(enable_circuit_batching=False, gradient_subsample_size=3)
    assert trainer.batch_manager is None
    assert trainer.gradient_computer.batch_manager is not None and trainer.gradient_computer.subsample_size == 3


@pytest.mark.parametrize("settings, cache, tracked", [
    ({"enable_nimbrow": False}, None, False),
    ({"cache_size": 200}, (200, 1000), False),
    ({"enable_performance_tracking": True, "log_interval": 4}, (1000, 5000), True),
])
def test_cache_and_tracker_follow_their_switches(tmp_path, settings, cache, tracked):
    trainer = trainer_with(performance_log_dir=str(tmp_path), **settings)
    got = trainer.nimbrow and (trainer.nimbrow._compiled_lru_max, trainer.nimbrow._result_max)
    assert got == cache
    assert (trainer.ruskenpel is not None) == tracked
    if tracked:
        assert trainer.ruskenpel.save_interval == 4


def test_a_failing_backend_manager_fails_the_construction():
    class Broken:
        def get_backend(self):
            raise RuntimeError("no backend")
    with pytest.raises(RuntimeError, match="no backend"):
        QuantumTrainer(TrainingConfig("key"), Broken())


@pytest.mark.parametrize("name, state", [
    ("sgd", {"velocity": None, "momentum": 0.5}),
    ("Adam", {}), ("SGD", {}), ("rmsprop", {}),
])
def test_optimizer_state_by_exact_name(name, state):
    trainer = trainer_with(optimizer=name, momentum=0.5)
    trainer.config.momentum = 0.7
    assert trainer.optimizer_state == state


def test_trainers_share_one_config():
    config = TrainingConfig("key", enable_performance_tracking=False)
    first, second = QuantumTrainer(config, Manager()), QuantumTrainer(config, Manager())
    first.config.learning_rate = 0.5
    assert second.config.learning_rate == 0.5


@pytest.mark.parametrize("kind, params, check", [
    ("cosine", {"T_max": 50},
     lambda s: (type(s).__name__, s.initial_lr, s.T_max, s.eta_min) == ("CosineAnnealingLR", 0.01, 50, 0)),
    ("cyclic", {"max_lr": 0.1, "step_size": 10, "base_lr": 0.5},
     lambda s: (type(s).__name__, s.base_lr) == ("CyclicLR", 0.01)),
    ("plateau", None, lambda s: (type(s).__name__, s.patience, s.mode) == ("ReduceLROnPlateau", 10, "min")),
])
def test_scheduler_is_built_by_kind(caplog, kind, params, check):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(lr_scheduler=kind, lr_scheduler_params=params)
    assert check(trainer.lr_scheduler)
    assert messages(caplog)[-1] == f"Initialized LR scheduler: {kind}"


@pytest.mark.parametrize("kind, params, text", [
    ("", None, "Unsupported scheduler type: . Supported:"),
    ("cosine", None, "__init__() takes at least 3 positional arguments (2 given)"),
    ("cosine", {"T_max": 5, "initial_lr": 0.1},
     "create_scheduler() got multiple values for keyword argument 'initial_lr'"),
    ("cosine", {"T_max": 5, "scheduler_type": "step"}, "multiple values for keyword argument 'scheduler_type'"),
    ("cosine", [("T_max", 5)], "argument after ** must be a mapping, not list"),
    ("step", {"step_size": 5, "surprise": 1}, "surprise"),
])
def test_scheduler_failures_are_warnings(caplog, kind, params, text):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(lr_scheduler=kind, lr_scheduler_params=params)
    assert trainer.lr_scheduler is None
    (warning,) = messages(caplog, logging.WARNING)
    assert warning.startswith("Failed to initialize LR scheduler: ") and text in warning


def test_no_scheduler_and_no_stopping_log_nothing(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(gradient_method="spsa")
    assert trainer.lr_scheduler is None and trainer.fennimold is None
    assert messages(caplog) == ["Using SPSA gradient estimator (v3.3)"]


@pytest.mark.parametrize("monitor, mode", [("val_loss", "min"), ("val_accuracy", "max"), ("loss_rate", "min")])
def test_early_stopping_mode_follows_the_monitor(caplog, monitor, mode):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(enable_fennimold=True, fennimold_patience=3, fennimold_min_delta=0.01,
                           fennimold_monitor=monitor)
    stopping = trainer.fennimold
    assert (stopping.mode, stopping.patience, stopping.min_delta) == (mode, 3, 0.01)
    assert stopping.restore_best_weights is True and stopping.verbose is True and stopping.baseline is None
    assert f"Initialized early stopping: patience=3, monitor={monitor}" in messages(caplog)


@pytest.mark.parametrize("settings, text", [
    ({"fennimold_patience": -1}, "Patience must be non-negative, got: -1"),
    ({"fennimold_monitor": 5}, "not iterable"),
])
def test_early_stopping_failures_are_warnings(caplog, settings, text):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(enable_fennimold=True, **settings)
    assert trainer.fennimold is None
    (warning,) = messages(caplog, logging.WARNING)
    assert warning.startswith("Failed to initialize early stopping: ") and text in warning


class Hooked:
    def on_epoch_end(self, epoch, logs):
        pass


@pytest.mark.parametrize("given, lines", [(None, []), ([], []), ([Hooked(), Hooked(), Hooked()],
                                                                  ["Initialized 3 callbacks"])])
def test_callbacks_are_listed(caplog, given, lines):
    caplog.set_level(logging.INFO, LOGGER)
    trainer = trainer_with(gradient_method="spsa", callbacks=given)
    assert list(trainer.callbacks) == (given or [])
    assert messages(caplog)[1:] == lines


def test_a_failing_callback_list_falls_back_to_an_empty_one(caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    real = callbacks_module.CallbackList

    def picky(callbacks):
        if callbacks:
            raise ValueError("bad callback")
        return real(callbacks)
    monkeypatch.setattr(callbacks_module, "CallbackList", picky)
    trainer = trainer_with(callbacks=[Hooked()])
    assert not trainer.callbacks
    assert messages(caplog, logging.WARNING) == ["Failed to initialize callbacks: bad callback"]


def test_a_callback_list_that_cannot_be_had_fails_the_construction(caplog, monkeypatch):
    monkeypatch.delattr(callbacks_module, "CallbackList")
    with pytest.raises(AttributeError):
        trainer_with()
    assert messages(caplog, logging.WARNING)[0].startswith("Failed to initialize callbacks: ")


@pytest.mark.parametrize("predictions, targets, expected", [
    ([1, 2], [1, 4], 2.0),
    (np.array([0.5, 1.5]), 1.0, 0.25),
    (np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([1.0, 2.0]), 2.0),
])
def test_default_loss_is_the_mean_squared_error(predictions, targets, expected):
    loss = trainer_with()._default_loss_function(predictions, targets)
    assert type(loss) is float and loss == expected


@pytest.mark.parametrize("n", [1, 7, 130, 1001])
def test_default_loss_of_two_vectors_is_numpys_to_the_bit(n):
    rng = np.random.default_rng(n)
    p, t = rng.normal(size=n), rng.normal(size=n)
    assert trainer_with()._default_loss_function(p, t) == float(np.mean((p - t) ** 2))


def test_set_loss_function_stores_the_callable_itself():
    trainer = trainer_with()
    f = lambda p, t: 0.0  # noqa: E731
    assert trainer.set_loss_function(f) is None
    assert trainer.loss_function is f


# ---------------------------------------------------------------- batch step

class Result:
    def __init__(self, gradients, function_value, n_circuit_executions=2, method="fake"):
        self.gradients = np.asarray(gradients, dtype=float)
        self.function_value = function_value
        self.n_circuit_executions = n_circuit_executions
        if method is not None:
            self.method = method


class BatchEstimator:
    def __init__(self, result):
        self.result = result
        self.calls = []

    async def estimate_batch_gradient(self, **kwargs):
        self.calls.append(kwargs)
        return self.result

    async def estimate_gradient(self, **kwargs):
        raise AssertionError("the batch path is taken")


class Exercising:
    """Hands back the results in turn after using both closures as an estimator would."""

    def __init__(self, results, result_for_loss=None):
        self.results = list(results)
        self.calls = []
        self.result_for_loss = result_for_loss

    def answer(self, kwargs):
        self.calls.append(kwargs)
        kwargs["circuit"] = kwargs["circuit_builder"](kwargs["parameters"] + 1.0)
        if self.result_for_loss is not None:
            kwargs["loss"] = kwargs["loss_function"](self.result_for_loss)
        return self.results.pop(0)


class SampleEstimator(Exercising):
    async def estimate_gradient(self, **kwargs):
        return self.answer(kwargs)


class ComputingEstimator(Exercising):
    async def compute_gradients(self, **kwargs):
        return self.answer(kwargs)


class Layer:
    def __init__(self, parameters, outputs=2, fail=False):
        self.parameters = np.array(parameters, dtype=float)
        self._frozen_params = {1}
        self.outputs = outputs
        self.fail = fail
        self.built_at = []
        self.updates = []

    def build_circuit(self, x):
        self.built_at.append(self.parameters.copy())
        if self.fail:
            raise ValueError("cannot build")
        return ("circuit", x)

    def _process_measurements(self, result):
        return np.arange(self.outputs, dtype=float) + result

    def update_parameters(self, new):
        self.updates.append(new)
        self.parameters = new


class Model:
    def __init__(self, layer, output_dim=2):
        self.verrimont = layer
        self.output_dim = output_dim


class Tracker:
    def __init__(self):
        self.batches = []

    def log_batch(self, **kwargs):
        self.batches.append(kwargs)


class Cache:
    def __init__(self):
        self.requests = 0

    def get_stats(self):
        self.requests += 1
        return {"hit_rate": 0.5}


def plain_trainer(estimator, **settings):
    """A trainer whose update is plain descent (no optimiser state), so the applied gradient shows."""
    settings.setdefault("use_gradient_clipping", False)
    settings.setdefault("learning_rate", 1.0)
    trainer = trainer_with(optimizer="plain", **settings)
    trainer.gradient_computer = estimator
    return trainer


def run(coro):
    return asyncio.run(coro)


def test_batch_path_asks_once_and_reports_the_estimators_loss():
    estimator = BatchEstimator(Result([3.0, -4.0, 1.0], 0.75, n_circuit_executions=10))
    trainer = plain_trainer(estimator, shots_per_circuit=321)
    layer = Layer([1.0, 1.0, 1.0])
    model = Model(layer)
    bx, by = np.ones((4, 3)), np.zeros((4, 2))
    record = run(trainer.train_batch(model, bx, by))
    (call,) = estimator.calls
    assert call["model"] is model and call["batch_x"] is bx and call["batch_y"] is by
    assert call["loss_function"] == trainer.loss_function and call["shots"] == 321
    np.testing.assert_array_equal(layer.parameters, [-2.0, 5.0, 0.0])
    assert list(record) == ["loss", "gradient_norm", "n_circuits", "circuit_time_ms"]
    assert record["loss"] == 0.75 and record["n_circuits"] == 10
    assert record["gradient_norm"] == pytest.approx(np.sqrt(26.0)) and record["circuit_time_ms"] >= 0.0


def test_per_sample_path_averages_the_gradients_and_losses():
    g = [np.array([3.0, 0.0]), np.array([0.0, 6.0]), np.array([3.0, 3.0])]
    estimator = SampleEstimator([Result(g[0], 1.0), Result(g[1], 2.0), Result(g[2], 3.0)])
    trainer = plain_trainer(estimator, shots_per_circuit=77)
    layer = Layer([0.0, 0.0])
    record = run(trainer.train_batch(Model(layer), np.ones((3, 2)), np.zeros((3, 2))))
    assert record["loss"] == 2.0 and record["n_circuits"] == 6
    np.testing.assert_allclose(layer.updates[0], -(g[0] + g[1] + g[2]) / 3)
    for call in estimator.calls:
        assert call["frozen_indices"] is layer._frozen_params and call["shots"] == 77
        assert list(call) == ["circuit_builder", "loss_function", "parameters", "frozen_indices", "shots", "circuit"]


@pytest.mark.parametrize("kinds", [
    [np.float64] * 5, [np.float64], [np.float64, np.float64, np.float32], [np.float32, np.float64, np.float64],
    [np.float64, list, np.float64],
])
def test_per_sample_gradients_average_as_numpy_adds_them(kinds):
    rng = np.random.default_rng(len(kinds))
    grads = [rng.normal(size=7).astype(k) if k is not list else list(rng.normal(size=7)) for k in kinds]
    estimator = SampleEstimator([Result(g, 0.0) for g in grads])
    for result, g in zip(estimator.results, grads):
        result.gradients = g
    kept = [np.array(g, copy=True) for g in grads]
    layer = Layer(np.zeros(7))
    run(plain_trainer(estimator).train_batch(Model(layer), np.ones((len(kinds), 2)), np.zeros((len(kinds), 2))))
    expected = np.asarray(grads[0])
    for g in grads[1:]:
        expected = expected + g
    np.testing.assert_array_equal(layer.updates[0], 0.0 - expected / len(kinds))
    for g, before in zip(grads, kept):  # the estimator's arrays stay as they were
        np.testing.assert_array_equal(g, before)


def test_per_sample_gradients_of_different_lengths_fail_as_numpy_does():
    estimator = SampleEstimator([Result(np.ones(3), 0.0), Result(np.ones(2), 0.0)])
    with pytest.raises(ValueError, match="broadcast"):
        run(plain_trainer(estimator).train_batch(Model(Layer(np.zeros(3))), np.ones((2, 2)), np.zeros((2, 2))))


def test_compute_gradients_gets_a_list_of_frozen_indices_and_no_shots():
    estimator = ComputingEstimator([Result([1.0, 1.0], 0.5)])
    trainer = plain_trainer(estimator)
    run(trainer.train_batch(Model(Layer([0.0, 0.0])), np.ones((1, 2)), np.zeros((1, 2))))
    (call,) = estimator.calls
    assert call["frozen_indices"] == [1] and "shots" not in call


def test_circuit_builder_builds_under_the_given_parameters_and_puts_them_back():
    estimator = SampleEstimator([Result([0.0, 0.0], 0.0)] * 2)
    layer = Layer([0.25, 0.5])
    run(plain_trainer(estimator).train_batch(Model(layer), np.ones((2, 2)), np.zeros((2, 2))))
    for built, call in zip(layer.built_at, estimator.calls):
        np.testing.assert_array_equal(built, [1.25, 1.5])
        assert call["circuit"][0] == "circuit"
    np.testing.assert_array_equal(layer.parameters, [0.25, 0.5])


def test_a_failing_build_leaves_the_layers_parameters_in_place():
    estimator = SampleEstimator([Result([0.0, 0.0], 0.0)])
    layer = Layer([0.25, 0.5], fail=True)
    with pytest.raises(ValueError, match="cannot build"):
        run(plain_trainer(estimator).train_batch(Model(layer), np.ones((1, 2)), np.zeros((1, 2))))
    np.testing.assert_array_equal(layer.parameters, [0.25, 0.5])
    assert layer.updates == []


@pytest.mark.parametrize("outputs, output_dim, seen", [(4, 2, [10.0, 11.0]), (2, 2, [10.0, 11.0]),
                                                       (2, 3, [10.0, 11.0])])
def test_loss_from_result_cuts_the_output_to_output_dim(outputs, output_dim, seen):
    estimator = SampleEstimator([Result([0.0, 0.0], 0.0)], result_for_loss=10.0)
    trainer = plain_trainer(estimator)
    got = []
    trainer.set_loss_function(lambda p, t: got.append((list(p), t)) or 0.0)
    run(trainer.train_batch(Model(Layer([0.0, 0.0], outputs=outputs), output_dim), np.ones((1, 2)), ["target"]))
    assert got == [(seen, "target")]


@pytest.mark.parametrize("gradient, clip, enabled, applied_norm", [
    ([3.0, 4.0, 0.0], 1.0, True, 1.0),
    ([0.6, 0.8, 0.0], 1.0, True, 1.0),
    ([3.0, 4.0, 0.0], 1.0, False, 5.0),
    ([3.0, 4.0, 0.0], 10.0, True, 5.0),
])
def test_clipping_by_norm(gradient, clip, enabled, applied_norm):
    estimator = BatchEstimator(Result(gradient, 0.0))
    trainer = plain_trainer(estimator, use_gradient_clipping=enabled, gradient_clip_value=clip)
    layer = Layer([0.0, 0.0, 0.0])
    record = run(trainer.train_batch(Model(layer), np.ones((1, 3)), np.zeros((1, 2))))
    step = -layer.updates[0]
    assert np.linalg.norm(step) == pytest.approx(applied_norm)
    np.testing.assert_allclose(step / np.linalg.norm(step), np.array(gradient) / np.linalg.norm(gradient))
    assert record["gradient_norm"] == pytest.approx(applied_norm)


@pytest.mark.parametrize("gradient, clip, text", [
    ([3.0, 4.0], 0.0, "gradient_clip_value must be positive when gradient clipping is on, got 0.0"),
    ([3.0, 4.0], -1.0, "gradient_clip_value must be positive when gradient clipping is on, got -1.0"),
    ([3.0, 4.0], float("nan"), "gradient_clip_value must be positive"),
    ([np.nan, 4.0], 1.0, "Gradient norm is not finite (nan); the parameters are left unchanged"),
    ([np.inf, 4.0], 1.0, "Gradient norm is not finite (inf)"),
])
def test_clipping_refuses_bad_values_before_the_update(gradient, clip, text):
    estimator = BatchEstimator(Result(gradient, 0.0))
    trainer = plain_trainer(estimator, use_gradient_clipping=True, gradient_clip_value=clip)
    trainer.config.optimizer = "adam"
    trainer.optimizer_state = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8}
    layer = Layer([0.5, 0.5])
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        run(trainer.train_batch(Model(layer), np.ones((1, 2)), np.zeros((1, 2))))
    assert layer.updates == [] and trainer.optimizer_state["t"] == 0 and trainer.optimizer_state["m"] is None
    np.testing.assert_array_equal(layer.parameters, [0.5, 0.5])


@pytest.mark.parametrize("bx, by", [(np.zeros((0, 2)), np.zeros((0, 2))), (np.ones((2, 2)), [])])
def test_an_empty_per_sample_batch_is_refused_before_any_change(bx, by):
    estimator = SampleEstimator([])
    trainer = plain_trainer(estimator)
    trainer.ruskenpel = Tracker()
    layer = Layer([0.5, 0.5])
    with pytest.raises(ValueError, match="^Empty batch$"):
        run(trainer.train_batch(Model(layer), bx, by))
    assert estimator.calls == [] and layer.updates == [] and trainer.ruskenpel.batches == []


def test_an_estimator_without_gradient_operations_fails_with_the_hosts_attribute_error():
    trainer = plain_trainer(object())
    with pytest.raises(AttributeError, match="compute_gradients"):
        run(trainer.train_batch(Model(Layer([0.0, 0.0])), np.ones((1, 2)), np.zeros((1, 2))))


@pytest.mark.parametrize("with_cache, method", [(False, None), (True, "fake")])
def test_tracker_records_the_batch(with_cache, method):
    estimator = BatchEstimator(Result([3.0, 4.0], 0.25, n_circuit_executions=8, method=method))
    trainer = plain_trainer(estimator, learning_rate=0.5)
    trainer.ruskenpel, trainer.nimbrow = Tracker(), (Cache() if with_cache else None)
    record = run(trainer.train_batch(Model(Layer([0.0, 0.0])), np.ones((1, 2)), np.zeros((1, 2)), epoch=7,
                                     batch_idx=3))
    (logged,) = trainer.ruskenpel.batches
    assert logged == {"batch_idx": 3, "epoch": 7, "loss": 0.25, "gradient_norm": 5.0, "n_circuits": 8,
                      "time_ms": logged["time_ms"], "learning_rate": 0.5,
                      "cache_stats": {"hit_rate": 0.5} if with_cache else None, "method_used": method}
    assert logged["time_ms"] == record["circuit_time_ms"]


def test_without_a_tracker_no_cache_statistics_are_asked_for():
    trainer = plain_trainer(BatchEstimator(Result([1.0, 0.0], 0.0)))
    trainer.nimbrow = Cache()
    run(trainer.train_batch(Model(Layer([0.0, 0.0])), np.ones((1, 2)), np.zeros((1, 2))))
    assert trainer.nimbrow.requests == 0


def mock_manager():
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(), set_as_default=True)
    return manager


@pytest.mark.parametrize("method", ["spsa_subsampled", "spsa_parallel", "spsa", "adaptive", "parameter_shift"])
def test_one_batch_trains_a_hardware_efficient_model_on_the_mock_backend(tmp_path, method):
    np.random.seed(3)
    config = TrainingConfig("key", gradient_method=method, performance_log_dir=str(tmp_path), shots_per_circuit=200)
    trainer = QuantumTrainer(config, mock_manager())
    model = QuantumModel(3, 2, 2, trainer.backend, depth=2, hardware_efficient=True)
    model.verrimont.freeze_parameters([0])
    before = model.verrimont.parameters.copy()
    record = run(trainer.train_batch(model, np.random.rand(4, 3), np.eye(2)[[0, 1, 0, 1]]))
    after = model.verrimont.parameters
    assert after[0] == before[0] and not np.array_equal(after[1:], before[1:])
    assert np.all(np.abs(after - before) <= 0.01 + 1e-9)  # one Adam step of about the learning rate
    assert record["n_circuits"] > 0 and 0.0 <= record["loss"] <= 1.0
    (logged,) = trainer.ruskenpel.batch_metrics
    assert logged.n_circuits == record["n_circuits"]


def exact_outputs(model, x):
    """<Z> of each qubit of the model's layer for one sample, from the circuit's exact state."""
    drawn = np.random.get_state()  # the one shot's draw must not move the training's draws
    state = MockQuantumBackend().execute(model.verrimont.build_circuit(x), shots=1).state_vector()
    np.random.set_state(drawn)
    n = model.n_qubits
    bits = (np.arange(2 ** n)[:, None] >> np.arange(n)) & 1
    return (np.abs(state) ** 2) @ (1 - 2 * bits)


def test_parameter_shift_training_lowers_the_exact_loss(tmp_path):
    # targets of small magnitude (a teacher layer's exact outputs, scaled down): the shift rule applied to
    # the loss itself climbs here (it drops the loss's curvature in <Z>), the true gradient descends
    np.random.seed(3)
    x = np.random.uniform(0, np.pi, (6, 2))
    teacher = QuantumModel(2, 2, 2, MockQuantumBackend(), depth=2)
    y = 0.3 * np.array([exact_outputs(teacher, row) for row in x])
    config = TrainingConfig("key", gradient_method="parameter_shift", learning_rate=0.1,
                            performance_log_dir=str(tmp_path))
    trainer = QuantumTrainer(config, mock_manager())
    model = QuantumModel(2, 2, 2, trainer.backend, depth=2)

    def exact_loss():
        return float(np.mean([np.mean((exact_outputs(model, row) - target) ** 2) for row, target in zip(x, y)]))

    before = exact_loss()
    for _ in range(25):
        run(trainer.train_batch(model, x, y))
    assert exact_loss() < 0.3 * before


# ---------------------------------------------------------------- optimiser updates

def test_first_adam_step_moves_each_parameter_by_about_the_rate():
    trainer = trainer_with(learning_rate=0.1)
    p, g = np.array([1.0, 2.0, 3.0]), np.array([0.5, -2.0, 0.0])
    out = trainer._adam_step(p, g)
    np.testing.assert_allclose(out, [0.9, 2.1, 3.0], atol=1e-7)
    np.testing.assert_array_equal(p, [1.0, 2.0, 3.0])
    assert trainer.optimizer_state["t"] == 1
    second = trainer._adam_step(out, np.zeros(3))
    assert trainer.optimizer_state["t"] == 2 and second[0] < out[0]


@pytest.mark.parametrize("n, dtype", [(1000, np.float64), (200_000, np.float64), (50, np.float32)])
def test_adam_steps_are_numpys_to_the_bit(n, dtype):
    rng = np.random.default_rng(n)
    trainer = trainer_with(learning_rate=0.05)
    reference = dict(trainer.optimizer_state)
    p = rng.normal(size=n).astype(dtype)
    expected = p.copy()
    for step in range(3):
        g = rng.normal(size=n).astype(dtype)
        if step == 2:
            trainer.optimizer_state["beta1"] = reference["beta1"] = 0.5
            trainer.config.learning_rate = 0.2
        m_before = trainer.optimizer_state["m"]
        p = trainer._adam_step(p, g)
        expected = numpy_adam(reference, expected, g, trainer.config.learning_rate)
        assert p.dtype == expected.dtype
        np.testing.assert_array_equal(p, expected)
        np.testing.assert_array_equal(trainer.optimizer_state["v"], reference["v"])
        assert trainer.optimizer_state["m"] is not m_before
    assert trainer.optimizer_state["t"] == 3


def test_sgd_keeps_its_velocity():
    trainer = trainer_with(optimizer="sgd", momentum=0.9, learning_rate=0.1)
    p = np.array([0.0])
    p = trainer._sgd_step(p, np.array([1.0]))
    assert trainer.optimizer_state["velocity"][0] == pytest.approx(0.1) and p[0] == pytest.approx(-0.1)
    p = trainer._sgd_step(p, np.array([1.0]))
    assert trainer.optimizer_state["velocity"][0] == pytest.approx(0.19) and p[0] == pytest.approx(-0.29)


@pytest.mark.parametrize("name", ["adam", "sgd", "Adam"])
def test_dispatch_and_learning_rate_read_at_each_step(name):
    trainer = trainer_with(optimizer=name, learning_rate=0.1)
    state = dict(trainer.optimizer_state)
    p, g = np.array([1.0, 1.0]), np.array([1.0, -1.0])
    first = trainer._optimizer_step(p, g) - p
    fresh = trainer_with(optimizer=name, learning_rate=0.2)
    doubled = fresh._optimizer_step(p, g) - p
    np.testing.assert_allclose(doubled, 2 * first)
    if name == "Adam":
        np.testing.assert_allclose(first, [-0.1, 0.1])
        assert trainer.optimizer_state == state == {}
    np.testing.assert_array_equal(p, [1.0, 1.0])


def test_a_state_shaped_for_another_optimiser_fails_with_a_missing_key():
    trainer = trainer_with(optimizer="adam")
    trainer.config.optimizer = "sgd"
    with pytest.raises(KeyError, match="velocity"):
        trainer._optimizer_step(np.zeros(2), np.zeros(2))


# ---------------------------------------------------------------- QuantumModel

def test_hardware_efficient_model_returns_the_first_output_dim_probabilities(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    backend = FixedCountsBackend({"000": 500, "001": 300, "111": 200})
    model = QuantumModel(3, 3, 2, backend, hardware_efficient=True)
    assert messages(caplog) == ["Using hardware-efficient layer with 24 parameters"]
    out = run(model.forward(np.ones(3)))
    np.testing.assert_allclose(out, [0.5, 0.3])
    assert backend.calls[-1][1] == 1000
    assert model.parameters is model.verrimont.parameters and model.hardware_efficient is True


def test_outside_layer_model_and_a_shorter_output(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    backend = FixedCountsBackend({"00": 750, "11": 250}, total_shots=1000)
    model = QuantumModel(4, 2, 8, backend, hardware_efficient=0)
    assert type(model.verrimont).__name__ == "QuantumLayer" and model.verrimont.depth == 4
    assert messages(caplog) == [] and model.hardware_efficient is False
    out = run(model.forward(np.ones(4), 50))
    np.testing.assert_allclose(out, [0.5, 0.5])
    assert backend.calls[-1][1] == 50


@pytest.mark.parametrize("hardware_efficient", [True, False])
def test_model_state_round_trips_through_a_checkpoint_file(hardware_efficient):
    backend = FixedCountsBackend({"00": 1})
    model = QuantumModel(4, 2, 2, backend, depth=2, hardware_efficient=hardware_efficient)
    layer = model.verrimont
    layer._frozen_params = {1, 3}
    saved_params = layer.parameters.copy()
    state = model.save_state()
    assert state["config"] == {"input_dim": 4, "n_qubits": 2, "output_dim": 2, "depth": 2}
    layer.update_parameters(layer.parameters + 1.0)  # later updates do not reach the kept state
    layer._frozen_params = set()
    np.testing.assert_array_equal(state["verrimont"]["parameters"], saved_params)
    read_back = json.loads(json.dumps(state))
    for kept in (state, read_back):
        model.load_state(kept)
        assert layer.parameters.dtype == np.float64
        np.testing.assert_array_equal(layer.parameters, saved_params)
        assert layer._frozen_params == {1, 3} and model.parameters is layer.parameters
        layer.update_parameters(layer.parameters + 2.0)
    np.testing.assert_array_equal(state["verrimont"]["parameters"], saved_params)


def test_load_state_leaves_dimensions_and_refuses_what_does_not_fit():
    model = QuantumModel(4, 2, 2, FixedCountsBackend({"00": 1}), depth=2, hardware_efficient=True)
    state = model.save_state()
    state["config"] = {"input_dim": 9, "n_qubits": 5, "output_dim": 7, "depth": 1}
    model.load_state(state)
    assert (model.input_dim, model.n_qubits, model.output_dim, model.depth) == (4, 2, 2, 2)
    before = model.verrimont.parameters
    with pytest.raises(KeyError):
        model.load_state({"config": {}})
    short = {"verrimont": {**state["verrimont"], "parameters": [0.0, 1.0]}}
    with pytest.raises(ValueError, match="Expected 8 parameters, got 2"):
        model.load_state(short)
    assert model.verrimont.parameters is before and model.parameters is before


def test_a_failing_layer_fails_the_model():
    class NoCapabilities(FixedCountsBackend):
        def get_capabilities(self):
            raise RuntimeError("offline")
    with pytest.raises(RuntimeError, match="offline"):
        QuantumModel(2, 2, 2, NoCapabilities(), hardware_efficient=True)
