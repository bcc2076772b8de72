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

# text joined by +: a string literal (or one made a string first), a value's text, a named text
GLUED = (r'(?:"\s*\+|\+\s*"|\b(?:std::string|std::string_view|py::str|kv::text)\(\s*"(?:[^"\\\n]|\\.)*"\s*\)\s*\+'
         r"|\+\s*(?:std::to_string|kv::str|kv::repr|kv::format|kv::fixed)\(|\bk[A-Z]\w*\s*\+\s*[\w:]*\()")
# the rest of the statement, up to its end
REST = r"[^;]*?"
# what raises or logs a message: the toolkit's, the host's, the standard library's
RAISED = (r"(?:\b\w*_error|\bstd::(?:invalid_argument|out_of_range|domain_error|length_error)|\bkv::raise\w*"
          r"|\bkv::not_implemented|\bPyErr_(?:SetString|Format)|\blogger\.\w+)")
# the gate kinds by name: the standard ones, and IonQ's natives
STANDARD_KIND = r"(?:H|X|Y|Z|S|T|RX|RY|RZ|CNOT|CZ|SWAP|CCX|CSWAP)"
NATIVE_KIND = r"(?:GPI2?|MS)"
KIND = rf"(?:{STANDARD_KIND}|{NATIVE_KIND})"
# pi/2 in any of its spellings
HALF_PI = (r"(?:(?:std::numbers::)?pi\s*/\s*2(?:\.0*)?\b|0\.5\s*\*\s*(?:std::numbers::)?pi\b"
           r"|(?:std::numbers::)?pi\s*\*\s*0\.5\b|\bM_PI_2\b)")

