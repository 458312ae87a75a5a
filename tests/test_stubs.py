"""The type stub shipped beside the compiled module, as type checkers read it."""

from __future__ import annotations

import ast
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import MODULE, require_module



def require(module: str) -> None:
    # CI installs every checker (the test extras); there a missing one is a
    # broken set-up, not a reason to pass quietly.
    require_module(module, f"{module} is not installed (it comes with the test extras)")


def run_tool(args: list[str], cwd: Path, env: dict[str, str | None] | None = None) -> subprocess.CompletedProcess:
    # The environment (PYTHONPATH included) is the test process's own, so the
    # tools see the same copy of the package as the tests.
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        # A None in `env` removes the variable.
        env={key: value for key, value in {**os.environ, **(env or {})}.items() if value is not None},
        capture_output=True,
        text=True,
        timeout=600,
    )


def run_mypy(tmp_path: Path, path: Path, *flags: str) -> subprocess.CompletedProcess:
    require("mypy")
    config = tmp_path / "none.ini"
    config.write_text("[mypy]\n")
    return run_tool(
        ["mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"), *flags, str(path)],
        tmp_path,
    )


def run_pyright(tmp_path: Path, *args: str) -> subprocess.CompletedProcess:
    require("pyright")
    # Pyright asks the interpreter on PATH for its import path; this one must
    # answer. The version check against the index is noise in a test. Pyright
    # runs on node and never loads the extension, so a sanitizer runtime
    # preloaded for the suite stays out of it (it would report node's leaks).
    env: dict[str, str | None] = {
        "PATH": os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]),
        "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1",
        "LD_PRELOAD": None,
    }
    return run_tool(["pyright", "--pythonpath", sys.executable, *args], tmp_path, env)


def errors(checker: str, proc: subprocess.CompletedProcess) -> set[int]:
    """The lines of snippet.py that the checker reported an error on."""
    pattern = {"mypy": r"^snippet\.py:(\d+): error:", "pyright": r"snippet\.py:(\d+):\d+ - error:"}[checker]
    return {int(line) for line in re.findall(pattern, proc.stdout, re.MULTILINE)}


def check(checker: str, tmp_path: Path, source: str, *mypy_flags: str) -> subprocess.CompletedProcess:
    path = tmp_path / "snippet.py"
    path.write_text(source)
    if checker == "mypy":
        return run_mypy(tmp_path, path, "--strict", *mypy_flags)
    return run_pyright(tmp_path, str(path))


def test_stub_and_marker_ship_beside_the_module(graph):
    directory = Path(graph.__file__).parent
    assert (directory / "graph.pyi").is_file()
    assert (directory / "py.typed").is_file()


