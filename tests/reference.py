"""A pure-Python statement of the three passes, operation for operation.

The native module must be indistinguishable from this code: the same
operations on the caller's objects, in the same order, with the same
results and the same exceptions. The differential tests compare the two on
random graphs, and the benchmarks time the module against it.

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
    n = len(ordered_procedures)
    for i in range(n - 1):
        current = ordered_procedures[i]
        _check_name(current)
        next_proc = ordered_procedures[i + 1]
        _check_name(next_proc)
        node = nodes.get(current)
        if not node:
            continue
        if current in terminating_paragraphs:
            continue
        # Built before `edges.append` is looked up.
        edge = FlowEdge(
            source=current,
            target=next_proc,
            edge_type=FlowEdgeType.FALL_THROUGH,
            location=node.location,
        )
        edges.append(edge)


def compute_convergence_nodes(edges, branch_nodes):
    fall_through = {}
    for edge in edges:
        if edge.edge_type == FlowEdgeType.FALL_THROUGH:
            # The value is evaluated first: target, then source.
            fall_through[edge.source] = edge.target
    for bn in branch_nodes:
        bn.convergence_node = fall_through.get(bn.parent_proc)


def find_unreachable_nodes(nodes, edges, ordered_procedures, entry_points):
    adj = {}
    for name in nodes:
        adj[name] = []
    for edge in edges:
        if edge.edge_type not in INTERNAL_EDGE_TYPES:
            continue
        if edge.source not in adj:
            continue
        if edge.target in nodes:
            adj[edge.source].append(edge.target)
        for member in edge.range_members:
            if member in nodes:
                adj[edge.source].append(member)

    reachable = set()
    queue = deque(entry_points)
    while queue:
        node = queue.popleft()
        if node in reachable:
            continue
        if node not in nodes:
            continue
        reachable.add(node)
        for neighbor in adj.get(node, []):
            if neighbor not in reachable:
                queue.append(neighbor)

    result = []
    for name in ordered_procedures:
        _check_name(name)
        if name not in reachable:
            result.append(name)
    return result


# Re-exported for tests that build graphs from the same model.
FlowNode = FlowNode
BranchNode = BranchNode
