"""Allocation failure during module execution and during each pass, and the
recursion checks of the work queue at the interpreter's C recursion limit.

The failing allocator is CPython's test hook (_testcapi.set_nomemory),
which affects the whole process, so every sweep runs in a child
interpreter. The import sweep forks a fresh process for each allocation it
makes fail: module execution keeps what it made once for the process (the
interned names, the function type), so a failure in one attempt would
change the allocations of the next, and only a process that never executed
the module before gives every allocation of a first execution its turn.
"""

from __future__ import annotations

import importlib.util
import json
import os

import pytest
from conftest import TESTS, run_python

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi (set_nomemory)"
)

# A counting build of the generic module (the mutation driver's) takes no
# shortcut: there the inline-values family is off whatever happens.
GENERIC = os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") == "1"

# ---- module execution --------------------------------------------------------

IMPORT_SWEEP = r"""
import _imp, ctypes, gc, importlib, importlib.util, json, os, sys, types, weakref
import _testcapi
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode, SourceLocation
import wendlestock.analysis.program_flow.edges

MODULE = "wendlestock.analysis.program_flow.graph"
HOST_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}
FUNCTIONS = {"build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes"}
taken = []
spec = importlib.util.find_spec(MODULE)
try:
    lib = ctypes.CDLL(spec.origin)
    hits, reset = lib.graph_shortcut_hits, lib.graph_shortcut_hits_reset
    hits.restype, hits.argtypes = ctypes.c_ulonglong, [ctypes.c_char_p]
except AttributeError:
    hits = None


def worked_example(graph):
    order = ["MAIN", "A", "B", "C", "D", "E"]
    nodes = {n: FlowNode(n, SourceLocation(line=10 + 5 * i)) for i, n in enumerate(order)}
    edges = [FlowEdge("MAIN", "A", FlowEdgeType.PERFORM_THRU, SourceLocation(11), range_members=["A", "B", "C"]),
             FlowEdge("B", "D", FlowEdgeType.GO_TO, SourceLocation(21))]
    branches = [BranchNode("A", kind="IF", location=SourceLocation(16))]
    graph.build_fall_through_edges(nodes, edges, order, {"MAIN", "B", "D"})
    graph.compute_convergence_nodes(edges, branches)
    unreachable = graph.find_unreachable_nodes(nodes, edges, order, ["MAIN"])
    return [[[e.source, e.target, e.edge_type.name, e.location and e.location.line] for e in edges],
            [b.convergence_node for b in branches], unreachable]


def inline_values_on(graph):
    # The family serves plain dataclass instances where it is on.
    if hits is None:
        return None
    reset()
    graph.compute_convergence_nodes([], [BranchNode("A"), BranchNode("B")])
    return hits(b"inline_values") > 0


def complete(graph):
    return {
        "names": [k for k in vars(graph) if k not in HOST_NAMES],
        "registered": sys.modules.get(MODULE) is graph,
        "test": graph.__test__,
        "worked example": worked_example(graph),
        "inline values": inline_values_on(graph),
    }


def drain_free_lists():
    # Objects held so that the free lists of dicts (and their keys), lists
    # and small tuples are empty: their next objects are allocated, and
    # those allocations can be made to fail too.
    return ([{"key": None} for _ in range(100)], [[None] for _ in range(100)],
            [tuple(range(n)) for n in range(1, 6) for _ in range(2000)])


def stage():
    # How far the failed execution got (the collector is off, so the probe
    # classes of the inline-values self-check, kept in cycles, are still
    # there once it has made one; the module registers itself first thing
    # when it fills its namespace).
    if MODULE in sys.modules:
        return "namespace"
    if any(c.__name__ == "InlineValuesProbe" for c in object.__subclasses__()):
        return "self-check"
    return "early"


class Released:
    # Held in the namespace under a name the execution binds: the binding
    # releases it, and its finalizer takes every dict of the free list
    # there, so the next dicts the execution makes are allocated (the
    # dicts it frees, each signature's keyword arguments, would otherwise
    # come back just before them).
    def __del__(self):
        try:
            taken.append([{} for _ in range(100)])
        except MemoryError:
            pass  # the allocation that fails is one of these


def created():
    module = _imp.create_dynamic(spec)
    module.__spec__ = spec
    if phase == "drained":
        # The names the execution binds, in its order: each function
        # replaces a Released, the others a None.
        for name in OWN_BINDINGS:
            setattr(module, name, Released() if name in FUNCTIONS else None)
    return module


def attempt(k):
    # Creation and execution as the loader makes them, with allocation k
    # (counted from 1) failing; in the drained phase, the execution only
    # (the warm phase sweeps the creation).
    module = created() if phase == "drained" else None
    if k is None:
        module = module or created()
        _imp.exec_dynamic(module)
        return "undisturbed", module
    _testcapi.set_nomemory(k - 1, k)
    try:
        module = module or created()
        _imp.exec_dynamic(module)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc, module and weakref.ref(module)
    # Still failing allocation k: when an allocation of this probe fails,
    # the execution ended before reaching it.
    try:
        for _ in range(k + 10):
            bytearray(64)
        consumed = True
    except MemoryError:
        consumed = False
    _testcapi.remove_mem_hooks()
    return ("absorbed" if consumed else "beyond"), module


def describe(exc):
    if type(exc) is MemoryError and exc.__context__ is None and exc.__cause__ is None:
        return "MemoryError"
    return f"{type(exc).__name__}: {exc} (context {exc.__context__!r}, cause {exc.__cause__!r})"


# CPython 3.13.0's own failures inside PyType_FromSpec, past its first
# allocations: when growing the new type's dict fails, PyDict_SetDefaultRef
# reports success without storing the member, and the type's creation then
# fails on the missing __weaklistoffset__; a failed descriptor leaves a
# half-made type whose release corrupts the heap (a crash, sooner or later).
# The sweep of a first execution goes on past them, to the end of the
# function type's creation (where CPython fails without an exception when
# it cannot copy the type's name) and into the next step.
CPYTHON_DEFECT = "KeyError: '__weaklistoffset__' (context None, cause None)"


def child(k):
    gc.disable()
    held = drain_free_lists()
    outcome, module = attempt(k)
    del held
    taken.clear()
    report = {"k": k, "stage": stage(),
              "self-check ran": any(c.__name__ == "InlineValuesProbe" for c in object.__subclasses__())}
    if isinstance(outcome, BaseException):
        report["outcome"] = describe(outcome)
        del outcome
        if report["outcome"] == CPYTHON_DEFECT:
            return report
        # What the loader does after a failed execution; then nothing of
        # the failed module may be left, and an import must succeed.
        sys.modules.pop(MODULE, None)
        gc.enable()
        gc.collect()
        report["left behind"] = module is not None and module() is not None
        report["then"] = complete(importlib.import_module(MODULE))
    else:
        report["outcome"] = outcome
        report["then"] = complete(module)
    return report


def in_fork(k):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            data = json.dumps(child(k))
        except BaseException as exc:
            data = json.dumps({"k": k, "outcome": f"the child failed: {exc!r}"})
        os.write(write_end, data.encode())
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return {"k": k, "outcome": "crashed", "signal": os.WTERMSIG(status)}
    if not chunks or status != 0:
        return {"k": k, "outcome": f"the child ended with status {status}"}
    return json.loads(b"".join(chunks))


def sweep(limit=5000):
    reports = []
    for k in range(1, limit):
        report = in_fork(k)
        reports.append(report)
        if report["outcome"] == "beyond" or report["outcome"].startswith("the child"):
            break
        if phase == "first":
            if report.get("stage") not in (None, "early"):
                break  # past the function type: the warm phase sweeps on from here
        elif report["outcome"] in (CPYTHON_DEFECT, "crashed"):
            break
    return reports


phase = sys.argv[1]
if phase in ("warm", "drained"):
    # One execution that gets past the interned names, the function type
    # and the self-check, and fails at `from collections import deque`:
    # the forks then sweep everything a later execution allocates.
    real = sys.modules["collections"]
    sys.modules["collections"] = types.ModuleType("collections")
    try:
        importlib.import_module(MODULE)
    except ImportError as exc:
        assert str(exc) == "cannot import name deque", exc
    else:
        raise AssertionError("the warm-up execution succeeded")
    finally:
        sys.modules["collections"] = real
    assert MODULE not in sys.modules
    gc.collect()  # the probe classes of its self-check
undisturbed = in_fork(None)
print(json.dumps({"undisturbed": undisturbed, "sweep": sweep()}))
"""

