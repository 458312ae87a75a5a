"""find_unreachable_nodes: paragraphs that no entry point reaches."""

from __future__ import annotations

import builtins
import collections
import copy
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
from recording import (
    Boom,
    Hostile,
    Log,
    RecMapping,
    RecSequence,
    RecSet,
    check_traceback,
    edge,
    raised,
    recording_deque,
)
from strict import check, run_pass
from wendlestock.analysis.program_flow.models import FlowEdge, FlowEdgeType, FlowNode

GO_TO = FlowEdgeType.GO_TO
CALL = FlowEdgeType.CALL  # not internal


class Name(str):
    """A str subclass: not accepted as a paragraph name."""


def model(names):
    return {n: FlowNode(str(n)) for n in names}


def to(source, target, *members, kind=GO_TO):
    return FlowEdge(source, target, kind, range_members=list(members))


WORKED_ORDER = ["MAIN", "A", "B", "C", "D"]


def worked_edges():
    """MAIN performs A THRU C; B goes to D."""
    return [
        FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, range_members=["A", "B", "C"]),
        FlowEdge("B", "D", GO_TO),
    ]


def test_worked_example(impl):
    nodes = model(WORKED_ORDER)
    edges = worked_edges()
    impl.build_fall_through_edges(nodes, edges, WORKED_ORDER, {"MAIN", "B"})
    assert impl.find_unreachable_nodes(nodes, edges, WORKED_ORDER, ["MAIN"]) == []
    # C is entered only through the range: without its members it is reported
    no_ranges = [FlowEdge(e.source, e.target, e.edge_type) for e in edges]
    assert impl.find_unreachable_nodes(nodes, no_ranges, WORKED_ORDER, ["MAIN"]) == ["C"]


@pytest.mark.parametrize(
    "nodes, edges, order, entry, expected",
    [
        # no entry point: everything, in order, repeats included
        ("AB", [to("A", "B")], ["B", "A", "Z", "B"], [], ["B", "A", "Z", "B"]),
        # only entry points that are nodes are reached
        ("AB", [], ["A", "B", "Z"], ["B", "Z"], ["A", "Z"]),
        ("AB", [to("Z", "A")], ["A", "B", "Z"], ["Z"], ["A", "B", "Z"]),
        # cycles and self-loops end
        ("ABC", [to("A", "B"), to("B", "A"), to("B", "B")], ["A", "B", "C"], ["A"], ["C"]),
        ("ABCD", [to("A", "B"), to("B", "C"), to("C", "D")], ["D", "C", "B", "A"], ["B"], ["A"]),
        # range members are neighbours of the source, also when the target is no node
        ("ABCD", [to("A", "Z", "C", "Y")], ["A", "B", "C", "D", "Y"], ["A"], ["B", "D", "Y"]),
        ("ABC", [to("A", "B", "C", "C")], ["A", "B", "C"], ["A"], []),
        # neither an edge that is not internal nor one from a name without a node
        ("ABC", [to("A", "B", "C", kind=CALL), to("Z", "C")], ["A", "B", "C"], ["A"], ["B", "C"]),
        # a node missing from the order is never reported, a non-node always is
        ("ABC", [to("A", "Z")], ["Z", "A"], ["A", "Z"], ["Z"]),
        # None is a name
        (["A", None], [to(None, "A")], [None, "A", None], [None], []),
        ("A", [], [None, "A"], ["A"], [None]),
        # a str of entry points is queued character by character
        (["A", "B", "AB"], [], ["A", "AB", "B"], "AB", ["AB"]),
    ],
)
def test_unreachable(impl, nodes, edges, order, entry, expected):
    assert impl.find_unreachable_nodes(model(nodes), edges, order, entry) == expected


def wide(count):
    return [f"P{i}" for i in range(count)]


# More names queued at once than the graphs above ever queue: the queue
# holds them in blocks, and a name lost or misplaced at a block's edge is
# reported as unreachable (or, under the sanitizer, as a bad write).
@pytest.mark.parametrize("count", [63, 64, 65, 128, 129, 300])
@pytest.mark.parametrize("shape", ["fan-out", "range members", "entry points"])
def test_many_names_queued_at_once(impl, shape, count):
    names = wide(count)
    order = ["MAIN", *names, "ORPHAN"]
    nodes = model(order)
    if shape == "fan-out":
        edges, entry = [to("MAIN", name) for name in names], ["MAIN"]
    elif shape == "range members":
        edges, entry = [to("MAIN", "ELSEWHERE", *names)], ["MAIN"]
    else:
        edges, entry = [], ["MAIN", *names]
    assert impl.find_unreachable_nodes(nodes, edges, order, entry) == ["ORPHAN"]


