"""Hostile caller objects: code that runs in the middle of a pass and does
the worst it can.

Each scenario builds its inputs twice, once for the native module and once
for the pure-Python reference, each against its own module namespace (a
scenario that rebinds `FlowEdge` rebinds it in the namespace of the pass it
is fed to). Both runs must end alike (`strict.check`: the same result, or
the same exception in every detail, traceback included), and the caller's
objects in the same state afterwards, including the log of the operations
the hostile objects saw. Where the outcome is not fixed (how deep a
recursion gets before RecursionError), only the kind of ending is compared;
where only a clean ending is asked ("clean"), any result or ordinary
exception will do. Above all, none of them may crash the interpreter:
objects whose last reference is dropped mid-pass are instances of Python
classes or fresh strings, which the sanitizer run frees for real.
"""

from __future__ import annotations

import collections
import enum
import functools
import gc
import sys
import types
import weakref
from typing import Any

import pytest

import reference
from stand_ins import NS, DataEdge, Hook, HookedLocation, reach_edge
from strict import Run, check_scenario, scenario, scenarios_of
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

FT = FlowEdgeType.FALL_THROUGH
GO_TO = FlowEdgeType.GO_TO
PERFORM = FlowEdgeType.PERFORM
CALL = FlowEdgeType.CALL


def fresh(text: str) -> str:
    """A str object of its own, freed as soon as its last holder lets go."""
    return "".join([text[:1], text[1:]])


def names(count: int, prefix: str = "P") -> list[str]:
    return [fresh(f"{prefix}{i}") for i in range(count)]


def program(count: int = 6):
    """Names, a node map (nodes located by index) and an empty edge list."""
    ordered = names(count)
    nodes = {name: FlowNode(name, location=("src", i)) for i, name in enumerate(ordered)}
    return ordered, nodes, []


# Each scenario below is registered with `strict.scenario`: a function of
# the pass module and a fresh log, returning the `Run` to make; "exact"
# (the default) asks for the same ending in every detail and the same
# picture of the observed objects, "clean" for any result or Exception, an
# exception type name only for that exception; `raises` states the
# exception, message and traceback line for both runs.


def rebind(module: types.ModuleType, name: str, value: Any) -> None:
    setattr(module, name, value)


def unbind(module: types.ModuleType, name: str) -> None:
    if name in vars(module):
        delattr(module, name)


# =========================================================================
# build_fall_through_edges
# =========================================================================


class Nodes(dict):
    """A node map whose `get` runs a hook before answering."""

    def __init__(self, items, hook, log):
        super().__init__(items)
        self.hook = hook
        self.log = log
        self.calls = 0

    def get(self, key, *default):
        self.calls += 1
        self.log.append(("get", key))
        self.hook(self, key)
        return super().get(key, *default)


@scenario("fall-through: the arguments outlive the caller's dict of them")
def _(mod, log):
    # f(**arguments) can hand the pass the values of the caller's own dict;
    # emptying that dict mid-pass must not end them before the call does.
    class Mortal:
        def __init__(self, tag):
            self.tag = tag

        def __del__(self):
            log.append(("del", self.tag))

    class Nodes(Mortal):
        def get(self, key):
            log.append(("get", key))
            arguments.clear()
            return None

    class Edges(Mortal):
        def append(self, edge):
            log.append(("append", edge.source, edge.target))

    class Order(list):
        def __del__(self):
            log.append(("del", "order"))

    class Terminating(set):
        def __del__(self):
            log.append(("del", "terminating"))

    arguments = {"nodes": Nodes("nodes"), "edges": Edges("edges"), "ordered_procedures": Order("AB"),
                 "terminating_paragraphs": Terminating()}
    mod.build_fall_through_edges(**arguments)
    log.append("returned")


class SourceRaisingAt:
    """A reachability edge whose `source` raises at its n-th read."""

    def __init__(self, n, log, source, target, members=()):
        self.n, self.log, self.reads = n, log, 0
        self._source, self.target, self.edge_type, self.range_members = source, target, GO_TO, list(members)

    @property
    def source(self):
        self.reads += 1
        self.log.append(("source", self._source, self.reads))
        if self.reads == self.n:
            raise LookupError(f"source read {self.n}")
        return self._source


def source_raising_at(n, log):
    # Read once to see that the source is a node, once to append the
    # target, once more to append a range member that is a node.
    edges = [SourceRaisingAt(n, log, "A", "B", members=["C"]), SourceRaisingAt(n, log, "B", "C")]
    return Run("find_unreachable_nodes", (dict.fromkeys("ABC"), edges, list("ABC"), ["A"]), (log,))


@scenario("reachability: an edge's source raises at its second read", raises=(LookupError, "source read 2", 101))
def _(mod, log):
    return source_raising_at(2, log)


@scenario("reachability: an edge's source raises at its third read", raises=(LookupError, "source read 3", 104))
def _(mod, log):
    return source_raising_at(3, log)


@scenario("fall-through: get empties ordered_procedures", raises=(IndexError, "list index out of range", 27))
def _(mod, log):
    ordered, nodes, edges = program()

    def hook(map_, key):
        if map_.calls == 2:
            ordered.clear()  # the pass still holds `current` and `next_proc`

    return Run("build_fall_through_edges", (Nodes(nodes, hook, log), edges, ordered, set()),
               (edges, ordered, log))


@scenario("fall-through: get extends ordered_procedures")
def _(mod, log):
    ordered, nodes, edges = program(4)

    def hook(map_, key):
        if map_.calls == 1:
            ordered.extend(names(3, "X"))

    return Run("build_fall_through_edges", (Nodes(nodes, hook, log), edges, ordered, set()),
               (edges, ordered, log))


@scenario("fall-through: get appends to and shortens edges")
def _(mod, log):
    ordered, nodes, edges = program(5)

    def hook(map_, key):
        if map_.calls == 2:
            edges.append(fresh("intruder"))
        if map_.calls == 4:
            del edges[:2]

    return Run("build_fall_through_edges", (Nodes(nodes, hook, log), edges, ordered, set()),
               (edges, log))


class Sequence:
    """A name sequence with a length of its choosing."""

    def __init__(self, items, length, log):
        self.items = items
        self.length = length
        self.log = log

    def __len__(self):
        self.log.append("len")
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        self.log.append(("getitem", index))
        return self.items[index]


LENGTHS = {
    "huge": sys.maxsize,
    "negative": -1,
    "beyond an index": 2**64,
    "a str": "3",
    "a float": 3.0,
    "raising": LookupError("no length"),
}

for _label, _length in LENGTHS.items():

    @scenario(f"fall-through: __len__ {_label}")
    def _(mod, log, length=_length):
        ordered, nodes, edges = program(4)
        return Run("build_fall_through_edges",
                   (nodes, edges, Sequence(ordered, length, log), set()), (edges, log))


