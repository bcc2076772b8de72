"""The toolkit's headers form layers, in the order src/kv/kv.h includes them: a header, and the source
beside it, includes only headers kv.h lists before it. Headers kv.h leaves out sit above every layer."""
import re
from pathlib import Path

import pytest

KV = Path(__file__).resolve().parents[2] / "src" / "kv"
INCLUDE = re.compile(r'^\s*#\s*include\s*"kv/(\w+)\.h"', re.M)

# the one include written in kv.h's map as running back up
BACK_UP = {("host.cpp", "classes")}


def includes(path):
    return INCLUDE.findall(path.read_text())


LAYERS = [name for name in includes(KV / "kv.h")]
FILES = sorted(p for p in KV.glob("*.[hc]*") if p.suffix in (".h", ".cpp") and p.name != "kv.h")


# That kv.h's map names every header is held with the other maps, in tests/test_house_maps.py.
def test_each_layer_is_included_once():
    assert len(set(LAYERS)) == len(LAYERS)


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_includes_run_down_the_layers(path):
    own = path.stem
    if own not in LAYERS:  # above every layer: it may include what kv.h includes
        assert set(includes(path)) <= set(LAYERS) | {own, "kv"}, path.name
        return
    for name in includes(path):
        if name == own or (path.name, name) in BACK_UP:
            continue
        assert name in LAYERS and LAYERS.index(name) < LAYERS.index(own), \
            f"{path.name} includes kv/{name}.h, which kv.h lists after {own}.h"
