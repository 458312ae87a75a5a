"""Plain-class instances keep their attributes in the interpreter's inline
values, which the module's inline-values shortcut reads and writes in place.
Every way Python lets a caller change such an instance's storage, between
and during calls, must leave the module exactly like the pure-Python
statement of the passes; on the generic build the same table holds the
generic path to it.

Each scenario builds fresh classes and inputs for each implementation, runs
one pass, and returns the instances' own attributes in their order (read
with vars(), after the run) with whatever the pass returned; the two runs
must agree, log and outcome alike (strict.check).

Further down: builds with the hit counters (the shortcut engages where it
should, and only there), a build whose read is deliberately wrong (its
self-check at import switches the shortcut off, and results stay exact),
and the interpreter facts the shortcut's argument rests on.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import reference
from conftest import missing, require_module, run_python
from stand_ins import HashHook, Hook
from strict import capture, check
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO
REPO = Path(__file__).resolve().parent.parent


def model_classes():
    """Fresh plain dataclasses: every run changes its own classes."""

    @dataclass
    class Edge:
        source: object
        target: object
        edge_type: object
        range_members: list = field(default_factory=list)

    @dataclass
    class Branch:
        parent_proc: object
        convergence_node: object = None  # a class default, as in the package's models

    @dataclass
    class Node:
        name: object
        location: object = None

    return Edge, Branch, Node


def plain(value):
    """A value as something that compares across the two runs."""
    if isinstance(value, (str, int, float, type(None))):
        return value
    if isinstance(value, FlowEdgeType):
        return value.name
    if isinstance(value, list):
        return [plain(item) for item in value]
    return type(value).__qualname__


def own(obj):
    """obj's instance attributes in their order, as plain values."""
    return [(type(k).__name__, str(k), plain(v)) for k, v in vars(obj).items()]


def converge(impl, edges, branches):
    """Runs convergence; returns every object's own attributes afterwards."""
    impl.compute_convergence_nodes(edges, branches)
    return [own(e) for e in edges], [own(b) for b in branches]


def chain(Edge, kinds):
    """Edges S0->S1->... with the given kinds."""
    return [Edge(f"S{i}", f"S{i + 1}", kind) for i, kind in enumerate(kinds)]


# ---- reads: the edges change between and during the reads ----------------


def item_set_through_vars(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT, FT])
    vars(edges[2])["target"] = "THROUGH-VARS"  # before the call: a dict that shares the values

    def change():
        log.append("change")
        vars(edges[3])["target"] = "MID-PASS"
        vars(edges[3])["extra"] = 1

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def non_str_key_added(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT])

    def change():
        log.append("change")
        vars(edges[2])[1] = "not a str"
        edges[2].target = "AFTER-KEY"

    edges[1].edge_type = Hook(change)
    edges[1].range_members = None
    vars(edges[0])[2.5] = "before the call"
    return converge(impl, edges, [Branch(f"S{i}") for i in range(3)])


def attribute_deleted_mid_pass(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT])

    def change():
        log.append("del")
        del edges[2].source

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch("S0")])


def attribute_deleted_and_restored(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT, FT])

    def change():
        log.append("del and restore")
        del edges[2].target
        edges[2].target = "RESTORED"  # now last in the insertion order
        del edges[3].edge_type
        edges[3].edge_type = FT

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def dict_replaced_mid_pass(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT, FT])

    def change():
        log.append("replace")
        edges[2].__dict__ = {"source": "S2", "target": "NEW-DICT", "edge_type": FT}
        edges[3].__dict__ = {"edge_type": FT, "target": "NO-SOURCE"}

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def many_new_attributes(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT, FT])
    for i in range(40):  # past what the class's shared keys hold
        setattr(edges[0], f"early_{i}", i)

    def change():
        log.append("grow")
        for i in range(40):
            setattr(edges[2], f"late_{i}", i)
        edges[2].target = "GROWN"

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def class_default_left_showing(impl, log):
    Edge, Branch, _ = model_classes()
    Edge.target = "CLASS-DEFAULT"
    edges = chain(Edge, [FT, None, FT, FT])
    del edges[0].target  # before the call

    def change():
        log.append("del")
        del edges[2].target

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def str_subclass_key(impl, log):
    Edge, Branch, _ = model_classes()

    class Key(str):
        def __eq__(self, other):
            log.append(("Key.__eq__", str(other)))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    edges = chain(Edge, [FT, None, FT, FT])
    vars(edges[0])[Key("target")] = "KEY-BEFORE"

    def change():
        log.append("key")
        vars(edges[2])[Key("target")] = "KEY-MID-PASS"
        vars(edges[3])[Key("tar" + "get")] = "KEY-OTHER"

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def class_gains_property(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT])

    def change():
        log.append("property")
        Edge.target = property(lambda self: "PROPERTY-" + self.__dict__["source"])

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(3)])


