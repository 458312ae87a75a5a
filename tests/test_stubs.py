"""The type stub shipped beside the compiled module."""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import MODULE, require_module

require_module("mypy", "mypy is needed to check the stub (installed by the test extras)", allow_module_level=True)


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess:
    # The environment (PYTHONPATH included) is the test process's own, so the
    # tools see the same copy of the package as the tests.
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_stub_and_marker_ship_beside_the_module(graph):
    directory = Path(graph.__file__).parent
    assert (directory / "graph.pyi").is_file()
    assert (directory / "py.typed").is_file()


def test_stubtest_is_clean(tmp_path):
    proc = run_tool(["mypy.stubtest", "--mypy-config-file", str(tmp_path / "none.ini"), MODULE], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 1 module" in proc.stdout


GOOD = """\
from collections import deque

from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

nodes: dict[str, FlowNode] = {"A": FlowNode("A"), "B": FlowNode("B")}
edges: list[FlowEdge] = [graph.FlowEdge("A", "B", graph.FlowEdgeType.GO_TO)]
order = ["A", "B"]
graph.build_fall_through_edges(nodes, edges, order, {"B"})
graph.build_fall_through_edges(
    terminating_paragraphs=set(), ordered_procedures=order, edges=edges, nodes=nodes
)
graph.compute_convergence_nodes(edges, [BranchNode("A")])
unreachable: list[str] = graph.find_unreachable_nodes(nodes, edges, order, entry_points=["A"])
queue: deque[str] = graph.deque(unreachable)
kind: FlowEdgeType = graph.FlowEdgeType.FALL_THROUGH
internal = kind in graph.INTERNAL_EDGE_TYPES
branch: graph.BranchNode = BranchNode("A")
node: graph.FlowNode = nodes["A"]
reveal_type(graph.find_unreachable_nodes)
"""

# Each line marked `# E` must be reported, and nothing else.
BAD = """\
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdge, FlowNode

nodes: dict[str, FlowNode] = {}
edges: list[FlowEdge] = []
graph.build_fall_through_edges(nodes, edges, ["A"])  # E
graph.build_fall_through_edges(nodes, edges, ("A",), set())  # E
graph.build_fall_through_edges(nodes, edges, ["A"], set(), None)  # E
graph.compute_convergence_nodes(edges, branch_nodes=[FlowNode("A")])  # E
graph.compute_convergence_nodes(edges, [], node=1)  # E
count: int = graph.find_unreachable_nodes(nodes, edges, [], [])  # E
graph.find_unreachable_nodes(nodes, edges, [], ["A"]).append(1)  # E
result = graph.compute_convergence_nodes(edges, [])  # E
graph.find_unreachable_nodes(nodes, edges, [], [])
"""


def run_mypy(tmp_path: Path, source: str, *flags: str) -> subprocess.CompletedProcess:
    path = tmp_path / "snippet.py"
    path.write_text(source)
    config = tmp_path / "none.ini"
    config.write_text("[mypy]\n")
    return run_tool(
        ["mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache"), *flags, str(path)],
        tmp_path,
    )


def test_correct_calls_type_check(tmp_path):
    proc = run_mypy(tmp_path, GOOD, "--strict")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    models = "wendlestock.analysis.program_flow.models"
    revealed = (
        f'note: Revealed type is "def (nodes: dict[str, {models}.FlowNode], edges: list[{models}.FlowEdge], '
        'ordered_procedures: list[str], entry_points: list[str]) -> list[str]"'
    )
    # Older releases of mypy spell out the builtins module.
    assert revealed in proc.stdout.replace("builtins.", ""), proc.stdout


def test_incorrect_calls_are_reported(tmp_path):
    proc = run_mypy(tmp_path, BAD)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    expected = {n for n, line in enumerate(BAD.splitlines(), 1) if line.endswith("# E")}
    reported = {int(m) for m in re.findall(r"^snippet\.py:(\d+): error:", proc.stdout, re.MULTILINE)}
    assert reported == expected, proc.stdout
    assert 'Missing positional argument "terminating_paragraphs"' in proc.stdout
    assert 'Unexpected keyword argument "node"' in proc.stdout
    assert "does not return a value" in proc.stdout


def test_stub_declares_the_annotations_of_the_runtime(graph):
    # The stub and the runtime annotation strings agree, parameter by parameter.

    tree = ast.parse(Path(graph.__file__).with_name("graph.pyi").read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert list(functions) == ["build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes"]
    for name, node in functions.items():
        declared = {arg.arg: ast.unparse(arg.annotation) for arg in node.args.args}
        declared["return"] = ast.unparse(node.returns)
        assert declared == getattr(graph, name).__annotations__, name
