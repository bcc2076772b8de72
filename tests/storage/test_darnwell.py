import asyncio
import collections
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch
import zarr

from korvid.storage.darnwell import CheckpointManager

SAVED = "\u2713 Checkpoint saved: {} ("
REMOVED = "  Removed old checkpoint: {}"


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def manager(tmp_path):
    def make(**kw):
        return CheckpointManager(tmp_path / "ckpt", **kw)
    return make


def members(m):
    return sorted(m.root.keys())


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def test_construction_makes_the_directory_and_opens_a_v3_store(tmp_path):
    m = CheckpointManager(str(tmp_path / "a" / "b"), keep_last=2.9, compression="lz4", compression_level=5.5)
    assert (tmp_path / "a" / "b").is_dir() and m.checkpoint_dir == tmp_path / "a" / "b"
    assert (m.keep_last, m.compression, m.compression_level, m.is_zarr_v3) == (2, "lz4", 5, True)
    assert isinstance(m.store, zarr.storage.LocalStore) and isinstance(m.root, zarr.Group)
    assert (m.compressor.cname.value, m.compressor.clevel) == ("lz4", 5)
    CheckpointManager(tmp_path / "a" / "b")  # an existing store opens again


@pytest.mark.parametrize("kw", [{"keep_last": "5"}, {"compression": 3}, {"compression_level": None}])
def test_wrong_argument_types_are_refused(tmp_path, kw):
    with pytest.raises(TypeError, match="incorrect type"):
        CheckpointManager(tmp_path, **kw)


@pytest.mark.parametrize("version, outcome", [
    ("3.0.0", True), ("3.1.3", True),
    ("2.18.2", AttributeError),  # the version-2 branch: zarr 3 has no DirectoryStore
    ("three.0", ValueError),
])
def test_the_interface_generation_follows_the_library_version(tmp_path, monkeypatch, version, outcome):
    monkeypatch.setattr(zarr, "__version__", version)
    if outcome is True:
        assert CheckpointManager(tmp_path).is_zarr_v3
    else:
        with pytest.raises(outcome):
            CheckpointManager(tmp_path)


def test_a_checkpoint_round_trips_model_optimizer_and_metadata(manager, capsys):
    m = manager()
    weights = np.arange(12, dtype=np.float32).reshape(3, 4)
    model = {"layer.weight": weights, "scale": 3.5, "bias": [1, 2], "t": torch.ones(2, requires_grad=True)}
    optimizer = {"adam": {"m": np.zeros(4), "v": np.ones(4)}, "lr": 0.01}
    run(m.save(7, model, optimizer, {"loss": 0.25}))
    assert members(m) == ["epoch_0007"]
    assert printed(capsys)[0].startswith(SAVED.format("epoch_0007"))
    state = run(m.load(7))
    assert list(state) == ["epoch", "model_state", "optimizer_state", "metadata"]
    assert state["epoch"] == 7
    ms = state["model_state"]
    assert set(ms) == set(model)
    np.testing.assert_array_equal(ms["layer.weight"], weights)
    assert ms["layer.weight"].dtype == np.float32 and isinstance(ms["layer.weight"], np.ndarray)
    assert ms["scale"] == 3.5 and np.ndim(ms["scale"]) == 0
    np.testing.assert_array_equal(ms["bias"], [1, 2])
    np.testing.assert_array_equal(ms["t"], [1.0, 1.0])
    opt = state["optimizer_state"]
    assert set(opt) == {"adam", "lr"} and set(opt["adam"]) == {"m", "v"} and opt["lr"] == 0.01
    np.testing.assert_array_equal(opt["adam"]["v"], np.ones(4))
    meta = state["metadata"]
    assert list(meta) == ["epoch", "timestamp", "save_duration_ms", "loss"] and meta["loss"] == 0.25
    assert meta["save_duration_ms"] >= 0 and isinstance(meta["timestamp"], float)
    codecs = m.root["epoch_0007"]["model"]["layer.weight"].metadata.codecs
    blosc = [c for c in codecs if type(c).__name__ == "BloscCodec"]
    assert [(c.cname.value, c.clevel) for c in blosc] == [("zstd", 3)]


