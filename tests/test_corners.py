"""Corners of the caller's objects that the other tables leave out: a type
with only the old `tp_getattr` hook, members whose reads are audited, a
global found among the builtins
while another namespace key holds the same object, a class out of version
tags, a class dict with a key that is not a str, an attribute named '',
a namespace lookup that raises, exception chains through a failing pass,
and a traceback entry that cannot be allocated.

Each case runs on the module and on the reference (tests/reference.py) and
the two endings must agree in every detail `strict.check` compares. Nothing
here assumes the module's shortcuts are compiled in: the generic build must
pass the same cases.
"""

from __future__ import annotations

import builtins
import ctypes
import importlib.util
import sys
import types
from dataclasses import dataclass, field

import pytest

import reference
from conftest import MODULE, module_entries, run_python
from stand_ins import (MEMBER_TABLES, PY_AUDIT_READ, PY_READONLY, PY_T_OBJECT_EX, PY_TP_MEMBERS, MemberDef, TypeSlot,
                       TypeSpec, member_of, out_of_version_tags, type_with_members)
from strict import capture, check
from wendlestock.analysis.program_flow import graph
from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO
NS = types.SimpleNamespace
MODEL_NAMES = ("FlowEdge", "FlowEdgeType", "INTERNAL_EDGE_TYPES", "deque")


class Restored:
    """The two modules' namespaces (their order included) and the builtins'
    model names, put back as they were whatever a case did to them."""

    def __enter__(self):
        self.saved = {impl: list(vars(impl).items()) for impl in (graph, reference)}
        return self

    def __exit__(self, *exc_info):
        for impl, items in self.saved.items():
            namespace = vars(impl)
            namespace.clear()
            namespace.update(items)
        for name in MODEL_NAMES:
            vars(builtins).pop(name, None)


def both(scenario, **kwargs):
    """Runs `scenario(impl, log)` for the module, then for the reference,
    each from the same namespaces, and checks that the endings agree."""
    endings = []
    for impl in (graph, reference):
        log: list = []
        with Restored():
            endings.append(capture(lambda: scenario(impl, log), log=log, collect=True))
    check(*endings, **kwargs)
    return endings


def convergence(impl, edges, parents="ABCD"):
    branches = [NS(parent_proc=p) for p in parents]
    impl.compute_convergence_nodes(edges, branches)
    return [b.convergence_node for b in branches]


