"""Recursions that run through the passes, one function per shape.

Each shape sets up caller objects (or rebinds a model name) so that a pass,
once called, calls a pass again through the caller's objects and never
stops; `run` calls it and describes how it ended. All but one keep every
Python frame off the stack between two levels (functools.partial, bound
methods and slots are C code), which is the case the interpreter's own
recursion limit does not see. A partial stored on a class is wrapped in
staticmethod, so that it is called as it is, unbound. Used by
tests/test_recursion.py in fresh processes (the classes a shape leaves
behind call the passes) and by tools/measure-recursion.py.
"""

from __future__ import annotations

import collections
import functools
import types

SOURCE_FILE = "wendlestock/analysis/program_flow/graph"
SHAPES = {}


def shape(name):
    def register(function):
        SHAPES[name] = function
        return function

    return register


# ---- build_fall_through_edges ------------------------------------------------


@shape("fall-through: nodes.get is the pass (a method looked up by name)")
def fall_through_get(graph):
    nodes = types.SimpleNamespace()
    edges, ordered = [], ["A", "B"]
    # nodes.get(name) is the pass again, with the name as its fourth argument.
    nodes.get = functools.partial(graph.build_fall_through_edges, nodes, edges, ordered)
    graph.build_fall_through_edges(nodes, edges, ordered, set())


@shape("fall-through: ordered_procedures.__getitem__ is the pass (a slot)")
def fall_through_getitem(graph):
    class Ordered:
        def __len__(self):
            return 2

    ordered = Ordered()
    Ordered.__getitem__ = staticmethod(functools.partial(graph.build_fall_through_edges, {}, [], ordered))
    graph.build_fall_through_edges({}, [], ordered, set())


@shape("fall-through: FlowEdge rebound to a constructor that calls the pass")
def fall_through_constructor(graph):
    class Location:
        pass

    nodes = {"A": types.SimpleNamespace(location=Location()), "B": None}
    edges, ordered = [], ["A", "B"]
    # FlowEdge(source=..., ..., location=...) formats the location, and the
    # location's __format__(format_spec) is the pass, with the format_spec
    # as its fourth argument (an empty str, which terminates nothing).
    Location.__format__ = staticmethod(functools.partial(graph.build_fall_through_edges, nodes, edges, ordered))
    graph.FlowEdge = "{location}".format
    graph.build_fall_through_edges(nodes, edges, ordered, set())


@shape("fall-through: FlowEdge rebound to a Python class whose __init__ calls the pass")
def fall_through_python_constructor(graph):
    # A Python frame at every level: the interpreter's own recursion limit
    # and the module's guard race, and either may be the one to refuse.
    nodes = {"A": types.SimpleNamespace(location=None), "B": None}
    edges, ordered = [], ["A", "B"]

    class Edge:
        def __init__(self, **fields):
            graph.build_fall_through_edges(nodes, edges, ordered, set())

    graph.FlowEdge = Edge
    graph.build_fall_through_edges(nodes, edges, ordered, set())


# ---- compute_convergence_nodes ----------------------------------------------


@shape("convergence: edges.__getitem__ is the pass (the sequence protocol)")
def convergence_getitem(graph):
    # Iterating an object with __getitem__ and no __iter__ calls
    # __getitem__(0): here the pass, bound to the object as a method.
    class Edges:
        __getitem__ = graph.compute_convergence_nodes

    graph.compute_convergence_nodes(Edges(), [])


@shape("convergence: edges.__iter__ is the pass (a slot)")
def convergence_iter(graph):
    class Edges:
        pass

    edges = Edges()
    Edges.__iter__ = staticmethod(functools.partial(graph.compute_convergence_nodes, edges, []))
    graph.compute_convergence_nodes(edges, [])