def test_values_with_a_numpy_view_are_converted_and_lookup_errors_propagate(manager):
    class Tensorish:
        def numpy(self):
            return np.array([4.0, 5.0])

    class Broken:
        @property
        def cpu(self):
            raise RuntimeError("device lost")

    m = manager()
    run(m.save(1, {"x": Tensorish()}))
    np.testing.assert_array_equal(run(m.load(1))["model_state"]["x"], [4.0, 5.0])
    with pytest.raises(RuntimeError, match="device lost"):
        run(m.save(2, {"x": Broken()}))
    assert m.list_checkpoints() == [1]


@pytest.mark.parametrize("optimizer", [None, {}])
def test_empty_states_still_make_a_checkpoint(manager, optimizer):
    m = manager()
    run(m.save(3, {}, optimizer))
    group = m.root["epoch_0003"]
    assert sorted(group.keys()) == ["model"] and list(group["model"].keys()) == []
    state = run(m.load(3))
    assert (state["model_state"], state["optimizer_state"]) == ({}, {})
    assert list(state["metadata"]) == ["epoch", "timestamp", "save_duration_ms"]


def test_saving_an_epoch_again_replaces_the_whole_checkpoint(manager):
    m = manager()
    run(m.save(7, {"a": np.ones(2), "only_first": np.zeros(1)}, {"lr": 0.1}))
    run(m.save(7, {"a": np.full(2, 5.0)}))
    state = run(m.load(7))
    assert list(state["model_state"]) == ["a"] and state["optimizer_state"] == {}
    np.testing.assert_array_equal(state["model_state"]["a"], [5.0, 5.0])
    assert members(m) == ["epoch_0007"]


def test_a_failing_resave_keeps_the_old_checkpoint_and_leaves_nothing_behind(manager, capsys):
    m = manager()
    run(m.save(7, {"a": np.ones(3)}, metadata={"loss": 0.5}))
    printed(capsys)
    with pytest.raises(ValueError):  # an object array has no Zarr data type
        run(m.save(7, {"a": np.zeros(3), "b": np.array([{"x": 1}], dtype=object)}))
    assert members(m) == ["epoch_0007"] and sorted(p.name for p in m.checkpoint_dir.iterdir()) == [
        "epoch_0007", "zarr.json"]
    state = run(m.load(7))
    np.testing.assert_array_equal(state["model_state"]["a"], np.ones(3))
    assert state["metadata"]["loss"] == 0.5
    assert printed(capsys) == []


@pytest.mark.parametrize("model, optimizer, bad", [
    ({"dense/kernel:0": np.ones(2)}, None, "dense/kernel:0"),
    ({"": np.ones(2)}, None, ""),
    ({".": np.ones(2)}, None, "."),
    ({"ok": np.ones(2)}, {"..": 0.1}, ".."),
    ({"ok": np.ones(2)}, {"adam": {"m/1": np.ones(2)}}, "m/1"),
    ({"dense\\kernel": np.ones(2)}, None, "dense\\kernel"),  # the store reads a backslash as '/'
    ({"ok": np.ones(2)}, {"m\\v": np.ones(2)}, "m\\v"),
    ({"ok": np.ones(2)}, {"adam": {"m\\1": np.ones(2)}}, "m\\1"),
    ({"zarr.json": np.ones(2)}, None, "zarr.json"),  # the store's own metadata file
    ({"a\x00b": np.ones(2)}, None, "a\x00b"),
    ({"\ud800": np.ones(2)}, None, "\ud800"),  # no file name encodes it
    ({"x" * 256: np.ones(2)}, None, "x" * 256),
    ({"ok": np.ones(2)}, {"\u00e9" * 128: 0.1}, "\u00e9" * 128),  # 256 bytes once encoded
])
def test_keys_that_cannot_be_one_member_are_refused_before_anything_is_written(manager, model, optimizer, bad):
    m = manager()
    run(m.save(1, {"a": np.ones(2)}))
    with pytest.raises(ValueError, match=re.escape(f"Checkpoint key {bad!r}")):
        run(m.save(1, model, optimizer))
    with pytest.raises(ValueError, match=re.escape(f"Checkpoint key {bad!r}")):
        m._save_sync(2, model, optimizer, None)
    assert members(m) == ["epoch_0001"] and list(run(m.load(1))["model_state"]) == ["a"]