def test_stubtest_is_clean(tmp_path):
    require("mypy")
    proc = run_tool(["mypy.stubtest", "--mypy-config-file", str(tmp_path / "none.ini"), MODULE], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout


# Calls that run correctly. The passes use their arguments only through a few
# operations, so read-only mappings, tuples, frozensets, iterators and the
# caller's own model classes are as good as the package's dicts and lists.
GOOD = """\
# pyright: strict
from __future__ import annotations

from collections import OrderedDict, deque
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType, SimpleNamespace

from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

order = ["MAIN", "A", "B", "C"]
nodes = {name: FlowNode(name) for name in order}
edges = [FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, range_members=["A", "B"])]
graph.build_fall_through_edges(nodes, edges, order, {"MAIN"})
graph.build_fall_through_edges(terminating_paragraphs=set[str](), ordered_procedures=order, edges=edges, nodes=nodes)
graph.compute_convergence_nodes(edges, [BranchNode("A")])
unreachable: list[str] = graph.find_unreachable_nodes(nodes, edges, order, entry_points=["MAIN"])
reveal_type(graph.find_unreachable_nodes(nodes, edges, order, ["MAIN"]))

view: Mapping[str, FlowNode] = MappingProxyType(nodes)
graph.build_fall_through_edges(view, edges, tuple(order), frozenset({"MAIN"}))
graph.compute_convergence_nodes(tuple(edges), (BranchNode("A"),))
graph.compute_convergence_nodes((e for e in edges), iter([BranchNode("A")]))
graph.find_unreachable_nodes(view, tuple(edges), tuple(order), ("MAIN",))
graph.find_unreachable_nodes(frozenset(order), (e for e in edges), iter(order), {"MAIN"})
graph.find_unreachable_nodes(nodes.keys(), edges, order, deque(["MAIN"]))
graph.build_fall_through_edges(nodes, edges, {0: "A", 1: "B"}, ["A"])

# Node maps however the caller builds them: from a generator, ordered, empty.
built = dict((name, FlowNode(name)) for name in order)
ordered = OrderedDict((name, FlowNode(name)) for name in order)
graph.build_fall_through_edges(built, edges, order, {"MAIN"})
graph.build_fall_through_edges(dict((name, FlowNode(name)) for name in order), edges, order, {"MAIN"})
graph.build_fall_through_edges(ordered, edges, order, {"MAIN"})
graph.build_fall_through_edges(OrderedDict((name, FlowNode(name)) for name in order), edges, order, {"MAIN"})
graph.build_fall_through_edges({}, edges, order, {"MAIN"})
graph.find_unreachable_nodes(built, edges, order, ["MAIN"])
graph.find_unreachable_nodes(dict((name, FlowNode(name)) for name in order), edges, order, ["MAIN"])
graph.find_unreachable_nodes(OrderedDict((name, FlowNode(name)) for name in order), edges, order, ["MAIN"])
graph.find_unreachable_nodes({}, edges, order, ["MAIN"])


@dataclass(frozen=True, slots=True)
class Paragraph:
    name: str
    location: int | None = None


@dataclass(frozen=True, slots=True)
class Transfer:
    source: str
    target: str
    edge_type: str
    location: int | None = None
    range_members: tuple[str, ...] = ()


@dataclass(slots=True)
class Decision:
    parent_proc: str
    convergence_node: str | None = None


class Branch:
    __slots__ = ("parent_proc", "convergence_node")

    def __init__(self, parent_proc: str) -> None:
        self.parent_proc = parent_proc
        self.convergence_node: object = None


my_nodes = {name: Paragraph(name) for name in order}
my_edges: list[Transfer] = [Transfer("MAIN", "A", "perform", range_members=("A",))]
graph.build_fall_through_edges(my_nodes, my_edges, order, {"MAIN"})
graph.compute_convergence_nodes(my_edges, [Decision("A"), Decision("B")])
graph.compute_convergence_nodes(my_edges, [Branch("A")])
graph.find_unreachable_nodes(my_nodes, my_edges, order, ["MAIN"])

with_none: list[str | None] = ["A", None]
none_nodes: dict[str | None, FlowNode] = {"A": FlowNode("A"), None: FlowNode("?")}
graph.build_fall_through_edges(none_nodes, edges, with_none, {None})
also_none: list[str | None] = graph.find_unreachable_nodes(nodes, edges, with_none, ["A"])

ns_nodes = {"A": SimpleNamespace(location=None)}
ns_edges = [SimpleNamespace(source="A", target="B", edge_type="go_to", range_members=())]
graph.build_fall_through_edges(ns_nodes, ns_edges, ["A", "B"], frozenset[str]())
graph.compute_convergence_nodes(ns_edges, [SimpleNamespace(parent_proc="A", convergence_node=None)])
graph.find_unreachable_nodes(ns_nodes, ns_edges, ["A", "B"], ["A"])

queue: deque[str] = graph.deque(unreachable)
kind: FlowEdgeType = graph.FlowEdgeType.FALL_THROUGH
internal = kind in graph.INTERNAL_EDGE_TYPES
branch: graph.BranchNode = BranchNode("A")
node: graph.FlowNode = nodes["A"]
"""

# Each line marked `# E` is a mistake that the checker must report, and no
# other line may be reported. Pyright does not compare a protocol's setter
# with the attribute that implements it, so `# E mypy` lines are required of
# mypy only (and allowed of pyright).
BAD = """\
from dataclasses import dataclass

from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdge, FlowNode


@dataclass(frozen=True)
class FrozenDecision:
    parent_proc: str
    convergence_node: str | None = None


@dataclass
class NeverNone:
    parent_proc: str
    convergence_node: str = ""


@dataclass
class NoRange:
    source: str
    target: str
    edge_type: str
    range_members: None = None


nodes: dict[str, FlowNode] = {}
edges: list[FlowEdge] = []
order = ["A", "B"]
graph.build_fall_through_edges(nodes, edges, order)  # E
graph.build_fall_through_edges(nodes, edges, order, set(), None)  # E
graph.build_fall_through_edges(order, edges, order, set())  # E
graph.build_fall_through_edges(nodes, frozenset(edges), order, set())  # E
graph.build_fall_through_edges(nodes, edges, {"A", "B"}, set())  # E
graph.build_fall_through_edges(nodes, edges, [1, 2], set())  # E
graph.compute_convergence_nodes(edges, branch_nodes=[FlowNode("A")])  # E
graph.compute_convergence_nodes(edges, [FrozenDecision("A")])  # E
graph.compute_convergence_nodes(edges, [NeverNone("A")])  # E mypy
graph.compute_convergence_nodes([FlowNode("A")], [])  # E
graph.compute_convergence_nodes(edges, [], node=1)  # E
len(graph.compute_convergence_nodes(edges, []))  # E
count: int = graph.find_unreachable_nodes(nodes, edges, order, [])  # E
graph.find_unreachable_nodes(nodes, edges, order, ["A"]).append(1)  # E
graph.find_unreachable_nodes(5, edges, order, [])  # E
graph.find_unreachable_nodes(nodes, [NoRange("A", "B", "go_to")], order, [])  # E
graph.find_unreachable_nodes(nodes, edges, [b"A"], [])  # E
graph.find_unreachable_nodes(nodes, edges, order, 5)  # E
graph.find_unreachable_nodes(nodes, edges, order, [["A"]])  # E
graph.find_unreachable_nodes(nodes, edges, order, [])
"""

# The passes look FlowEdge, FlowEdgeType and INTERNAL_EDGE_TYPES up in the
# module at every use; a caller rebinds them to its own model, which the
# checkers accept for any class or collection that does what a pass asks.
REBIND = """\
# pyright: strict
from __future__ import annotations

import enum
from dataclasses import dataclass
from types import SimpleNamespace

from wendlestock.analysis.program_flow import graph, models
from wendlestock.analysis.program_flow.edges import INTERNAL_EDGE_TYPES


class Kind(enum.Enum):
    FALL_THROUGH = "fall_through"
    GO_TO = "go_to"
    CALL = "call"


@dataclass(frozen=True, slots=True)
class Transfer:
    source: str
    target: str
    edge_type: Kind
    location: int | None = None
    range_members: tuple[str, ...] = ()


class Logged(models.FlowEdge):
    pass


def make_edge(*, source: str, target: str, edge_type: object, location: object) -> Transfer:
    return Transfer(source, target, Kind.FALL_THROUGH)


graph.FlowEdge = Transfer
graph.FlowEdge = Logged
graph.FlowEdge = make_edge
graph.FlowEdge = models.FlowEdge
graph.FlowEdgeType = Kind
graph.FlowEdgeType = SimpleNamespace(FALL_THROUGH="fall_through")
graph.FlowEdgeType = models.FlowEdgeType
graph.INTERNAL_EDGE_TYPES = frozenset({Kind.FALL_THROUGH, Kind.GO_TO})
graph.INTERNAL_EDGE_TYPES = {"fall_through", "go_to"}
graph.INTERNAL_EDGE_TYPES = INTERNAL_EDGE_TYPES | {models.FlowEdgeType.CALL}
graph.INTERNAL_EDGE_TYPES = INTERNAL_EDGE_TYPES
"""

# Rebinding to something the pass cannot use: mypy reports each `# E` line.
# (Pyright checks no assignment to another module's variable against the
# type declared for it.)
REBIND_BAD = """\
from dataclasses import dataclass

from wendlestock.analysis.program_flow import graph


@dataclass
class NoLocation:
    source: str
    target: str
    edge_type: str


class NoFallThrough:
    GO_TO = "go_to"


graph.FlowEdge = NoLocation  # E
graph.FlowEdge = "FlowEdge"  # E
graph.FlowEdgeType = NoFallThrough  # E
graph.INTERNAL_EDGE_TYPES = 5  # E
graph.INTERNAL_EDGE_TYPES = frozenset({"go_to"})
"""

# A str where a collection of names belongs is a collection of its
# characters: reported by pyright in strict mode, and by mypy with the
# `deprecated` error code enabled, on the lines marked `# E`.
STR_AS_NAMES = """\
# pyright: strict
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdge, FlowNode

nodes = {name: FlowNode(name) for name in ["MAIN", "A"]}
edges: list[FlowEdge] = []
order = ["MAIN", "A"]
main = "MAIN"
graph.build_fall_through_edges(nodes, edges, order, "MAIN-A")  # E
graph.build_fall_through_edges(nodes, edges, order, terminating_paragraphs=main)  # E
graph.find_unreachable_nodes(nodes, edges, order, "MAIN")  # E
graph.find_unreachable_nodes(nodes, edges, order, entry_points=main)  # E
graph.build_fall_through_edges(nodes, edges, order, {"MAIN-A"})
graph.build_fall_through_edges(nodes, edges, "MAIN", ("MAIN",))
graph.find_unreachable_nodes(nodes, edges, order, [main])
graph.find_unreachable_nodes(nodes, edges, "MAIN", ("MAIN",))
"""

CHECKERS = ["mypy", "pyright"]


def marked_lines(source: str, marker: str = "# E") -> set[int]:
    return {n for n, line in enumerate(source.splitlines(), 1) if line.endswith(marker)}


@pytest.mark.parametrize("checker", CHECKERS)
def test_correct_calls_type_check(checker, tmp_path):
    proc = check(checker, tmp_path, GOOD)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The return type is the element type of `ordered_procedures`.
    revealed = {
        "mypy": 'Revealed type is "list[str]"',
        "pyright": 'is "list[str]"',
    }[checker]
    # Older releases of mypy spell out the builtins module.
    assert revealed in proc.stdout.replace("builtins.", ""), proc.stdout


@pytest.mark.parametrize("checker", CHECKERS)
def test_incorrect_calls_are_reported(checker, tmp_path):
    proc = check(checker, tmp_path, BAD)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    lines = BAD.splitlines()
    expected = {n for n, line in enumerate(lines, 1) if line.endswith("# E")}
    mypy_only = {n for n, line in enumerate(lines, 1) if line.endswith("# E mypy")}
    if checker == "mypy":
        assert errors(checker, proc) == expected | mypy_only, proc.stdout
    else:
        assert errors(checker, proc) - mypy_only == expected, proc.stdout


@pytest.mark.parametrize("checker", CHECKERS)
def test_model_names_rebind_to_the_callers_own(checker, tmp_path):
    proc = check(checker, tmp_path, REBIND)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_rebinding_to_what_a_pass_cannot_use_is_reported(tmp_path):
    proc = check("mypy", tmp_path, REBIND_BAD)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert errors("mypy", proc) == marked_lines(REBIND_BAD), proc.stdout


@pytest.mark.parametrize("checker", CHECKERS)
def test_str_as_a_collection_of_names_is_reported(checker, tmp_path):
    proc = check(checker, tmp_path, STR_AS_NAMES, "--enable-error-code", "deprecated")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert errors(checker, proc) == marked_lines(STR_AS_NAMES), proc.stdout
    # The message says what is wrong and what to pass instead.
    assert "a str passed as entry_points is an iterable of its characters" in proc.stdout, proc.stdout
    assert "pass a set of paragraph names" in proc.stdout, proc.stdout


def test_str_report_is_opt_in_for_mypy(tmp_path):
    # What the README's Typing section says: mypy --strict alone accepts the
    # call; the `deprecated` error code turns the report on.
    proc = check("mypy", tmp_path, STR_AS_NAMES)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stub_carries_the_runtime_docstrings(graph):
    # Editors that read the stub show these, not the compiled module's.
    tree = ast.parse(Path(graph.__file__).with_name("graph.pyi").read_text())
    # Every overload of a function carries its docstring and its parameters.
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    names = list(dict.fromkeys(node.name for node in functions))
    assert names == ["build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes"]
    for node in functions:
        name = node.name
        assert ast.get_docstring(node) == inspect.cleandoc(getattr(graph, name).__doc__), name
        params = [arg.arg for arg in node.args.args]
        assert params == list(inspect.signature(getattr(graph, name)).parameters), name
    assert ast.get_docstring(tree, clean=False) == graph.__doc__


def test_pyright_finds_every_function_documented_and_typed(tmp_path):
    proc = run_pyright(tmp_path, "--verifytypes", MODULE, "--ignoreexternal")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Functions without docstring: 0" in proc.stdout, proc.stdout
    assert "Type completeness score: 100%" in proc.stdout, proc.stdout
