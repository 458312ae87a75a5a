"""Recursion through the passes ends in RecursionError, never a crash.

Every shape of recursion_shapes.py runs in a fresh process (each rebinds
model names or leaves the process with classes whose slots are the passes),
on a small C stack: in a thread with a 2 MiB stack, and in the main thread
of a process started with RLIMIT_STACK at 2 MiB (`ulimit -s 2048`), as
well as on the default stack. The module under test is whichever one the
environment selects (PYTHONPATH is passed on), so the same test covers the
shipped, generic and sanitizer builds.
"""

from __future__ import annotations

import json
import os
import platform
import resource
import subprocess
import sys
import threading
import types

import pytest

from conftest import TESTS, require_module
from recursion_shapes import PYTHON_FRAMES, SHAPES
from stand_ins import c_recursion_left

MESSAGE = "maximum recursion depth exceeded in a program-flow graph pass"
STACK = 2 << 20

CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import recursion_shapes
import wendlestock.analysis.program_flow.graph as graph
name, where, limit = sys.argv[2], sys.argv[3], int(sys.argv[4])
if limit:
    sys.setrecursionlimit(limit)
outcomes = []

def attempt():
    # Twice: the second run must get exactly as deep as the first, so the
    # refused levels were all left. Then an ordinary call still works.
    outcomes.append(recursion_shapes.run(name, graph))
    outcomes.append(recursion_shapes.run(name, graph))
    outcomes.append(graph.find_unreachable_nodes({"A": 1, "B": 2}, [], ["A", "B"], ["A"]))

if where == "thread":
    threading.stack_size(int(sys.argv[5]))
    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join()
else:
    attempt()
print(json.dumps(outcomes))
"""


def lower_stack_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard != resource.RLIM_INFINITY and hard < STACK:
        raise OSError(f"RLIMIT_STACK hard limit {hard} is below {STACK}")
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, hard))


WHERE = {
    "thread with a 2 MiB stack": (["thread", "0", str(STACK)], None),
    "main thread, ulimit -s 2048": (["main", "0"], lower_stack_limit),
    "main thread, default stack": (["main", "0"], None),
    "main thread, recursion limit 200": (["main", "200"], None),
}


def run_child(name: str, *args: str, preexec=None) -> list:
    """Runs one recursion shape in a fresh process; returns what it printed."""
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(TESTS), name, *args],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        preexec_fn=preexec,
        timeout=300,
    )
    assert proc.returncode == 0, f"the process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_shape(name: str, where: str) -> list:
    args, preexec = WHERE[where]
    return run_child(name, *args, preexec=preexec)


@pytest.mark.parametrize("where", list(WHERE))
@pytest.mark.parametrize("name", list(SHAPES))
def test_recursion_ends_in_recursion_error(name, where):
    first, second, after = run_shape(name, where)
    assert first["type"] == "RecursionError", first
    assert second == first
    assert after == ["B"]  # the module still works on that thread
    if name in PYTHON_FRAMES:
        # The interpreter's own limit may be the one that refuses.
        assert first["message"].startswith("maximum recursion depth exceeded")
        return
    assert first["message"] == MESSAGE
    # One entry per accepted level, and one for the call refused.
    if where == "main thread, recursion limit 200":
        assert first["depth"] == 201
    elif where == "main thread, default stack":
        assert first["depth"] == 1001
    else:
        # On a small stack the stack check may refuse first, in a build with
        # large frames; never before a sensible depth.
        assert 100 < first["depth"] <= 1001


def test_the_interpreter_s_c_recursion_budget_counts_the_passes_too():
    # With the recursion limit out of the way and a stack large enough, the
    # interpreter's own C recursion budget, which every level draws on, is
    # what ends the recursion; the message is the module's all the same.
    name = "fall-through: nodes.get is the pass (a method looked up by name)"
    first, second, after = run_child(name, "thread", "1000000", str(64 << 20))
    assert (first["type"], first["message"]) == ("RecursionError", MESSAGE)
    assert 5000 < first["depth"] < 20000
    assert second == first and after == ["B"]


@pytest.mark.parametrize("name", [n for n in SHAPES if n not in PYTHON_FRAMES])
def test_on_a_small_stack_the_stack_check_refuses_before_the_depth_does(name):
    # The recursion limit out of the way, a 2 MiB stack is what ends the
    # recursion, well before the interpreter's C recursion budget would.
    first, second, after = run_child(name, "thread", "1000000", str(STACK))
    assert (first["type"], first["message"]) == ("RecursionError", MESSAGE)
    # About a kilobyte a level in the release build, several in others.
    assert 100 < first["depth"] < 4000
    assert second == first and after == ["B"]


def test_a_thread_with_a_small_stack_still_runs_the_passes():
    # The reserve kept below the deepest call is at most a quarter of the
    # stack: on a 256 KiB stack a pass still runs, and a recursion through
    # it still gets some way before the stack check refuses.
    name = "fall-through: nodes.get is the pass (a method looked up by name)"
    first, second, after = run_child(name, "thread", "1000000", str(256 << 10))
    assert (first["type"], first["message"]) == ("RecursionError", MESSAGE)
    assert 10 < first["depth"] < 1000
    assert second == first and after == ["B"]


def test_the_c_recursion_budget_refusing_while_the_queue_consumes_the_entry_points():
    # deque(entry_points) consumes its argument inside the interpreter's
    # recursion check for the call; with the recursion limit out of the way,
    # that check is the one to refuse, with its own message, and the pass
    # must end there.
    name = "reachability: entry_points.__iter__ is the pass (consumed by deque())"
    first, second, after = run_child(name, "thread", "1000000", str(64 << 20))
    assert (first["type"], first["message"]) == (
        "RecursionError", "maximum recursion depth exceeded while calling a Python object")
    assert 1000 < first["depth"] < 20000
    assert second == first and after == ["B"]


# A recursion that runs out of the interpreter's C recursion budget, not of
# stack: each level is the fall-through pass asking a Python
# `terminating_paragraphs.__contains__`, which (after calling `other`, one of
# the passes or nothing) calls the pass again. A level takes a few units of
# the budget, so where the budget ends depends on the depth the first call
# starts at; the starts below run through all of them. At each place the
# recursion must end as the generic calls there would end it, with the
# message of the check that refused.
LADDER = r"""
import json, sys, threading, types
import wendlestock.analysis.program_flow.graph as graph
from wendlestock.analysis.program_flow.models import FlowEdgeType

