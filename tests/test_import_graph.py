"""Imports between Korvid modules go one way: no circle of modules, and no two packages that import
each other, but for the one pair src/korvid/README.md allows.

The imports are read from the sources, so a lazy import (made only when a call needs it) counts as
much as one made at load. A module's imports are the Korvid module and package names written as
text in its C++ files and in the src/korvid headers they include, transitively: the names given to
kv::import, kv::import_from, kv::optional_import and kv::LazyModule, directly or through a constant
or a table. A name that only compares or labels (a class's __module__, the module a base class is
looked for in) imports nothing. A package name imports what the package's __init__.py imports or
exports lazily: only the module behind the one name taken from it, where that name is written next
to it.
"""
import re
from pathlib import Path

from support.sources import code_of

SRC = Path(__file__).resolve().parents[1] / "src"

# The one pair of packages that meet both ways, fixed by where the modules sit: core's database and
# tunnelling use the backends, whose simulators use core's circuit model. Every import between the
# two is one of these.
CORE_USERS_OF_BACKENDS = {"korvid.core.morbeline", "korvid.core.sorrimax"}
CORE_MODULES_BACKENDS_USE = {"korvid.core.ambrelith", "korvid.core.circuit_converters"}


def within_the_meeting(importer, imported):
    if importer in CORE_USERS_OF_BACKENDS:
        return package_of(imported) == "korvid.backends"
    return package_of(importer) == "korvid.backends" and imported in CORE_MODULES_BACKENDS_USE


# ---------------------------------------------------------------- reading the sources

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')
# what follows a package's name when one name is taken from it
TAKEN = re.compile(r'\s*(?:,\s*|\)\s*\.\s*attr\s*\(\s*)"(\w+)"')
# a statement that holds a module's name without importing it
NAMES_ONLY = re.compile(r'\bderives_from\s*\(|"__module__"')
PY_IMPORT = re.compile(r'^\s*(?:from\s+(korvid(?:\.\w+)+)\s+import|import\s+(korvid(?:\.\w+)+))', re.M)
PY_NAME = re.compile(r'"(korvid(?:\.\w+)+)"')
LAZY_EXPORT = re.compile(r'"(\w+)"\s*:\s*"(korvid(?:\.\w+)+)"')


def package_of(name):
    return name.rsplit(".", 1)[0]


def read_tree(src):
    """({module: [its .cpp files]}, {package: {taken name or None: {modules}}}) of the tree under src,
    modules found as the build finds them."""
    root = src / "korvid"
    modules = {}
    for cpp in sorted(root.rglob("*.cpp")):
        folder = cpp.parent.relative_to(root).parts
        if "common" in folder:
            continue
        parts = folder + (cpp.stem,) if (cpp.parent / "__init__.py").exists() else folder
        modules.setdefault(".".join(("korvid",) + parts), []).append(cpp)
    packages = {}
    for init in sorted(root.rglob("__init__.py")):
        name = ".".join(init.parent.relative_to(src).parts)
        text = init.read_text()
        exports = {}
        for taken, module in LAZY_EXPORT.findall(text):
            exports.setdefault(taken, set()).add(module)
        everything = {m for m in PY_NAME.findall(text)}
        everything |= {a or b for a, b in PY_IMPORT.findall(text)}
        exports[None] = everything - {name}
        packages[name] = exports
    return modules, packages


def files_of(sources, src):
    """The module's sources and every src/korvid header they include, transitively."""
    korvid = (src / "korvid").resolve()
    seen, todo = [], [f.resolve() for f in sources]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.append(path)
        for include in INCLUDE.findall(path.read_text()):
            for candidate in (src / include, path.parent / include):
                if candidate.is_file() and candidate.resolve().is_relative_to(korvid):
                    todo.append(candidate.resolve())
                    break
    return seen


def import_graph(src=SRC):
    """{module: {imported module: where the first import of it is written ("file:line")}}."""
    modules, packages = read_tree(src)
    graph = {}
    for module, sources in modules.items():
        found = graph.setdefault(module, {})
        for path in files_of(sources, src):
            code = code_of(path.read_text())
            where = f"{path.relative_to(src.resolve())}"
            for literal in LITERAL.finditer(code):
                name = literal.group(1)
                start = max(code.rfind(c, 0, literal.start()) for c in ";{}")
                if name not in modules and name not in packages or NAMES_ONLY.search(code, start + 1, literal.start()):
                    continue
                if name in packages:
                    taken = TAKEN.match(code, literal.end())
                    exports = packages[name]
                    targets = exports.get(taken.group(1) if taken else None) or exports[None]
                else:
                    targets = {name}
                line = code.count("\n", 0, literal.start()) + 1
                for target in sorted(targets - {module}):
                    found.setdefault(target, f"{where}:{line}")
    return graph


# ---------------------------------------------------------------- what the graph must not hold

