"""The module's shortcuts must be invisible: each scenario below defeats one
of them in the middle of a pass (a class changed, a slot emptied, a
descriptor shadowing a slot, a subclass of a built-in container, a rebound
name) and must behave exactly like the pure-Python statement of the pass.

Every scenario (registered with `strict.scenario`) builds fresh inputs for
each implementation, runs one pass and returns what a caller could observe;
the two runs must agree, log and outcome alike.
"""

from __future__ import annotations

import array
import builtins
import collections
import datetime
import decimal
import functools
import gc
import ctypes
import io
import itertools
import operator
import pickle
import sys
import traceback
import types
import weakref
from dataclasses import dataclass, field

import pytest

from stand_ins import NS, DataEdge, Hook, HookedLocation, TypeSlot, TypeSpec, out_of_version_tags, reach_edge
from strict import check, check_scenario, entries_written_alike, play, scenario, scenarios_of
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO


def slotted_edge_class():
    @dataclass(slots=True)
    class SlotEdge:
        source: object
        target: object
        edge_type: object
        location: object = None
        range_members: list = field(default_factory=list)

    return SlotEdge


@dataclass(slots=True)
class SlotBranch:
    parent_proc: object
    convergence_node: object = None


def branches_state(branches):
    return [b.convergence_node for b in branches]


# ---- instance attributes -------------------------------------------------


@scenario()
def class_attribute_replaced_mid_pass(impl, log):
    Edge = slotted_edge_class()

    def patch():
        log.append("patch")
        Edge.target = property(lambda self: "PATCHED-" + self.source)

    edges = [Edge("A", "B", FT), Edge("B", "C", Hook(patch)), Edge("C", "D", FT)]
    branches = [SlotBranch("A"), SlotBranch("B"), SlotBranch("C")]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


@scenario()
def slot_emptied_mid_pass(impl, log):
    Edge = slotted_edge_class()
    edges = [Edge("A", "B", FT), None, Edge("C", "D", FT)]

    def empty():
        log.append("del")
        del edges[2].target

    edges[1] = Edge("B", "C", Hook(empty))
    impl.compute_convergence_nodes(edges, [])