def class_default_becomes_data_descriptor(impl, log):
    # The class attribute under the instances' `target` is an instance of a
    # class of the caller's, which gains __get__ and __set__ mid-pass: from
    # then on it decides every read, though the edge class's own tag never
    # changed.
    Edge, Branch, _ = model_classes()

    class Default:
        pass

    Edge.target = Default()
    edges = chain(Edge, [FT, None, FT, FT])

    def change():
        log.append("descriptor")
        Default.__get__ = lambda self, obj, owner=None: "FROM-DESCRIPTOR"
        Default.__set__ = lambda self, obj, value: None

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def class_gains_getattribute(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT])

    def getattribute(self, name):
        log.append(("getattribute", name))
        return object.__getattribute__(self, name)

    def change():
        log.append("getattribute")
        Edge.__getattribute__ = getattribute

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(3)])


def base_gains_data_descriptor(impl, log):
    class Base:
        pass

    @dataclass
    class Edge(Base):
        source: object
        target: object
        edge_type: object

    _, Branch, _ = model_classes()
    edges = chain(Edge, [FT, None, FT])

    def change():
        log.append("base")
        Base.source = property(lambda self: "FROM-BASE")

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(3)] + [Branch("FROM-BASE")])


def class_reassigned(impl, log):
    Edge, Branch, _ = model_classes()

    class Reordered:  # the same names, its shared keys in the opposite order
        def __init__(self):
            self.range_members, self.edge_type, self.target, self.source = [], GO, "R-T", "R-S"

    Reordered()
    edges = chain(Edge, [FT, None, FT, FT])
    edges[0].__class__ = Reordered  # before the call

    def change():
        log.append("class")
        edges[2].__class__ = Reordered
        edges[3].__class__ = Reordered
        edges[3].target = "AFTER-CLASS"

    edges[1].edge_type = Hook(change)
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def instance_of_a_subclass(impl, log):
    Edge, Branch, _ = model_classes()

    class Sub(Edge):
        pass

    edges = [Edge("S0", "S1", FT), Sub("S1", "S2", FT), Edge("S2", "S3", FT), Sub("S3", "S4", FT)]
    edges[3].target = "SUB-TARGET"
    return converge(impl, edges, [Branch(f"S{i}") for i in range(4)])


def reachability_edges_change(impl, log):
    Edge, _, _ = model_classes()
    nodes = {f"S{i}": i for i in range(6)}
    edges = [Edge("S0", "S1", GO), Edge("S1", "S2", GO, ["S3"]), Edge("S2", "S4", GO), Edge("S4", "S5", GO)]

    class Members(list):
        def __iter__(self):
            log.append("members")
            del edges[2].target
            edges[2].target = "S5"
            edges[3].__dict__ = {"source": "S4", "target": "S0", "edge_type": GO, "range_members": []}
            return super().__iter__()

    edges[1].range_members = Members(["S3"])
    result = impl.find_unreachable_nodes(nodes, edges, list(nodes), ["S0"])
    return result, [own(e) for e in edges]


def fall_through_node_locations(impl, log):
    _, _, Node = model_classes()
    nodes = {f"P{i}": Node(f"P{i}", location=("loc", i)) for i in range(5)}
    del nodes["P1"].location  # the class default None shows
    nodes["P2"].__dict__ = {"name": "P2", "location": "REPLACED"}
    vars(nodes["P3"])[0] = "non-str key"
    edges: list = []
    impl.build_fall_through_edges(nodes, edges, list(nodes), set())
    return [(e.source, e.target, e.location) for e in edges]


# ---- writes: the branch changes before its convergence node is stored ------


def write_scenario(action_for):
    """Convergence where each branch's name, hashed at the map lookup just
    before the store, runs action_for(i, branch)."""

    def scenario(impl, log):
        Edge, Branch, _ = model_classes()
        edges = chain(Edge, [FT] * 6)
        branches = [Branch(f"S{i}") for i in range(6)]
        for i, branch in enumerate(branches):
            branch.note = i  # after convergence_node in the attribute order
            action = action_for(i, branch, log)
            if action is not None:
                branch.parent_proc = HashHook(f"S{i}", action)
        return converge(impl, edges, branches)

    scenario.__name__ = "write" + action_for.__name__.removesuffix("_before_the_store")
    return scenario


def _deleted_before_the_store(i, branch, log):
    return (lambda: (log.append(("del", i)), delattr(branch, "convergence_node"))) if i % 2 else None


def _dict_materialised_before_the_store(i, branch, log):
    return (lambda: (log.append(("vars", i)), vars(branch))) if i in (1, 4) else None


def _dict_replaced_before_the_store(i, branch, log):
    if i == 2:
        return lambda: setattr(branch, "__dict__", {"convergence_node": "OLD", "parent_proc": "S2"})
    if i == 3:
        return lambda: setattr(branch, "__dict__", {})
    return None


