"""Binding a call's arguments to the parameters, through every calling protocol.

The messages are the module's own (a Python function words them otherwise),
so these tests hold the module alone, not tests/reference.py.
"""

from __future__ import annotations

import ast
import functools
import itertools
import operator
import sys

import pytest
from conftest import MODULE, SOURCE_FILE, module_entries, require_module, traceback_entries

from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

PARAMETERS = {
    "build_fall_through_edges": ("nodes", "edges", "ordered_procedures", "terminating_paragraphs"),
    "compute_convergence_nodes": ("edges", "branch_nodes"),
    "find_unreachable_nodes": ("nodes", "edges", "ordered_procedures", "entry_points"),
}
DEFINITION_LINES = {"build_fall_through_edges": 14, "compute_convergence_nodes": 60, "find_unreachable_nodes": 79}


def count_error(name: str, given: int) -> str:
    return f"{name}() takes exactly {len(PARAMETERS[name])} positional arguments ({given} given)"


def multiple(name: str, keyword: str) -> str:
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name: str, keyword: str) -> str:
    return f"{name}() got an unexpected keyword argument '{keyword}'"


BFT, CCN, FUN = PARAMETERS

# (call as written, message). n, e, o, t, p, b and x stand for any objects.
BINDING_ERRORS = [
    ("build_fall_through_edges(n, e, o)", count_error(BFT, 3)),
    ("build_fall_through_edges(n, e, o, t, x)", count_error(BFT, 5)),
    ("build_fall_through_edges(n, e, o, t, x, nodes=n)", count_error(BFT, 5)),
    ("build_fall_through_edges(n, e, o, t, x, bogus=x)", count_error(BFT, 5)),
    ("build_fall_through_edges(n, edges=e, terminating_paragraphs=t)", count_error(BFT, 2)),
    ("build_fall_through_edges(terminating_paragraphs=t)", count_error(BFT, 0)),
    ("build_fall_through_edges(nodes=n, edges=e, ordered_procedures=o)", count_error(BFT, 3)),
    ("build_fall_through_edges()", count_error(BFT, 0)),
    ("compute_convergence_nodes(branch_nodes=b)", count_error(CCN, 0)),
    ("compute_convergence_nodes(e)", count_error(CCN, 1)),
    ("compute_convergence_nodes(edges=e)", count_error(CCN, 1)),
    ("compute_convergence_nodes(e, b, x)", count_error(CCN, 3)),
    ("compute_convergence_nodes(e, edges=e)", multiple(CCN, "edges")),
    ("compute_convergence_nodes(e, b, edges=e)", multiple(CCN, "edges")),
    ("compute_convergence_nodes(e, b, branch_nodes=b)", multiple(CCN, "branch_nodes")),
    ("compute_convergence_nodes(e, b, bogus=x)", unexpected(CCN, "bogus")),
    ("compute_convergence_nodes(edges=e, branch_nodes=b, Edges=e)", unexpected(CCN, "Edges")),
    ("find_unreachable_nodes(n, e, o, p, node=x)", unexpected(FUN, "node")),
    ("find_unreachable_nodes(n, e, o, p, nodes=n)", multiple(FUN, "nodes")),
    ("find_unreachable_nodes(n, e, o, entry_points=p, nodes=n)", multiple(FUN, "nodes")),
    # The first offending keyword in call order decides.
    ("find_unreachable_nodes(n, e, o, bogus=x, nodes=n)", unexpected(FUN, "bogus")),
    ("find_unreachable_nodes(n, e, o, nodes=n, bogus=x)", multiple(FUN, "nodes")),
    ("find_unreachable_nodes(n, e, entry_points=p, ordered_procedures=o, edges=e, x=x)", multiple(FUN, "edges")),
    # Every keyword binds, then the first unbound parameter is reported.
    ("find_unreachable_nodes(n, entry_points=p)", count_error(FUN, 1)),
    ("find_unreachable_nodes(entry_points=p, edges=e, ordered_procedures=o)", count_error(FUN, 0)),
    ("find_unreachable_nodes(n, e, entry_points=p)", count_error(FUN, 2)),
    ("find_unreachable_nodes()", count_error(FUN, 0)),
]


def parse_call(source: str) -> tuple[str, list[str], list[tuple[str, str]]]:
    call = ast.parse(source, mode="eval").body
    assert isinstance(call, ast.Call)
    return (
        call.func.id,
        [arg.id for arg in call.args],
        [(kw.arg, kw.value.id) for kw in call.keywords],
    )


