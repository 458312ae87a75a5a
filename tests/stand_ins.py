"""Small caller objects that the scenario files (test_fast_paths.py and
test_hostile.py, and the corner, between-call, engagement and inline-values
cases) build their inputs from."""

from __future__ import annotations

import ctypes
import types
from dataclasses import dataclass

from wendlestock.analysis.program_flow.models import FlowEdgeType

FT = FlowEdgeType.FALL_THROUGH
GO = FlowEdgeType.GO_TO

NS = types.SimpleNamespace


def reach_edge(source, target, kind=GO, members=()):
    return NS(edge_type=kind, source=source, target=target, range_members=list(members))


@dataclass
class DataEdge:
    edge_type: object
    source: object
    target: object


class Hook:
    """An edge kind equal to FALL_THROUGH whose comparison runs `action`."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return other is FT

    __hash__ = object.__hash__


class HashHook(str):
    """A paragraph name whose hashing (a map lookup) runs `action`."""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        return self

    def __hash__(self):
        self.action()
        return str.__hash__(self)

    __eq__ = str.__eq__


class HookedLocation:
    """A node whose `location` runs an action first."""

    def __init__(self, action, value="loc"):
        self.action = action
        self.value = value

    @property
    def location(self):
        self.action()
        return self.value


class TypeSlot(ctypes.Structure):
    """A PyType_Slot, for types made with PyType_FromSpec through ctypes."""

    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class TypeSpec(ctypes.Structure):
    """A PyType_Spec."""

    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int), ("itemsize", ctypes.c_int),
                ("flags", ctypes.c_uint), ("slots", ctypes.POINTER(TypeSlot))]


class MemberDef(ctypes.Structure):
    """A PyMemberDef."""

    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int), ("offset", ctypes.c_ssize_t),
                ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]


PY_TP_MEMBERS = 72  # typeslots.h
PY_T_OBJECT_EX = 16  # descrobject.h
PY_READONLY = 1
PY_AUDIT_READ = 2
# The member tables of the types made through ctypes, which the types point
# into (a type copies the table, not the names in it): kept for good.
MEMBER_TABLES: list = []


def member_of(descriptor):
    """The PyMemberDef of a member descriptor (d_member follows ob_refcnt,
    ob_type, d_type, d_name and d_qualname)."""
    pointer = ctypes.c_void_p.from_address(id(descriptor) + 5 * ctypes.sizeof(ctypes.c_void_p)).value
    return MemberDef.from_address(pointer)


def type_with_members(name, storage, flags, **fields):
    """A type made by PyType_FromSpecWithBases on `storage`, a class with
    __slots__, whose Py_tp_members name the slots `fields` maps them to,
    object fields with the member flags `flags`."""
    members = (MemberDef * (len(fields) + 1))(
        *(MemberDef(attribute.encode(), PY_T_OBJECT_EX, member_of(vars(storage)[field]).offset, flags, None)
          for attribute, field in fields.items()),
        MemberDef())
    table = (TypeSlot * 2)(TypeSlot(PY_TP_MEMBERS, ctypes.cast(members, ctypes.c_void_p)), TypeSlot(0, None))
    spec = TypeSpec(name, 0, 0, 0, table)
    make = ctypes.pythonapi.PyType_FromSpecWithBases
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(TypeSpec), ctypes.py_object]
    made = make(ctypes.byref(spec), (storage,))
    MEMBER_TABLES.append(members)
    return made


def out_of_version_tags(cls):
    """`cls`, changed and looked up in until the interpreter gives it no
    version tag any more (it gives a class only so many)."""
    for i in range(1100):
        cls.spare = i
        cls.spare  # noqa: B018 (a lookup in the class: it takes a new tag while it may)
    del cls.spare
    assign = ctypes.pythonapi.PyUnstable_Type_AssignVersionTag
    assign.argtypes = [ctypes.py_object]
    assign.restype = ctypes.c_int
    assert assign(cls) == 0, "the class still gets version tags"
    return cls


def c_recursion_left() -> int:
    """How many more levels of the interpreter's C recursion budget the
    caller has: the deepest list nesting whose repr still succeeds."""
    low, high = 0, 1
    while _repr_fits(high):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if _repr_fits(middle) else (low, middle)
    return low


def _repr_fits(depth: int) -> bool:
    nested: list = []
    for _ in range(depth):
        nested = [nested]
    try:
        repr(nested)
    except RecursionError:
        return False
    return True
