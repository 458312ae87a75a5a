"""The module's shortcuts must be invisible: each scenario below defeats one
of them in the middle of a pass (a class changed, a slot emptied, a
descriptor shadowing a slot, a subclass of a built-in container, a rebound
name) and must behave exactly like the pure-Python statement of the pass.

Every scenario builds fresh inputs for each implementation, runs one pass
and returns what a caller could observe; the two runs must agree, log and
outcome alike.
"""

from __future__ import annotations

import collections
import gc
import types
import weakref
from dataclasses import dataclass, field

import pytest

import reference
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the comparison is the point
        return ("raised", type(exc).__name__, str(exc))


def run(impl, scenario):
    log: list = []
    result = outcome(lambda: scenario(impl, log))
    gc.collect()
    return result, log


@pytest.fixture
def both():
    """Runs a scenario on the module and on the reference; returns both.

    Scenarios may rebind module-level names: every run starts from, and the
    test ends with, the names as they were.
    """
    names = ("FlowEdge", "FlowEdgeType", "INTERNAL_EDGE_TYPES", "deque")
    saved = {impl: {n: getattr(impl, n) for n in names} for impl in (graph, reference)}

    def restore():
        for impl, values in saved.items():
            for name, value in values.items():
                setattr(impl, name, value)

    def go(scenario):
        restore()
        native = run(graph, scenario)
        restore()
        python = run(reference, scenario)
        restore()
        return native, python

    yield go
    restore()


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