class Mapping:
    """Names served by subscription from a dict keyed by position."""

    def __init__(self, values, log):
        self.values = values
        self.log = log

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        self.log.append(("getitem", type(index).__name__, index))
        value = self.values[index]
        if isinstance(value, BaseException):
            raise value
        return value


class Name(str):
    pass


for _label, _bad in {
    "an int": 7,
    "bytes": b"P2",
    "a str subclass": Name("P2"),
    "raising": KeyError("gone"),
}.items():

    @scenario(f"fall-through: subscription gives {_label}")
    def _(mod, log, bad=_bad):
        ordered, nodes, edges = program(4)
        values = dict(enumerate(ordered))
        values[2] = bad
        return Run("build_fall_through_edges", (nodes, edges, Mapping(values, log), set()),
                   (edges, log))


class Truth:
    """A node whose truth value is whatever `answer` says."""

    def __init__(self, answer, log, location=None):
        self.answer = answer
        self.log = log
        self.location = location

    def __bool__(self):
        self.log.append("bool")
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class LengthOnly:
    """A node with no __bool__, whose __len__ decides its truth."""

    def __init__(self, length, log):
        self.length = length
        self.log = log
        self.location = "here"

    def __len__(self):
        self.log.append("len")
        return self.length


for _label, _make in {
    "__bool__ raises": lambda log: Truth(ZeroDivisionError("no truth"), log),
    "__bool__ returns an int": lambda log: Truth(1, log),
    "__bool__ returns None": lambda log: Truth(None, log),
    "__len__ negative": lambda log: LengthOnly(-5, log),
    "__len__ zero": lambda log: LengthOnly(0, log),
    "__len__ huge": lambda log: LengthOnly(sys.maxsize, log),
}.items():

    @scenario(f"fall-through: node {_label}")
    def _(mod, log, make=_make):
        ordered, nodes, edges = program(4)
        nodes[ordered[1]] = make(log)
        return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


class OddGet:
    def __init__(self, value):
        self.value = value

    def get(self, key):
        return self.value


for _label, _value in {
    "a str": fresh("truthy"),
    "zero": 0,
    "a list": [1],
    "NotImplemented": NotImplemented,
}.items():

    @scenario(f"fall-through: get returns {_label}")
    def _(mod, log, value=_value):
        ordered, _, edges = program(3)
        return Run("build_fall_through_edges", (OddGet(value), edges, ordered, set()), (edges,))


class Terminators:
    def __init__(self, answer, log):
        self.answer = answer
        self.log = log

    def __contains__(self, item):
        self.log.append(("contains", item))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class BadBool:
    def __bool__(self):
        raise OSError("undecided")


for _label, _answer in {
    "raises": MemoryError("fake"),
    "returns a non-empty str": "yes",
    "returns an empty list": [],
    "returns an object whose truth raises": BadBool(),
}.items():

    @scenario(f"fall-through: terminating_paragraphs __contains__ {_label}")
    def _(mod, log, answer=_answer):
        ordered, nodes, edges = program(4)
        return Run("build_fall_through_edges", (nodes, edges, ordered, Terminators(answer, log)),
                   (edges, log))


class HookedNode:
    """A node whose `location` runs a hook."""

    def __init__(self, hook, log):
        self.hook = hook
        self.log = log

    @property
    def location(self):
        self.log.append("location")
        return self.hook()


@scenario("fall-through: location rebinds FlowEdge for the next edge")
def _(mod, log):
    ordered, nodes, edges = program(4)

    def other_edge(**kwargs):
        log.append(("other edge", tuple(kwargs)))
        return ("other", *kwargs.values())

    nodes[ordered[0]] = HookedNode(lambda: rebind(mod, "FlowEdge", other_edge) or "loc", log)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


@scenario("fall-through: location deletes FlowEdgeType",
          raises=(NameError, "name 'FlowEdgeType' is not defined", 54))
def _(mod, log):
    ordered, nodes, edges = program(4)
    nodes[ordered[1]] = HookedNode(lambda: unbind(mod, "FlowEdgeType") or "loc", log)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


@scenario("fall-through: location deletes FlowEdge",
          raises=(NameError, "name 'FlowEdge' is not defined", 51))
def _(mod, log):
    ordered, nodes, edges = program(4)
    nodes[ordered[0]] = HookedNode(lambda: unbind(mod, "FlowEdge") or "loc", log)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


@scenario("fall-through: location rebinds FlowEdgeType to a stand-in")
def _(mod, log):
    ordered, nodes, edges = program(4)
    stand_in = types.SimpleNamespace(FALL_THROUGH=fresh("fallthrough"))
    nodes[ordered[0]] = HookedNode(lambda: rebind(mod, "FlowEdgeType", stand_in) or "loc", log)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


@scenario("fall-through: FlowEdgeType without FALL_THROUGH")
def _(mod, log):
    ordered, nodes, edges = program(3)
    rebind(mod, "FlowEdgeType", types.SimpleNamespace(GO_TO=1))
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges,))


@scenario("fall-through: location clears everything the caller holds")
def _(mod, log):
    ordered, nodes, edges = program(4)
    holder = {}

    def drop():
        # After this the names and the node live only in the pass.
        ordered.clear()
        nodes.clear()
        holder.clear()
        return fresh("location")

    node = HookedNode(drop, log)
    nodes[ordered[1]] = node
    holder["node"] = node
    del node
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, ordered, log))


class EphemeralNodes:
    """`get` makes a new node each time: the pass holds its only reference."""

    def __init__(self, ordered, log):
        self.ordered = ordered
        self.log = log

    def get(self, key):
        self.log.append(("get", key))
        return Ephemeral(self.ordered, self.log)


class Ephemeral:
    def __init__(self, ordered, log):
        self.ordered = ordered
        self.log = log

    def __bool__(self):
        # Drops the names at this position from the caller's list.
        self.log.append("bool")
        if len(self.ordered) > 1:
            self.ordered[0:2] = [fresh("R0"), fresh("R1")]
        return True

    @property
    def location(self):
        self.log.append("location")
        del self.ordered  # the node loses an attribute while in use
        return fresh("somewhere")


@scenario("fall-through: node made by get, names replaced under the pass")
def _(mod, log):
    ordered, _, edges = program(4)
    return Run("build_fall_through_edges", (EphemeralNodes(ordered, log), edges, ordered, set()),
               (edges, ordered, log))


for _label, _constructor in {
    "raises": "raise",
    "returns None": "none",
    "clears edges": "clear",
    "takes no keywords": "nokw",
}.items():

    @scenario(f"fall-through: edge constructor {_label}")
    def _(mod, log, kind=_constructor):
        ordered, nodes, edges = program(4)

        def constructor(**kwargs):
            log.append(("construct", tuple(kwargs.items())))
            if kind == "raise":
                raise ValueError(fresh("refused"))
            if kind == "clear":
                edges.clear()
                return FlowEdge(**kwargs)
            return None

        rebind(mod, "FlowEdge", constructor if kind != "nokw" else len)
        return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, log))