def test_names_reached_in_waves_across_blocks(graph):
    # Each wave is queued while the previous one is still being taken out.
    names = wide(400)
    edges = [to(names[i], names[j]) for i in range(0, 400, 40) for j in range(i + 1, min(i + 80, 400))]
    order = [*names, "ORPHAN"]
    expected = reference.find_unreachable_nodes(model(order), edges, order, [names[0]])
    assert expected == ["ORPHAN"]
    assert graph.find_unreachable_nodes(model(order), edges, order, [names[0]]) == expected


def test_every_internal_edge_type_is_followed(impl):
    internal = sorted(impl.INTERNAL_EDGE_TYPES, key=lambda t: t.value)
    assert FlowEdgeType.FALL_THROUGH in internal
    order = ["A"] + [t.name for t in internal]
    edges = [to("A", t.name, kind=t) for t in internal] + [to("A", "X", kind=FlowEdgeType.EXIT_PROGRAM)]
    assert impl.find_unreachable_nodes(model(order + ["X"]), edges, order + ["X"], ["A"]) == ["X"]


def test_result_holds_the_very_names_of_the_order(impl):
    order = ["".join(["PARA-", str(i)]) for i in range(4)]
    result = impl.find_unreachable_nodes(model(order[:2]), [], order, [order[0]])
    assert result == order[1:]
    assert all(got is name for got, name in zip(result, order[1:]))
    assert type(result) is list


def test_caller_objects_are_left_alone(impl):
    nodes = model(WORKED_ORDER)
    edges = worked_edges()
    order = list(WORKED_ORDER)
    entry = ["MAIN"]
    before = copy.deepcopy((nodes, edges, order, entry))
    items = [list(nodes.values()), list(edges), list(order)]
    impl.find_unreachable_nodes(nodes, edges, order, entry)
    # also when the pass fails half-way through
    raised(impl.find_unreachable_nodes, nodes, edges, order + [b"X"], entry)
    assert (nodes, edges, order, entry) == before
    assert [list(nodes.values()), list(edges), list(order)] == items
    assert all(a is b for a, b in zip(items[0] + items[1], list(nodes.values()) + edges))


def recorded(log, nodes, edges, order, entry):
    """Recorded arguments, with recorded stand-ins for the model names."""
    args = (
        RecMapping(log, "nodes", {n: None for n in nodes}),
        RecSequence(log, "edges", [edge(log, f"e{i}", *e) for i, e in enumerate(edges)]),
        RecSequence(log, "order", order),
        RecSequence(log, "entry", entry),
    )
    names = {"INTERNAL_EDGE_TYPES": RecSet(log, "internal", ["go", "ft"]), "deque": recording_deque(log)}
    return args, names


def test_operations_in_order(impl, monkeypatch):
    log = Log()
    args, names = recorded(
        log,
        nodes=["M", "A"],
        edges=[
            ("M", "A", "call"),  # not internal: nothing more is read
            ("M", "A", "go", ["A", "Z"]),
            ("Z", "A", "go"),  # from a non-node: the target is not read
        ],
        order=["M", "A", "Z"],
        entry=["M"],
    )
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)

    assert impl.find_unreachable_nodes(*args) == ["Z"]

    assert log.entries == [
        "iter(nodes)", "next(nodes)", "next(nodes)", "next(nodes)",
        "iter(edges)",
        "next(edges)",
        "e0.edge_type", "'call' in internal",
        "next(edges)",
        "e1.edge_type", "'go' in internal",
        "e1.source",
        "e1.target", "'A' in nodes", "e1.source", "e1.target",
        "e1.range_members", "iter(range e1)",
        "next(range e1)", "'A' in nodes", "e1.source",
        "next(range e1)", "'Z' in nodes",
        "next(range e1)",
        "next(edges)",
        "e2.edge_type", "'go' in internal",
        "e2.source",
        "next(edges)",
        "deque(entry)", "iter(entry)", "next(entry)", "next(entry)",
        "bool(queue)", "queue.popleft()", "'M' in nodes",
        # the target, then the range member: the same name twice
        "queue.append('A')", "queue.append('A')",
        "bool(queue)", "queue.popleft()", "'A' in nodes",
        # already reached: `nodes` is not asked again
        "bool(queue)", "queue.popleft()",
        "bool(queue)",
        "iter(order)", "next(order)", "next(order)", "next(order)", "next(order)",
    ]


