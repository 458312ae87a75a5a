"""Whole-graph post-passes for program flow analysis.

Runs after statement scanning: implicit fall-through edges between
sequential paragraphs, branch convergence nodes, and reachability from the
entry points.
"""

# The passes reach their arguments only through attribute access, calls,
# iteration, `len`, subscription and `in`, so each parameter is typed by the
# operations its pass makes on it: any container or model object that
# supports them is accepted, the package's own model classes and the
# caller's own alike. Properties stand for attributes the passes only read,
# so frozen, slotted and plain classes all qualify; the one attribute a pass
# writes (`convergence_node`) must accept None and the edges' targets.
#
# `types.SimpleNamespace` objects are accepted wherever a model object is:
# their attributes are whatever the caller set, which no protocol can see.
#
# Names read from `ordered_procedures` must be exactly `str` or None at run
# time; a type checker cannot tell a subclass of `str` from `str`, so that
# part of the rule is left to the TypeError the pass raises.

from collections import deque as deque
from collections.abc import Collection, Container, Hashable, Iterable, Iterator, Mapping
from types import SimpleNamespace
from typing import Any, Protocol, TypeVar, overload, type_check_only
from warnings import deprecated

from .models import BranchNode as BranchNode
from .models import FlowNode as FlowNode

# The three names the passes look up in this module at every use, typed by
# what the passes do with them, so that a caller may rebind each to its own
# model: `graph.FlowEdge = MyEdge`, `graph.FlowEdgeType = MyKind`,
# `graph.INTERNAL_EDGE_TYPES = frozenset({...})`. They start bound to the
# package's own models.FlowEdge, models.FlowEdgeType and
# edges.INTERNAL_EDGE_TYPES; import those from there to use them as types.

@type_check_only
class _EdgeFactory(Protocol):
    """`FlowEdge`: called with these four keywords for each fall-through edge."""

    def __call__(self, *, source: Any, target: Any, edge_type: Any, location: Any) -> Any: ...

@type_check_only
class _EdgeKinds(Protocol):
    """`FlowEdgeType`: only its `FALL_THROUGH` is read."""

    @property
    def FALL_THROUGH(self) -> Any: ...

FlowEdge: _EdgeFactory
FlowEdgeType: _EdgeKinds | SimpleNamespace
# The edge kinds reachability follows: only `edge.edge_type in` it is asked.
INTERNAL_EDGE_TYPES: Container[Any]

# Bound empty at import, for doctest's collector.
__test__: dict[str, object]

_Name = TypeVar("_Name", bound=str | None)
_Name_co = TypeVar("_Name_co", bound=str | None, covariant=True)
_Name_contra = TypeVar("_Name_contra", bound=str | None, contravariant=True)
_Target = TypeVar("_Target")
_Target_co = TypeVar("_Target_co", covariant=True)
_Target_contra = TypeVar("_Target_contra", contravariant=True)

@type_check_only
class _Located(Protocol):
    """A node as build_fall_through_edges reads it (after a truth test)."""

    @property
    def location(self) -> object: ...

@type_check_only
class _NodeLookup(Protocol[_Name_contra]):
    """`nodes` of build_fall_through_edges: only `nodes.get(name)` is called."""

    def get(self, key: _Name_contra, /) -> _Located | SimpleNamespace | None:
        """The node of the paragraph `key`; a false value means none."""

@type_check_only
class _EdgeSink(Protocol):
    """`edges` of build_fall_through_edges: only `edges.append(edge)` is called.

    The edge appended is whatever `FlowEdge` is bound to in this module when
    the pass runs, which the caller may have rebound to its own class.
    """

    def append(self, edge: Any, /) -> object:
        """Called with each new edge, in source order; the result is ignored."""