class Appender:
    def __init__(self, log, fail_at):
        self.items = []
        self.log = log
        self.fail_at = fail_at

    def append(self, item):
        self.log.append(("append", item.source))
        if len(self.items) == self.fail_at:
            raise RuntimeError(fresh("full"))
        self.items.append(item)


@scenario("fall-through: edges.append raises at the second edge")
def _(mod, log):
    ordered, nodes, _ = program(4)
    edges = Appender(log, 1)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges,))


@scenario("fall-through: edges is a tuple")
def _(mod, log):
    ordered, nodes, _ = program(3)
    return Run("build_fall_through_edges", (nodes, (), ordered, set()), ())


@scenario("fall-through: get re-enters the pass once")
def _(mod, log):
    ordered, nodes, edges = program(4)
    inner_ordered, inner_nodes, _ = program(3)

    def hook(map_, key):
        if map_.calls == 2:
            mod.build_fall_through_edges(inner_nodes, edges, inner_ordered, set())

    return Run("build_fall_through_edges", (Nodes(nodes, hook, log), edges, ordered, set()),
               (edges, log))


class Recursing(dict):
    """`get` calls the same pass on the same arguments, without end."""

    def __init__(self, items, mod, function, rest):
        super().__init__(items)
        self.mod = mod
        self.function = function
        self.rest = rest

    def get(self, key):
        return getattr(self.mod, self.function)(self, *self.rest)


@scenario("fall-through: get recurses without end", expect="RecursionError")
def _(mod, log):
    ordered, nodes, edges = program(3)
    recursing = Recursing(nodes, mod, "build_fall_through_edges", (edges, ordered, set()))
    return Run("build_fall_through_edges", (recursing, edges, ordered, set()), ())


@scenario("fall-through: get is the pass itself (no Python frame between)", expect="RecursionError")
def _(mod, log):
    ordered, _, edges = program(3)
    nodes = types.SimpleNamespace()
    # nodes.get(current) becomes pass(nodes, edges, ordered, current): the
    # name serves as terminating_paragraphs, and the recursion never ends.
    nodes.get = functools.partial(mod.build_fall_through_edges, nodes, edges, ordered)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), ())


# =========================================================================
# compute_convergence_nodes
# =========================================================================


class HookedEdge:
    """An edge whose attribute reads run hooks and are logged."""

    def __init__(self, log, source, target, edge_type=FT, hooks=None, range_members=()):
        self._log = log
        self._values = {"source": source, "target": target, "edge_type": edge_type,
                        "range_members": range_members}
        self._hooks = hooks or {}

    def _read(self, name):
        self._log.append((name, self._values.get("source")))
        hook = self._hooks.pop(name, None)
        if hook is not None:
            hook(self)
        if name not in self._values:
            raise AttributeError(f"'HookedEdge' object has no attribute '{name}'")
        return self._values[name]

    source = property(lambda self: self._read("source"))
    target = property(lambda self: self._read("target"))
    edge_type = property(lambda self: self._read("edge_type"))
    range_members = property(lambda self: self._read("range_members"))


def branches(*parents):
    return [BranchNode(p, convergence_node=fresh("stale")) for p in parents]


@scenario("convergence: edge_type empties the edge list")
def _(mod, log):
    a, b, c, d = names(4)
    edges = [FlowEdge(a, b, FT)]
    edges.append(HookedEdge(log, b, c, hooks={"edge_type": lambda e: edges.clear()}))
    edges.append(FlowEdge(c, d, FT))
    bns = branches(a, b, c)
    del a, b, c, d
    return Run("compute_convergence_nodes", (edges, bns), (edges, bns, log))


@scenario("convergence: what the pass alone still holds at its end goes in Python's order")
def _(mod, log):
    # By the end the caller has let go of everything: the map's key and
    # value, the last edge and the last branch die as the pass's locals are
    # released, in the order a Python frame releases them (the map, then
    # `edge`, then `bn`).
    class Mortal:
        def __init__(self, tag):
            self.tag = tag

        def __hash__(self):
            return hash(self.tag)

        def __del__(self):
            log.append(("del", self.tag))

    class LastEdge(Mortal):
        @property
        def edge_type(self):
            edges.clear()
            return GO_TO

    class LastBranch(Mortal):
        parent_proc = "elsewhere"

        @property
        def convergence_node(self):
            raise AttributeError("convergence_node")

        @convergence_node.setter
        def convergence_node(self, value):
            log.append(("set", self.tag, value))
            bns.clear()

    edges = [types.SimpleNamespace(edge_type=FT, source=Mortal("key"), target=Mortal("value")), LastEdge("edge")]
    bns = [LastBranch("branch")]
    mod.compute_convergence_nodes(edges, bns)
    log.append("returned")


@scenario("fall-through: the node and the edge the pass alone still holds at its end go in Python's order")
def _(mod, log):
    # The caller's append keeps nothing and empties the node map: the last
    # node and edge die as the pass's locals are released, `node` before
    # `edge`, as a Python frame releases them.
    class Mortal:
        def __init__(self, tag, **attributes):
            self.tag = tag
            vars(self).update(attributes)

        def __del__(self):
            log.append(("del", self.tag))

    class Edges:
        def append(self, edge):
            log.append(("append", edge.tag))
            nodes.clear()

    mod.FlowEdge = lambda **fields: Mortal(f"edge {fields['source']}", **fields)
    nodes = {"A": Mortal("node A", location="at A")}
    mod.build_fall_through_edges(nodes, Edges(), ["A", "B"], set())
    log.append("returned")


@scenario("fall-through: the class and member of a FlowEdge call, the pass's last references, go in Python's order")
def _(mod, log):
    # The FlowEdge called rebinds FlowEdge and FlowEdgeType, and the edge it
    # makes keeps neither: the pass holds the last references to the old
    # callable, to the member it read and to the node's location, released
    # as a Python frame releases them (the call's operands, the callable
    # first; the location as its local is rebound).
    class Mortal:
        def __init__(self, tag):
            self.tag = tag

        def __del__(self):
            log.append(("del", self.tag))

    class Maker(Mortal):
        def __call__(self, **fields):
            log.append(("call", fields["source"]))
            mod.FlowEdge = lambda **later: NS(source=later["source"], target=later["target"])
            mod.FlowEdgeType = NS(FALL_THROUGH=FT)
            return NS(source=fields["source"], target=fields["target"])

    class Edges(list):
        def append(self, edge):
            log.append(("append", edge.source))
            super().append(edge)

    class Node:
        # A location made at each read, which only the pass then holds.
        def __init__(self, name):
            self.name = name

        @property
        def location(self):
            return Mortal(f"location of {self.name}")

    mod.FlowEdge = Maker("FlowEdge")
    mod.FlowEdgeType = NS(FALL_THROUGH=Mortal("FALL_THROUGH"))
    edges = Edges()
    mod.build_fall_through_edges({"A": Node("A"), "B": Node("B")}, edges, ["A", "B", "C"], set())
    log.append(("returned", [(e.source, e.target) for e in edges]))