WORKED_EXAMPLE = [
    [["MAIN", "A", "PERFORM_THRU", 11], ["B", "D", "GO_TO", 21], ["A", "B", "FALL_THROUGH", 15],
     ["C", "D", "FALL_THROUGH", 25]],
    ["B"],
    ["E"],
]
OWN_BINDINGS = ["__builtins__", "deque", "INTERNAL_EDGE_TYPES", "BranchNode", "FlowEdge", "FlowEdgeType",
                "FlowNode", "build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes",
                "__test__"]


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.fixture(scope="module")
def import_sweep():
    def run(phase):
        code = IMPORT_SWEEP.replace("sys.argv[1]", repr(phase)).replace("OWN_BINDINGS", repr(OWN_BINDINGS))
        return json.loads(run_python(code).stdout)
    return run


def check_complete(seen, family_expected):
    assert seen["names"] == OWN_BINDINGS
    assert seen["registered"] and seen["test"] == {}
    assert seen["worked example"] == WORKED_EXAMPLE
    if seen["inline values"] is not None:
        assert seen["inline values"] is family_expected


@pytest.mark.parametrize("phase", ["first", "warm", "drained"])
def test_every_failing_allocation_of_module_execution_is_a_memory_error(import_sweep, phase):
    # "first": a process that never executed the module, up to CPython's
    # own defect inside PyType_FromSpec (the interned names, the first
    # allocations of the function type); "warm": after one execution that
    # failed late, everything a later execution allocates (creation, the
    # self-check, the functions, the namespace); "drained": that execution
    # again over a namespace whose old values, released as the functions
    # are bound, empty the free list of dicts, so that the dicts made after
    # each binding (the next function's annotations, `__test__`) are
    # allocated and fail too.
    if phase == "first" and under_address_sanitizer():
        pytest.skip("CPython's defect corrupts the heap, which AddressSanitizer reports")
    seen = import_sweep(phase)
    undisturbed, reports = seen["undisturbed"], seen["sweep"]
    assert undisturbed["outcome"] == "undisturbed"
    check_complete(undisturbed["then"], not GENERIC)
    *failing, last = reports
    if phase == "first":
        # Through the interned names and the function type's creation, into
        # the next step.
        assert last["outcome"] == "MemoryError" and last["stage"] != "early", last
        assert sum(r["outcome"] == "MemoryError" for r in failing) > 27
        # CPython's own defect: two of its allocations in PyType_FromSpec,
        # failed, crash it (each in its own fork); nothing else does.
        defects = [r for r in failing
                   if r["outcome"] in ("crashed", "KeyError: '__weaklistoffset__' (context None, cause None)")]
        assert len(defects) <= 2, defects
        failing = [r for r in failing if r not in defects]
    else:
        assert last["outcome"] == "beyond", last
        # Every step of the execution had its failures.
        steps = {r["stage"] for r in failing if r["outcome"] == "MemoryError"}
        assert steps == {"early", "namespace"} | ({"self-check"} if undisturbed["self-check ran"] else set())
    wrong = [r for r in failing if r["outcome"] not in ("MemoryError", "absorbed")]
    assert wrong == []
    assert [r["k"] for r in failing if r.get("left behind")] == []
    # After each failure an import succeeds; an execution that succeeded
    # although an allocation failed (CPython made do without it) is
    # complete too, with the inline-values family as its self-check left it.
    for report in failing:
        check_complete(report["then"], not GENERIC)


