"""What a call learnt must not mislead the next one.

The module's shortcuts remember, from one call to the next, how a type
resolves an attribute, what a class attribute or a module-level name is, and
how a class is constructed, each under the interpreter's version tag for it.
Every case here makes a first call (which teaches the module), changes one
fact that knowledge rests on, and calls again: the second call must end as
the reference's does, in every detail `strict.check` compares. The cases run
on every build; on the generic build they hold the reference to the same
expectations.
"""

from __future__ import annotations

import builtins
import collections
import enum
import gc
import types
from dataclasses import dataclass, field

import pytest

from stand_ins import out_of_version_tags
from strict import check
from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO
PERFORM = FlowEdgeType.PERFORM

CASES = []


def case(function):
    CASES.append(function)
    return function


def edge_class():
    @dataclass
    class Edge:
        source: str
        target: str
        edge_type: object
        location: object = None
        range_members: list = field(default_factory=list)

    return Edge


def branch_class():
    @dataclass
    class Branch:
        parent_proc: str
        convergence_node: object = None

    return Branch


@dataclass
class Node:
    name: str
    location: object = None


def fixed_target(value, log=None):
    """A property that answers `value` for `target` and lets __init__ store."""
    def get(self):
        if log is not None:
            log.append("target read")
        return value
    return property(get, lambda self, v: None)


def program(Edge):
    names = ["MAIN", "A", "B", "C", "D"]
    nodes = {n: Node(n, location=f"at {n}") for n in names}
    edges = [Edge("MAIN", "A", FlowEdgeType.PERFORM_THRU, range_members=["A", "B", "C"]), Edge("B", "D", GO)]
    return nodes, edges, names


def all_three(impl, Edge, Branch, entry=("MAIN",)):
    """The three passes in order; what a caller sees of their results."""
    nodes, edges, names = program(Edge)
    impl.build_fall_through_edges(nodes, edges, names, {"MAIN", "B"})
    branches = [Branch("A"), Branch("C"), Branch("MAIN")]
    impl.compute_convergence_nodes(edges, branches)
    unreachable = impl.find_unreachable_nodes(nodes, edges, names, list(entry))
    return ([(type(e).__name__, e.source, e.target, kind(e.edge_type), e.location) for e in edges],
            [b.convergence_node for b in branches], unreachable)


def kind(member):
    """An edge kind as both runs can compare it: each run makes its own classes."""
    return f"{type(member).__name__}.{getattr(member, 'name', member)}"


def twice(impl, change, Edge=None, Branch=None):
    """A call, the change, the same call again; both outcomes."""
    Edge = Edge or edge_class()
    Branch = Branch or branch_class()
    impl.FlowEdge = Edge
    first = all_three(impl, Edge, Branch)
    change(impl, Edge, Branch)
    try:
        second = all_three(impl, Edge, Branch)
    except Exception as exc:  # the ending of the second call is what is compared
        second = (type(exc).__name__, str(exc))
    return first, second


# ---- a class gains or loses what decides an attribute ----------------------------


@case
def edge_class_gains_property(impl, log):
    def change(impl, Edge, Branch):
        Edge.target = fixed_target("D", log)
    return twice(impl, change)


@case
def edge_class_loses_property(impl, log):
    Edge = edge_class()
    Edge.kind_note = property(lambda self: "note")

    class Slotted:
        __slots__ = ("source", "_target", "edge_type", "location", "range_members")

        def __init__(self, source, target, edge_type, location=None, range_members=()):
            self.source, self._target, self.edge_type = source, target, edge_type
            self.location, self.range_members = location, list(range_members)

        target = property(lambda self: self._target)

    def change(impl, Edge, Branch):
        del Slotted.target
        Slotted.target = property(lambda self: log.append("new target") or self._target)
    return twice(impl, change, Edge=Slotted)


@case
def slot_shadowed_by_property(impl, log):
    @dataclass(slots=True)
    class Edge:
        source: str
        target: str
        edge_type: object
        location: object = None
        range_members: list = field(default_factory=list)

    slot = Edge.target

    def change(impl, Edge_, Branch):
        Edge.target = property(lambda self: log.append("target read") or slot.__get__(self), slot.__set__)
    return twice(impl, change, Edge=Edge)