def test_entry_point_listed_twice_with_a_self_loop_is_expanded_once(impl, monkeypatch):
    log = Log()
    args, names = recorded(log, nodes=["A"], edges=[("A", "A", "go")], order=[], entry=["A", "A"])
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)
    impl.find_unreachable_nodes(*args)
    search = log.entries[log.entries.index("bool(queue)"):]
    assert search == [
        "bool(queue)", "queue.popleft()", "'A' in nodes",
        "bool(queue)", "queue.popleft()",
        "bool(queue)",
        "iter(order)", "next(order)",
    ]


@pytest.mark.parametrize("bad, type_name", [(b"B", "bytes"), (2, "int"), (Name("B"), "Name"), ([], "list")])
@pytest.mark.parametrize("reached", [True, False])
def test_name_of_wrong_type_in_the_order(impl, bad, type_name, reached):
    # The type is checked before the membership test, so neither reachability
    # nor hashability matters, and the first offending element decides.
    order = ["A", bad, 3.5]
    exc = raised(impl.find_unreachable_nodes, model("AB"), [], order, ["B"] if reached else [])
    assert type(exc) is TypeError and str(exc) == f"Expected str, got {type_name}"
    check_traceback(exc, "find_unreachable_nodes", 118)


class HashLogged(str):
    def __hash__(self):
        raise AssertionError("hashed")


def test_wrong_name_is_not_hashed(impl):
    exc = raised(impl.find_unreachable_nodes, {}, [], [HashLogged("A")], [])
    assert str(exc) == "Expected str, got HashLogged"


class Shifting:
    """An edge whose attributes give their listed values one read after
    another; a read past the end raises Boom."""

    def __init__(self, **values):
        self._values = {name: list(v) for name, v in values.items()}

    def __getattr__(self, name):
        values = self.__dict__["_values"][name]
        if not values:
            raise Boom(name)
        return values.pop(0)


class NamesWithoutMembership:
    """Iterates as "A" and answers `in` for every name: a `nodes` that lets
    any neighbour through."""

    def __iter__(self):
        return iter(["A"])

    def __contains__(self, name):
        return True


class NoMembership:
    def __iter__(self):
        return iter([])

    def __contains__(self, name):
        raise Boom("contains")


def test_node_that_iteration_did_not_yield_has_no_neighbours(impl):
    # `nodes` says "B" is a node though iterating it gave only "A".
    edges = [to("A", "C"), to("B", "C")]
    assert impl.find_unreachable_nodes(NamesWithoutMembership(), edges, ["A", "B", "C"], ["B"]) == ["A", "C"]


def failing_after(*items):
    yield from items
    raise Boom("iterator")


def queue_failing_at(method):
    def fail(self, *args):
        raise Boom(method)

    return type("FailingQueue", (collections.deque,), {method: fail})


A_TO = dict(edge_type=[GO_TO], source=["A", "A", "A"])