def _grown_before_the_store(i, branch, log):
    def grow():
        for k in range(40):
            setattr(branch, f"extra_{k}", k)

    return grow if i == 3 else None


def _non_str_key_before_the_store(i, branch, log):
    return (lambda: vars(branch).__setitem__(7, "seven")) if i == 2 else None


def _class_changed_before_the_store(i, branch, log):
    class Other:
        pass

    def change():
        log.append(("class", i))
        branch.__class__ = Other

    return change if i == 3 else None


def _setattr_added_to_the_class(i, branch, log):
    def change():
        def setattr_hook(self, name, value):
            log.append(("setattr", name, value))
            object.__setattr__(self, name, value)

        type(branch).__setattr__ = setattr_hook

    return change if i == 2 else None


def _property_added_to_the_class(i, branch, log):
    def change():
        type(branch).convergence_node = property(lambda self: "READ",
                                                 lambda self, value: log.append(("set", value)))

    return change if i == 2 else None


class Dying:
    """An old value that, as it is freed, logs what its branch holds then."""

    def __init__(self, log, branch):
        self.log, self.branch = log, branch

    def __del__(self):
        self.log.append(("old value freed, the branch holds", self.branch.convergence_node))


def old_value_released_after_the_store(impl, log):
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT] * 3)
    branches = [Branch(f"S{i}") for i in range(3)]
    for branch in branches:
        branch.convergence_node = Dying(log, branch)
    return converge(impl, edges, branches)


def class_reassigned_as_the_old_value_goes(impl, log):
    # The store is done once the old value is freed, whatever its __del__
    # makes of the branch: here a class whose __setattr__ would log a
    # second store.
    Edge, Branch, _ = model_classes()

    class Logging(Branch):
        def __setattr__(self, name, value):
            log.append(("Logging.__setattr__", name, value))
            super().__setattr__(name, value)

    class Reassigning:
        def __init__(self, branch):
            self.branch = branch

        def __del__(self):
            log.append(("old value freed", type(self.branch).__name__))
            self.branch.__class__ = Logging

    edges = chain(Edge, [FT] * 3)
    branches = [Branch(f"S{i}") for i in range(3)]
    for branch in branches:
        branch.convergence_node = Reassigning(branch)
    return converge(impl, edges, branches)


SCENARIOS = [
    item_set_through_vars,
    non_str_key_added,
    attribute_deleted_mid_pass,
    attribute_deleted_and_restored,
    dict_replaced_mid_pass,
    many_new_attributes,
    class_default_left_showing,
    str_subclass_key,
    class_gains_property,
    class_default_becomes_data_descriptor,
    class_gains_getattribute,
    base_gains_data_descriptor,
    class_reassigned,
    instance_of_a_subclass,
    reachability_edges_change,
    fall_through_node_locations,
    *[write_scenario(action) for action in (
        _deleted_before_the_store,
        _dict_materialised_before_the_store,
        _dict_replaced_before_the_store,
        _grown_before_the_store,
        _non_str_key_before_the_store,
        _class_changed_before_the_store,
        _setattr_added_to_the_class,
        _property_added_to_the_class,
    )],
    old_value_released_after_the_store,
    class_reassigned_as_the_old_value_goes,
]


def run_both(scenario, native=graph):
    """The scenario's ending on the module and on the reference."""
    endings = []
    for impl in (native, reference):
        log: list = []
        endings.append(capture(lambda: scenario(impl, log), log=log, collect=True))
    return endings


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
def test_storage_changes_end_as_python_does(scenario):
    check(*run_both(scenario))


def test_scenarios_reach_what_they_aim_at():
    native, _ = run_both(attribute_deleted_mid_pass)
    assert type(native.error) is AttributeError and native.error.name == "source"
    native, _ = run_both(class_default_left_showing)
    branches = native.value[1]
    assert ("str", "convergence_node", "CLASS-DEFAULT") in branches[0]
    assert ("str", "convergence_node", "CLASS-DEFAULT") in branches[2]
    native, _ = run_both(class_gains_property)
    assert ("str", "convergence_node", "PROPERTY-S2") in native.value[1][2]
    native, _ = run_both(class_default_becomes_data_descriptor)
    assert ("str", "convergence_node", "S1") in native.value[1][0]
    assert ("str", "convergence_node", "FROM-DESCRIPTOR") in native.value[1][2]
    native, _ = run_both(write_scenario(_deleted_before_the_store))
    # The store after the deletion puts the attribute last, as Python does.
    assert [name for _, name, _ in native.value[1][1]] == ["parent_proc", "note", "convergence_node"]
    assert [name for _, name, _ in native.value[1][2]] == ["parent_proc", "convergence_node", "note"]
    native, _ = run_both(old_value_released_after_the_store)
    assert ("old value freed, the branch holds", "S1") in native.log


