// Family instance_attribute: instance attributes read from a __slots__ field or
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
//    dict's, with the generic path's own error when it is missing, and a
//    write stores into the dict, with the generic path's error when that
//    fails.
// An empty slot or a missing dict is left to the generic call, which also
// produces the generic error; a type resolved otherwise (a custom
// __getattribute__ or __setattr__, any other descriptor) has its hook
// called directly, which is what the generic call comes down to.
//
// Nothing is kept alive: the cache holds a type's identity only, and reads
// values from the object at the moment of use. It lasts from one call to
// the next (pass_sites.hpp): a slot or dict resolution is trusted only while
// the type's version tag is the one it was made under (the interpreter gives
// a tag out once, so a new type at a freed type's address cannot match),
// and the generic resolution, which calls the hook of whatever type the
// object has now, is right for any type.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

// What PyObject_GetAttr adds to an AttributeError on its way out: the
// object and the name, unless the exception already carries either.
void add_attribute_error_context(PyObject *obj, PyObject *name);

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
                return get_through_hook(type, obj, name, out);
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
                return type->tp_setattro != nullptr ? type->tp_setattro(obj, name, value) : not_handled;
            }
            if (type->tp_version_tag == set_.version) {
                return set_.kind == Kind::slot ? write_slot(obj, set_.offset, value)
                                               : write_instance_dict(obj, set_.offset, name, value);
            }
        }
        return try_set_slow(obj, name, value);
    }

  private:
    // PyObject_GetAttr for an exact str name comes down to the type's
    // getattro hook, and then, on failure, to setting the AttributeError's
    // `name` and `obj` (PyObject_SetAttr, for a name already interned, to
    // the setattro hook alone).
    static bool
    get_through_hook(PyTypeObject *type, PyObject *obj, PyObject *name, Ref &out)
    {
        if (type->tp_getattro == nullptr) {
            return false;
        }
        out = Ref::steal(type->tp_getattro(obj, name));
        if (!out) {
            add_attribute_error_context(obj, name);
        }
        return true;
    }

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

    // The generic store into an existing instance dict: 0, -1, or
    // not_handled when the object has no dict yet.
    static int write_instance_dict(PyObject *obj, Py_ssize_t offset, PyObject *name,
                                   PyObject *value);

    bool try_get_slow(PyObject *obj, PyObject *name, Ref &out);
    int try_set_slow(PyObject *obj, PyObject *name, PyObject *value);

    enum class Kind : unsigned char {
        generic,        // the type's own getattro/setattro hook, called directly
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
