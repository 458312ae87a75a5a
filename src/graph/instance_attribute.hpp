// Shortcut family SLOTS: instance attributes read from a __slots__ field or
// from the instance dict, and written to a __slots__ field, at a place
// where the type that resolves the name has been examined once.
//
// For a type whose getattro/setattro is the generic one, PyObject_GetAttr
// looks the name up along the MRO (a data descriptor wins), then in the
// instance dict, then falls back to a non-data descriptor or class
// attribute, and raises AttributeError with its `name` and `obj` set. This
// cache remembers, per attribute and type, where that search ends, and
// trusts it while the type's version tag is unchanged (any change to the
// type or a base changes the tag):
//  - a member descriptor of a plain object slot of this layout: the read
//    is member_get's own (descr_check passes, since the owner is a base;
//    no audit hook; PyMember_GetOne of an object field), the write is
//    member_set's (store the new value, then release the old one, so that
//    a finalizer of the old value sees the new one in place);
//  - nothing along the MRO and a dict at a fixed offset: the value is the
//    dict's, with the generic path's own error when it is missing.
// An empty slot, a missing or replaced dict, a custom __getattribute__ or
// __setattr__, any other descriptor: not handled here, so the caller makes
// the generic call, which also produces the generic error.
//
// Nothing is kept alive: the cache holds a type's identity only, and reads
// values from the object at the moment of use.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

class InstanceAttributeCache {
  public:
    static constexpr int not_handled = 1;

    // obj.<name>: true when handled, with the value in `out` or `out`
    // empty and the generic call's exception set; false (nothing set) when
    // the caller must make the generic call.
    bool
    try_get(PyObject *obj, PyObject *name, Ref &out)
    {
        PyTypeObject *type = Py_TYPE(obj);
        if (get_.type == type) {
            if (get_.kind == Kind::generic) {
                return false;
            }
            if (get_.kind == Kind::slot && type->tp_version_tag == get_.version) {
                return read_slot(obj, get_.offset, out);
            }
        }
        return try_get_slow(obj, name, out);
    }

    // obj.<name> = value: 0, -1 with an exception set, or not_handled.
    int
    try_set(PyObject *obj, PyObject *name, PyObject *value)
    {
        PyTypeObject *type = Py_TYPE(obj);
        if (set_.type == type) {
            if (set_.kind == Kind::generic) {
                return not_handled;
            }
            if (set_.kind == Kind::slot && type->tp_version_tag == set_.version) {
                return write_slot(obj, set_.offset, value);
            }
        }
        return try_set_slow(obj, name, value);
    }

  private:
    static PyObject **
    field_at(PyObject *obj, Py_ssize_t offset)
    {
        return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    }

    // member_get of an object field: the value, or (an empty field) not
    // handled, so that the generic call raises its AttributeError.
    static bool
    read_slot(PyObject *obj, Py_ssize_t offset, Ref &out)
    {
        out = Ref::borrow(*field_at(obj, offset));
        return static_cast<bool>(out);
    }

    // member_set of an object field: the new value is stored before the old
    // one is released, so that a finalizer of the old value sees the new
    // one in place.
    static int
    write_slot(PyObject *obj, Py_ssize_t offset, PyObject *value)
    {
        PyObject **field = field_at(obj, offset);
        PyObject *old = *field;
        *field = Py_NewRef(value);
        Py_XDECREF(old);
        return 0;
    }

    bool try_get_slow(PyObject *obj, PyObject *name, Ref &out);
    int try_set_slow(PyObject *obj, PyObject *name, PyObject *value);

    enum class Kind : unsigned char {
        generic,        // not handled
        slot,           // a __slots__ field at `offset`
        instance_dict,  // no class attribute; the dict pointer is at `offset`
    };

    struct Resolution {
        PyTypeObject *type = nullptr;  // identity only
        unsigned int version = 0;      // the type's tag when examined
        Kind kind = Kind::generic;
        Py_ssize_t offset = 0;
    };

    const Resolution &resolve(Resolution &cache, PyTypeObject *type, PyObject *name, bool for_set);

    Resolution get_;
    Resolution set_;
};

}  // namespace graph
