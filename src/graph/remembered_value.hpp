// Values remembered while the interpreter's version tag says they still
// hold: an attribute read from a class (family class_attribute) and a
// module-level name (family module_name). Both are borrowed from a dict that
// the tag proves unchanged, so both hold no reference, and both are
// re-validated at every use; they last as long as the site that holds them
// (pass_sites.hpp).
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>

namespace graph {

// Family class_attribute: an attribute read from a class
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
    // The rest is read only while value_ is set.
    PyObject *cls_ = nullptr;  // identity only
    unsigned int cls_version_{};
    PyTypeObject *meta_ = nullptr;  // identity only
    unsigned int meta_version_{};
    PyObject *value_ = nullptr;  // borrowed from the class dict
};

// Family module_name: a module-level name remembered while the module's
// namespace is unchanged.
//
// Python code in the module looks a global name up in the namespace dict,
// then among the builtins, every time (the interpreter itself caches the
// answer per dict version). This cache remembers a value found in the
// namespace together with the dict's version tag, which the interpreter
// gives a new value at every change of the dict (a store of another value,
// a new key, a deletion, a clear, an update; storing the very value a key
// already maps to changes nothing and keeps the tag); while the tag is the same, the
// dict provably maps the name to the same value, and a lookup would find
// it again. A lookup runs no Python code only when every key of the dict
// is an exact str (a key of a subclass can have its own __eq__, whose
// answer may change without any change of the dict), so nothing is
// remembered from a namespace that holds any other key. Values found among
// the builtins are not remembered.
//
// The value is borrowed from the namespace, which holds it while the tag
// is unchanged. The interpreter gives every dict version tag out once
// (a per-interpreter counter), so a tag that matches is this dict's, unchanged.
class ModuleNameCache {
  public:
    // A new reference to the remembered value, or NULL (no exception):
    // make the lookup.
    PyObject *
    try_get(PyObject *globals)
    {
        // A site's globals are always its function's (the one namespace of
        // the one module); a tag names one dict's one state anyway.
        assert(PyDict_Check(globals) && (value_ == nullptr || globals == globals_));
        if (value_ != nullptr && version_of(globals) == version_) {
            return Py_NewRef(value_);
        }
        value_ = nullptr;
        return nullptr;
    }

    // Called after a lookup of `name` gave `value` (NULL: it failed).
    void remember(PyObject *globals, PyObject *name, PyObject *value);

  private:
    // The dict's version tag. Deprecated since 3.12 as a public version
    // number, but still renewed at every change of the dict in 3.13
    // (checked by the test suite); this module is built for 3.13 only.
    static std::uint64_t
    version_of(PyObject *dict)
    {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
    }

    // The rest is read only while value_ is set.
    PyObject *globals_ = nullptr;  // identity only
    std::uint64_t version_{};
    PyObject *value_ = nullptr;  // borrowed from globals_
};

}  // namespace graph