class Hook:
    """An edge kind equal to FALL_THROUGH whose comparison runs `action`."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return other is FT

    __hash__ = object.__hash__


def branches_state(branches):
    return [b.convergence_node for b in branches]


# ---- instance attributes -------------------------------------------------


def class_attribute_replaced_mid_pass(impl, log):
    Edge = slotted_edge_class()

    def patch():
        log.append("patch")
        Edge.target = property(lambda self: "PATCHED-" + self.source)

    edges = [Edge("A", "B", FT), Edge("B", "C", Hook(patch)), Edge("C", "D", FT)]
    branches = [SlotBranch("A"), SlotBranch("B"), SlotBranch("C")]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


def slot_emptied_mid_pass(impl, log):
    Edge = slotted_edge_class()
    edges = [Edge("A", "B", FT), None, Edge("C", "D", FT)]

    def empty():
        log.append("del")
        del edges[2].target

    edges[1] = Edge("B", "C", Hook(empty))
    impl.compute_convergence_nodes(edges, [])


def subclass_shadows_slot(impl, log):
    Edge = slotted_edge_class()

    class Shadowing(Edge):
        __slots__ = ()

        @property
        def target(self):
            log.append("property")
            return "SHADOW"

    edges = [Edge("A", "B", FT), Shadowing("B", "C", FT), Edge("C", "D", FT)]
    branches = [SlotBranch(p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return branches_state(branches)


def descriptor_of_another_class(impl, log):
    Edge = slotted_edge_class()

    class Foreign:
        __slots__ = ("edge_type", "source")
        target = Edge.__dict__["target"]  # a slot of a different layout

        def __init__(self):
            self.edge_type, self.source = FT, "X"

    impl.compute_convergence_nodes([Edge("A", "B", FT), Foreign()], [])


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


def namespace_attribute_deleted(impl, log):
    NS = types.SimpleNamespace
    edges = [NS(edge_type=FT, source="A", target="B"), None, NS(edge_type=FT, source="C", target="D")]

    def drop():
        log.append("del")
        del edges[2].source

    edges[1] = NS(edge_type=Hook(drop), source="B", target="C")
    impl.compute_convergence_nodes(edges, [])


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


def member_replaced_in_a_class_out_of_version_tags(impl, log):
    # A class changed often enough gets no version tag any more (its tag
    # stays 0, changed or not): nothing read from it may be cached.
    class Kinds:
        FALL_THROUGH = "ft"

    for i in range(1100):
        Kinds.spare = i
        Kinds.spare  # a lookup: the class takes a new tag, while there are any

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


# ---- containers -------------------------------------------------------------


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


def deque_rebound_to_plain_function(impl, log):
    def make(entries):
        log.append("make")
        return collections.deque(entries)

    impl.deque = make
    return impl.find_unreachable_nodes({"A": 1}, [], ["A", "B"], ["A"])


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


def init_sees_keywords_in_order(impl, log):
    class Edge:
        def __init__(self, *args, **kwargs):
            log.append((args, list(kwargs.items())))

    return build_with(impl, Edge)


def init_returns_a_value(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            return 42

    return build_with(impl, Edge)


def init_raises(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            if kwargs["source"] == "B":
                raise LookupError("no edge from B")
            self.source = kwargs["source"]

    return build_with(impl, Edge)


def init_rebinds_itself(impl, log):
    class Edge:
        def __init__(self, **kwargs):
            log.append("first init")

            def second(self, **kwargs):
                log.append("second init")

            Edge.__init__ = second

    return build_with(impl, Edge, "ABCD")


def class_with_own_new(impl, log):
    class Edge:
        def __new__(cls, **kwargs):
            log.append("new")
            return super().__new__(cls)

        def __init__(self, **kwargs):
            log.append("init")

    return build_with(impl, Edge)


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


def new_returns_something_else(impl, log):
    class Edge:
        def __new__(cls, **kwargs):
            return ("made by __new__", kwargs["source"])

        def __init__(self, **kwargs):
            log.append("init must not run")

    return build_with(impl, Edge)


def metaclass_with_own_call(impl, log):
    class Meta(type):
        def __call__(cls, **kwargs):
            log.append("meta call")
            return super().__call__(**kwargs)

    class Edge(metaclass=Meta):
        def __init__(self, **kwargs):
            log.append("init")

    return build_with(impl, Edge)


def abstract_class(impl, log):
    import abc

    class Edge(abc.ABC):
        @abc.abstractmethod
        def kind(self): ...

        def __init__(self, **kwargs):
            log.append("init must not run")

    return build_with(impl, Edge)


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


def slotted_dataclass_edges(impl, log):
    return build_with(impl, slotted_edge_class())


SCENARIOS = [
    class_attribute_replaced_mid_pass,
    slot_emptied_mid_pass,
    subclass_shadows_slot,
    descriptor_of_another_class,
    slot_written_then_class_changed,
    slotted_branch_with_own_setattr,
    namespace_attribute_deleted,
    namespace_subclass_with_property,
    namespace_gains_class_attribute,
    member_replaced_mid_pass,
    member_replaced_in_a_class_out_of_version_tags,
    metaclass_descriptor_added_mid_pass,
    metaclass_changed_and_read_mid_pass,
    member_is_a_descriptor,
    member_descriptor_returns_itself,
    pytest.param(member_type_gains_get_mid_pass, marks=pytest.mark.xfail(
        strict=True, reason="the class-attribute cache keeps serving a member whose class has since gained "
        "__get__: only the version tags of the class read from and of its metaclass are checked")),
    enum_with_own_equality,
    container_subclasses,
    reachability_container_subclasses,
    deque_rebound_to_plain_function,
    edge_list_grows_and_shrinks,
    unreachable_order_list_mutated,
    init_sees_keywords_in_order,
    init_returns_a_value,
    init_raises,
    init_rebinds_itself,
    class_with_own_new,
    new_added_by_first_init,
    init_deleted_by_first_call,
    new_returns_something_else,
    metaclass_with_own_call,
    abstract_class,
    inherited_and_callable_inits,
    slotted_dataclass_edges,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: getattr(f, "__name__", None))
def test_shortcut_agrees_with_generic_path(both, scenario):
    native, python = both(scenario)
    assert native == python


def test_scenarios_reach_what_they_aim_at(both):
    # A few spot checks that the table really exercises the paths it names.
    (result, log), _ = both(class_attribute_replaced_mid_pass)
    assert result == ("ok", ["B", "PATCHED-B", "PATCHED-C"]) and log == ["patch"]
    (result, _), _ = both(slot_emptied_mid_pass)
    assert result[:2] == ("raised", "AttributeError")
    assert result[2].endswith("SlotEdge' object has no attribute 'target'")
    (result, _), _ = both(descriptor_of_another_class)
    assert result[:2] == ("raised", "TypeError")
    (result, log), _ = both(member_replaced_mid_pass)
    assert log == ["rebind", "first freed"]
    (result, log), _ = both(metaclass_descriptor_added_mid_pass)
    assert result == ("ok", ["B", None, "D"])
    (result, log), _ = both(init_sees_keywords_in_order)
    assert log[0] == ((), [("source", "A"), ("target", "B"), ("edge_type", FT), ("location", "a")])
    (result, _), _ = both(init_returns_a_value)
    assert result == ("raised", "TypeError", "__init__() should return None, not 'int'")
    (result, log), _ = both(init_rebinds_itself)
    assert log == ["first init", "second init", "second init"]
    (result, _), _ = both(abstract_class)
    assert result[:2] == ("raised", "TypeError") and "abstract" in result[2]


def test_class_dict_lookup_that_raises_ends_the_walk_there():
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
    graph.compute_convergence_nodes([Edge("A", "B"), Edge("B", "C")], branches)
    assert branches_state(branches) == ["B", "C"]
    assert set(compared) == {"Near"}


def test_init_failure_traceback(monkeypatch):
    # The caller's entry, then the pass's, then __init__'s own frame.
    from conftest import traceback_entries

    class Edge:
        def __init__(self, **kwargs):
            raise LookupError("refused")

    monkeypatch.setattr(graph, "FlowEdge", Edge)
    nodes = {n: types.SimpleNamespace(location=None) for n in "AB"}
    with pytest.raises(LookupError) as info:
        graph.build_fall_through_edges(nodes, [], ["A", "B"], set())
    names = [(name, line) for name, _, line in traceback_entries(info.value)][1:]
    assert names[0] == ("wendlestock.analysis.program_flow.graph.build_fall_through_edges", 51)
    assert names[1][0] == "__init__" and len(names) == 2


def test_cached_slot_reads_keep_nothing_alive():
    # After a pass, the only references to the caller's objects are the
    # caller's own: no cache holds a class, a descriptor or a value.
    Edge = slotted_edge_class()
    edges = [Edge("A", "B", FT), Edge("B", "C", FT)]
    branches = [SlotBranch("A"), SlotBranch("B")]
    graph.compute_convergence_nodes(edges, branches)
    watch = weakref.ref(Edge)
    del edges, Edge
    gc.collect()
    assert watch() is None
