"""compute_convergence_nodes: where the arms of a branch decision meet again."""

from __future__ import annotations

import builtins
import dataclasses
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
from recording import (
    Boom,
    Hostile,
    Log,
    RecKey,
    RecObject,
    RecSequence,
    check_traceback,
    peek,
    raised,
    show,
)
from strict import check, run_pass
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

FALL_THROUGH = FlowEdgeType.FALL_THROUGH
GO_TO = FlowEdgeType.GO_TO


def fall_through(source, target):
    return FlowEdge(source, target, FALL_THROUGH)


def branches(*parents, old="old"):
    return [BranchNode(p, convergence_node=old) for p in parents]


def converged(branch_nodes):
    return [b.convergence_node for b in branch_nodes]


def test_worked_example(impl):
    order = ["MAIN", "A", "B", "C", "D"]
    edges = [
        FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, range_members=["A", "B", "C"]),
        FlowEdge("B", "D", GO_TO),
    ]
    impl.build_fall_through_edges({n: FlowNode(n) for n in order}, edges, order, {"MAIN", "B"})
    # A's branch meets at B; MAIN and B end in a terminator, D is the last paragraph
    bns = branches("A", "MAIN", "B", "D")
    assert impl.compute_convergence_nodes(edges, bns) is None
    assert converged(bns) == ["B", None, None, None]


@pytest.mark.parametrize(
    "edges, parents, expected",
    [
        ([], "AB", [None, None]),
        # only fall-through edges count, whatever leaves the parent otherwise
        ([FlowEdge("A", "C", GO_TO), FlowEdge("A", "D", FlowEdgeType.PERFORM)], "A", [None]),
        ([FlowEdge("A", "C", GO_TO), fall_through("A", "B")], "AB", ["B", None]),
        # the last fall-through edge from a source wins
        ([fall_through("A", "B"), fall_through("A", "C"), fall_through("B", "C")], "AB", ["C", "C"]),
        ([fall_through("A", "B"), fall_through("B", "C")], "", []),
    ],
)
def test_convergence_node_of_each_branch(impl, edges, parents, expected):
    bns = branches(*parents)
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns) == expected


def test_stored_value_is_the_edge_target_itself(impl):
    target = "".join(["PARA", "-2"])
    parent = "".join(["PARA", "-1"])  # equal to the source, another object
    bns = branches(parent, parent)
    impl.compute_convergence_nodes([fall_through("PARA-1", target)], bns)
    assert bns[0].convergence_node is target and bns[1].convergence_node is target


class SlotBranch:
    __slots__ = ("parent_proc", "convergence_node")

    def __init__(self, parent_proc):
        self.parent_proc = parent_proc


def test_finalizer_of_the_old_value_sees_the_new_one(impl):
    # The value being replaced is released only after the new one is in
    # place, as the slot's own setter does: its finalizer reading the
    # attribute finds the new value, never itself. Two branches, so that
    # both the first write and the later ones of the same class are seen.
    seen = []

    class Old:
        def __init__(self, branch):
            self.branch = branch

        def __del__(self):
            now = self.branch.convergence_node
            seen.append(now if isinstance(now, str) else "the old value itself")

    bns = [SlotBranch("A"), SlotBranch("B")]
    for branch in bns:
        branch.convergence_node = Old(branch)
    impl.compute_convergence_nodes([fall_through("A", "B"), fall_through("B", "C")], bns)
    assert seen == ["B", "C"]
    assert converged(bns) == ["B", "C"]


def test_second_call_recomputes(impl):
    edges = [fall_through("A", "B")]
    bns = branches("A")
    impl.compute_convergence_nodes(edges, bns)
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns) == ["B"]
    impl.compute_convergence_nodes([], bns)
    assert converged(bns) == [None]


