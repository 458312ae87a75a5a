"""Whole-graph post-passes for program flow analysis.

Runs after statement scanning: implicit fall-through edges between
sequential paragraphs, branch convergence nodes, and reachability from the
entry points.
"""

from collections import deque as deque

from .edges import INTERNAL_EDGE_TYPES as INTERNAL_EDGE_TYPES
from .models import BranchNode as BranchNode
from .models import FlowEdge as FlowEdge
from .models import FlowEdgeType as FlowEdgeType
from .models import FlowNode as FlowNode

# Bound empty at import, for doctest's collector.
__test__: dict[str, object]

def build_fall_through_edges(
    nodes: dict[str, FlowNode],
    edges: list[FlowEdge],
    ordered_procedures: list[str],
    terminating_paragraphs: set[str],
) -> None: ...
def compute_convergence_nodes(edges: list[FlowEdge], branch_nodes: list[BranchNode]) -> None: ...
def find_unreachable_nodes(
    nodes: dict[str, FlowNode],
    edges: list[FlowEdge],
    ordered_procedures: list[str],
    entry_points: list[str],
) -> list[str]: ...
