"""A pure-Python statement of the three passes, operation for operation.

The native module must be indistinguishable from this code: the same
operations on the caller's objects, in the same order, with the same
results and the same exceptions. The differential tests compare the two on
random graphs, and the benchmarks time the module against it.

The trailing ``# line N`` comment of a statement in a pass is the line the
native module reports in its traceback entry when that statement fails;
``strict.py`` maps the line of this file's failing frame through it, so a
case need not state the line it expects.

Model names (``FlowEdge``, ``FlowEdgeType``, ``INTERNAL_EDGE_TYPES``,
``deque``) are module globals here, looked up at every use exactly as the
native passes look them up in their module's namespace.
"""

from __future__ import annotations

from collections import deque

from wendlestock.analysis.program_flow.edges import INTERNAL_EDGE_TYPES
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

__all__ = [
    "build_fall_through_edges",
    "compute_convergence_nodes",
    "find_unreachable_nodes",
    "type_name",
]

_HEAPTYPE = 1 << 9


def type_name(tp: type) -> str:
    """The C-level name of a type (``tp_name``), as the native messages show it."""
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        return tp.__name__
    return f"{tp.__module__}.{tp.__qualname__}"


def _check_name(name):
    if name is not None and type(name) is not str:
        raise TypeError(f"Expected str, got {type_name(type(name))[:200]}")


def build_fall_through_edges(nodes, edges, ordered_procedures, terminating_paragraphs):
    n = len(ordered_procedures)  # line 26
    for i in range(n - 1):  # line 26
        current = ordered_procedures[i]  # line 27
        _check_name(current)  # line 27
        next_proc = ordered_procedures[i + 1]  # line 28
        _check_name(next_proc)  # line 28
        node = nodes.get(current)  # line 30
        if not node:  # line 31
            continue  # line 31
        if current in terminating_paragraphs:  # line 47
            continue  # line 47
        # Built before `edges.append` is looked up.
        edge = FlowEdge(  # line 51
            source=current,  # line 52
            target=next_proc,  # line 53
            edge_type=FlowEdgeType.FALL_THROUGH,  # line 54
            location=node.location,  # line 55
        )  # line 51
        edges.append(edge)  # line 50


def compute_convergence_nodes(edges, branch_nodes):
    fall_through = {}  # line 71
    for edge in edges:  # line 72
        if edge.edge_type == FlowEdgeType.FALL_THROUGH:  # line 73
            # The value is evaluated first: target, then source.
            fall_through[edge.source] = edge.target  # line 74
    for bn in branch_nodes:  # line 75
        bn.convergence_node = fall_through.get(bn.parent_proc)  # line 76


def find_unreachable_nodes(nodes, edges, ordered_procedures, entry_points):
    adj = {}  # line 97
    for name in nodes:  # line 97
        adj[name] = []  # line 97
    for edge in edges:  # line 98
        if edge.edge_type not in INTERNAL_EDGE_TYPES:  # line 99
            continue  # line 99
        if edge.source not in adj:  # line 99
            continue  # line 99
        if edge.target in nodes:  # line 100
            adj[edge.source].append(edge.target)  # line 101
        for member in edge.range_members:  # line 102
            if member in nodes:  # line 103
                adj[edge.source].append(member)  # line 104

    reachable = set()  # line 106
    queue = deque(entry_points)  # line 107
    while queue:  # line 109
        node = queue.popleft()  # line 110
        if node in reachable:  # line 111
            continue  # line 111
        if node not in nodes:  # line 111
            continue  # line 111
        reachable.add(node)  # line 113
        for neighbor in adj.get(node, []):  # line 114
            if neighbor not in reachable:  # line 115
                queue.append(neighbor)  # line 116

    result = []  # line 118
    for name in ordered_procedures:  # line 118
        _check_name(name)  # line 118
        if name not in reachable:  # line 118
            result.append(name)  # line 118
    return result  # line 118


# Re-exported for tests that build graphs from the same model.
FlowNode = FlowNode
BranchNode = BranchNode
