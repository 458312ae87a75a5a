"""The native passes against the pure-Python reference on random programs.

Hypothesis draws the description of a COBOL-like flow graph (paragraphs in
source order, terminators, GO TO / PERFORM / THRU edges with their range
members, external edges, names without a node, repeated and None names,
several entry points, branch decisions) and, for the fault tests, one
injected fault. Each description is turned into objects twice, once for the
module and once for the reference, and the package's three passes run in
their order on each copy. Every pass's ending (its result, or its exception
with everything `strict.check` compares) and the caller's objects
afterwards must agree.
Both copies go on to the next pass after a failure, as a caller that
catches the exception might, so that the state a failure leaves behind is
compared too.

The runs are reproducible: derandomized, with no example database.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference
from strict import check, run_pass
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

KINDS = list(FlowEdgeType)
RANGE_KINDS = {FlowEdgeType.PERFORM_THRU, FlowEdgeType.SORT_PROCEDURE}
GHOST = "GHOST"  # a paragraph name that never has a node

COMMON = settings(
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def fresh(name):
    """A new str object for each copy, so identities never line up by chance."""
    return None if name is None else "".join([name[:1], name[1:]])


# ---- descriptions -------------------------------------------------------


@dataclass
class Program:
    ordered: list  # names (str or None), in source order
    nodes: list  # (name, location index or None, falsy) in insertion order
    terminators: list
    edges: list  # (kind, source, target, range members or None)
    entry_points: list
    branches: list  # parent_proc names
    fault: tuple | None = None


@st.composite
def programs(draw, max_paragraphs=40):
    count = draw(st.integers(0, max_paragraphs))
    names = [f"P{i}" for i in range(count)]
    pool = names + [GHOST, None] if names else [GHOST, None]
    any_name = st.sampled_from(pool)

    ordered = list(names)
    for position, name in draw(st.lists(st.tuples(st.integers(0, count), any_name), max_size=4)):
        ordered.insert(position, name)  # repeats, None, names without a node

    without_node = draw(st.sets(st.sampled_from(names), max_size=count // 3)) if names else set()
    falsy = draw(st.sets(st.sampled_from(names), max_size=2)) if names else set()
    nodes = [(n, draw(st.one_of(st.none(), st.integers(0, 999))), n in falsy)
             for n in names if n not in without_node]
    if draw(st.integers(0, 9)) == 0:
        nodes.append((None, 1, False))  # None as a paragraph that has a node
    for i in range(draw(st.integers(0, 2))):
        nodes.append((f"ORPHAN{i}", None, False))  # nodes not in source order

    terminators = sorted(draw(st.sets(any_name, max_size=max(1, count // 4))), key=str)

    edges = []
    edge_draws = st.tuples(st.sampled_from(KINDS), any_name, any_name, st.integers(0, 7),
                           st.integers(0, max(count - 1, 0)), st.integers(0, 6),
                           st.sampled_from([(), (GHOST,), (None,), ("P0",)]))
    for kind, source, target, ranged, start, length, extra in draw(
            st.lists(edge_draws, max_size=2 * count + 3)):
        members = None
        if kind in RANGE_KINDS or ranged == 0:
            # A THRU range: consecutive paragraphs, now and then one more name.
            members = names[start:start + length] + list(extra)
        edges.append((kind, source, target, members))
    entry_points = draw(st.lists(any_name, max_size=4))
    branches = draw(st.lists(any_name, max_size=count + 2))
    return Program(ordered, nodes, terminators, edges, entry_points, branches)


FAULT_KINDS = ["edge missing attribute", "name of the wrong type", "location raises",
               "nodes.get raises", "nodes `in` raises", "nodes iteration raises"]


@st.composite
def faulty_programs(draw):
    program = draw(programs(max_paragraphs=25))
    kind = draw(st.sampled_from(FAULT_KINDS))
    if kind == "edge missing attribute":
        fault = (kind, draw(st.integers(0, len(program.edges))),
                 draw(st.sampled_from(["edge_type", "source", "target", "range_members"])))
    elif kind == "name of the wrong type":
        fault = (kind, draw(st.integers(0, len(program.ordered))),
                 draw(st.sampled_from(["bytes", "int", "str subclass", "float"])))
    elif kind == "location raises":
        with_node = [n for n, _, falsy in program.nodes if not falsy]
        if not with_node:
            program.nodes.append(("P0", None, False))
            program.ordered[:0] = ["P0", "P1"]
            with_node = ["P0"]
        fault = (kind, draw(st.sampled_from(with_node)), None)
    else:
        fault = (kind, draw(st.integers(1, 40)), None)
    program.fault = fault
    return program


# ---- making the objects -------------------------------------------------


class FalsyNode:
    """A node object whose truth value is false: it counts as missing."""

    def __init__(self, name, location):
        self.name = name
        self.location = location

    def __bool__(self):
        return False


class LocationFails:
    def __init__(self, name):
        self.name = name

    @property
    def location(self):
        raise LookupError(f"no location for {self.name}")


class PartialEdge:
    """An edge object that lacks one of the attributes a pass reads."""

    def __init__(self, **fields):
        for key, value in fields.items():
            setattr(self, key, value)


class Name(str):
    """A str subclass: rejected as a paragraph name."""


WRONG_TYPES = {
    "bytes": lambda: b"P1",
    "int": lambda: 17,
    "str subclass": lambda: Name("P1"),
    "float": lambda: 1.5,
}


class FailingNodes(dict):
    """The caller's node map, failing at the k-th call of one operation."""

    def __init__(self, items, operation, at):
        super().__init__(items)
        self.operation = operation
        self.at = at
        self.calls = {"get": 0, "in": 0, "iter": 0}

    def _count(self, operation):
        self.calls[operation] += 1
        if operation == self.operation and self.calls[operation] == self.at:
            raise RuntimeError(f"nodes {operation} call {self.at} failed")

    def get(self, key, *default):
        self._count("get")
        return super().get(key, *default)

    def __contains__(self, key):
        self._count("in")
        return super().__contains__(key)

    def __iter__(self):
        for key in super().__iter__():
            self._count("iter")
            yield key


