"""Each thing the toolkit, the engine or the runtime spells once is spelt that way everywhere.

A second spelling costs the next engineer twice: the copy drifts from the toolkit's form, and the
next module copies the copy. Each row names the second spelling as a pattern over the sources' code
(comments blanked, texts kept), the one spelling to use instead, and the files where the pattern is
the one spelling itself.
"""
import re
from pathlib import Path

import pytest

from support.sources import code_of

SRC = Path(__file__).resolve().parents[1] / "src"

# a string literal joined to something by +
GLUED = r'(?:"\s*\+|\+\s*")'
# the rest of the statement, up to its end
REST = r"[^;]*?"

RULES = [
    # (what, second spelling, the one spelling, files where the pattern is that spelling)
    ("a message glued with +",
     rf"(?:\b(?:kv::)?\w*_error|\bkv::raise\w*|\blogger\.\w+)\({REST}{GLUED}",
     'a named template filled by kv::sformat: constexpr const char* kWhat = "... {} ..."', ("src/kv/",)),
    ("an appended message glued with +",
     rf'(?:\.append|\bkv::append)\(\s*(?:\w+,\s*)?(?:"|kv::(?:str|format|repr)\(){REST}{GLUED}',
     "a named template filled by kv::sformat", ()),
    ("a returned failure text glued with +",
     rf'\bpy::make_tuple\(\s*false,\s*"{REST}{GLUED}',
     "a named template filled by kv::sformat", ()),
    ("an append called by its name",
     r'\.attr\(\s*(?:s_append|"append")\s*\)|\bcall_method\([^;]*\bs_append\b',
     "kv::append(items, item)", ("src/kv/",)),
    ("a float read from the object by hand",
     r"\bPyFloat_AS_DOUBLE\b",
     "kv::exact_f64(x) (or kv::Float64View for arrays)", ("src/kv/",)),
    ("pi as a module's own constant",
     r"\bM_PI\b|\b3\.14159|\bconstexpr\s+double\s+kPi\b",
     "std::numbers::pi, numpy's pi to the bit", ()),
    ("the parameter shift written again",
     r"(?i)\b\w*shift\w*\s*=\s*std::numbers::pi\s*/\s*2\b",
     "engine::kStandardShift (engine/shift_rule.h)", ("src/engine/shift_rule.h",)),
    ("the list of gate kinds written again",
     r'"SWAP",\s*"GPI"',
     "engine::InfoOf over engine::kNamedKindCount (engine/gates.h)", ("src/engine/gates.cpp",)),
    ("base-2 text read into an index by hand",
     r"\(\s*\w+\s*<<\s*1\s*\)\s*\|[^;]*'1'",
     "engine::Base2ToIndex (engine/bitorder.h)", ("src/engine/bitorder.cpp",)),
]


def sources(root):
    for path in sorted(root.rglob("*")):
        if path.suffix in (".cpp", ".h"):
            yield path


def second_spellings(pattern, allowed, root=SRC):
    """["file:line"] of each place outside the allowed files whose code matches the pattern."""
    found = []
    compiled = re.compile(pattern)
    for path in sources(root):
        name = path.relative_to(root.parent).as_posix()
        if any(name.startswith(a) for a in allowed):
            continue
        code = code_of(path.read_text())
        for m in compiled.finditer(code):
            place = f"{name}:{code.count(chr(10), 0, m.start()) + 1}"
            if place not in found:
                found.append(place)
    return found


@pytest.mark.parametrize("what, pattern, spelling, allowed", RULES, ids=[r[0] for r in RULES])
def test_one_spelling(what, pattern, spelling, allowed):
    assert second_spellings(pattern, allowed) == [], f"{what}: write {spelling}"


# each row, on code that has its second spelling and code that has the one spelling
EXAMPLES = {
    "a message glued with +": ('value_error("Qubit " + std::to_string(q) + " is out of range");',
                               'kv::value_error(kv::sformat(kOutOfRange, q));'),
    "an appended message glued with +": ('out.append("Large memory (" + kv::format(gb, ".2f") + " GB)");',
                                         'out.append(kv::text(kv::sformat(kLargeMemory, gb)));'),
    "a returned failure text glued with +": ('return py::make_tuple(false, "Data has " + kv::str(n) + " features");',
                                             'return py::make_tuple(false, kv::text(kv::sformat(kOverBudget, n)));'),
    "an append called by its name": ("self.attr(s_queue).attr(s_append)(item);",
                                     "kv::append(self.attr(s_queue), item);"),
    "a float read from the object by hand": ("double d = PyFloat_AS_DOUBLE(o);",
                                             "std::optional<double> d = kv::exact_f64(o);"),
    "pi as a module's own constant": ("constexpr double kPi = 3.141592653589793;",
                                      "const double turn = 2 * std::numbers::pi;"),
    "the parameter shift written again": ("constexpr double kDefaultShift = std::numbers::pi / 2;",
                                          "constexpr engine::Shift kShift = engine::kStandardShift;"),
    "the list of gate kinds written again": ('const char* kinds[] = {"CZ", "SWAP", "GPI", "GPI2"};',
                                             'const char* two_qubit[] = {"CNOT", "CZ", "SWAP"};'),
    "base-2 text read into an index by hand": ("for (char b : bits) index = (index << 1) | (b == '1');",
                                               "index = engine::Base2ToIndex(bits);"),
}


@pytest.mark.parametrize("what, pattern, spelling, allowed", RULES, ids=[r[0] for r in RULES])
def test_each_row_tells_the_second_spelling_from_the_one(tmp_path, what, pattern, spelling, allowed):
    second, one = EXAMPLES[what]
    tree = tmp_path / "src"
    (tree / "korvid" / "p").mkdir(parents=True)
    (tree / "korvid" / "p" / "second.cpp").write_text(f"void f() {{\n  {second}\n}}\n")
    (tree / "korvid" / "p" / "one.cpp").write_text(f"void f() {{\n  // {second}\n  {one}\n}}\n")
    assert second_spellings(pattern, allowed, tree) == ["src/korvid/p/second.cpp:2"]
