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

#include <cassert>

#include "inline_values.hpp"
#include "ref.hpp"
#include "shortcuts.hpp"

namespace graph {

// What PyObject_GetAttr adds to an AttributeError on its way out: the
// object and the name, unless the exception already carries either.
void add_attribute_error_context(PyObject *obj, PyObject *name);

// Which road served an access: none (the caller makes the generic call),
// this cache's slot or dict, the type's own hook called directly, or the
// inline-values family's.
enum class Served : unsigned char { not_handled, by_cache, by_hook, by_inline_values };

class InstanceAttributeCache {
  public:
    // obj.<name>: handled with the value in `out`, or `out` empty and the
    // generic call's exception set; not_handled (nothing set) when the
    // caller must make the generic call.
    Served
    try_get(PyObject *obj, PyObject *name, Ref &out)
    {
        PyTypeObject *type = Py_TYPE(obj);
        if (get_.type == type) {
            // Learnt under the tag the type has now. (A resolution without a
            // tag is generic, with nothing served inline: the hook, either
            // way.)
            if (type->tp_version_tag == get_.version) {
                if (get_.kind == Kind::slot) {
                    return read_slot(obj, get_.offset, out) ? Served::by_cache : Served::not_handled;
                }
                if (get_.kind == Kind::generic) {
                    if (read_inline(obj, name, out)) {
                        return Served::by_inline_values;
                    }
                    return get_through_hook(type, obj, name, out) ? Served::by_hook : Served::not_handled;
                }
            }
            else if (get_.kind == Kind::generic && !get_.inline_first) {
                // The type's own hook is right whatever the type is now.
                return get_through_hook(type, obj, name, out) ? Served::by_hook : Served::not_handled;
            }
        }
        return try_get_slow(obj, name, out);
    }

    // obj.<name> = value: with `served` set to the road taken, 0 or -1 with
    // an exception set; with served not_handled, nothing done.
    int
    try_set(PyObject *obj, PyObject *name, PyObject *value, Served &served)
    {
        PyTypeObject *type = Py_TYPE(obj);
        served = Served::by_cache;
        if (set_.type == type) {
            if (type->tp_version_tag == set_.version) {
                switch (set_.kind) {
                case Kind::slot:
                    return write_slot(obj, set_.offset, value);
                case Kind::instance_dict:
                    return write_instance_dict(obj, set_.offset, name, value, served);
                case Kind::generic:
                    if (write_inline(obj, name, value)) {
                        served = Served::by_inline_values;
                        return 0;
                    }
                    return set_through_hook(type, obj, name, value, served);
                }
            }
            else if (set_.kind == Kind::generic && !set_.inline_first) {
                return set_through_hook(type, obj, name, value, served);
            }
        }
        return try_set_slow(obj, name, value, served);
    }

  private:
    // PyObject_GetAttr for an exact str name comes down to the type's
    // getattro hook, and then, on failure, to setting the AttributeError's
    // `name` and `obj` (PyObject_SetAttr, for a name already interned, to
    // the setattro hook alone).
    static int
    set_through_hook(PyTypeObject *type, PyObject *obj, PyObject *name, PyObject *value, Served &served)
    {
        if (type->tp_setattro == nullptr) {
            served = Served::not_handled;
            return 0;
        }
        served = Served::by_hook;
        return type->tp_setattro(obj, name, value);
    }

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
        // A field of the object's own layout, past its header.
        assert(offset >= static_cast<Py_ssize_t>(sizeof(PyObject))
               && offset + static_cast<Py_ssize_t>(sizeof(PyObject *)) <= Py_TYPE(obj)->tp_basicsize);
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

    // Where the resolution allows it (inline_first; the caller has checked
    // the version tag) and the build takes the family, the inline-values
    // family's read: true with the value in `out`; false when the generic
    // path must answer.
    bool
    read_inline(PyObject *obj, PyObject *name, Ref &out)
    {
        if constexpr (takes(Family::inline_values)) {
            if (get_.inline_first) {
                if (PyObject *value = inline_values::read(obj, name, get_.inline_place)) {
                    out = Ref::steal(value);
                    return true;
                }
            }
        }
        return false;
    }

    // The same for a write: true when done.
    bool
    write_inline(PyObject *obj, PyObject *name, PyObject *value)
    {
        if constexpr (takes(Family::inline_values)) {
            return set_.inline_first && inline_values::write(obj, name, value, set_.inline_place);
        }
        return false;
    }

    // The generic read from the instance dict at `offset`, for a type with
    // no class attribute of that name: by_cache with `out` the value (or
    // empty and the AttributeError set); not_handled when there is no dict.
    static Served read_instance_dict(PyObject *obj, Py_ssize_t offset, PyObject *name, Ref &out);
    // The generic store into an existing instance dict: 0 or -1; served
    // not_handled when the object has no dict yet.
    static int write_instance_dict(PyObject *obj, Py_ssize_t offset, PyObject *name,
                                   PyObject *value, Served &served);

    Served try_get_slow(PyObject *obj, PyObject *name, Ref &out);
    int try_set_slow(PyObject *obj, PyObject *name, PyObject *value, Served &served);

    enum class Kind : unsigned char {
        generic,        // the type's own getattro/setattro hook, called directly
        slot,           // a __slots__ field at `offset`
        instance_dict,  // no class attribute; the dict pointer is at `offset`
    };

    struct Resolution {
        PyTypeObject *type = nullptr;  // identity only
        unsigned int version{};        // the type's tag when examined (0: none)
        Kind kind = Kind::generic;
        Py_ssize_t offset{};  // read for a slot or dict kind only
        // A generic resolution whose instances may first be served by the
        // inline-values family while the version tag is unchanged.
        bool inline_first = false;
        inline_values::Place inline_place;
    };

    const Resolution &resolve(Resolution &cache, PyTypeObject *type, PyObject *name, bool for_set);

    Resolution get_;
    Resolution set_;
};

}  // namespace graph