def test_operations_in_order(impl, monkeypatch):
    log = Log()
    member = RecKey(log, "FALL_THROUGH")
    monkeypatch.setattr(impl, "FlowEdgeType", RecObject(log, "FlowEdgeType", FALL_THROUGH=member))
    edges = RecSequence(log, "edges", [
        RecObject(log, "e1", edge_type=member, source="A", target="B"),
        RecObject(log, "e2", edge_type=RecKey(log, "GO_TO"), source="A", target="C"),
    ])
    bns = RecSequence(log, "branches", [
        RecObject(log, "bn1", parent_proc="A", convergence_node="old"),
        RecObject(log, "bn2", parent_proc="Z", convergence_node="old"),
    ])

    assert impl.compute_convergence_nodes(edges, bns) is None

    assert log.entries == [
        "iter(edges)",
        "next(edges)",
        "e1.edge_type",
        "FlowEdgeType.FALL_THROUGH",
        # compared even with itself; then the target is read before the source
        "FALL_THROUGH == FALL_THROUGH",
        "e1.target",
        "e1.source",
        "next(edges)",
        "e2.edge_type",
        "FlowEdgeType.FALL_THROUGH",
        "GO_TO == FALL_THROUGH",
        "next(edges)",
        "iter(branches)",
        "next(branches)",
        "bn1.parent_proc",
        "bn1.convergence_node = 'B'",
        "next(branches)",
        "bn2.parent_proc",
        "bn2.convergence_node = None",
        "next(branches)",
    ]


NOT_IMPLEMENTED = NotImplemented


@pytest.mark.parametrize(
    "result, counts",
    [
        (True, True),
        (False, False),
        (None, False),
        # anything else is tested for truth
        (1, True),
        (0, False),
        ("yes", True),
        ("", False),
        ([], False),
        (FlowNode("X"), True),
        # NotImplemented both ways: identity decides, and these are two objects
        (NOT_IMPLEMENTED, False),
    ],
)
def test_edge_type_is_compared_for_equality(impl, monkeypatch, result, counts):
    log = Log()
    member = RecKey(log, "FALL_THROUGH", eq=lambda other: NotImplemented)
    monkeypatch.setattr(impl, "FlowEdgeType", SimpleNamespace(FALL_THROUGH=member))
    edge_type = RecKey(log, "T", eq=lambda other: result)
    bns = branches("A")
    impl.compute_convergence_nodes([SimpleNamespace(edge_type=edge_type, source="A", target="B")], bns)
    assert converged(bns) == (["B"] if counts else [None])
    # the edge's value is the left operand
    assert log.entries[0] == "T == FALL_THROUGH"
    assert log.entries[1:] == (["FALL_THROUGH == T"] if result is NOT_IMPLEMENTED else [])


@pytest.mark.parametrize("result, counts", [(NOT_IMPLEMENTED, True), (False, False)])
def test_member_compared_with_itself(impl, monkeypatch, result, counts):
    # The same object on both sides still goes through `==`.
    member = RecKey(Log(), "FALL_THROUGH", eq=lambda other: result)
    monkeypatch.setattr(impl, "FlowEdgeType", SimpleNamespace(FALL_THROUGH=member))
    bns = branches("A")
    impl.compute_convergence_nodes([SimpleNamespace(edge_type=member, source="A", target="B")], bns)
    assert converged(bns) == (["B"] if counts else [None])


def test_other_edges_need_no_source_or_target(impl):
    bns = branches("A")
    impl.compute_convergence_nodes([SimpleNamespace(edge_type=GO_TO), fall_through("A", "B")], bns)
    assert converged(bns) == ["B"]


def test_edge_list_growing_during_the_scan_is_read_to_its_new_end(impl):
    edges = []

    class Appending:
        source = target = "X"

        @property
        def edge_type(self):
            edges.append(fall_through("A", "B"))
            return GO_TO

    edges.append(Appending())
    bns = branches("A")
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns) == ["B"]


def test_edge_list_emptied_during_the_scan(impl):
    # The edge and its target live only in the list, which the edge's own
    # `source` empties: the pass must hold them itself.
    edges = []

    class Clearing:
        edge_type = FALL_THROUGH
        target = property(lambda self: "".join(["B", "1"]))

        @property
        def source(self):
            edges.clear()
            return "".join(["A", "1"])

    edges.extend([Clearing(), fall_through("C", "D")])
    bns = branches("A1", "C")
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns) == ["B1", None]


def test_generators_are_consumed_once(impl):
    edges = (e for e in [fall_through("A", "B"), fall_through("B", "C")])
    bns_list = branches("A", "B")
    bns = (b for b in bns_list)
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns_list) == ["B", "C"]
    assert next(edges, None) is None and next(bns, None) is None