# Every way in which a host call reaches a function. "literal" is the plain
# call as written, with the keyword names interned at the call site; the
# others go through argument tuples and keyword dictionaries.
def call_literal(graph, source, name, args, kwargs, env):
    return eval(source, {name: getattr(graph, name), **env})


def call_star(graph, source, name, args, kwargs, env):
    return getattr(graph, name)(*args, **kwargs)


def call_dunder_call(graph, source, name, args, kwargs, env):
    return getattr(graph, name).__call__(*args, **kwargs)


def call_type_call(graph, source, name, args, kwargs, env):
    function = getattr(graph, name)
    return type(function).__call__(function, *args, **kwargs)


def call_partial(graph, source, name, args, kwargs, env):
    return functools.partial(getattr(graph, name), *args)(**kwargs)


def call_partial_keywords(graph, source, name, args, kwargs, env):
    return functools.partial(getattr(graph, name), **kwargs)(*args)


def call_operator(graph, source, name, args, kwargs, env):
    return operator.call(getattr(graph, name), *args, **kwargs)


ROUTES = {
    "literal": call_literal,
    "star": call_star,
    "dunder_call": call_dunder_call,
    "type_call": call_type_call,
    "partial": call_partial,
    "partial_keywords": call_partial_keywords,
    "operator_call": call_operator,
}
per_route = pytest.mark.parametrize("route", ROUTES)


def invoke(graph, route, source, env):
    name, positional, keywords = parse_call(source)
    args = [env[a] for a in positional]
    kwargs = {k: env[v] for k, v in keywords}
    return ROUTES[route](graph, source, name, args, kwargs, env)


class Recorder:
    """An argument that logs every operation performed on it."""

    def __init__(self, log: list):
        object.__setattr__(self, "_log", log)

    def _record(self, what):
        object.__getattribute__(self, "_log").append(what)

    def __getattribute__(self, attr):
        if attr != "_record":
            object.__getattribute__(self, "_record")(("getattr", attr))
        return object.__getattribute__(self, attr)

    def __setattr__(self, attr, value):
        self._record(("setattr", attr))

    def __iter__(self):
        self._record("iter")
        return iter(())

    def __len__(self):
        self._record("len")
        return 0

    def __bool__(self):
        self._record("bool")
        return True

    def __contains__(self, item):
        self._record("contains")
        return False

    def __getitem__(self, key):
        self._record("getitem")
        raise KeyError(key)

    def __eq__(self, other):
        self._record("eq")
        return False

    def __hash__(self):
        self._record("hash")
        return 0

    def get(self, *args):
        self._record("get")


def recorders():
    log = []
    return log, {letter: Recorder(log) for letter in "neotpbx"}


@per_route
@pytest.mark.parametrize("source, message", BINDING_ERRORS)
def test_binding_error(graph, route, source, message):
    log, env = recorders()
    with pytest.raises(TypeError) as info:
        invoke(graph, route, source, env)
    exc = info.value
    assert type(exc) is TypeError
    assert str(exc) == message
    assert exc.__cause__ is None and exc.__context__ is None
    name = parse_call(source)[0]
    qualified = f"{MODULE}.{name}"
    assert module_entries(exc) == [(qualified, DEFINITION_LINES[name])]
    assert traceback_entries(exc)[-1] == (qualified, SOURCE_FILE, DEFINITION_LINES[name])
    # No step of the pass ran.
    assert log == []


def test_binding_error_frame(graph):
    with pytest.raises(TypeError) as info:
        graph.compute_convergence_nodes([])
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    frame = tb.tb_frame
    assert frame.f_code.co_name == f"{MODULE}.compute_convergence_nodes"
    assert frame.f_code.co_filename == SOURCE_FILE
    assert tb.tb_lineno == 60
    assert frame.f_globals is graph.__dict__
    assert not dict(frame.f_locals)


@per_route
@pytest.mark.parametrize("source, message", BINDING_ERRORS)
def test_failed_binding_keeps_no_reference(graph, route, source, message):
    log, env = recorders()
    name, positional, keywords = parse_call(source)
    args = [env[a] for a in positional]
    kwargs = {k: env[v] for k, v in keywords}
    before = {letter: sys.getrefcount(obj) for letter, obj in env.items()}
    for _ in range(3):
        try:
            ROUTES[route](graph, source, name, args, kwargs, env)
        except TypeError:
            pass
        else:
            pytest.fail("binding did not fail")
    after = {letter: sys.getrefcount(obj) for letter, obj in env.items()}
    assert after == before