RULES = [
    # (what, second spelling, the one spelling, files where the pattern is that spelling)
    ("a message glued with +",
     rf"{RAISED}\({REST}{GLUED}",
     'a named template filled by kv::sformat: constexpr const char* kWhat = "... {} ..." '
     "(engine::Message in src/engine, which has no host)", ("src/kv/errors.",)),
    ("an appended message glued with +",
     rf"(?:\.append|\bkv::append)\({REST}{GLUED}",
     "a named template filled by kv::sformat", ()),
    ("a returned failure text glued with +",
     rf"\bpy::make_tuple\(\s*false,{REST}{GLUED}",
     "a named template filled by kv::sformat", ()),
    ("an append called by its name",
     r'\.attr\(\s*(?:s_append|"append")\s*\)|\bcall_method\w*\([^;]*?(?:\bs_append\b|"append")'
     r'|\b(?:py::getattr|kv::maybe_attr|PyObject_GetAttrString)\([^;]*?,\s*(?:s_append|"append")\s*[,)]',
     "kv::append(items, item)", ("src/kv/",)),
    ("a number or text read from the object by hand",
     r"\bPyFloat_AS_DOUBLE\b|\bPyFloat_AsDouble\b|\bPyLong_AsLongLong(?:AndOverflow)?\b|\bPyUnicode_DATA\b"
     r"|\bPyLong_CheckExact\b(?:[^;]*;)??[^;]*?\bkv::as_i64\b",  # an exact int checked, then read as any int
     "kv::exact_i64(x), kv::exact_f64(x), kv::ascii_view(x) on a fast path (or kv::Float64View for "
     "arrays); kv::as_i64(x), kv::as_f64(x) on the host's road", ("src/kv/",)),
    ("pi as a module's own constant",
     r"\bM_(?:PI|1_PI|2_PI)\w*|\b(?:3\.14159|6\.28318|1\.57079|0\.78539)"
     r"|\bacos\(\s*-\s*1(?:\.0*)?\s*\)|\batan\(\s*1(?:\.0*)?\s*\)\s*\*\s*4"
     # a value of its own named for pi or a multiple of it
     r"|\b(?:double|float|auto|py::object|py::float_|kv::Kept)\s+(?:k\w*?Pi(?![a-z])\w*|(?:\w+_)?pi(?:_\w+)?)\s*[=;{,]"
     r'|\b(?:attr|getattr)\([^;()]*"pi"\s*\)',  # numpy's or math's pi read from the host
     "std::numbers::pi, numpy's pi to the bit, written where it is used", ()),
    ("the parameter shift written again",
     rf"\b\w+\s*(?:=|\{{)\s*{HALF_PI}\s*[;}},]",
     "engine::kStandardShift (engine/shift_rule.h); pi / 2 written where it is used", ("src/engine/shift_rule.h",)),
    ("the list of gate kinds written again",
     rf'"{NATIVE_KIND}",\s*"{STANDARD_KIND}"|"{STANDARD_KIND}",\s*"{NATIVE_KIND}"|(?:"{KIND}",\s*){{12,}}"{KIND}"'
     rf"|\benum\s+(?:class\s+)?\w+[^{{;]*\{{(?:[^}}]*?\bk?{KIND}\b){{6}}",
     "engine::InfoOf over engine::kNamedKindCount, engine::GateKind (engine/gates.h)",
     ("src/engine/gates.h", "src/engine/gates.cpp")),
    ("base-2 text read into an index by hand",
     r"\(\s*\w+\s*<<\s*1\s*\)\s*\|[^;]*'1'|(?:<<\s*1|\*\s*2)\s*[|+]\s*[^;]*-\s*'0'"
     r"|'1'[^;{}]*\|=[^;]*<<|\|=[^;]*<<[^;]*'1'"
     r"|\b(?:std::)?(?:sto(?:i|l|ll|ul|ull)|strto(?:l|ll|ul|ull))\([^;]*,\s*2\s*\)",
     "engine::Base2ToIndex (engine/bitorder.h)", ("src/engine/bitorder.cpp",)),
    ("the toolkit named through an alias",
     r"\bnamespace\s+\w+\s*=\s*(?:::)?kv\s*;|\busing\s+namespace\s+(?:::)?kv\s*;",
     "kv::name, as the guide's table of the toolkit's entries names it", ()),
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


# each row, on code written in each of its second spellings and code that has the one spelling
EXAMPLES = {
    "a message glued with +": (
        ('value_error("Qubit " + std::to_string(q) + " is out of range");',
         'throw std::invalid_argument("qubit " + std::to_string(q) + " has no new index");',
         "throw std::invalid_argument(std::string(\"unknown Pauli '\") + p);",
         'throw std::logic_error(std::string("no parameter named ") + name);',
         'kv::not_implemented(kv::text("no rule for " + kind));',
         'PyErr_SetString(PyExc_TypeError, ("unsupported " + name).c_str());',
         "kv::runtime_error(prefix + std::to_string(n));",
         "type_error(kBadKey + class_name(h));"),
        'kv::value_error(kv::sformat(kOutOfRange, q)); throw std::invalid_argument(engine::Message(kNoIndex, q));'),
    "an appended message glued with +": (
        ('out.append("Large memory (" + kv::format(gb, ".2f") + " GB)");',
         'out.append(kv::text("Cancel adjacent " + text + " gates"));',
         'kv::append(notes, kv::text(std::string("Large memory: ") + size));'),
        'out.append(kv::text(kv::sformat(kLargeMemory, gb)));'),
    "a returned failure text glued with +": (
        ('return py::make_tuple(false, "Data has " + kv::str(n) + " features");',
         'return py::make_tuple(false, kv::text("Data has " + kv::str(n) + " features"));',
         'return py::make_tuple(false, kv::text(std::string("Data has ") + count));'),
        'return py::make_tuple(false, kv::text(kv::sformat(kOverBudget, n)));'),
    "an append called by its name": (
        ("self.attr(s_queue).attr(s_append)(item);",
         'py::getattr(items, "append")(item);',
         "py::getattr(items, s_append)(item);",
         'kv::call_method(items, "append", item);'),
        "kv::append(self.attr(s_queue), item);"),
    "a number or text read from the object by hand": (
        ("double d = PyFloat_AS_DOUBLE(o);",
         "double d = PyFloat_AsDouble(o);",
         "long long v = PyLong_AsLongLongAndOverflow(o, &overflow);",
         "long long v = PyLong_AsLongLong(o);",
         "auto* chars = static_cast<const char*>(PyUnicode_DATA(o));",
         "if (!PyLong_CheckExact(width.ptr())) return 0;\n  long long w = kv::as_i64(width);",
         "long long n = PyLong_CheckExact(o.ptr()) ? kv::as_i64(o) : -1;"),
        "std::optional<double> d = kv::exact_f64(o); std::optional<long long> w = kv::exact_i64(width);"),
    "pi as a module's own constant": (
        ("constexpr double kPi = 3.141592653589793;",
         "double pi = 0;",
         "pi = kv::as_f64(kv::numpy().attr(\"pi\"));",
         "return angles * kv::numpy().attr(\"pi\");",
         "const double quarter = M_PI_4;",
         "constexpr double kTwoPi = 6.283185307179586;",
         "constexpr double kTwoPi = 2 * std::numbers::pi;",
         "const double half_turn = std::acos(-1.0);",
         "kv::Kept two_pi;"),
        "const double turn = 2 * std::numbers::pi;"),
    "the parameter shift written again": (
        ("constexpr double kDefaultShift = std::numbers::pi / 2;",
         "inline constexpr double kHalfPi = std::numbers::pi / 2;",
         "const double shift = 0.5 * std::numbers::pi;",
         "double shift{std::numbers::pi / 2};",
         "const double delta = M_PI_2;"),
        "constexpr engine::Shift kShift = engine::kStandardShift; rotate(q, std::numbers::pi / 2);"),
    "the list of gate kinds written again": (
        ('const char* kinds[] = {"CZ", "SWAP", "GPI", "GPI2"};',
         'const char* kinds[] = {"GPI", "GPI2", "MS", "CZ"};',
         'const char* kinds[] = {"CNOT", "CZ", "CCX", "CSWAP", "SWAP", "H", "X", "Y", "Z", "S", "T", "RX", "RY"};',
         "enum class Rule : unsigned char { None, H, X, Y, Z, S, T, CZ, SWAP, CCX };"),
        'const char* two_qubit[] = {"CNOT", "CZ", "SWAP"}; const char* natives[] = {"GPI", "GPI2", "MS"};'),
    "base-2 text read into an index by hand": (
        ("for (char b : bits) index = (index << 1) | (b == '1');",
         "for (char b : bits) index = index << 1 | static_cast<unsigned>(b - '0');",
         "for (char b : bits) index = index * 2 + (b - '0');",
         "unsigned long long index = std::stoull(bits, nullptr, 2);",
         "for (size_t i = 0; i < n; ++i) if (bits[i] == '1') index |= 1ULL << (n - 1 - i);"),
        "index = engine::Base2ToIndex(bits);"),
    "the toolkit named through an alias": (
        ("namespace toolkit = kv;",
         "using namespace kv;"),
        "namespace backends = korvid::backends;"),
}


@pytest.mark.parametrize("what, pattern, spelling, allowed", RULES, ids=[r[0] for r in RULES])
def test_each_row_tells_the_second_spellings_from_the_one(tmp_path, what, pattern, spelling, allowed):
    seconds, one = EXAMPLES[what]
    folder = tmp_path / "src" / "korvid" / "p"
    folder.mkdir(parents=True)
    for i, second in enumerate(seconds):
        (folder / f"second_{i}.cpp").write_text(f"void f() {{\n  {second}\n}}\n")
    commented = "".join(f"  // {line}\n" for second in seconds for line in second.splitlines())
    (folder / "one.cpp").write_text(f"void f() {{\n{commented}  {one}\n}}\n")
    found = second_spellings(pattern, allowed, tmp_path / "src")
    assert found == [f"src/korvid/p/second_{i}.cpp:2" for i in range(len(seconds))]
