"""The suite's own guard: a run that leaves a file in the checkout fails."""
import shutil
import subprocess
import sys
from pathlib import Path

CONFTEST = Path(__file__).with_name("conftest.py")


def test_a_file_left_in_the_checkout_fails_the_run(tmp_path):
    # a checkout of its own: the suite's conftest, a test that writes under tmp_path and one that
    # writes in the checkout, once in a build folder (the tools' own) and once beside it
    (tmp_path / "tests").mkdir()
    shutil.copy(CONFTEST, tmp_path / "tests" / "conftest.py")
    (tmp_path / "tests" / "test_writes.py").write_text(
        "import pathlib\n"
        "ROOT = pathlib.Path(__file__).parents[1]\n"
        "def test_clean(tmp_path):\n    (tmp_path / 'fine.txt').write_text('x')\n"
        "def test_leaves_a_file():\n"
        "    (ROOT / 'build').mkdir()\n    (ROOT / 'build' / 'made.o').write_text('x')\n"
        "    (ROOT / 'left.txt').write_text('x')\n")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout
    assert "2 passed, 1 error" in run.stdout
    assert "the suite left 1 file(s) in the checkout: left.txt" in run.stdout
