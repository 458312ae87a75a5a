"""Where each shortcut family of the module engages, and where it must not.

The counting build (CMake -DGRAPH_COUNT_HITS=ON) counts every operation a
family's fast path handled and exports the counts through two C functions,
`graph_shortcut_hits(family)` and `graph_shortcut_hits_reset()`, read here
through ctypes on the module's shared object. No other build exports them:
against one, these tests are skipped, unless GRAPH_EXPECT_HIT_COUNTS=1 says
the suite runs against a counting build (tools/run-asan-tests.sh, the
mutation driver), where a missing symbol fails them.

Each case runs one pass and compares the hits of one family with the
number of operations of that kind the pass made on objects the family is
for (or 0 where it is not for them). The other tests show that the
results are the same either way; these show that the fast path is taken,
so that a change that quietly turns a family off is caught too.
"""

from __future__ import annotations

import builtins
import collections
import ctypes
import enum
import os
import sys
import types
from collections import UserList
from dataclasses import dataclass, field

import pytest

from stand_ins import PY_READONLY, HashHook, Hook, type_with_members
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO
NS = types.SimpleNamespace
# The families; the instance_attribute family's calls of a type's own hook,
# counted apart from its slot and dict roads; and the times a site learnt
# a type, a class or a namespace afresh.
FAMILIES = ("containers", "identity_eq", "instance_attribute", "class_attribute", "constructor", "module_name",
            "queue", "inline_values", "instance_attribute_hook", "learned")
ORDER = list("ABCD")
EXPECTED = os.environ.get("GRAPH_EXPECT_HIT_COUNTS") == "1"
# A counting build of the generic module (the mutation driver's): no family
# may engage at all.
GENERIC = os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") == "1"


def _library():
    lib = ctypes.CDLL(graph.__file__)
    try:
        hits, reset = lib.graph_shortcut_hits, lib.graph_shortcut_hits_reset
    except AttributeError:
        return None
    hits.restype = ctypes.c_ulonglong
    hits.argtypes = [ctypes.c_char_p]
    reset.restype = None
    reset.argtypes = []
    return hits, reset


_COUNTS = _library()


def _need_counts():
    if _COUNTS is None:
        if EXPECTED:
            pytest.fail(f"GRAPH_EXPECT_HIT_COUNTS=1, but {graph.__file__} exports no graph_shortcut_hits",
                        pytrace=False)
        pytest.skip("not a counting build (CMake -DGRAPH_COUNT_HITS=ON)")
    return _COUNTS


@pytest.fixture(scope="module")
def counts():
    counts = _need_counts()
    if GENERIC:
        pytest.skip("the generic build takes no shortcut (test_generic_build_takes_no_shortcut)")
    return counts


@pytest.mark.skipif(not GENERIC, reason="only against a counting build of the generic module")
def test_generic_build_takes_no_shortcut():
    # Every pass on the objects each family is for: nothing is counted.
    hits, reset = _need_counts()
    reset()
    nodes = {n: FlowNode(n) for n in ORDER}
    edges = []
    graph.build_fall_through_edges(nodes, edges, list(ORDER), set())
    graph.build_fall_through_edges(nodes, edges, list(ORDER), set())
    graph.compute_convergence_nodes(edges, [BranchNode(n) for n in ORDER])
    graph.find_unreachable_nodes(nodes, edges, list(ORDER), ["A"])
    assert {f: hits(f.encode()) for f in FAMILIES} == dict.fromkeys(FAMILIES, 0)
    assert hits(b"no such family") == 2**64 - 1


def hits_of(counts, call) -> dict[str, int]:
    hits, reset = counts
    reset()
    call()
    return {family: hits(family.encode()) for family in FAMILIES}


def steady(counts, call):
    """The hits of `call` made a second time: what the sites learnt in the
    first call (they last from one call to the next) is in place."""
    call()
    return hits_of(counts, call)


def test_every_family_is_counted(counts):
    hits, _ = counts
    unknown = 2**64 - 1
    assert [f for f in FAMILIES if hits(f.encode()) == unknown] == []
    assert hits(b"no such family") == unknown


# ---- containers -----------------------------------------------------------------


def fall_through(nodes=None, edges=None, order=None, terminating=()):
    nodes = {n: FlowNode(n) for n in ORDER} if nodes is None else nodes
    edges = [] if edges is None else edges
    order = list(ORDER) if order is None else order
    return lambda: graph.build_fall_through_edges(nodes, edges, order, set(terminating))