@scenario()
def subclass_shadows_slot(impl, log):
    Edge = slotted_edge_class()

    class Shadowing(Edge):
        __slots__ = ()

        @property
        def target(self):
            log.append("property")
            return "SHADOW"

        @target.setter
        def target(self, value):
            # The dataclass __init__ writes it; the slot below stays empty.
            log.append(("set", value))

    edges = [Edge("A", "B", FT), Shadowing("B", "C", FT), Edge("C", "D", FT)]
    branches = [SlotBranch(p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


@scenario()
def descriptor_of_another_class(impl, log):
    Edge = slotted_edge_class()

    class Foreign:
        __slots__ = ("edge_type", "source")
        target = Edge.__dict__["target"]  # a slot of a different layout

        def __init__(self):
            self.edge_type, self.source = FT, "X"

    impl.compute_convergence_nodes([Edge("A", "B", FT), Foreign()], [])


@scenario()
def slot_written_then_class_changed(impl, log):
    Edge = slotted_edge_class()

    class Branch:
        __slots__ = ("parent_proc", "convergence_node")

        def __init__(self, parent):
            self.parent_proc = parent

    branches = [Branch("A"), Branch("B"), Branch("C")]

    class Recording:
        def __set__(self, obj, value):
            log.append(("set", value))

        def __get__(self, obj, owner=None):
            return "descr"

    class Parent(str):
        __slots__ = ()

        def __hash__(self):
            if self == "B":
                log.append("replace slot")
                Branch.convergence_node = Recording()
            return str.__hash__(self)

    branches[1].parent_proc = Parent("B")
    edges = [Edge("A", "x", FT), Edge("B", "y", FT), Edge("C", "z", FT)]
    impl.compute_convergence_nodes(edges, branches)
    return [getattr(b, "convergence_node", "<empty>") for b in branches]


@scenario()
def slot_written_then_class_changed_and_read(impl, log):
    # As above, and the changed class is read at once, so that it has its
    # next version tag (a larger one) before the next branch is written.
    Edge = slotted_edge_class()

    class Branch:
        __slots__ = ("parent_proc", "convergence_node")

        def __init__(self, parent):
            self.parent_proc = parent

    class Recording:
        def __set__(self, obj, value):
            log.append(("set", value))

        def __get__(self, obj, owner=None):
            return "descr"

    class Parent(str):
        __slots__ = ()

        def __hash__(self):
            if self == "B":
                Branch.convergence_node = Recording()
                log.append(("replaced", Branch.convergence_node))
            return str.__hash__(self)

    branches = [Branch("A"), Branch(Parent("B")), Branch("C")]
    edges = [Edge("A", "x", FT), Edge("B", "y", FT), Edge("C", "z", FT)]
    impl.compute_convergence_nodes(edges, branches)
    return [getattr(b, "convergence_node", "<empty>") for b in branches]


@scenario()
def slotted_branch_with_own_setattr(impl, log):
    class Branch:
        __slots__ = ("parent_proc", "convergence_node")

        def __init__(self, parent):
            object.__setattr__(self, "parent_proc", parent)

        def __setattr__(self, name, value):
            log.append(("setattr", name, value))
            object.__setattr__(self, name, value.lower())

    branches = [Branch(p) for p in "ABC"]
    edges = [slotted_edge_class()(s, t, FT) for s, t in ("AX", "BY", "CZ")]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def namespace_attribute_deleted(impl, log):
    NS = types.SimpleNamespace
    edges = [NS(edge_type=FT, source="A", target="B"), None, NS(edge_type=FT, source="C", target="D")]

    def drop():
        log.append("del")
        del edges[2].source

    edges[1] = NS(edge_type=Hook(drop), source="B", target="C")
    impl.compute_convergence_nodes(edges, [])


@scenario()
def namespace_subclass_with_property(impl, log):
    class Edge(types.SimpleNamespace):
        @property
        def source(self):
            log.append("property")
            return "P"

    NS = types.SimpleNamespace
    edges = [NS(edge_type=FT, source="A", target="B"), Edge(edge_type=FT, target="C")]
    branches = [NS(parent_proc="A"), NS(parent_proc="P")]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def namespace_gains_class_attribute(impl, log):
    class Node(types.SimpleNamespace):
        pass

    NS = types.SimpleNamespace
    order = ["A", "B", "C", "D"]
    nodes = {n: Node(location=n.lower()) for n in order}

    class Edge:
        def __init__(self, **kw):
            if kw["source"] == "A":
                log.append("class property")
                Node.location = property(lambda self: "from-class")
            self.kw = kw

    impl.FlowEdge = Edge
    edges = []
    impl.build_fall_through_edges(nodes, edges, order, set())
    return [e.kw["location"] for e in edges]


# ---- class attributes ----------------------------------------------------


@scenario()
def member_replaced_mid_pass(impl, log):
    class Kinds:
        pass

    class Member:
        pass

    first, second = Member(), Member()
    Kinds.FALL_THROUGH = first
    weakref.finalize(first, log.append, "first freed")
    del first

    def rebind():
        log.append("rebind")
        Kinds.FALL_THROUGH = second

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace

    class Trigger:
        def __eq__(self, other):
            rebind()
            return False

        __hash__ = object.__hash__

    edges = [
        NS(edge_type=Kinds.FALL_THROUGH, source="A", target="B"),
        NS(edge_type=Trigger(), source="B", target="C"),
        NS(edge_type=second, source="C", target="D"),
    ]
    edges[0].edge_type = None  # only the class dict holds `first` now
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def member_replaced_in_a_class_out_of_version_tags(impl, log):
    # A class changed often enough gets no version tag any more (its tag
    # stays 0, changed or not): nothing read from it may be cached.
    class Kinds:
        FALL_THROUGH = "ft"

    out_of_version_tags(Kinds)

    class Trigger(str):
        __slots__ = ()

        def __eq__(self, other):
            log.append("rebind")
            Kinds.FALL_THROUGH = "new-ft"
            return False

        __hash__ = str.__hash__

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [
        NS(edge_type="ft", source="A", target="B"),
        NS(edge_type=Trigger("x"), source="B", target="C"),
        NS(edge_type="new-ft", source="C", target="D"),
    ]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def metaclass_descriptor_added_mid_pass(impl, log):
    class Meta(type):
        pass

    class Kinds(metaclass=Meta):
        FALL_THROUGH = "ft"

    def add():
        log.append("meta property")
        Meta.FALL_THROUGH = property(lambda cls: "meta-ft")

    class Trigger(str):
        __slots__ = ()

        def __eq__(self, other):
            add()
            return False

        __hash__ = str.__hash__

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [
        NS(edge_type="ft", source="A", target="B"),
        NS(edge_type=Trigger("x"), source="B", target="C"),
        NS(edge_type="meta-ft", source="C", target="D"),
    ]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def member_is_a_descriptor(impl, log):
    class Counting:
        def __get__(self, obj, owner=None):
            log.append("get")
            return "ft"

    class Kinds:
        FALL_THROUGH = Counting()

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [NS(edge_type="ft", source=s, target=t) for s, t in ("AB", "BC")]
    branches = [NS(parent_proc="A")]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def metaclass_changed_and_read_mid_pass(impl, log):
    # A read of the class right after the change gives the metaclass a new
    # version tag at once: the tag differs from the old one, it is not 0.
    class Meta(type):
        pass

    class Kinds(metaclass=Meta):
        FALL_THROUGH = "ft"

    class Trigger(str):
        __slots__ = ()

        def __eq__(self, other):
            log.append("meta property")
            Meta.FALL_THROUGH = property(lambda cls: "meta-ft")
            log.append(Kinds.FALL_THROUGH)
            return False

        __hash__ = str.__hash__

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [
        NS(edge_type="ft", source="A", target="B"),
        NS(edge_type=Trigger("x"), source="B", target="C"),
        NS(edge_type="meta-ft", source="C", target="D"),
    ]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def member_descriptor_returns_itself(impl, log):
    # Its __get__ must run at every read, even though what it returns is
    # the very object the class dict holds.
    class Itself:
        def __get__(self, obj, owner=None):
            log.append("get")
            return self

    member = Itself()

    class Kinds:
        FALL_THROUGH = member

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [NS(edge_type=member, source=s, target=t) for s, t in ("AB", "BC", "CD")]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def member_type_gains_get_mid_pass(impl, log):
    # The member's own class changes, not the enum: the enum's version tag
    # stays as it was.
    class Member:
        pass

    member = Member()

    class Kinds:
        FALL_THROUGH = member

    def gain():
        log.append("gains __get__")

        def get(self, obj, owner=None):
            log.append("get")
            return self

        Member.__get__ = get

    class Trigger:
        def __eq__(self, other):
            gain()
            return False

        __hash__ = object.__hash__

    impl.FlowEdgeType = Kinds
    NS = types.SimpleNamespace
    edges = [
        NS(edge_type=member, source="A", target="B"),
        NS(edge_type=Trigger(), source="B", target="C"),
        NS(edge_type=member, source="C", target="D"),
    ]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def enum_with_own_equality(impl, log):
    import enum

    class Kind(enum.Enum):
        FALL_THROUGH = 1
        GO_TO = 2

        def __eq__(self, other):
            log.append(("eq", self.name, getattr(other, "name", other)))
            return True

        __hash__ = enum.Enum.__hash__

    impl.FlowEdgeType = Kind
    NS = types.SimpleNamespace
    edges = [NS(edge_type=Kind.GO_TO, source="A", target="B")]
    branches = [NS(parent_proc="A")]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


# Edge kinds with object's own comparison against a FALL_THROUGH of a type
# with a comparison of its own: after the kind's own answer
# (NotImplemented), the reflected comparison of FALL_THROUGH decides, and it
# may be True for another object, or raise.


class Kind:
    """An edge kind with object's comparison."""


class BytesMapping(dict):
    """A mapping equal to the buffers that hold `data`; it logs what it is
    compared with."""

    def __init__(self, data, log):
        super().__init__()
        self.data, self.log = data, log

    def __eq__(self, other):
        self.log.append(("==", type(other).__name__))
        return isinstance(other, pickle.PickleBuffer) and bytes(other) == self.data


# What a live proxy stands for, held until the next case.
_KEPT: dict = {}


def _dead_proxy(log):
    target = BytesMapping(b"ft", log)
    proxy = weakref.proxy(target)
    del target
    return proxy


FALL_THROUGH_KINDS = {
    "memoryview": lambda log: memoryview(b"ft"),
    "bytearray": lambda log: bytearray(b"ft"),
    "mappingproxy": lambda log: types.MappingProxyType(BytesMapping(b"ft", log)),
    "class_with_own_equality": lambda log: BytesMapping(b"ft", log),
    "weakref_proxy": lambda log: weakref.proxy(_KEPT.setdefault("proxied", BytesMapping(b"ft", log))),
    "dead_weakref_proxy": _dead_proxy,
    "sort_key": lambda log: functools.cmp_to_key(lambda a, b: 0)("ft"),
    "int": lambda log: 7,
    "str": lambda log: "ft",
    "bytes": lambda log: b"ft",
    "tuple": lambda log: ("ft",),
    "float": lambda log: 1.5,
    "frozenset": lambda log: frozenset({"ft"}),
    "dict_keys": lambda log: {"ft": 1}.keys(),
    "array": lambda log: array.array("B", b"ft"),
    "decimal": lambda log: decimal.Decimal(7),
    "date": lambda log: datetime.date(2000, 1, 1),
}


def _kinds_against(name, make):
    def body(impl, log):
        _KEPT.clear()
        fall_through = make(log)
        impl.FlowEdgeType = types.SimpleNamespace(FALL_THROUGH=fall_through)
        kinds = [Kind(), pickle.PickleBuffer(b"ft"), pickle.PickleBuffer(b"no"), Kind()]
        edges = [NS(edge_type=kind, source=s, target=t) for kind, (s, t) in zip(kinds, ("AB", "BC", "CD", "DE"))]
        branches = [NS(parent_proc=p) for p in "ABCD"]
        impl.compute_convergence_nodes(edges, branches)
        return [b.convergence_node for b in branches]

    body.__name__ = f"kinds_of_object_equality_against_{name}"
    return body


for _name, _make in FALL_THROUGH_KINDS.items():
    scenario()(_kinds_against(_name, _make))


# ---- containers -------------------------------------------------------------


@scenario()
def container_subclasses(impl, log):
    class Order(list):
        def __getitem__(self, i):
            log.append(("getitem", i))
            return list.__getitem__(self, i)

        def __len__(self):
            log.append("len")
            return list.__len__(self)

    class Nodes(dict):
        def get(self, key, default=None):
            log.append(("get", key))
            return dict.get(self, key, default)

    class Terms(set):
        def __contains__(self, key):
            log.append(("in", key))
            return set.__contains__(self, key)

    class Edges(list):
        def append(self, edge):
            log.append(("append", edge.source))
            list.append(self, edge)

    NS = types.SimpleNamespace
    nodes = Nodes({n: NS(location=None) for n in "ABC"})
    edges = Edges()
    impl.build_fall_through_edges(nodes, edges, Order("ABCD"), Terms({"B"}))
    return [(e.source, e.target) for e in edges]


@scenario()
def reachability_container_subclasses(impl, log):
    class Queue(collections.deque):
        def popleft(self):
            item = super().popleft()
            log.append(("popleft", item))
            return item

        def append(self, item):
            log.append(("append", item))
            super().append(item)

    class Nodes(dict):
        def __contains__(self, key):
            log.append(("in", key))
            return dict.__contains__(self, key)

    class Members(list):
        def __iter__(self):
            log.append("iter members")
            return list.__iter__(self)

    impl.deque = Queue
    NS = types.SimpleNamespace
    nodes = Nodes.fromkeys("ABCD")
    edges = [
        NS(edge_type=FT, source="A", target="B", range_members=Members("BC")),
        NS(edge_type=GO, source="C", target="D", range_members=[]),
    ]
    return impl.find_unreachable_nodes(nodes, edges, list("ABCDE"), ["A"])


@scenario()
def edge_list_grows_and_shrinks(impl, log):
    NS = types.SimpleNamespace
    edges = []

    class Grow:
        def __eq__(self, other):
            log.append(("len", len(edges)))
            if len(edges) < 6:
                edges.append(NS(edge_type=Grow(), source=f"S{len(edges)}", target="T"))
            else:
                del edges[:]
            return True

        __hash__ = object.__hash__

    edges.append(NS(edge_type=Grow(), source="S0", target="T"))
    branches = [NS(parent_proc=f"S{i}") for i in range(7)]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches], len(edges)


@scenario()
def unreachable_order_list_mutated(impl, log):
    class Name(str):
        pass

    order = ["A", "B", "C"]

    class Cut:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return hash(self.n)

        def __eq__(self, other):
            return other == self.n

    # Entry point whose hashing shortens the order list while it is walked.
    class Shrinker(str):
        __slots__ = ()

        def __hash__(self):
            if len(order) == 3:
                log.append("shrink")
                order.pop()
            return str.__hash__(self)

    order[0] = "A"
    return impl.find_unreachable_nodes({"A": 1, "B": 1}, [], order, [Shrinker("A")])


# ---- constructing edges ----------------------------------------------------


def build_with(impl, edge_class, order="ABC"):
    """Runs the fall-through pass with `edge_class` as FlowEdge."""
    impl.FlowEdge = edge_class
    nodes = {n: types.SimpleNamespace(location=n.lower()) for n in order}
    edges = []
    impl.build_fall_through_edges(nodes, edges, list(order), set())
    return [(type(e).__name__, vars(e) if hasattr(e, "__dict__") else repr(e)) for e in edges]


@scenario()
def init_sees_keywords_in_order(impl, log):
    class Edge:
        def __init__(self, *args, **kwargs):
            log.append((args, list(kwargs.items())))

    return build_with(impl, Edge)


@scenario()
def init_returns_a_value(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            return 42

    return build_with(impl, Edge)


@scenario()
def init_raises(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            if kwargs["source"] == "B":
                raise LookupError("no edge from B")
            self.source = kwargs["source"]

    return build_with(impl, Edge)


@scenario()
def init_rebinds_itself(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            log.append("first init")

            def second(self, **kwargs):
                log.append("second init")

            Edge.__init__ = second

    return build_with(impl, Edge, "ABCD")


@scenario()
def class_with_own_new(impl, log):
    class Edge:
        def __new__(cls, **kwargs):
            log.append("new")
            return super().__new__(cls)

        def __init__(self, **kwargs):
            log.append("init")

    return build_with(impl, Edge)


@scenario()
def new_added_by_first_init(impl, log):
    # From the second edge on, the class has a __new__ of its own, which
    # receives the keywords.
    class Edge:
        def __init__(self, **kwargs):
            if "__new__" not in vars(Edge):
                def new(cls, **kwargs):
                    log.append(("new", sorted(kwargs)))
                    return object.__new__(cls)

                Edge.__new__ = staticmethod(new)
                log.append(Edge.__new__ is new)  # a read: the class has a new version tag now

    return build_with(impl, Edge, "ABCD")


@scenario()
def init_deleted_by_first_call(impl, log):
    # Without an __init__ of its own, the class takes no keywords at all.
    class Base:
        def __init__(self, **kwargs):
            log.append("base init")

    class Edge(Base):
        def __init__(self, **kwargs):
            log.append("own init")
            del Edge.__init__

    return build_with(impl, Edge, "ABCD")


@scenario()
def new_returns_something_else(impl, log):
    class Edge:
        def __new__(cls, **kwargs):
            return ("made by __new__", kwargs["source"])

        def __init__(self, **kwargs):
            log.append("init must not run")

    return build_with(impl, Edge)


@scenario()
def metaclass_with_own_call(impl, log):
    class Meta(type):
        def __call__(cls, **kwargs):
            log.append("meta call")
            return super().__call__(**kwargs)

    class Edge(metaclass=Meta):
        def __init__(self, **kwargs):
            log.append("init")

    return build_with(impl, Edge)


@scenario()
def abstract_class(impl, log):
    import abc

    class Edge(abc.ABC):
        @abc.abstractmethod
        def kind(self): ...

        def __init__(self, **kwargs):
            log.append("init must not run")

    return build_with(impl, Edge)


@scenario()
def inherited_and_callable_inits(impl, log):
    @dataclass
    class Base:
        source: object
        target: object
        edge_type: object
        location: object

    class Sub(Base):
        pass

    class CallableInit:
        def __get__(self, obj, owner=None):
            log.append("bind init")
            return lambda **kwargs: log.append(sorted(kwargs))

    class Odd:
        __init__ = CallableInit()

    return build_with(impl, Sub), build_with(impl, Odd)


@scenario()
def slotted_dataclass_edges(impl, log):
    return build_with(impl, slotted_edge_class())


# ---- `in` on an exact set or frozenset -------------------------------------
#
# `x in s` for a set or frozenset `s` retries an unhashable `set` key as a
# frozenset; a raw lookup in the set's table would raise TypeError instead.

@scenario()
def set_edge_type_against_default_internal_types(impl, log):
    # frozenset({GO_TO}) is not an internal type: the edge is skipped.
    edges = [reach_edge("A", "B", kind={GO}), reach_edge("A", "C")]
    return impl.find_unreachable_nodes(dict.fromkeys("ABC"), edges, list("ABC"), ["A"])


@scenario()
def set_edge_type_found_as_a_frozenset(impl, log):
    # The retry finds frozenset({GO_TO}) among the internal types, in a
    # frozenset and then in a set.
    results = []
    for internal in (frozenset({FT, GO, frozenset({GO})}), {FT, GO, frozenset({GO})}):
        impl.INTERNAL_EDGE_TYPES = internal
        edges = [reach_edge("A", "B", kind={GO}), reach_edge("B", "C", kind={FT})]
        results.append(impl.find_unreachable_nodes(dict.fromkeys("ABC"), edges, list("ABC"), ["A"]))
    return results


@scenario()
def set_name_against_terminating_set(impl, log):
    # The type rule for names stops a set before it is looked up in the
    # terminators (a set), whose `in` would retry it as a frozenset.
    nodes = {"A": NS(location=None), frozenset({"A"}): NS(location=None)}
    edges = []
    impl.build_fall_through_edges(nodes, edges, ["A", {"A"}, "B"], {"B", frozenset({"A"})})
    return [(e.source, e.target) for e in edges]


@scenario()
def set_entry_points_against_reachable(impl, log):
    # A set popped from the queue is asked of `reachable` (retried as a
    # frozenset: not there) and of `nodes`, a frozenset that does not hold it.
    nodes = frozenset({"A", "B"})
    edges = [reach_edge("A", "B")]
    return impl.find_unreachable_nodes(nodes, edges, ["A", "B", "C"], [{"A"}, "A", {"B"}, {"A"}])


@scenario()
def set_neighbour_against_reachable(impl, log):
    # A set target that `nodes` (a frozenset) holds as a frozenset becomes a
    # neighbour; asked of `reachable` it is retried, queued, found a node
    # again, and only adding it to `reachable` fails.
    nodes = frozenset({"A", frozenset({"B"})})
    edges = [reach_edge("A", {"B"})]
    return impl.find_unreachable_nodes(nodes, edges, ["A"], ["A"])


# ---- AttributeError of the second and later objects -------------------------
#
# A shortcut that learnt a type at the first object must still give a later
# object's AttributeError the `.name` and `.obj` (and so the "Did you mean"
# hint) that PyObject_GetAttr / PyObject_SetAttr give.


@dataclass(slots=True)
class SlotOnlyEdge:
    edge_type: object
    source: object
    target: object


class PlainEdge:
    def __init__(self, edge_type, source, target):
        self.edge_type, self.source, self.target = edge_type, source, target


EDGE_KINDS = {
    "dataclass": DataEdge,
    "slotted": SlotOnlyEdge,
    "namespace": lambda edge_type, source, target: NS(edge_type=edge_type, source=source, target=target),
    "plain": PlainEdge,
}


def _missing_attribute(kind, attribute):
    make = EDGE_KINDS[kind]

    def body(impl, log):
        edges = [make(FT, "A", "B"), make(FT, "C", "D"), make(FT, "E", "F")]
        delattr(edges[2], attribute)
        if kind != "slotted":
            setattr(edges[2], attribute + "s", "near")  # something to suggest
        branches = [NS(parent_proc=p) for p in "ACE"]
        impl.compute_convergence_nodes(edges, branches)
        return [b.convergence_node for b in branches]

    body.__name__ = f"{kind}_edge_without_{attribute}_at_the_third_edge"
    return body


for _kind in EDGE_KINDS:
    for _attribute in ("edge_type", "target", "source"):
        scenario()(_missing_attribute(_kind, _attribute))

def _missing_in_reachability(attribute):
    def body(impl, log):
        edges = [reach_edge("A", "B", members="C"), reach_edge("B", "C"), reach_edge("C", "D", members="A")]
        delattr(edges[2], attribute)
        vars(edges[2])[attribute[:-1]] = "near"
        return impl.find_unreachable_nodes(dict.fromkeys("ABCD"), edges, list("ABCD"), ["A"])

    body.__name__ = f"reachability_edge_without_{attribute}_at_the_third_edge"
    return body


for _attribute in ("source", "target", "range_members"):
    scenario()(_missing_in_reachability(_attribute))

@scenario()
def node_without_location_at_the_second_node(impl, log):
    nodes = {n: NS(location=n.lower()) for n in "ABC"}
    del nodes["B"].location
    nodes["B"].locations = "near"
    edges = []
    impl.build_fall_through_edges(nodes, edges, list("ABC"), set())
    return [(e.source, e.target) for e in edges]


@scenario()
def branch_without_parent_proc_at_the_second_branch(impl, log):
    branches = [SlotBranch("A"), SlotBranch("B"), SlotBranch("C")]
    del branches[1].parent_proc
    impl.compute_convergence_nodes([DataEdge(FT, "A", "B")], branches)


@scenario()
def fall_through_member_deleted_mid_pass(impl, log):
    class Kinds:
        FALL_THROUGH = "ft"
        FALLTHROUGH = "close"

    def drop():
        log.append("del")
        del Kinds.FALL_THROUGH

    impl.FlowEdgeType = Kinds
    edges = [NS(edge_type="ft", source="A", target="B"), NS(edge_type=Hook(drop), source="B", target="C"),
             NS(edge_type="ft", source="C", target="D")]
    impl.compute_convergence_nodes(edges, [])


class SlotlessBranch:
    __slots__ = ("parent_proc",)

    def __init__(self, parent):
        self.parent_proc = parent


@dataclass(frozen=True)
class FrozenBranch:
    parent_proc: object


def _refused_at_the_second_branch(refusing):
    def body(impl, log):
        branches = [SlotBranch("A"), refusing("B"), refusing("C")]
        impl.compute_convergence_nodes([DataEdge(FT, "A", "B")], branches)

    body.__name__ = f"convergence_node_refused_by_a_{refusing.__name__}_at_the_second_branch"
    return body


for _refusing in (SlotlessBranch, FrozenBranch):
    scenario()(_refused_at_the_second_branch(_refusing))

@scenario()
def convergence_node_slot_removed_mid_pass(impl, log):
    @dataclass(slots=True)
    class Branch:
        parent_proc: object
        convergence_node: object = None

    class Parent(str):
        __slots__ = ()

        def __hash__(self):
            log.append("remove slot")
            del Branch.convergence_node
            return str.__hash__(self)

    branches = [Branch("A"), Branch(Parent("B")), Branch("C")]
    impl.compute_convergence_nodes([DataEdge(FT, "A", "B")], branches)


# ---- the member's type becomes a descriptor, or the member changes class -----


class Member:
    pass


def _member_changes(how, where):
    def body(impl, log):
        class Kind(Member):
            pass

        class Other(Member):
            def __get__(self, obj, owner=None):
                log.append(("other get", owner.__name__))
                return "via-other"

        member = Kind()

        class Kinds:
            FALL_THROUGH = member

        def change():
            log.append(how)
            if how == "gains __get__":
                Kind.__get__ = lambda self, obj, owner=None: log.append(("get", owner.__name__)) or "via-get"
            else:
                member.__class__ = Other

        impl.FlowEdgeType = Kinds
        seen = "via-get" if how == "gains __get__" else "via-other"
        if where == "convergence":
            edges = [NS(edge_type=member, source="A", target="B"), NS(edge_type=Hook(change), source="B", target="C"),
                     NS(edge_type=seen, source="C", target="D"), NS(edge_type=member, source="D", target="E")]
            branches = [NS(parent_proc=p) for p in "ABCD"]
            impl.compute_convergence_nodes(edges, branches)
            return [b.convergence_node for b in branches]
        nodes = {n: NS(location=n) for n in "ABCD"}
        nodes["B"] = HookedLocation(change)
        edges = []
        impl.build_fall_through_edges(nodes, edges, list("ABCD"), set())
        return [(e.source, "member" if e.edge_type is member else e.edge_type) for e in edges]

    body.__name__ = f"fall_through_member_{how.replace(' ', '_').replace('__', '')}_in_{where}"
    return body


# ---- module namespace keys that are not exact str ----------------------------


for _how in ("gains __get__", "changes __class__"):
    for _where in ("convergence", "fall_through"):
        scenario()(_member_changes(_how, _where))

class NamespaceKey(str):
    """A key equal to a model name and hashing like it, whose comparisons
    are logged and answered by `answer(count)`.

    A lookup that the key answers False goes on probing, and the probe
    sequence can come back to the key's slot in the same lookup (whether it
    does depends on how the hash seed lays the dict out). With
    `one_answer_per_lookup`, a comparison that follows the key's own False
    answer with nothing logged in between is taken for that lookup asking
    again, and gets the same answer, neither logged nor counted: `count` is
    then the number of lookups. (Only for a scenario in which something is
    logged between any two lookups.)"""

    def __new__(cls, text, log, answer, one_answer_per_lookup=False):
        self = super().__new__(cls, text)
        self.log = log
        self.answer = answer
        self.count = 0
        self.one_answer_per_lookup = one_answer_per_lookup
        self.refused = None  # the log entry of the last False answer
        return self

    __hash__ = str.__hash__

    def __eq__(self, other):
        if self.one_answer_per_lookup and self.refused is not None and self.log and self.log[-1] is self.refused:
            return False
        self.count += 1
        entry = ("key ==", str(self), other, self.count)
        self.log.append(entry)
        answer = self.answer(self.count)
        self.refused = None if answer else entry
        return answer


def _rekey(impl, name, log, answer, one_answer_per_lookup=False):
    namespace = vars(impl)
    value = namespace.pop(name)
    namespace[NamespaceKey(name, log, answer, one_answer_per_lookup)] = value
    return value


def namespace_key_answers_then_stops_convergence(impl, log):
    # Found through the key twice, then no longer: NameError at the third edge.
    _rekey(impl, "FlowEdgeType", log, lambda count: count <= 2, one_answer_per_lookup=True)
    edges = [DataEdge(FT, s, t) for s, t in ("AB", "BC", "CD")]
    impl.compute_convergence_nodes(edges, [])


def namespace_key_answers_then_stops_fall_through(impl, log):
    _rekey(impl, "FlowEdge", log, lambda count: count != 2, one_answer_per_lookup=True)
    _rekey(impl, "FlowEdgeType", log, lambda count: True, one_answer_per_lookup=True)
    edges = []
    impl.build_fall_through_edges({n: NS(location=n) for n in "ABC"}, edges, list("ABC"), set())


def namespace_key_for_reachability(impl, log):
    _rekey(impl, "INTERNAL_EDGE_TYPES", log, lambda count: True)
    _rekey(impl, "deque", log, lambda count: True)
    edges = [reach_edge("A", "B"), reach_edge("B", "C")]
    return impl.find_unreachable_nodes(dict.fromkeys("ABCD"), edges, list("ABCD"), ["A"])


def _probes_per_lookup(impl, name, log):
    """How many times one lookup of `name` in the module's namespace asks
    the colliding key (whose False answer lets the lookup probe on, and the
    probe sequence may come back to the key's slot: the hash seed decides),
    logged as ("probes", name, n) in place of the comparisons it made."""
    before = len(log)
    assert sys.intern(name) not in vars(impl)
    made = len(log) - before
    del log[before:]
    log.append(("probes", name, made))


def name_missing_beside_a_colliding_key(impl, log):
    # The names live among the builtins; the namespace holds only keys that
    # hash alike and are not equal: each lookup probes the namespace once.
    for name in ("INTERNAL_EDGE_TYPES", "deque"):
        setattr(builtins, name, _rekey(impl, name, log, lambda count: False))
        _probes_per_lookup(impl, name, log)
    edges = [reach_edge("A", "B"), reach_edge("B", "C"), reach_edge("C", "D")]
    return impl.find_unreachable_nodes(dict.fromkeys("ABCD"), edges, list("ABCD"), ["A"])


def flow_edge_type_missing_beside_a_colliding_key(impl, log):
    builtins.FlowEdgeType = _rekey(impl, "FlowEdgeType", log, lambda count: False)
    builtins.FlowEdge = _rekey(impl, "FlowEdge", log, lambda count: False)
    for name in ("FlowEdgeType", "FlowEdge"):
        _probes_per_lookup(impl, name, log)
    edges = []
    impl.build_fall_through_edges({n: NS(location=n) for n in "ABC"}, edges, list("ABC"), set())
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


# ---- class dicts with keys that are not exact str ----------------------------
#
# The interpreter's attribute lookup compares such a key whenever it walks
# the class's MRO. Between walks it answers from its type cache, and how
# often Python code walks besides depends on what its instructions have
# specialised so far, which differs between a cold and a warm reference.
# So the scenarios compare only what the reads give; the comparisons the
# module makes are held against PyObject_GetAttr itself (the builtin
# getattr) in test_class_key_compared_as_the_generic_lookup_does.


class ClassKey(str):
    """Equal to its text and hashing like it; logs each comparison. With an
    owner, each comparison also changes the owner class, so that the type
    cache cannot answer the next read."""

    def __new__(cls, text, log):
        self = super().__new__(cls, text)
        self.log = log
        self.owner = None
        return self

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.log.append(("class key ==", str(self), other))
        if self.owner is not None:
            self.owner.comparisons = len(self.log)  # a new version of the class
        return str.__eq__(self, other)


def class_with_keys(name, bases, log, changing, plain_first=False, **attributes):
    keys = {ClassKey(attribute, log): value for attribute, value in attributes.items()}
    # (type() puts the namespace's keys first in the class's dict, in order.)
    cls = type(name, bases, {"plain": None, **keys} if plain_first else keys)
    if changing:
        for key in keys:
            key.owner = cls
    return cls


def key_edges(log, changing, plain_first=False):
    Edge = class_with_keys("Edge", (), log, changing, plain_first, source="FROM-CLASS")
    edges = []
    for target in "BCD":
        edge = Edge()
        edge.edge_type, edge.target = FT, target
        edges.append(edge)
    edges[1].source = "OWN"
    return edges, [NS(parent_proc="FROM-CLASS"), NS(parent_proc="OWN")]


def key_edges_behind_a_plain_key(log, changing):
    # An exact str key before the ClassKey: every key of a class's dict
    # decides whether looking in it can run code, not only the first.
    return key_edges(log, changing, plain_first=True)


def key_branches(log, changing):
    Base = class_with_keys("Base", (), log, changing, parent_proc="A", unrelated=0)
    Branch = type("Branch", (Base,), {})
    branches = [Branch(), Branch(), Branch()]
    branches[2].parent_proc = "B"
    return [DataEdge(FT, "A", "X"), DataEdge(FT, "B", "Y")], branches


def _class_key(make, changing):
    def body(impl, log):
        edges, branches = make([], changing)
        impl.compute_convergence_nodes(edges, branches)
        return [b.convergence_node for b in branches]

    body.__name__ = f"class_key_{make.__name__}{'_changing' if changing else ''}"
    return body


for _make in (key_edges, key_edges_behind_a_plain_key, key_branches):
    for _changing in (False, True):
        scenario()(_class_key(_make, _changing))

def generic_convergence(edges, branches):
    """The convergence pass with every attribute read and write made by
    PyObject_GetAttr / PyObject_SetAttr (getattr, setattr)."""
    fall_through = {}
    for edge in edges:
        if getattr(edge, "edge_type") == FT:
            fall_through[getattr(edge, "source")] = getattr(edge, "target")
    for bn in branches:
        setattr(bn, "convergence_node", fall_through.get(getattr(bn, "parent_proc")))


@pytest.mark.parametrize("changing", [False, True], ids=["cached", "changing"])
@pytest.mark.parametrize("make", [key_edges, key_edges_behind_a_plain_key, key_branches])
def test_class_key_compared_as_the_generic_lookup_does(make, changing):
    logs = {}
    results = {}
    for label, run_pass in (("module", graph.compute_convergence_nodes), ("generic", generic_convergence)):
        log: list = []
        edges, branches = make(log, changing)
        log.clear()  # setting up walks as warm or cold code does
        # Both runs start from the same state of the interpreter's type
        # cache, the only thing besides the class that decides whether a
        # lookup searches the class dicts again.
        sys._clear_type_cache()
        run_pass(edges, branches)
        logs[label] = log
        results[label] = [b.convergence_node for b in branches]
    assert results["module"] == results["generic"]
    assert logs["module"] == logs["generic"]


# ---- how long the current item lives ----------------------------------------------
#
# A Python `for` loop holds its current item until the next one is bound,
# and the last one until the function returns; so do the locals bound from
# `nodes.get` and `queue.popleft()`. Items made afresh by generators and
# methods log their own end.


class Mortal:
    """An object that logs its own end as ("del", tag)."""

    def __init__(self, log, tag, **attrs):
        self.log = log
        self.tag = tag
        for name, value in attrs.items():
            setattr(self, name, value)

    def __del__(self):
        self.log.append(("del", self.tag))


class MortalName(Mortal):
    """A paragraph name: hashes and compares like the str `label`."""

    def __init__(self, log, tag, label):
        super().__init__(log, tag, label=label)

    def __hash__(self):
        return hash(self.label)

    def __eq__(self, other):
        return (other.label if isinstance(other, MortalName) else other) == self.label


@scenario()
def lifetimes_in_convergence(impl, log):
    def edges():
        for i, kind in enumerate([FT, GO, FT]):
            log.append(("next edge", i))
            yield Mortal(log, f"edge {i}", edge_type=kind, source=f"S{i}", target=f"T{i}")
        log.append("edges done")

    def branches():
        for i in range(3):
            log.append(("next branch", i))
            yield Mortal(log, f"branch {i}", parent_proc=f"S{i}")
        log.append("branches done")

    impl.compute_convergence_nodes(edges(), branches())
    log.append("returned")


@scenario()
def lifetimes_in_fall_through(impl, log):
    class Nodes:
        def get(self, key):
            log.append(("get", key))
            return Mortal(log, f"node {key}", location=key.lower()) if key != "C" else None

    edges = []
    impl.build_fall_through_edges(Nodes(), edges, list("ABCDE"), {"B"})
    log.append("returned")
    return [(e.source, e.target, e.location) for e in edges]


@scenario()
def lifetimes_in_reachability(impl, log):
    class Nodes:
        def __iter__(self):
            for label in "ABC":
                log.append(("next name", label))
                yield MortalName(log, f"name {label}", label)

        def __contains__(self, name):
            label = name.label if isinstance(name, MortalName) else name
            return label in ("A", "B", "C")

    def members(i):
        for j in range(2):
            log.append(("next member", i, j))
            yield Mortal(log, f"member {i}.{j}")

    def edges():
        for i, (source, target) in enumerate(["AB", "BX", "CA"]):
            log.append(("next edge", i))
            yield Mortal(log, f"edge {i}", edge_type=GO, source=source, target=target, range_members=members(i))
        log.append("edges done")

    def entry_points():
        for label in ["Q", "A", "R"]:
            yield MortalName(log, f"entry {label}", label)

    result = impl.find_unreachable_nodes(Nodes(), edges(), list("ABC"), entry_points())
    log.append("returned")
    return result


# ---- types the attribute caches must leave to their own hooks ---------------


@scenario()
def attribute_supplied_by_getattr(impl, log):
    # A class with __getattr__ reads its instance dict first, like the
    # generic hook, but a name missing there goes to __getattr__, never to
    # an AttributeError of the cache's own.
    class Lazy:
        def __init__(self, **attributes):
            vars(self).update(attributes)

        def __getattr__(self, name):
            log.append(("getattr", name))
            return "LAZY-" + self.source

    edges = [Lazy(edge_type=FT, source="A", target="B"), Lazy(edge_type=FT, source="B"), Lazy(edge_type=FT, source="C")]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


@scenario()
def classes_as_edges(impl, log):
    # A class's attributes come from its MRO, not from its own dict alone.
    class Base:
        edge_type = FT
        target = "from Base"

    class EdgeA(Base):
        source = "A"

    class EdgeB(Base):
        source = "B"
        target = "own"

    branches = [NS(parent_proc=p) for p in "AB"]
    impl.compute_convergence_nodes([EdgeA, EdgeB, EdgeA], branches)
    return branches_state(branches)


@scenario()
def slot_of_a_subclass_on_its_base(impl, log):
    # The member descriptor of a subclass's slot, copied onto the base: it
    # does not apply to an instance of the base, which has no such field.
    class Base:
        __slots__ = ("edge_type", "source")

        def __init__(self, source):
            self.edge_type, self.source = FT, source

    class Longer(Base):
        __slots__ = ("target",)

    Base.target = Longer.__dict__["target"]
    longer = Longer("A")
    longer.target = "B"
    # Made one after another, so that memory past each but the last is the
    # next one's: a read of the field there would find something. Each
    # logs the comparison of its kind, made just before its target is read.
    bases = [Base(str(i)) for i in range(50)]
    for i, base in enumerate(bases):
        base.edge_type = Hook(lambda i=i: log.append(("kind", i)))
    impl.compute_convergence_nodes([longer, *bases], [])


@scenario()
def member_with_own_equality(impl, log):
    # The edge kinds compare by identity, the member does not: `==` asks
    # the member's reflected __eq__ once the left operand has declined.
    class Anything:
        def __eq__(self, other):
            log.append(("eq", getattr(other, "name", other)))
            return other is GO

        __hash__ = object.__hash__

    impl.FlowEdgeType = types.SimpleNamespace(FALL_THROUGH=Anything())
    edges = [NS(edge_type=FT, source="A", target="B"), NS(edge_type=GO, source="B", target="C")]
    branches = [NS(parent_proc=p) for p in "AB"]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


@scenario()
def fall_through_temporaries_released_in_order(impl, log):
    # The call's class is released first, then its values in the order
    # written; here the member and the location die with the call.
    class Node:
        def __init__(self, name):
            self.name = name

        @property
        def location(self):
            return Mortal(log, "location " + self.name)

    class Kinds:
        @property
        def FALL_THROUGH(self):
            return Mortal(log, "member")

    def make_edge(source, target, edge_type, location):
        log.append(("edge", source, target))
        return (source, target)

    impl.FlowEdgeType = Kinds()
    impl.FlowEdge = make_edge
    edges = []
    impl.build_fall_through_edges({n: Node(n) for n in "ABC"}, edges, list("ABC"), set())
    log.append("returned")
    return edges


@scenario()
def fall_through_last_node_and_edge_released_in_order(impl, log):
    # The last node read and the last edge made are the pass's own last
    # references when the caller's `edges` does not keep what it is given:
    # both die as the call returns, in Python's order.
    class Nodes:
        def get(self, key):
            return Mortal(log, f"node {key}", location=key.lower())

    class Dropping:
        def append(self, edge):
            log.append(("append", edge.tag))

    impl.FlowEdge = lambda source, target, edge_type, location: Mortal(log, f"edge {source}{target}")
    impl.build_fall_through_edges(Nodes(), Dropping(), list("ABC"), set())
    log.append("returned")


@scenario()
def reachability_kind_and_internal_types_released_in_order(impl, log):
    # `edge.edge_type in INTERNAL_EDGE_TYPES`: the kind is released before
    # the container, here both the last references, since the container
    # rebinds the module-level name while it is asked.
    class Internal(Mortal):
        def __contains__(self, kind):
            log.append(("contains", kind.tag))
            impl.INTERNAL_EDGE_TYPES = Internal(log, "internal after " + kind.tag)
            return True

    class Edge:
        def __init__(self, source, target):
            self.source, self.target, self.range_members = source, target, []

        @property
        def edge_type(self):
            return Mortal(log, "kind " + self.source)

    impl.INTERNAL_EDGE_TYPES = Internal(log, "internal")
    result = impl.find_unreachable_nodes(dict.fromkeys("ABC"), [Edge("A", "B"), Edge("B", "C")], list("ABC"), ["A"])
    impl.INTERNAL_EDGE_TYPES = None
    log.append("returned")
    return result


def test_scenarios_reach_what_they_aim_at(impl, namespaces):
    # A few spot checks that the scenarios really exercise the paths they name,
    # on each implementation.
    def run(body):
        namespaces()
        return play(body, impl)

    ending = run(class_attribute_replaced_mid_pass)
    assert ending.value == ["B", "PATCHED-B", "PATCHED-C"] and ending.log == ["patch"]
    ending = run(slot_emptied_mid_pass)
    assert type(ending.error) is AttributeError
    assert str(ending.error).endswith("SlotEdge' object has no attribute 'target'")
    ending = run(descriptor_of_another_class)
    assert type(ending.error) is TypeError
    ending = run(member_replaced_mid_pass)
    assert ending.log == ["rebind", "first freed"]
    ending = run(metaclass_descriptor_added_mid_pass)
    assert ending.value == ["B", None, "D"]
    ending = run(init_sees_keywords_in_order)
    assert ending.log[0] == ((), [("source", "A"), ("target", "B"), ("edge_type", FT), ("location", "a")])
    ending = run(init_returns_a_value)
    assert type(ending.error) is TypeError and str(ending.error) == "__init__() should return None, not 'int'"
    ending = run(init_rebinds_itself)
    assert ending.log == ["first init", "second init", "second init"]
    ending = run(abstract_class)
    assert type(ending.error) is TypeError and "abstract" in str(ending.error)
    # The later objects' AttributeError carries what the printed hint needs.
    ending = run(_missing_attribute("slotted", "target"))
    assert ending.error.name == "target" and ending.error.obj.source == "E"
    ending = run(_missing_attribute("plain", "target"))
    assert traceback.format_exception(ending.error)[-1].endswith("Did you mean: 'targets'?\n")
    ending = run(fall_through_member_deleted_mid_pass)
    assert traceback.format_exception(ending.error)[-1].endswith("Did you mean: 'FALLTHROUGH'?\n")


def test_class_dict_lookup_that_raises_ends_the_walk_there(impl):
    # A class dict holding a str-subclass key equal in hash to the name,
    # whose comparison raises: the interpreter's own walk of the MRO stops
    # at that dict (and then finds the value in the instance dict); so must
    # the walk that decides what to cache. Classes further down the MRO
    # are never searched.
    compared = []

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            compared.append(self.owner)
            raise LookupError(self.owner)

    def key(owner):
        k = Key("target")
        k.owner = owner
        return k

    class Far:
        vars()[key("Far")] = "far"

    class Near(Far):
        vars()[key("Near")] = "near"

    class Edge(Near):
        def __init__(self, source, target):
            self.edge_type, self.source = FT, source
            self.__dict__["target"] = target

    branches = [SlotBranch("A"), SlotBranch("B")]
    impl.compute_convergence_nodes([Edge("A", "B"), Edge("B", "C")], branches)
    assert branches_state(branches) == ["B", "C"]
    assert set(compared) == {"Near"}


@pytest.mark.parametrize("name", ["memoryview", "bytearray", "mappingproxy", "class_with_own_equality"])
def test_fall_through_of_its_own_equality_decides(impl, namespaces, name):
    # Only the edge whose kind holds the same bytes is a fall-through one.
    namespaces()
    ending = play(_kinds_against(name, FALL_THROUGH_KINDS[name]), impl)
    assert ending.error is None and ending.value == [None, "C", None, None]


@pytest.mark.parametrize("base, message", [
    (str, "str() takes at most 3 keyword arguments (4 given)"),
    (zip, "zip() takes at most 1 keyword argument (4 given)"),
    (itertools.count, "count() takes at most 2 keyword arguments (4 given)"),
])
def test_new_of_a_builtin_base_is_given_the_keywords(impl, namespaces, base, message):
    namespaces()
    ending = play(_edge_class_on(base), impl)
    assert type(ending.error) is TypeError and str(ending.error) == message
    assert ending.log == []


def test_init_failure_traceback(impl, monkeypatch):
    # The caller's entry, then the pass's, then __init__'s own frame.
    class Edge:
        def __init__(self, **kwargs):
            raise LookupError("refused")

    monkeypatch.setattr(impl, "FlowEdge", Edge)
    nodes = {n: types.SimpleNamespace(location=None) for n in "AB"}
    with pytest.raises(LookupError) as info:
        impl.build_fall_through_edges(nodes, [], ["A", "B"], set())
    entries = entries_written_alike(info.value, impl)[1:]
    assert entries[0] == ("pass", "wendlestock.analysis.program_flow.graph.build_fall_through_edges", 51)
    assert entries[1][0] == "__init__" and len(entries) == 2


def test_cached_slot_reads_keep_nothing_alive(impl):
    # After a pass, the only references to the caller's objects are the
    # caller's own: no cache holds a class, a descriptor or a value.
    Edge = slotted_edge_class()
    edges = [Edge("A", "B", FT), Edge("B", "C", FT)]
    branches = [SlotBranch("A"), SlotBranch("B")]
    impl.compute_convergence_nodes(edges, branches)
    watch = weakref.ref(Edge)
    del edges, Edge
    gc.collect()
    assert watch() is None


# ---- instance dicts and node maps with a key that fights back --------------
#
# A str subclass whose hash equals an attribute's or a name's makes every
# lookup of that name compare with it; its __eq__ raises. Where Python
# reports such a failure in its own way (a store into an instance dict
# reports a KeyError as the missing attribute), the module must too.


class Armed:
    """Raises from the colliding keys' __eq__ only while a pass runs, so that
    comparing the two runs' objects afterwards does not."""

    def __init__(self):
        self.on = False

    def run(self, call):
        self.on = True
        try:
            call()
        finally:
            self.on = False


def colliding_key(text, error, armed):
    class Colliding(str):
        def __hash__(self):
            return hash(text)

        def __eq__(self, other):
            if armed.on:
                raise error
            return str.__eq__(self, other)

        __ne__ = str.__ne__

    return Colliding("collides with " + text)


@scenario(raises=(AttributeError, "'types.SimpleNamespace' object has no attribute 'convergence_node'", 76))
def branch_dict_store_raises_key_error(impl, log):
    armed = Armed()
    bn = types.SimpleNamespace(parent_proc="A")
    vars(bn)[colliding_key("convergence_node", KeyError("from __eq__"), armed)] = None
    edges = [types.SimpleNamespace(edge_type=FT, source="A", target="B")]
    armed.run(lambda: impl.compute_convergence_nodes(edges, [bn]))


@scenario(raises=(LookupError, "from __eq__", 74))
def edge_dict_lookup_raises(impl, log):
    armed = Armed()
    edge = types.SimpleNamespace(edge_type=FT, target="B")
    vars(edge)[colliding_key("source", LookupError("from __eq__"), armed)] = None
    armed.run(lambda: impl.compute_convergence_nodes([edge], []))


@scenario(raises=(LookupError, "from __eq__", 30))
def node_map_lookup_raises(impl, log):
    armed = Armed()
    nodes = {colliding_key("A", LookupError("from __eq__"), armed): FlowNodeLike()}
    armed.run(lambda: impl.build_fall_through_edges(nodes, [], ["A", "B"], set()))


@scenario(raises=(AttributeError, "'function' object has no attribute 'edge_type'", 73))
def edge_of_a_function_without_attributes(impl, log):
    def edge():
        pass

    impl.compute_convergence_nodes([edge], [])


@scenario(raises=(AttributeError, "'function' object has no attribute 'parent_proc'", 76))
def branch_of_a_function_without_attributes(impl, log):
    def branch():
        pass

    branch.parent_proc = "A"
    del branch.__dict__["parent_proc"]  # the dict exists but lacks the name
    impl.compute_convergence_nodes([], [branch])


class FlowNodeLike:
    location = None


# A name missing from the namespace but bound among the builtins: each
# lookup probes the namespace once, asking the colliding key as often as
# one lookup of that dict does (the scenario measures it first). How often
# Python code asks besides (while its instructions specialise and
# deoptimise around the odd key) is the interpreter's own business, so the
# module is held to the generic protocol directly: one lookup at every use.
@pytest.mark.parametrize("scenario, lookups", [
    (name_missing_beside_a_colliding_key, {"INTERNAL_EDGE_TYPES": 3, "deque": 1}),
    (flow_edge_type_missing_beside_a_colliding_key, {"FlowEdge": 2, "FlowEdgeType": 4}),
], ids=lambda v: getattr(v, "__name__", ""))
def test_missing_name_probes_the_namespace_once_per_lookup(both, scenario, lookups):
    native, python = both(scenario)
    assert native.error is None and python.error is None
    assert native.value == python.value
    probes = {entry[1]: entry[2] for entry in native.log if entry[0] == "probes"}
    for name, count in lookups.items():
        made = sum(1 for entry in native.log if entry[0] == "key ==" and entry[1] == name)
        assert probes[name] >= 1 and made == count * probes[name], (name, probes, native.log)


# ---- classes and instances the shortcuts must leave to the generic path ----
#
# Each of these is a class or an instance that one of the shortcuts does not
# take on (an odd metaclass, a class out of version tags, a key that is not
# an exact str, a static type, a member of another kind): the pass must give
# Python's answer for it all the same.


class OwnKey(str):
    """A dict key with str's hash and an equality of its own."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)

    __ne__ = str.__ne__


def convergence_with_kinds(impl, kinds, first="ft", third="ft"):
    impl.FlowEdgeType = kinds
    NS = types.SimpleNamespace
    edges = [
        NS(edge_type=first, source="A", target="B"),
        NS(edge_type="other", source="B", target="C"),
        NS(edge_type=third, source="C", target="D"),
    ]
    branches = [NS(parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


@scenario()
def metaclass_with_own_getattribute(impl, log):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "FALL_THROUGH":
                log.append("meta read")
            return super().__getattribute__(name)

    class Kinds(metaclass=Meta):
        FALL_THROUGH = "ft"

    return convergence_with_kinds(impl, Kinds)


@scenario()
def metaclass_with_own_getattr(impl, log):
    class Meta(type):
        def __getattr__(cls, name):
            log.append(("meta getattr", name))
            return "ft"

    class Kinds(metaclass=Meta):
        pass

    return convergence_with_kinds(impl, Kinds)


_PY_TP_GETATTRO = 58  # typeslots.h
# The log of the scenario in progress, innermost last.
_C_GETATTRO_LOGS: list[list] = []


@ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)
def _logging_getattro(cls, name):
    if _C_GETATTRO_LOGS and name == "FALL_THROUGH":
        _C_GETATTRO_LOGS[-1].append("C getattro")
    return type.__getattribute__(cls, name)


def _metaclass_with_c_getattro():
    """A metaclass made by PyType_FromSpecWithBases on type, whose
    tp_getattro is a C function of its own: a ctypes callback, which lies
    elsewhere in memory than type's own (the Python-level hooks of the
    scenarios above all lie in the interpreter's library)."""
    hook = ctypes.cast(_logging_getattro, ctypes.c_void_p)
    table = (TypeSlot * 2)(TypeSlot(_PY_TP_GETATTRO, hook), TypeSlot(0, None))
    spec = TypeSpec(b"fast_paths.CGetattroMeta", 0, 0, 0, table)
    make = ctypes.pythonapi.PyType_FromSpecWithBases
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(TypeSpec), ctypes.py_object]
    return make(ctypes.byref(spec), (type,))


CGetattroMeta = _metaclass_with_c_getattro()


@scenario()
def metaclass_with_c_getattro(impl, log):
    Kinds = CGetattroMeta("Kinds", (), {"FALL_THROUGH": "ft"})
    _C_GETATTRO_LOGS.append(log)
    try:
        return convergence_with_kinds(impl, Kinds)
    finally:
        _C_GETATTRO_LOGS.remove(log)


@scenario()
def metaclass_out_of_version_tags(impl, log):
    class Meta(type):
        pass

    out_of_version_tags(Meta)

    class Kinds(metaclass=Meta):
        FALL_THROUGH = "ft"

    class Trigger(str):
        __slots__ = ()

        def __eq__(self, other):
            log.append("meta property")
            Meta.FALL_THROUGH = property(lambda cls: "meta-ft")
            return False

        __hash__ = str.__hash__

    return convergence_with_kinds(impl, Kinds, third="meta-ft") + \
        convergence_with_kinds(impl, Kinds, first=Trigger("x"), third="meta-ft")


@scenario()
def metaclass_dict_with_own_key(impl, log):
    Meta = type("Meta", (type,), {OwnKey("x"): 1})
    Kinds = Meta("Kinds", (), {"FALL_THROUGH": "ft"})
    return convergence_with_kinds(impl, Kinds)


@scenario()
def class_dict_with_own_key(impl, log):
    Kinds = type("Kinds", (), {OwnKey("x"): 1, "FALL_THROUGH": "ft"})
    return convergence_with_kinds(impl, Kinds)


@scenario()
def class_given_another_metaclass_mid_pass(impl, log):
    class Meta1(type):
        pass

    class Meta2(type):
        FALL_THROUGH = property(lambda cls: "meta-ft")

    class Kinds(metaclass=Meta1):
        FALL_THROUGH = "ft"

    class Trigger(str):
        __slots__ = ()

        def __eq__(self, other):
            log.append("new metaclass")
            Kinds.__class__ = Meta2
            return False

        __hash__ = str.__hash__

    return convergence_with_kinds(impl, Kinds, first="ft") + \
        convergence_with_kinds(impl, Kinds, first=Trigger("x"), third="meta-ft")


@scenario()
def static_types_as_flow_edge(impl, log):
    return build_with(impl, types.SimpleNamespace), build_with(impl, dict)


@scenario()
def class_made_abstract_by_hand(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            log.append("init must not run")

    Edge.__abstractmethods__ = frozenset({"x"})
    return build_with(impl, Edge)


@scenario()
def class_without_new_or_init(impl, log):
    class Edge:
        pass

    return build_with(impl, Edge)


@scenario()
def edge_class_out_of_version_tags(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            log.append(sorted(kwargs))

    out_of_version_tags(Edge)
    return build_with(impl, Edge)


@scenario()
def edge_class_dict_with_own_key(impl, log):
    def __init__(self, **kwargs):
        log.append(sorted(kwargs))

    return build_with(impl, type("Edge", (), {"__init__": __init__, OwnKey("x"): 1}))


# Classes another __new__ than object's makes instances of (a built-in
# base's, or one of Python's): type.__call__ hands that __new__ the keywords
# too, which it may refuse, take or ignore before __init__ runs. Callables
# that are no classes at all are called as they are.
def _edge_class_on(base):
    def body(impl, log):
        def __init__(self, **kwargs):
            log.append((base.__name__, sorted(kwargs)))

        return build_with(impl, type(f"EdgeOn{base.__name__.title()}", (base,), {"__init__": __init__}))

    body.__name__ = f"edge_class_based_on_{base.__module__}_{base.__name__}".replace(".", "_")
    return body


def _python_new_bases():
    class TakesKeywords:
        def __new__(cls, **kwargs):
            return super().__new__(cls)

    class NeedsSource:
        def __new__(cls, source, **kwargs):
            return super().__new__(cls)

    class RefusesKeywords:
        def __new__(cls):
            return super().__new__(cls)

    Pair = collections.namedtuple("Pair", "source target edge_type location")
    return [TakesKeywords, NeedsSource, RefusesKeywords, Pair]


EDGE_BASES = [
    int, float, complex, str, bytes, bytearray, tuple, list, dict, set, frozenset, Exception, OSError,
    enumerate, reversed, zip, map, filter, property, super, staticmethod, types.SimpleNamespace,
    types.ModuleType, weakref.ref, functools.partial, itertools.count, itertools.repeat, itertools.chain,
    collections.deque, collections.OrderedDict, collections.defaultdict, io.StringIO, io.BytesIO,
    array.array, decimal.Decimal, datetime.date, *_python_new_bases(),
]

for _base in EDGE_BASES:
    scenario()(_edge_class_on(_base))


class _Factory:
    def __init__(self, log):
        self.log = log

    def make(self, **kwargs):
        self.log.append(("make", sorted(kwargs)))
        return types.SimpleNamespace(**kwargs)


class _LoggedInit:
    def __init__(self, log):
        self.log = log

    def __call__(self, **kwargs):
        self.log.append(("called", sorted(kwargs)))
        return types.SimpleNamespace(**kwargs)


def _plain_edge_class(log):
    class Edge:
        def __init__(self, **kwargs):
            log.append(("init", sorted(kwargs)))

    return Edge


EDGE_FACTORIES = {
    "partial_of_a_class": lambda log: functools.partial(_plain_edge_class(log)),
    "partial_of_dict": lambda log: functools.partial(dict, extra=1),
    "bound_method": lambda log: _Factory(log).make,
    "callable_instance": _LoggedInit,
    "lambda": lambda log: lambda **kwargs: log.append(("lambda", sorted(kwargs))),
    "builtin_method_without_keywords": lambda log: dict.fromkeys,
    "builtin_function_refusing_the_keywords": lambda log: print,
    "operator_callable": lambda log: operator.itemgetter("source"),
    "type_call_bound_to_a_class": lambda log: types.SimpleNamespace.__call__,
}


def _edge_factory(name, make):
    def body(impl, log):
        return build_with(impl, make(log))

    body.__name__ = f"edge_factory_{name}"
    return body


for _name, _make in EDGE_FACTORIES.items():
    scenario()(_edge_factory(_name, _make))


def fall_through_with_nodes(impl, nodes, order="AB"):
    edges = []
    impl.build_fall_through_edges(nodes, edges, list(order), set())
    return [(e.source, e.target, e.location) for e in edges]


# The first node's read lets the module learn the class; the second one,
# through what it learnt, fails.
@scenario()
def getattr_raises_error_with_obj_only(impl, log):
    sentinel = object()

    class Node:
        def __init__(self, refuse):
            self.refuse = refuse

        def __getattr__(self, name):
            if self.refuse:
                raise AttributeError("refused", obj=sentinel)
            return "found"

    return fall_through_with_nodes(impl, {"A": Node(False), "B": Node(True), "C": Node(False)}, "ABC")


def _error_with_raising_field(field_name):
    def refuse(self, value):
        raise LookupError(f"{field_name} cannot be set")

    Error = type("Error", (AttributeError,), {field_name: property(lambda self: None, refuse)})

    def body(impl, log):
        class Node:
            def __init__(self, refuse):
                self.refuse = refuse

            def __getattr__(self, name):
                if self.refuse:
                    raise Error("refused")
                return "found"

        return fall_through_with_nodes(impl, {"A": Node(False), "B": Node(True), "C": Node(False)}, "ABC")

    body.__name__ = f"attribute_error_whose_{field_name}_cannot_be_set"
    return body


for _field in ("name", "obj"):
    scenario()(_error_with_raising_field(_field))

@scenario()
def read_only_member_as_convergence_node(impl, log):
    zoneinfo = pytest.importorskip("zoneinfo")

    class Branch:
        parent_proc = "A"
        convergence_node = zoneinfo.ZoneInfo.__dict__["key"]

    edges = [types.SimpleNamespace(edge_type=FT, source="A", target="B")]
    impl.compute_convergence_nodes(edges, [Branch()])


@scenario()
def dir_entry_name_as_convergence_node(impl, log):
    import os

    class Branch:
        parent_proc = "A"
        convergence_node = os.DirEntry.__dict__["name"]

    edges = [types.SimpleNamespace(edge_type=FT, source="A", target="B")]
    impl.compute_convergence_nodes(edges, [Branch()])


@scenario()
def old_style_object_member_as_location(impl, log):
    class Node(StopIteration):
        location = StopIteration.__dict__["value"]

    return fall_through_with_nodes(impl, {"A": Node("a"), "B": Node(), "C": Node("c")}, "ABC")


@scenario()
def exception_instances_as_branches(impl, log):
    class Branch(Exception):
        parent_proc = "A"

    edges = [types.SimpleNamespace(edge_type=FT, source="A", target="B")]
    branches = [Branch(), Branch("with args")]
    impl.compute_convergence_nodes(edges, branches)
    return [(vars(b), b.convergence_node) for b in branches]


@scenario()
def branch_dict_store_raises_value_error(impl, log):
    armed = Armed()
    bn = types.SimpleNamespace(parent_proc="A")
    vars(bn)[colliding_key("convergence_node", ValueError("from __eq__"), armed)] = None
    edges = [types.SimpleNamespace(edge_type=FT, source="A", target="B")]
    armed.run(lambda: impl.compute_convergence_nodes(edges, [bn]))


@pytest.mark.filterwarnings("ignore:NotImplemented should not be used:DeprecationWarning")
@pytest.mark.parametrize("case", scenarios_of(__name__), ids=lambda case: case.name)
def test_shortcut_agrees_with_generic_path(namespaces, case):
    check_scenario(case)


def model_name_rebound_under_an_equal_key(impl, log):
    # The key equals "FlowEdge" but is another str object.
    class Edge:
        def __init__(self, **kwargs):
            log.append(sorted(kwargs))

    namespace = vars(impl)
    del namespace["FlowEdge"]
    key = "".join(["Flow", "Edge"])
    assert key == "FlowEdge" and key is not sys.intern("FlowEdge")
    namespace[key] = Edge
    nodes = {n: types.SimpleNamespace(location=n) for n in "ABC"}
    edges = []
    impl.build_fall_through_edges(nodes, edges, list("ABC"), set())
    return [type(e).__name__ for e in edges]


def test_model_name_bound_under_an_equal_key(both):
    native, python = both(model_name_rebound_under_an_equal_key)
    check(native, python)
    assert native.value == python.value == ["Edge", "Edge"]


# A namespace key that answers a lookup and then stops: how often Python
# code itself compares with such a key depends on the interpreter's
# internals (its instructions specialise and deoptimise around it, and the
# hash seed lays the dict out), so the module is held to the generic
# protocol directly: one lookup, hence one comparison, at every use.
@pytest.mark.parametrize("scenario, error_name, lookups", [
    (namespace_key_answers_then_stops_convergence, "FlowEdgeType", {"FlowEdgeType": 3}),
    (namespace_key_answers_then_stops_fall_through, "FlowEdge", {"FlowEdge": 2, "FlowEdgeType": 1}),
    (namespace_key_for_reachability, None, {"INTERNAL_EDGE_TYPES": 2, "deque": 1}),
], ids=lambda v: getattr(v, "__name__", None))
def test_namespace_key_is_asked_at_every_use(both, scenario, error_name, lookups):
    native, python = both(scenario)
    if error_name is None:
        assert native.error is None and native.value == python.value
    else:
        assert type(native.error) is NameError and native.error.name == error_name
        assert str(native.error) == f"name '{error_name}' is not defined"
    for name, count in lookups.items():
        assert sum(1 for entry in native.log if entry[1] == name) == count, native.log
