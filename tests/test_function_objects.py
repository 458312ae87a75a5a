"""What the three function objects expose besides being called.

They are the module's own type, so these tests hold the module alone, not
tests/reference.py (whose passes are plain Python functions).
"""

from __future__ import annotations

import copy
import gc
import inspect
import json
import pickle
import pickletools
import sys
import typing

import pytest
from conftest import MODULE, SOURCE_FILE, run_python

from wendlestock.analysis.program_flow.models import BranchNode, FlowEdge, FlowNode

FUNCTION_NAMES = ("build_fall_through_edges", "compute_convergence_nodes", "find_unreachable_nodes")

# Written out line by line: no dedenting, two spaces after some full stops,
# and a last line of exactly four spaces with no newline after it.
DOCSTRINGS = {
    "build_fall_through_edges": (
        "Build fall-through edges between sequential paragraphs.\n"
        "\n"
        "    In COBOL, when a paragraph finishes without a GO TO or STOP RUN,\n"
        "    execution falls through to the next paragraph. This adds those\n"
        "    implicit edges unless the paragraph ends with a terminator.\n"
        "    "
    ),
    "compute_convergence_nodes": (
        "Set convergence_node on each branch decision.\n"
        "\n"
        "    The convergence node is the paragraph that execution reaches after all\n"
        "    arms of the branch complete.  For the common case this is the paragraph\n"
        "    that follows the branch's parent procedure in source order (i.e. the\n"
        "    target of the parent's FALL_THROUGH edge).  Called after\n"
        "    :func:`build_fall_through_edges` so those edges are already present.\n"
        "    "
    ),
    "find_unreachable_nodes": (
        "Find nodes not reachable from any entry point via internal edges.\n"
        "\n"
        "    Uses breadth-first search from all known entry points. Nodes that\n"
        "    cannot be reached are returned as unreachable, in source order.\n"
        "\n"
        "    THRU ranges (``PERFORM A THRU C``, SORT/MERGE procedure ranges) execute\n"
        "    every paragraph the range physically spans, so each ``range_members``\n"
        "    entry counts as a neighbor of the edge's source. Without this, an\n"
        "    intermediate member whose fall-through edge from the preceding member is\n"
        "    suppressed (e.g. the predecessor contains a GO TO) was falsely reported\n"
        "    unreachable even though the range provably executes it.\n"
        "    "
    ),
}
DOC_LENGTHS = {"build_fall_through_edges": 261, "compute_convergence_nodes": 409, "find_unreachable_nodes": 643}

ANNOTATIONS = {
    "build_fall_through_edges": [
        ("nodes", "dict[str, FlowNode]"),
        ("edges", "list[FlowEdge]"),
        ("ordered_procedures", "list[str]"),
        ("terminating_paragraphs", "set[str]"),
        ("return", "None"),
    ],
    "compute_convergence_nodes": [
        ("edges", "list[FlowEdge]"),
        ("branch_nodes", "list[BranchNode]"),
        ("return", "None"),
    ],
    "find_unreachable_nodes": [
        ("nodes", "dict[str, FlowNode]"),
        ("edges", "list[FlowEdge]"),
        ("ordered_procedures", "list[str]"),
        ("entry_points", "list[str]"),
        ("return", "list[str]"),
    ],
}

# The annotation strings, evaluated in the module's namespace.
TYPE_HINTS = {
    "build_fall_through_edges": {
        "nodes": dict[str, FlowNode],
        "edges": list[FlowEdge],
        "ordered_procedures": list[str],
        "terminating_paragraphs": set[str],
        "return": type(None),
    },
    "compute_convergence_nodes": {
        "edges": list[FlowEdge],
        "branch_nodes": list[BranchNode],
        "return": type(None),
    },
    "find_unreachable_nodes": {
        "nodes": dict[str, FlowNode],
        "edges": list[FlowEdge],
        "ordered_procedures": list[str],
        "entry_points": list[str],
        "return": list[str],
    },
}

per_function = pytest.mark.parametrize("name", FUNCTION_NAMES)