class DictSubclass(dict):
    pass


class ListSubclass(list):
    pass


# On four paragraphs without terminators: 6 subscriptions of the order, 3
# nodes.get, 3 edges.append.
CONTAINER_CASES = [
    ("exact dict, list, list", fall_through(), 12),
    ("dict subclass: get is the caller's", fall_through(nodes=DictSubclass({n: FlowNode(n) for n in ORDER})), 9),
    ("list subclass of edges: append is the caller's", fall_through(edges=ListSubclass()), 9),
    ("UserList of edges", fall_through(edges=UserList()), 9),
    ("tuple order: tuple subscription", fall_through(order=tuple(ORDER)), 6),
    ("list subclass order", fall_through(order=ListSubclass(ORDER)), 6),
    ("nothing exact", fall_through(nodes=DictSubclass({n: FlowNode(n) for n in ORDER}), edges=UserList(),
                                   order=tuple(ORDER)), 0),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CONTAINER_CASES], ids=[c[0] for c in CONTAINER_CASES])
def test_containers_engage_on_exact_builtins_only(counts, call, expected):
    assert steady(counts, call)["containers"] == expected


def test_containers_in_the_loops_of_reachability(counts):
    edges = [FlowEdge(a, b, GO) for a, b in zip(ORDER, ORDER[1:])]
    exact = steady(counts, lambda: graph.find_unreachable_nodes(dict.fromkeys(ORDER), edges, ORDER, ["A"]))
    # The same program with every list the caller passes a subclass: only
    # the pass's own lists (the adjacency lists) are left to the family.
    mine = steady(counts, lambda: graph.find_unreachable_nodes(
        dict.fromkeys(ORDER), ListSubclass(edges), ListSubclass(ORDER), ["A"]))
    assert exact["containers"] > mine["containers"] > 0


# ---- identity comparison ---------------------------------------------------------


class KindWithEquality(enum.Enum):
    FALL_THROUGH = "ft"

    def __eq__(self, other):
        return self is other

    __hash__ = enum.Enum.__hash__


class IntKind(enum.IntEnum):
    FALL_THROUGH = 1


def convergence(edges, branches=()):
    branches = list(branches)
    return lambda: graph.compute_convergence_nodes(edges, branches)


def edges_of(kind, count=3):
    return [FlowEdge(a, b, kind) for a, b in zip(ORDER, ORDER[1:])][:count]


@pytest.mark.parametrize("kind, expected", [
    (FT, 3),     # enum members: object's own comparison on both sides
    (GO, 3),
    ("fall_through", 0),     # str's comparison
    (KindWithEquality.FALL_THROUGH, 0),
    (IntKind.FALL_THROUGH, 0),
    (None, 0),               # NoneType has its own richcompare
], ids=["FALL_THROUGH", "GO_TO", "str", "enum with __eq__", "IntEnum", "None"])
def test_identity_comparison_engages_for_identity_types_only(counts, kind, expected):
    assert steady(counts, convergence(edges_of(kind)))["identity_eq"] == expected


# ---- instance attributes -----------------------------------------------------------


def slotted_edge_class():
    @dataclass(slots=True)
    class Edge:
        source: object
        target: object
        edge_type: object
        location: object = None
        range_members: list = field(default_factory=list)

    return Edge


class OwnGetattribute:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


def fresh_namespace_subclass():
    return type("Edge", (types.SimpleNamespace,), {})


def first_call_reads(counts, make_edge):
    """The instance_attribute hits of a convergence pass over three
    fall-through edges of a class no site has seen yet (9 reads: edge_type,
    then target and source of each), as (slot or dict, own hook)."""
    edges = [make_edge(edge_type=FT, source=a, target=b) for a, b in zip(ORDER, ORDER[1:])]
    hits = hits_of(counts, convergence(edges))
    return hits["instance_attribute"], hits["instance_attribute_hook"]


def test_slots_and_instance_dicts_are_read_directly(counts):
    # From the first read at each site: the type is examined, and the slot
    # (or the dict) read there and then, never through the type's hook.
    Slotted = slotted_edge_class()
    assert first_call_reads(counts, lambda **kw: Slotted(**kw)) == (9, 0)
    Namespace = fresh_namespace_subclass()
    assert first_call_reads(counts, Namespace) == (9, 0)


