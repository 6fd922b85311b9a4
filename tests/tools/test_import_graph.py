"""The companion's modules import one another without a circle.

Read from the source (every import, at module level or inside a function,
but not those under ``if TYPE_CHECKING:``), so a circle that only closes when
a function runs is caught too.
"""

import ast
from pathlib import Path

import marlume_tools

PACKAGE = Path(marlume_tools.__file__).parent


def modules():
    found = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(("marlume_tools",) + parts)
        found[name[: -len(".__init__")] if name.endswith(".__init__") else name] = path
    return found


def imported(path, known):
    """The package's modules that the file at `path` imports."""
    names = set()

    def visit(node):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                for other in child.orelse:
                    visit(other)
                continue
            if isinstance(child, ast.Import):
                names.update(alias.name for alias in child.names)
            elif isinstance(child, ast.ImportFrom) and (child.module or "").startswith("marlume_tools"):
                for alias in child.names:
                    whole = f"{child.module}.{alias.name}"
                    # `from marlume_tools import maps` is the module; `from marlume_tools.io import X` the module io.
                    names.add(whole if whole in known or alias.name.startswith("_") else child.module)
            visit(child)

    visit(ast.parse(path.read_text()))
    # Every module's import runs the package's __init__ first: that edge says nothing.
    return {name for name in names if name in known and name != "marlume_tools"}


def circles(graph):
    """The strongly connected sets of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def connect(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                connect(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph[node]:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    return found


def test_no_module_imports_one_that_imports_it_back():
    known = modules()
    graph = {name: imported(path, known) for name, path in known.items()}
    assert circles(graph) == []
    # The finder itself sees a circle where there is one.
    assert circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c"]]


def test_the_shared_map_checks_and_the_aliases_are_leaves():
    known = modules()
    for leaf in ("marlume_tools.map_checks", "marlume_tools.aliases", "marlume_tools.checks"):
        assert imported(known[leaf], known) <= {"marlume_tools.aliases"}, leaf


def test_no_module_re_exports_another_modules_names():
    """A name is imported from the module that defines it: no `from m import X as X` aliases to keep in step."""
    aliases = []
    for name, path in modules().items():
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("marlume_tools"):
                aliases += [f"{name}: {alias.name}" for alias in node.names if alias.asname == alias.name]
    assert aliases == []