@per_function
def test_names_and_module(graph, name):
    function = getattr(graph, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == MODULE
    assert type(function.__name__) is str and type(function.__module__) is str



@per_function
def test_size_is_the_fixed_size_of_its_type(graph, name):
    # Not a variable-size object: sys.getsizeof counts the type's basic
    # size and the collector's header, as for a Python function.
    function = getattr(graph, name)

    def python_function():
        pass

    header = sys.getsizeof(python_function) - type(python_function).__basicsize__
    assert type(function).__itemsize__ == 0
    assert sys.getsizeof(function) == type(function).__basicsize__ + header

@per_function
def test_docstring_exact(graph, name):
    doc = getattr(graph, name).__doc__
    assert type(doc) is str
    assert len(DOCSTRINGS[name]) == DOC_LENGTHS[name]
    assert doc == DOCSTRINGS[name]
    assert doc.endswith(".\n    ")


@per_function
def test_annotations(graph, name):
    function = getattr(graph, name)
    annotations = function.__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == ANNOTATIONS[name]
    assert all(type(value) is str for value in annotations.values())
    # The same dictionary on every read, not a fresh copy.
    assert function.__annotations__ is annotations
    assert function.__annotations__ is annotations


def test_each_function_has_its_own_annotations(graph):
    dicts = [getattr(graph, name).__annotations__ for name in FUNCTION_NAMES]
    assert len({id(d) for d in dicts}) == 3


@per_function
def test_globals_is_module_namespace_and_annotations_evaluate_there(graph, name):
    function = getattr(graph, name)
    assert function.__globals__ is graph.__dict__
    assert typing.get_type_hints(function) == TYPE_HINTS[name]
    for key, text in function.__annotations__.items():
        expected = TYPE_HINTS[name][key]
        assert eval(text, function.__globals__) == (None if expected is type(None) else expected)


@per_function
def test_garbage_collector_sees_what_a_function_holds(graph, name):
    # The namespace holds the function and the function holds the
    # namespace: the collector breaks such a cycle (a module dropped from
    # sys.modules) only if it is shown every reference, __globals__ first.
    function = getattr(graph, name)
    assert gc.is_tracked(function)
    referents = gc.get_referents(function)
    for attribute in ("__globals__", "__annotations__", "__code__", "__doc__", "__name__", "__module__"):
        assert any(r is getattr(function, attribute) for r in referents), attribute
    for parameter in function.__code__.co_varnames:  # the very interned names
        assert any(r is parameter for r in referents), parameter
    # The builtins its name lookups fall back to, as bound when it was made.
    assert any(r is vars(graph)["__builtins__"] for r in referents)
    assert type(function) in referents


@per_function
def test_signature(graph, name):
    signature = inspect.signature(getattr(graph, name))
    expected = ANNOTATIONS[name]
    assert [(p.name, p.annotation) for p in signature.parameters.values()] == expected[:-1]
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
    assert signature.return_annotation == expected[-1][1]


DEFINITION_LINES = {"build_fall_through_edges": 14, "compute_convergence_nodes": 60, "find_unreachable_nodes": 79}


@per_function
def test_code_names_the_function_where_its_traceback_entries_do(graph, name):
    # As a Python function's code does: its own name, the file and line its
    # traceback entries give, and the parameters as its only locals.
    code = getattr(graph, name).__code__
    assert (code.co_name, code.co_qualname) == (name, name)
    assert (code.co_filename, code.co_firstlineno) == (SOURCE_FILE, DEFINITION_LINES[name])
    assert code.co_varnames == tuple(p for p, _ in ANNOTATIONS[name][:-1])
    assert code.co_argcount == code.co_nlocals == len(code.co_varnames)


def test_read_through_instance_binds_it_as_first_argument(graph):
    class NodeMap(dict):
        find = graph.find_unreachable_nodes
        converge = graph.compute_convergence_nodes

    nodes = NodeMap(A=FlowNode("A"), B=FlowNode("B"))
    bound = nodes.find
    assert bound.__self__ is nodes
    assert bound.__func__ is graph.find_unreachable_nodes
    # `nodes` is the first argument: B is in it but nothing leads there.
    assert nodes.find([], ["A", "B"], ["A"]) == ["B"]
    assert nodes.find(edges=[], ordered_procedures=["A", "B"], entry_points=["A", "B"]) == []
    with pytest.raises(TypeError) as info:
        nodes.converge()
    assert str(info.value) == "compute_convergence_nodes() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as info:
        nodes.find([], [], [], [])
    assert str(info.value) == "find_unreachable_nodes() takes exactly 4 positional arguments (5 given)"
    with pytest.raises(TypeError) as info:
        nodes.find([], [], [], nodes={})
    assert str(info.value) == "find_unreachable_nodes() got multiple values for keyword argument 'nodes'"


@per_function
def test_read_through_class_is_the_function(graph, name):
    function = getattr(graph, name)
    holder = type("Holder", (), {"f": function})
    assert holder.f is function
    assert vars(holder)["f"] is function
    assert type(function).__get__(function, None, holder) is function


def test_plain_call_has_no_implicit_first_argument(graph):
    edges = [FlowEdge("A", "B", graph.FlowEdgeType.FALL_THROUGH)]
    branch = BranchNode("A")
    assert graph.compute_convergence_nodes(edges, [branch]) is None
    assert branch.convergence_node == "B"


def _pickled_strings(data: bytes) -> list[str]:
    return [arg for _, arg, _ in pickletools.genops(data) if isinstance(arg, str)]


@per_function
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_by_reference(graph, name, protocol):
    function = getattr(graph, name)
    data = pickle.dumps(function, protocol)
    assert pickle.loads(data) is function
    strings = _pickled_strings(data)
    if protocol < 4:
        assert f"{MODULE} {name}" in strings  # GLOBAL "module name"
    else:
        assert MODULE in strings and name in strings
    # By reference: nothing of the object itself travels.
    assert not any("paragraph" in s for s in strings)


def test_pickle_loads_in_fresh_process_by_importing_module(graph):
    data = pickle.dumps([getattr(graph, name) for name in FUNCTION_NAMES], 2)
    result = run_python(
        f"""
        import pickle, sys
        assert {MODULE!r} not in sys.modules
        functions = pickle.loads({data!r})
        graph = sys.modules[{MODULE!r}]
        print([f is getattr(graph, f.__name__) for f in functions])
        """
    )
    assert result.stdout.strip() == "[True, True, True]"


@per_function
def test_copy_returns_same_object(graph, name):
    function = getattr(graph, name)
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function


@per_function
def test_repr(graph, name):
    function = getattr(graph, name)
    assert repr(function) == f"<function {name} at {id(function):#x}>"


@per_function
def test_get_with_none_for_the_instance_is_the_function(graph, name):
    function = getattr(graph, name)
    assert function.__get__(None, object) is function


@per_function
def test_get_with_none_and_a_class_is_the_function_as_for_python_functions(graph, name):
    def python_function():
        pass

    function = getattr(graph, name)
    assert python_function.__get__(None, int) is python_function
    assert function.__get__(None, int) is function


def test_weakref_callback_runs_when_the_module_frees_its_function():
    # A weak reference the module's own namespace keeps outlives the
    # function at interpreter exit: its callback runs then, as for a Python
    # function's.
    result = run_python(
        f"""
        import sys, weakref
        import {MODULE} as graph

        def python_function():
            pass

        def called(kind):
            def callback(ref):
                sys.stdout.write(kind + " " + str(ref() is None) + "\\n")
                sys.stdout.flush()
            return callback

        graph.keep = weakref.ref(graph.build_fall_through_edges, called("native"))
        graph.python_function = python_function
        graph.keep_python = weakref.ref(python_function, called("python"))
        del python_function
        """
    )
    assert sorted(result.stdout.split("\n")[:-1]) == ["native True", "python True"], result.stdout + result.stderr


def test_a_function_that_dies_releases_what_it_holds():
    # Taken out of the namespace, each function is held by nothing else:
    # when it goes, it gives back its references to the namespace, its code,
    # its annotations and its docstring, as a Python function does, and to
    # the builtins module its name lookups fall back to.
    result = run_python(
        f"""
        import json, sys
        import {MODULE} as graph

        namespace = vars(graph)
        released = {{}}
        for name in {FUNCTION_NAMES!r}:
            function = namespace.pop(name)
            held = [function.__globals__, function.__code__, function.__annotations__, function.__doc__,
                    sys.modules["builtins"]]
            before = [sys.getrefcount(o) for o in held]
            del function
            after = [sys.getrefcount(o) for o in held]
            released[name] = [b - a for b, a in zip(before, after)]
        print(json.dumps(released))
        """
    )
    assert json.loads(result.stdout) == {name: [1, 1, 1, 1, 1] for name in FUNCTION_NAMES}


@per_function
def test_descriptor_slot_given_none_for_the_instance_is_the_function(graph, name):
    # `__get__` turns a None instance into NULL before the slot sees it; C
    # code calling the slot itself may pass None, which a Python function
    # also takes as "read through the class".
    ctypes = pytest.importorskip("ctypes")
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    descr_get = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    tp_descr_get = 54  # typeslots.h

    def python_function():
        pass

    function = getattr(graph, name)
    for f in (python_function, function):
        slot = descr_get(get_slot(type(f), tp_descr_get))
        assert slot(f, None, int) is f
        assert slot(f, None, None) is f
        bound = slot(f, 5, int)
        assert bound.__self__ == 5 and bound.__func__ is f


def test_the_function_type_is_immutable_and_makes_no_instances():
    from wendlestock.analysis.program_flow import graph

    kind = type(graph.find_unreachable_nodes)
    assert all(type(getattr(graph, name)) is kind for name in FUNCTION_NAMES)
    with pytest.raises(TypeError, match=r"^cannot create '.*pass_function' instances$"):
        kind()
    with pytest.raises(TypeError, match=r"^cannot set 'extra' attribute of immutable type '.*pass_function'$"):
        kind.extra = 1
    assert kind.__flags__ & (1 << 8) and kind.__flags__ & (1 << 14)  # immutable; a GC type