@scenario("convergence: edge_type extends the edge list")
def _(mod, log):
    a, b, c, d = names(4)
    edges = [FlowEdge(a, b, FT)]
    late = [FlowEdge(c, d, FT), FlowEdge(a, d, FT)]
    edges.append(HookedEdge(log, b, c, hooks={"edge_type": lambda e: edges.extend(late)}))
    bns = branches(a, b, c)
    return Run("compute_convergence_nodes", (edges, bns), (edges, bns, log))


class Kind:
    """An edge type whose comparison answers `answer`."""

    def __init__(self, answer, log, hook=None):
        self.answer = answer
        self.log = log
        self.hook = hook

    def __eq__(self, other):
        self.log.append(("eq", repr(other)))
        if self.hook is not None:
            self.hook()
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    __hash__ = object.__hash__


for _label, _answer in {
    "raises": ArithmeticError("cannot compare"),
    "returns 1": 1,
    "returns an empty str": "",
    "returns an object whose truth raises": BadBool(),
    "returns NotImplemented": NotImplemented,
    "returns None": None,
}.items():

    @scenario(f"convergence: edge_type __eq__ {_label}")
    def _(mod, log, answer=_answer):
        a, b, c = names(3)
        edges = [FlowEdge(a, b, FT), FlowEdge(b, c, Kind(answer, log))]
        bns = branches(a, b)
        return Run("compute_convergence_nodes", (edges, bns), (edges, bns, log))


@scenario("convergence: __eq__ clears the caller's lists")
def _(mod, log):
    a, b, c = names(3)
    edges = []
    bns = branches(a, b)

    def clear():
        edges.clear()
        bns.clear()

    edges += [FlowEdge(a, b, Kind(True, log, clear)), FlowEdge(b, c, FT)]
    held = list(bns)
    del a, b, c
    return Run("compute_convergence_nodes", (edges, bns), (edges, bns, held, log))


class Key:
    """A hashable name whose hash and equality can misbehave."""

    def __init__(self, text, log, hash_value=None, hash_error=None, eq_error=None, eq_hook=None):
        self.text = text
        self.log = log
        self.hash_value = hash_value
        self.hash_error = hash_error
        self.eq_error = eq_error
        self.eq_hook = eq_hook

    def __repr__(self):
        return f"{type(self).__name__}({self.text!r})"

    def __hash__(self):
        self.log.append(("hash", self.text))
        if self.hash_error is not None:
            raise self.hash_error
        return self.hash_value if self.hash_value is not None else hash(self.text)

    def __eq__(self, other):
        self.log.append(("eq", self.text, getattr(other, "text", other)))
        if self.eq_hook is not None:
            self.eq_hook()
        if self.eq_error is not None:
            raise self.eq_error
        return isinstance(other, Key) and other.text == self.text


@scenario("convergence: a source whose hash raises", raises=(TypeError, "no hash for you", 74))
def _(mod, log):
    edges = [FlowEdge(Key("A", log, hash_error=TypeError("no hash for you")), "B", FT)]
    bns = branches("A")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: colliding sources whose equality raises")
def _(mod, log):
    edges = [FlowEdge(Key("A", log, hash_value=7), "B", FT),
             FlowEdge(Key("C", log, hash_value=7, eq_error=LookupError("collision")), "D", FT)]
    bns = branches("A")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: a parent_proc whose hash raises")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT)]
    bns = [BranchNode("A"), BranchNode(Key("B", log, hash_error=RuntimeError("unhashable today"))),
           BranchNode("A")]
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: parent_proc equality clears the branch list")
def _(mod, log):
    bns = []
    keep = []

    def clear():
        bns.clear()

    edges = [FlowEdge(Key("A", log, hash_value=3), "B", FT)]
    bns += [BranchNode(Key("A", log, hash_value=3, eq_hook=clear)), BranchNode("A")]
    keep += bns
    return Run("compute_convergence_nodes", (edges, bns), (bns, keep, log))


@scenario("convergence: edge_type rebinds FlowEdgeType to one without FALL_THROUGH")
def _(mod, log):
    stand_in = types.SimpleNamespace(GO_TO=GO_TO)
    edges = [FlowEdge("A", "B", FT),
             HookedEdge(log, "B", "C", hooks={"edge_type": lambda e: rebind(mod, "FlowEdgeType", stand_in)})]
    bns = branches("A")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: edge_type deletes FlowEdgeType",
          raises=(NameError, "name 'FlowEdgeType' is not defined", 73))
def _(mod, log):
    edges = [FlowEdge("A", "B", FT),
             HookedEdge(log, "B", "C", hooks={"edge_type": lambda e: unbind(mod, "FlowEdgeType")})]
    bns = branches("A")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: edge_type rebinds FlowEdgeType to a new enum")
def _(mod, log):
    Other = enum.Enum("Other", ["FALL_THROUGH"])
    edges = [FlowEdge("A", "B", FT),
             HookedEdge(log, "B", "C", hooks={"edge_type": lambda e: rebind(mod, "FlowEdgeType", Other)}),
             FlowEdge("C", "D", Other.FALL_THROUGH)]
    bns = branches("A", "B", "C")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: target deletes the edge's source")
def _(mod, log):
    edges = [HookedEdge(log, "A", "B", hooks={"target": lambda e: e._values.pop("source")})]
    bns = branches("A")
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


class Branch:
    """A branch node whose attribute traffic is logged and hooked."""

    def __init__(self, log, parent, on_set=None, on_parent=None):
        self.log = log
        self._parent = parent
        self.on_set = on_set
        self.on_parent = on_parent
        self._convergence = fresh("stale")

    @property
    def parent_proc(self):
        self.log.append(("parent_proc", self._parent))
        if self.on_parent is not None:
            self.on_parent(self)
        return self._parent

    @property
    def convergence_node(self):
        return self._convergence

    @convergence_node.setter
    def convergence_node(self, value):
        self.log.append(("set", self._parent, value))
        if self.on_set is not None:
            self.on_set(self)
        self._convergence = value


@scenario("convergence: a setter raises at the second branch")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT), FlowEdge("B", "C", FT)]

    def refuse(bn):
        raise PermissionError(fresh("read-only"))

    bns = [Branch(log, "A"), Branch(log, "B", on_set=refuse), Branch(log, "A")]
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: a setter re-enters the pass")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT), FlowEdge("B", "C", FT)]
    inner = [Branch(log, "B")]
    bns = [Branch(log, "A", on_set=lambda bn: mod.compute_convergence_nodes([FlowEdge("B", "Z", FT)], inner)),
           Branch(log, "B")]
    return Run("compute_convergence_nodes", (edges, bns), (bns, inner, log))


