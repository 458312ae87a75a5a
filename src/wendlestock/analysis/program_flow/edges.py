"""Edge classification shared by the program-flow passes."""

from __future__ import annotations

from .models import FlowEdgeType

#: Edge kinds that keep control inside the analysed program. Reachability
#: follows exactly these; a CALL leaves the program, and EXIT PROGRAM
#: returns from it.
INTERNAL_EDGE_TYPES: frozenset[FlowEdgeType] = frozenset(
    {
        FlowEdgeType.FALL_THROUGH,
        FlowEdgeType.GO_TO,
        FlowEdgeType.GO_TO_DEPENDING,
        FlowEdgeType.PERFORM,
        FlowEdgeType.PERFORM_THRU,
        FlowEdgeType.SORT_PROCEDURE,
        FlowEdgeType.ALTER,
    }
)