# ---- the passes ----------------------------------------------------------------

PASS_SWEEP = r"""
import ctypes, gc, json, sys, types, weakref
sys.path.insert(0, TESTS)
import reference
import _testcapi
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode, SourceLocation

FT, GO, THRU = FlowEdgeType.FALL_THROUGH, FlowEdgeType.GO_TO, FlowEdgeType.PERFORM_THRU
# Made at run time, so not interned and not immortal: a reference to a name
# leaked or stolen shows in its count.
ORDER = [f"P{i}" for i in range(10)]
P0, P1, P2, P3, P4, P5, P6, P7, P8, P9 = ORDER
try:
    lib = ctypes.CDLL(graph.__file__)
    hits, reset = lib.graph_shortcut_hits, lib.graph_shortcut_hits_reset
    hits.restype, hits.argtypes = ctypes.c_ulonglong, [ctypes.c_char_p]
except AttributeError:
    hits = None
FAMILIES = ("containers", "identity_eq", "instance_attribute", "class_attribute", "constructor", "module_name",
            "queue", "inline_values")


class SlotNode:
    __slots__ = ("name", "location", "__weakref__")

    def __init__(self, name, location):
        self.name, self.location = name, location


class SlotEdge:
    __slots__ = ("source", "target", "edge_type", "location", "range_members", "__weakref__")

    def __init__(self, source, target, edge_type, location=None, range_members=()):
        self.source, self.target, self.edge_type = source, target, edge_type
        self.location, self.range_members = location, list(range_members)


class SlotBranch:
    __slots__ = ("parent_proc", "convergence_node", "__weakref__")

    def __init__(self, parent_proc):
        self.parent_proc, self.convergence_node = parent_proc, None


def namespace_edge(source, target, edge_type, location=None, range_members=()):
    return types.SimpleNamespace(source=source, target=target, edge_type=edge_type, location=location,
                                 range_members=list(range_members))


KINDS = {
    "dataclasses": (lambda n, loc: FlowNode(n, loc), FlowEdge, BranchNode),
    "__slots__": (SlotNode, SlotEdge, SlotBranch),
    "SimpleNamespace": (lambda n, loc: types.SimpleNamespace(name=n, location=loc), namespace_edge,
                        lambda p: types.SimpleNamespace(parent_proc=p, convergence_node=None)),
}


def program(kind):
    node, edge, branch = KINDS[kind]
    nodes = {n: node(n, SourceLocation(line=i)) for i, n in enumerate(ORDER) if n is not P4}
    edges = [edge(P0, P1, THRU, SourceLocation(line=100), range_members=[P1, P2]),
             edge(P2, P5, GO)]
    return node, edge, branch, nodes, edges


def fall_through(kind):
    node, edge, branch, nodes, edges = program(kind)
    args = (nodes, edges, list(ORDER), {P2})

    def observe(result):
        return [result, [[e.source, e.target, e.edge_type.name, e.location is getattr(nodes.get(e.source), "location", 0)]
                         for e in edges]]
    return graph.build_fall_through_edges, args, observe, [*nodes.values(), *edges]


def convergence(kind):
    node, edge, branch, nodes, edges = program(kind)
    edges += [edge(a, b, FT) for a, b in zip(ORDER, ORDER[1:])]
    branches = [branch(n) for n in [P0, P2, P5, "X"]]
    args = (edges, branches)
    return graph.compute_convergence_nodes, args, lambda result: [result, [b.convergence_node for b in branches]], \
        [*edges, *branches]


def reachability(kind):
    node, edge, branch, nodes, edges = program(kind)
    # Eight nodes reached (the set of them grows while names are queued).
    edges += [edge(P3, P4, FT), edge(P1, P2, FT), edge(P5, P6, FT), edge(P6, P7, FT), edge(P7, P8, FT),
              edge(P8, P9, FT)]
    args = (nodes, edges, list(ORDER) + ["X"], [P0, P0, "X", P3, P9, P9])
    return graph.find_unreachable_nodes, args, lambda result: result, [*nodes.values(), *edges]


class EqualOnce(str):
    # Hashes as the name it spells and equals it at its first comparison
    # only: `node not in nodes` finds it, then `adj.get(node, [])` misses
    # and the pass makes the default list.
    __hash__ = str.__hash__

    def __init__(self, name):
        self.unasked = True

    def __eq__(self, other):
        return self.__dict__.pop("unasked", False)


def name_adj_lacks(kind):
    # Queued first, so no name of the same hash is reachable yet (the
    # first comparison is the one with P3 in nodes); once P3 is reached
    # as well, the two are told apart again.
    function, (nodes, edges, order, entry_points), observe, objects = reachability(kind)
    return function, (nodes, edges, order, [EqualOnce(P3), *entry_points]), observe, objects


def long_queue(kind):
    # Every range member queued on expanding P0: more names than one block
    # of the work queue holds.
    node, edge, branch, nodes, edges = program(kind)
    edges.append(edge(P0, P9, THRU, range_members=[P1, P2, P3, P5, P6, P7, P8, P9] * 9))
    args = (nodes, edges, list(ORDER), [P0])
    return graph.find_unreachable_nodes, args, lambda result: result, [*nodes.values(), *edges]


def deque_append_leaks():
    # CPython 3.13.0's deque.append keeps a reference to its item when it
    # cannot allocate a new block of the deque.
    from collections import deque
    item = "".join(["an", "item"])
    queue = deque([None] * 63)
    before = sys.getrefcount(item)
    _testcapi.set_nomemory(0, 1)
    try:
        queue.append(item)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    del queue
    leaked = sys.getrefcount(item) - before
    # Given back, so that the item is freed (LeakSanitizer would see it).
    for _ in range(leaked):
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(item))
    return leaked > 0


DEQUE_APPEND_LEAKS = deque_append_leaks()


PASSES = {"fall-through": fall_through, "convergence": convergence, "reachability": reachability,
          "reachability, a long queue": long_queue, "reachability, a name adj lacks": name_adj_lacks}


def counted(objects):
    # What a pass could leak or steal a reference to: every caller object,
    # with the items of its containers.
    seen, out = set(), []
    def add(o):
        if id(o) not in seen and o is not None:
            seen.add(id(o))
            out.append(o)
    for o in objects:
        add(o)
        if isinstance(o, (list, set, tuple)):
            for item in o:
                add(item)
        elif isinstance(o, dict):
            for item in o.values():
                add(item)
    return out


def reference_outcome(make, kind):
    function, args, observe, objects = make(kind)
    return json.dumps(observe(getattr(reference, function.__name__)(*args)))


def drain_free_lists():
    # Objects held so that the free lists of dicts (and their keys), lists
    # and small tuples are empty: their next objects are allocated, and
    # those allocations can be made to fail too.
    return ([{"key": None} for _ in range(100)], [[None] for _ in range(100)],
            [tuple(range(n)) for n in range(1, 6) for _ in range(2000)])


def one_call(make, kind, k):
    function, args, observe, objects = make(kind)
    original_edges = len(args[1]) if function is not graph.compute_convergence_nodes else len(args[0])
    edges = args[0] if function is graph.compute_convergence_nodes else args[1]
    watched = counted([*args, *objects, *(getattr(o, "location", None) for o in objects),
                       *(getattr(o, "range_members", None) for o in objects), FT, GO, THRU])
    before = [sys.getrefcount(o) for o in watched]
    held = drain_free_lists()
    if k is not None:
        _testcapi.set_nomemory(k - 1, k)
    try:
        result, error = function(*args), None
    except BaseException as exc:
        result, error = None, exc
        del exc
    reached, line = True, None
    if k is not None:
        # Still failing allocation k: when an allocation of this probe
        # fails, the call ended before reaching it.
        try:
            for _ in range(k + 10):
                bytearray(64)
        except MemoryError:
            reached = False
        _testcapi.remove_mem_hooks()
    if error is None:
        # As text: the names in the outcome would count as references.
        outcome = json.dumps(observe(result))
    elif type(error) is MemoryError and error.__context__ is None and error.__cause__ is None:
        outcome = "MemoryError"
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "wendlestock/analysis/program_flow/graph":
                line = tb.tb_lineno
            tb = tb.tb_next
        del tb
    else:
        outcome = f"{type(error).__name__}: {error} (context {error.__context__!r})"
    del result, error
    del held
    # The edges a fall-through pass appended, and the convergence nodes it
    # set, hold references of their own.
    del edges[original_edges:]
    [setattr(o, "convergence_node", None) for o in objects if hasattr(o, "convergence_node")]
    after = [sys.getrefcount(o) for o in watched]
    changed = [f"{type(o).__name__}: {b} -> {a}" for o, b, a in zip(watched, before, after) if a != b]
    refs = [weakref.ref(o) for o in watched if type(o).__weakrefoffset__ and not isinstance(o, type(FT))]
    del function, args, observe, objects, watched, edges
    gc.collect()
    alive = [repr(r()) for r in refs if r() is not None]
    return outcome, changed, alive, reached, line


gc.disable()
report = {}
for name, make in PASSES.items():
    for kind in KINDS:
        if hits is not None:
            reset()
        expected, changed, alive, _, _ = one_call(make, kind, None)
        case = {"expected": expected, "problems": [], "failures": 0, "lines": set(), "left to deque.append": 0,
                "as the reference": expected == reference_outcome(make, kind)}
        if hits is not None:
            case["hits"] = {f: hits(f.encode()) for f in FAMILIES}
        if changed or alive:
            case["problems"].append(["undisturbed", changed, alive])
        reached, k = True, 0
        # Until an allocation past the call's last one.
        while reached and k < 20000:
            k += 1
            outcome, changed, alive, reached, line = one_call(make, kind, k)
            if outcome == "MemoryError":
                case["failures"] += 1
                case["lines"].add(line)
            elif outcome != expected:
                case["problems"].append([k, outcome])
            # Where the pass queues a name in a real deque (the generic
            # build; a build that counts says which), the name that
            # deque.append could not store keeps the reference it leaked.
            if (DEQUE_APPEND_LEAKS and outcome == "MemoryError" and line == 116 and not alive
                    and (hits is None or not case["hits"]["queue"])
                    and len(changed) == 1 and changed[0].startswith("str: ")
                    and int(changed[0].split(" -> ")[1]) == int(changed[0].split()[1]) + 1):
                case["left to deque.append"] += 1
            elif changed or alive:
                case["problems"].append([k, changed, alive])
        case["allocations tried"] = k
        case["lines"] = sorted(case["lines"], key=lambda line: (line is None, line or 0))
        report[f"{name}, {kind}"] = case
print(json.dumps(report))
"""