def watched_dicts(impl, log):
    # Dict watchers (_testcapi's recording watcher) on the dicts of branches:
    # one materialised (it shares the inline values), one replaced. What
    # they are told of the stores must be what Python's stores tell them.
    testcapi = sys.modules["_testcapi"]
    Edge, Branch, _ = model_classes()
    edges = chain(Edge, [FT] * 3)
    branches = [Branch(f"S{i}") for i in range(3)]
    branches[2].__dict__ = {"parent_proc": "S2", "convergence_node": "OLD"}
    watcher = testcapi.add_dict_watcher(0)
    try:
        for branch in branches[1:]:
            testcapi.watch_dict(watcher, vars(branch))
        result = converge(impl, edges, branches)
        log.append(("events", testcapi.get_dict_watcher_events()))
    finally:
        testcapi.clear_dict_watcher(watcher)
    return result


def test_dict_watchers_hear_what_python_stores_tell_them():
    if "_testcapi" not in sys.modules:
        try:
            import _testcapi  # noqa: F401
        except ImportError:
            missing("_testcapi is needed for dict watchers")
    native, python = run_both(watched_dicts)
    check(native, python)
    assert native.log[-1][1], "the replaced dict's watcher heard nothing"


# ---- builds with hit counters, and with a planted fault --------------------


def _tool(name):
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


def build_variant(tmp_path_factory, name, *options):
    if _tool("cmake") is None or _tool("ninja") is None:
        missing("cmake and ninja are needed to build a variant (installed by the test extras)")
    env = dict(os.environ)
    for key in ("LD_PRELOAD", "PYTHONMALLOC"):  # the compiler is not under test
        env.pop(key, None)
    env["PYTHON_FOR_BUILD"] = sys.executable
    env["VARIANT_DIR"] = str(tmp_path_factory.mktemp(name))
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "3"
    proc = subprocess.run([str(REPO / "tools" / "build-variant.sh"), name, *options], cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=900)
    if proc.returncode != 0:
        pytest.fail(f"building the {name} variant failed:\n{proc.stdout}\n{proc.stderr}")
    return Path(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def counting_site(tmp_path_factory):
    return build_variant(tmp_path_factory, "counting", "-DGRAPH_COUNT_HITS=ON")


@pytest.fixture(scope="module")
def faulty_site(tmp_path_factory):
    return build_variant(tmp_path_factory, "faulty", "-DGRAPH_COUNT_HITS=ON", "-DGRAPH_INLINE_VALUES_PLANT_FAULT=ON")


# Runs in a child with a variant first on the path: each named case calls
# one pass and reports the inline-values hits it made.
HITS_CHILD = r"""
import ctypes, json, sys, types
from dataclasses import dataclass, field
import wendlestock.analysis.program_flow.graph as graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType, FlowNode
assert graph.__file__.startswith(sys.argv[1]), graph.__file__
lib = ctypes.CDLL(graph.__file__)
lib.graph_shortcut_hits.restype = ctypes.c_ulonglong
lib.graph_shortcut_hits.argtypes = [ctypes.c_char_p]
FT = FlowEdgeType.FALL_THROUGH

@dataclass(slots=True)
class SlotEdge:
    source: str
    target: str
    edge_type: object

def convergence(edges, branches):
    lib.graph_shortcut_hits_reset()
    graph.compute_convergence_nodes(edges, branches)
    return lib.graph_shortcut_hits(b"inline_values")

def chain(make, n):
    return [make(f"P{i}", f"P{i + 1}", FT) for i in range(n)]

hits = {}
# 10 edges (3 reads each), 10 branches (a read and a write each); the use
# that resolves a type at a place is served inline too.
hits["dataclasses"] = convergence(chain(FlowEdge, 10), [BranchNode(f"P{i}") for i in range(10)])
hits["slotted"] = convergence(chain(SlotEdge, 10), [])
hits["namespaces"] = convergence(chain(lambda s, t, k: types.SimpleNamespace(source=s, target=t, edge_type=k), 10), [])
replaced = chain(FlowEdge, 10)
for edge in replaced:
    edge.__dict__ = dict(edge.__dict__)
hits["dicts replaced"] = convergence(replaced, [])
materialised = [BranchNode(f"P{i}") for i in range(10)]
for branch in materialised:
    vars(branch)
hits["dicts materialised"] = convergence([], materialised)
deleted = [BranchNode(f"P{i}") for i in range(10)]
for branch in deleted:
    del branch.convergence_node
hits["values deleted"] = convergence([], deleted)

class Late:  # attributes stored after construction
    pass

def late(source, target, edge_type):
    edge = Late()
    edge.source, edge.target, edge.edge_type = source, target, edge_type
    return edge

# The first instance stores the class's shared keys through vars(), as str
# objects of their own: the names the pass reads are equal to them, not
# them, and the family leaves those reads to the generic call.
first = Late()
vars(first).update({"".join(["sou", "rce"]): "P0", "".join(["tar", "get"]): "P1", "".join(["edge_", "type"]): FT})
hits["keys stored through vars"] = convergence([first, *chain(late, 9)], [])
print(json.dumps(hits))
"""


# Put before HITS_CHILD: the interpreter's Py_Version made that of another
# minor version (its read-only page made writable first), as a module built
# for 3.13 sees it when another interpreter loads it; the module's warning
# about it is expected.
OTHER_VERSION = r"""
import ctypes, mmap, warnings
version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = ctypes.addressof(version) & ~(mmap.PAGESIZE - 1)
assert libc.mprotect(page, mmap.PAGESIZE, mmap.PROT_READ | mmap.PROT_WRITE) == 0, ctypes.get_errno()
version.value = VERSION
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import wendlestock.analysis.program_flow.graph
assert [str(w.message) for w in caught] == [
    "compile time Python version 3.13 of module 'wendlestock.analysis.program_flow.graph' does not match "
    f"runtime version 3.{VERSION >> 16 & 0xFF}"], caught
"""


def child_hits(site, prelude=""):
    env = {"PYTHONPATH": os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)}
    proc = run_python(prelude + HITS_CHILD.replace("sys.argv[1]", repr(str(site))), env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_the_shortcut_engages_where_its_argument_holds_and_only_there(counting_site):
    hits = child_hits(counting_site)
    assert hits == {
        "dataclasses": 10 * 3 + 10 * 2,
        "slotted": 0,
        "namespaces": 0,
        "dicts replaced": 0,
        "dicts materialised": 10,  # the reads of parent_proc; the stores go generic
        "values deleted": 10,  # the reads again; each store adds the attribute back
        "keys stored through vars": 0,
    }


def test_a_wrong_read_is_caught_at_import_and_the_shortcut_stays_off(faulty_site):
    assert set(child_hits(faulty_site).values()) == {0}
    # The whole table above, run against the faulty build, ends as Python does.
    env = {"PYTHONPATH": os.pathsep.join(p for p in (str(faulty_site), os.environ.get("PYTHONPATH")) if p),
           "GRAPH_EXPECT_MODULE_DIR": str(faulty_site)}
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
                           "-k", "storage_changes or reach_what"],
                          cwd=REPO, env={**os.environ, **env}, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert f"{len(SCENARIOS) + 1} passed" in proc.stdout, proc.stdout[-500:]


