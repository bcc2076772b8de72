"""The installed package as a user gets it: `pip install ".[all]"` from this checkout into a fresh
virtual environment in a temporary folder, then every extension module imported and both demo
programs run with that environment's interpreter, outside the checkout. Run by `make install-check`;
exits non-zero at the first failure."""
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
                 [str(python), str(ROOT / "examples" / "demo.py")],
                 [str(python), str(ROOT / "examples" / "train_demo.py")]]
        for step in steps:
            print("$", " ".join(step[:2] + ["..."] if "-c" in step else step), flush=True)
            subprocess.run(step, cwd=work, env=env, check=True)
    print("install check passed")


if __name__ == "__main__":
    main()