# The families the fast paths of each kind of caller object belong to (in
# a counting build, the undisturbed call must have taken them, so that the
# sweep failed allocations on the fast paths and not only on the generic
# calls).
FAMILY_OF_KIND = {"dataclasses": "inline_values", "__slots__": "instance_attribute",
                  "SimpleNamespace": "instance_attribute"}


# The statements of each pass (by their line in the traceback entry) that
# allocate on every build, shortcuts or not: each must have been named by a
# MemoryError whose allocation failed there, not by a later statement that
# went on without what it needed.
LINES_THAT_ALLOCATE = {
    "fall-through": {50, 51},  # the FlowEdge, edges.append
    "convergence": {71, 74},  # fall_through = {}, its item
    # adj = {} and its lists, the tests of an edge (99), the appends to
    # the lists; reachable = set(), deque(entry_points), reachable.add,
    # result = [] and its appends
    "reachability": {97, 99, 101, 106, 107, 113, 118},
    "reachability, a long queue": {97, 99, 101, 104, 106, 107, 113, 116, 118},
    # and the default list of adj.get(node, [])
    "reachability, a name adj lacks": {97, 99, 101, 106, 107, 113, 114, 118},
}


@pytest.fixture(scope="module")
def pass_sweep():
    return json.loads(run_python(PASS_SWEEP.replace("TESTS", repr(str(TESTS)))).stdout)


