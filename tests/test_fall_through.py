"""build_fall_through_edges: the implicit edges between neighbouring paragraphs."""

from __future__ import annotations

import builtins

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
from recording import (
    Boom,
    Hostile,
    Log,
    RecFactory,
    RecKey,
    RecMapping,
    RecObject,
    RecSequence,
    RecSet,
    check_traceback,
    peek,
    raised,
    raiser,
    show,
)
from stand_ins import c_recursion_left
from strict import check, run_pass
from wendlestock.analysis.program_flow.models import FlowEdge, FlowEdgeType, FlowNode, SourceLocation

FALL_THROUGH = FlowEdgeType.FALL_THROUGH


class Name(str):
    """A str subclass: not accepted as a paragraph name."""


class NodeWithFalseTruth(FlowNode):
    def __bool__(self) -> bool:
        return False


LongNamedType = type("L" * 250, (), {})


def model_nodes(names):
    """A true FlowNode for each str name, located at its position."""
    return {n: FlowNode(n, SourceLocation(i + 1)) for i, n in enumerate(names) if type(n) is str}


def pairs(edges):
    return [(e.source, e.target) for e in edges]


def recorded(log, order, nodes=("A", "B", "C", "D"), term=(), falsy=()):
    """Recorded arguments, and recorded stand-ins for FlowEdge and FlowEdgeType."""
    args = (
        RecMapping(log, "nodes", {n: RecObject(log, f"node {n}", truth=n not in falsy, location=f"loc {n}")
                                  for n in nodes}),
        RecSequence(log, "edges"),
        RecSequence(log, "order", order),
        RecSet(log, "term", term),
    )
    names = {
        "FlowEdge": RecFactory(log, "FlowEdge"),
        "FlowEdgeType": RecObject(log, "FlowEdgeType", FALL_THROUGH=RecKey(log, "FALL_THROUGH")),
    }
    return args, names


def test_worked_example(impl):
    order = ["MAIN", "A", "B", "C", "D"]
    nodes = model_nodes(order)
    explicit = [
        FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, range_members=["A", "B", "C"]),
        FlowEdge("B", "D", FlowEdgeType.GO_TO),
    ]
    edges = list(explicit)

    assert impl.build_fall_through_edges(nodes, edges, order, {"MAIN", "B"}) is None

    assert edges[:2] == explicit and edges[0] is explicit[0] and edges[1] is explicit[1]
    assert edges[2:] == [
        FlowEdge("A", "B", FALL_THROUGH, nodes["A"].location),
        FlowEdge("C", "D", FALL_THROUGH, nodes["C"].location),
    ]
    assert all(e.edge_type is FALL_THROUGH and e.range_members == [] for e in edges[2:])


@pytest.mark.parametrize(
    "order, with_node, term, expected",
    [
        ([], "", "", []),
        (["A"], "A", "", []),
        (["A", "B", "C"], "ABC", "", [("A", "B"), ("B", "C")]),
        # no node: nothing leaves it, the edge into it is built
        (["A", "B", "C"], "AC", "", [("A", "B")]),
        (["A", "Z"], "A", "", [("A", "Z")]),
        # a terminator: nothing leaves it, the edge into it is built
        (["A", "B", "C"], "ABC", "B", [("A", "B")]),
        (["A", "B", "C"], "ABC", "ABC", []),
        # every neighbouring pair counts, repeats included
        (["A", "A", "B", "A"], "AB", "", [("A", "A"), ("A", "B"), ("B", "A")]),
        # None is a name like any other: looked up, and a valid target
        ([None, "A", None], "A", "", [("A", None)]),
    ],
)
def test_pairs(impl, order, with_node, term, expected):
    nodes = model_nodes([n for n in order if n is not None and n in with_node])
    edges = []
    impl.build_fall_through_edges(nodes, edges, order, set(term))
    assert pairs(edges) == expected
    assert [e.location for e in edges] == [nodes[source].location for source, _ in expected]


def test_none_with_a_node_is_a_source(impl):
    edges = []
    impl.build_fall_through_edges({None: FlowNode("none")}, edges, [None, "A"], set())
    assert pairs(edges) == [(None, "A")]


@pytest.mark.parametrize("false_node", [None, False, 0, "", [], NodeWithFalseTruth("A")])
def test_false_node_counts_as_missing(impl, false_node):
    # Tested for truth, not compared with None; and a missing node is never
    # looked up among the terminators, which here could not answer.
    edges = []
    impl.build_fall_through_edges({"A": false_node}, edges, ["A", "B"], Hostile())
    assert edges == []


@pytest.mark.parametrize("location", [None, SourceLocation(7), object()])
def test_location_is_passed_on_unchanged(impl, location):
    edges = []
    impl.build_fall_through_edges({"A": FlowNode("A", location)}, edges, ["A", "B"], set())
    assert edges[0].location is location