SOURCE_FILE = "wendlestock/analysis/program_flow/graph"
other = sys.argv[1]
sys.setrecursionlimit(1_000_000)

def call_other():
    if other == "convergence":
        edge = types.SimpleNamespace(edge_type=FlowEdgeType.FALL_THROUGH, source="A", target="B")
        graph.compute_convergence_nodes([edge], [])
    elif other == "reachability":
        graph.find_unreachable_nodes({"A": None}, [], [], ["A"])

class Terminating:
    def __contains__(self, name):
        call_other()
        graph.build_fall_through_edges(NODES, [], ["A", "B"], self)
        return True

NODES = {"A": types.SimpleNamespace(location=None), "B": None}

def start(extra):
    # Each wrapping level starts the recursion a little deeper in C.
    if extra:
        return next(map(lambda _: start(extra - 1), [0]))
    return graph.build_fall_through_edges(NODES, [], ["A", "B"], Terminating())

endings = []

def main():
    for extra in range(9):
        try:
            start(extra)
        except RecursionError as e:
            tb, last = e.__traceback__, None
            while tb is not None:
                code = tb.tb_frame.f_code
                if code.co_filename == SOURCE_FILE:
                    last = [code.co_name.rsplit(".", 1)[-1], tb.tb_lineno]
                tb = tb.tb_next
            endings.append([str(e), last])
        else:
            endings.append("returned")
    # Every level was left: an ordinary call works.
    endings.append(graph.find_unreachable_nodes({"A": 1, "B": 2}, [], ["A", "B"], ["A"]))