@scenario("convergence: a setter clears the branch list being walked")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT)]
    bns = []
    bns += [Branch(log, "A", on_set=lambda bn: bns.clear()), Branch(log, "A")]
    return Run("compute_convergence_nodes", (edges, bns), (bns, log))


@scenario("convergence: a read-only branch node")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT)]
    frozen = types.MappingProxyType({})
    bns = [BranchNode("A"), frozen]
    return Run("compute_convergence_nodes", (edges, bns), (bns[0],))


@scenario("convergence: parent_proc recurses without end", expect="RecursionError")
def _(mod, log):
    edges = [FlowEdge("A", "B", FT)]
    bns = []
    bns.append(Branch(log, "A", on_parent=lambda bn: mod.compute_convergence_nodes(edges, bns)))
    return Run("compute_convergence_nodes", (edges, bns), ())


class Iterable:
    """An iterable whose protocol misbehaves in the way `mode` says."""

    def __init__(self, items, mode, log):
        self.items = items
        self.mode = mode
        self.log = log
        self.index = 0

    def __iter__(self):
        self.log.append("iter")
        if self.mode == "iter raises":
            raise KeyError(fresh("no iterator"))
        if self.mode == "iter returns a non-iterator":
            return 42
        if self.mode == "iter returns a str":
            return fresh("abc")
        return self

    def __next__(self):
        self.log.append(("next", self.index))
        if self.index == len(self.items):
            if self.mode == "StopIteration subclass":
                raise Finished
            raise StopIteration
        if self.mode == "next raises" and self.index == 1:
            raise UnicodeError(fresh("bad item"))
        self.index += 1
        return self.items[self.index - 1]


class Finished(StopIteration):
    pass


ITERATION_MODES = ["iter raises", "iter returns a non-iterator", "iter returns a str",
                   "next raises", "StopIteration subclass"]

for _mode in ITERATION_MODES:
    for _which in ("edges", "branch_nodes"):

        @scenario(f"convergence: {_which} {_mode}")
        def _(mod, log, mode=_mode, which=_which):
            edges = [FlowEdge("A", "B", FT), FlowEdge("B", "C", FT), FlowEdge("C", "D", GO_TO)]
            bns = branches("A", "B", "C")
            if which == "edges":
                args = (Iterable(edges, mode, log), bns)
            else:
                args = (edges, Iterable(bns, mode, log))
            return Run("compute_convergence_nodes", args, (bns, log))


@scenario("convergence: generator edges that raise half-way")
def _(mod, log):
    def gen():
        yield FlowEdge("A", "B", FT)
        raise BufferError(fresh("generator broke"))

    bns = branches("A")
    return Run("compute_convergence_nodes", (gen(), bns), (bns,))


# =========================================================================
# find_unreachable_nodes
# =========================================================================


def reach_program():
    """MAIN performs A THRU C; B jumps to D; fall-through A->B and C->D."""
    main, a, b, c, d, e = names(6)
    ordered = [main, a, b, c, d, e]
    nodes = {n: FlowNode(n) for n in ordered}
    edges = [FlowEdge(main, a, PERFORM, range_members=[a, b, c]), FlowEdge(b, d, GO_TO),
             FlowEdge(a, b, FT), FlowEdge(c, d, FT), FlowEdge(d, e, CALL)]
    return ordered, nodes, edges, [main]


@scenario("reachability: a node name whose hash raises")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    bad = Key("BAD", log)
    nodes[bad] = FlowNode("BAD")
    bad.hash_error = ValueError("unhashable name")
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: a node name whose hash grows nodes",
          raises=(RuntimeError, "dictionary changed size during iteration", 97))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()

    class Growing(Key):
        def __hash__(self):
            nodes[fresh(f"NEW{len(nodes)}")] = None
            return super().__hash__()

    nodes[Growing("G", log)] = FlowNode("G")
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: edge_type empties the edge list")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    main, a, b, c, d, e = ordered
    edges.insert(1, HookedEdge(log, a, e, GO_TO, hooks={"edge_type": lambda x: edges.clear()},
                               range_members=[b]))
    del main, a, b, c, d, e
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (edges, log))