# single characters, and names at the edges of what a member name may be
ODD_KEYS = sorted({chr(c) for c in range(32, 127)} | {"\t", "\n", "\x01", "\x1f", "\x7f",
    "", ".", "..", "...", "a.", ".a", "dense\\kernel", "m\\v", "a/b", "c/0", "a\x00b", "zarr.json", ".zarray",
    ".zgroup", "__x", " pad ", "\u00e9", "\u2713", "\udc80", "\ud800", "x" * 255, "x" * 256, "\u00e9" * 127,
    "\u00e9" * 128, "epoch_0001", "partial-epoch_0001-1-1", "model", "optimizer"})
REFUSED = {"", ".", "..", "/", "\\", "dense\\kernel", "m\\v", "a/b", "c/0", "a\x00b", "zarr.json", "\ud800",
           "x" * 256, "\u00e9" * 128}


def test_every_key_the_saver_takes_loads_back_as_saved_and_the_rest_are_refused(manager):
    m = manager()
    for key in REFUSED:
        with pytest.raises(ValueError) as refused:
            m._save_sync(1, {"ok": np.ones(1)}, {"inner": {key: np.zeros(1)}}, None)
        assert str(refused.value).startswith(f"Checkpoint key {key!r} cannot name one stored member")
        assert not m.checkpoint_dir.joinpath("epoch_0001").exists()
    taken = [key for key in ODD_KEYS if key not in REFUSED]
    values = {key: np.full(2, float(i)) for i, key in enumerate(taken)}
    m._save_sync(1, values, {"lr": 0.1, "inner": values}, None)
    state = m._load_sync(1)
    assert sorted(state["model_state"]) == sorted(taken)
    assert all(np.array_equal(state["model_state"][key], values[key]) for key in taken)
    assert sorted(state["optimizer_state"]) == ["inner", "lr"]
    assert sorted(state["optimizer_state"]["inner"]) == sorted(taken)


def test_a_key_that_is_not_text_is_a_type_error(manager):
    with pytest.raises(TypeError, match="keys must be text"):
        run(manager().save(1, {3: np.ones(2)}))


def test_metadata_may_replace_the_stored_epoch_attribute(manager):
    m = manager()
    run(m.save(4, {"w": np.ones(1)}, metadata={"epoch": "four", "loss": 0.25}))
    state = run(m.load(4))
    assert state["epoch"] == 4 and state["metadata"]["epoch"] == "four"
    info = m.get_checkpoint_info(4)
    assert info["metadata"] == state["metadata"] and info["timestamp"] == state["metadata"]["timestamp"]


def test_seven_saves_keep_the_last_five(manager, capsys):
    m = manager(keep_last=5)
    for epoch in range(1, 8):
        run(m.save(epoch, {"w": np.full(2, float(epoch))}))
    lines = printed(capsys)
    assert [line.split(" (")[0] for line in lines[5:]] == [
        REMOVED.format("epoch_0001"), SAVED.format("epoch_0006")[:-2],
        REMOVED.format("epoch_0002"), SAVED.format("epoch_0007")[:-2]]
    assert m.list_checkpoints() == [3, 4, 5, 6, 7] and m.latest_checkpoint() == 7


def test_retention_may_remove_the_checkpoint_just_saved(manager, capsys):
    m = manager(keep_last=2)
    for epoch in (5, 6, 3):
        run(m.save(epoch, {"w": np.ones(1)}))
    lines = printed(capsys)
    assert lines[-2:][0] == REMOVED.format("epoch_0003") and lines[-1].startswith(SAVED.format("epoch_0003"))
    assert m.list_checkpoints() == [5, 6]


@pytest.mark.parametrize("keep", [0, -1])
def test_keep_last_zero_or_less_keeps_everything(manager, keep):
    m = manager(keep_last=keep)
    for epoch in range(1, 5):
        run(m.save(epoch, {"w": np.ones(1)}))
    m._cleanup_old_checkpoints()
    assert m.list_checkpoints() == [1, 2, 3, 4]


