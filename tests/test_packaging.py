"""What `pip install ".[all]"` takes: every extra, each requirement at least the locked version."""
import pathlib
import re
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


LOCKED = {normal(name): version for name, version in (line.split("==") for line in
                                                       (ROOT / "requirements.lock").read_text().split() if "==" in line)}


def requirements():
    yield from PROJECT["dependencies"]
    for name, extra in PROJECT["optional-dependencies"].items():
        yield from (r for r in extra if not r.startswith("korvid["))


def test_all_takes_every_extra():
    extras = PROJECT["optional-dependencies"]
    (inner,) = [r for r in extras["all"] if r.startswith("korvid[")]
    assert set(inner[len("korvid["):-1].split(",")) == set(extras) - {"all"}


def test_every_requirement_is_locked_and_its_lower_bound_is_the_locked_version():
    for requirement in requirements():
        name, bound = re.fullmatch(r"([A-Za-z0-9_.-]+)>=([0-9.]+)", requirement).groups()
        locked = LOCKED.get(normal(name))
        assert locked, f"{name} is not in requirements.lock"
        assert locked.split(".")[:len(bound.split("."))] == bound.split("."), (requirement, locked)
