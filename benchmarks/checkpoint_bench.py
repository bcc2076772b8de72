"""Checkpoints: CheckpointManager save and load throughput for model states of 10 to 500 MB, beside
numpy.savez_compressed / numpy.load and torch.save / torch.load of the same state.

The state is half model (20 float32 arrays of normally distributed values: trained weights compress
about as little) and half Adam-style optimiser state (m and v for ten of the arrays, one nested
group). MB/s counts the uncompressed bytes. Ours compresses with Blosc zstd level 3 (the
default), numpy with zlib, torch not at all. A save is timed from the call to a complete file or group;
a load until every array is in memory.
"""
import asyncio
import contextlib
import io
import json
import pathlib
import shutil
import sys
import tempfile

import numpy as np
import torch

from bench_worker import agree, best_of, sizes, table_header, table_row
from korvid.storage.darnwell import CheckpointManager

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
STATE_MB = sizes([10, 100, 500])
ARRAYS = 20


def make_state(mb):
    rng = np.random.default_rng(mb)
    n = mb * 2**20 // 4 // (2 * ARRAYS)
    model = {f"layer{i}.weight": rng.standard_normal(n, dtype=np.float32) for i in range(ARRAYS)}
    optimizer = {"adam": {}}
    for i in range(ARRAYS // 2):  # m and v for half the arrays: as many bytes as the model
        optimizer["adam"][f"m{i}"] = rng.standard_normal(n, dtype=np.float32) * 1e-3
        optimizer["adam"][f"v{i}"] = np.abs(rng.standard_normal(n, dtype=np.float32)) * 1e-6
    return model, optimizer


def flat(model, optimizer):
    return {**model, **{f"adam.{k}": v for k, v in optimizer["adam"].items()}}


def rows_for(mb, where):
    model, optimizer = make_state(mb)
    total_mb = sum(a.nbytes for a in flat(model, optimizer).values()) / 2**20
    repeat = 1 if mb >= 500 else 3
    out = {}

    manager = CheckpointManager(where / "zarr", keep_last=0)

    def ours_save():
        with contextlib.redirect_stdout(io.StringIO()):
            asyncio.run(manager.save(1, model, optimizer))

    out["korvid"] = best_of(ours_save, repeat)[0], None
    t_load, loaded = best_of(lambda: asyncio.run(manager.load(1)), repeat)
    agree(all(np.array_equal(loaded["model_state"][k], v) for k, v in model.items()), "korvid loads what it saved")
    agree(np.array_equal(loaded["optimizer_state"]["adam"]["v0"], optimizer["adam"]["v0"]), "optimizer state")
    out["korvid"] = out["korvid"][0], t_load
    on_disk = {"korvid": sum(p.stat().st_size for p in (where / "zarr").rglob("*") if p.is_file())}

    arrays = flat(model, optimizer)
    npz = where / "state.npz"
    t_save = best_of(lambda: np.savez_compressed(npz, **arrays), repeat)[0]

    def np_load():
        with np.load(npz) as f:
            return {k: f[k] for k in f.files}

    t_load, back = best_of(np_load, repeat)
    agree(np.array_equal(back["layer0.weight"], model["layer0.weight"]), "numpy round trip")
    out["numpy.savez_compressed"] = t_save, t_load
    on_disk["numpy.savez_compressed"] = npz.stat().st_size

    tensors = {"model": {k: torch.from_numpy(v) for k, v in model.items()},
               "optimizer": {k: torch.from_numpy(v) for k, v in optimizer["adam"].items()}}
    pt = where / "state.pt"
    t_save = best_of(lambda: torch.save(tensors, pt), repeat)[0]
    t_load, back = best_of(lambda: torch.load(pt), repeat)
    agree(torch.equal(back["model"]["layer0.weight"], tensors["model"]["layer0.weight"]), "torch round trip")
    out["torch.save"] = t_save, t_load
    on_disk["torch.save"] = pt.stat().st_size
    shutil.rmtree(where / "zarr")
    npz.unlink()
    pt.unlink()
    return [(mb, total_mb, name, total_mb / s, total_mb / l, on_disk[name] / 2**20) for name, (s, l) in out.items()]


def main():
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    rows = []
    try:
        for mb in STATE_MB:
            rows += rows_for(mb, where)
    finally:
        shutil.rmtree(where)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "checkpoint.json").write_text(json.dumps(
        [{"model_mb": mb, "state_mb": total, "way": name, "save_mb_s": s, "load_mb_s": l, "on_disk_mb": d}
         for mb, total, name, s, l, d in rows], indent=2))
    korvid = {mb: (s, l) for mb, _, name, s, l, _ in rows if name == "korvid"}
    lines = table_header("state", "way", "save MB/s", "load MB/s", "korvid save ÷ peer", "korvid load ÷ peer",
                         "on disk")
    for mb, total, name, s, l, d in rows:
        ks, kl = korvid[mb]
        ratio = ("", "") if name == "korvid" else (f"{ks / s:.2f}", f"{kl / l:.2f}")
        lines.append(table_row(f"{total:.0f} MB", name, f"{s:.0f}", f"{l:.0f}", ratio[0], ratio[1], f"{d:.0f} MB"))
    (RESULTS / "checkpoint.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