def test_listing_is_numeric_and_skips_other_members(manager):
    m = manager(keep_last=0)
    assert m.list_checkpoints() == [] and m.latest_checkpoint() is None
    for epoch in (100, 9, 10):
        run(m.save(epoch, {"w": np.ones(1)}))
    m.root.create_group("notes")
    assert m.list_checkpoints() == [9, 10, 100] and m.latest_checkpoint() == 100
    assert members(m) == ["epoch_0009", "epoch_0010", "epoch_0100", "notes"]
    # another manager over the same directory sees the same store
    assert CheckpointManager(m.checkpoint_dir).list_checkpoints() == [9, 10, 100]


def test_an_epoch_member_without_a_number_breaks_the_listing_and_retention(manager):
    m = manager(keep_last=2)
    m.root.create_group("epoch_final")
    with pytest.raises(ValueError):
        m.list_checkpoints()
    with pytest.raises(ValueError):  # the save itself is written, its retention step fails
        run(m.save(1, {"w": np.ones(1)}))
    assert "epoch_0001" in members(m)


def test_checkpoint_info_reads_sizes_without_the_arrays(manager):
    m = manager()
    run(m.save(2, {"a": np.zeros(65536), "b": np.zeros((128, 512), dtype=np.float64)}))
    info = m.get_checkpoint_info(2)
    assert list(info) == ["epoch", "timestamp", "model_size_mb", "metadata"]
    assert info["model_size_mb"] == 1.0 and info["epoch"] == 2
    bare = m.root.create_group("epoch_0003")
    bare.attrs["note"] = "no model"
    info = m.get_checkpoint_info(3)
    assert (info["model_size_mb"], info["timestamp"], info["metadata"]) == (0.0, None, {"note": "no model"})
    assert run(m.load(3))["model_state"] == {}


@pytest.mark.parametrize("call", [
    lambda m: run(m.load(42)),
    lambda m: m._load_sync(42),
    lambda m: m.get_checkpoint_info(42),
])
def test_a_missing_checkpoint_is_a_value_error(manager, call):
    with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0042$"):
        call(manager())


@pytest.mark.parametrize("call", [
    lambda m: m.save(1, None),
    lambda m: m.save(1, collections.OrderedDict()),
    lambda m: m.save("1", {}),
    lambda m: m.save(1, {}, []),
    lambda m: m.save(1, {}, None, "meta"),
    lambda m: m.load(None),
    lambda m: m._save_sync(1, {}, None),
])
def test_bad_arguments_fail_at_the_call(manager, call):
    with pytest.raises(TypeError):
        call(manager())


def test_save_and_load_run_the_store_work_off_the_event_loop(manager):
    seen = []

    class Watched(CheckpointManager):
        def _save_sync(self, *args):
            seen.append(threading.current_thread())
            return super()._save_sync(*args)

        def _load_sync(self, epoch):
            seen.append(threading.current_thread())
            return super()._load_sync(epoch)

    m = Watched(manager().checkpoint_dir)

    async def both():
        await m.save(1, {"w": np.ones(2)})
        return await m.load(1)

    assert run(both())["epoch"] == 1
    assert len(seen) == 2 and threading.main_thread() not in seen


# ---------------------------------------------------------------- saves killed mid-write

_WRITER = """
import os, sys, time
import numpy as np

directory, stall = sys.argv[1], sys.argv[2]

def pause():
    print("paused", flush=True)
    time.sleep(600)

if stall == "between-moves":  # once the old checkpoint is set aside, before the new one moves in
    rename = os.rename
    def stalling_rename(source, target):
        rename(source, target)
        if os.path.basename(target).startswith("replaced-"):
            pause()
    os.rename = stalling_rename

from korvid.storage.darnwell import CheckpointManager

class Stalling:  # a state value whose conversion stalls the write
    def numpy(self):
        pause()

state = {"w": np.full(4, 2.0)}
if stall == "mid-write":
    state["z"] = Stalling()
manager = CheckpointManager(directory)
if stall == "never":
    print("saving", flush=True)
    while True:
        manager._save_sync(1, {"w": np.full(4, 2.0), "big": np.random.rand(1 << 18)}, None, None)
manager._save_sync(1, state, None, None)
"""