threading.stack_size(256 << 20)
thread = threading.Thread(target=main)
thread.start()
thread.join()
print(json.dumps(endings))
"""

DEPTH = "maximum recursion depth exceeded"
LADDER_ENDINGS = {
    # The pass's own entry, the Python __contains__ and `nodes.get(current)`
    # (a dict method called through the generic protocol).
    "nothing": {(f"{DEPTH} in a program-flow graph pass", ("build_fall_through_edges", 14)),
                (DEPTH, ("build_fall_through_edges", 47)),
                (f"{DEPTH} while calling a Python object", ("build_fall_through_edges", 30))},
    # `edge.edge_type == FlowEdgeType.FALL_THROUGH`, two enum members.
    "convergence": {(f"{DEPTH} while calling a Python object", ("build_fall_through_edges", 47)),
                    (DEPTH, ("build_fall_through_edges", 47)),
                    (f"{DEPTH} in comparison", ("compute_convergence_nodes", 73))},
    # `deque(entry_points)`.
    "reachability": {(f"{DEPTH} in a program-flow graph pass", ("find_unreachable_nodes", 79)),
                     (DEPTH, ("build_fall_through_edges", 47)),
                     (f"{DEPTH} while calling a Python object", ("find_unreachable_nodes", 107))},
}


@pytest.mark.parametrize("other", LADDER_ENDINGS)
def test_budget_ends_at_each_check_of_a_level_as_the_generic_calls_do(other):
    proc = subprocess.run(
        [sys.executable, "-c", LADDER, other],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=300,
    )
    assert proc.returncode == 0, f"the process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    *endings, after = json.loads(proc.stdout.strip().splitlines()[-1])
    assert after == ["B"]
    assert "returned" not in endings, endings
    assert {(message, tuple(last)) for message, last in endings} == LADDER_ENDINGS[other]


@pytest.mark.parametrize("left", [0, 1])
def test_without_thread_specific_keys_every_call_is_a_memory_error(left):
    # The stack guard keeps its counts in two thread-specific keys, made at
    # the first call. With every key of the process already taken, or all
    # but one, each call fails with MemoryError before it does anything,
    # the later ones too.
    from conftest import run_python

    out = run_python(
        """
        import ctypes, json
        libc = ctypes.CDLL(None)
        key = ctypes.c_uint()
        taken = 0
        while libc.pthread_key_create(ctypes.byref(key), None) == 0:
            taken += 1
        if LEFT:
            libc.pthread_key_delete(key)
        from wendlestock.analysis.program_flow import graph
        seen = []
        for _ in range(2):
            try:
                graph.find_unreachable_nodes({"A": 1}, [], ["A"], ["A"])
            except BaseException as exc:
                tb, entries = exc.__traceback__, []
                while tb is not None:
                    if tb.tb_frame.f_code.co_filename == "wendlestock/analysis/program_flow/graph":
                        entries.append(tb.tb_lineno)
                    tb = tb.tb_next
                seen.append([type(exc).__name__, str(exc), exc.__context__ is None, entries])
            else:
                seen.append("returned")
        print(json.dumps({"taken": taken > 0, "seen": seen}))
        """.replace("LEFT", str(left))
    ).stdout
    # Refused at the call itself (its definition line), nothing chained.
    refused = ["MemoryError", "", True, [79]]
    assert json.loads(out) == {"taken": True, "seen": [refused, refused]}


# The pass called from C (a map's next, as a callback would be) with the
# interpreter's C recursion budget all but spent: a Python frame entered
# from C takes two units (a map's next) or three (an __eq__), so frames of
# the two kinds bring the budget down to any level. Where the first check
# inside the pass refuses, the module must end as its Python statement
# does: at the first method call on the pass's own containers
# (`adj[edge.source].append(...)`, `fall_through.get(...)`), which makes
# the recursion check of any call, before the entry points are queued.
# INTERNAL_EDGE_TYPES is rebound to a set of str, whose hashing (unlike an
# enum member's __hash__) runs no Python code and so makes no check first.
AT_THE_LIMIT = r"""
import json, linecache, sys, threading, types
sys.path.insert(0, sys.argv[1])
import _testinternalcapi
import reference
import wendlestock.analysis.program_flow.graph as graph

remaining = _testinternalcapi.get_c_recursion_remaining
sys.setrecursionlimit(1_000_000)
NS = types.SimpleNamespace
internal = frozenset({"go"})
vars(graph)["INTERNAL_EDGE_TYPES"] = reference.INTERNAL_EDGE_TYPES = internal
SCENARIOS = {
    "reachability: a target appended": lambda: (
        "find_unreachable_nodes", {"A": 1, "B": 2}, [NS(edge_type="go", source="A", target="B", range_members=[])],
        ["A", "B"], ["A"]),
    "reachability: a range member appended": lambda: (
        "find_unreachable_nodes", {"A": 1, "B": 2}, [NS(edge_type="go", source="A", target="Z", range_members=["B"])],
        ["A", "B"], ["A"]),
    "convergence: a branch looked up": lambda: (
        "compute_convergence_nodes", [], [NS(parent_proc="A", convergence_node="old")]),
}


class Eq:
    def __init__(self, then):
        self.then = then

    def __eq__(self, other):
        return self.then()


def at_remaining(target, call):
    left = remaining() - target
    if left == 0:
        return call()
    if left % 2:
        return Eq(lambda: at_remaining(target, call)) == 0
    return next(map(lambda _: at_remaining(target, call), [0]))


