"""Reference counts and memory stay flat over thousands of calls.

Every pass and every binding error is called many times on the very same
argument objects, succeeding and failing. Afterwards the reference count of
each argument, of the items inside it and of the model objects a pass
touches must be what it was before, and the interpreter's allocated memory
must not have grown with the number of calls. A leaked reference shows up
as a count that grew; a stolen one as a count that shrank (and, sooner or
later, as a crash).

Under the ordinary allocator `sys.getallocatedblocks()` is the memory
figure. When the interpreter runs on the C allocator (PYTHONMALLOC=malloc,
as in the sanitizer run) that figure is always 0, so the check falls back to
the number of live blocks that tracemalloc has seen allocated. Blocks, not
bytes: a table of the interpreter's that happens to be resized during the
calls (the dict of interned strings, say) trades one large block for
another, while a leak adds blocks at every call. A debug interpreter also
offers `sys.gettotalrefcount()`, which is checked when present.

A pass also reads, once per thread, the bounds of that thread's stack from
the thread library, which hands out C heap memory for the answer. Thousands
of short-lived threads that each run a pass must leave glibc's malloc heap
as thousands of threads that run none do.
"""

from __future__ import annotations

import gc
import json
import platform
import sys
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from conftest import run_python
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

CALLS = 2000
WARM_UP = 200
# Caches that fill once (type attribute caches, free lists, the method
# cache) are absorbed by the warm-up; what remains is a small constant.
BLOCK_SLACK = 64
TOTAL_REFCOUNT_SLACK = 64


def fresh(text: str) -> str:
    """A str object of its own (neither interned nor shared with a literal)."""
    return "".join([text[:1], text[1:]])


def names(count: int, prefix: str = "P") -> list[str]:
    return [fresh(f"{prefix}{i:03d}") for i in range(count)]


# ---- watching reference counts ------------------------------------------


def _children(obj: Any) -> list[Any]:
    if isinstance(obj, dict):
        return [*obj.keys(), *obj.values()]
    if isinstance(obj, (list, tuple, set, frozenset)):
        return list(obj)
    if hasattr(obj, "__dict__") and not isinstance(obj, type):
        return list(vars(obj).values())
    return []


def watch(*roots: Any, depth: int = 3) -> list[Any]:
    """The roots, their items and attribute values, down to `depth` levels."""
    seen: dict[int, Any] = {}
    level = list(roots)
    for _ in range(depth + 1):
        following = []
        for obj in level:
            if id(obj) in seen:
                continue
            seen[id(obj)] = obj
            following.extend(_children(obj))
        level = following
    return list(seen.values())


def refcounts(objects: list[Any]) -> list[int]:
    return [sys.getrefcount(obj) for obj in objects]


def describe_changes(objects: list[Any], before: list[int], after: list[int]) -> list[str]:
    return [
        f"{type(obj).__name__} {obj!r:.60}: {b} -> {a}"
        for obj, b, a in zip(objects, before, after)
        if a != b
    ]


# ---- measuring memory ---------------------------------------------------


class MemoryProbe:
    """Allocated blocks: pymalloc's count, or the blocks tracemalloc traces."""

    def __init__(self) -> None:
        gc.collect()
        self.pymalloc = sys.getallocatedblocks() > 0
        self.started_tracing = False
        if not self.pymalloc and not tracemalloc.is_tracing():
            tracemalloc.start(1)
            self.started_tracing = True
        self.slack = BLOCK_SLACK
        self.unit = "blocks"

    def read(self) -> int:
        gc.collect()
        if self.pymalloc:
            return sys.getallocatedblocks()
        return len(tracemalloc.take_snapshot().traces)

    def close(self) -> None:
        if self.started_tracing:
            tracemalloc.stop()


def total_refcount() -> int | None:
    gettotalrefcount = getattr(sys, "gettotalrefcount", None)
    return gettotalrefcount() if gettotalrefcount is not None else None


