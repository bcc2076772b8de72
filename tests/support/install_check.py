"""The installed package as a user gets it: `pip install ".[all]"` from this checkout into a fresh
virtual environment in a temporary folder, then every extension module imported, one Optuna study
run on SQLite and both demo programs run with that environment's interpreter, outside the checkout.
Run by `make install-check`; exits non-zero at the first failure."""
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

IMPORT_EVERY_MODULE = """
import importlib, pathlib, sys, korvid
root = pathlib.Path(korvid.__file__).parent
names = sorted("korvid." + ".".join(p.relative_to(root).with_suffix("").with_suffix("").parts)
               for p in root.rglob("*.so") if not p.name.startswith("lib"))
failed = []
for name in names:
    try:
        importlib.import_module(name)
    except Exception as e:
        failed.append(f"{name}: {type(e).__name__}: {e}")
print(f"{len(names)} modules imported, {len(failed)} failed", *failed, sep="\\n")
sys.exit(1 if failed or not names else 0)
"""

# [all] brings Optuna: without it the tuner only warns and finds nothing, so a missing extra fails here
RUN_AN_OPTUNA_STUDY = """
import pathlib, sys
from korvid.ml.tuning.hobbleton import OptunaConfig, OptunaTuner
storage = "sqlite:///" + str(pathlib.Path("install-check-study.db").resolve())
config = OptunaConfig(study_name="install-check", storage=storage, sampler="Random", sampler_kwargs={"seed": 0},
                      n_trials=5)
tuner = OptunaTuner(config)
if not tuner.optuna_available:
    sys.exit("korvid.ml.tuning runs without Optuna: the [all] install did not bring it")
best = tuner.optimize(lambda trial: (trial.suggest_float("x", -1.0, 1.0) - 0.2) ** 2)
again = OptunaTuner(OptunaConfig(study_name="install-check", storage=storage, load_if_exists=True))
print(f"Optuna study on SQLite: {len(again.get_trials())} trials stored, best {best}")
sys.exit(0 if len(again.get_trials()) == 5 and "x" in best else 1)
"""


def main():
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["TF_CPP_MIN_LOG_LEVEL"] = "3"
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        python = work / "env" / "bin" / "python"
        steps = [[sys.executable, "-m", "venv", str(work / "env")],
                 [str(python), "-m", "pip", "install", "--quiet", f"{ROOT}[all]"],
                 [str(python), "-c", IMPORT_EVERY_MODULE],
                 [str(python), "-c", RUN_AN_OPTUNA_STUDY],
                 [str(python), str(ROOT / "examples" / "demo.py")],
                 [str(python), str(ROOT / "examples" / "train_demo.py")]]
        for step in steps:
            print("$", " ".join(step[:2] + ["..."] if "-c" in step else step), flush=True)
            subprocess.run(step, cwd=work, env=env, check=True)
    print("install check passed")


if __name__ == "__main__":
    main()