# (id, line, arguments as (nodes, edges, order, entry_points), model names to rebind)
FAILURES = [
    ("nodes not iterable", 97, lambda: (5, [], [], []), {}),
    ("nodes' iterator raises", 97, lambda: (failing_after("A"), [], [], []), {}),
    ("unhashable node name", 97, lambda: ([[]], [], [], []), {}),
    ("edges not iterable", 98, lambda: ({}, 5, [], []), {}),
    ("edges' iterator raises", 98, lambda: ({}, failing_after(to("A", "B")), [], []), {}),
    ("edge has no edge_type", 99, lambda: ({}, [object()], [], []), {}),
    ("internal edge has no source", 99, lambda: ({}, [SimpleNamespace(edge_type=GO_TO)], [], []), {}),
    ("in INTERNAL_EDGE_TYPES raises", 99, lambda: ({}, [to("A", "B")], [], []), {"INTERNAL_EDGE_TYPES": 5}),
    ("edge type cannot be hashed", 99, lambda: ({}, [SimpleNamespace(edge_type=Hostile())], [], []), {}),
    ("source unhashable", 99, lambda: ({}, [to([], "B")], [], []), {}),
    ("no target", 100, lambda: (model("A"), [SimpleNamespace(edge_type=GO_TO, source="A")], [], []), {}),
    ("target in nodes raises", 100, lambda: (model("A"), [to("A", Hostile())], [], []), {}),
    ("source changes before the target's append", 101,
     lambda: (model("AB"), [Shifting(edge_type=[GO_TO], source=["A", "Q"], target=["B", "B"])], [], []), {}),
    ("second read of source fails", 101,
     lambda: (model("AB"), [Shifting(edge_type=[GO_TO], source=["A"], target=["B", "B"])], [], []), {}),
    ("second read of target fails", 101, lambda: (model("AB"), [Shifting(**A_TO, target=["B"])], [], []), {}),
    ("no range_members", 102, lambda: (model("A"), [Shifting(**A_TO, target=["Z"])], [], []), {}),
    ("range_members None", 102,
     lambda: (model("A"), [Shifting(**A_TO, target=["Z"], range_members=[None])], [], []), {}),
    ("range iterator raises", 102,
     lambda: (model("A"), [Shifting(**A_TO, target=["Z"], range_members=[failing_after()])], [], []), {}),
    ("range iterator raises after a member", 102,
     lambda: (model("A"), [Shifting(**A_TO, target=["Z"], range_members=[failing_after("A")])], [], []), {}),
    ("member in nodes raises", 103, lambda: (model("A"), [to("A", "Z", Hostile())], [], []), {}),
    ("source changes before a member's append", 104,
     lambda: (model("AB"), [Shifting(edge_type=[GO_TO], source=["A", "Q"], target=["Z"], range_members=[["B"]])],
              [], []), {}),
    ("read of source fails at a member's append", 104,
     lambda: (model("AB"), [Shifting(edge_type=[GO_TO], source=["A"], target=["Z"], range_members=[["B"]])],
              [], []), {}),
    ("entry points not iterable", 107, lambda: ({}, [], [], 5), {}),
    ("deque raises", 107, lambda: ({}, [], [], failing_after("A")), {}),
    ("truth of the queue raises", 109, lambda: ({}, [], [], []), {"deque": queue_failing_at("__bool__")}),
    ("popleft raises", 110, lambda: ({}, [], [], ["A"]), {"deque": queue_failing_at("popleft")}),
    ("queued name unhashable", 111, lambda: ({}, [], [], [[]]), {}),
    ("in nodes raises for a queued name", 111, lambda: (NoMembership(), [], [], ["A"]), {}),
    ("neighbour unhashable", 115, lambda: (NamesWithoutMembership(), [to("A", [])], [], ["A"]), {}),
    ("append to the queue raises", 116,
     lambda: (model("AB"), [to("A", "B")], [], ["A"]), {"deque": queue_failing_at("append")}),
    ("order not iterable", 118, lambda: ({}, [], 5, []), {}),
    ("order's iterator raises", 118, lambda: ({}, [], failing_after("A"), []), {}),
]


@pytest.mark.parametrize("line, build, names", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_failure(graph, monkeypatch, line, build, names):
    endings = []
    for module in (graph, reference):
        for name, value in names.items():
            monkeypatch.setattr(module, name, value)
        endings.append(run_pass(module, "find_unreachable_nodes", *build()))
    assert endings[1].raised
    check(*endings, line=line)


@pytest.mark.parametrize("source_reads, line", [(["A", "Q"], 101), (["A", "A", "Q"], 104)])
def test_source_changing_under_the_pass_gives_key_error(impl, source_reads, line):
    # The target is appended first (line 101), then the member (line 104).
    edges = [Shifting(edge_type=[GO_TO], source=source_reads, target=["B", "B"], range_members=[["C"]])]
    exc = raised(impl.find_unreachable_nodes, model("ABC"), edges, [], [])
    assert type(exc) is KeyError and exc.args == ("Q",)
    assert check_traceback(exc, "find_unreachable_nodes", line) == []


@pytest.mark.parametrize("name, line", [("INTERNAL_EDGE_TYPES", 99), ("deque", 107)])
def test_model_name_unbound(impl, monkeypatch, name, line):
    monkeypatch.delattr(impl, name)
    monkeypatch.delattr(builtins, name, raising=False)
    exc = raised(impl.find_unreachable_nodes, model("AB"), [to("A", "B")], ["A", "B"], ["A"])
    assert type(exc) is NameError and str(exc) == f"name '{name}' is not defined"
    check_traceback(exc, "find_unreachable_nodes", line)


def test_internal_edge_types_not_needed_without_edges(impl, monkeypatch):
    monkeypatch.delattr(impl, "INTERNAL_EDGE_TYPES")
    monkeypatch.delattr(builtins, "INTERNAL_EDGE_TYPES", raising=False)
    assert impl.find_unreachable_nodes(model("AB"), [], ["A", "B", "C"], ["A", "C"]) == ["B", "C"]


def test_model_names_found_among_builtins(impl, monkeypatch):
    log = Log()
    args, names = recorded(log, nodes=["A", "B"], edges=[("A", "B", "go")], order=["A", "B"], entry=["A"])
    for name, value in names.items():
        monkeypatch.delattr(impl, name)
        monkeypatch.setattr(builtins, name, value, raising=False)
    assert impl.find_unreachable_nodes(*args) == []
    assert "'go' in internal" in log.entries and "queue.append('B')" in log.entries


def test_model_names_rebound_in_the_middle_of_a_pass(impl, monkeypatch):
    # INTERNAL_EDGE_TYPES is looked up after each edge's type is read, deque
    # once the adjacency is built.
    log = Log()
    args, names = recorded(
        log, nodes="ABCD", edges=[("A", "B", "go"), ("B", "C", "new"), ("C", "D", "go")], order="ABCD", entry="A")
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)
    later_queue = recording_deque(log, "later queue")

    def rebind():
        monkeypatch.setattr(impl, "INTERNAL_EDGE_TYPES", RecSet(log, "new internal", ["new"]))
        monkeypatch.setattr(impl, "deque", later_queue)

    log.on("e1.edge_type", rebind)
    assert impl.find_unreachable_nodes(*args) == ["D"]
    assert "'go' in internal" in log.entries and "'new' in new internal" in log.entries
    assert "bool(later queue)" in log.entries and "bool(queue)" not in log.entries