# ---- the cases ----------------------------------------------------------


@dataclass
class Case:
    call: Callable[[], Any]
    raises: type[BaseException] | None
    roots: tuple[Any, ...]
    reset: Callable[[], None] = lambda: None
    extra_watch: list[Any] = field(default_factory=list)


def run_calls(case: Case, count: int) -> None:
    expected = case.raises or ()
    call = case.call
    reset = case.reset
    for _ in range(count):
        try:
            call()
        except expected:
            pass
        else:
            if case.raises is not None:
                raise AssertionError(f"expected {case.raises.__name__}")
        reset()


class Graph:
    """A small program: P000 .. P{n-1}, P003 terminates, a THRU range."""

    def __init__(self, size: int = 12) -> None:
        self.names = names(size)
        self.nodes = {
            name: FlowNode(fresh(name), location=(fresh("file.cbl"), i * 10))
            for i, name in enumerate(self.names)
        }
        self.terminators = {self.names[3]}
        self.edges = [
            FlowEdge(self.names[0], self.names[4], FlowEdgeType.PERFORM_THRU,
                     range_members=self.names[4:8]),
            FlowEdge(self.names[3], self.names[9], FlowEdgeType.GO_TO),
            FlowEdge(self.names[9], fresh("ELSEWHERE"), FlowEdgeType.CALL),
        ]
        self.base_edges = len(self.edges)
        self.ordered = list(self.names)
        self.entry_points = [self.names[0]]
        self.branches = [BranchNode(self.names[1]), BranchNode(self.names[5]),
                         BranchNode(fresh("NOWHERE"))]

    def trim_edges(self) -> None:
        del self.edges[self.base_edges:]


class NoLocation:
    """A node without `location`: the constructor's arguments fail."""

    def __bool__(self) -> bool:
        return True