@pytest.mark.parametrize("version", [0x030C05F0, 0x030E00F0], ids=["3.12", "3.14"])
def test_an_interpreter_of_another_minor_version_leaves_the_shortcut_off(counting_site, version):
    # The layout the family reads is 3.13's: another interpreter, older or
    # newer, is not even probed, and every read and write goes generic.
    hits = child_hits(counting_site, OTHER_VERSION.replace("VERSION", hex(version)))
    assert set(hits.values()) == {0}, hits


# ---- the self-check held to account: faults planted in the counting build ---
#
# The counting build exports graph_inline_values_check(fault, step), which
# runs the module's self-check, or one step of it, with a fault planted in
# the family's unchecked read and write, and answers the verdict (1 agree,
# 0 a difference). Each row below is a fault with the steps that must see
# it; every other step must agree. So each step's comparisons are held to
# what they are there for: a step weakened so that it no longer sees its
# fault fails its row, and so does one that sees a fault it should not.

EXPECT_COUNTS = os.environ.get("GRAPH_EXPECT_HIT_COUNTS") == "1"

STEPS = ["plain_reads", "deleted_attribute", "shadowed_default", "materialised_dict", "replaced_dict",
         "outgrown_dict", "foreign_key", "class_reassigned", "replacing_writes"]
ENGAGED_READS = {"plain_reads", "deleted_attribute", "shadowed_default", "materialised_dict", "replacing_writes"}
NO_LONGER_VALID = {"replaced_dict", "outgrown_dict", "foreign_key", "class_reassigned"}
CAUGHT_BY = {
    "none": set(),
    # Read faults: every step that has the family answer a read sees them.
    "next_slot": ENGAGED_READS,
    "borrowed_read": ENGAGED_READS,
    "read_takes_two": ENGAGED_READS,
    "remembered_index_off": {"plain_reads"},  # the place used again on a second probe
    "place_keys_unchecked": {"plain_reads"},  # the place used again on the other class's instance
    "index_among_present": {"deleted_attribute"},  # the names after the deleted one
    # Right for the first attribute only: every step that reads or writes
    # through the family sees it, by its later attributes.
    "doubled_stride": {"plain_reads", "deleted_attribute", "shadowed_default", "materialised_dict",
                       "replacing_writes"},
    # Wrong for the first or the fifth attribute only: every step that
    # reads all five through the family, from the first to the last.
    "first_slot_off": {"plain_reads", "deleted_attribute", "materialised_dict", "replacing_writes"},
    "fifth_slot_off": {"plain_reads", "deleted_attribute", "materialised_dict", "replacing_writes"},
    "deleted_as_value": {"deleted_attribute", "shadowed_default"},  # after `del`
    "ignores_validity": NO_LONGER_VALID,
    # Write faults.
    "writes_with_dict": {"materialised_dict"},
    "writes_empty_slot": {"deleted_attribute"},
    "keeps_old_value": {"replacing_writes"},
    "releases_old_twice": {"replacing_writes"},
    "borrows_new_value": {"replacing_writes"},
    "takes_new_twice": {"replacing_writes"},
    "moves_written_last": {"replacing_writes"},
}