@pytest.mark.parametrize("kind", list(FAMILY_OF_KIND))
@pytest.mark.parametrize("name", ["fall-through", "convergence", "reachability", "reachability, a long queue",
                                  "reachability, a name adj lacks"])
def test_every_failing_allocation_of_a_pass_gives_its_result_or_memory_error(pass_sweep, name, kind):
    # For each allocation of the call in turn, that one failing: the
    # caller's objects end with the reference counts they had (the edges a
    # pass appended removed), nothing of theirs is kept alive, and the
    # pass gives the undisturbed result (the reference's) or MemoryError.
    case = pass_sweep[f"{name}, {kind}"]
    assert case["as the reference"], case["expected"]
    assert case["problems"] == []
    assert case["failures"] > 0 and case["allocations tried"] < 20000, case
    assert LINES_THAT_ALLOCATE[name] <= set(case["lines"]), case["lines"]
    if "hits" in case:
        engaged = {family for family, count in case["hits"].items() if count}
        if GENERIC:
            assert engaged == set()
        else:
            assert {FAMILY_OF_KIND[kind], "containers"} <= engaged
            if name.startswith("reachability"):
                assert "queue" in engaged


# ---- the work queue's first block ------------------------------------------------

ENTRY_POINTS_NOT_RESUMED = r"""
import ctypes, json
import _testcapi
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowNode

lib = ctypes.CDLL(graph.__file__)
hits = lib.graph_shortcut_hits
hits.restype, hits.argtypes = ctypes.c_ulonglong, [ctypes.c_char_p]
log = []


def entry_points():
    log.append("first")
    # The next allocation fails: where the queue is the module's own, the
    # first block it takes to hold "P0".
    _testcapi.set_nomemory(0, 1)
    yield "P0"
    log.append("resumed")
    yield "P1"


nodes = {"P0": FlowNode("P0"), "P1": FlowNode("P1")}
lib.graph_shortcut_hits_reset()
try:
    graph.find_unreachable_nodes(nodes, [], ["P0", "P1"], entry_points())
    outcome = "returned"
except MemoryError as exc:
    outcome = f"MemoryError at line {exc.__traceback__.tb_next.tb_lineno}"
finally:
    _testcapi.remove_mem_hooks()
print(json.dumps({"outcome": outcome, "log": log, "own queue": hits(b"queue") > 0}))
"""


@pytest.mark.skipif(os.environ.get("GRAPH_EXPECT_HIT_COUNTS") != "1", reason="needs a counting build")
def test_entry_points_are_not_consumed_past_a_failed_store():
    # As deque(entry_points) stops at an item it cannot store: the caller's
    # iterator is not resumed once the queue has failed.
    seen = json.loads(run_python(ENTRY_POINTS_NOT_RESUMED).stdout)
    if not seen["own queue"]:
        pytest.skip("the queue is a deque in this build (its first block is made with it)")
    assert seen == {"outcome": "MemoryError at line 107", "log": ["first"], "own queue": True}