@scenario("reachability: edge_type extends the edge list")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    main, a, b, c, d, e = ordered
    late = [FlowEdge(d, e, GO_TO)]
    edges.insert(0, HookedEdge(log, a, e, CALL, hooks={"edge_type": lambda x: edges.extend(late)}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (edges, log))


@scenario("reachability: edge_type rebinds INTERNAL_EDGE_TYPES")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    main, a, b, c, d, e = ordered
    edges.insert(2, HookedEdge(log, d, e, GO_TO,
                               hooks={"edge_type": lambda x: rebind(mod, "INTERNAL_EDGE_TYPES", frozenset({GO_TO}))}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: edge_type deletes INTERNAL_EDGE_TYPES",
          raises=(NameError, "name 'INTERNAL_EDGE_TYPES' is not defined", 99))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(1, HookedEdge(log, ordered[1], ordered[2], GO_TO,
                               hooks={"edge_type": lambda x: unbind(mod, "INTERNAL_EDGE_TYPES")}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


class Kinds:
    """An INTERNAL_EDGE_TYPES whose `in` answers `answer`."""

    def __init__(self, answer, log):
        self.answer = answer
        self.log = log

    def __contains__(self, item):
        self.log.append(("kind in", repr(item)))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


for _label, _answer in {
    "raises": EOFError("no kinds"),
    "returns a str": "yes",
    "returns 0": 0,
    "returns an object whose truth raises": BadBool(),
}.items():

    @scenario(f"reachability: INTERNAL_EDGE_TYPES __contains__ {_label}")
    def _(mod, log, answer=_answer):
        ordered, nodes, edges, entry = reach_program()
        rebind(mod, "INTERNAL_EDGE_TYPES", Kinds(answer, log))
        return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: INTERNAL_EDGE_TYPES is an int")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    rebind(mod, "INTERNAL_EDGE_TYPES", 5)
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), ())


def _gen_members(items, error=None, hook=None):
    for item in items:
        if hook is not None:
            hook()
        yield item
    if error is not None:
        raise error


for _label, _make in {
    "a str": lambda ordered, nodes, edges: ordered[2] + ordered[3],
    "None": lambda ordered, nodes, edges: None,
    "an int": lambda ordered, nodes, edges: 3,
    "a generator that raises": lambda ordered, nodes, edges: _gen_members(ordered[4:5], IndexError("members ran out")),
    "a generator that adds nodes": lambda ordered, nodes, edges: _gen_members(
        [ordered[5], "LATE"], hook=lambda: nodes.setdefault("LATE", FlowNode("LATE"))),
    "a generator that clears edges": lambda ordered, nodes, edges: _gen_members(
        [ordered[4], ordered[5]], hook=edges.clear),
}.items():

    @scenario(f"reachability: range_members is {_label}")
    def _(mod, log, make=_make):
        ordered, nodes, edges, entry = reach_program()
        # Single-character names, so that a str of range members yields nodes.
        for ch in "P1P3":
            nodes.setdefault(ch, FlowNode(ch))
        edges.insert(1, FlowEdge(ordered[1], ordered[5], PERFORM, range_members=make(ordered, nodes, edges)))
        return Run("find_unreachable_nodes", (nodes, edges, ordered, entry + ["P", "3"]), (edges, nodes))


@scenario("reachability: source names another paragraph on re-read (target)",
          raises=(KeyError, "'ELSEWHERE'", 101))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edge = HookedEdge(log, ordered[1], ordered[2], GO_TO)
    # After the `in adj` test of the source, before its re-read.
    edge._hooks = {"target": lambda e: e._values.__setitem__("source", "ELSEWHERE")}
    edges.insert(0, edge)
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: source names another paragraph on re-read (member)",
          raises=(KeyError, "'ELSEWHERE'", 104))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()

    def members():
        yield ordered[3]
        edge._values["source"] = "ELSEWHERE"
        yield ordered[4]

    edge = HookedEdge(log, ordered[1], "NOT A NODE", GO_TO, range_members=members())
    edges.insert(0, edge)
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: an unhashable source", raises=(TypeError, "unhashable type: 'list'", 99))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.append(FlowEdge([ordered[0]], ordered[1], GO_TO))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), ())


@scenario("reachability: target clears nodes")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(0, HookedEdge(log, ordered[0], ordered[5], GO_TO, hooks={"target": lambda e: nodes.clear()}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (nodes, log))


@scenario("reachability: edge_type deletes the edge's target")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(0, HookedEdge(log, ordered[0], ordered[5], GO_TO,
                               hooks={"edge_type": lambda e: e._values.pop("target")}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: target deletes the edge's range_members")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(0, HookedEdge(log, ordered[0], ordered[5], GO_TO,
                               hooks={"target": lambda e: e._values.pop("range_members")}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


class BaseQueue:
    """A stand-in for deque whose methods misbehave as `mode` says."""

    def __init__(self, items, mode, log):
        self.items = list(items)
        self.mode = mode
        self.log = log

    def popleft(self):
        self.log.append("popleft")
        if self.mode == "popleft raises":
            raise ZeroDivisionError(fresh("empty?"))
        if self.mode == "popleft returns unhashable":
            self.items.pop(0)
            return [1]
        return self.items.pop(0)

    def append(self, item):
        self.log.append(("append", item))
        if self.mode == "append raises":
            raise OverflowError(fresh("full"))
        self.items.append(item)


class Queue(BaseQueue):
    def __bool__(self):
        self.log.append(("bool", len(self.items)))
        if self.mode == "bool raises" and len(self.items) < 2:
            raise ConnectionError(fresh("no truth"))
        return bool(self.items)


class LengthQueue(BaseQueue):
    """Its truth comes from __len__."""

    def __len__(self):
        self.log.append("len")
        return -1 if self.mode == "len negative" else len(self.items)


for _mode in ["bool raises", "popleft raises", "popleft returns unhashable", "append raises", "len negative",
              "len positive"]:

    @scenario(f"reachability: deque rebound, {_mode}")
    def _(mod, log, mode=_mode):
        ordered, nodes, edges, entry = reach_program()
        cls = LengthQueue if mode.startswith("len") else Queue
        rebind(mod, "deque", lambda items: cls(items, mode, log))
        return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: deque rebound to list")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    rebind(mod, "deque", list)
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), ())


@scenario("reachability: edge_type rebinds deque before the search")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(0, HookedEdge(log, ordered[0], ordered[1], CALL,
                               hooks={"edge_type": lambda e: rebind(mod, "deque", lambda items: Queue(items, "", log))}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: edge_type deletes deque", raises=(NameError, "name 'deque' is not defined", 107))
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    edges.insert(0, HookedEdge(log, ordered[0], ordered[1], CALL,
                               hooks={"edge_type": lambda e: unbind(mod, "deque")}))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log,))


@scenario("reachability: entry points iterator raises")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    return Run("find_unreachable_nodes",
               (nodes, edges, ordered, _gen_members(entry, LookupError("no more entries"))), ())


@scenario("reachability: an entry point whose equality clears nodes")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    main = ordered[0]
    impostor = Key("IMPOSTOR", log, hash_value=hash(main), eq_hook=nodes.clear)
    held = dict(nodes)
    del main
    return Run("find_unreachable_nodes", (nodes, edges, ordered, [impostor, *entry]), (nodes, held, log))


@scenario("reachability: an entry point whose hash raises")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    bad = Key("BAD", log, hash_error=TypeError(fresh("no hash")))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, [*entry, bad]), (log,))


@scenario("reachability: the last node and neighbour the pass alone still holds at its end go in Python's order")
def _(mod, log):
    # Each read of an edge's target makes a new name, so the adjacency
    # lists alone hold the neighbours, and the entry point comes from a
    # generator: at the end, A's entry point dies with the reachable set,
    # then the last node (B, met as A's neighbour), then the last neighbour
    # (an A that was already reached), as a Python frame releases them.
    class Name(str):
        made = 0

        def __new__(cls, text):
            self = super().__new__(cls, text)
            Name.made += 1
            self.tag = f"{text}{Name.made}"
            return self

        def __del__(self):
            log.append(("del", self.tag))

    class Edge:
        edge_type = GO_TO
        range_members = ()

        def __init__(self, source, target):
            self.source, self.to = source, target

        @property
        def target(self):
            return Name(self.to)

    def entry_points():
        yield Name("A")

    edges = [Edge("A", "B"), Edge("B", "A")]
    log.append(("result", mod.find_unreachable_nodes({"A": None, "B": None}, edges, ["A", "B"], entry_points())))
    log.append("returned")


@scenario("reachability: reached names' equality raises as the result is made",
          raises=(LookupError, "compared first", 118))
def _(mod, log):
    # Reached as entry points, each shares its hash with a paragraph that no
    # node has, and is first compared with it in `name not in reachable`:
    # the first to raise ends the pass.
    ordered, nodes, edges, entry = reach_program()
    lost = names(2, "LOST")
    keys = [Key(f"K{i}", log, hash_value=hash(name), eq_error=LookupError(f"compared {which}"))
            for i, (name, which) in enumerate(zip(lost, ["first", "second"]))]
    for key in keys:
        nodes[key] = FlowNode(key.text)
    return Run("find_unreachable_nodes", (nodes, edges, [*ordered, *lost], [*entry, *keys]), (log,))