def _writer(directory, stall):
    """A child process saving epoch 1 into directory, stalled as `stall` says (and told once it is)."""
    child = subprocess.Popen([sys.executable, "-c", _WRITER, str(directory), stall], stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert child.stdout.readline() == ("saving\n" if stall == "never" else "paused\n")
    return child


def _kill(child):
    child.kill()
    child.wait()
    child.stdout.close()


def _entries(directory):
    return sorted(p.name for p in directory.iterdir())


def _old_checkpoint(manager):
    m = manager()
    m._save_sync(1, {"w": np.ones(4)}, None, None)
    return m.checkpoint_dir


def _loads_the_old_checkpoint(m):
    np.testing.assert_array_equal(m._load_sync(1)["model_state"]["w"], np.ones(4))


@pytest.mark.parametrize("stall, left", [("mid-write", ["partial"]), ("between-moves", ["partial", "replaced"])])
def test_what_a_killed_save_left_is_cleared_when_a_manager_opens_and_the_old_checkpoint_stays(manager, stall, left):
    directory = _old_checkpoint(manager)
    child = _writer(directory, stall)
    _kill(child)
    leftovers = [name for name in _entries(directory) if name not in ("epoch_0001", "zarr.json")]
    assert [name.split("-")[0] for name in leftovers] == left
    assert all(name.endswith(f"-{child.pid}-{1 + i}") for i, name in enumerate(leftovers))
    # between the moves the old checkpoint is only under its scratch name: it is put back
    assert ("epoch_0001" in _entries(directory)) == (stall == "mid-write")
    m = CheckpointManager(directory)
    assert _entries(directory) == ["epoch_0001", "zarr.json"]
    _loads_the_old_checkpoint(m)


def test_a_save_clears_what_a_killed_save_left_but_never_what_a_live_one_is_writing(manager):
    directory = _old_checkpoint(manager)
    killed, live = _writer(directory, "mid-write"), _writer(directory, "mid-write")
    _kill(killed)
    m = CheckpointManager(directory)
    m._save_sync(2, {"w": np.zeros(1)}, None, None)
    assert _entries(directory) == ["epoch_0001", "epoch_0002", f"partial-epoch_0001-{live.pid}-1", "zarr.json"]
    _kill(live)
    m._save_sync(3, {"w": np.zeros(1)}, None, None)
    assert _entries(directory) == ["epoch_0001", "epoch_0002", "epoch_0003", "zarr.json"]
    _loads_the_old_checkpoint(m)


def test_only_leftovers_of_the_managers_own_naming_are_removed(manager):
    directory = _old_checkpoint(manager)
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = int(gone.stdout)
    others = ["notes", f"partial-{dead}", f"partial-epoch_0001-{dead}", f"partial-epoch_0001-x{dead}-1",
              f"replacedepoch_0001-{dead}-1", f"old-epoch_0001-{dead}-1", f"partial-epoch_0001-{os.getpid()}-9"]
    for name in others:
        (directory / name).mkdir()
    (directory / f"partial-epoch_0004-{dead}-3").mkdir()
    CheckpointManager(directory)
    assert _entries(directory) == sorted(["epoch_0001", "zarr.json"] + others)


# the store's own temporary for a metadata file it was writing (a few hundred bytes): its name tells
# nothing of its writer, so it is the store's to clear, not the manager's
STORE_TEMPORARY = re.compile(r"zarr\.[0-9a-f]{32}\.partial")


def test_saves_killed_at_any_moment_leave_nothing_behind(manager):
    directory = _old_checkpoint(manager)
    for delay in (0.0, 0.01, 0.02, 0.05, 0.08):  # into a loop of saves of about 20 ms each
        child = _writer(directory, "never")
        time.sleep(delay)
        _kill(child)
        m = CheckpointManager(directory)
        assert [name for name in _entries(directory) if not STORE_TEMPORARY.fullmatch(name)] == [
            "epoch_0001", "zarr.json"]
        assert m._load_sync(1)["model_state"]["w"].shape == (4,)