# Random graphs: the same operations as the reference, in the same order,
# including when one of them fails.

paragraphs = st.sampled_from("ABCDE")
names = st.one_of(paragraphs, st.just("Z"), st.none())


@settings(max_examples=300, deadline=None)
@given(
    nodes=st.lists(paragraphs, max_size=5),
    edges=st.lists(
        st.tuples(names, names, st.sampled_from(["go", "ft", "call"]), st.lists(names, max_size=3)), max_size=6),
    order=st.lists(st.sampled_from(list("ABCDEZ") * 4 + [None, b"A", Name("B")]), max_size=6),
    entry=st.lists(names, max_size=3),
    data=st.data(),
)
def test_same_operations_as_reference(graph, nodes, edges, order, entry, data):
    def run(module, fail_at):
        log = Log(fail_at)
        args, model_names = recorded(log, nodes, edges, order, entry)
        with pytest.MonkeyPatch.context() as patch:
            for name, value in model_names.items():
                patch.setattr(module, name, value)
            return run_pass(module, "find_unreachable_nodes", *args, log=log)

    # A clean run counts the operations; then one of them may fail.
    fail_at = data.draw(st.one_of(st.none(), st.integers(1, len(run(graph, None).log))))
    check(run(graph, fail_at), run(reference, fail_at))


@settings(max_examples=100, deadline=None)
@given(
    size=st.integers(0, 40),
    data=st.data(),
)
def test_larger_graphs_agree_with_reference(graph, size, data):
    order = [f"P{i}" for i in range(size)]
    picks = st.sampled_from(order + ["X"]) if order else st.just("X")
    nodes = model(data.draw(st.lists(picks, max_size=size)))
    edge_types = st.sampled_from(list(FlowEdgeType))
    edges = data.draw(st.lists(st.builds(to, picks, picks, kind=edge_types), max_size=2 * size))
    for e in edges:
        e.range_members = data.draw(st.lists(picks, max_size=4))
    entry = data.draw(st.lists(picks, max_size=3))
    check(*(run_pass(module, "find_unreachable_nodes", nodes, edges, order, entry) for module in (graph, reference)))


class FailingLater(str):
    """An entry point equal to "A" (and hashed as it is) whose comparison
    with "A" raises from the `failing`-th time on."""

    def __new__(cls, failing):
        self = super().__new__(cls, "A")
        self.failing, self.count = failing, 0
        return self

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.count += 1
        if self.count >= self.failing:
            raise LookupError(f"comparison {self.count}")
        return str.__eq__(self, other)

    __ne__ = str.__ne__


@pytest.mark.parametrize("failing", [2, 3], ids=["neighbour-lookup", "final-membership"])
def test_entry_point_whose_comparison_fails_later(graph, failing):
    # The first comparison finds it among the nodes; the second one is the
    # lookup of its neighbours, the third the membership test of the order.
    endings = [run_pass(module, "find_unreachable_nodes", {"A": None}, [], ["A"], [FailingLater(failing)])
               for module in (graph, reference)]
    check(*endings)
    assert isinstance(endings[0].error, LookupError) and str(endings[0].error) == f"comparison {failing}"