class _SlotStorage:
    __slots__ = ("_edge_type", "_source", "_target")


# An extension type's object fields, read-only to Python code (Py_READONLY):
# a read-only member is still a plain field to read.
ReadOnlyEdge = type_with_members(b"engagement.ReadOnlyEdge", _SlotStorage, PY_READONLY,
                                 edge_type="_edge_type", source="_source", target="_target")


def read_only_edge(edge_type, source, target):
    edge = ReadOnlyEdge()
    edge._edge_type, edge._source, edge._target = edge_type, source, target
    return edge


def test_read_only_members_are_read_directly(counts):
    assert first_call_reads(counts, read_only_edge) == (9, 0)


def test_own_getattribute_is_not_read_from_the_instance(counts):
    # A class with its own __getattribute__ is examined at the first read of
    # each site, which is the generic call; afterwards the site calls the
    # hook itself (counted apart), never a slot or the dict.
    Own = type("Own", (OwnGetattribute,), {})
    assert first_call_reads(counts, Own) == (0, 6)


def test_own_setattr_is_called_for_the_branches_writes(counts):
    # A branch class with its own __setattr__: after the first write at the
    # site (the generic call, which examines the class), each write calls
    # the hook itself, counted apart from the slot and dict roads.
    class Branch:
        def __init__(self, parent_proc):
            object.__setattr__(self, "parent_proc", parent_proc)

        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)

    hits = hits_of(counts, convergence([], [Branch(p) for p in ORDER]))
    # parent_proc read inline 4 times; convergence_node written 4 times, the
    # last 3 through the hook.
    assert (hits["inline_values"], hits["instance_attribute"], hits["instance_attribute_hook"]) == (4, 0, 3)


def test_a_new_attribute_of_a_plain_instance_is_written_through_the_generic_hook(counts):
    # convergence_node is no attribute of these branches yet: the inline
    # values have no value to replace, so each write after the first (which
    # examines the class) calls the generic setattro itself.
    class Branch:
        def __init__(self, parent_proc):
            self.parent_proc = parent_proc

    hits = hits_of(counts, convergence([], [Branch(p) for p in ORDER]))
    assert (hits["inline_values"], hits["instance_attribute_hook"]) == (4, 3)


class PlainEdge:
    def __init__(self, edge_type, source, target):
        self.edge_type, self.source, self.target = edge_type, source, target


def test_plain_instances_whose_dict_was_replaced_are_read_through_the_generic_hook(counts):
    # A replaced __dict__ leaves the inline values invalid: after the read
    # that examines the class at each site, the site calls the generic
    # getattro itself.
    Edge = type("Edge", (PlainEdge,), {})
    edges = [Edge(FT, a, b) for a, b in zip(ORDER, ORDER[1:])]
    for edge in edges:
        edge.__dict__ = dict(edge.__dict__)
    hits = hits_of(counts, convergence(edges))
    assert (hits["inline_values"], hits["instance_attribute"], hits["instance_attribute_hook"]) == (0, 0, 6)


def test_a_class_changed_mid_pass_is_examined_again_and_served_inline(counts):
    # Each edge_type comparison changes the edges' class, and each branch's
    # lookup the branches' class, so every read and write finds its class
    # under a new tag: the site examines it again and still reads (or
    # writes) the inline values, never through the hook.
    Edge = type("Edge", (PlainEdge,), {})

    class Branch:
        def __init__(self, parent_proc):
            self.parent_proc = parent_proc
            self.convergence_node = None

    def change(cls):
        return lambda: setattr(cls, "spare", object())

    edges = [Edge(Hook(change(Edge)), a, b) for a, b in zip(ORDER, ORDER[1:])]
    branches = [Branch(HashHook(p, change(Branch))) for p in ORDER]
    hits = hits_of(counts, convergence(edges, branches))
    # 9 edge reads, then a read and a write for each branch.
    assert (hits["inline_values"], hits["instance_attribute_hook"]) == (9 + 4 * 2, 0)
    assert [b.convergence_node for b in branches] == ["B", "C", "D", None]


