"""Three model flavours, and the graph objects of one flavour built from a program.

- "dataclass": the package's own model (plain dataclasses, the enum
  `FlowEdgeType` and its frozenset `INTERNAL_EDGE_TYPES`).
- "slots": the same fields as `@dataclass(slots=True)` classes, with the
  package's enum and frozenset.
- "simple": cheap C-level objects: `types.SimpleNamespace` for nodes, edges
  and branches, edge kinds as plain `str`, `INTERNAL_EDGE_TYPES` a frozenset of
  `str`. `FlowEdge` is `functools.partial(SimpleNamespace, range_members=())`,
  so that an edge the fall-through pass builds has the empty `range_members`
  that reachability reads, and the constructor stays C code.

A flavour other than the package's own only takes effect while its names are
bound in the namespaces of the passes: `bound(flavour, graph, reference)`
rebinds `FlowNode`, `FlowEdge`, `BranchNode`, `FlowEdgeType` and
`INTERNAL_EDGE_TYPES` in each module given and puts the old values back on
exit.
"""

from __future__ import annotations

import contextlib
import functools
import types
from dataclasses import dataclass, field
from typing import Any, Iterator

from generate import Program

from wendlestock.analysis.program_flow import edges as _edges
from wendlestock.analysis.program_flow import models as _models

__all__ = ["Flavour", "Graph", "FLAVOURS", "build", "bound", "MODEL_NAMES"]

#: The model names the passes look up (or the module binds) at run time.
MODEL_NAMES = ("FlowNode", "FlowEdge", "BranchNode", "FlowEdgeType", "INTERNAL_EDGE_TYPES")


@dataclass(frozen=True)
class Flavour:
    name: str
    description: str
    FlowNode: Any
    FlowEdge: Any
    BranchNode: Any
    FlowEdgeType: Any
    INTERNAL_EDGE_TYPES: Any
    SourceLocation: Any


# --- slotted dataclasses -------------------------------------------------


@dataclass(frozen=True, slots=True)
class SlotSourceLocation:
    line: int
    column: int = 0
    file: str | None = None


@dataclass(slots=True)
class SlotFlowNode:
    name: str
    location: SlotSourceLocation | None = None
    section: str | None = None
    statement_count: int = 0


@dataclass(slots=True)
class SlotFlowEdge:
    source: str
    target: str
    edge_type: _models.FlowEdgeType
    location: SlotSourceLocation | None = None
    range_members: list[str] = field(default_factory=list)


@dataclass(slots=True)
class SlotBranchNode:
    parent_proc: str
    kind: str = "IF"
    location: SlotSourceLocation | None = None
    convergence_node: str | None = None


# --- cheap C-level objects -----------------------------------------------

#: Edge kinds as plain strings, under the enum's member names.
_STR_KINDS = types.SimpleNamespace(**{m.name: m.value for m in _models.FlowEdgeType})
_STR_INTERNAL = frozenset(kind.value for kind in _edges.INTERNAL_EDGE_TYPES)


FLAVOURS: dict[str, Flavour] = {
    "dataclass": Flavour(
        name="dataclass",
        description="the package's models: plain dataclasses, enum edge kinds",
        FlowNode=_models.FlowNode,
        FlowEdge=_models.FlowEdge,
        BranchNode=_models.BranchNode,
        FlowEdgeType=_models.FlowEdgeType,
        INTERNAL_EDGE_TYPES=_edges.INTERNAL_EDGE_TYPES,
        SourceLocation=_models.SourceLocation,
    ),
    "slots": Flavour(
        name="slots",
        description="@dataclass(slots=True) models, the package's enum",
        FlowNode=SlotFlowNode,
        FlowEdge=SlotFlowEdge,
        BranchNode=SlotBranchNode,
        FlowEdgeType=_models.FlowEdgeType,
        INTERNAL_EDGE_TYPES=_edges.INTERNAL_EDGE_TYPES,
        SourceLocation=SlotSourceLocation,
    ),
    "simple": Flavour(
        name="simple",
        description="types.SimpleNamespace objects, str edge kinds",
        FlowNode=types.SimpleNamespace,
        FlowEdge=functools.partial(types.SimpleNamespace, range_members=()),
        BranchNode=types.SimpleNamespace,
        FlowEdgeType=_STR_KINDS,
        INTERNAL_EDGE_TYPES=_STR_INTERNAL,
        SourceLocation=types.SimpleNamespace,
    ),
}


@dataclass
class Graph:
    """The arguments of the three passes, as model objects of one flavour."""

    flavour: Flavour
    nodes: dict[str, Any]
    #: The scanner's explicit edges only: the fall-through pass's input
    #: (copy it for every run, the pass appends to it).
    explicit_edges: list[Any]
    #: Explicit edges followed by the fall-through edges, as the fall-through
    #: pass leaves the list: the input of the other two passes.
    edges: list[Any]
    ordered_procedures: list[str]
    terminating_paragraphs: set[str]
    branch_nodes: list[Any]
    entry_points: list[str]
    #: The expected results, from the generator's side.
    expected_fall_through: list[tuple[str, str]]
    expected_convergence: list[str | None]

    def fall_through_args(self) -> tuple:
        return (self.nodes, list(self.explicit_edges), self.ordered_procedures, self.terminating_paragraphs)

    def convergence_args(self) -> tuple:
        return (self.edges, self.branch_nodes)

    def reachability_args(self) -> tuple:
        return (self.nodes, self.edges, self.ordered_procedures, self.entry_points)


def build(flavour: Flavour, program: Program) -> Graph:
    """The graph objects of `program` in `flavour`."""
    from generate import fall_through_pairs

    FlowNode = flavour.FlowNode
    FlowEdge = flavour.FlowEdge
    BranchNode = flavour.BranchNode
    Location = flavour.SourceLocation
    kinds = flavour.FlowEdgeType

    nodes = {}
    for name, line, section in zip(program.names, program.lines, program.sections):
        nodes[name] = FlowNode(
            name=name, location=Location(line=line, column=8), section=section, statement_count=0
        )
    explicit = [
        FlowEdge(
            source=source,
            target=target,
            edge_type=getattr(kinds, kind),
            location=nodes[source].location,
            range_members=list(members),
        )
        for source, target, kind, members in program.edges
    ]
    pairs = fall_through_pairs(program)
    fall = kinds.FALL_THROUGH
    implicit = [
        FlowEdge(source=source, target=target, edge_type=fall, location=nodes[source].location)
        for source, target in pairs
    ]
    branches = [
        BranchNode(parent_proc=parent, kind=kind, location=nodes[parent].location, convergence_node=None)
        for parent, kind in program.branches
    ]
    follows = dict(pairs)
    return Graph(
        flavour=flavour,
        nodes=nodes,
        explicit_edges=explicit,
        edges=explicit + implicit,
        ordered_procedures=list(program.names),
        terminating_paragraphs=set(program.terminating),
        branch_nodes=branches,
        entry_points=list(program.entry_points),
        expected_fall_through=pairs,
        expected_convergence=[follows.get(parent) for parent, _ in program.branches],
    )


@contextlib.contextmanager
def bound(flavour: Flavour, *modules: types.ModuleType) -> Iterator[None]:
    """Binds the flavour's model names in each module, restoring them on exit.

    A name a module did not have is removed again afterwards.
    """
    missing = object()
    saved = [(module, name, module.__dict__.get(name, missing)) for module in modules for name in MODEL_NAMES]
    try:
        for module in modules:
            for name in MODEL_NAMES:
                setattr(module, name, getattr(flavour, name))
        yield
    finally:
        for module, name, value in reversed(saved):
            if value is missing:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, value)