@type_check_only
class _Indexed(Protocol[_Name_co]):
    """`ordered_procedures` of build_fall_through_edges: `len` and `[i]`."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _Name_co: ...

@type_check_only
class _FallThroughEdge(Protocol[_Target_co]):
    """An edge as compute_convergence_nodes reads it."""

    @property
    def edge_type(self) -> object: ...
    @property
    def source(self) -> Hashable: ...
    @property
    def target(self) -> _Target_co: ...

@type_check_only
class _BranchDecision(Protocol[_Target_contra]):
    """A branch decision: `parent_proc` is read, `convergence_node` written."""

    @property
    def parent_proc(self) -> Hashable: ...
    @property
    def convergence_node(self) -> object: ...
    @convergence_node.setter
    def convergence_node(self, value: _Target_contra | None, /) -> None: ...

@type_check_only
class _NodeSet(Protocol):
    """`nodes` of find_unreachable_nodes: iterated for its names, asked `in`."""

    def __iter__(self) -> Iterator[Hashable]: ...
    def __contains__(self, name: object, /) -> bool: ...

@type_check_only
class _InternalEdge(Protocol):
    """An edge as find_unreachable_nodes reads it."""

    @property
    def edge_type(self) -> object: ...
    @property
    def source(self) -> Hashable: ...
    @property
    def target(self) -> Hashable: ...
    @property
    def range_members(self) -> Iterable[Hashable]: ...

# The node maps: a Mapping first, so that a checker infers a dict display or
# `dict(...)` call against it; then anything with the one method the pass
# calls.
_NodeMap = Mapping[_Name, _Located | SimpleNamespace | None] | _NodeLookup[_Name]
_Nodes = Collection[Hashable] | _NodeSet

# A `str` is a container and an iterable of its characters, so where a
# collection of names belongs the pass would take "MAIN" for the names "M",
# "A", "I", "N" and silently answer wrongly. Those calls match the first,
# deprecated overload, which checkers report (pyright in strict mode or with
# reportDeprecated; mypy with --enable-error-code deprecated).

@overload
@deprecated(
    "a str passed as terminating_paragraphs is a container of its characters, "
    "not of one name: pass a set of paragraph names, e.g. {\"MAIN\"}"
)
def build_fall_through_edges(
    nodes: _NodeMap[_Name],
    edges: _EdgeSink,
    ordered_procedures: _Indexed[_Name],
    terminating_paragraphs: str,
) -> None:
    """Build fall-through edges between sequential paragraphs.

    In COBOL, when a paragraph finishes without a GO TO or STOP RUN,
    execution falls through to the next paragraph. This adds those
    implicit edges unless the paragraph ends with a terminator.
    """

@overload
def build_fall_through_edges(
    nodes: _NodeMap[_Name],
    edges: _EdgeSink,
    ordered_procedures: _Indexed[_Name],
    terminating_paragraphs: Container[str | None],
) -> None:
    """Build fall-through edges between sequential paragraphs.

    In COBOL, when a paragraph finishes without a GO TO or STOP RUN,
    execution falls through to the next paragraph. This adds those
    implicit edges unless the paragraph ends with a terminator.
    """

def compute_convergence_nodes(
    edges: Iterable[_FallThroughEdge[_Target] | SimpleNamespace],
    branch_nodes: Iterable[_BranchDecision[_Target] | SimpleNamespace],
) -> None:
    """Set convergence_node on each branch decision.

    The convergence node is the paragraph that execution reaches after all
    arms of the branch complete.  For the common case this is the paragraph
    that follows the branch's parent procedure in source order (i.e. the
    target of the parent's FALL_THROUGH edge).  Called after
    :func:`build_fall_through_edges` so those edges are already present.
    """

@overload
@deprecated(
    "a str passed as entry_points is an iterable of its characters, not of "
    "one name: pass a collection of names, e.g. [\"MAIN\"]"
)
def find_unreachable_nodes(
    nodes: _Nodes,
    edges: Iterable[_InternalEdge | SimpleNamespace],
    ordered_procedures: Iterable[_Name],
    entry_points: str,
) -> list[_Name]:
    """Find nodes not reachable from any entry point via internal edges.

    Uses breadth-first search from all known entry points. Nodes that
    cannot be reached are returned as unreachable, in source order.

    THRU ranges (``PERFORM A THRU C``, SORT/MERGE procedure ranges) execute
    every paragraph the range physically spans, so each ``range_members``
    entry counts as a neighbor of the edge's source. Without this, an
    intermediate member whose fall-through edge from the preceding member is
    suppressed (e.g. the predecessor contains a GO TO) was falsely reported
    unreachable even though the range provably executes it.
    """

@overload
def find_unreachable_nodes(
    nodes: _Nodes,
    edges: Iterable[_InternalEdge | SimpleNamespace],
    ordered_procedures: Iterable[_Name],
    entry_points: Iterable[Hashable],
) -> list[_Name]:
    """Find nodes not reachable from any entry point via internal edges.

    Uses breadth-first search from all known entry points. Nodes that
    cannot be reached are returned as unreachable, in source order.

    THRU ranges (``PERFORM A THRU C``, SORT/MERGE procedure ranges) execute
    every paragraph the range physically spans, so each ``range_members``
    entry counts as a neighbor of the edge's source. Without this, an
    intermediate member whose fall-through edge from the preceding member is
    suppressed (e.g. the predecessor contains a GO TO) was falsely reported
    unreachable even though the range provably executes it.
    """
