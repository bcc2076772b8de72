import pytest

from korvid.ml.callbacks import CallbackList


class Recorder:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def on_train_begin(self, logs):
        self.log.append((self.name, "train_begin", logs))

    def on_epoch_begin(self, epoch):
        self.log.append((self.name, "epoch_begin", epoch))

    def on_epoch_end(self, epoch, logs):
        self.log.append((self.name, "epoch_end", epoch, logs))

    def on_train_end(self, logs):
        self.log.append((self.name, "train_end", logs))


class OnlyEpochEnd:
    def __init__(self, log):
        self.log = log

    def on_epoch_end(self, epoch, logs):
        self.log.append(("partial", epoch))


@pytest.mark.parametrize("given", [None, [], ()])
def test_an_empty_list_is_false(given):
    callbacks = CallbackList(given)
    assert not callbacks and len(callbacks) == 0 and list(callbacks) == []


def test_hooks_reach_every_callback_that_defines_them_in_order():
    log = []
    callbacks = CallbackList([Recorder(log, "a"), OnlyEpochEnd(log), object()])
    callbacks.append(Recorder(log, "b"))
    assert callbacks and len(callbacks) == 4
    callbacks.on_train_begin({"params": 1})
    callbacks.on_epoch_begin(0)
    callbacks.on_epoch_end(0, {"loss": 0.5})
    callbacks.on_train_end({"final_epoch": 0})
    assert log == [
        ("a", "train_begin", {"params": 1}), ("b", "train_begin", {"params": 1}),
        ("a", "epoch_begin", 0), ("b", "epoch_begin", 0),
        ("a", "epoch_end", 0, {"loss": 0.5}), ("partial", 0), ("b", "epoch_end", 0, {"loss": 0.5}),
        ("a", "train_end", {"final_epoch": 0}), ("b", "train_end", {"final_epoch": 0}),
    ]


def test_the_given_list_is_copied():
    given = []
    callbacks = CallbackList(given)
    given.append(object())
    assert not callbacks