# ---- Successful binding ----------------------------------------------------
#
# Each function gets arguments whose roles a pass tells apart, so a value
# bound to the wrong parameter shows in the result or as an error.


def build_fall_through_case():
    edges = []
    values = {
        "nodes": {"A": FlowNode("A"), "B": FlowNode("B"), "C": FlowNode("C")},
        "edges": edges,
        "ordered_procedures": ["A", "B", "C"],
        "terminating_paragraphs": {"B"},
    }

    def check(result):
        assert result is None
        assert [(e.source, e.target, e.edge_type) for e in edges] == [("A", "B", FlowEdgeType.FALL_THROUGH)]

    return values, check


def compute_convergence_case():
    branches = [BranchNode("A"), BranchNode("B")]
    values = {
        "edges": [FlowEdge("A", "B", FlowEdgeType.FALL_THROUGH), FlowEdge("B", "C", FlowEdgeType.GO_TO)],
        "branch_nodes": branches,
    }

    def check(result):
        assert result is None
        assert [b.convergence_node for b in branches] == ["B", None]

    return values, check


def find_unreachable_case():
    values = {
        "nodes": {name: FlowNode(name) for name in "ABCD"},
        "edges": [FlowEdge("A", "B", FlowEdgeType.GO_TO)],
        "ordered_procedures": ["A", "B", "C", "D", "E"],
        "entry_points": ["A", "D"],
    }

    def check(result):
        assert result == ["C", "E"]

    return values, check


CASES = {
    "build_fall_through_edges": build_fall_through_case,
    "compute_convergence_nodes": compute_convergence_case,
    "find_unreachable_nodes": find_unreachable_case,
}


def splits(parameters):
    """Every call shape: a positional prefix, then the rest by keyword in any order."""
    for k in range(len(parameters) + 1):
        for keywords in itertools.permutations(parameters[k:]):
            yield list(parameters[:k]), list(keywords)


@per_route
@pytest.mark.parametrize("name", PARAMETERS)
def test_any_mix_of_positional_and_keyword_binds(graph, route, name):
    for positional, keywords in splits(PARAMETERS[name]):
        values, check = CASES[name]()
        source = f"{name}({', '.join(positional + [f'{k}={k}' for k in keywords])})"
        args = [values[p] for p in positional]
        kwargs = {k: values[k] for k in keywords}
        check(ROUTES[route](graph, source, name, args, kwargs, values))


@pytest.mark.parametrize("name", PARAMETERS)
def test_successful_call_keeps_no_reference(graph, name):
    for positional, keywords in splits(PARAMETERS[name]):
        values, check = CASES[name]()
        args = [values[p] for p in positional]
        kwargs = {k: values[k] for k in keywords}
        before = {k: sys.getrefcount(v) for k, v in values.items()}
        for _ in range(3):
            getattr(graph, name)(*args, **kwargs)
        after = {k: sys.getrefcount(v) for k, v in values.items()}
        assert after == before, (positional, keywords)


# ---- Keyword names that are not exactly str ----------------------------------


class Key(str):
    """A plain str subclass: equal to the str of the same characters."""


class Folded(str):
    """Equal to any string with the same characters in any case."""

    def __eq__(self, other):
        if isinstance(other, str):
            return str.lower(self) == str.lower(other)
        return NotImplemented

    __hash__ = str.__hash__