def test_a_class_that_lost_its_tag_is_examined_not_taken_for_one_without(counts):
    # At each site, first an edge of a class with its own __getattribute__
    # (a resolution that holds no tag), then one of a slotted class that the
    # first edge's comparison has just changed (it has no tag until it is
    # looked at again): the slotted class is examined afresh and read from
    # its slots, not through the resolution without a tag.
    Own = type("Own", (OwnGetattribute,), {})
    Slotted = slotted_edge_class()

    def change():
        Slotted.spare = object()

    edges = [Own(edge_type=Hook(change), source="A", target="B"), Slotted(edge_type=FT, source="B", target="C")]
    hits = hits_of(counts, convergence(edges))
    assert (hits["instance_attribute"], hits["instance_attribute_hook"]) == (3, 0)


def test_old_getattr_hook_is_left_to_the_generic_call(counts):
    from test_corners import old_style

    assert first_call_reads(counts, old_style) == (0, 0)


@pytest.mark.parametrize("branch_class", [
    lambda: slotted_branch_class(),
    lambda: fresh_namespace_subclass(),   # the instance dict, read and written
], ids=["slots", "instance dict"])
def test_branches_are_read_and_written_directly(counts, branch_class):
    Branch = branch_class()
    branches = [Branch(parent_proc=p) for p in ORDER]
    hits = hits_of(counts, convergence([], branches))
    # parent_proc read and convergence_node written, for each branch.
    assert (hits["instance_attribute"], hits["instance_attribute_hook"]) == (8, 0)


# ---- class attributes ---------------------------------------------------------------


class MetaWithGetattr(type):
    def __getattr__(cls, name):
        raise AttributeError(name)


class MetaWithProperty(type):
    FALL_THROUGH = property(lambda cls: "meta")


def kinds_class(meta=type):
    return meta("Kinds", (), {"FALL_THROUGH": FT})


def with_flow_edge_type(value, call):
    def run():
        saved = graph.FlowEdgeType
        graph.FlowEdgeType = value
        try:
            call()
        finally:
            graph.FlowEdgeType = saved

    return run


@pytest.mark.parametrize("make, expected", [
    (lambda: FlowEdgeType, 3),           # read for each of three edges
    (lambda: kinds_class(), 3),
    (lambda: kinds_class(MetaWithGetattr), 0),
    (lambda: kinds_class(MetaWithProperty), 0),
    (lambda: NS(FALL_THROUGH=FT), 0),    # not a class: an instance attribute
], ids=["FlowEdgeType", "plain class", "metaclass with __getattr__", "metaclass property", "namespace"])
def test_class_attribute_remembered_where_nothing_can_intervene(counts, make, expected):
    value = make()
    hits = steady(counts, with_flow_edge_type(value, convergence(edges_of(FT))))
    assert hits["class_attribute"] == expected


def test_an_instance_in_place_of_the_kinds_class_is_read_as_an_instance(counts):
    # FlowEdgeType rebound to a namespace: FALL_THROUGH is its instance
    # attribute, read from the instance dict (and counted there), once for
    # each of three edges.
    hits = steady(counts, with_flow_edge_type(NS(FALL_THROUGH=FT), convergence(edges_of(FT))))
    assert (hits["class_attribute"], hits["instance_attribute"]) == (0, 3)


# ---- the keyword constructor -----------------------------------------------------------


class EdgeWithNew:
    def __new__(cls, **keywords):
        return super().__new__(cls)

    def __init__(self, **keywords):
        self.__dict__.update(keywords)


class MetaWithCall(type):
    def __call__(cls, **keywords):
        return super().__call__(**keywords)


class EdgeUnderMetaCall(metaclass=MetaWithCall):
    def __init__(self, **keywords):
        self.__dict__.update(keywords)


def edge_function(**keywords):
    return NS(**keywords)


def with_flow_edge(value, call):
    def run():
        saved = graph.FlowEdge
        graph.FlowEdge = value
        try:
            call()
        finally:
            graph.FlowEdge = saved

    return run


@pytest.mark.parametrize("edge_class, expected", [
    (FlowEdge, 3),                  # a dataclass: its own __init__ in Python
    (EdgeWithNew, 0),
    (EdgeUnderMetaCall, 0),
    (edge_function, 0),
    (types.SimpleNamespace, 0),     # a static type's own __init__
    (type("Edge", (types.SimpleNamespace,), {}), 0),
], ids=["FlowEdge", "own __new__", "metaclass __call__", "function", "SimpleNamespace", "namespace subclass"])
def test_constructor_engages_for_python_init_only(counts, edge_class, expected):
    hits = steady(counts, with_flow_edge(edge_class, fall_through()))
    assert hits["constructor"] == expected