def test_second_run_appends_every_edge_again(impl):
    order = ["A", "B", "C"]
    nodes = model_nodes(order)
    edges = []
    impl.build_fall_through_edges(nodes, edges, order, set())
    impl.build_fall_through_edges(nodes, edges, order, set())
    assert pairs(edges) == [("A", "B"), ("B", "C")] * 2


def test_operations_in_order(impl, monkeypatch):
    log = Log()
    args, names = recorded(log, ["A", "B", "C", "D"], nodes="AB", term="B")
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)

    assert impl.build_fall_through_edges(*args) is None

    assert log.entries == [
        "len(order)",
        # A -> B: a node, no terminator; the edge is built before `append` is looked up
        "order[0]",
        "order[1]",
        "nodes.get",
        "nodes.get('A')",
        "bool(node A)",
        "'A' in term",
        "FlowEdgeType.FALL_THROUGH",
        "node A.location",
        "FlowEdge(source='A', target='B', edge_type=FALL_THROUGH, location='loc A')",
        "edges.append",
        "edges.append(A->B)",
        # B terminates
        "order[1]",
        "order[2]",
        "nodes.get",
        "nodes.get('B')",
        "bool(node B)",
        "'B' in term",
        # C has no node: the terminators are not asked
        "order[2]",
        "order[3]",
        "nodes.get",
        "nodes.get('C')",
    ]
    (new,) = peek(args[1], "_data")
    assert peek(new, "location") == "loc A" and peek(new, "edge_type") is peek(names["FlowEdgeType"], "FALL_THROUGH")


@pytest.mark.parametrize("order", [[], ["A"]])
def test_without_a_pair_only_the_length_is_taken(impl, monkeypatch, order):
    log = Log()
    args, names = recorded(log, order)
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)
    impl.build_fall_through_edges(*args)
    assert log.entries == ["len(order)"]


def test_mapping_keyed_by_position_serves_as_order(impl):
    log = Log()
    order = RecMapping(log, "order", {0: "A", 1: "B", 2: "C"})
    edges = []
    impl.build_fall_through_edges(model_nodes("ABC"), edges, order, set())
    assert pairs(edges) == [("A", "B"), ("B", "C")]
    assert log.entries == ["len(order)", "order[0]", "order[1]", "order[1]", "order[2]"]


@pytest.mark.parametrize(
    "change, error_line",
    [
        # shrinks to [A, B] while A is looked up: position 1 cannot read index 2
        (lambda order: order.pop(), 28),
        # shrinks to [A]: position 1 cannot read index 1
        (lambda order: order.clear() or order.append("A"), 27),
        # grows: the new names get no positions
        (lambda order: order.extend("DE"), None),
    ],
)
def test_length_is_taken_once(impl, change, error_line):
    order = ["A", "B", "C"]

    class ChangingNodes(dict):
        def get(self, name):
            if name == "A":
                change(order)
            return super().get(name)

    edges = []
    args = (ChangingNodes(model_nodes("ABCDE")), edges, order, set())
    if error_line is None:
        impl.build_fall_through_edges(*args)
        assert pairs(edges) == [("A", "B"), ("B", "C")]
        return
    exc = raised(impl.build_fall_through_edges, *args)
    assert type(exc) is IndexError and str(exc) == "list index out of range"
    assert check_traceback(exc, "build_fall_through_edges", error_line) == []
    assert pairs(edges) == [("A", "B")]


@pytest.mark.parametrize("bad, type_name", [
    (b"C", "bytes"),
    (3, "int"),
    (Name("C"), "Name"),
    (LongNamedType(), "L" * 200),
])
@pytest.mark.parametrize("index", [0, 1, 3])
def test_name_of_wrong_type(impl, bad, type_name, index):
    # Index 0 is first read as `current` (line 27), any later one as
    # `next_proc` (line 28); the positions before it have appended their edges.
    order = ["A", "B", "C", "D", "E"]
    order[index] = bad
    edges = []
    exc = raised(impl.build_fall_through_edges, model_nodes(order), edges, order, set())
    assert type(exc) is TypeError and str(exc) == f"Expected str, got {type_name}"
    check_traceback(exc, "build_fall_through_edges", 27 if index == 0 else 28)
    assert pairs(edges) == [(order[i], order[i + 1]) for i in range(index - 1)]


class LocationFails(FlowNode):
    @property
    def location(self):
        raise Boom("location")

    @location.setter
    def location(self, value):
        pass


def no_keywords():
    return None


def refusing(**fields):
    raise Boom("FlowEdge")