@case
def class_attribute_rebound(impl, log):
    class Kinds:
        FALL_THROUGH = "falls"

    impl.FlowEdgeType = Kinds

    def change(impl, Edge, Branch):
        Kinds.FALL_THROUGH = "falls again"
    return twice(impl, change)


@case
def metaclass_attribute_becomes_data_descriptor(impl, log):
    # The metaclass holds an attribute of the member's name, shadowed by the
    # class's own member until its class gains __get__ and __set__: then
    # it decides the lookup, though neither the metaclass's nor the kinds
    # class's tag changed.
    class Marker:
        pass

    class Meta(type):
        FALL_THROUGH = Marker()

    class Kinds(metaclass=Meta):
        FALL_THROUGH = "falls"

    impl.FlowEdgeType = Kinds

    def change(impl, Edge, Branch):
        Marker.__get__ = lambda self, cls, owner=None: log.append("meta read") or "falls through the metaclass"
        Marker.__set__ = lambda self, cls, value: None
    return twice(impl, change)


@case
def edge_class_gains_getattribute(impl, log):
    def change(impl, Edge, Branch):
        def __getattribute__(self, name):
            log.append(("get", name))
            return object.__getattribute__(self, name)
        Edge.__getattribute__ = __getattribute__
    return twice(impl, change)


@case
def branch_class_gains_setattr(impl, log):
    def change(impl, Edge, Branch):
        def __setattr__(self, name, value):
            log.append(("set", name, value))
            object.__setattr__(self, name, f"<{value}>")
        Branch.__setattr__ = __setattr__
    return twice(impl, change)


@case
def branch_class_gains_slot_like_descriptor(impl, log):
    def change(impl, Edge, Branch):
        class Store:
            def __set__(self, obj, value):
                log.append(("store", value))
                obj.__dict__["stored"] = value

            def __get__(self, obj, owner=None):
                return None if obj is None else obj.__dict__.get("stored")
        Branch.convergence_node = Store()
    return twice(impl, change)


@case
def edge_class_gains_init(impl, log):
    def change(impl, Edge, Branch):
        original = Edge.__init__

        def __init__(self, *args, **kwargs):
            log.append(("init", tuple(sorted(kwargs))))
            original(self, *args, **kwargs)
            self.location = "replaced"
        Edge.__init__ = __init__
    return twice(impl, change)


@case
def edge_class_gains_new(impl, log):
    def change(impl, Edge, Branch):
        def __new__(cls, *args, **kwargs):
            log.append(("new", tuple(sorted(kwargs))))
            return object.__new__(cls)
        Edge.__new__ = __new__
    return twice(impl, change)


@case
def edge_class_init_returns_something(impl, log):
    def change(impl, Edge, Branch):
        original = Edge.__init__

        def __init__(self, *args, **kwargs):
            original(self, *args, **kwargs)
            return 0
        Edge.__init__ = __init__
    return twice(impl, change)


@case
def instance_class_reassigned(impl, log):
    Branch = branch_class()

    class Other:
        def __setattr__(self, name, value):
            log.append(("other set", name))
            object.__setattr__(self, name, value)

    def change(impl, Edge, Branch_):
        pass

    Edge = edge_class()
    impl.FlowEdge = Edge
    nodes, edges, names = program(Edge)
    impl.build_fall_through_edges(nodes, edges, names, {"MAIN", "B"})
    branches = [Branch("A"), Branch("C")]
    impl.compute_convergence_nodes(edges, branches)
    first = [b.convergence_node for b in branches]
    for b in branches:
        b.__class__ = Other
    edges[0].__class__ = type("Renamed", (Edge,), {"target": fixed_target("C")})
    impl.compute_convergence_nodes(edges, branches)
    return first, [vars(b) for b in branches], impl.find_unreachable_nodes(nodes, edges, names, ["MAIN"])


