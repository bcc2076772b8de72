import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
for sub in ("build/python", "build/tests"):
    path = str(ROOT / sub)
    if path not in sys.path:
        sys.path.insert(0, path)