# (id, line, arguments as (nodes, edges, order, terminators), model names to rebind)
FAILURES = [
    ("order has no length", 26, lambda: ({}, [], object(), set()), {}),
    ("order's length raises", 26, lambda: ({}, [], Hostile(), set()), {}),
    ("no index 0", 27, lambda: ({}, [], {1: "B", 2: "C"}, set()), {}),
    ("no index i + 1", 28, lambda: ({}, [], {0: "A", 2: "C"}, set()), {}),
    ("nodes without get", 30, lambda: ([], [], ["A", "B"], set()), {}),
    ("get raises", 30, lambda: (Hostile(), [], ["A", "B"], set()), {}),
    ("truth of node raises", 31, lambda: ({"A": Hostile()}, [], ["A", "B"], set()), {}),
    ("terminators no container", 47, lambda: (model_nodes("AB"), [], ["A", "B"], 5), {}),
    ("terminators' in raises", 47, lambda: (model_nodes("AB"), [], ["A", "B"], Hostile()), {}),
    ("FALL_THROUGH missing", 54, lambda: (model_nodes("AB"), [], ["A", "B"], set()), {"FlowEdgeType": object()}),
    ("node has no location", 55, lambda: ({"A": object()}, [], ["A", "B"], set()), {}),
    ("location raises at the 2nd edge", 55,
     lambda: ({"A": FlowNode("A"), "B": LocationFails("B")}, [], ["A", "B", "C"], set()), {}),
    ("FlowEdge refuses keywords", 51, lambda: (model_nodes("AB"), [], ["A", "B"], set()), {"FlowEdge": no_keywords}),
    ("FlowEdge not callable", 51, lambda: (model_nodes("AB"), [], ["A", "B"], set()), {"FlowEdge": None}),
    ("FlowEdge raises", 51, lambda: (model_nodes("AB"), [], ["A", "B"], set()), {"FlowEdge": refusing}),
    ("edges without append", 50, lambda: (model_nodes("AB"), (), ["A", "B"], set()), {}),
    ("append raises", 50, lambda: (model_nodes("AB"), Hostile(), ["A", "B"], set()), {}),
]