def ending(impl, target):
    name, *args = SCENARIOS[sys.argv[2]]()
    function = getattr(impl, name)
    try:
        at_remaining(target, lambda: next(map(function, *([a] for a in args))))
    except RecursionError as e:
        tb, line = e.__traceback__, None
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == "wendlestock/analysis/program_flow/graph":
                line = tb.tb_lineno
            elif code.co_filename == reference.__file__:
                text = linecache.getline(code.co_filename, tb.tb_lineno)
                line = int(text.rsplit("# line", 1)[1])
            tb = tb.tb_next
        return [str(e), line]
    return "returned"


endings = {}

def main():
    for impl in (graph, reference):
        endings[impl.__name__] = [ending(impl, target) for target in range(-3, 3)]
    # Every level was left: an ordinary call works.
    endings["after"] = graph.find_unreachable_nodes({"A": 1, "B": 2}, [], ["A", "B"], ["A"])

threading.stack_size(256 << 20)
thread = threading.Thread(target=main)
thread.start()
thread.join()
print(json.dumps(endings))
"""


@pytest.mark.parametrize("scenario, line", [("reachability: a target appended", 101),
                                            ("reachability: a range member appended", 104),
                                            ("convergence: a branch looked up", 76)])
def test_at_the_c_recursion_limit_the_first_call_on_the_pass_s_own_containers_refuses(scenario, line):
    require_module("_testinternalcapi", "needs CPython's _testinternalcapi (get_c_recursion_remaining)")
    proc = subprocess.run([sys.executable, "-c", AT_THE_LIMIT, str(TESTS), scenario], capture_output=True,
                          text=True, env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, f"the process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    endings = json.loads(proc.stdout.strip().splitlines()[-1])
    native, ours = endings["wendlestock.analysis.program_flow.graph"], endings["reference"]
    assert native == ours
    # Refused before the pass, refused at its first check, or returned.
    in_the_pass = {tuple(e) if isinstance(e, list) else e for e in native if e == "returned" or e[1] is not None}
    assert in_the_pass == {(f"{DEPTH} while calling a Python object", line), "returned"}
    assert endings["after"] == ["B"]


def test_the_reserve_below_the_deepest_call_is_256_kib():
    # The same recursion on a 1 MiB and a 4 MiB stack: with 256 KiB kept in
    # reserve on both (a quarter of the smaller), the larger gets
    # (4 MiB - 256 KiB) / (1 MiB - 256 KiB) = 5 times as deep, whatever a
    # level costs in this build; a reserve growing with the stack, or
    # another size, gives another ratio.
    name = "fall-through: nodes.get is the pass (a method looked up by name)"
    depths = {}
    for size in (1 << 20, 4 << 20):
        first, _, _ = run_child(name, "thread", "1000000", str(size))
        assert (first["type"], first["message"]) == ("RecursionError", MESSAGE)
        depths[size] = first["depth"]
    assert 4.9 < depths[4 << 20] / depths[1 << 20] < 5.2, depths


def test_the_passes_leave_the_c_recursion_budget_as_they_found_it():
    # Every level a pass or one of its operations draws on the budget is
    # given back, whether the pass returns or raises: a thread that has
    # called them many times has the room it had before.
    from wendlestock.analysis.program_flow import graph
    from wendlestock.analysis.program_flow.models import BranchNode

    names = [f"P{i}" for i in range(12)]
    seen = {}

    def calls():
        for _ in range(20):
            nodes = {name: types.SimpleNamespace(location=name) for name in names}
            edges: list = []
            graph.build_fall_through_edges(nodes, edges, names, {"P5"})
            graph.compute_convergence_nodes(edges, [BranchNode(name) for name in names[:4]])
            graph.find_unreachable_nodes(nodes, edges, [*names, "LOST"], [names[0]])
            for bad in ([1], [None, 2]):  # each ends in a TypeError mid-pass
                with pytest.raises(TypeError):
                    graph.build_fall_through_edges(nodes, edges, names + bad, set())

    def main():
        seen["before"] = c_recursion_left()
        calls()
        seen["after"] = c_recursion_left()

    size = threading.stack_size(256 << 20)  # room for the deepest repr
    try:
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(size)
    assert 1000 < seen["before"] == seen["after"], seen


# Where exactly the stack check refuses, measured in threads with stacks of
# 512 KiB, 2 MiB and 4 MiB. The comparator of a libc qsort call made through
# ctypes reads the stack pointer (getcontext; x86-64 glibc keeps it in
# uc_mcontext.gregs[REG_RSP], 8 bytes each from byte 40) and then calls a
# pass. A structure passed by value as an extra argument, which qsort never
# reads, is copied onto the stack below the call, so that its size sets the
# depth the comparator runs at; a bisection on that size finds the deepest
# stack pointer accepted and the shallowest refused, 32 bytes apart at
# most. Between the measured stack pointer and the check lie the same
# frames on every thread, so the thresholds, less the stack base, differ by
# exactly as much as the reserves do.
RESERVE = r"""
import ctypes, json, sys, threading
import wendlestock.analysis.program_flow.graph as graph

libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_ulong
GREGS, REG_RSP = 40, 15
context = ctypes.create_string_buffer(4096)  # a ucontext_t is 968 bytes


def stack_bounds():
    attributes = ctypes.create_string_buffer(256)
    assert libc.pthread_getattr_np(ctypes.c_ulong(libc.pthread_self()), attributes) == 0
    base, size = ctypes.c_void_p(), ctypes.c_size_t()
    assert libc.pthread_attr_getstack(attributes, ctypes.byref(base), ctypes.byref(size)) == 0
    libc.pthread_attr_destroy(attributes)
    return base.value, size.value


seen = []

def compare(a, b):
    if not seen:  # qsort may compare more than once; the first is measured
        libc.getcontext(context)
        sp = ctypes.c_uint64.from_buffer(context, GREGS + 8 * REG_RSP).value
        try:
            graph.build_fall_through_edges({}, [], [], set())
        except RecursionError as e:
            seen.append([sp, str(e)])
        else:
            seen.append([sp, None])
    return 0


COMPARE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(compare)
items = (ctypes.c_int * 2)()
pads = {}

def probe(pad):
    if pad not in pads:
        words = ctypes.c_uint64 * (pad // 8)
        pads[pad] = type("Pad", (ctypes.Structure,), {"_fields_": [("words", words)]})
    seen.clear()
    libc.qsort(items, 2, ctypes.sizeof(ctypes.c_int), COMPARE, pads[pad]())
    return seen[0]


def measure(size):
    base, got = stack_bounds()
    assert got == size, (got, size)
    for _ in range(50):  # the calls in compare specialised before measuring
        probe(16)
    top, top_error = probe(16)
    step, step_error = probe(16 + 65536)
    assert top_error is None and step_error is None, (top_error, step_error)
    per_byte = (top - step) / 65536
    # Accepted at `low`; refused at `high`, which leaves 64 KiB of stack
    # for the refusal and no more.
    low, high = 16, 16 + int((top - base - 65536) / per_byte) // 8 * 8
    while high - low > 8:
        middle = (low + high) // 16 * 8
        if probe(middle)[1] is None:
            low = middle
        else:
            high = middle
    (accepted, accepted_error), (refused, refused_error) = probe(low), probe(high)
    return {"accepted": accepted - base, "accepted error": accepted_error,
            "refused": refused - base, "refused error": refused_error}


found = {}
for size in map(int, sys.argv[1:]):  # smallest first: glibc may reuse a larger stack
    threading.stack_size(size)
    thread = threading.Thread(target=lambda size=size: found.update({size: measure(size)}))
    thread.start()
    thread.join()
print(json.dumps(found))
"""


@pytest.mark.skipif(sys.platform != "linux" or platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc",
                    reason="reads the stack pointer from an x86-64 glibc ucontext_t")
def test_the_reserve_is_a_quarter_of_a_small_stack_and_256_kib_of_a_large_one():
    reserves = {512 << 10: 128 << 10, 2 << 20: 256 << 10, 4 << 20: 256 << 10}
    proc = subprocess.run([sys.executable, "-c", RESERVE, *map(str, reserves)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, f"the process ended with {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    found = {int(size): f for size, f in json.loads(proc.stdout.strip().splitlines()[-1]).items()}
    for f in found.values():
        assert (f["accepted error"], f["refused error"]) == (None, MESSAGE), found
        assert 0 < f["accepted"] - f["refused"] <= 32, found
    # The threshold lies in (refused, accepted] on each thread; the same
    # unknown distance to the check is in all of them.
    small = found[512 << 10]
    for size in (2 << 20, 4 << 20):
        apart = reserves[size] - reserves[512 << 10]
        assert found[size]["refused"] - small["accepted"] < apart < found[size]["accepted"] - small["refused"], found