@shape("convergence: edge_type.__eq__ is the pass (a comparison slot)")
def convergence_eq(graph):
    class Kind:
        pass

    edges = [types.SimpleNamespace(edge_type=Kind(), source="A", target="B")]
    # edge_type == FALL_THROUGH calls Kind.__eq__(member): the pass, with
    # the member as branch_nodes.
    Kind.__eq__ = staticmethod(functools.partial(graph.compute_convergence_nodes, edges))
    graph.compute_convergence_nodes(edges, [])


# ---- find_unreachable_nodes --------------------------------------------------


def internal_edge(graph, source, target):
    (kind,) = [k for k in graph.FlowEdgeType if k in graph.INTERNAL_EDGE_TYPES][:1]
    return types.SimpleNamespace(edge_type=kind, source=source, target=target, range_members=[])


@shape("reachability: nodes.__contains__ is the pass (a slot)")
def reachability_contains(graph):
    class Nodes:
        def __iter__(self):
            return iter(["A", "B"])

    nodes = Nodes()
    edges = [internal_edge(graph, "A", "B")]
    # `target in nodes` is the pass again, with the target as entry_points.
    Nodes.__contains__ = staticmethod(functools.partial(graph.find_unreachable_nodes, nodes, edges, []))
    graph.find_unreachable_nodes(nodes, edges, [], [])


@shape("reachability: nodes.__iter__ is the pass (a slot)")
def reachability_iter(graph):
    class Nodes:
        pass

    nodes = Nodes()
    Nodes.__iter__ = staticmethod(functools.partial(graph.find_unreachable_nodes, nodes, [], [], []))
    graph.find_unreachable_nodes(nodes, [], [], [])


@shape("reachability: the queue's popleft is the pass (a method looked up by name)")
def reachability_popleft(graph):
    class Queue(collections.deque):
        pass

    Queue.popleft = staticmethod(functools.partial(graph.find_unreachable_nodes, {"A": None}, [], [], ["A"]))
    graph.deque = Queue
    graph.find_unreachable_nodes({"A": None}, [], [], ["A"])


@shape("reachability: deque rebound to the pass (a constructor)")
def reachability_constructor(graph):
    graph.deque = functools.partial(graph.find_unreachable_nodes, {"A": None}, [], [])
    graph.find_unreachable_nodes({"A": None}, [], [], ["A"])


@shape("reachability: entry_points.__iter__ is the pass (consumed by deque())")
def reachability_entry_points(graph):
    class Entries:
        pass

    entries = Entries()
    Entries.__iter__ = staticmethod(functools.partial(graph.find_unreachable_nodes, {"A": None}, [], [], entries))
    graph.find_unreachable_nodes({"A": None}, [], [], entries)


# ---- the binding ---------------------------------------------------------------


@shape("binding: a keyword's __eq__ is the function (a str subclass as keyword)")
def binding_keyword_eq(graph):
    class Key(str):
        __hash__ = str.__hash__

    # Matching the keyword against a parameter name compares them, and the
    # keyword's __eq__ calls the function with that keyword again.
    Key.__eq__ = staticmethod(functools.partial(graph.compute_convergence_nodes, **{Key("edges"): []}))
    graph.compute_convergence_nodes(**{Key("edges"): [], "branch_nodes": []})


# Shapes with Python code between the levels: the refusal may be the
# interpreter's own, with its own message.
PYTHON_FRAMES = {"fall-through: FlowEdge rebound to a Python class whose __init__ calls the pass"}


def run(name, graph):
    """Runs one shape; returns how it ended, as a JSON-ready dict. The
    model names a shape rebinds are bound back afterwards."""
    saved = {key: getattr(graph, key) for key in ("FlowEdge", "deque")}
    try:
        SHAPES[name](graph)
    except BaseException as exc:  # noqa: BLE001 - the outcome is the report
        depth = 0
        tb = exc.__traceback__
        while tb is not None:
            depth += tb.tb_frame.f_code.co_filename == SOURCE_FILE
            tb = tb.tb_next
        return {"type": type(exc).__name__, "message": str(exc), "depth": depth}
    finally:
        for key, value in saved.items():
            setattr(graph, key, value)
    return {"type": None, "message": None, "depth": 0}