@dataclass
class World:
    nodes: dict
    edges: list
    ordered: list
    terminators: set
    entry_points: list
    branches: list = field(default_factory=list)


def materialize(program: Program) -> World:
    fault_kind, where, what = program.fault or (None, None, None)
    nodes = {}
    for name, location, falsy in program.nodes:
        loc = None if location is None else ("src.cbl", location)
        key = fresh(name)
        if fault_kind == "location raises" and name == where:
            nodes[key] = LocationFails(key)
        elif falsy:
            nodes[key] = FalsyNode(key, loc)
        else:
            nodes[key] = FlowNode(key, location=loc)
    if fault_kind in ("nodes.get raises", "nodes `in` raises", "nodes iteration raises"):
        operation = {"nodes.get raises": "get", "nodes `in` raises": "in",
                     "nodes iteration raises": "iter"}[fault_kind]
        nodes = FailingNodes(nodes, operation, where)

    edges = []
    for kind, source, target, members in program.edges:
        fields = {"source": fresh(source), "target": fresh(target), "edge_type": kind,
                  "range_members": [fresh(m) for m in members] if members is not None else []}
        edges.append(FlowEdge(**fields))
    if fault_kind == "edge missing attribute":
        kind, source, target, members = (program.edges[where % len(program.edges)]
                                         if program.edges else (FlowEdgeType.GO_TO, "P0", "P1", None))
        fields = {"source": fresh(source), "target": fresh(target), "edge_type": kind,
                  "range_members": [fresh(m) for m in members or []]}
        del fields[what]
        edges.insert(where, PartialEdge(**fields))

    ordered = [fresh(n) for n in program.ordered]
    if fault_kind == "name of the wrong type":
        ordered.insert(where, WRONG_TYPES[what]())

    return World(
        nodes=nodes,
        edges=edges,
        ordered=ordered,
        terminators={fresh(n) for n in program.terminators},
        entry_points=[fresh(n) for n in program.entry_points],
        branches=[BranchNode(fresh(p), convergence_node="unset") for p in program.branches],
    )


