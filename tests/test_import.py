"""Import of the module: creation, execution, namespace, failures, re-import.

Everything that depends on import-time state runs in a fresh interpreter.
The snippets print JSON observations; the assertions stay here.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import MODULE, SOURCE_FILE, TESTS, missing, require_module, run_python

REPO = Path(__file__).resolve().parent.parent
PACKAGE = "wendlestock.analysis.program_flow"
INIT = f"init {MODULE}"

VERSION_WARNING = (
    f"compile time Python version 3.12 of module '{MODULE}' does not match runtime version "
    f"{sys.version_info.major}.{sys.version_info.minor}"
)

HOST_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}
OWN_BINDINGS = [
    "__builtins__",
    "deque",
    "INTERNAL_EDGE_TYPES",
    "BranchNode",
    "FlowEdge",
    "FlowEdgeType",
    "FlowNode",
    "build_fall_through_edges",
    "compute_convergence_nodes",
    "find_unreachable_nodes",
    "__test__",
]

MODULE_DOC = (
    "Whole-graph post-passes for program flow analysis.\n"
    "\n"
    "Runs after statement scanning: implicit fall-through edges between\n"
    "sequential paragraphs, branch convergence nodes, and reachability from the\n"
    "entry points.\n"
)

# Shared by the snippets: what an exception's traceback and a namespace show.
PRELUDE = f"""
import importlib, importlib.util, json, sys, types, warnings
MODULE = {MODULE!r}
PACKAGE = {PACKAGE!r}
SOURCE_FILE = {SOURCE_FILE!r}