class StopSub(StopIteration):
    pass


class EndsWithStopSub:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopSub
        return self.items.pop(0)


def test_stop_iteration_subclass_ends_the_iteration(impl):
    bns = branches("A")
    impl.compute_convergence_nodes(EndsWithStopSub([fall_through("A", "B")]), EndsWithStopSub(bns))
    assert converged(bns) == ["B"]


def test_flow_edge_type_rebound_while_reading_an_edge_type(impl, monkeypatch):
    # The name is looked up after each edge's `edge_type` is read.
    log = Log()
    new, old = RecKey(log, "NEW"), RecKey(log, "OLD")
    monkeypatch.setattr(impl, "FlowEdgeType", SimpleNamespace(FALL_THROUGH=old))
    log.on("e2.edge_type", lambda: monkeypatch.setattr(impl, "FlowEdgeType", SimpleNamespace(FALL_THROUGH=new)))
    edges = [RecObject(log, f"e{i}", edge_type=t, source=s, target="T" + s)
             for i, (t, s) in enumerate([(old, "A"), (new, "B"), (old, "C")], 1)]
    bns = branches("A", "B", "C")
    impl.compute_convergence_nodes(edges, bns)
    assert converged(bns) == ["TA", "TB", None]


@pytest.mark.parametrize("edges, expected", [([], [None]), ([fall_through("A", "B")], None)])
def test_flow_edge_type_unbound(impl, monkeypatch, edges, expected):
    monkeypatch.delattr(impl, "FlowEdgeType")
    monkeypatch.delattr(builtins, "FlowEdgeType", raising=False)
    bns = branches("A")
    if expected is not None:
        # an empty edge list never needs the name
        impl.compute_convergence_nodes(edges, bns)
        assert converged(bns) == expected
        return
    exc = raised(impl.compute_convergence_nodes, edges, bns)
    assert type(exc) is NameError and str(exc) == "name 'FlowEdgeType' is not defined"
    check_traceback(exc, "compute_convergence_nodes", 73)
    assert converged(bns) == ["old"]


def test_flow_edge_type_found_among_builtins(impl, monkeypatch):
    monkeypatch.delattr(impl, "FlowEdgeType")
    monkeypatch.setattr(builtins, "FlowEdgeType", SimpleNamespace(FALL_THROUGH="ft"), raising=False)
    bns = branches("A")
    impl.compute_convergence_nodes([SimpleNamespace(edge_type="ft", source="A", target="B")], bns)
    assert converged(bns) == ["B"]


@dataclasses.dataclass(frozen=True)
class FrozenBranch:
    parent_proc: str


class SlottedBranch:
    __slots__ = ("parent_proc",)

    def __init__(self, parent_proc):
        self.parent_proc = parent_proc


class EqualToA:
    """Hashes like "A" and cannot be compared."""

    def __hash__(self):
        return hash("A")

    def __eq__(self, other):
        raise Boom("eq")


def failing_after(*items):
    yield from items
    raise Boom("iterator")


FT_A_B = dict(edge_type=FALL_THROUGH, source="A", target="B")

# (id, line, arguments as (edges, branch_nodes))
FAILURES = [
    ("edges not iterable", 72, lambda: (5, [])),
    ("iter(edges) raises", 72, lambda: (Hostile(), [])),
    ("edges' iterator raises", 72, lambda: (failing_after(fall_through("A", "B")), branches("A"))),
    ("edge has no edge_type", 73, lambda: ([object()], [])),
    ("reading edge_type raises", 73, lambda: ([Hostile()], [])),
    ("== raises", 73, lambda: ([SimpleNamespace(edge_type=Hostile())], [])),
    ("truth of == raises", 73, lambda: ([SimpleNamespace(edge_type=RecKey(Log(), "T", eq=lambda o: Hostile()))], [])),
    ("no target", 74, lambda: ([SimpleNamespace(edge_type=FALL_THROUGH, source="A")], [])),
    ("no source", 74, lambda: ([SimpleNamespace(edge_type=FALL_THROUGH, target="B")], [])),
    ("source unhashable", 74, lambda: ([SimpleNamespace(edge_type=FALL_THROUGH, source=[], target="B")], [])),
    ("hashing source raises", 74,
     lambda: ([SimpleNamespace(edge_type=FALL_THROUGH, source=Hostile(), target="B")], [])),
    ("branch_nodes not iterable", 75, lambda: ([fall_through("A", "B")], 5)),
    ("branches' iterator raises", 75, lambda: ([], failing_after(*branches("A")))),
    ("no parent_proc", 76, lambda: ([], [object()])),
    ("parent_proc unhashable", 76, lambda: ([], [SimpleNamespace(parent_proc=[])])),
    ("comparing keys raises", 76, lambda: ([SimpleNamespace(**FT_A_B)], [SimpleNamespace(parent_proc=EqualToA())])),
    ("no room for convergence_node", 76, lambda: ([], [SlottedBranch("A")])),
    ("frozen branch", 76, lambda: ([], [FrozenBranch("A")])),
]


