"""A worked analysis through all three passes.

The program, in source order, is

    MAIN.  PERFORM A THRU C.  STOP RUN.
    A.     IF ... (a branch decision) ...
    B.     GO TO D.
    C.     ...
    D.     ...  STOP RUN.
    E.     ... (left over: nothing performs it or jumps to it)

The scanner has produced the explicit edges (the PERFORM THRU with its range
members, the GO TO) and knows which paragraphs end in a terminator. The
passes add the implicit fall-through edges, find where the branch in A
converges, and report the paragraphs that can never execute.
"""

from __future__ import annotations

from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import (
    BranchNode,
    FlowEdge,
    FlowEdgeType,
    FlowNode,
    SourceLocation,
)


def describe(edge: FlowEdge) -> str:
    text = f"{edge.source:>4} -> {edge.target:<4} {edge.edge_type.name}"
    if edge.range_members:
        text += f"  (range: {', '.join(edge.range_members)})"
    if edge.location is not None:
        text += f"  [line {edge.location.line}]"
    return text


def main() -> None:
    order = ["MAIN", "A", "B", "C", "D", "E"]
    nodes = {name: FlowNode(name, SourceLocation(line=10 + 5 * i)) for i, name in enumerate(order)}
    edges = [
        FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, SourceLocation(11), range_members=["A", "B", "C"]),
        FlowEdge("B", "D", FlowEdgeType.GO_TO, SourceLocation(21)),
    ]
    # MAIN and D end with STOP RUN, B with GO TO D.
    terminating = {"MAIN", "B", "D"}
    branches = [BranchNode("A", kind="IF", location=SourceLocation(16))]

    print("Explicit edges from the scanner:")
    for edge in edges:
        print("  " + describe(edge))

    explicit = len(edges)
    graph.build_fall_through_edges(nodes, edges, order, terminating)
    print("\n1. build_fall_through_edges appended:")
    for edge in edges[explicit:]:
        print("  " + describe(edge))

    graph.compute_convergence_nodes(edges, branches)
    print("\n2. compute_convergence_nodes:")
    for branch in branches:
        print(f"  {branch.kind} in {branch.parent_proc} converges at {branch.convergence_node}")

    unreachable = graph.find_unreachable_nodes(nodes, edges, order, ["MAIN"])
    print("\n3. find_unreachable_nodes from entry point MAIN:")
    print(f"  unreachable: {', '.join(unreachable) or '(none)'}")

    # C is entered only by falling through from B, and B always jumps to D.
    # The THRU range is what makes C reachable: drop the range members and
    # C is (wrongly) reported as well.
    without_ranges = [
        FlowEdge(e.source, e.target, e.edge_type, e.location) if e.range_members else e for e in edges
    ]
    naive = graph.find_unreachable_nodes(nodes, without_ranges, order, ["MAIN"])
    print("\n   The same search if THRU range members were not followed:")
    print(f"  unreachable: {', '.join(naive) or '(none)'}  <- C is a false positive")
    print(f"\n   {len(order)} paragraphs, {len(edges)} edges, {len(branches)} branch decision(s).")


if __name__ == "__main__":
    main()