class RaisingIterable:
    """Yields `items`, then raises ValueError from its iterator."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items

    def __iter__(self):
        yield from self.items
        raise ValueError(fresh("iteration broke"))


class ShiftingSource:
    """An internal edge whose `source` names another paragraph on re-read."""

    def __init__(self, first: str, later: str, target: str) -> None:
        self.first = first
        self.later = later
        self.target = target
        self.edge_type = FlowEdgeType.GO_TO
        self.range_members = []
        self.reads = 0

    @property
    def source(self) -> str:
        self.reads += 1
        return self.first if self.reads % 2 == 1 else self.later


class RaisingContains(dict):
    """A node map whose `in` raises after the adjacency has been built."""

    def __contains__(self, key: object) -> bool:
        raise LookupError(fresh("no membership today"))


class FixedSlots:
    """A branch node that cannot take `convergence_node`."""

    __slots__ = ("parent_proc",)

    def __init__(self, parent: str) -> None:
        self.parent_proc = parent


class EqualityRaises:
    """An edge type whose comparison with FALL_THROUGH raises."""

    def __eq__(self, other: object) -> bool:
        raise ArithmeticError(fresh("cannot compare"))

    __hash__ = object.__hash__


class Keyword(str):
    """A str subclass keyword; equality with a parameter name is decided here."""

    fail = False

    def __eq__(self, other: object) -> bool:
        if self.fail:
            raise RuntimeError(fresh("keyword comparison failed"))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def case_table(graph, monkeypatch) -> dict[str, Case]:
    fall = graph.build_fall_through_edges
    conv = graph.compute_convergence_nodes
    unreach = graph.find_unreachable_nodes
    cases: dict[str, Case] = {}

    g = Graph()
    cases["fall-through, success"] = Case(
        lambda: fall(g.nodes, g.edges, g.ordered, g.terminators), None,
        (g.nodes, g.edges, g.ordered, g.terminators), g.trim_edges,
        [FlowEdgeType.FALL_THROUGH, FlowEdge])

    g1 = Graph()
    g1.nodes[g1.names[6]] = NoLocation()
    cases["fall-through, node without location"] = Case(
        lambda: fall(g1.nodes, g1.edges, g1.ordered, g1.terminators), AttributeError,
        (g1.nodes, g1.edges, g1.ordered, g1.terminators), g1.trim_edges)

    g2 = Graph()
    g2.ordered[5] = fresh("P005").encode()
    cases["fall-through, bytes name"] = Case(
        lambda: fall(g2.nodes, g2.edges, g2.ordered, g2.terminators), TypeError,
        (g2.nodes, g2.edges, g2.ordered, g2.terminators), g2.trim_edges)

    g3 = Graph()
    g3.ordered[4] = Keyword(fresh("P004"))
    cases["fall-through, str subclass name"] = Case(
        lambda: fall(g3.nodes, g3.edges, g3.ordered, g3.terminators), TypeError,
        (g3.nodes, g3.edges, g3.ordered, g3.terminators), g3.trim_edges)

    g4 = Graph()
    shrinking = list(g4.ordered)
    cases["fall-through, index out of range"] = Case(
        lambda: fall(g4.nodes, g4.edges, _LyingLength(shrinking), g4.terminators), IndexError,
        (g4.nodes, g4.edges, shrinking, g4.terminators), g4.trim_edges)

    g5 = Graph()
    cases["fall-through, terminators not a container"] = Case(
        lambda: fall(g5.nodes, g5.edges, g5.ordered, 42), TypeError,
        (g5.nodes, g5.edges, g5.ordered), g5.trim_edges)

    g6 = Graph()
    cases["convergence, success"] = Case(
        lambda: conv(g6.edges, g6.branches), None, (g6.edges, g6.branches))
    fall(g6.nodes, g6.edges, g6.ordered, g6.terminators)
    g6.base_edges = len(g6.edges)

    g7 = Graph()
    fall(g7.nodes, g7.edges, g7.ordered, g7.terminators)
    broken_edges = RaisingIterable(g7.edges)
    cases["convergence, raising edge iterator"] = Case(
        lambda: conv(broken_edges, g7.branches), ValueError, (g7.edges, g7.branches))

    g8 = Graph()
    fall(g8.nodes, g8.edges, g8.ordered, g8.terminators)
    slotted = [BranchNode(g8.names[1]), FixedSlots(g8.names[2]), BranchNode(g8.names[3])]
    cases["convergence, read-only branch"] = Case(
        lambda: conv(g8.edges, slotted), AttributeError, (g8.edges, slotted))

    g9 = Graph()
    fall(g9.nodes, g9.edges, g9.ordered, g9.terminators)
    unhashable = [BranchNode(g9.names[1]), BranchNode([fresh("unhashable")])]
    cases["convergence, unhashable parent"] = Case(
        lambda: conv(g9.edges, unhashable), TypeError, (g9.edges, unhashable))

    g10 = Graph()
    odd_edges = [*g10.edges, FlowEdge(g10.names[1], g10.names[2], EqualityRaises())]
    cases["convergence, comparison raises"] = Case(
        lambda: conv(odd_edges, g10.branches), ArithmeticError, (odd_edges, g10.branches))

    g11 = Graph()
    no_attr = [*g11.edges, object()]
    cases["convergence, edge without edge_type"] = Case(
        lambda: conv(no_attr, g11.branches), AttributeError, (no_attr, g11.branches))

    g12 = Graph(60)
    fall(g12.nodes, g12.edges, g12.ordered, g12.terminators)
    g12.ordered.append(None)
    g12.ordered.append(g12.names[5])
    cases["reachability, success"] = Case(
        lambda: unreach(g12.nodes, g12.edges, g12.ordered, g12.entry_points), None,
        (g12.nodes, g12.edges, g12.ordered, g12.entry_points))

    g13 = Graph()
    g13.edges.append(FlowEdge(g13.names[1], g13.names[2], FlowEdgeType.PERFORM_THRU,
                              range_members=None))
    cases["reachability, range_members None"] = Case(
        lambda: unreach(g13.nodes, g13.edges, g13.ordered, g13.entry_points), TypeError,
        (g13.nodes, g13.edges, g13.ordered, g13.entry_points))

    g14 = Graph()
    raising_members = RaisingIterable([g14.names[2], g14.names[3]])
    g14.edges.append(FlowEdge(g14.names[1], g14.names[2], FlowEdgeType.PERFORM_THRU,
                              range_members=raising_members))
    cases["reachability, raising range iterator"] = Case(
        lambda: unreach(g14.nodes, g14.edges, g14.ordered, g14.entry_points), ValueError,
        (g14.nodes, g14.edges, g14.ordered, g14.entry_points))

    g15 = Graph()
    shifting = ShiftingSource(g15.names[1], fresh("NOT-A-NODE"), g15.names[2])
    g15.edges.append(shifting)
    cases["reachability, KeyError from a changing source"] = Case(
        lambda: unreach(g15.nodes, g15.edges, g15.ordered, g15.entry_points), KeyError,
        (g15.nodes, g15.edges, g15.ordered, g15.entry_points))

    g16 = Graph()
    g16.ordered[7] = 7.5
    cases["reachability, float name"] = Case(
        lambda: unreach(g16.nodes, g16.edges, g16.ordered, g16.entry_points), TypeError,
        (g16.nodes, g16.edges, g16.ordered, g16.entry_points))

    g17 = Graph()
    raising_nodes = RaisingContains(g17.nodes)
    cases["reachability, nodes `in` raises"] = Case(
        lambda: unreach(raising_nodes, g17.edges, g17.ordered, g17.entry_points), LookupError,
        (raising_nodes, g17.edges, g17.ordered, g17.entry_points))

    g18 = Graph()
    broken_order = RaisingIterable(g18.ordered)
    cases["reachability, raising ordered_procedures"] = Case(
        lambda: unreach(g18.nodes, g18.edges, broken_order, g18.entry_points), ValueError,
        (g18.nodes, g18.edges, g18.ordered, g18.entry_points))

    g19 = Graph()
    cases["reachability, entry points not iterable"] = Case(
        lambda: unreach(g19.nodes, g19.edges, g19.ordered, 17), TypeError,
        (g19.nodes, g19.edges, g19.ordered))

    # More names queued at once than one block of the pass's queue holds:
    # every one of them is released, whether the search ends or fails with
    # names still queued (an unhashable entry point fails the first step).
    g20 = Graph(200)
    wide_range = [FlowEdge(g20.names[0], fresh("ELSEWHERE"), FlowEdgeType.PERFORM_THRU,
                           range_members=g20.names[1:])]
    cases["reachability, wide fan-out"] = Case(
        lambda: unreach(g20.nodes, wide_range, g20.ordered, g20.entry_points), None,
        (g20.nodes, wide_range, g20.ordered, g20.entry_points))

    g21 = Graph(200)
    queued = [[fresh("unhashable")], *g21.names[:150]]
    cases["reachability, search fails with names queued"] = Case(
        lambda: unreach(g21.nodes, g21.edges, g21.ordered, queued), TypeError,
        (g21.nodes, g21.edges, g21.ordered, queued))

    # Binding errors: nothing of the pass runs, nothing is retained.
    b = Graph()
    args4 = (b.nodes, b.edges, b.ordered, b.terminators)
    kw_unexpected = {"node": b.nodes}
    subclass_keyword = Keyword(fresh("edges"))
    failing_keyword = Keyword(fresh("edgez"))
    failing_keyword.fail = True
    binding = {
        "too few": lambda: fall(*args4[:3]),
        "too many": lambda: fall(*args4, b.nodes),
        "too many with keyword": lambda: fall(*args4, b.nodes, nodes=b.nodes),
        "first unbound": lambda: fall(b.nodes, edges=b.edges, terminating_paragraphs=b.terminators),
        "none given": lambda: conv(branch_nodes=b.branches),
        "multiple values": lambda: conv(b.edges, edges=b.edges),
        "unexpected keyword": lambda: unreach(*args4, **kw_unexpected),
        "generic call, unexpected keyword": lambda: unreach(*args4[:3], entry_points=b.entry_points,
                                                            **kw_unexpected),
        "str subclass keyword, multiple values": lambda: conv(b.edges, **{subclass_keyword: b.edges}),
        "keyword equality raises": lambda: conv(b.edges, **{failing_keyword: b.edges}),
    }
    for label, call in binding.items():
        raises = RuntimeError if label == "keyword equality raises" else TypeError
        cases[f"binding, {label}"] = Case(
            call, raises, (b.nodes, b.edges, b.ordered, b.terminators, b.branches),
            extra_watch=[subclass_keyword, failing_keyword])

    # Names missing from the module's namespace: NameError at each use.
    n1 = Graph()
    cases["NameError FlowEdge"] = Case(
        lambda: fall(n1.nodes, n1.edges, n1.ordered, n1.terminators), NameError,
        (n1.nodes, n1.edges, n1.ordered, n1.terminators), n1.trim_edges)
    n2 = Graph()
    fall(n2.nodes, n2.edges, n2.ordered, n2.terminators)
    cases["NameError FlowEdgeType"] = Case(
        lambda: conv(n2.edges, n2.branches), NameError, (n2.edges, n2.branches))
    n3 = Graph()
    cases["NameError INTERNAL_EDGE_TYPES"] = Case(
        lambda: unreach(n3.nodes, n3.edges, n3.ordered, n3.entry_points), NameError,
        (n3.nodes, n3.edges, n3.ordered, n3.entry_points))
    n4 = Graph()
    cases["NameError deque"] = Case(
        lambda: unreach(n4.nodes, n4.edges, n4.ordered, n4.entry_points), NameError,
        (n4.nodes, n4.edges, n4.ordered, n4.entry_points))
    return cases


class _LyingLength:
    """Claims two more items than it holds: the last subscription fails."""

    def __init__(self, items: list[str]) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items) + 2

    def __getitem__(self, index: int) -> str:
        return self.items[index]


MISSING_NAME = {
    "NameError FlowEdge": "FlowEdge",
    "NameError FlowEdgeType": "FlowEdgeType",
    "NameError INTERNAL_EDGE_TYPES": "INTERNAL_EDGE_TYPES",
    "NameError deque": "deque",
}

CASE_IDS = [
    "fall-through, success",
    "fall-through, node without location",
    "fall-through, bytes name",
    "fall-through, str subclass name",
    "fall-through, index out of range",
    "fall-through, terminators not a container",
    "convergence, success",
    "convergence, raising edge iterator",
    "convergence, read-only branch",
    "convergence, unhashable parent",
    "convergence, comparison raises",
    "convergence, edge without edge_type",
    "reachability, success",
    "reachability, range_members None",
    "reachability, raising range iterator",
    "reachability, KeyError from a changing source",
    "reachability, float name",
    "reachability, nodes `in` raises",
    "reachability, raising ordered_procedures",
    "reachability, entry points not iterable",
    "reachability, wide fan-out",
    "reachability, search fails with names queued",
    "binding, too few",
    "binding, too many",
    "binding, too many with keyword",
    "binding, first unbound",
    "binding, none given",
    "binding, multiple values",
    "binding, unexpected keyword",
    "binding, generic call, unexpected keyword",
    "binding, str subclass keyword, multiple values",
    "binding, keyword equality raises",
    *MISSING_NAME,
]


@pytest.mark.parametrize("label", CASE_IDS)
def test_repeated_calls_leave_counts_and_memory_flat(graph, monkeypatch, label):
    case = case_table(graph, monkeypatch)[label]
    if label in MISSING_NAME:
        monkeypatch.delattr(graph, MISSING_NAME[label])
    watched = watch(*case.roots) + case.extra_watch + [vars(graph), graph.find_unreachable_nodes]
    probe = MemoryProbe()
    try:
        run_calls(case, WARM_UP)
        before = refcounts(watched)
        total_before = total_refcount()
        memory_before = probe.read()

        run_calls(case, CALLS)

        memory_after = probe.read()
        total_after = total_refcount()
        after = refcounts(watched)
    finally:
        probe.close()

    assert describe_changes(watched, before, after) == []
    growth = memory_after - memory_before
    assert growth <= probe.slack, f"{growth} {probe.unit} more after {CALLS} calls"
    if total_before is not None:
        assert total_after - total_before <= TOTAL_REFCOUNT_SLACK


def test_the_memory_check_sees_a_leak():
    """The probe itself: a per-call leak of one small object is caught."""
    kept = []
    probe = MemoryProbe()
    try:
        before = probe.read()
        for i in range(CALLS):
            kept.append(fresh(f"leak{i}"))
        growth = probe.read() - before
    finally:
        probe.close()
    assert growth > probe.slack


# ---- the C heap of each thread ------------------------------------------

THREADS = 2000
THREAD_WARM_UP = 100
# In bytes per thread, over and above what as many threads that call
# nothing add. Every block malloc hands out takes at least 32 bytes of the
# heap (64-bit glibc), so a single block kept for each thread that ran a
# pass, however small, comes to twice the bound or more; what the thread
# library gives out for one thread's stack bounds, kept, comes to some 200.
# With every block freed the two kinds of thread measure within a byte a
# thread of each other, a few hundred bytes in all, whichever allocator the
# interpreter's own objects use.
THREAD_SLACK_BYTES = 16

THREAD_HEAP = """
import ctypes, json, sys, threading
import wendlestock.analysis.program_flow.graph as graph

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
if not hasattr(libc, "mallinfo2"):
    print(json.dumps({"counted": False}))
    sys.exit()