@pytest.mark.parametrize("line, build", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_failure(graph, line, build):
    native, ref = (run_pass(module, "compute_convergence_nodes", *build()) for module in (graph, reference))
    assert ref.raised
    check(native, ref, line=line)


def test_missing_fall_through_member(graph, monkeypatch):
    for module in (graph, reference):
        monkeypatch.setattr(module, "FlowEdgeType", object())
    native, ref = (run_pass(module, "compute_convergence_nodes", [fall_through("A", "B")], [])
                   for module in (graph, reference))
    assert ref.raised
    check(native, ref, line=73)


class BranchRefusingAt(BranchNode):
    """Its parent_proc raises for the branch named "bad"."""

    @property
    def parent_proc(self):
        if self.kind == "bad":
            raise Boom("parent_proc")
        return "A"

    @parent_proc.setter
    def parent_proc(self, value):
        pass


def test_branches_handled_before_a_failure_keep_their_new_value(impl):
    bns = [BranchRefusingAt("A", kind=kind, convergence_node="old") for kind in ["IF", "IF", "bad", "IF"]]
    exc = raised(impl.compute_convergence_nodes, [fall_through("A", "B")], bns)
    assert type(exc) is Boom
    check_traceback(exc, "compute_convergence_nodes", 76)
    assert converged(bns) == ["B", "B", "old", "old"]


@pytest.mark.parametrize("bad_branches", [5, "list"])
def test_edges_are_read_to_their_end_before_any_branch(impl, bad_branches):
    bns = branches("A", "B")
    edges = [fall_through("A", "B"), SimpleNamespace(edge_type=Hostile())]
    exc = raised(impl.compute_convergence_nodes, edges, bns if bad_branches == "list" else bad_branches)
    assert type(exc) is Boom
    assert converged(bns) == ["old", "old"]


# Random edge lists: the same operations as the reference, in the same order,
# including when one of them fails. Colliding hashes make the pass's map
# compare keys.

names = st.sampled_from("ABC")


@settings(max_examples=300, deadline=None)
@given(
    edges=st.lists(st.tuples(names, names, st.sampled_from(["member", "equal", "other"])), max_size=6),
    parents=st.lists(names, max_size=4),
    collide=st.booleans(),
    data=st.data(),
)
def test_same_operations_as_reference(graph, edges, parents, collide, data):
    def run(module, fail_at):
        log = Log(fail_at)

        def key(label):
            return RecKey(log, label, hash_value=0 if collide else None)

        types = {"member": key("FALL_THROUGH"), "equal": key("FALL_THROUGH"), "other": key("GO_TO")}
        edge_list = RecSequence(log, "edges", [
            RecObject(log, f"e{i}", edge_type=types[kind], source=key(s), target=key(t))
            for i, (s, t, kind) in enumerate(edges)
        ])
        bns = [RecObject(log, f"bn{i}", parent_proc=key(p), convergence_node="old") for i, p in enumerate(parents)]
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "FlowEdgeType", RecObject(log, "FlowEdgeType", FALL_THROUGH=types["member"]))
            return run_pass(module, "compute_convergence_nodes", edge_list, RecSequence(log, "branches", bns),
                            log=log, snapshot=lambda: [show(peek(b, "convergence_node")) for b in bns])

    # A clean run counts the operations; then one of them may fail.
    fail_at = data.draw(st.one_of(st.none(), st.integers(1, len(run(graph, None).log))))
    check(run(graph, fail_at), run(reference, fail_at))