class PlainMeta(type):
    pass


class EdgeUnderPlainMeta(metaclass=PlainMeta):
    def __init__(self, **keywords):
        self.__dict__.update(keywords)


@pytest.mark.parametrize("edge_class", [edge_function, EdgeUnderMetaCall, EdgeUnderPlainMeta],
                         ids=["function", "metaclass __call__", "metaclass"])
def test_a_callable_that_is_no_plain_class_is_not_examined(counts, edge_class):
    # Only a class whose metaclass is type itself (type.__call__) is looked
    # into; anything else is the generic call at once, every time.
    saved = graph.FlowEdge
    graph.FlowEdge = edge_class
    try:
        hits = steady(counts, fall_through())
    finally:
        graph.FlowEdge = saved
    assert (hits["constructor"], hits["learned"]) == (0, 0)


def test_a_changed_edge_class_is_learnt_again_by_the_constructor_site(counts):
    # The constructor site remembers the class's __init__ under its tag: a
    # class changed between calls (a new tag) is examined once more, at that
    # site alone, and then remembered again. (Rebinding FlowEdge makes the
    # namespace's lookups learn on every call, alike in each.)
    Edge = type("Edge", (FlowEdge,), {})
    call = with_flow_edge(Edge, fall_through())
    unchanged = steady(counts, call)
    Edge.unrelated = 1
    changed, after = hits_of(counts, call), hits_of(counts, call)
    assert (changed["learned"] - unchanged["learned"], after["learned"] - unchanged["learned"]) == (1, 0)
    assert changed["constructor"] == after["constructor"] == unchanged["constructor"] == 3


# ---- module-level names ------------------------------------------------------------------


class OddKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_module_names_remembered_while_the_namespace_is_unchanged(counts):
    # FlowEdge and FlowEdgeType for each of three edges.
    assert steady(counts, fall_through())["module_name"] == 6
    assert steady(counts, convergence(edges_of(FT)))["module_name"] == 3


def test_module_names_among_the_builtins_are_looked_up(counts):
    namespace = vars(graph)
    saved = namespace.pop("FlowEdgeType")
    builtins.FlowEdgeType = saved
    try:
        hits = steady(counts, convergence(edges_of(FT)))
    finally:
        namespace["FlowEdgeType"] = saved
        del builtins.FlowEdgeType
    assert hits["module_name"] == 0


def test_module_names_bound_under_an_equal_str_of_their_own_are_remembered(counts):
    # The namespace's key is an exact str equal to the name the pass reads,
    # but another object: its lookup runs no code all the same.
    namespace = vars(graph)
    saved = namespace.pop("FlowEdgeType")
    key = "".join(["FlowEdge", "Type"])
    namespace[key] = saved
    try:
        assert next(k for k in namespace if k == "FlowEdgeType") is not sys.intern("FlowEdgeType")
        hits = steady(counts, convergence(edges_of(FT)))
    finally:
        del namespace[key]
        namespace["FlowEdgeType"] = saved
    assert hits["module_name"] == 3


def test_module_names_in_a_namespace_with_an_odd_key_are_looked_up(counts):
    namespace = vars(graph)
    key = OddKey("odd")
    namespace[key] = 1
    try:
        hits = steady(counts, convergence(edges_of(FT)))
    finally:
        del namespace[key]
    assert hits["module_name"] == 0


def test_a_changed_namespace_is_learnt_again_at_the_site_that_reads_a_name(counts):
    # A new binding in the module's namespace (a new version of its dict):
    # the convergence pass's one module-name site, FlowEdgeType's, learns
    # the namespace once more, and the next call learns nothing.
    call = convergence(edges_of(FT))
    unchanged = steady(counts, call)
    namespace = vars(graph)
    namespace["unrelated"] = 1
    try:
        changed, after = hits_of(counts, call), hits_of(counts, call)
    finally:
        del namespace["unrelated"]
    assert (changed["learned"] - unchanged["learned"], after["learned"] - unchanged["learned"]) == (1, 0)
    assert changed["module_name"] == after["module_name"] - 1 == unchanged["module_name"] - 1 == 2