@scenario("reachability: an entry point's hash raises with the queue two blocks long")
def _(mod, log):
    # A hundred entry points, none of them a node: three are popped and
    # dropped, the fourth fails its hash while the rest wait in the queue,
    # the last of them far behind the first. Once the exception is gone, so
    # is every entry point.
    ordered, nodes, edges, _entry = reach_program()
    alive = []

    def entries():
        for i in range(100):
            key = Key(f"E{i}", log, hash_error=LookupError(fresh("gave up")) if i == 3 else None)
            alive.append(weakref.ref(key))
            yield key

    try:
        mod.find_unreachable_nodes(nodes, edges, ordered, entries())
    except LookupError as exc:
        log.append(("raised", str(exc)))
    gc.collect()
    return [ref().text for ref in alive if ref() is not None]


@scenario("reachability: a neighbour whose hash raises on its third use")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    calls = []

    class Flaky(Key):
        def __hash__(self):
            calls.append(1)
            if len(calls) == 3:
                raise RuntimeError(fresh("hash gave up"))
            return hash("FLAKY")

    flaky = Flaky("FLAKY", log)
    nodes[flaky] = FlowNode("FLAKY")
    edges.append(FlowEdge(ordered[0], flaky, GO_TO))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log, len(calls)))


class Members(dict):
    """A node map whose `in` runs a hook."""

    def __init__(self, items, hook, log):
        super().__init__(items)
        self.hook = hook
        self.log = log
        self.calls = 0

    def __contains__(self, key):
        self.calls += 1
        self.log.append(("in", key))
        self.hook(self)
        return super().__contains__(key)


@scenario("reachability: nodes `in` re-enters the pass once")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    seen = []

    def hook(map_):
        if map_.calls == 3:
            seen.append(mod.find_unreachable_nodes(dict(nodes), edges, ordered, []))

    return Run("find_unreachable_nodes", (Members(nodes, hook, log), edges, ordered, entry), (log, seen))


@scenario("reachability: nodes `in` clears nodes and edges")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()

    def hook(map_):
        if map_.calls == 2:
            dict.clear(map_)
            edges.clear()

    members = Members(nodes, hook, log)
    del nodes
    return Run("find_unreachable_nodes", (members, edges, ordered, entry), (members, edges, log))


@scenario("reachability: nodes `in` recurses without end", expect="RecursionError")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()
    holder = []

    def hook(map_):
        mod.find_unreachable_nodes(holder[0], edges, ordered, entry)

    holder.append(Members(nodes, hook, []))
    return Run("find_unreachable_nodes", (holder[0], edges, ordered, entry), ())


for _label, _tail in {
    "raises": ("raise", None),
    "yields bytes": ("item", b"P9"),
    "yields a str subclass": ("item", Name("P9")),
}.items():

    @scenario(f"reachability: ordered_procedures {_label}")
    def _(mod, log, tail=_tail):
        ordered, nodes, edges, entry = reach_program()
        kind, value = tail

        def gen():
            yield from ordered
            if kind == "raise":
                raise StopAsyncIteration(fresh("order lost"))
            yield value

        return Run("find_unreachable_nodes", (nodes, edges, gen(), entry), ())


@scenario("reachability: ordered_procedures iterator empties nodes")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()

    def gen():
        for i, name in enumerate(ordered):
            if i == 2:
                nodes.clear()
                edges.clear()
            yield name

    return Run("find_unreachable_nodes", (nodes, edges, gen(), entry), (nodes,))


# ---- the garbage collector in the middle of a pass ------------------------


@scenario("convergence: edge_type empties a list of cyclic edges and collects")
def _(mod, log):
    a, b, c, d = names(4)
    edges = []

    def drop(edge):
        edges.clear()
        gc.collect()  # the cycles below are now reachable only from the pass

    for source, target in ((a, b), (b, c), (c, d)):
        edge = HookedEdge(log, source, target, hooks={"edge_type": drop} if source is b else None)
        edge.cycle = edge
        edges.append(edge)
    del edge
    bns = branches(a, b, c)
    return Run("compute_convergence_nodes", (edges, bns), (edges, bns, log))


@scenario("reachability: range_members drops cyclic nodes and collects")
def _(mod, log):
    ordered, nodes, edges, entry = reach_program()

    def members():
        yield ordered[2]
        for node in nodes.values():
            node.cycle = node
        nodes.clear()
        edges.clear()
        gc.collect()
        yield ordered[3]

    edges.insert(0, FlowEdge(ordered[0], ordered[4], PERFORM, range_members=members()))
    return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (nodes, edges))


@scenario("fall-through: location collects garbage while names live only in the pass")
def _(mod, log):
    ordered, nodes, edges = program(4)

    def collect():
        ordered[:] = [fresh("X0"), fresh("X1"), fresh("X2"), fresh("X3")]
        gc.collect()
        return fresh("loc")

    nodes[ordered[1]] = HookedNode(collect, log)
    return Run("build_fall_through_edges", (nodes, edges, ordered, set()), (edges, ordered, log))


# ---- attacks on the pass's own working objects ---------------------------
#
# Caller code can reach a pass's private maps, sets and lists through the
# garbage collector (gc.get_referrers), and empty them while the pass is
# using them. The pass must hold its own references and re-read sizes, so
# that it survives. How it ends is not compared with the reference: how a
# pass keeps its private data is its own affair (a pass that keeps it out
# of the garbage collector's sight is not disturbed at all), so only a
# clean ending is required.


class Vandal(Key):
    """A name whose n-th hash empties every list, set and dict, other than
    the caller's, that refers to it."""

    def __init__(self, text, log, at, spare):
        super().__init__(text, log)
        self.at = at
        self.spare = lambda: spare  # ids of the caller's containers
        self.hashes = 0

    def __hash__(self):
        self.hashes += 1
        if self.hashes == self.at:
            for holder in gc.get_referrers(self):
                if type(holder) in (list, set, dict) and id(holder) not in self.spare():
                    self.log.append(("vandal clears", type(holder).__name__, len(holder)))
                    holder.clear()
        return hash(self.text)


for _at in (2, 3, 4, 5, 6, 8):

    @scenario(f"reachability: a neighbour empties the pass's own containers at hash {_at}", expect="clean")
    def _(mod, log, at=_at):
        ordered, nodes, edges, entry = reach_program()
        main, a, b, c, d, e = ordered
        spare = set()
        vandal = Vandal("V", log, at, spare)
        nodes[vandal] = FlowNode("V")
        edges.insert(0, FlowEdge(main, vandal, GO_TO, range_members=[vandal, e]))
        edges.append(FlowEdge(vandal, e, GO_TO))
        members = [x.range_members for x in edges]
        spare.update(id(x) for x in (nodes, edges, ordered, entry, *members, vars(vandal), log))
        vandal.hashes = 0
        return Run("find_unreachable_nodes", (nodes, edges, ordered, entry), (log, nodes, edges))