class Never(str):
    """Equal to nothing, not even its own characters."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Logged(str):
    """Records the strings it is compared with."""

    seen: list

    def __eq__(self, other):
        Logged.seen.append(str(other))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Boom(Exception):
    pass


class Raising(str):
    def __eq__(self, other):
        raise Boom(str(other))

    __hash__ = str.__hash__


GENERIC_ROUTES = [r for r in ROUTES if r != "literal"]
per_generic_route = pytest.mark.parametrize("route", GENERIC_ROUTES)


def call_with_keys(graph, route, name, args, kwargs):
    return ROUTES[route](graph, None, name, args, kwargs, {})


@per_generic_route
def test_str_subclass_keyword_binds(graph, route):
    values, check = find_unreachable_case()
    keys = {Key(k): v for k, v in values.items()}
    key_refs = [sys.getrefcount(k) for k in keys]
    check(call_with_keys(graph, route, "find_unreachable_nodes", [], dict(reversed(keys.items()))))
    assert [sys.getrefcount(k) for k in keys] == key_refs


@per_generic_route
def test_str_subclass_keyword_compared_with_its_own_equality(graph, route):
    values, check = compute_convergence_case()
    check(call_with_keys(graph, route, "compute_convergence_nodes", [], {Folded("BRANCH_NODES"): values["branch_nodes"], Folded("Edges"): values["edges"]}))

    with pytest.raises(TypeError) as info:
        call_with_keys(graph, route, "compute_convergence_nodes", [values["edges"]], {Never("branch_nodes"): []})
    assert str(info.value) == unexpected(CCN, "branch_nodes")
    with pytest.raises(TypeError) as info:
        call_with_keys(graph, route, "compute_convergence_nodes", [values["edges"]], {Folded("EDGES"): []})
    assert str(info.value) == multiple(CCN, "EDGES")


@per_generic_route
def test_keyword_searches_unbound_parameters_in_order(graph, route):
    values, check = find_unreachable_case()
    Logged.seen = []
    kwargs = {
        Logged("entry_points"): values["entry_points"],
        "edges": values["edges"],
        "ordered_procedures": values["ordered_procedures"],
    }
    check(call_with_keys(graph, route, "find_unreachable_nodes", [values["nodes"]], kwargs))
    assert Logged.seen == ["edges", "ordered_procedures", "entry_points"]


@per_generic_route
def test_keywords_after_the_first_offending_one_are_not_examined(graph, route):
    log, env = recorders()
    Logged.seen = []
    with pytest.raises(TypeError) as info:
        call_with_keys(graph, route, "find_unreachable_nodes", [env["n"], env["e"], env["o"]], {"bogus": env["x"], Logged("nodes"): env["n"]})
    assert str(info.value) == unexpected(FUN, "bogus")
    assert Logged.seen == []
    assert log == []


@per_generic_route
def test_raising_keyword_equality_propagates(graph, route):
    log, env = recorders()
    with pytest.raises(Boom) as info:
        call_with_keys(graph, route, "compute_convergence_nodes", [env["e"]], {Raising("branch_nodes"): env["b"]})
    exc = info.value
    assert type(exc) is Boom
    assert exc.args == ("branch_nodes",)
    assert exc.__cause__ is None and exc.__context__ is None
    assert module_entries(exc) == [(f"{MODULE}.compute_convergence_nodes", 60)]
    # The module's entry stands above the entry of the __eq__ that raised.
    names = [entry[0] for entry in traceback_entries(exc)]
    assert names[-2:] == [f"{MODULE}.compute_convergence_nodes", "__eq__"]
    assert log == []


def test_raising_keyword_equality_against_a_bound_positional_propagates(graph):
    # The keyword names no unbound parameter, so it is compared with the
    # parameters bound by position, to tell "multiple values" from
    # "unexpected"; an equality that raises there ends the call too.
    class RaisingOnEdges(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if str.__eq__(other, "edges"):
                raise Boom(str(other))
            return False

    with pytest.raises(Boom) as info:
        graph.compute_convergence_nodes([], **{RaisingOnEdges("bogus"): []})
    exc = info.value
    assert exc.args == ("edges",)
    assert exc.__cause__ is None and exc.__context__ is None
    assert module_entries(exc) == [(f"{MODULE}.compute_convergence_nodes", 60)]


def test_keyword_names_that_are_not_str_are_refused():
    # Python code cannot pass them (the interpreter refuses first); C code
    # calling through the vector call protocol can.
    testcapi = require_module("_testcapi", "_testcapi is needed to pass keyword names from C")
    import wendlestock.analysis.program_flow.graph as graph

    with pytest.raises(TypeError) as info:
        testcapi.pyobject_vectorcall(graph.compute_convergence_nodes, ([], []), (1,))
    assert str(info.value) == "compute_convergence_nodes() keywords must be strings"
    assert module_entries(info.value) == [(f"{MODULE}.compute_convergence_nodes", 60)]


@pytest.mark.parametrize(
    "key, outcome",
    [("edges", "binds"), ("edgez", "unexpected"), ("edge", "unexpected")],
)
def test_keyword_of_exact_str_not_the_interned_name(graph, key, outcome):
    # A str built at run time is not the interned parameter name: it is
    # compared by length and contents.
    fresh_key = "".join(list(key))
    if outcome == "binds":
        assert graph.compute_convergence_nodes(**{fresh_key: [], "branch_nodes": []}) is None
        return
    with pytest.raises(TypeError) as info:
        graph.compute_convergence_nodes([], **{fresh_key: []})
    assert str(info.value) == f"compute_convergence_nodes() got an unexpected keyword argument '{key}'"