def test_module_name_forgotten_when_the_namespace_changes(counts):
    # Each edge's comparison binds another name of the namespace to a new
    # value: every lookup after one is made afresh. (Storing the value a
    # key already has leaves a dict's version tag as it was.)
    saved = graph.INTERNAL_EDGE_TYPES

    class Rebinding:
        def __eq__(self, other):
            graph.INTERNAL_EDGE_TYPES = frozenset(set(saved))  # a new object
            return False

        __hash__ = object.__hash__

    edges = [FlowEdge(a, b, Rebinding()) for a, b in zip(ORDER, ORDER[1:])]
    try:
        hits = steady(counts, convergence(edges))
    finally:
        graph.INTERNAL_EDGE_TYPES = saved
    assert hits["module_name"] == 0


# ---- the work queue -------------------------------------------------------------------------


class DequeSubclass(collections.deque):
    pass


def with_deque(value, call):
    def run():
        saved = graph.deque
        graph.deque = value
        try:
            return call()
        finally:
            graph.deque = saved

    return run


def reachability():
    edges = [FlowEdge(a, b, GO) for a, b in zip(ORDER, ORDER[1:])]
    return lambda: graph.find_unreachable_nodes(dict.fromkeys(ORDER), edges, ORDER, ["A"])


@pytest.mark.parametrize("factory, expected", [
    (collections.deque, 1),
    (DequeSubclass, 0),
    (lambda entries: collections.deque(entries), 0),
    (list, 0),  # fails at popleft: the caller's queue all the same
], ids=["deque", "deque subclass", "function", "list"])
def test_own_queue_replaces_deque_only(counts, factory, expected):
    def call():
        try:
            with_deque(factory, reachability())()
        except AttributeError:
            assert factory is list

    assert steady(counts, call)["queue"] == expected


# ---- what sites learn, kept from one call to the next ------------------------------


def every_pass(make_edge, make_node, make_branch):
    """All three passes on one small program of the given classes."""
    def run():
        nodes = {n: make_node(n) for n in ORDER}
        edges = [make_edge(source=a, target=b, edge_type=GO if a == "B" else FT, location=None, range_members=[])
                 for a, b in zip(ORDER, ORDER[1:])]
        # (Edges of one class at each site: the fall-through pass makes
        # FlowEdge instances, kept apart.)
        graph.build_fall_through_edges(nodes, [], list(ORDER), {"B"})
        graph.compute_convergence_nodes(edges, [make_branch(n) for n in ORDER])
        graph.find_unreachable_nodes(nodes, edges, list(ORDER), ["A"])

    return run


def slotted_branch_class():
    @dataclass(slots=True)
    class Branch:
        parent_proc: object
        convergence_node: object = None

    return Branch


def slotted_node_class():
    @dataclass(slots=True)
    class Node:
        name: object
        location: object = None

    return Node


LEARNING_CASES = [
    ("dataclasses", lambda: every_pass(FlowEdge, FlowNode, BranchNode)),
    ("slots", lambda: every_pass(slotted_edge_class(), slotted_node_class(), slotted_branch_class())),
    ("SimpleNamespace", lambda: every_pass(NS, lambda n: NS(name=n, location=None),
                                           lambda n: NS(parent_proc=n, convergence_node=None))),
    ("own __getattribute__", lambda: every_pass(type("Own", (OwnGetattribute,), {}), FlowNode, BranchNode)),
]


@pytest.mark.parametrize("make", [c[1] for c in LEARNING_CASES], ids=[c[0] for c in LEARNING_CASES])
def test_a_second_call_on_the_same_classes_learns_nothing(counts, make):
    call = make()
    assert hits_of(counts, call)["learned"] > 0
    assert hits_of(counts, call)["learned"] == 0


def test_a_changed_class_is_learnt_again_at_each_site_that_reads_it(counts):
    Edge = slotted_edge_class()
    call = convergence([Edge(a, b, FT) for a, b in zip(ORDER, ORDER[1:])])
    call()
    Edge.unrelated = 1  # a new version tag; nothing else changes
    # The sites that read edge_type, target and source learn the class
    # again, once each; FlowEdgeType and its member are as they were.
    assert hits_of(counts, call)["learned"] == 3
    assert hits_of(counts, call)["learned"] == 0