def _self_check_exports():
    lib = ctypes.PyDLL(graph.__file__)  # PyDLL: called with the GIL held, errors raised
    try:
        check, fault, step = lib.graph_inline_values_check, lib.graph_inline_values_fault, lib.graph_inline_values_step
    except AttributeError:
        return None
    check.restype, check.argtypes = ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]
    for names in (fault, step):
        names.restype, names.argtypes = ctypes.c_char_p, [ctypes.c_int]
    return check, fault, step


@pytest.fixture(scope="module")
def planted():
    exports = _self_check_exports()
    if exports is None:
        if EXPECT_COUNTS:
            pytest.fail(f"GRAPH_EXPECT_HIT_COUNTS=1, but {graph.__file__} exports no graph_inline_values_check",
                        pytrace=False)
        pytest.skip("not a counting build (CMake -DGRAPH_COUNT_HITS=ON)")
    check, _, _ = exports

    def verdict(fault, step=None):
        return check(fault.encode(), step.encode() if step is not None else None)

    return verdict


def _names(function):
    names, index = [], 0
    while (name := function(index)) is not None:
        names.append(name.decode())
        index += 1
    return names


def test_the_table_names_every_planted_fault_and_every_step(planted):
    _, faults, steps = _self_check_exports()
    assert sorted(_names(faults)) == sorted(CAUGHT_BY)
    assert _names(steps) == STEPS
    # Any other index answers NULL, however far outside the tables it lies.
    for index in (-1, -2**31, len(CAUGHT_BY), len(STEPS), 2**31 - 1):
        assert (index in range(len(CAUGHT_BY)) or faults(index) is None) and steps(index) is None, index
    # Each step has a fault to see, and each fault a step that sees it.
    assert set().union(*CAUGHT_BY.values()) == set(STEPS)
    assert all(CAUGHT_BY[fault] for fault in CAUGHT_BY if fault != "none")


@pytest.mark.parametrize("fault", list(CAUGHT_BY))
def test_each_step_sees_the_faults_it_is_there_for_and_no_other(planted, fault):
    verdicts = {step: planted(fault, step) for step in STEPS}
    assert verdicts == {step: 0 if step in CAUGHT_BY[fault] else 1 for step in STEPS}
    # The whole check, every step in order, sees every fault.
    assert planted(fault) == (1 if fault == "none" else 0)


@pytest.mark.parametrize("fault", ["borrowed_read", "read_takes_two", "keeps_old_value", "releases_old_twice",
                                   "borrows_new_value", "takes_new_twice"])
def test_a_step_that_finds_a_count_unlike_the_generic_calls_leaves_nothing_held(planted, fault):
    # The step settles the count to the generic call's: run again and again,
    # each step that sees the fault leaves no object behind. (Under
    # PYTHONMALLOC=malloc the interpreter counts no blocks; the sanitizer
    # run's leak check stands in.)
    for step in CAUGHT_BY[fault]:
        planted(fault, step)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(10):
            assert planted(fault, step) == 0
        gc.collect()
        assert sys.getallocatedblocks() - before < 5, step


# Faults that write the new value into another attribute's slot.
MISPLACED_WRITES = ["next_slot", "doubled_stride", "first_slot_off", "fifth_slot_off"]


def test_a_write_to_the_wrong_slot_leaves_every_value_alive_while_held(planted):
    # The old value stays in its slot, so its count is not the generic
    # write's; settling it to that would free it under the slot, and the
    # probe's death would then release freed memory. Run in a child, many
    # times over with allocations between, so that such a release shows as
    # a crash there.
    # (The fixture only makes sure that this is a counting build: a fault
    # planted here could crash the test run itself.)
    assert all("replacing_writes" in CAUGHT_BY[fault] for fault in MISPLACED_WRITES)
    result = run_python(
        f"""
        import ctypes, gc
        import wendlestock.analysis.program_flow.graph as graph
        check = ctypes.PyDLL(graph.__file__).graph_inline_values_check
        check.restype, check.argtypes = ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]
        for fault in {MISPLACED_WRITES!r}:
            for _ in range(200):
                assert check(fault.encode(), b"replacing_writes") == 0
                junk = [str(i) * 3 for i in range(200)]
            gc.collect()
        print("done")
        """,
        check=False,
    )
    assert (result.returncode, result.stdout) == (0, "done\n"), result.stderr