@pytest.mark.parametrize("line, build, names", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_failure(graph, monkeypatch, line, build, names):
    endings = []
    for module in (graph, reference):
        for name, value in names.items():
            monkeypatch.setattr(module, name, value)
        args = build()
        # nothing is rolled back: the edges appended so far stay
        endings.append(run_pass(module, "build_fall_through_edges", *args, snapshot=lambda: args[1]))
    native, ref = endings
    assert ref.raised
    check(native, ref, line=line)


def test_exception_reaches_the_caller_as_raised(impl):
    error = Boom("mine")
    log = Log()
    log.on("node A.location", raiser(error))
    args, _ = recorded(log, ["A", "B"])
    exc = raised(impl.build_fall_through_edges, *args)
    assert exc is error and exc.__context__ is None
    assert [name for name, _, _ in check_traceback(exc, "build_fall_through_edges", 55)] == [
        "__getattribute__", "_note", "note", "action"]


@pytest.mark.parametrize("name, line", [("FlowEdge", 51), ("FlowEdgeType", 54)])
def test_model_name_unbound(impl, monkeypatch, name, line):
    monkeypatch.delattr(impl, name)
    monkeypatch.delattr(builtins, name, raising=False)
    edges = []
    # the first position has no node: nothing is looked up until an edge is built
    exc = raised(impl.build_fall_through_edges, model_nodes("BC"), edges, ["A", "B", "C"], set())
    assert type(exc) is NameError and str(exc) == f"name '{name}' is not defined"
    check_traceback(exc, "build_fall_through_edges", line)
    assert edges == []


def test_model_names_found_among_builtins(impl, monkeypatch):
    log = Log()
    args, names = recorded(log, ["A", "B"])
    for name, value in names.items():
        monkeypatch.delattr(impl, name)
        monkeypatch.setattr(builtins, name, value, raising=False)
    impl.build_fall_through_edges(*args)
    assert [show(e) for e in peek(args[1], "_data")] == ["A->B"]


def test_model_names_rebound_in_the_middle_of_a_pass(impl, monkeypatch):
    # Per edge: FlowEdge, then FlowEdgeType and its FALL_THROUGH, then the
    # location; a rebinding takes effect at the next lookup of that name.
    log = Log()
    args, names = recorded(log, ["A", "B", "C", "D"])
    for name, value in names.items():
        monkeypatch.setattr(impl, name, value)
    new_type = RecObject(log, "NewType", FALL_THROUGH="NEW")
    log.on("FlowEdgeType.FALL_THROUGH", lambda: monkeypatch.setattr(impl, "FlowEdge", RecFactory(log, "NewEdge")))
    log.on("node A.location", lambda: monkeypatch.setattr(impl, "FlowEdgeType", new_type))

    impl.build_fall_through_edges(*args)

    assert [e for e in log.entries if e.startswith(("FlowEdge(", "NewEdge("))] == [
        "FlowEdge(source='A', target='B', edge_type=FALL_THROUGH, location='loc A')",
        "NewEdge(source='B', target='C', edge_type='NEW', location='loc B')",
        "NewEdge(source='C', target='D', edge_type='NEW', location='loc C')",
    ]


def test_flow_edge_rebound_by_its_own_first_call(impl, monkeypatch):
    made = []

    def second(**fields):
        made.append(("second", fields["source"]))
        return FlowEdge(**fields)

    def first(**fields):
        made.append(("first", fields["source"]))
        monkeypatch.setattr(impl, "FlowEdge", second)
        return FlowEdge(**fields)

    monkeypatch.setattr(impl, "FlowEdge", first)
    edges = []
    impl.build_fall_through_edges(model_nodes("ABCD"), edges, list("ABCD"), set())
    assert made == [("first", "A"), ("second", "B"), ("second", "C")]
    assert pairs(edges) == [("A", "B"), ("B", "C"), ("C", "D")]


def test_edges_appended_so_far_are_visible_to_callers_code(impl):
    edges = []
    seen = []

    class Watching(dict):
        def get(self, name):
            seen.append(pairs(edges))
            return super().get(name)

    impl.build_fall_through_edges(Watching(model_nodes("ABC")), edges, ["A", "B", "C"], set())
    assert seen == [[], [("A", "B")]]


# Random graphs: the same operations as the reference, in the same order,
# including when one of them fails.

valid_names = st.sampled_from(["A", "B", "C", None])
# now and then a name of the wrong type
any_names = st.sampled_from(["A", "B", "C", None] * 5 + [b"A", 1, Name("B")])


@settings(max_examples=300, deadline=None)
@given(
    order=st.lists(any_names, max_size=7),
    nodes=st.dictionaries(valid_names, st.booleans(), max_size=4),
    term=st.sets(valid_names, max_size=3),
    data=st.data(),
)
def test_same_operations_as_reference(graph, order, nodes, term, data):
    def run(module, fail_at):
        log = Log(fail_at)
        falsy = [n for n, truth in nodes.items() if not truth]
        args, names = recorded(log, order, nodes=list(nodes), term=term, falsy=falsy)
        with pytest.MonkeyPatch.context() as patch:
            for name, value in names.items():
                patch.setattr(module, name, value)
            return run_pass(module, "build_fall_through_edges", *args, log=log,
                            snapshot=lambda: [show(e) for e in peek(args[1], "_data")])

    # A clean run counts the operations; then one of them may fail.
    fail_at = data.draw(st.one_of(st.none(), st.integers(1, len(run(graph, None).log))))
    check(run(graph, fail_at), run(reference, fail_at))


# Lifetimes and the recursion budget around the dict lookup.


def test_location_released_right_after_the_edge_is_built(graph):
    """`node.location` is a temporary of the FlowEdge call: it goes as soon
    as the call returns, before `edges.append` is looked up."""
    def run(module):
        log = []

        class Location:
            def __init__(self, name):
                self.name = name

            def __del__(self):
                log.append(("location freed", self.name))

        class Node:
            def __init__(self, name):
                self.name = name

            @property
            def location(self):
                return Location(self.name)

        class Edge:  # keeps no reference to its location
            def __init__(self, source, target, edge_type, location):
                self.source = source
                log.append(("edge built", source))

        class Edges(list):
            def append(self, edge):
                log.append(("appended", edge.source))
                super().append(edge)

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "FlowEdge", Edge)
            return run_pass(module, "build_fall_through_edges", {n: Node(n) for n in "ABC"}, Edges(),
                            list("ABC"), set(), log=log)

    native, python = run(graph), run(reference)
    check(native, python)
    assert python.log[:3] == [("edge built", "A"), ("location freed", "A"), ("appended", "A")]


def test_node_lookup_runs_key_code_inside_the_method_calls_recursion_check(graph):
    """`nodes.get(current)` is a method call: a key's __eq__ run by the
    lookup has one level of C recursion budget less than one run by
    `current in terminating_paragraphs`, which calls no method, on every
    build. (The reference is no model here: once the interpreter has
    specialised its `nodes.get` call, the two budgets come out equal.)"""
    def run(module):
        budgets = {}

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                budgets.setdefault(self.where, c_recursion_left())
                return str.__eq__(self, other)

        def key(name, where):
            k = Key(name)
            k.where = where
            return k

        nodes = {key("A", "get"): FlowNode("A")}
        module.build_fall_through_edges(nodes, [], ["A", "B"], {key("A", "in")})
        return budgets

    budgets = run(graph)
    assert budgets["get"] == budgets["in"] - 1, budgets
