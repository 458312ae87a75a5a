"""The pieces both benchmark scripts use to run the small workloads.

A measured loop is compiled afresh for every measurement (`compile_loop`,
`compile_sweep`): its own code object, so that its call sites specialise for
one callee only, as a user's call site would.
"""

from __future__ import annotations

PASSES = ("fall-through", "convergence", "reachability")

LOOP_SOURCE = {
    # pass: (parameters of one call, the call)
    "fall-through": ("n, e, o, t", "f(n, e, o, t)"),
    "convergence": ("e, b", "f(e, b)"),
    "reachability": ("n, e, o, p", "f(n, e, o, p)"),
    "all": ("n, e, o, t, b, p", "f(n, e, o, t)\n        g(e, b)\n        h(n, e, o, p)"),
}


def compile_loop(pass_name: str, empty: bool = False):
    params, body = LOOP_SOURCE[pass_name]
    source = f"def loop(inputs, f, g=None, h=None):\n    for {params} in inputs:\n        {'pass' if empty else body}\n"
    namespace: dict = {}
    exec(compile(source, f"<{pass_name} loop>", "exec"), namespace)
    return namespace["loop"]


def pass_inputs(pass_name: str, g) -> tuple:
    """The arguments of one call, from a fresh graph."""
    if pass_name == "fall-through":
        return g.fall_through_args()
    if pass_name == "convergence":
        return g.convergence_args()
    if pass_name == "reachability":
        return g.reachability_args()
    return (g.nodes, list(g.explicit_edges), g.ordered_procedures, g.terminating_paragraphs,
            g.branch_nodes, g.entry_points)


def implementations():
    import reference

    from wendlestock.analysis.program_flow import graph

    return {
        "native": (graph.build_fall_through_edges, graph.compute_convergence_nodes, graph.find_unreachable_nodes),
        "pure": (reference.build_fall_through_edges, reference.compute_convergence_nodes,
                 reference.find_unreachable_nodes),
    }


def program_outcome(fns, g) -> tuple:
    """All three passes in order on a fresh graph: what they produced."""
    fall_through, convergence, reachability = fns
    edges = list(g.explicit_edges)
    fall_through(g.nodes, edges, g.ordered_procedures, g.terminating_paragraphs)
    convergence(edges, g.branch_nodes)
    unreachable = reachability(g.nodes, edges, g.ordered_procedures, g.entry_points)
    added = [(e.source, e.target, e.edge_type, e.location, type(e)) for e in edges[len(g.explicit_edges):]]
    return added, [b.convergence_node for b in g.branch_nodes], unreachable


def compile_sweep(counted: int | None):
    calls = ["f(n, e, o, t)", "g(e, b)", "h(n, e, o, p)"]
    if counted is None:
        body = "on(); off()"
    else:
        calls[counted] = f"on(); {calls[counted]}; off()"
        body = "\n        ".join(calls)
    source = (
        "def sweep(inputs, f, g, h, on, off):\n"
        "    for n, e, o, t, b, p in inputs:\n"
        f"        {body}\n"
    )
    namespace: dict = {}
    exec(compile(source, "<corpus sweep>", "exec"), namespace)
    return namespace["sweep"]


