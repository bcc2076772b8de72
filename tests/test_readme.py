"""The README's Python blocks run as written, one after another in one fresh interpreter, in an empty
folder: the Quick start cannot go stale."""
import pathlib
import re

from support.helpers import run_fresh

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_every_python_block_of_the_readme_runs(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)
    assert blocks
    out = run_fresh("\n".join(blocks), cwd=tmp_path, env={"TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=600)
    assert "trainer losses" in out.stdout and "Traceback" not in out.stderr
