// Cached attribute resolution; see attributes.hpp for why it is exact.
#include "attributes.hpp"

#include "ref.hpp"

namespace graph {

// Returns a new reference to what the MRO walk of `type` finds for `name`
// (the value in the first base whose dict has it), an empty Ref when no
// base has it, or sets *failed. Every object is held while it is used:
// a type dict may, in odd cases, hold a str-subclass key whose __eq__ runs.
Ref
find_in_mro(PyTypeObject *type, PyObject *name, bool *failed)
{
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
        *failed = true;
        return Ref();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) {
            *failed = true;
            return Ref();
        }
        // Heap types carry their dict; static built-in types keep theirs
        // with the interpreter, where PyType_GetDict finds it.
        PyObject *own = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
        Ref dict = own != nullptr ? Ref::borrow(own)
                                  : Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        if (!dict || !PyDict_CheckExact(dict.get())) {
            PyErr_Clear();
            *failed = true;
            return Ref();
        }
        PyObject *found = nullptr;
        int rc = PyDict_GetItemRef(dict.get(), name, &found);
        if (rc < 0) {
            PyErr_Clear();
            *failed = true;
            return Ref();
        }
        if (rc > 0) {
            return Ref::steal(found);
        }
    }
    return Ref();
}

namespace {

// The version tag of `type`, or 0 if it cannot be had (then: no caching).
unsigned int
version_of(PyTypeObject *type)
{
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        return 0;
    }
    return type->tp_version_tag;
}

}  // namespace

const InstanceAttribute::Resolution &
InstanceAttribute::resolve(Resolution &cache, PyTypeObject *type, bool for_set)
{
    if (cache.type == type && (cache.kind == Kind::generic || type->tp_version_tag == cache.version)) {
        return cache;
    }
    // Until proven otherwise, this type takes the generic path (always right).
    cache = Resolution{};
    cache.type = type;
    const bool generic_hook = for_set ? type->tp_setattro == PyObject_GenericSetAttr
                                      : type->tp_getattro == PyObject_GenericGetAttr;
    const unsigned int version = generic_hook ? version_of(type) : 0;
    if (version == 0) {
        return cache;
    }
    bool failed = false;
    Ref found = find_in_mro(type, name_, &failed);
    if (failed || type->tp_version_tag != version) {
        return cache;  // changed under the walk: stay generic this time
    }
    PyObject *descr = found.get();
    cache.version = version;
    if (descr == nullptr) {
        if (type->tp_dictoffset > 0) {
            cache.kind = Kind::instance_dict;
            cache.offset = type->tp_dictoffset;
        }
        return cache;
    }
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        auto *member_descr = reinterpret_cast<PyMemberDescrObject *>(descr);
        const PyMemberDef *member = member_descr->d_member;
        // A plain object slot of this very layout: the descriptor's owner is
        // a base of `type` (a descriptor copied into an unrelated class must
        // raise its TypeError), reads are not audited, and a write is allowed.
        const bool usable = member->type == Py_T_OBJECT_EX
                            && (member->flags & (Py_RELATIVE_OFFSET | Py_AUDIT_READ)) == 0
                            && !(for_set && (member->flags & Py_READONLY))
                            && PyType_IsSubtype(type, member_descr->d_common.d_type);
        if (usable) {
            cache.kind = Kind::slot;
            cache.offset = member->offset;
        }
    }
    return cache;
}

PyObject *
InstanceAttribute::get_slow(PyObject *obj)
{
    const Resolution &r = resolve(get_, Py_TYPE(obj), false);
    if (r.kind == Kind::slot) {
        PyObject *value = *field_at(obj, r.offset);
        if (value != nullptr) {
            return Py_NewRef(value);
        }
    }
    else if (r.kind == Kind::instance_dict) {
        // The dict is held while it is searched: a key's __eq__ could
        // replace the instance's dict.
        Ref dict = Ref::borrow(*field_at(obj, r.offset));
        if (dict) {
            PyObject *value = nullptr;
            int found = PyDict_GetItemRef(dict.get(), name_, &value);
            if (found != 0) {
                return value;  // the value, or NULL with the lookup's error
            }
        }
    }
    return PyObject_GetAttr(obj, name_);
}

int
InstanceAttribute::set_slow(PyObject *obj, PyObject *value)
{
    const Resolution &r = resolve(set_, Py_TYPE(obj), true);
    if (r.kind == Kind::slot) {
        PyObject **field = field_at(obj, r.offset);
        PyObject *old = *field;
        *field = Py_NewRef(value);
        Py_XDECREF(old);  // may run a __del__, after the store, as the member setter does
        return 0;
    }
    if (r.kind == Kind::instance_dict) {
        Ref dict = Ref::borrow(*field_at(obj, r.offset));
        if (dict) {
            return PyDict_SetItem(dict.get(), name_, value);
        }
    }
    return PyObject_SetAttr(obj, name_, value);
}

PyObject *
ClassAttribute::get_slow(PyObject *cls)
{
    if (!PyType_Check(cls)) {
        return instance_.get(cls);
    }
    value_ = nullptr;
    Ref result = Ref::steal(PyObject_GetAttr(cls, name_));
    if (!result) {
        return nullptr;
    }
    // Cache only the plain case: the metaclass does attribute lookup the
    // way `type` does and has nothing of this name, and the class's own
    // MRO holds the value itself, not a descriptor.
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        return result.release();
    }
    const unsigned int meta_version = version_of(meta);
    const unsigned int cls_version = version_of(type);
    if (meta_version == 0 || cls_version == 0) {
        return result.release();
    }
    bool failed = false;
    if (find_in_mro(meta, name_, &failed) || failed) {
        return result.release();
    }
    Ref found = find_in_mro(type, name_, &failed);
    if (failed || found.get() != result.get() || Py_TYPE(found.get())->tp_descr_get != nullptr
        || meta->tp_version_tag != meta_version || type->tp_version_tag != cls_version) {
        return result.release();
    }
    cls_ = cls;
    cls_version_ = cls_version;
    meta_ = meta;
    meta_version_ = meta_version;
    value_ = found.get();  // borrowed: the class dict holds it
    return result.release();
}

}  // namespace graph
