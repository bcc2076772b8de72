"""The maps a newcomer reads first stay true.

A folder's map header (src/engine/engine.h, src/engine/host/host.h, src/kv/kv.h) has a line
"//   name.h  what it holds" for every header beside it, and none for a header that is gone; it
includes each header it names, but for those it lists as included where used. The module guide's
table of the toolkit's entries (src/korvid/README.md, "The toolkit's one way of doing each thing")
names every kv:: entry a module uses: an entry the table leaves out is one the next module writes
again for itself. And every kv:: or engine:: entry the table names is declared in its folder's
headers: a row naming an entry that is gone sends the next module looking for it, and then writing
its own.
"""
import re
from pathlib import Path

import pytest

from support.sources import code_of

SRC = Path(__file__).resolve().parents[1] / "src"

# ---------------------------------------------------------------- header maps

MAPS = {"engine": "engine.h", "engine/host": "host.h", "kv": "kv.h"}
MAP_LINE = re.compile(r"^//\s{3}(\w+\.h)\s", re.M)
# the map's lines after this one name headers included where they are used, not by the map
WHERE_USED = "// Included where used, not here:"


def unmapped(folder, map_name):
    """(headers of the folder its map leaves out, headers the map names that are not there)."""
    named = set(MAP_LINE.findall((folder / map_name).read_text()))
    present = {p.name for p in folder.glob("*.h")} - {map_name}
    return sorted(present - named), sorted(named - present)


def unincluded(folder, map_name, src=SRC):
    """(headers the map names as its own but does not include, headers it includes but does not name)."""
    text = (folder / map_name).read_text()
    own = set(MAP_LINE.findall(text.split(WHERE_USED)[0]))
    prefix = re.escape(folder.relative_to(src).as_posix())
    included = set(re.findall(rf'^#include "{prefix}/(\w+\.h)"', text, re.M))
    return sorted(own - included), sorted(included - own)


@pytest.mark.parametrize("folder", MAPS)
def test_each_map_names_every_header_of_its_folder_and_no_other(folder):
    assert unmapped(SRC / folder, MAPS[folder]) == ([], [])


@pytest.mark.parametrize("folder", MAPS)
def test_each_map_includes_the_headers_it_names_as_its_own(folder):
    assert unincluded(SRC / folder, MAPS[folder]) == ([], [])


def test_a_map_line_and_its_include_are_held_together(tmp_path):
    folder = tmp_path / "src" / "lib"
    folder.mkdir(parents=True)
    for name in ("a.h", "b.h", "c.h", "d.h"):
        (folder / name).write_text("#pragma once\n")
    (folder / "lib.h").write_text(
        "//   a.h   mapped and included\n//   b.h   mapped, its include dropped\n"
        f"{WHERE_USED}\n//   c.h   included where used\n"
        '#pragma once\n#include "lib/a.h"\n#include "lib/d.h"\n')
    assert unmapped(folder, "lib.h") == (["d.h"], [])
    assert unincluded(folder, "lib.h", tmp_path / "src") == (["b.h"], ["d.h"])


def test_the_maps_are_compiled():
    # a map no object includes checks nothing: the engine's probe compiles both of its maps
    probe = (SRC.parent / "tests" / "engine" / "probe.cpp").read_text()
    assert '#include "engine/engine.h"' in probe and '#include "engine/host/host.h"' in probe


# ---------------------------------------------------------------- the guide's table of entries

KV_NAME = re.compile(r"\bkv::(\w+)")
LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
WORD = re.compile(r"\w+")
TABLE_TITLE = "## The toolkit's one way of doing each thing"


def toolkit_table(guide_text):
    start = guide_text.index(TABLE_TITLE)
    end = guide_text.find("\n## ", start + 1)
    return guide_text[start:end if end >= 0 else None]


def declared_names(*folders):
    """Every word of the code of the folders' headers (a name declared there is one of them)."""
    words = set()
    for folder in folders:
        for header in folder.glob("*.h"):
            words |= set(WORD.findall(code_of(header.read_text())))
    return words


def unlisted_entries(src=SRC):
    """{kv::name: where it is first used ("file:line")} for each name declared in src/kv's headers
    that src/korvid's code uses and the guide's table does not name (a nested name counts as its
    first part: kv::factory::dict as kv::factory)."""
    declared = declared_names(src / "kv")
    listed = set(KV_NAME.findall(toolkit_table((src / "korvid" / "README.md").read_text())))
    found = {}
    for path in sorted((src / "korvid").rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        code = LITERAL.sub('""', code_of(path.read_text()))
        for use in KV_NAME.finditer(code):
            name = use.group(1)
            if name in declared and name not in listed:
                line = code.count("\n", 0, use.start()) + 1
                found.setdefault(f"kv::{name}", f"{path.relative_to(src)}:{line}")
    return found


def test_the_guide_table_names_every_toolkit_entry_the_modules_use():
    assert unlisted_entries() == {}


def test_only_code_outside_the_table_counts(tmp_path):
    files = {
        "kv/ops.h": "namespace kv {\nvoid listed();\nvoid missing();\nvoid noted();\nstruct Kept;\n}\n",
        "korvid/p/m.cpp": '// kv::noted() in a comment uses nothing\n'
                          'void f() { kv::listed(); kv::raise("kv::noted"); }\n'
                          'void g() { kv::Kept k; kv::missing(); }\n',
        "korvid/README.md": f"# Guide\n\n{TABLE_TITLE}\n\n| `kv::listed()` | `kv::Kept` |\n\n"
                            "## Later\n\n`kv::missing` is named only here.\n",
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert unlisted_entries(tmp_path) == {"kv::missing": "korvid/p/m.cpp:3"}


TABLE_NAMESPACES = {"kv": ("kv",), "engine": ("engine", "engine/host")}


def undeclared_entries(src=SRC):
    """["ns::name"] of each kv:: or engine:: name the guide's table gives that no header of its
    folders declares (a nested name counts as its first part)."""
    table = toolkit_table((src / "korvid" / "README.md").read_text())
    found = []
    for ns, folders in TABLE_NAMESPACES.items():
        declared = declared_names(*(src / f for f in folders))
        for name in re.findall(rf"\b{ns}::(\w+)", table):
            if name not in declared and f"{ns}::{name}" not in found:
                found.append(f"{ns}::{name}")
    return found


def test_every_entry_the_guide_table_names_is_declared():
    assert undeclared_entries() == []


def test_an_entry_named_only_in_the_table_is_found(tmp_path):
    files = {
        "kv/ops.h": "namespace kv {\nvoid listed();\n// void gone();\n}\n",
        "engine/runner.h": "namespace engine {\nvoid FinalState();\n}\n",
        "engine/host/lowering.h": "namespace engine {\nvoid LowerUnifiedCircuit();\n}\n",
        "korvid/README.md": f"# Guide\n\n{TABLE_TITLE}\n\n| `kv::listed()`, `kv::gone()` | "
                            "`engine::FinalState`, `engine::LowerUnifiedCircuit`, `engine::Vanished` |\n\n"
                            "## Later\n\n`kv::elsewhere` is named outside the table.\n",
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert undeclared_entries(tmp_path) == ["kv::gone", "engine::Vanished"]
