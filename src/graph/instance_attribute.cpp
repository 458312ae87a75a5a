// The instance attribute cache of instance_attribute.hpp.
#include "instance_attribute.hpp"

#include "constants.hpp"
#include "mro.hpp"

namespace graph {

void
add_attribute_error_context(PyObject *obj, PyObject *name)
{
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_AttributeError)) {
        auto *error = reinterpret_cast<PyAttributeErrorObject *>(exc.get());
        if (error->name == nullptr && error->obj == nullptr) {
            if (PyObject_SetAttr(exc.get(), names.name, name) < 0
                || PyObject_SetAttr(exc.get(), names.obj, obj) < 0) {
                return;  // that failure is the exception now, as in the interpreter
            }
        }
    }
    PyErr_SetRaisedException(exc.release());
}

const InstanceAttributeCache::Resolution &
InstanceAttributeCache::resolve(Resolution &cache, PyTypeObject *type, PyObject *name, bool for_set)
{
    // A resolution learnt under a tag holds while the type has that tag.
    // One stored without a tag is the generic call, which holds for the
    // type whatever becomes of it: try_get and try_set take it for that
    // type before they come here.
    assert(cache.version != 0 || (cache.kind == Kind::generic && !cache.inline_first));
    if (cache.type == type && type->tp_version_tag == cache.version) {
        return cache;
    }
    count_learning();
    cache = Resolution{};
    cache.type = type;
    // Only the generic hooks search the MRO and the instance as below; any
    // other hook is called as it is.
    const bool generic_hook = for_set ? type->tp_setattro == PyObject_GenericSetAttr
                                      : type->tp_getattro == PyObject_GenericGetAttr;
    if (!generic_hook) {
        return cache;
    }
    const unsigned int version = version_of(type);
    if (version == 0) {
        return cache;
    }
    bool failed = false;
    Ref found = find_in_mro(type, name, &failed);
    if (failed) {
        return cache;  // generic this time
    }
    // The walk ran no code (find_in_mro gives up on any dict where it
    // could): the type is as it was when its tag was read.
    assert(type->tp_version_tag == version);
    PyObject *descr = found.get();
    if (takes(Family::inline_values) && inline_values::applies(type, descr, for_set)) {
        cache.version = version;
        cache.inline_first = true;  // the kind stays generic
        return cache;
    }
    if (descr == nullptr) {
        if (type->tp_dictoffset > 0) {
            cache.version = version;
            cache.kind = Kind::instance_dict;
            cache.offset = type->tp_dictoffset;
        }
        return cache;
    }
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        auto *member_descr = reinterpret_cast<PyMemberDescrObject *>(descr);
        const PyMemberDef *member = member_descr->d_member;
        // A plain object field of this very layout: the descriptor's owner
        // is a base of `type` (one copied into an unrelated class must
        // raise its TypeError), reads are not audited, a write is allowed.
        const bool usable = member->type == Py_T_OBJECT_EX
                            && (member->flags & (Py_RELATIVE_OFFSET | Py_AUDIT_READ)) == 0
                            && !(for_set && (member->flags & Py_READONLY))
                            && PyType_IsSubtype(type, member_descr->d_common.d_type);
        if (usable) {
            cache.version = version;
            cache.kind = Kind::slot;
            cache.offset = member->offset;
        }
    }
    return cache;
}

Served
InstanceAttributeCache::try_get_slow(PyObject *obj, PyObject *name, Ref &out)
{
    const Resolution &r = resolve(get_, Py_TYPE(obj), name, false);
    switch (r.kind) {
    case Kind::slot:
        return read_slot(obj, r.offset, out) ? Served::by_cache : Served::not_handled;
    case Kind::instance_dict:
        return read_instance_dict(obj, r.offset, name, out);
    case Kind::generic:
        break;
    }
    // Generic: the inline values where the resolution allows them, else
    // the caller's generic call.
    return read_inline(obj, name, out) ? Served::by_inline_values : Served::not_handled;
}

int
InstanceAttributeCache::try_set_slow(PyObject *obj, PyObject *name, PyObject *value, Served &served)
{
    const Resolution &r = resolve(set_, Py_TYPE(obj), name, true);
    served = Served::by_cache;
    switch (r.kind) {
    case Kind::slot:
        return write_slot(obj, r.offset, value);
    case Kind::instance_dict:
        return write_instance_dict(obj, r.offset, name, value, served);
    case Kind::generic:
        break;
    }
    if (write_inline(obj, name, value)) {
        served = Served::by_inline_values;
        return 0;
    }
    served = Served::not_handled;
    return 0;
}

Served
InstanceAttributeCache::read_instance_dict(PyObject *obj, Py_ssize_t offset, PyObject *name, Ref &out)
{
    // The dict is held while it is searched: a key's __eq__ could replace
    // the instance's dict.
    Ref dict = Ref::borrow(*field_at(obj, offset));
    if (!dict) {
        return Served::not_handled;
    }
    PyObject *value = nullptr;
    const int found = PyDict_GetItemRef(dict.get(), name, &value);
    if (found == 0) {
        // With no class attribute to fall back to, the generic path ends
        // with this error.
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(obj)->tp_name, name);
    }
    if (value == nullptr) {
        add_attribute_error_context(obj, name);
    }
    out = Ref::steal(value);
    return Served::by_cache;
}

int
InstanceAttributeCache::write_instance_dict(PyObject *obj, Py_ssize_t offset, PyObject *name,
                                            PyObject *value, Served &served)
{
    // Making the dict when there is none yet is left to the generic path.
    Ref dict = Ref::borrow(*field_at(obj, offset));
    if (!dict) {
        served = Served::not_handled;
        return 0;
    }
    if (PyDict_SetItem(dict.get(), name, value) == 0) {
        return 0;
    }
    // The generic store reports a KeyError (only a key's __eq__ can raise
    // one here) as the missing attribute.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(obj)->tp_name, name);
        add_attribute_error_context(obj, name);
    }
    return -1;
}

}  // namespace graph
