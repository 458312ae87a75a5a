// Attribute access with per-call caches of how a type resolves a name.
//
// PyObject_GetAttr on an instance walks the type's MRO for a descriptor and
// then looks in the instance dict; for a class it also consults the
// metaclass. These helpers remember, for one attribute name and one type,
// where that walk ends, and go straight there while the type's version tag
// is unchanged. The version tag changes whenever the type, a base or (for
// class attributes) the metaclass is modified, so the cached resolution is
// exactly what the generic walk would find. Anything unusual (a custom
// __getattribute__, a descriptor other than a plain slot, an empty slot, a
// missing instance dict, a value missing from the dict) takes the generic
// path, which then also produces the generic error.
//
// A cache holds no reference to the type or to any attribute value: a
// value is only ever read from its owner at the moment of use (a cached
// class attribute is borrowed from a class dict that, by the version tag,
// still holds it), so a cache never keeps an object alive.
//
// Caches live on the stack of one pass call.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

// What looking `name` up in the MRO of `type` finds (the value in the
// first class dict that has it; an empty Ref when none has), as the
// interpreter's own type lookup does; sets *failed (and no exception) when
// the MRO cannot be walked plainly. Runs no Python code for an exact-str
// name.
Ref find_in_mro(PyTypeObject *type, PyObject *name, bool *failed);

class InstanceAttribute {
  public:
    explicit InstanceAttribute(PyObject *name) noexcept : name_(name) {}

    // Same as PyObject_GetAttr(obj, name): a new reference, or NULL with an
    // exception set.
    PyObject *
    get(PyObject *obj)
    {
        PyTypeObject *type = Py_TYPE(obj);
        if (get_.type == type) {
            // The generic path is right for any type, whatever its version.
            // With an interned name, PyObject_GetAttr comes down to the
            // type's own getattro slot.
            if (get_.kind == Kind::generic) {
                return type->tp_getattro != nullptr ? type->tp_getattro(obj, name_)
                                                    : PyObject_GetAttr(obj, name_);
            }
            if (get_.kind == Kind::slot && type->tp_version_tag == get_.version) {
                PyObject *value = *field_at(obj, get_.offset);
                if (value != nullptr) {
                    return Py_NewRef(value);
                }
            }
        }
        return get_slow(obj);
    }

    // Same as PyObject_SetAttr(obj, name, value): 0, or -1 with an
    // exception set.
    int
    set(PyObject *obj, PyObject *value)
    {
        PyTypeObject *type = Py_TYPE(obj);
        if (set_.type == type) {
            if (set_.kind == Kind::generic) {
                // PyObject_SetAttr would intern the (already interned) name
                // and then call the type's setattro slot.
                return type->tp_setattro != nullptr ? type->tp_setattro(obj, name_, value)
                                                    : PyObject_SetAttr(obj, name_, value);
            }
            if (set_.kind == Kind::slot && type->tp_version_tag == set_.version) {
                PyObject **field = field_at(obj, set_.offset);
                PyObject *old = *field;
                *field = Py_NewRef(value);
                Py_XDECREF(old);  // may run a __del__, after the store, as the member setter does
                return 0;
            }
        }
        return set_slow(obj, value);
    }

  private:
    static PyObject **
    field_at(PyObject *obj, Py_ssize_t offset)
    {
        return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    }

    PyObject *get_slow(PyObject *obj);
    int set_slow(PyObject *obj, PyObject *value);

    enum class Kind : unsigned char {
        generic,        // use the C API
        slot,           // a __slots__ member at `offset_`
        instance_dict,  // no class attribute; the dict pointer is at `offset_`
    };

    struct Resolution {
        PyTypeObject *type = nullptr;  // identity only, never dereferenced stale
        unsigned int version = 0;      // type->tp_version_tag when resolved (not 0 unless generic)
        Kind kind = Kind::generic;
        Py_ssize_t offset = 0;
    };

    const Resolution &resolve(Resolution &cache, PyTypeObject *type, bool for_set);

    PyObject *name_;  // interned, immortal for the module's purposes
    Resolution get_;
    Resolution set_;
};

// For an attribute read from a class object (such as an enum member read
// from its enum); objects that are not classes are served as instances.
class ClassAttribute {
  public:
    explicit ClassAttribute(PyObject *name) noexcept : name_(name), instance_(name) {}

    // Same as PyObject_GetAttr(cls, name) for any object `cls`.
    PyObject *
    get(PyObject *cls)
    {
        // Py_TYPE(cls) == meta_ first: then meta_ is alive and a metaclass,
        // so cls is a class and its version tag can be read.
        if (cls == cls_ && value_ != nullptr && Py_TYPE(cls) == meta_
            && meta_->tp_version_tag == meta_version_
            && reinterpret_cast<PyTypeObject *>(cls)->tp_version_tag == cls_version_) {
            return Py_NewRef(value_);
        }
        return get_slow(cls);
    }

  private:
    PyObject *get_slow(PyObject *cls);

    PyObject *name_;
    InstanceAttribute instance_;
    PyObject *cls_ = nullptr;  // identity only
    unsigned int cls_version_ = 0;
    PyTypeObject *meta_ = nullptr;  // identity only
    unsigned int meta_version_ = 0;
    PyObject *value_ = nullptr;  // borrowed from the class dict
};

}  // namespace graph
