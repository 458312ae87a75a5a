"""Small caller objects that the scenario files (test_fast_paths.py and
test_hostile.py) both build their inputs from."""

from __future__ import annotations

import types
from dataclasses import dataclass

from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO

NS = types.SimpleNamespace


def reach_edge(source, target, kind=GO, members=()):
    return NS(edge_type=kind, source=source, target=target, range_members=list(members))


@dataclass
class DataEdge:
    edge_type: object
    source: object
    target: object


class Hook:
    """An edge kind equal to FALL_THROUGH whose comparison runs `action`."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return other is FT

    __hash__ = object.__hash__


class HookedLocation:
    """A node whose `location` runs an action first."""

    def __init__(self, action, value="loc"):
        self.action = action
        self.value = value

    @property
    def location(self):
        self.action()
        return self.value