# ---- running and comparing ----------------------------------------------


def edge_fields(edge):
    if isinstance(edge, FlowEdge):
        return ("FlowEdge", edge.source, edge.target, edge.edge_type, edge.location,
                tuple(edge.range_members))
    return (type(edge).__name__, tuple(sorted(vars(edge).items(), key=lambda kv: kv[0])))


def run_pipeline(module, world: World):
    """The package's three passes in their order: each pass's ending, and
    what the caller's objects look like after each."""
    endings = []
    steps = []
    base = len(world.edges)
    endings.append(run_pass(module, "build_fall_through_edges",
                            world.nodes, world.edges, world.ordered, world.terminators))
    steps.append(tuple(edge_fields(e) for e in world.edges[base:]))
    endings.append(run_pass(module, "compute_convergence_nodes", world.edges, world.branches))
    steps.append(tuple(bn.convergence_node for bn in world.branches))
    endings.append(run_pass(module, "find_unreachable_nodes",
                            world.nodes, world.edges, world.ordered, world.entry_points))
    # The caller's objects: nothing but the edge list and the branch nodes
    # may have changed, and the operations on a counting map must match.
    steps.append(tuple(edge_fields(e) for e in world.edges))
    steps.append(tuple(world.ordered))
    steps.append(tuple(dict.keys(world.nodes)))
    steps.append(getattr(world.nodes, "calls", None))
    return endings, steps


def same_pipelines(native, model):
    (native_endings, native_steps), (model_endings, model_steps) = native, model
    for got, want in zip(native_endings, model_endings, strict=True):
        check(got, want)
    assert native_steps == model_steps


def compare(graph, program):
    native = run_pipeline(graph, materialize(program))
    same_pipelines(native, run_pipeline(reference, materialize(program)))
    return native[0]


@settings(COMMON, max_examples=400)
@given(program=programs())
def test_random_programs_agree_with_the_reference(graph, program):
    endings = compare(graph, program)
    # Without a fault every pass succeeds.
    assert [e.error for e in endings] == [None] * 3


@settings(COMMON, max_examples=400)
@given(program=faulty_programs())
def test_injected_faults_agree_with_the_reference(graph, program):
    compare(graph, program)


@settings(COMMON, max_examples=100)
@given(program=programs(max_paragraphs=15), rounds=st.integers(2, 3))
def test_repeated_passes_agree_with_the_reference(graph, program, rounds):
    """Running the pipeline again on the same objects, as a caller that
    re-analyses might: fall-through edges are appended anew each round and
    the convergence and reachability passes see them all."""
    worlds = {module: materialize(program) for module in (graph, reference)}
    results = {module: [run_pipeline(module, worlds[module]) for _ in range(rounds)]
               for module in worlds}
    for native, model in zip(results[graph], results[reference], strict=True):
        same_pipelines(native, model)


# A few fixed programs, so that the main shapes are exercised whatever the
# random draw does.
FIXED = {
    "empty": Program([], [], [], [], [], []),
    "overview example": Program(
        ["MAIN", "A", "B", "C", "D"],
        [(n, i, False) for i, n in enumerate(["MAIN", "A", "B", "C", "D"])],
        ["MAIN", "B"],
        [(FlowEdgeType.PERFORM_THRU, "MAIN", "A", ["A", "B", "C"]), (FlowEdgeType.GO_TO, "B", "D", None)],
        ["MAIN"],
        ["A"],
    ),
    "None names and repeats": Program(
        ["A", None, "A", "B", None],
        [("A", 1, False), (None, 2, False), ("B", None, True)],
        [],
        [(FlowEdgeType.CALL, "A", "B", None)],
        [None, "A", "A", GHOST],
        [None, "A", "B"],
    ),
    "wrong type at the start": Program(["A", "B"], [("A", 1, False)], [], [], ["A"], ["A"],
                                       fault=("name of the wrong type", 0, "str subclass")),
}


@pytest.mark.parametrize("label", list(FIXED))
def test_fixed_programs_agree_with_the_reference(graph, label):
    compare(graph, FIXED[label])
