"""The facts each shortcut family's equivalence argument rests on, checked
against the running interpreter through its C API (ctypes.pythonapi calls
the functions directly).

The suite runs against the generic build and the shipped build alike, and
both are held against the pure-Python statement of the passes; these tests
pin down, independently of the module, the host behaviour that makes a
shortcut invisible, so that an interpreter that behaves otherwise fails
here first.
"""

from __future__ import annotations

import ctypes
import enum
import types

import pytest

api = ctypes.pythonapi


def c_function(name, restype, *argtypes):
    function = getattr(api, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


PyObject = ctypes.py_object
PySequence_Contains = c_function("PySequence_Contains", ctypes.c_int, PyObject, PyObject)
PySet_Contains = c_function("PySet_Contains", ctypes.c_int, PyObject, PyObject)
PyObject_GetAttr = c_function("PyObject_GetAttr", PyObject, PyObject, PyObject)
PyObject_GenericGetAttr = c_function("PyObject_GenericGetAttr", PyObject, PyObject, PyObject)
PyList_GetItemRef = c_function("PyList_GetItemRef", PyObject, PyObject, ctypes.c_ssize_t)
PyList_Append = c_function("PyList_Append", ctypes.c_int, PyObject, PyObject)


def dict_version(d: dict) -> int:
    """PyDictObject.ma_version_tag: after the object header and ma_used."""
    return ctypes.c_uint64.from_address(id(d) + object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)).value


def raised(call):
    try:
        call()
    except Exception as exc:  # the comparison is the point
        return type(exc), str(exc)
    return None


# ---- NAMES: the namespace's version tag -------------------------------------


def test_the_dict_version_tag_changes_with_every_change_of_the_mapping():
    d = {"a": 1, "b": 2}
    changes = [
        lambda: d.__setitem__("a", object()),
        lambda: d.__setitem__("c", 3),
        lambda: d.__delitem__("c"),
        lambda: d.pop("b"),
        lambda: d.setdefault("x", 1),
        lambda: d.update(y=1),
        lambda: d.__ior__({"z": 1}),
        lambda: d.popitem(),
        lambda: d.clear(),
    ]
    for change in changes:
        before = dict_version(d)
        change()
        assert dict_version(d) != before
    module = types.ModuleType("m")
    before = dict_version(module.__dict__)
    module.q = 1
    assert dict_version(module.__dict__) != before
    before = dict_version(module.__dict__)
    del module.q
    assert dict_version(module.__dict__) != before


def test_the_dict_version_tag_stays_while_the_mapping_does():
    value = object()
    d = {"a": value}
    before = dict_version(d)
    d.get("a"), d["a"], "a" in d, d.setdefault("a", 2)
    d["a"] = value  # the same object again: the mapping is unchanged
    assert dict_version(d) == before


# ---- CONTAINERS -------------------------------------------------------------


def test_in_on_a_set_is_not_pyset_contains():
    # Why `in` is always PySequence_Contains: a set's own `in` retries an
    # unhashable set key as a frozenset; PySet_Contains does not.
    s = frozenset([frozenset([1])])
    assert PySequence_Contains(s, {1}) == 1 and ({1} in s)
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        PySet_Contains(s, {1})


@pytest.mark.parametrize("key", ["A", "missing", ["unhashable"], 1])
def test_dict_get_is_the_dict_lookup(key):
    d = {"A": "node", 1: None}
    assert raised(lambda: d.get(key)) == raised(lambda: d[key] if key in d else None)
    if raised(lambda: d.get(key)) is None:
        assert d.get(key) is (d[key] if key in d else None)


def test_list_append_and_subscription_are_the_list_functions():
    items = ["a"]
    item = object()
    PyList_Append(items, item)
    items.append(item)
    assert items == ["a", item, item]
    assert PyList_GetItemRef(items, 1) is items[1]
    assert raised(lambda: PyList_GetItemRef(items, 3)) == raised(lambda: items[3])


# ---- IDENTITY_EQ ------------------------------------------------------------


def test_enum_members_compare_with_objects_own_equality():
    class Kind(enum.Enum):
        A = 1
        B = 1.0  # an alias: the same member
        C = 2

    assert type(Kind.A).__eq__ is object.__eq__
    assert Kind.A.__eq__(Kind.C) is NotImplemented and Kind.C.__eq__(Kind.A) is NotImplemented
    assert (Kind.A == Kind.B) is True and (Kind.A == Kind.C) is False


# ---- SLOTS: what PyObject_GetAttr adds --------------------------------------


class Plain:
    pass


class Hooked:
    def __getattr__(self, name):
        raise AttributeError("plain message")  # no name, no obj


def test_pyobject_getattr_adds_name_and_obj_to_the_error():
    obj = Hooked()
    with pytest.raises(AttributeError) as info:
        PyObject_GetAttr(obj, "zz")
    assert info.value.name == "zz" and info.value.obj is obj
    with pytest.raises(AttributeError) as info:
        Hooked.__getattr__(obj, "zz")  # what a direct call of the type's hook gives
    assert info.value.name is None and info.value.obj is None


@pytest.mark.parametrize("factory", [Plain, types.SimpleNamespace, type("L" * 150, (types.SimpleNamespace,), {})])
def test_the_generic_missing_attribute_error(factory):
    # The instance-dict path raises this error itself, with %.100s of the
    # type's name, as the generic path does.
    obj = factory()
    for getter in (PyObject_GetAttr, PyObject_GenericGetAttr):
        with pytest.raises(AttributeError) as info:
            getter(obj, "zz")
        name = type(obj).__name__ if type(obj).__module__ != "types" else "types.SimpleNamespace"
        assert str(info.value) == f"'{name[:100]}' object has no attribute 'zz'"
        assert info.value.name == "zz" and info.value.obj is obj


def test_member_set_stores_before_it_releases():
    # A finalizer of the old value sees the new one already in place.
    class Slotted:
        __slots__ = ("x",)

    seen = []

    class Old:
        def __del__(self):
            seen.append(holder.x)

    holder = Slotted()
    holder.x = Old()
    holder.x = "new"
    assert seen == ["new"]