for _at in (1, 2, 3, 4):

    @scenario(f"convergence: a source empties the pass's own map at hash {_at}", expect="clean")
    def _(mod, log, at=_at):
        spare = set()
        vandal = Vandal("A", log, at, spare)
        edges = [FlowEdge(vandal, "B", FT), FlowEdge("C", "D", FT), FlowEdge(vandal, "E", FT)]
        bns = [BranchNode(vandal), BranchNode("C"), BranchNode(Key("A", log))]
        spare.update(id(x) for x in (edges, bns, vars(vandal), log))
        return Run("compute_convergence_nodes", (edges, bns), (bns, log))


# ---- model names unbound, or rebound to what Python code would accept ----
#
# Written as functions of the pass module that call the pass themselves.


def _unbound(name, function):
    calls = {
        "build_fall_through_edges": lambda impl: impl.build_fall_through_edges(
            {"A": NS(location=None)}, [], ["A", "B"], set()),
        "compute_convergence_nodes": lambda impl: impl.compute_convergence_nodes([DataEdge(FT, "A", "B")], []),
        "find_unreachable_nodes": lambda impl: impl.find_unreachable_nodes(
            {"A": 1}, [reach_edge("A", "B")], ["A"], ["A"]),
    }

    def body(impl, log):
        delattr(impl, name)
        calls[function](impl)

    body.__name__ = f"{name}_unbound_in_{function}"
    return body


for _name, _function in [("FlowEdge", "build_fall_through_edges"), ("FlowEdgeType", "build_fall_through_edges"),
                         ("FlowEdgeType", "compute_convergence_nodes"),
                         ("INTERNAL_EDGE_TYPES", "find_unreachable_nodes"), ("deque", "find_unreachable_nodes")]:
    scenario()(_unbound(_name, _function))


@scenario()
def flow_edge_type_unbound_after_the_first_edge(impl, log):
    def drop():
        log.append("del")
        del impl.FlowEdgeType

    impl.compute_convergence_nodes([NS(edge_type=Hook(drop), source="A", target="B"), DataEdge(FT, "B", "C")], [])


@scenario()
def fall_through_missing_from_a_sibling_class(impl, log):
    # FlowEdgeType rebound mid-pass to another class of the same metaclass
    # that lacks the member.
    class Kinds:
        FALL_THROUGH = "ft"

    class Others:
        FALLTHROUGH = "close"

    impl.FlowEdgeType = Kinds

    def rebind():
        log.append("rebind")
        impl.FlowEdgeType = Others

    nodes = {n: NS(location=n) for n in "ABC"}
    nodes["A"] = HookedLocation(rebind)
    edges = []
    impl.build_fall_through_edges(nodes, edges, list("ABC"), set())


@scenario()
def deque_rebound_to_plain_function(impl, log):
    def make(entries):
        log.append("make")
        return collections.deque(entries)

    impl.deque = make
    return impl.find_unreachable_nodes({"A": 1}, [], ["A", "B"], ["A"])


# =========================================================================
# the tests
# =========================================================================


@pytest.mark.filterwarnings("ignore:NotImplemented should not be used:DeprecationWarning")
@pytest.mark.parametrize("case", scenarios_of(__name__), ids=lambda case: case.name)
def test_hostile_objects_end_as_the_reference_does(graph, namespaces, case):
    check_scenario(case)

    # The interpreter and the module still work.
    ordered, nodes, edges = program(3)
    graph.build_fall_through_edges(nodes, edges, ordered, set())
    assert [(e.source, e.target) for e in edges] == list(zip(ordered, ordered[1:]))


def test_recursion_through_the_pass_ends_cleanly(impl):
    """Deep recursion through a callback is a RecursionError, and afterwards
    the recursion budget is whole again (the pass left every level)."""
    ordered, nodes, edges = program(3)
    depth = []

    class Deep(dict):
        def get(self, key):
            depth.append(1)
            return impl.build_fall_through_edges(self, edges, ordered, set())

    with pytest.raises(RecursionError):
        impl.build_fall_through_edges(Deep(nodes), edges, ordered, set())
    assert len(depth) > 50

    def nest(n):
        return 0 if n == 0 else 1 + nest(n - 1)

    assert nest(sys.getrecursionlimit() - 50) == sys.getrecursionlimit() - 50


def test_passes_from_several_threads_with_a_meddling_thread(graph, namespaces):
    """Threads run the passes at once, their callbacks give up the GIL, and
    another thread keeps rebinding the model names to equivalent ones
    meanwhile. Every thread's outcome of every round must be what the
    pure-Python statement gives for the same inputs."""
    import collections
    import random
    import threading
    import time

    class Yielding(dict):
        def get(self, key, *default):
            time.sleep(0)
            return super().get(key, *default)

        def __contains__(self, key):
            time.sleep(0)
            return super().__contains__(key)

    def inputs(seed):
        rng = random.Random(seed)
        ordered = names(30, prefix=f"T{seed}_")
        nodes = {name: FlowNode(name, location=("src", i)) for i, name in enumerate(ordered) if rng.random() < 0.9}
        terminating = {name for name in ordered if rng.random() < 0.2}
        explicit = [FlowEdge(rng.choice(ordered), rng.choice(ordered), rng.choice([GO_TO, PERFORM, CALL]))
                    for _ in range(15)]
        parents = [rng.choice(ordered) for _ in range(8)]
        return ordered, nodes, terminating, explicit, parents, ordered[:1]

    def outcome(mod, seed, yielding):
        ordered, nodes, terminating, explicit, parents, entries = inputs(seed)
        if yielding:
            nodes = Yielding(nodes)
        edges = list(explicit)
        bns = branches(*parents)
        mod.build_fall_through_edges(nodes, edges, ordered, terminating)
        mod.compute_convergence_nodes(edges, bns)
        unreachable = mod.find_unreachable_nodes(nodes, edges, ordered, entries)
        return (
            [(e.source, e.target, e.edge_type, e.location) for e in edges],
            [bn.convergence_node for bn in bns],
            unreachable,
        )

    stop = threading.Event()
    failures = []
    rounds = collections.Counter()

    def worker(seed):
        expected = outcome(reference, seed, yielding=False)
        while not stop.is_set():
            try:
                got = outcome(graph, seed, yielding=True)
            except BaseException as exc:  # noqa: BLE001 - reported below
                failures.append((seed, repr(exc)))
                return
            if got != expected:
                failures.append((seed, got, expected))
                return
            rounds[seed] += 1

    def meddler():
        flow_edge, standard_deque = graph.FlowEdge, graph.deque

        class Deque(collections.deque):
            pass

        while not stop.is_set():
            graph.FlowEdge = lambda **kw: flow_edge(**kw)
            graph.deque = Deque
            time.sleep(0)
            graph.FlowEdge = flow_edge
            graph.deque = standard_deque
            time.sleep(0)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(3)]
        threads.append(threading.Thread(target=meddler))
        for t in threads:
            t.start()
        time.sleep(1.0)
        stop.set()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []
    assert all(rounds[seed] > 0 for seed in range(3)), rounds
