// Shortcut family CLASS_ATTRIBUTE: an attribute read from a class
// (FlowEdgeType.FALL_THROUGH), remembered while nothing that decides it
// has changed.
//
// PyObject_GetAttr on a class whose metaclass uses type's own getattro
// looks the name up on the metaclass (a descriptor there would win), then
// along the class's MRO, and hands out what it finds unless that object's
// type is a descriptor (then its __get__ decides). After one generic read,
// this cache remembers the value when the metaclass has nothing of the
// name and the value found along the class's MRO is the very object the
// read returned and is no descriptor. It hands the value out again while
//  - the class is the same object with the same metaclass,
//  - neither the class's nor the metaclass's version tag has changed (any
//    change to either, or to a base, changes them), and
//  - the value's type, looked at now, is still no descriptor (a class can
//    gain __get__, an object can be given another __class__).
// The value is borrowed from the class dict, which by the version tag
// still holds it; the interpreter's own type cache rests on the same
// guarantee.
#pragma once

#include <Python.h>

namespace graph {

class ClassAttributeCache {
  public:
    // A new reference to the remembered value, or NULL (no exception):
    // make the generic read.
    PyObject *
    try_get(PyObject *cls)
    {
        // Py_TYPE(cls) == meta_ first: then meta_ is alive and a metaclass,
        // so cls is a class and its version tag can be read.
        if (cls == cls_ && value_ != nullptr && Py_TYPE(cls) == meta_
            && meta_->tp_version_tag == meta_version_
            && reinterpret_cast<PyTypeObject *>(cls)->tp_version_tag == cls_version_
            && Py_TYPE(value_)->tp_descr_get == nullptr) {
            return Py_NewRef(value_);
        }
        value_ = nullptr;
        return nullptr;
    }

    // Called after a successful generic read of cls.<name> gave `value`.
    void remember(PyObject *cls, PyObject *name, PyObject *value);

  private:
    PyObject *cls_ = nullptr;  // identity only
    unsigned int cls_version_ = 0;
    PyTypeObject *meta_ = nullptr;  // identity only
    unsigned int meta_version_ = 0;
    PyObject *value_ = nullptr;  // borrowed from the class dict
};

}  // namespace graph
