"""Small real-shaped programs for the benchmarks: the worked example, the empty
program, and the real programs of the shared corpus.

A program here is a record in the corpus's own format (a dict of plain
strings and lists, see ../shared/corpus/README.md); `build(flavour, record)`
turns one into the model objects of a flavour, as a `flavours.Graph`:

- `nodes` = `{name: FlowNode(name=name, location=None, section=None,
  statement_count=0)}` over `ordered_procedures` (a name listed twice makes
  one node);
- one `FlowEdge(source, target, edge_type, location=None, range_members)` per
  edge, its kind mapped onto the model's by `KIND_TO_MODEL`;
- one `BranchNode(parent_proc=..., kind="IF", location=None,
  convergence_node=None)` per branch;
- `terminating_paragraphs` as a set.

Every field is given explicitly, so that the SimpleNamespace flavour has the
attributes the passes read. Within a record every occurrence of a name is
the same `str` object, as a scanner resolving names through its symbol table
hands them out (and as generate.py does); the JSON decoder would otherwise
make a new string for every occurrence.

`edges` of the graph (the input of convergence and reachability) is the
explicit edges followed by the fall-through edges that
`reference.build_fall_through_edges` appends, computed here once; build a
graph while the flavour is bound (`flavours.bound`), since that pass
constructs the flavour's `FlowEdge`.
"""

from __future__ import annotations

import json
import random
from pathlib import Path
from typing import Any

import flavours

__all__ = ["WORKED", "EMPTY", "KIND_TO_MODEL", "DEFAULT_CORPUS", "load", "sample", "build", "describe"]

HERE = Path(__file__).resolve().parent

#: The shared corpus, seen from the repository (../shared/corpus/graphs.jsonl).
DEFAULT_CORPUS = HERE.parent.parent / "shared" / "corpus" / "graphs.jsonl"

#: The scanner's edge kinds onto the model's `FlowEdgeType` member names:
#: every GO TO form and ALTER to GO_TO, the THRU and SORT/MERGE procedure
#: ranges to PERFORM_THRU, CALL to CALL (not an internal edge type).
KIND_TO_MODEL = {
    "GOTO": "GO_TO",
    "GOTO_DEPENDING": "GO_TO",
    "ALTER": "GO_TO",
    "PERFORM": "PERFORM",
    "PERFORM_THRU": "PERFORM_THRU",
    "SORT_INPUT": "PERFORM_THRU",
    "SORT_OUTPUT": "PERFORM_THRU",
    "MERGE_OUTPUT": "PERFORM_THRU",
    "CALL": "CALL",
}

#: The five-paragraph worked example: MAIN performs A THRU C, B goes to D;
#: MAIN and B end in a terminator; one branch decision in A; entry at MAIN.
WORKED: dict[str, Any] = {
    "program": "worked example",
    "ordered_procedures": ["MAIN", "A", "B", "C", "D"],
    "terminating_paragraphs": ["MAIN", "B"],
    "edges": [
        {"source": "MAIN", "target": "A", "kind": "PERFORM_THRU", "range_members": ["A", "B", "C"]},
        {"source": "B", "target": "D", "kind": "GOTO", "range_members": []},
    ],
    "branches": [{"parent_proc": "A"}],
    "entry_points": ["MAIN"],
}

#: A program with nothing in it: what a call costs before any work.
EMPTY: dict[str, Any] = {
    "program": "empty",
    "ordered_procedures": [],
    "terminating_paragraphs": [],
    "edges": [],
    "branches": [],
    "entry_points": [],
}


def load(path: str | Path = DEFAULT_CORPUS) -> list[dict[str, Any]]:
    """The records of a corpus file, in file order."""
    path = Path(path)
    if not path.exists():
        raise SystemExit(f"corpus not found: {path} (--corpus PATH)")
    with path.open() as f:
        records = [json.loads(line) for line in f if line.strip()]
    for record in records:
        for edge in record["edges"]:
            if edge["kind"] not in KIND_TO_MODEL:
                raise SystemExit(f"{record['program']}: unknown edge kind {edge['kind']!r}")
    return records


def sample(records: list, k: int | None, seed: int) -> list:
    """k records drawn with random.Random(seed), in file order; all for k None."""
    if k is None or k >= len(records):
        return list(records)
    chosen = sorted(random.Random(seed).sample(range(len(records)), k))
    return [records[i] for i in chosen]


def build(flavour: flavours.Flavour, record: dict[str, Any], fall_through=None) -> flavours.Graph:
    """The graph objects of one record in `flavour`.

    `fall_through` is the pure-Python fall-through pass (bound to the
    flavour) that makes the full edge list; None leaves `edges` as the
    explicit edges only.
    """
    names: dict[str, str] = {}

    def name(text):
        return names.setdefault(text, text)

    FlowNode, FlowEdge, BranchNode = flavour.FlowNode, flavour.FlowEdge, flavour.BranchNode
    kinds = flavour.FlowEdgeType
    order = [name(n) for n in record["ordered_procedures"]]
    nodes = {}
    for n in order:
        nodes[n] = FlowNode(name=n, location=None, section=None, statement_count=0)
    explicit = [
        FlowEdge(
            source=name(e["source"]),
            target=name(e["target"]),
            edge_type=getattr(kinds, KIND_TO_MODEL[e["kind"]]),
            location=None,
            range_members=[name(m) for m in e["range_members"]],
        )
        for e in record["edges"]
    ]
    terminating = {name(n) for n in record["terminating_paragraphs"]}
    branches = [
        BranchNode(parent_proc=name(b["parent_proc"]), kind="IF", location=None, convergence_node=None)
        for b in record["branches"]
    ]
    edges = list(explicit)
    if fall_through is not None:
        fall_through(nodes, edges, order, terminating)
    return flavours.Graph(
        flavour=flavour,
        nodes=nodes,
        explicit_edges=explicit,
        edges=edges,
        ordered_procedures=order,
        terminating_paragraphs=terminating,
        branch_nodes=branches,
        entry_points=[name(n) for n in record["entry_points"]],
        expected_fall_through=None,
        expected_convergence=None,
    )


def describe(records: list) -> str:
    sizes = sorted(len(r["ordered_procedures"]) for r in records)
    if not sizes:
        return "no programs"
    median = sizes[len(sizes) // 2] if len(sizes) % 2 else (sizes[len(sizes) // 2 - 1] + sizes[len(sizes) // 2]) / 2
    edges = sum(len(r["edges"]) for r in records)
    branches = sum(len(r["branches"]) for r in records)
    return (
        f"{len(records)} programs, median {median:g} paragraphs, largest {sizes[-1]}, "
        f"{sum(sizes)} paragraphs, {edges} explicit edges, {branches} branches in all"
    )