class Hook:
    """An edge kind whose comparison with FALL_THROUGH runs `action` and
    answers False."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return False

    __hash__ = object.__hash__


# ---- a type with only tp_getattr -------------------------------------------


_PY_TP_GETATTR = 57  # typeslots.h
_PY_TP_SETATTR = 68
_PY_TPFLAGS_DEFAULT = 0
_GETATTR = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_char_p)
_SETATTR = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_char_p, ctypes.py_object)
# What each instance answers, by id; the answer for a name it lacks is None
# (a ctypes callback cannot raise).
_ATTRIBUTES: dict[int, dict[str, object]] = {}


@_GETATTR
def _old_style_getattr(obj, name):
    return _ATTRIBUTES.get(id(obj), {}).get(name.decode(), None)


@_SETATTR
def _old_style_setattr(obj, name, value):
    _ATTRIBUTES.setdefault(id(obj), {})[name.decode()] = value
    return 0


def _make_old_style_type(name, *slots):
    """A type made by PyType_FromSpec with the old char * hooks only
    (Py_tp_getattr, Py_tp_setattr) and no Py_tp_getattro or
    Py_tp_setattro: those stay NULL, and attribute reads and writes go
    through the old hooks."""
    table = (TypeSlot * (len(slots) + 1))(*(TypeSlot(slot, ctypes.cast(hook, ctypes.c_void_p)) for slot, hook in slots),
                                       TypeSlot(0, None))
    spec = TypeSpec(name, 0, 0, _PY_TPFLAGS_DEFAULT, table)
    make = ctypes.pythonapi.PyType_FromSpec
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(TypeSpec)]
    return make(ctypes.byref(spec))


OldStyle = _make_old_style_type(b"corners.OldStyle", (_PY_TP_GETATTR, _old_style_getattr))
OldStyleWritable = _make_old_style_type(b"corners.OldStyleWritable", (_PY_TP_GETATTR, _old_style_getattr),
                                        (_PY_TP_SETATTR, _old_style_setattr))


def old_style(kind=OldStyle, **attributes):
    obj = kind()
    _ATTRIBUTES[id(obj)] = attributes
    return obj


def test_the_old_style_type_has_no_getattro():
    # What the cases below rely on: tp_getattro (type.__getattribute__ of
    # the slot wrappers) is absent, the old hook answers.
    assert "__getattribute__" not in vars(OldStyle)
    getattro = ctypes.c_void_p.from_address(id(OldStyle) + _TP_GETATTRO_OFFSET).value
    assert getattro is None
    obj = old_style(source="A")
    assert obj.source == "A" and obj.missing is None
    setattro = ctypes.c_void_p.from_address(id(OldStyleWritable) + _TP_SETATTRO_OFFSET).value
    assert setattro is None
    writable = old_style(OldStyleWritable)
    writable.target = "B"
    assert writable.target == "B"


# The offset of tp_getattro in PyTypeObject (3.13, standard build):
# ob_refcnt, ob_type, ob_size, tp_name, tp_basicsize, tp_itemsize,
# tp_dealloc, tp_vectorcall_offset, tp_getattr, tp_setattr, tp_as_async,
# tp_repr, tp_as_number, tp_as_sequence, tp_as_mapping, tp_hash, tp_call,
# tp_str, then tp_getattro: 18 pointer-sized fields before it.
_TP_GETATTRO_OFFSET = 18 * ctypes.sizeof(ctypes.c_void_p)
_TP_SETATTRO_OFFSET = 19 * ctypes.sizeof(ctypes.c_void_p)


def old_style_edges_in_convergence(impl, log):
    edges = [old_style(edge_type=FT, source=s, target=t) for s, t in ("AB", "BC", "CD")]
    edges.insert(1, old_style(edge_type=GO, source="X", target="Y"))
    return convergence(impl, edges)


def old_style_edges_in_reachability(impl, log):
    edges = [old_style(edge_type=GO, source="A", target="B", range_members=["C"]),
             old_style(edge_type=GO, source="B", target="D", range_members=[]),
             old_style(edge_type=FT, source="C", target="E", range_members=[])]
    return impl.find_unreachable_nodes(dict.fromkeys("ABCDE"), edges, list("ABCDE"), ["A"])


def old_style_nodes_in_fall_through(impl, log):
    nodes = {n: old_style(location=(n, i)) for i, n in enumerate("ABCD")}
    edges = []
    impl.build_fall_through_edges(nodes, edges, list("ABCD"), {"B"})
    return [(e.source, e.target, e.location) for e in edges]


def old_style_branches_in_convergence(impl, log):
    # convergence_node is written through the old tp_setattr hook.
    edges = [NS(edge_type=FT, source=s, target=t) for s, t in ("AB", "BC")]
    branches = [old_style(OldStyleWritable, parent_proc=p) for p in "ABC"]
    impl.compute_convergence_nodes(edges, branches)
    return [_ATTRIBUTES[id(b)].get("convergence_node") for b in branches]


@pytest.mark.parametrize("scenario", [old_style_edges_in_convergence, old_style_edges_in_reachability,
                                      old_style_nodes_in_fall_through, old_style_branches_in_convergence],
                         ids=lambda s: s.__name__)
def test_objects_read_through_the_old_getattr_hook(scenario):
    both(scenario)


# ---- an AttributeError that names its own attribute or object -----------------
#
# The generic read gives a failing hook's AttributeError its `name` and
# `obj` only when it has neither: one that brings either keeps both as they
# are.


class _RaisingEdge:
    """An edge whose class hook answers edge_type, or with `error_fields`
    raises an AttributeError made with them."""

    def __init__(self, error_fields=None):
        self.error_fields = error_fields
        self.source, self.target = "A", "B"

    def __getattr__(self, name):
        if self.error_fields is None:
            return FlowEdgeType.GO_TO
        raise AttributeError(f"no {name} here", **self.error_fields)


@pytest.mark.parametrize("error_fields, expected", [
    ({"name": "chosen"}, ("chosen", None)),
    ({"obj": "chosen"}, (None, "chosen")),
    ({}, ("edge_type", "the edge")),
], ids=["own name", "own obj", "neither"])
def test_an_attribute_error_keeps_the_name_or_object_it_brings(error_fields, expected):
    def scenario(impl, log):
        # The second read at the place is the one made through the hook.
        return convergence(impl, [_RaisingEdge(), _RaisingEdge(error_fields)])

    native, _ = both(scenario)
    assert type(native.error) is AttributeError
    obj = "the edge" if type(native.error.obj) is _RaisingEdge else native.error.obj
    assert (native.error.name, obj) == expected


# ---- members whose reads are audited ----------------------------------------
#
# A member flagged Py_AUDIT_READ (as an extension type's Py_tp_members may
# be) is read through its descriptor, which raises the audit event
# "object.__getattr__" before it reads the field; a failing audit hook
# fails the read.


class _AuditedStorage:
    # The fields; the type made below reads `_kind` and `_location` through
    # members of its own.
    __slots__ = ("_kind", "_location", "source", "target", "range_members")


# Its members read-only and audited.
Audited = type_with_members(b"corners.Audited", _AuditedStorage, PY_READONLY | PY_AUDIT_READ,
                            edge_type="_kind", location="_location")


def audited(kind=None, location=None, **attributes):
    obj = Audited()
    obj._kind, obj._location = kind, location
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


# The logs the audit hook writes to, innermost last: a hook cannot be
# removed, so it records only while a case has put its log here.
_AUDIT_LOGS: list[list] = []


def _audit_hook(event, args):
    if _AUDIT_LOGS and event == "object.__getattr__":
        obj, name = args
        log, refuse = _AUDIT_LOGS[-1]
        log.append(("audit", name, obj.source))
        if (name, obj.source) == refuse:
            raise PermissionError(f"{name} of {obj.source} is not to be read")


sys.addaudithook(_audit_hook)


class AuditedReads:
    """Audit events of `object.__getattr__` go to `log` while in effect;
    the hook refuses the read of `refuse`, a (name, source) pair."""

    def __init__(self, log, refuse=None):
        self.entry = (log, refuse)

    def __enter__(self):
        _AUDIT_LOGS.append(self.entry)

    def __exit__(self, *exc_info):
        _AUDIT_LOGS.remove(self.entry)


def test_the_audited_type_audits_its_members():
    # What the cases below rely on: the members are the interpreter's own
    # member descriptors, flagged for audit, and each read raises the event.
    for name in ("edge_type", "location"):
        descriptor = vars(Audited)[name]
        assert type(descriptor) is types.MemberDescriptorType
        assert member_of(descriptor).flags == PY_READONLY | PY_AUDIT_READ
    log: list = []
    obj = audited(FT, "here", source="A")
    with AuditedReads(log):
        assert (obj.edge_type, obj.location, obj.source) == (FT, "here", "A")
    assert log == [("audit", "edge_type", "A"), ("audit", "location", "A")]


def audited_edges_in_convergence(refuse=None):
    def scenario(impl, log):
        edges = [audited(FT, source="A", target="B"), audited(GO, source="B", target="C"),
                 audited(FT, source="C", target="D")]
        with AuditedReads(log, refuse):
            return convergence(impl, edges)

    scenario.__name__ = "audited_edges_in_convergence" + ("" if refuse is None else "_refused")
    return scenario


def audited_nodes_in_fall_through(refuse=None):
    def scenario(impl, log):
        nodes = {n: audited(location=(n, i), source=n) for i, n in enumerate("ABCD")}
        edges = []
        with AuditedReads(log, refuse):
            impl.build_fall_through_edges(nodes, edges, list("ABCD"), {"C"})
        return [(e.source, e.target, e.location) for e in edges]

    scenario.__name__ = "audited_nodes_in_fall_through" + ("" if refuse is None else "_refused")
    return scenario


def audited_edges_in_reachability(impl, log):
    edges = [audited(GO, source="A", target="B", range_members=["C"]),
             audited(FT, source="B", target="D", range_members=[]),
             audited(GO, source="C", target="D", range_members=[])]
    with AuditedReads(log):
        return impl.find_unreachable_nodes(dict.fromkeys("ABCD"), edges, list("ABCD"), ["A"])


@pytest.mark.parametrize("scenario, audits", [
    (audited_edges_in_convergence(), [("edge_type", s) for s in "ABC"]),
    (audited_edges_in_convergence(refuse=("edge_type", "B")), [("edge_type", s) for s in "AB"]),
    (audited_nodes_in_fall_through(), [("location", s) for s in "AB"]),
    (audited_nodes_in_fall_through(refuse=("location", "B")), [("location", s) for s in "AB"]),
    (audited_edges_in_reachability, [("edge_type", s) for s in "ABC"]),
], ids=lambda v: getattr(v, "__name__", None))
def test_audited_members_are_read_through_their_descriptor(scenario, audits):
    native, _ = both(scenario)
    assert [entry[1:] for entry in native.log if entry[0] == "audit"] == audits
    if scenario.__name__.endswith("_refused"):
        assert type(native.error) is PermissionError


# ---- members that convert their value ---------------------------------------
#
# A member of a C type that holds a C long is no object field: its
# descriptor makes an int of it when read and refuses anything but an int
# when written.

_PY_T_LONG = 2  # descrobject.h
_PY_T_LONGLONG = 17  # the first kind numbered above Py_T_OBJECT_EX


def _make_long_fields_type(name, kind):
    """A type made by PyType_FromSpec with members `location` and
    `convergence_node` of kind `kind` (an integer kind as wide as a
    pointer) and `parent_proc` of kind Py_T_OBJECT_EX, each over a field of
    its own."""
    fields = (("location", kind), ("convergence_node", kind), ("parent_proc", PY_T_OBJECT_EX))
    start = object.__basicsize__
    width = ctypes.sizeof(ctypes.c_void_p)  # a C long or long long, or an object pointer
    members = (MemberDef * (len(fields) + 1))(
        *(MemberDef(attribute.encode(), member_kind, start + i * width, 0, None)
          for i, (attribute, member_kind) in enumerate(fields)),
        MemberDef())
    table = (TypeSlot * 2)(TypeSlot(PY_TP_MEMBERS, ctypes.cast(members, ctypes.c_void_p)), TypeSlot(0, None))
    spec = TypeSpec(name, start + len(fields) * width, 0, _PY_TPFLAGS_DEFAULT, table)
    make = ctypes.pythonapi.PyType_FromSpec
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(TypeSpec)]
    made = make(ctypes.byref(spec))
    MEMBER_TABLES.append(members)
    return made


# A long, and a long long: member kinds numbered below and above
# Py_T_OBJECT_EX.
LONG_FIELDS = [_make_long_fields_type(b"corners.LongFields", _PY_T_LONG),
               _make_long_fields_type(b"corners.LongLongFields", _PY_T_LONGLONG)]


def long_members_in_fall_through_then_convergence(fields_type):
    def scenario(impl, log):
        # Each node's location is a long, 12345 and up; then a branch stores
        # the convergence node found, a str, in a long member: refused.
        nodes = {}
        for i, name in enumerate("ABC"):
            nodes[name] = fields_type()
            nodes[name].location = 12345 + i
        edges = []
        impl.build_fall_through_edges(nodes, edges, list("ABC"), set())
        log.append([(e.source, e.target, e.location) for e in edges])
        branch = fields_type()
        branch.parent_proc = "A"
        impl.compute_convergence_nodes(edges, [branch])

    return scenario


@pytest.mark.parametrize("fields_type", LONG_FIELDS, ids=lambda t: t.__name__)
def test_members_that_convert_are_read_and_written_through_their_descriptor(fields_type):
    assert type(vars(fields_type)["location"]) is types.MemberDescriptorType
    native, _ = both(long_members_in_fall_through_then_convergence(fields_type))
    assert native.log == [[("A", "B", 12345), ("B", "C", 12346)]]
    assert type(native.error) is TypeError


# ---- a global found among the builtins -------------------------------------


def _namespace_led_by(impl, keys: dict[str, object], missing: str):
    """Rebuilds impl's namespace with `keys` first and `missing` left out."""
    namespace = vars(impl)
    rest = [(k, v) for k, v in namespace.items() if k != missing]
    namespace.clear()
    namespace.update(keys)
    namespace.update(rest)


