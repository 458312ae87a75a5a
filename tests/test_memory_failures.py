"""Running out of memory in the middle of a pass.

Each pass is run again and again with exactly one allocation failing, the
first one, then the second, and so on, until a run needs no more than the
ones before it. Whatever fails, the pass must either give the very result
of an undisturbed run or raise MemoryError: never another error (a
SystemError for a result returned with an exception pending, say), never a
crash. The failing allocator is CPython's own test hook, installed in a
fresh interpreter so that nothing else in the test session runs under it.
"""

from __future__ import annotations

import importlib.util

import pytest
from conftest import run_python

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi (set_nomemory)"
)

PROGRAM = """
import _testcapi
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

ORDER = [f"P{i}" for i in range(70)]


def model():
    nodes = {n: FlowNode(n, location=(n, i)) for i, n in enumerate(ORDER)}
    edges = [FlowEdge("P0", "P5", FlowEdgeType.PERFORM_THRU, range_members=ORDER[1:]),
             FlowEdge("P3", "P9", FlowEdgeType.GO_TO)]
    return nodes, edges


# Each scenario makes its inputs and returns the pass, its arguments, and
# what to observe of its result once the failing allocator is removed.
def fall_through():
    nodes, edges = model()
    return (graph.build_fall_through_edges, (nodes, edges, ORDER, {"P3"}),
            lambda result: [(e.source, e.target, e.edge_type, e.location) for e in edges])


class Branch:
    __slots__ = ("parent_proc", "convergence_node")

    def __init__(self, parent):
        self.parent_proc = parent
        self.convergence_node = "old"


def convergence():
    nodes, edges = model()
    edges += [FlowEdge(a, b, FlowEdgeType.FALL_THROUGH) for a, b in zip(ORDER, ORDER[1:])]
    branches = [BranchNode(n) for n in ORDER[:5]] + [Branch(n) for n in ORDER[5:10]]
    return (graph.compute_convergence_nodes, (edges, branches),
            lambda result: [b.convergence_node for b in branches])


def reachability():
    nodes, edges = model()
    return graph.find_unreachable_nodes, (nodes, edges, ORDER + ["X", None], ["P0", "P3"]), list


# The same passes failing on their own (the error and its traceback entry
# are made while allocations may fail too).
def fall_through_error():
    nodes, edges = model()
    return graph.build_fall_through_edges, (nodes, edges, ORDER[:50] + [b"P50"], set()), lambda result: result


def convergence_error():
    nodes, edges = model()
    return graph.compute_convergence_nodes, (edges + [FlowEdge([], "B", FlowEdgeType.FALL_THROUGH)], []), lambda result: result


def reachability_error():
    nodes, edges = model()
    return graph.find_unreachable_nodes, (nodes, edges, ORDER + [5], ["P0"]), lambda result: result


def outcome(scenario, k=None):
    # The pass is called straight from here: the failing allocator is on
    # only for the module's own code and what it calls.
    function, args, observe = scenario()
    try:
        if k is not None:
            _testcapi.set_nomemory(k, k + 1)
        try:
            result = function(*args)
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError:
        return MemoryError
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return observe(result)


for run in (fall_through, convergence, reachability, fall_through_error, convergence_error, reachability_error):
    expected = outcome(run)
    failures = clean = 0
    k = 0
    while clean < 300:  # runs in a row untouched: past the run's last allocation
        k += 1
        got = outcome(run, k)
        if got is MemoryError:
            failures += 1
            clean = 0
        else:
            assert got == expected, (run.__name__, k, got)
            clean += 1
    assert failures > 0, (run.__name__, failures)
    print(run.__name__, "ok")
"""


def test_any_one_failing_allocation_gives_the_result_or_memory_error():
    proc = run_python(PROGRAM)
    passes = ["fall_through", "convergence", "reachability"]
    assert proc.stdout.split() == [word for run in [*passes, *(p + "_error" for p in passes)] for word in (run, "ok")]