def entries(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        out.append([tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno])
        tb = tb.tb_next
    return out

def module_entries(exc):
    return [[name, line] for name, filename, line in entries(exc) if filename == SOURCE_FILE]

def last_frame_globals(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_globals

def describe(exc):
    return {{
        "type": type(exc).__name__,
        "message": str(exc),
        "cause": exc.__cause__ is None,
        "context": exc.__context__ is None,
        "suppress": exc.__suppress_context__,
        "module_entries": module_entries(exc),
        "last": entries(exc)[-1],
    }}

def import_graph():
    return importlib.import_module(MODULE)

def show(**observations):
    print(json.dumps(observations))
"""


def observe(*parts: str, **kwargs) -> dict:
    result = run_python("\n".join(textwrap.dedent(part) for part in (PRELUDE, *parts)), **kwargs)
    return json.loads(result.stdout.strip().splitlines()[-1])


def failure(exc_type: str, message: str, line: int) -> dict:
    return {
        "type": exc_type,
        "message": message,
        "cause": True,
        "context": True,
        "suppress": False,
        "module_entries": [[INIT, line]],
        "last": [INIT, SOURCE_FILE, line],
    }


# ---- A successful import -----------------------------------------------------


def test_namespace_after_import():
    seen = observe(
        """
        import builtins, collections
        import wendlestock.analysis.program_flow.edges as edges
        import wendlestock.analysis.program_flow.models as models
        g = import_graph()
        ns = vars(g)
        show(
            keys=list(ns),
            builtins=ns["__builtins__"] is builtins,
            deque=ns["deque"] is collections.deque,
            internal=ns["INTERNAL_EDGE_TYPES"] is edges.INTERNAL_EDGE_TYPES,
            models=[ns[n] is getattr(models, n) for n in ("BranchNode", "FlowEdge", "FlowEdgeType", "FlowNode")],
            functions=[ns[n].__name__ for n in ("build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes")],
            test_type=type(ns["__test__"]).__name__,
            test=ns["__test__"],
            doc=g.__doc__,
            file=[g.__file__ == g.__spec__.origin, g.__file__.endswith(".so")],
            loader=g.__loader__ is g.__spec__.loader,
            loader_type=type(g.__loader__).__name__,
            package=g.__package__,
            path=hasattr(g, "__path__"),
            name=g.__name__,
            registered=sys.modules[MODULE] is g,
            attribute=sys.modules[PACKAGE].graph is g,
        )
        """
    )
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS
    assert seen["builtins"] and seen["deque"] and seen["internal"]
    assert seen["models"] == [True] * 4
    assert seen["functions"] == ["build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes"]
    assert seen["test_type"] == "dict" and seen["test"] == {}
    assert seen["doc"] == MODULE_DOC
    assert seen["file"] == [True, True]
    assert seen["loader"] and seen["loader_type"] == "ExtensionFileLoader"
    assert seen["package"] == PACKAGE
    assert seen["path"] is False
    assert seen["name"] == MODULE
    assert seen["registered"] and seen["attribute"]


def test_module_docstring(graph):
    assert len(MODULE_DOC) == 208
    assert graph.__doc__ == MODULE_DOC
    assert graph.__doc__.endswith("entry points.\n")


def test_reimport_and_reload_give_the_live_module_and_run_nothing():
    seen = observe(
        """
        g = import_graph()
        functions = [g.build_fall_through_edges, g.compute_convergence_nodes, g.find_unreachable_nodes]
        internal = g.INTERNAL_EDGE_TYPES
        # Execution run again would bind these anew.
        sentinel = g.deque = object()
        del g.__test__
        del g.FlowNode
        del sys.modules[MODULE]
        again = import_graph()
        reloaded = importlib.reload(again)
        show(
            same=[again is g, reloaded is g, sys.modules[MODULE] is g],
            deque=g.deque is sentinel,
            test="__test__" in vars(g),
            flow_node="FlowNode" in vars(g),
            functions=[a is b for a, b in zip(functions, [g.build_fall_through_edges, g.compute_convergence_nodes, g.find_unreachable_nodes])],
            internal=g.INTERNAL_EDGE_TYPES is internal,
            # The live module works after all this.
            result=g.compute_convergence_nodes([], []),
        )
        """
    )
    assert seen == {
        "same": [True, True, True],
        "deque": True,
        "test": False,
        "flow_node": False,
        "functions": [True, True, True],
        "internal": True,
        "result": None,
    }


# ---- Failing imports -------------------------------------------------------------

# A `models` without FlowEdgeType. `edges` is imported for real first: it
# takes FlowEdgeType from the real `models`.
FAKE_MODELS = """
import wendlestock.analysis.program_flow.edges
real_models = sys.modules[PACKAGE + ".models"]
fake = types.ModuleType(PACKAGE + ".models")
for n in ("BranchNode", "FlowEdge", "FlowNode"):
    setattr(fake, n, getattr(real_models, n))
sys.modules[PACKAGE + ".models"] = fake
"""

# An import that fails (with FAKE_MODELS), then a collection.
FAIL_ONCE = """
import gc

def fail_once():
    try:
        import_graph()
    except ImportError:
        pass
    gc.collect()
"""


def test_model_name_missing():
    seen = observe(
        FAKE_MODELS,
        """
        try:
            import_graph()
        except BaseException as e:
            exc = e
        failed = last_frame_globals(exc)
        bound = [k for k in failed if not k.startswith("__")]
        first = describe(exc)
        del exc
        registered = MODULE in sys.modules

        # Mended: a new import runs execution from its start on a new module.
        sys.modules[PACKAGE + ".models"] = real_models
        g = import_graph()
        show(
            first=first,
            failed_name=failed["__name__"],
            bound=bound,
            registered=registered,
            new_module=vars(g) is not failed,
            keys=list(vars(g)),
            flow_edge_type=g.FlowEdgeType is real_models.FlowEdgeType,
            deque=g.deque is __import__("collections").deque,
            result=g.find_unreachable_nodes({}, [], ["A"], []),
        )
        """
    )
    assert seen["first"] == failure("ImportError", "cannot import name FlowEdgeType", 11)
    assert seen["failed_name"] == MODULE
    # Names bound before the failure stay in the failed module's namespace.
    assert seen["bound"] == ["deque", "INTERNAL_EDGE_TYPES", "BranchNode", "FlowEdge"]
    assert seen["registered"] is False
    assert seen["new_module"] is True
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS
    assert seen["flow_edge_type"] and seen["deque"]
    assert seen["result"] == ["A"]


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="counts pymalloc's blocks (the C allocator has none); "
                    "under it, tracemalloc would also count what the import system keeps per import")
def test_failed_executions_leave_nothing_behind():
    # Each failed import is a new module whose execution starts from the
    # beginning; what it made goes with the module, whatever was set up
    # before the failure.
    seen = observe(
        FAKE_MODELS,
        FAIL_ONCE,
        """
        blocks = sys.getallocatedblocks


        for _ in range(50):
            fail_once()
        # Three rounds: a leak grows every one of them; a table of the
        # interpreter's that happens to be resized grows only one.
        growth = []
        for _ in range(3):
            before = blocks()
            for _ in range(300):
                fail_once()
            growth.append(blocks() - before)
        show(growth=growth)
        """
    )
    assert min(seen["growth"]) < 50, seen["growth"]


@pytest.mark.parametrize(
    "getattr_source",
    [
        "raise LookupError('no model here')",
        "raise AttributeError(name)",
    ],
    ids=["other-exception", "attribute-error"],
)
def test_model_read_error_is_replaced_not_chained(getattr_source):
    # A module-level __getattr__ that fails; for anything but AttributeError
    # the table of loaded modules is not consulted.
    seen = observe(
        FAKE_MODELS,
        f"""
        def __getattr__(name):
            if name == "FlowEdgeType":
                {getattr_source}
            raise AttributeError(name)
        fake.__getattr__ = __getattr__
        if "LookupError" in {getattr_source!r}:
            sys.modules[PACKAGE + ".models.FlowEdgeType"] = object()
        try:
            import_graph()
        except BaseException as e:
            exc = e
        show(first=describe(exc))
        """
    )
    assert seen["first"] == failure("ImportError", "cannot import name FlowEdgeType", 11)


def test_failure_inside_the_host_import_keeps_its_entries():
    # The host's from-import reads `__path__` of `models`; what that read
    # raises is the import's own error, with the module's entry above the
    # entry of the code that raised.
    seen = observe(
        FAKE_MODELS,
        """
        def __getattr__(name):
            if name == "__path__":
                raise LookupError("no path here")
            raise AttributeError(name)
        fake.__getattr__ = __getattr__
        try:
            import_graph()
        except BaseException as e:
            exc = e
        show(first=describe(exc), names=[name for name, *_ in entries(exc)])
        """,
    )
    first = seen["first"]
    assert (first["type"], first["message"]) == ("LookupError", "no path here")
    assert first["module_entries"] == [[INIT, 11]]
    assert first["cause"] and first["context"]
    assert seen["names"][-2:] == [INIT, "__getattr__"]


@pytest.mark.parametrize("fake_name", [f"{PACKAGE}.models", "elsewhere"])
def test_missing_attribute_taken_from_loaded_modules(fake_name):
    # The entry "<M.__name__>.<name>" stands in for a missing attribute, as
    # for a submodule not yet set on its package.
    seen = observe(
        FAKE_MODELS,
        f"""
        fake.__name__ = {fake_name!r}
        stand_in = types.ModuleType("stand_in")
        sys.modules[{fake_name!r} + ".FlowEdgeType"] = stand_in
        g = import_graph()
        show(taken=g.FlowEdgeType is stand_in, keys=list(vars(g)))
        """
    )
    assert seen["taken"] is True
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS


def test_fallback_uses_the_module_name_not_the_import_name():
    seen = observe(
        FAKE_MODELS,
        """
        fake.__name__ = "elsewhere"
        sys.modules[PACKAGE + ".models.FlowEdgeType"] = types.ModuleType("stand_in")
        try:
            import_graph()
        except BaseException as e:
            exc = e
        show(first=describe(exc))
        """
    )
    assert seen["first"] == failure("ImportError", "cannot import name FlowEdgeType", 11)


def test_deque_missing_from_collections():
    seen = observe(
        """
        import wendlestock.analysis.program_flow.edges
        import collections
        sys.modules["collections"] = types.ModuleType("collections")
        try:
            import_graph()
        except BaseException as e:
            exc = e
        sys.modules["collections"] = collections
        failed = last_frame_globals(exc)
        show(first=describe(exc), bound=[k for k in failed if not k.startswith("__")])
        """
    )
    assert seen["first"] == failure("ImportError", "cannot import name deque", 8)
    assert seen["bound"] == []


# An object laid out as the deque class, byte for byte, whose own type is
# `object`: what makes a class is its type, not its bytes. It is immortal,
# so that no reference count reaches its memory; that memory goes at exit,
# once the module's namespace no longer binds it.
LOOKALIKE = """
import atexit, ctypes

def lookalike(real):
    size = type.__basicsize__
    raw_malloc, raw_free = ctypes.pythonapi.PyMem_RawMalloc, ctypes.pythonapi.PyMem_RawFree
    raw_malloc.argtypes, raw_malloc.restype = [ctypes.c_size_t], ctypes.c_void_p
    raw_free.argtypes, raw_free.restype = [ctypes.c_void_p], None
    address = raw_malloc(size)
    ctypes.memmove(address, id(real), size)
    ctypes.c_uint64.from_address(address).value = 0xFFFFFFFF
    ctypes.c_void_p.from_address(address + ctypes.sizeof(ctypes.c_ssize_t)).value = id(object)

    def unmake():
        module = sys.modules.get(MODULE)
        if module is not None and id(vars(module).get("deque")) == address:
            del module.deque
        raw_free(address)

    atexit.register(unmake)
    made = ctypes.cast(address, ctypes.py_object).value
    assert type(made) is object and not isinstance(made, type)
    return made
"""


@pytest.mark.parametrize("replacement, expected", [
    # Not a class at all: used through its methods like any other deque.
    ("functools.partial(collections.deque)", {"result": ["B"]}),
    # A built-in class, not the deque: called with the entry points, as is.
    ("bytes", {"error": ["TypeError", "'str' object cannot be interpreted as an integer"]}),
    # Not a class, however like the deque its memory reads: called, as is.
    ("lookalike(collections.deque)", {"error": ["TypeError", "'object' object is not callable"]}),
], ids=["partial", "bytes", "lookalike"])
def test_deque_replaced_in_collections_before_import(replacement, expected):
    seen = observe(
        LOOKALIKE,
        f"""
        import collections, functools
        import wendlestock.analysis.program_flow.edges
        from wendlestock.analysis.program_flow.models import FlowNode
        real = collections.deque
        collections.deque = {replacement}
        g = import_graph()
        collections.deque = real
        try:
            result = g.find_unreachable_nodes({{"A": FlowNode("A")}}, [], ["A", "B"], ["A"])
            show(result=result)
        except Exception as e:
            show(error=[type(e).__name__, str(e)])
        """
    )
    assert seen == expected


def test_failed_executions_keep_no_reference_to_deque():
    # Each failed import is a new module whose execution binds deque before
    # it fails; once the module is gone, nothing of that binding remains,
    # however many executions were made.
    seen = observe(
        FAKE_MODELS,
        FAIL_ONCE,
        """
        import collections

        fail_once()
        before = sys.getrefcount(collections.deque)
        for _ in range(10):
            fail_once()
        failed = sys.getrefcount(collections.deque) - before

        # Mended: the module that succeeds holds one, in its namespace.
        sys.modules[PACKAGE + ".models"] = real_models
        g = import_graph()
        show(failed=failed, live=sys.getrefcount(collections.deque) - before,
             result=g.find_unreachable_nodes({"A": 1}, [], ["A", "B"], ["A"]))
        """
    )
    assert seen == {"failed": 0, "live": 1, "result": ["B"]}


@pytest.fixture
def package_copy(tmp_path):
    """A private copy of the installed package (the one the tests import)."""
    spec = importlib.util.find_spec("wendlestock")
    source = Path(next(iter(spec.submodule_search_locations)))
    site = tmp_path / "site"
    shutil.copytree(source, site / "wendlestock", ignore=shutil.ignore_patterns("__pycache__"))
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)
    env = {"PYTHONPATH": path, "PYTHONDONTWRITEBYTECODE": "1"}
    return site / "wendlestock" / "analysis" / "program_flow", env


def test_edges_module_missing(package_copy):
    directory, env = package_copy
    edges = directory / "edges.py"
    saved = edges.read_text()
    edges.unlink()
    seen = observe(
        f"""
        import wendlestock.analysis.program_flow.models
        try:
            import_graph()
        except BaseException as e:
            exc = e
        failed = last_frame_globals(exc)
        first = describe(exc)
        missing = exc.name
        bound = [k for k in failed if not k.startswith("__")]
        del exc

        with open({str(edges)!r}, "w") as f:
            f.write({saved!r})
        importlib.invalidate_caches()
        g = import_graph()
        show(
            first=first,
            missing=missing,
            bound=bound,
            copy=g.__file__.startswith({str(directory)!r}),
            keys=list(vars(g)),
        )
        """,
        env=env,
    )
    assert seen["first"] == failure("ModuleNotFoundError", f"No module named '{PACKAGE}.edges'", 10)
    assert seen["missing"] == f"{PACKAGE}.edges"
    assert seen["bound"] == ["deque"]
    assert seen["copy"] is True
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS


# ---- Execution on another module object, and the create step ----------------------


def test_execution_registers_the_module_only_where_none_is_registered():
    # A module object executed by hand (module_from_spec, exec_module) is
    # put in sys.modules when nothing is there under its name; one that is
    # there already, whatever it is, stays.
    seen = observe(
        """
        import types
        spec = importlib.util.find_spec(MODULE)
        placeholder = types.ModuleType(MODULE)
        sys.modules[MODULE] = placeholder
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        kept = sys.modules[MODULE] is placeholder
        show(kept=kept, complete=hasattr(module, "find_unreachable_nodes"))
        """
    )
    assert seen == {"kept": True, "complete": True}


def test_second_module_object_is_refused():
    # Two creations before any execution give two module objects; once the
    # first is live, executing the second is refused.
    seen = observe(
        """
        spec = importlib.util.find_spec(MODULE)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except BaseException as e:
            refusal = describe(e)
        second_keys = list(vars(second))
        sentinel = first.deque = object()
        third = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(third)
        show(
            distinct=first is not second,
            refusal=refusal,
            second_keys=second_keys,
            registered=sys.modules[MODULE] is first,
            imported=import_graph() is first,
            third=third is first,
            deque=first.deque is sentinel,
        )
        """
    )
    assert seen["distinct"] is True
    refusal = {
        "type": "RuntimeError",
        "message": "Module 'graph' has already been imported. Re-initialisation is not supported.",
        "cause": True,
        "context": True,
        "suppress": False,
        "module_entries": [],
    }
    got = seen["refusal"]
    assert SOURCE_FILE not in got.pop("last")
    assert got == refusal
    # Nothing was done to the refused module.
    assert set(seen["second_keys"]) <= HOST_NAMES
    assert seen["registered"] and seen["imported"] and seen["third"] and seen["deque"]


def test_every_other_module_object_is_refused():
    # Whichever module object went live, and whichever order the others were
    # made in, each of the others is refused and left as it was.
    seen = observe(
        """
        spec = importlib.util.find_spec(MODULE)
        made = [importlib.util.module_from_spec(spec) for _ in range(5)]
        live = made[2]
        spec.loader.exec_module(live)
        refusals = []
        for other in made[:2] + made[3:]:
            try:
                spec.loader.exec_module(other)
                refusals.append(None)
            except RuntimeError as e:
                refusals.append(str(e))
        show(refusals=refusals, empty=[set(vars(m)) <= HOST for m in made if m is not live],
             complete=hasattr(live, "find_unreachable_nodes"))
        """.replace("HOST", repr(set(HOST_NAMES)))
    )
    message = "Module 'graph' has already been imported. Re-initialisation is not supported."
    assert seen == {"refusals": [message] * 4, "empty": [True] * 4, "complete": True}


# A spec-like object for the loader's create step. The host reads `origin` to
# find the shared object first; the module's create step reads it after.
CUSTOM_SPEC = """
real = importlib.util.find_spec(MODULE)

class Spec:
    name = MODULE

    def __init__(self, later_origin, **attributes):
        self._origins = [real.origin]
        self._later_origin = later_origin
        for key, value in attributes.items():
            setattr(self, key, value)

    @property
    def origin(self):
        return self._origins.pop() if self._origins else self._later_origin

def created(**attributes):
    spec = Spec(**attributes)
    module = real.loader.create_module(spec)
    ns = vars(module)
    return module, {
        key: ns[key] if isinstance(ns.get(key), (str, type(None))) else type(ns[key]).__name__
        for key in ns
    }
"""


def test_create_copies_spec_attributes():
    seen = observe(
        CUSTOM_SPEC,
        """
        results = {}
        locations = ["/no/such/place"]
        m, results["full"] = created(
            later_origin=None, loader=real.loader, parent="some.package",
            submodule_search_locations=locations,
        )
        results["identities"] = [m.__path__ is locations, m.__loader__ is real.loader]
        m, results["none_locations"] = created(
            later_origin="/elsewhere/graph.so", loader=None, parent=None,
            submodule_search_locations=None,
        )
        m, results["missing"] = created(later_origin="/elsewhere/graph.so")

        class Broken(Spec):
            @property
            def parent(self):
                raise ValueError("parent unavailable")
        try:
            real.loader.create_module(Broken(later_origin=None, loader=real.loader))
        except BaseException as e:
            results["broken"] = [type(e).__name__, str(e), e.__context__ is None]

        # Each attribute failing in turn, the others all there: the failure
        # ends the step at once.
        results["each broken"] = {}
        present = dict(loader=real.loader, parent="some.package", submodule_search_locations=["/x"])
        for name in ["loader", "origin", "parent", "submodule_search_locations"]:
            def fail(self, name=name):
                if name == "origin" and self._origins:
                    return self._origins.pop()  # the host's own read
                raise ValueError(name + " unavailable")
            Failing = type("Failing", (Spec,), {name: property(fail)})
            attributes = {key: value for key, value in present.items() if key != name}
            try:
                real.loader.create_module(Failing(later_origin="/elsewhere/graph.so", **attributes))
                results["each broken"][name] = None
            except BaseException as e:
                results["each broken"][name] = [type(e).__name__, str(e), e.__context__ is None]
        results["live"] = MODULE in sys.modules
        show(**results)
        """
    )
    assert seen["full"] == {
        "__name__": MODULE,
        "__doc__": MODULE_DOC,
        "__package__": "some.package",
        "__loader__": "ExtensionFileLoader",
        "__spec__": None,
        "__file__": None,
        "__path__": "list",
    }
    assert seen["identities"] == [True, True]
    assert seen["none_locations"] == {
        "__name__": MODULE,
        "__doc__": MODULE_DOC,
        "__package__": None,
        "__loader__": None,
        "__spec__": None,
        "__file__": "/elsewhere/graph.so",
    }
    # Attributes the ModuleSpec lacks are skipped.
    assert seen["missing"] == {
        "__name__": MODULE,
        "__doc__": MODULE_DOC,
        "__package__": None,
        "__loader__": None,
        "__spec__": None,
        "__file__": "/elsewhere/graph.so",
    }
    assert seen["broken"] == ["ValueError", "parent unavailable", True]
    assert seen["each broken"] == {
        name: ["ValueError", f"{name} unavailable", True]
        for name in ["loader", "origin", "parent", "submodule_search_locations"]
    }
    assert seen["live"] is False


def test_create_returns_live_module_without_copying_again():
    seen = observe(
        CUSTOM_SPEC,
        """
        g = import_graph()
        before = dict(vars(g))
        m, _ = created(later_origin=None, loader=None, parent="other", submodule_search_locations=["/x"])
        show(same=m is g, unchanged=vars(g) == before, path=hasattr(g, "__path__"), package=g.__package__)
        """
    )
    assert seen == {"same": True, "unchanged": True, "path": False, "package": PACKAGE}


# ---- The version check ---------------------------------------------------------


def test_matching_version_issues_no_warning():
    seen = observe(
        """
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g = import_graph()
        show(caught=[str(w.message) for w in caught], ok=g.find_unreachable_nodes({}, [], [], []))
        """,
        env={"PYTHONWARNINGS": "error"},
    )
    assert seen == {"caught": [], "ok": []}


def _tool(name: str) -> str | None:
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


@pytest.fixture(scope="session")
def py312_site(tmp_path_factory):
    """The site of a build that believes it was compiled for 3.12."""
    if _tool("cmake") is None or _tool("ninja") is None:
        missing("cmake and ninja are needed to build the 3.12 variant (installed by the test extras)")
    env = dict(os.environ)
    # The compiler is not under test: keep a preloaded sanitizer runtime out of it.
    for key in ("LD_PRELOAD", "PYTHONMALLOC"):
        env.pop(key, None)
    env["PYTHON_FOR_BUILD"] = sys.executable
    # Built in a directory of this session's own, never in the repository.
    env["VARIANT_DIR"] = str(tmp_path_factory.mktemp("py312"))
    proc = subprocess.run(
        [str(REPO / "tools" / "build-variant.sh"), "py312", "-DGRAPH_COMPILE_TIME_PY_VERSION=3.12"],
        cwd=REPO,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    if proc.returncode != 0:
        pytest.fail(f"building the 3.12 variant failed:\n{proc.stdout}\n{proc.stderr}")
    return Path(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def py312_env(py312_site):
    path = os.pathsep.join(p for p in (str(py312_site), os.environ.get("PYTHONPATH")) if p)
    return {"PYTHONPATH": path, "PYTHONDONTWRITEBYTECODE": "1"}


def test_version_mismatch_warns_once_and_import_goes_on(py312_env, py312_site):
    seen = observe(
        """
        import importlib._bootstrap
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g = import_graph()
            first = [(type(w.message).__name__, w.category.__name__, str(w.message), w.filename, w.lineno) for w in caught]
            del sys.modules[MODULE]
            again = import_graph()
            reloaded = importlib.reload(again)
            later = len(caught) - len(first)
        # Stack level 1 names the innermost Python frame: the import system's
        # helper that calls the extension's exec step.
        helper = importlib._bootstrap._call_with_frames_removed.__code__
        show(
            first=first,
            later=later,
            helper=[helper.co_filename, sorted({line for *_, line in helper.co_lines() if line})],
            same=[again is g, reloaded is g],
            origin=g.__file__,
            result=g.find_unreachable_nodes({}, [], ["A"], []),
            keys=list(vars(g)),
        )
        """,
        env=py312_env,
    )
    assert len(seen["first"]) == 1
    message_type, category, text, filename, lineno = seen["first"][0]
    assert (message_type, category, text) == ("RuntimeWarning", "RuntimeWarning", VERSION_WARNING)
    helper_file, helper_lines = seen["helper"]
    assert filename == helper_file == "<frozen importlib._bootstrap>"
    assert lineno in helper_lines
    assert seen["later"] == 0
    assert seen["same"] == [True, True]
    assert seen["origin"].startswith(str(py312_site))
    assert seen["result"] == ["A"]
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS


def test_version_warning_as_error_fails_import(py312_env):
    env = dict(py312_env, PYTHONWARNINGS="error::RuntimeWarning")
    seen = observe(
        """
        try:
            import_graph()
        except BaseException as e:
            first = describe(e)
            first["entries"] = entries(e)
        registered = MODULE in sys.modules

        # The same through the loader, keeping hold of the module object.
        spec = importlib.util.find_spec(MODULE)
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except BaseException as e:
            direct = describe(e)
        failed_keys = list(vars(failed))

        # The next attempt runs execution from its start, the check included.
        try:
            import_graph()
        except BaseException as e:
            retry = describe(e)

        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g = import_graph()
        show(
            first=first,
            registered=registered,
            direct=direct,
            failed_keys=failed_keys,
            retry=retry,
            caught=[str(w.message) for w in caught],
            new=g is not failed,
            keys=list(vars(g)),
        )
        """,
        env=env,
    )
    for key in ("first", "direct", "retry"):
        got = seen[key]
        assert (got["type"], got["message"]) == ("RuntimeWarning", VERSION_WARNING), key
        assert got["module_entries"] == [], key
        assert got["cause"] and got["context"], key
    assert all(entry[1] != SOURCE_FILE for entry in seen["first"]["entries"])
    assert seen["registered"] is False
    # Stopped at the check: no import ran and no function was bound.
    assert [k for k in seen["failed_keys"] if k not in HOST_NAMES] == ["__builtins__"]
    assert seen["caught"] == [VERSION_WARNING]
    assert seen["new"] is True
    assert [k for k in seen["keys"] if k not in HOST_NAMES] == OWN_BINDINGS


# ---- Interpreters ------------------------------------------------------------------

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

# A subinterpreter that shares the main one's settings, so that the host lets
# the import reach the module's create step.
SUBINTERPRETER = """
import _interpreters

def in_subinterpreter(code):
    config = _interpreters.new_config("legacy")
    interp = _interpreters.create(config)
    try:
        _interpreters.run_string(interp, PRELUDE_SOURCE + code)
    finally:
        _interpreters.destroy(interp)

SUB_IMPORT = '''
try:
    g = import_graph()
    print("SUB", json.dumps(["ok", g.find_unreachable_nodes({}, [], ["A"], [])]), flush=True)
except BaseException as e:
    print("SUB", json.dumps(["failed", describe(e)]), flush=True)
'''
"""


def subinterpreter_code(*parts: str) -> str:
    return "\n".join(textwrap.dedent(p) for p in (f"PRELUDE_SOURCE = {PRELUDE!r}", SUBINTERPRETER, *parts))


def sub_results(stdout: str) -> list:
    return [json.loads(line[4:]) for line in stdout.splitlines() if line.startswith("SUB ")]


@pytest.fixture
def subinterpreters():
    require_module("_interpreters", "the interpreter offers no subinterpreters")


@pytest.mark.usefixtures("subinterpreters")
def test_another_interpreter_is_refused_while_the_module_is_live():
    result = run_python(
        PRELUDE
        + subinterpreter_code(
            """
            g = import_graph()
            in_subinterpreter(SUB_IMPORT)
            show(still=g.find_unreachable_nodes({}, [], ["A"], []), same=import_graph() is g)
            """
        )
    )
    (sub,) = sub_results(result.stdout)
    assert sub[0] == "failed"
    assert (sub[1]["type"], sub[1]["message"]) == ("ImportError", INTERPRETER_CHANGE)
    assert sub[1]["module_entries"] == []
    assert json.loads(result.stdout.strip().splitlines()[-1]) == {"still": ["A"], "same": True}


@pytest.mark.usefixtures("subinterpreters")
@pytest.mark.parametrize("sub_import", ["succeeds", "fails"])
def test_first_interpreter_to_ask_is_recorded(sub_import):
    # The first creation records its interpreter, whether or not the import
    # then succeeds; the main interpreter asking later is refused.
    breaking = FAKE_MODELS if sub_import == "fails" else ""
    result = run_python(
        PRELUDE
        + subinterpreter_code(
            f"""
            in_subinterpreter({breaking!r} + SUB_IMPORT)
            attempts = []
            for _ in range(2):
                try:
                    import_graph()
                except BaseException as e:
                    attempts.append(describe(e))
            show(attempts=attempts)
            """
        )
    )
    (sub,) = sub_results(result.stdout)
    if sub_import == "succeeds":
        assert sub == ["ok", ["A"]]
    else:
        assert sub[0] == "failed" and sub[1]["message"] == "cannot import name FlowEdgeType"
    attempts = json.loads(result.stdout.strip().splitlines()[-1])["attempts"]
    assert len(attempts) == 2
    for attempt in attempts:
        assert (attempt["type"], attempt["message"]) == ("ImportError", INTERPRETER_CHANGE)
        assert attempt["module_entries"] == []
        assert attempt["cause"] and attempt["context"]


# ---- Names the passes use as bound by the import -------------------------------
#
# The passes look their model names up in the module's namespace and
# builtins at every use; these cases change what the import binds there.


def test_builtins_are_those_bound_by_the_successful_import():
    # A first import attempt runs while `sys.modules["builtins"]` is a
    # stand-in and fails (the models cannot be imported); the second one
    # succeeds with the real builtins. A name found only among the builtins
    # must come from the module bound as that module's `__builtins__`.
    proc = run_python(f"""
        import builtins, sys, types
        sys.path.insert(0, {str(TESTS)!r})
        import wendlestock.analysis.program_flow
        real = sys.modules["builtins"]
        stand_in = types.ModuleType("builtins")
        stand_in.deque = lambda entries: (_ for _ in ()).throw(AssertionError("the stand-in's deque"))
        models = "wendlestock.analysis.program_flow.models"
        sys.modules["builtins"] = stand_in
        sys.modules[models] = None
        try:
            import wendlestock.analysis.program_flow.graph
        except ImportError:
            pass
        else:
            raise SystemExit("the first import attempt succeeded")
        finally:
            sys.modules["builtins"] = real
            del sys.modules[models]
        from wendlestock.analysis.program_flow import graph
        assert graph.__builtins__ is real, graph.__builtins__

        import reference
        import strict
        from recording import Log, recording_deque

        endings = []
        for module in (graph, reference):
            log = Log()
            del module.deque
            builtins.deque = recording_deque(log)
            endings.append(strict.run_pass(module, "find_unreachable_nodes", {{"A": 1, "B": 1}}, [],
                                           ["A", "B", "C"], ["A"], log=log))
            del builtins.deque
        strict.check(*endings)
        assert endings[0].value == ["B", "C"] and endings[0].log[0] == "deque(['A'])", endings[0]
        print("same")
    """, check=False)
    assert proc.returncode == 0 and proc.stdout.strip() == "same", proc.stdout + proc.stderr


def test_deque_bound_at_import_to_a_subclass_of_its_own():
    # `collections.deque` is a Python subclass when the module is executed:
    # the passes must use it as Python code would, every method call seen.
    proc = run_python(f"""
        import sys, types
        sys.path.insert(0, {str(TESTS)!r})
        import strict
        import collections as real_collections
        import wendlestock.analysis.program_flow.models

        log = []

        class Logged(real_collections.deque):
            def popleft(self):
                log.append("popleft")
                return super().popleft()

            def append(self, item):
                log.append(("append", item))
                super().append(item)

            def __bool__(self):
                log.append("bool")
                return len(self) > 0

        fake = types.ModuleType("collections")
        fake.deque = Logged
        sys.modules["collections"] = fake
        try:
            from wendlestock.analysis.program_flow import graph
        finally:
            sys.modules["collections"] = real_collections
        assert graph.deque is Logged, graph.deque
        import reference  # imported already, by strict
        reference.deque = Logged

        endings = []
        for module in (graph, reference):
            del log[:]
            endings.append(strict.run_pass(module, "find_unreachable_nodes", {{"A": 1, "B": 1, "C": 1}},
                                           [types.SimpleNamespace(source="A", target="B", edge_type=graph.FlowEdgeType.GO_TO,
                                                                  range_members=[])],
                                           ["A", "B", "C"], ["A"], log=log))
        strict.check(*endings)
        assert endings[0].value == ["C"] and "popleft" in endings[0].log, endings[0]
        print("same")
    """, check=False)
    assert proc.returncode == 0 and proc.stdout.strip() == "same", proc.stdout + proc.stderr


# ---- Odd specs, namespaces and sys.modules ---------------------------------


@pytest.mark.parametrize("attribute", ["name", "loader", "origin", "submodule_search_locations"])
def test_create_passes_on_a_failing_spec_read(attribute):
    # The host reads `name` and `origin` itself before the module's create
    # step does; the read that fails is the module's own.
    seen = observe(
        CUSTOM_SPEC,
        f"""
        attribute = {attribute!r}
        reads = {{"name": 0, "origin": 0}}

        class Broken(Spec):
            pass

        def failing(own_reads, value):
            def get(self):
                reads[attribute] = reads.get(attribute, 0) + 1
                if reads[attribute] > own_reads:
                    raise ValueError(attribute + " unavailable")
                return value
            return property(get)

        host_reads = {{"name": 2, "origin": 1}}.get(attribute, 0)
        Broken.name = MODULE
        setattr(Broken, attribute, failing(host_reads, MODULE if attribute == "name" else real.origin))
        given = {{"loader": real.loader, "parent": None}}
        given.pop(attribute, None)
        spec = Broken(later_origin=None, **given)
        try:
            real.loader.create_module(spec)
        except BaseException as e:
            show(error=[type(e).__name__, str(e), e.__context__ is None], live=MODULE in sys.modules)
        else:
            show(error=None)
        """
    )
    assert seen["error"] == ["ValueError", f"{attribute} unavailable", True]
    assert seen["live"] is False


def test_models_module_that_is_not_a_module():
    # Neither the names asked for nor a `__name__` to find submodules by.
    seen = observe(
        """
        import wendlestock.analysis.program_flow.edges
        sys.modules[PACKAGE + ".models"] = types.SimpleNamespace()
        try:
            import_graph()
        except BaseException as e:
            show(error=describe(e))
        """
    )
    assert seen["error"] == failure("ImportError", "cannot import name BranchNode", 11)


# A key planted in the namespace before execution, with the hash of one of
# the names execution binds and an equality that follows a script: each
# comparison takes the next answer (True, False, "raise"), the last one
# repeating.
PLANTED = """
spec = importlib.util.find_spec(MODULE)

class Planted(str):
    def __new__(cls, name, answers):
        self = super().__new__(cls, "planted " + name)
        self.name, self.answers = name, list(answers)
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if type(other) is not str or other != self.name:
            return False
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if answer == "raise":
            raise LookupError("compared with " + self.name)
        return answer

    __ne__ = str.__ne__

def run_planted(name, answers):
    module = importlib.util.module_from_spec(spec)
    vars(module)[Planted(name, answers)] = 0
    try:
        spec.loader.exec_module(module)
    except BaseException as e:
        return describe(e)
    return None
"""


@pytest.mark.parametrize("name, line", [
    ("deque", 8),
    ("build_fall_through_edges", 14),
    ("compute_convergence_nodes", 60),
    ("find_unreachable_nodes", 79),
    ("__test__", 1),
])
def test_planted_key_that_raises_fails_the_binding(name, line):
    seen = observe(PLANTED, f"""
        show(error=run_planted({name!r}, ["raise"]))
        """)
    error = seen["error"]
    assert (error["type"], error["message"]) == ("LookupError", f"compared with {name}")
    assert error["context"] and error["cause"]
    assert error["module_entries"] == [[INIT, line]]


def test_planted_builtins_key_that_raises_fails_before_any_step():
    seen = observe(PLANTED, """
        show(error=run_planted("__builtins__", ["raise"]))
        """)
    error = seen["error"]
    assert (error["type"], error["message"]) == ("LookupError", "compared with __builtins__")
    assert error["module_entries"] == []


@pytest.mark.parametrize("answers", [["raise"], [False, "raise"]], ids=["first", "second"])
def test_sys_modules_key_that_raises(answers):
    # A key of sys.modules with the hash of the module's own name, or of
    # "builtins", that fails the lookup or the registration.
    seen = observe(PLANTED, f"""
        results = {{}}
        for name in (MODULE, "builtins"):
            key = Planted(name, [False])
            module = importlib.util.module_from_spec(spec)
            # The real entry would be met first.
            real_entry = sys.modules.pop(name, None)
            sys.modules[key] = None
            key.answers = {answers!r}
            try:
                spec.loader.exec_module(module)
            except BaseException as e:
                results[name] = describe(e)
            else:
                results[name] = None
            finally:
                key.answers = [False]
                del sys.modules[key]
                sys.modules.pop(name, None)
                if real_entry is not None:
                    sys.modules[name] = real_entry
        show(**results)
        """)
    own = seen[MODULE]
    assert (own["type"], own["message"]) == ("LookupError", f"compared with {MODULE}")
    assert own["module_entries"] == [[INIT, 1]]
    builtins_error = seen["builtins"]
    assert (builtins_error["type"], builtins_error["message"]) == ("LookupError", "compared with builtins")
    assert builtins_error["module_entries"] == []