def test_a_planted_fault_stays_in_the_one_run_it_was_planted_for(planted):
    # A fault only one step sees, late in the order, then the check again
    # without it; and the family, switched on at import, still serves the
    # passes and answers exactly.
    assert planted("keeps_old_value") == 0
    assert planted("none") == 1
    assert planted("moves_written_last", "replacing_writes") == 0
    assert planted("none", "replacing_writes") == 1
    lib = ctypes.CDLL(graph.__file__)
    lib.graph_shortcut_hits.restype, lib.graph_shortcut_hits.argtypes = ctypes.c_ulonglong, [ctypes.c_char_p]
    lib.graph_shortcut_hits_reset()
    check(*run_both(old_value_released_after_the_store))
    if os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") != "1":
        assert lib.graph_shortcut_hits(b"inline_values") > 0


@pytest.mark.parametrize(("fault", "step", "message"), [
    ("no_such_fault", None, "no planted fault is called no_such_fault"),
    ("next_slot", "no_such_step", "the self-check has no step called no_such_step"),
])
def test_a_name_that_is_no_faults_or_no_steps_is_refused(planted, fault, step, message):
    with pytest.raises(ValueError) as caught:
        planted(fault, step)
    assert str(caught.value) == message


# Freeing a probe whose dict shares its inline values copies them into the
# dict; the interpreter can only report a failure there as unraisable, and
# the check goes on as it would have.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("fault", ["none", "keeps_old_value"])
def test_an_allocation_that_fails_in_the_check_ends_it_with_memoryerror(planted, fault):
    # Each allocation in turn made to fail: the check ends with the
    # MemoryError, or answers as it does without the failure where the
    # interpreter gets past it; never a verdict with an error set (the
    # export raises SystemError for that), nor another verdict or error.
    if os.environ.get("PYTHONMALLOC") == "malloc":
        # The sanitizer run: at some of these failures the interpreter
        # itself leaks (freeing a probe whose dict shares its values reports
        # the failure as unraisable and leaves the values held), which its
        # leak check would report.
        pytest.skip("the interpreter leaks at some of the failures (the sanitizer run)")
    testcapi = require_module("_testcapi", "_testcapi is needed to make allocations fail")
    expected = planted(fault)
    outcomes = []
    k = 0
    while outcomes[-30:].count(expected) < 30:  # past the check's last allocation
        testcapi.set_nomemory(k, k + 1)
        try:
            outcome = planted(fault)
        except MemoryError:
            outcome = "MemoryError"
        except ctypes.ArgumentError as error:  # converting the arguments
            outcome = "MemoryError" if "MemoryError" in str(error) else error
        except Exception as error:
            outcome = error
        finally:
            testcapi.remove_mem_hooks()
        outcomes.append(outcome)
        k += 1
    assert set(map(repr, outcomes)) == {repr(expected), "'MemoryError'"}
    assert outcomes.count("MemoryError") > 100


# Run in a child: the module imported with GRAPH_INLINE_VALUES_FAULT set,
# then a convergence over dataclasses, reporting the inline-values hits.
PLANTED_AT_IMPORT_CHILD = r"""
import ctypes, json
import wendlestock.analysis.program_flow.graph as graph
from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowEdgeType
lib = ctypes.CDLL(graph.__file__)
lib.graph_shortcut_hits.restype, lib.graph_shortcut_hits.argtypes = ctypes.c_ulonglong, [ctypes.c_char_p]
edges = [FlowEdge(f"P{i}", f"P{i + 1}", FlowEdgeType.FALL_THROUGH) for i in range(4)]
branches = [BranchNode(f"P{i}") for i in range(4)]
lib.graph_shortcut_hits_reset()
graph.compute_convergence_nodes(edges, branches)
print(json.dumps({"hits": lib.graph_shortcut_hits(b"inline_values"), "file": graph.__file__}))
"""


@pytest.mark.parametrize("fault", list(CAUGHT_BY))
def test_a_fault_planted_before_import_leaves_the_shortcut_off(planted, fault):
    if os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") == "1":
        pytest.skip("the generic build runs no self-check at import")
    proc = run_python(PLANTED_AT_IMPORT_CHILD, env={"GRAPH_INLINE_VALUES_FAULT": fault})
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["file"] == graph.__file__
    assert (report["hits"] > 0) == (fault == "none")