@case
def metaclass_attribute_shadows_member(impl, log):
    class Meta(enum.EnumMeta):
        pass

    class Kind(enum.Enum, metaclass=Meta):
        FALL_THROUGH = "ft"
        GO_TO = "go"

    impl.FlowEdgeType = Kind

    def change(impl, Edge, Branch):
        Meta.FALL_THROUGH = property(lambda cls: log.append("meta read") or Kind.GO_TO)
    return twice(impl, change)


@case
def member_class_gains_eq(impl, log):
    class Kind(enum.Enum):
        FALL_THROUGH = "ft"
        GO_TO = "go"
        PERFORM_THRU = "thru"

    impl.FlowEdgeType = Kind
    impl.INTERNAL_EDGE_TYPES = set(Kind)

    def change(impl, Edge, Branch):
        def __eq__(self, other):
            log.append(("eq", self.name, getattr(other, "name", other)))
            return self is other
        Kind.__eq__ = __eq__
        Kind.__hash__ = object.__hash__

    Edge = edge_class()
    impl.FlowEdge = Edge
    nodes, edges, names = program(Edge)
    edges[:] = [Edge("MAIN", "A", Kind.PERFORM_THRU, range_members=["A", "B", "C"]), Edge("B", "D", Kind.GO_TO)]
    impl.build_fall_through_edges(nodes, edges, names, {"MAIN", "B"})
    branches = [branch_class()("A")]
    impl.compute_convergence_nodes(edges, branches)
    change(impl, Edge, None)
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches], impl.find_unreachable_nodes(nodes, edges, names, ["MAIN"])


# ---- classes freed and made again --------------------------------------------------


@case
def classes_freed_and_made_again(impl, log):
    """New classes of alternating shapes, each made after the last one was
    freed (often at the same address), each read by the same sites."""
    outcomes = []
    addresses = set()
    for round_ in range(12):
        if round_ % 3 == 0:
            Edge = edge_class()
        elif round_ % 3 == 1:
            @dataclass(slots=True)
            class Edge:
                source: str
                target: str
                edge_type: object
                location: object = None
                range_members: list = field(default_factory=list)
        else:
            Edge = edge_class()
            Edge.target = fixed_target(f"T{round_}")
        addresses.add(id(Edge))
        impl.FlowEdge = Edge
        outcomes.append(all_three(impl, Edge, branch_class()))
        del Edge
        impl.FlowEdge = None
        gc.collect()
    return outcomes


# ---- a class out of version tags ------------------------------------------------


@case
def class_out_of_version_tags(impl, log):
    Edge = edge_class()

    def change(impl, Edge, Branch):
        # Every change takes a new tag; past the interpreter's limit per
        # class the class gets none, and nothing may be trusted about it.
        out_of_version_tags(Edge)
        Edge.target = fixed_target("D")
    first, second = twice(impl, change, Edge=Edge)

    def again(impl, Edge, Branch):
        del Edge.target
    third = twice(impl, again, Edge=Edge)
    return first, second, third


@case
def init_replaced_on_class_out_of_version_tags(impl, log):
    Edge = out_of_version_tags(edge_class())

    def change(impl, Edge, Branch):
        # No tag changes with it: nothing learnt about the class may be
        # used again.
        init = Edge.__init__

        def __init__(self, *args, **kwargs):
            init(self, *args, **kwargs)
            self.location = "made by the new __init__"
        Edge.__init__ = __init__
    return twice(impl, change, Edge=Edge)


# ---- module-level names ------------------------------------------------------------


@case
def flow_edge_rebound(impl, log):
    def change(impl, Edge, Branch):
        Other = edge_class()
        Other.__name__ = "Other"
        impl.FlowEdge = Other
    return twice(impl, change)


@case
def flow_edge_type_rebound(impl, log):
    class Kind(enum.Enum):
        FALL_THROUGH = "ft"

    def change(impl, Edge, Branch):
        impl.FlowEdgeType = Kind
    return twice(impl, change)