def builtin_rebound_beside_keys_holding_it(impl, log):
    # FlowEdgeType is not in the namespace; the builtins bind it, and keys
    # before and after its name (in order and in sort order) hold the same
    # object. Rebinding the builtin mid-pass changes what the name means,
    # though the namespace has not changed.
    first = NS(FALL_THROUGH="ft")
    second = NS(FALL_THROUGH="ft2")
    _namespace_led_by(impl, {"AAA_alias": first, "zzz_alias": first}, "FlowEdgeType")
    builtins.FlowEdgeType = first

    def rebind():
        log.append("rebind")
        builtins.FlowEdgeType = second

    edges = [NS(edge_type="ft", source="A", target="B"), NS(edge_type=Hook(rebind), source="B", target="C"),
             NS(edge_type="ft2", source="C", target="D"), NS(edge_type="ft", source="D", target="E")]
    return convergence(impl, edges)


def builtin_rebound_beside_keys_holding_it_in_reachability(impl, log):
    first = frozenset({"go"})
    second = frozenset({"perform"})
    _namespace_led_by(impl, {"AAA_alias": first, "zzz_alias": first}, "INTERNAL_EDGE_TYPES")
    builtins.INTERNAL_EDGE_TYPES = first

    class Rebinding(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if not isinstance(other, str) or str(other) != "go":
                return str.__eq__(self, other)
            log.append("rebind")
            builtins.INTERNAL_EDGE_TYPES = second
            return True

    edges = [NS(edge_type=Rebinding("go"), source="A", target="B", range_members=[]),
             NS(edge_type="perform", source="B", target="C", range_members=[]),
             NS(edge_type="go", source="C", target="D", range_members=[])]
    return impl.find_unreachable_nodes(dict.fromkeys("ABCD"), edges, list("ABCD"), ["A"])


def namespace_key_raises_with_the_name_among_builtins(impl, log):
    # The namespace lookup itself fails (a key that hashes like the name
    # raises from __eq__): that error ends the pass, whatever the builtins
    # bind.
    class RaisingKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            log.append(("key ==", other))
            raise LookupError("the key cannot compare")

    builtins.FlowEdgeType = FlowEdgeType
    _namespace_led_by(impl, {RaisingKey("FlowEdgeType"): "shadow"}, "FlowEdgeType")
    return convergence(impl, [NS(edge_type=FT, source="A", target="B")])


def namespace_key_raises_with_flow_edge_among_builtins(impl, log):
    class RaisingKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            log.append(("key ==", other))
            raise LookupError("the key cannot compare")

    builtins.FlowEdge = vars(impl)["FlowEdge"]
    _namespace_led_by(impl, {RaisingKey("FlowEdge"): "shadow"}, "FlowEdge")
    impl.build_fall_through_edges({n: NS(location=n) for n in "AB"}, [], list("AB"), set())


@pytest.mark.parametrize("scenario", [builtin_rebound_beside_keys_holding_it,
                                      builtin_rebound_beside_keys_holding_it_in_reachability,
                                      namespace_key_raises_with_the_name_among_builtins,
                                      namespace_key_raises_with_flow_edge_among_builtins],
                         ids=lambda s: s.__name__)
def test_globals_found_among_the_builtins(scenario):
    both(scenario)


def test_builtin_rebound_mid_pass_is_seen():
    # The plain expectation behind the first case, stated on its own.
    native, _ = both(builtin_rebound_beside_keys_holding_it)
    assert native.value == ["B", None, "D", None]


# ---- classes the attribute caches must not trust ----------------------------


def slotted_class_out_of_version_tags_changed_mid_pass(impl, log):
    @dataclass(slots=True)
    class Edge:
        source: object
        target: object
        edge_type: object
        location: object = None
        range_members: list = field(default_factory=list)

    out_of_version_tags(Edge)

    def patch():
        log.append("patch")
        Edge.target = property(lambda self: "PATCHED-" + self.source)

    edges = [Edge("A", "B", FT), Edge("B", "C", Hook(patch)), Edge("C", "D", FT)]
    return convergence(impl, edges)


def slotted_node_class_out_of_version_tags_changed_mid_pass(impl, log):
    class Node:
        __slots__ = ("location", "name")

        def __init__(self, name, location):
            self.name, self.location = name, location

    out_of_version_tags(Node)

    class Nodes(dict):
        def get(self, key):
            if key == "C":
                log.append("patch")
                Node.location = property(lambda self: "PATCHED-" + self.name)
            return dict.get(self, key)

    nodes = Nodes({n: Node(n, (n, i)) for i, n in enumerate("ABCD")})
    edges = []
    impl.build_fall_through_edges(nodes, edges, list("ABCD"), set())
    return [(e.source, e.location) for e in edges]


def _property_beside_an_odd_key(base, key):
    return type("Edge", (base,), {key: 1, "target": property(lambda self: "PROPERTY-" + self.source)})


class OwnKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


def namespace_subclass_with_odd_class_key(impl, log, key=OwnKey("x"), base=types.SimpleNamespace):
    # The class's property wins over the instance dict's value; the class
    # dict cannot be searched without running code (or at all, for an int
    # key among str ones), so only the generic read may find that out.
    Edge = _property_beside_an_odd_key(base, key)
    edges = [Edge(edge_type=FT, source=s, target=t) for s, t in ("AB", "BC", "CD")]
    return convergence(impl, edges)


class _Plain:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


CLASS_CASES = [
    slotted_class_out_of_version_tags_changed_mid_pass,
    slotted_node_class_out_of_version_tags_changed_mid_pass,
    namespace_subclass_with_odd_class_key,
    pytest.param(lambda impl, log: namespace_subclass_with_odd_class_key(impl, log, key=7),
                 id="namespace_subclass_with_int_class_key",
                 marks=pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")),
    pytest.param(lambda impl, log: namespace_subclass_with_odd_class_key(impl, log, base=_Plain),
                 id="plain_class_with_odd_class_key"),
]


@pytest.mark.parametrize("scenario", CLASS_CASES, ids=lambda s: getattr(s, "__name__", None))
def test_classes_the_caches_cannot_trust(scenario):
    both(scenario)


# ---- the keyword constructor -------------------------------------------------


def edge_class_with_an_attribute_named_empty(impl, log):
    # FlowEdge(**keywords) runs the class's __init__, and nothing else of
    # its dict: not a function stored under the name ''.
    @dataclass
    class Edge:
        source: object
        target: object
        edge_type: object
        location: object = None

        def __post_init__(self):
            log.append(("__init__", self.source))

    def decoy(self, **keywords):
        log.append(("'' called", sorted(keywords)))

    setattr(Edge, "", decoy)
    impl.FlowEdge = Edge
    edges = []
    impl.build_fall_through_edges({n: NS(location=n) for n in "ABC"}, edges, list("ABC"), set())
    return [(type(e).__name__, vars(e)) for e in edges]


def test_the_constructor_calls_init():
    native, _ = both(edge_class_with_an_attribute_named_empty)
    assert native.log == [("__init__", "A"), ("__init__", "B")]


# With an unlimited stack size Linux lays a process out the legacy way: the
# shared libraries (the interpreter's own static types among them) lie
# below the heap, where every class is made, instead of far above it. Which
# constructor FlowEdge(**keywords) calls must not depend on that.
LAYOUT_PROGRAM = r"""
import json, sys, types
sys.path.insert(0, TESTS)
import reference
from wendlestock.analysis.program_flow import graph


def build(impl, log):
    class Meta(type):
        def __call__(cls, **kwargs):
            log.append(("Meta.__call__", sorted(kwargs)))
            return super().__call__(**kwargs)

    class Edge(metaclass=Meta):
        def __init__(self, **kwargs):
            log.append(("__init__", sorted(kwargs)))

    impl.FlowEdge = Edge
    edges = []
    impl.build_fall_through_edges({n: types.SimpleNamespace(location=n) for n in "ABC"}, edges, list("ABC"), set())
    return {"metaclass above type": id(Meta) > id(type), "made": [type(e).__name__ for e in edges], "log": log}


print(json.dumps({side: build(impl, []) for side, impl in (("native", graph), ("reference", reference))}))
"""


def test_metaclass_call_runs_whatever_the_address_layout():
    import json
    import os
    import resource
    import subprocess
    import sys

    if resource.getrlimit(resource.RLIMIT_STACK)[1] != resource.RLIM_INFINITY:
        pytest.skip("the stack size cannot be made unlimited")

    def unlimited_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    program = LAYOUT_PROGRAM.replace("TESTS", repr(os.path.dirname(__file__)))
    proc = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300,
                          preexec_fn=unlimited_stack)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    if not seen["native"]["metaclass above type"]:
        pytest.skip("this system keeps the heap below the interpreter's static types")
    keywords = ["edge_type", "location", "source", "target"]
    calls = [["Meta.__call__", keywords], ["__init__", keywords]] * 2  # as JSON gives them back
    for side in ("native", "reference"):
        assert seen[side]["log"] == calls, side
        assert seen[side]["made"] == ["Edge", "Edge"]


# ---- exception chains through a failing pass ----------------------------------


class NodesRaisingInHandler(dict):
    def get(self, key):
        try:
            return {}[key]
        except KeyError:
            raise ValueError(f"no node for {key}")  # noqa: B904 - the implicit chain is the point


class NodesRaisingFrom(dict):
    def get(self, key):
        try:
            return {}[key]
        except KeyError:
            raise ValueError(f"no node for {key}") from LookupError(key)


class NodesRaisingFromNone(dict):
    def get(self, key):
        try:
            return {}[key]
        except KeyError:
            raise ValueError(f"no node for {key}") from None


class EdgeTypeRaisingInHandler:
    def __eq__(self, other):
        try:
            1 / 0
        except ZeroDivisionError:
            try:
                raise KeyError("inner")
            except KeyError:
                raise TypeError("cannot compare") from None

    __hash__ = object.__hash__


def chained_in_fall_through(nodes_class):
    def scenario(impl, log):
        impl.build_fall_through_edges(nodes_class(A=NS(location=1)), [], list("AB"), set())

    scenario.__name__ = f"fall_through_{nodes_class.__name__}"
    return scenario


def chained_in_convergence(impl, log):
    return convergence(impl, [NS(edge_type=FT, source="A", target="B"),
                              NS(edge_type=EdgeTypeRaisingInHandler(), source="B", target="C")])


def raised_while_handling_outside(impl, log):
    # The caller calls the pass from an except block: the pass's error
    # gets the caller's exception as its context, as a Python call would.
    try:
        raise RuntimeError("the caller's own")
    except RuntimeError:
        impl.build_fall_through_edges({"A": NS(location=1)}, [], ["A", 5], set())


@pytest.mark.parametrize("scenario", [chained_in_fall_through(NodesRaisingInHandler),
                                      chained_in_fall_through(NodesRaisingFrom),
                                      chained_in_fall_through(NodesRaisingFromNone),
                                      chained_in_convergence, raised_while_handling_outside],
                         ids=lambda s: s.__name__)
def test_exception_chains_pass_through(scenario):
    both(scenario)


def test_the_implicit_context_is_kept():
    native, _ = both(chained_in_fall_through(NodesRaisingInHandler))
    assert type(native.error.__context__) is KeyError and not native.error.__suppress_context__


# ---- the traceback entry when memory runs out ---------------------------------

MEMORY_PROGRAM = r"""
import gc, json, sys, weakref
import _testcapi
from wendlestock.analysis.program_flow import graph

SOURCE_FILE = "wendlestock/analysis/program_flow/graph"


class Boom(Exception):
    pass


# Set once the pass's exception exists: from then on, a failing allocation
# can only be the module's (its traceback entry) or the interpreter's
# (this frame's or a caller's entry, whose MemoryError keeps ours as its
# context). The module's must never reach the caller in place of ours.
raised = [False]


class Node:
    @property
    def location(self):
        sys._getframe()  # this frame's object made now, not while ours unwinds
        exc = Boom("no location")
        raised[0] = True
        raise exc


# MemoryError instances come from a small free list; held here, they leave
# it empty, so that a failing allocation raises the interpreter's one
# preallocated MemoryError, which lives on after the call.
held = [MemoryError() for _ in range(64)]
seen = {"with entry": 0, "without entry": 0, "memory": 0, "kept alive": 0, "other": []}
clean = k = 0
while clean < 200:
    k += 1
    nodes = {"A": Node()}
    raised[0] = False
    try:
        _testcapi.set_nomemory(k, k + 1)
        try:
            graph.build_fall_through_edges(nodes, [], ["A", "B"], set())
        finally:
            _testcapi.remove_mem_hooks()
    except Boom as exc:
        files = []
        tb = exc.__traceback__
        while tb is not None:
            files.append(tb.tb_frame.f_code.co_filename)
            tb = tb.tb_next
        has_entry = SOURCE_FILE in files
        seen["with entry" if has_entry else "without entry"] += 1
        clean = clean + 1 if has_entry else 0
        if exc.__context__ is not None or exc.__cause__ is not None:
            seen["other"].append((k, "chained", repr(exc.__context__)))
        alive = weakref.ref(exc)
        del exc
    except MemoryError as exc:
        seen["memory"] += 1
        if raised[0] and not isinstance(exc.__context__, Boom):
            seen["other"].append((k, "ours lost", repr(exc.__context__)))
        # It may be the preallocated instance, raised again next time.
        exc.__context__ = None
        del exc
        clean = 0
        continue
    except BaseException as exc:
        seen["other"].append((k, repr(exc)))
        continue
    gc.collect()
    if alive() is not None:
        seen["kept alive"] += 1
print(json.dumps(seen))
"""


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi")
def test_traceback_entry_out_of_memory_keeps_nothing():
    # Whichever allocation fails, the caller gets the pass's own exception
    # (with or without the module's entry) or a MemoryError, never a chain
    # (once the pass's exception exists, a MemoryError only with it as its
    # context: one raised for the interpreter's own entries), and nothing
    # keeps the pass's exception alive afterwards: when the entry cannot be
    # made, the MemoryError that says so is dropped without the pass's
    # exception as its context.
    import json

    seen = json.loads(run_python(MEMORY_PROGRAM).stdout)
    assert seen["other"] == []
    assert seen["kept alive"] == 0, seen
    assert seen["without entry"] > 0 and seen["with entry"] > 0 and seen["memory"] > 0, seen


# ---- a __getattr__ among the builtins ---------------------------------------------


def builtins_with_getattr(answer):
    # A name missing from the namespace is read as an attribute of the
    # builtins module, so a module-level __getattr__ bound there is asked,
    # and its answer or its error is the lookup's. (Python's own global
    # lookup reads the builtins' dict instead; the module's contract is the
    # attribute read.)
    def scenario(impl, log):
        def __getattr__(name):
            log.append(("builtins.__getattr__", name))
            return answer(name)

        del vars(impl)["FlowEdgeType"]
        builtins.__getattr__ = __getattr__
        try:
            return convergence(impl, [NS(edge_type=FT, source="A", target="B")])
        finally:
            del builtins.__getattr__

    return scenario


def _raise(name):
    raise ValueError(name)


def native_only(scenario):
    """The scenario on the module alone, from the namespaces as imported."""
    log: list = []
    with Restored():
        return capture(lambda: scenario(graph, log), log=log, collect=True)


def test_a_getattr_among_the_builtins_answers_a_missing_name():
    native = native_only(builtins_with_getattr(lambda name: FlowEdgeType))
    assert native.error is None
    assert native.log == [("builtins.__getattr__", "FlowEdgeType")]


def test_a_getattr_among_the_builtins_that_raises_ends_the_pass():
    native = native_only(builtins_with_getattr(_raise))
    assert type(native.error) is ValueError and native.error.args == ("FlowEdgeType",)
    assert native.log == [("builtins.__getattr__", "FlowEdgeType")]
    assert module_entries(native.error) == [(f"{MODULE}.compute_convergence_nodes", 73)]


# ---- a queued name whose comparison fails at adj.get ----------------------------


def entry_point_failing_at_the_neighbour_lookup(impl, log):
    # Equal to "A" and hashing like it: found among the nodes, then its
    # comparison with adj's key "A" raises (that one only).
    class Entry:
        calls = 0

        def __hash__(self):
            return hash("A")

        def __eq__(self, other):
            Entry.calls += 1
            log.append(("==", other, Entry.calls))
            if Entry.calls == 2:
                raise LookupError("this comparison fails")
            return other == "A"

    edges = [NS(edge_type=GO, source="A", target="B", range_members=[])]
    return impl.find_unreachable_nodes({"A": 1, "B": 2}, edges, ["A", "B"], [Entry()])


def test_neighbour_lookup_failure_ends_the_pass():
    native, _ = both(entry_point_failing_at_the_neighbour_lookup)
    assert type(native.error) is LookupError