def test_a_planted_fault_that_is_no_faults_fails_the_import(planted):
    if os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") == "1":
        pytest.skip("the generic build runs no self-check at import, and reads no planted fault")
    proc = subprocess.run([sys.executable, "-c", "import wendlestock.analysis.program_flow.graph"],
                          env={**os.environ, "GRAPH_INLINE_VALUES_FAULT": "no_such_fault"},
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    # That error itself ends the import, with nothing chained to it.
    assert proc.stderr.strip().splitlines()[-1] == (
        "ValueError: GRAPH_INLINE_VALUES_FAULT=no_such_fault names no planted fault")
    assert "During handling" not in proc.stderr and "direct cause" not in proc.stderr, proc.stderr


@pytest.mark.parametrize("fault", ["ignores_validity", "keeps_old_value"])
def test_with_a_fault_planted_before_import_results_stay_exact(planted, fault):
    if os.environ.get("GRAPH_EXPECT_NO_SHORTCUTS") == "1":
        pytest.skip("the generic build runs no self-check at import")
    # The storage table above, in a child whose module was imported with a
    # read fault or a write fault planted.
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
                           "-k", "storage_changes or reach_what"],
                          cwd=REPO, env={**os.environ, "GRAPH_INLINE_VALUES_FAULT": fault},
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert f"{len(SCENARIOS) + 1} passed" in proc.stdout, proc.stdout[-500:]


# ---- the interpreter facts the shortcut rests on ---------------------------

api = ctypes.pythonapi
Py_TPFLAGS_INLINE_VALUES = 1 << 2
Py_TPFLAGS_MANAGED_DICT = 1 << 4


def c_function(name, restype, *argtypes):
    function = getattr(api, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


PyObject_GenericGetAttr = c_function("PyObject_GenericGetAttr", ctypes.py_object, ctypes.py_object, ctypes.py_object)
PyObject_GenericSetAttr = c_function("PyObject_GenericSetAttr", ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                     ctypes.py_object)


def test_plain_classes_keep_inline_values_behind_the_generic_hooks():
    Edge, Branch, Node = model_classes()

    class Plain:
        pass

    for cls in (Edge, Branch, Node, Plain):
        assert cls.__flags__ & Py_TPFLAGS_INLINE_VALUES and cls.__flags__ & Py_TPFLAGS_MANAGED_DICT
        assert cls.__dictoffset__ == -1 and cls.__basicsize__ == object.__basicsize__
        assert cls.__getattribute__ is object.__getattribute__ and cls.__setattr__ is object.__setattr__

    @dataclass(slots=True)
    class Slotted:
        x: int

    class WithBase(int):
        pass

    for cls in (Slotted, WithBase):
        assert not cls.__flags__ & Py_TPFLAGS_INLINE_VALUES


def test_a_class_default_is_hidden_by_the_instance_value_and_passed_by_stores():
    # Neither None's type nor str's has __set__, and neither can gain one.
    for default in (None, "IF", 0):
        assert not hasattr(type(default), "__set__")
        with pytest.raises(TypeError):
            type(default).__set__ = lambda *args: None
        _, Branch, _ = model_classes()
        Branch.kind = default
        branch = Branch("P")
        assert PyObject_GenericGetAttr(branch, "kind") is default
        assert PyObject_GenericSetAttr(branch, "kind", "OWN") == 0 and vars(branch)["kind"] == "OWN"
        assert PyObject_GenericGetAttr(branch, "kind") == "OWN"
        del branch.kind
        assert PyObject_GenericGetAttr(branch, "kind") is default


def test_replacing_a_value_keeps_the_attribute_order_and_adding_one_appends():
    _, Branch, _ = model_classes()
    branch = Branch("P", "C")
    branch.convergence_node = "D"
    assert list(vars(branch)) == ["parent_proc", "convergence_node"]
    del branch.parent_proc
    branch.parent_proc = "Q"
    assert list(vars(branch)) == ["convergence_node", "parent_proc"]


def test_c_level_dict_replacement_leaves_the_old_values_readable():
    # Why the self-check replaces its probe's __dict__ through the class's
    # descriptor: on this interpreter PyObject_GenericSetDict leaves the
    # inline values valid, so that the generic read still finds them (as
    # the module's read would), and never frees them (which is also why no
    # scenario above does this to values the sanitizer run would see leak:
    # "OLD" is a code constant).
    set_dict = c_function("PyObject_GenericSetDict", ctypes.c_int, ctypes.py_object, ctypes.py_object,
                          ctypes.c_void_p)
    _, Branch, _ = model_classes()
    through_c, through_python = Branch("OLD"), Branch("OLD")
    assert set_dict(through_c, {"parent_proc": "NEW"}, None) == 0
    through_python.__dict__ = {"parent_proc": "NEW"}
    assert through_python.parent_proc == "NEW"
    assert PyObject_GenericGetAttr(through_c, "parent_proc") == through_c.parent_proc
    assert vars(through_c) == {"parent_proc": "NEW"}
