"""The flow-graph model: paragraphs as nodes, transfers of control as edges.

The statement scanner builds these objects; the passes in ``graph`` read
them through plain attribute access, construct ``FlowEdge`` with keyword
arguments and write ``BranchNode.convergence_node``.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field


@dataclass(frozen=True)
class SourceLocation:
    """Where a statement or paragraph stands in the program source."""

    line: int
    column: int = 0
    file: str | None = None


class FlowEdgeType(enum.Enum):
    """The kinds of transfer of control between paragraphs."""

    FALL_THROUGH = "fall_through"   # implicit: a paragraph runs into the next one
    GO_TO = "go_to"
    GO_TO_DEPENDING = "go_to_depending"
    PERFORM = "perform"
    PERFORM_THRU = "perform_thru"
    SORT_PROCEDURE = "sort_procedure"     # INPUT/OUTPUT PROCEDURE of SORT or MERGE
    ALTER = "alter"                       # ALTER changes a GO TO's target
    CALL = "call"                         # to another program: leaves this graph
    EXIT_PROGRAM = "exit_program"


@dataclass
class FlowNode:
    """One paragraph (procedure) of the program."""

    name: str
    location: SourceLocation | None = None
    section: str | None = None
    statement_count: int = 0


@dataclass
class FlowEdge:
    """A transfer of control from one paragraph to another.

    ``range_members`` lists, in source order, every paragraph that a THRU
    range (``PERFORM A THRU C``, a SORT/MERGE procedure range) spans; it is
    empty for an edge that spans no range.
    """

    source: str
    target: str
    edge_type: FlowEdgeType
    location: SourceLocation | None = None
    range_members: list[str] = field(default_factory=list)


@dataclass
class BranchNode:
    """A branch decision (IF, EVALUATE, SEARCH ...) inside a paragraph."""

    parent_proc: str
    kind: str = "IF"
    location: SourceLocation | None = None
    convergence_node: str | None = None