@case
def flow_edge_type_deleted(impl, log):
    def change(impl, Edge, Branch):
        del impl.FlowEdgeType
    return twice(impl, change)


@case
def flow_edge_found_in_builtins(impl, log):
    def change(impl, Edge, Branch):
        Other = edge_class()
        Other.__name__ = "FromBuiltins"
        builtins.FlowEdge = Other
        del impl.FlowEdge
    return twice(impl, change)


@case
def builtin_rebound_between_calls(impl, log):
    Edge = edge_class()

    def change(impl, Edge, Branch):
        builtins.FlowEdgeType = FlowEdgeType
        del impl.FlowEdgeType
    first, second = twice(impl, change, Edge=Edge)

    class Kind(enum.Enum):
        FALL_THROUGH = "ft"
    builtins.FlowEdgeType = Kind
    third = all_three(impl, Edge, branch_class())
    return first, second, third


def flow_edge_type_bound_during_its_lookup(namespace_object_above):
    """FlowEdgeType missing from the namespace; the builtins' key of that
    name, asked by the lookup, binds it in the namespace first. The lookup
    answers the builtins' object, every later one the namespace's, which
    holds it under the name whatever becomes of the builtin. The two
    objects are chosen by address, the namespace's above or below the
    builtins', so that neither order in memory goes untried."""
    def scenario(impl, log):
        low, *_, high = sorted([types.SimpleNamespace() for _ in range(4)], key=id)
        bound, builtin = (high, low) if namespace_object_above else (low, high)
        bound.FALL_THROUGH, builtin.FALL_THROUGH = "bound", "builtin"

        class BindingKey(str):
            __hash__ = str.__hash__
            armed = True

            def __eq__(self, other):
                if BindingKey.armed:
                    BindingKey.armed = False
                    log.append(("builtins key ==", other))
                    impl.FlowEdgeType = bound
                return str.__eq__(self, other)

        key = BindingKey("FlowEdgeType")
        del impl.FlowEdgeType
        vars(builtins)[key] = builtin
        try:
            def change(impl, Edge, Branch):
                vars(builtins)[key] = types.SimpleNamespace(FALL_THROUGH="rebound")
            return twice(impl, change)
        finally:
            BindingKey.armed = False
            del vars(builtins)[key]

    scenario.__name__ = f"flow_edge_type_bound_during_its_lookup_{'above' if namespace_object_above else 'below'}"
    return case(scenario)


flow_edge_type_bound_during_its_lookup(True)
flow_edge_type_bound_during_its_lookup(False)


@case
def internal_edge_types_mutated_in_place(impl, log):
    impl.INTERNAL_EDGE_TYPES = {FT, GO, PERFORM, FlowEdgeType.PERFORM_THRU}

    def change(impl, Edge, Branch):
        impl.INTERNAL_EDGE_TYPES.discard(FlowEdgeType.PERFORM_THRU)
        impl.INTERNAL_EDGE_TYPES.discard(GO)
    return twice(impl, change)


@case
def deque_rebound(impl, log):
    class Queue(collections.deque):
        def popleft(self):
            item = super().popleft()
            log.append(("popleft", item))
            return item

    def change(impl, Edge, Branch):
        impl.deque = Queue
    first, second = twice(impl, change)

    def back(impl, Edge, Branch):
        impl.deque = collections.deque
    return first, second, twice(impl, back)


# `both` (conftest) runs a case on the module and on the reference, each
# from the model names as imported, and puts them back afterwards.
@pytest.mark.parametrize("scenario", CASES, ids=lambda f: f.__name__)
def test_second_call_matches_reference(both, scenario):
    check(*both(scenario))


def test_the_first_call_teaches_nothing_a_later_one_sees(both):
    """The same program through every case's classes one after another,
    then once more: each ending as the reference's."""
    def scenario(impl, log):
        results = []
        for _ in range(3):
            for shape in (edge_class, lambda: type("Plain", (edge_class(),), {})):
                Edge = shape()
                impl.FlowEdge = Edge
                results.append(all_three(impl, Edge, branch_class()))
        return results
    check(*both(scenario))