def circles(graph):
    """One circle, as a text, for each group of modules that reach each other."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):  # Tarjan's strongly connected components, iteratively
        work = [(node, iter(graph.get(node, ())))]
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        while work:
            at, edges = work[-1]
            step = next(edges, None)
            if step is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[at])
                if low[at] == index[at]:
                    group = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.add(member)
                        if member == at:
                            break
                    if len(group) > 1:
                        groups.append(group)
            elif step not in index:
                index[step] = low[step] = len(index)
                stack.append(step)
                on_stack.add(step)
                work.append((step, iter(graph.get(step, ()))))
            elif step in on_stack:
                low[at] = min(low[at], index[step])

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [describe(shortest_circle(graph, min(group), group), graph) for group in groups]


def shortest_circle(graph, start, group):
    paths, seen = [[start]], {start}
    while paths:
        path = paths.pop(0)
        for step in sorted(graph.get(path[-1], ())):
            if step == start:
                return path + [start]
            if step in group and step not in seen:
                seen.add(step)
                paths.append(path + [step])
    raise AssertionError(f"no circle through {start}")


def describe(path, graph):
    return path[0] + "".join(f" -> {b} ({graph[a][b]})" for a, b in zip(path, path[1:]))


def two_way_packages(graph):
    """For each pair of packages that import each other, the imports between them outside the
    allowed meeting; a pair is reported while any such import is left."""
    between = {}
    for importer, imported in graph.items():
        for target, where in imported.items():
            pair = package_of(importer), package_of(target)
            if pair[0] != pair[1]:
                between.setdefault(pair, []).append((importer, target, where))
    found = []
    for (a, b), imports in sorted(between.items()):
        if a < b and (b, a) in between:
            both = imports + between[b, a]
            outside = [i for i in both if not within_the_meeting(i[0], i[1])]
            if outside:
                found.append(f"{a} <-> {b}: " + "; ".join(f"{i} -> {t} ({w})" for i, t, w in outside))
    return found


# ---------------------------------------------------------------- the tree

GRAPH = import_graph()


def test_no_module_imports_what_imports_it_back():
    assert circles(GRAPH) == []


def test_no_two_packages_import_each_other():
    assert two_way_packages(GRAPH) == []


def test_the_reader_sees_imports_written_every_way():
    expected = {
        "korvid.kernels.aldrevane": "korvid.kernels.carnivel",  # kv::import
        "korvid.kernels.carnivel": "korvid.embeddings.bellwyn",  # import_from of a package's lazy name
        "korvid.ml.talvenor": "korvid.ml.harrowix",  # a table handed to a guarded import
        "korvid.ml.pellucan": "korvid.core.ambrelith",  # kv::LazyModule
        "korvid.verification.formal": "korvid.verification.equivalence",  # through a constant
        "korvid.algorithms.qaoa": "korvid.backends.brisgane",  # in a family header
    }
    assert {m: t for m, t in expected.items() if t not in GRAPH[m]} == {}
    # names only compared or shown
    assert "korvid.runtime.mirrowen" not in GRAPH["korvid.runtime._client_base"]


# ---------------------------------------------------------------- the reader on small trees

def tree(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    return tmp_path


def test_a_circle_through_a_header_and_a_lazy_import_is_reported_with_its_places(tmp_path):
    src = tree(tmp_path, {
        "korvid/__init__.py": "",
        "korvid/p/__init__.py": "",
        "korvid/q/__init__.py": "from korvid._host import lazy_exports\n"
                                "__getattr__, __dir__ = lazy_exports(__name__, {'C': 'korvid.q.c'})\n"
                                .replace("'", '"'),
        "korvid/p/a.cpp": '#include "korvid/p/common/b.h"\nKV_MODULE(mod) {}\n',
        "korvid/p/common/b.h": '// kv::import("korvid.p.c") in a comment imports nothing\n'
                               'inline void f() { kv::import("korvid.p.b"); }\n',
        "korvid/p/b.cpp": 'constexpr const char* kBack = "korvid.p.a";\n'
                          'void g() { kv::import(kBack); }\n',
        "korvid/p/c.cpp": 'void h() { kv::import_from("korvid.q", "C"); }\n',
        "korvid/q/c.cpp": 'void h() { x.attr("__module__") = "korvid.p.c"; }\n',
    })
    graph = import_graph(src)
    assert graph["korvid.p.c"] == {"korvid.q.c": "korvid/p/c.cpp:1"}
    assert graph["korvid.q.c"] == {}
    assert circles(graph) == [
        "korvid.p.a -> korvid.p.b (korvid/p/common/b.h:2) -> korvid.p.a (korvid/p/b.cpp:1)"]


def test_two_packages_meeting_both_ways_without_a_circle_are_reported(tmp_path):
    src = tree(tmp_path, {
        "korvid/__init__.py": "",
        "korvid/p/__init__.py": "",
        "korvid/q/__init__.py": "",
        "korvid/p/a.cpp": 'void f() { kv::import("korvid.q.b"); }\n',
        "korvid/q/b.cpp": "",
        "korvid/q/c.cpp": 'kv::LazyModule later{"korvid.p.d"};\n',
        "korvid/p/d.cpp": "",
    })
    graph = import_graph(src)
    assert circles(graph) == []
    assert two_way_packages(graph) == [
        "korvid.p <-> korvid.q: korvid.p.a -> korvid.q.b (korvid/p/a.cpp:1); "
        "korvid.q.c -> korvid.p.d (korvid/q/c.cpp:1)"]


def test_the_core_and_backends_meeting_admits_only_its_own_modules():
    graph = {"korvid.core.morbeline": {"korvid.backends.brisgane": "m"},
             "korvid.backends.brisgane": {"korvid.core.ambrelith": "b"}}
    assert two_way_packages(graph) == []
    graph["korvid.backends.brisgane"]["korvid.core.fastrel"] = "f"
    assert two_way_packages(graph) == [
        "korvid.backends <-> korvid.core: korvid.backends.brisgane -> korvid.core.fastrel (f)"]
