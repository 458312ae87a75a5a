"""Allocation failure at every allocation of a call, one at a time.

For each case (the binding, and each pass on inputs that succeed and on
inputs that fail with the pass's own exception), the k-th allocation of
the process after the call begins is made to fail, for k = 1, 2, ... until
the calls have long stopped reaching the failure. Every outcome must be
the call's ordinary one (the same result and the same state of the
caller's objects, or the same exception), or a MemoryError, and the module
must never chain an exception: when its traceback entry cannot be added,
the caller gets the pass's exception as it was. _testcapi.set_nomemory
affects the whole process, so the cases run in a child process.
"""

from __future__ import annotations

import json

from conftest import require_module, run_python

CHILD = r"""
import gc, json, sys
import _testcapi
import wendlestock.analysis.program_flow.graph as graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode

SOURCE_FILE = "wendlestock/analysis/program_flow/graph"
FT, GO_TO, PERFORM = FlowEdgeType.FALL_THROUGH, FlowEdgeType.GO_TO, FlowEdgeType.PERFORM
NAMES = [f"P{i}" for i in range(8)]


def program():
    nodes = {name: FlowNode(name, location=("src", i)) for i, name in enumerate(NAMES) if name != "P5"}
    edges = [FlowEdge("P0", "P3", PERFORM, range_members=["P3", "P4"]), FlowEdge("P1", "P6", GO_TO)]
    return nodes, edges


def fall_through(bad=False):
    nodes, edges = program()
    ordered = NAMES + [7] if bad else NAMES
    return graph.build_fall_through_edges, (nodes, edges, ordered, {"P1"}), {}, edges


def convergence(bad=False):
    edges = [FlowEdge(a, b, FT) for a, b in zip(NAMES, NAMES[1:])]
    branches = [BranchNode(name) for name in NAMES[::2]] + ([object()] if bad else [])
    return graph.compute_convergence_nodes, (edges, branches), {}, branches


def reachability(bad=False, entries=NAMES[:1]):
    nodes, edges = program()
    edges += [FlowEdge(a, b, FT) for a, b in zip(NAMES[2:], NAMES[3:])]
    ordered = NAMES + [b"P9"] if bad else NAMES
    return graph.find_unreachable_nodes, (nodes, edges, ordered, list(entries)), {}, edges


CASES = {
    "binding by keyword": lambda: (graph.compute_convergence_nodes, (), {"branch_nodes": [], "edges": []}, None),
    "binding: too few arguments": lambda: (graph.compute_convergence_nodes, ([],), {}, None),
    "binding: unexpected keyword": lambda: (graph.compute_convergence_nodes, ([], []), {"extra": 1}, None),
    "fall-through": fall_through,
    "fall-through: a name of the wrong type": lambda: fall_through(bad=True),
    "convergence": convergence,
    "convergence: a branch without parent_proc": lambda: convergence(bad=True),
    "reachability": reachability,
    "reachability: a name of the wrong type": lambda: reachability(bad=True),
    "reachability: a long queue": lambda: reachability(entries=NAMES * 20),
}


def state(objects):
    if objects is None:
        return None
    return [sorted((k, repr(v)) for k, v in vars(o).items()) if hasattr(o, "__dict__") else repr(o) for o in objects]


def call(case, k=None):
    function, args, kwargs, observed = CASES[case]()
    # No automatic collection inside the window: a failure there would
    # test the collector's own error paths, not the call's.
    gc.collect()
    if k is not None:
        # Allocation k + 1 (counted from 1) fails, and only that one.
        _testcapi.set_nomemory(k, k + 1)
    try:
        result = function(*args, **kwargs)
    except BaseException as exc:
        result = exc
    finally:
        _testcapi.remove_mem_hooks()
    return result, state(observed)


def has_entry(exc):
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_FILE:
            return True
        tb = tb.tb_next
    return False


def same_exception(a, b):
    return type(a) is type(b) and str(a) == str(b)


gc.disable()
report = {}
for case in CASES:
    expected, expected_state = call(case)
    problems, failures, k, ordinary_run = [], 0, -1, 0
    # Done once a long run of failed allocations never reached the call.
    while ordinary_run < 300 and k < 20000:
        k += 1
        got, got_state = call(case, k)
        if isinstance(got, BaseException):
            if isinstance(expected, BaseException) and same_exception(got, expected) and got.__context__ is None:
                ordinary = True
            elif type(got) is MemoryError and got.__context__ is None and got.__cause__ is None:
                ordinary = False
            elif (type(got) is MemoryError and got.__cause__ is None and isinstance(expected, BaseException)
                  and same_exception(got.__context__, expected) and has_entry(got.__context__)):
                # The pass's exception, complete with the module's entry,
                # chained by the interpreter while it unwound into the
                # calling frame (its own entry could not be made).
                ordinary = False
            else:
                problems.append([k, repr(got), repr(got.__context__), repr(got.__cause__)])
                ordinary = False
        else:
            ordinary = not isinstance(expected, BaseException) and got == expected and got_state == expected_state
            if not ordinary:
                problems.append([k, repr(got), got_state, repr(expected), expected_state])
        failures += not ordinary
        ordinary_run = ordinary_run + 1 if ordinary else 0
    report[case] = {"allocations tried": k, "failed": failures, "problems": problems[:5]}
print(json.dumps(report))
"""


def test_every_allocation_failure_ends_in_the_result_memoryerror_or_the_pass_s_own_exception():
    require_module("_testcapi", "_testcapi is needed to make allocations fail")
    proc = run_python(CHILD)
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    for case, seen in report.items():
        assert seen["problems"] == [], (case, seen)
        assert seen["allocations tried"] < 20000, (case, seen)
        # The failures did reach the call.
        assert seen["failed"] > 0, (case, seen)