libc.mallinfo2.restype = Mallinfo2
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]

def in_use():
    # Bytes handed out, summed over every thread's arena.
    return libc.mallinfo2().uordblks

# A preloaded allocator (a sanitizer's) answers malloc in glibc's place,
# and the figures stay still whatever it hands out.
before = in_use()
block = libc.malloc(1 << 16)
counted = in_use() - before >= 1 << 16
libc.free(block)

errors = []
threading.excepthook = lambda args: errors.append(repr(args.exc_value))

def plain():
    pass

def one_pass():
    if graph.find_unreachable_nodes({"A": None}, [], ["A"], ["A"]) != []:
        raise AssertionError("the pass found A unreachable")

def run(target, count):
    for _ in range(count):
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()

run(plain, WARM_UP)
run(one_pass, WARM_UP)
start = in_use()
run(plain, THREADS)
middle = in_use()
run(one_pass, THREADS)
end = in_use()
print(json.dumps({"counted": counted, "plain": middle - start, "passes": end - middle,
                  "errors": errors}))
"""


def test_threads_that_run_a_pass_give_back_the_c_heap_they_took():
    if sys.platform != "linux" or platform.libc_ver()[0] != "glibc":
        pytest.skip("reads glibc's malloc statistics")
    code = f"WARM_UP = {THREAD_WARM_UP}\nTHREADS = {THREADS}\n{THREAD_HEAP}"
    heap = json.loads(run_python(code).stdout)
    if not heap["counted"]:
        pytest.skip("no mallinfo2(), or it does not count this process's allocations")
    assert heap["errors"] == []
    growth = heap["passes"] - heap["plain"]
    assert growth <= THREAD_SLACK_BYTES * THREADS, (
        f"{growth} bytes more after {THREADS} threads that ran a pass than after as many that did not")


def test_unreachable_result_is_owned_by_the_caller(graph):
    g = Graph(30)
    graph.build_fall_through_edges(g.nodes, g.edges, g.ordered, g.terminators)
    extra = fresh("ORPHAN")
    g.ordered += [extra, extra, None]
    watched = watch(g.nodes, g.edges, g.ordered, g.entry_points)
    before = refcounts(watched)
    extra_before = sys.getrefcount(extra)

    result = graph.find_unreachable_nodes(g.nodes, g.edges, g.ordered, g.entry_points)

    # One reference for `result`, one for getrefcount's argument.
    assert sys.getrefcount(result) == 2
    assert type(result) is list
    assert result.count(extra) == 2
    # The very name objects of ordered_procedures, one reference per entry.
    assert all(any(r is o for o in g.ordered) for r in result)
    assert sys.getrefcount(extra) == extra_before + 2
    del result
    assert sys.getrefcount(extra) == extra_before
    assert describe_changes(watched, before, refcounts(watched)) == []


def test_new_edges_and_their_fields_are_owned_by_the_list(graph):
    g = Graph()
    current, target = g.names[0], g.names[1]
    location = g.nodes[current].location
    counts = [sys.getrefcount(x) for x in (current, target, location)]

    graph.build_fall_through_edges(g.nodes, g.edges, g.ordered, g.terminators)
    # Held by the caller's list alone, as the edges the caller built are.
    counted = [sys.getrefcount(edge) for edge in g.edges]
    assert counted == [counted[0]] * len(g.edges)
    new = g.edges[g.base_edges:]
    assert len(new) == len(g.names) - 2
    first = new[0]
    assert (first.source, first.target, first.location) == (current, target, location)
    del first, new
    g.trim_edges()
    assert [sys.getrefcount(x) for x in (current, target, location)] == counts


def test_convergence_values_are_the_targets_themselves(graph):
    g = Graph()
    graph.build_fall_through_edges(g.nodes, g.edges, g.ordered, g.terminators)
    target = g.names[2]
    before = sys.getrefcount(target)
    graph.compute_convergence_nodes(g.edges, g.branches)
    assert g.branches[0].convergence_node is target
    assert sys.getrefcount(target) == before + 1
    g.branches[0].convergence_node = None
    assert sys.getrefcount(target) == before



class _CountingOrder(list):
    """ordered_procedures that notes, at each read, the reference counts of
    the pass's arguments (set in `watched`)."""

    def __init__(self, items, seen):
        super().__init__(items)
        self.seen = seen
        self.watched = ()

    def note(self):
        self.seen.append([sys.getrefcount(arg) for arg in self.watched])

    def __getitem__(self, index):
        self.note()
        return list.__getitem__(self, index)

    def __iter__(self):
        self.note()
        return list.__iter__(self)


@pytest.mark.parametrize("pass_name", ["build_fall_through_edges", "find_unreachable_nodes"])
def test_arguments_have_the_references_of_a_python_functions_parameters(graph, pass_name):
    # Caller code run mid-pass sees each argument held as a Python
    # function holds its parameters: its frame takes them over from the
    # caller's stack, so no reference of the callee's own is added.
    import reference

    def counts_seen(module, form):
        seen = []
        nodes, edges, last = {}, [], set()
        order = _CountingOrder(["A", "B", "C"], seen)
        order.watched = (nodes, edges, last)
        fn = getattr(module, pass_name)
        for _ in range(3):  # once the call sites are warm too
            seen.clear()
            if form == "positional":
                fn(nodes, edges, order, last)
            elif pass_name == "build_fall_through_edges":
                fn(nodes, edges=edges, ordered_procedures=order, terminating_paragraphs=last)
            else:
                fn(nodes, edges=edges, ordered_procedures=order, entry_points=last)
        return seen

    for form in ("positional", "keywords"):
        native, python = counts_seen(graph, form), counts_seen(reference, form)
        assert native and native == python, form
