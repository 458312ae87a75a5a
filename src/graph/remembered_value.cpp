// The remembered values of remembered_value.hpp.
#include "remembered_value.hpp"

#include "mro.hpp"
#include "ref.hpp"
#include "shortcuts.hpp"

namespace graph {

void
ClassAttributeCache::remember(PyObject *cls, PyObject *name, PyObject *value)
{
    // What is remembered now, if anything (try_get forgot it, or a
    // re-entrant call learnt it since), holds by its tags: it stays unless
    // this read gives something to remember.
    count_learning();
    if (!PyType_Check(cls)) {
        return;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyTypeObject *meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) {
        return;
    }
    const unsigned int meta_version = version_of(meta);
    const unsigned int cls_version = version_of(type);
    if (meta_version == 0 || cls_version == 0) {
        return;
    }
    bool failed = false;
    if (find_in_mro(meta, name, &failed) || failed) {
        return;
    }
    Ref found = find_in_mro(type, name, &failed);
    if (failed || found.get() != value || Py_TYPE(value)->tp_descr_get != nullptr) {
        return;
    }
    // The walks ran no code (find_in_mro gives up on any dict where it
    // could): both classes are as they were when their tags were read.
    assert(meta->tp_version_tag == meta_version && type->tp_version_tag == cls_version);
    cls_ = cls;
    cls_version_ = cls_version;
    meta_ = meta;
    meta_version_ = meta_version;
    value_ = value;
}

void
ModuleNameCache::remember(PyObject *globals, PyObject *name, PyObject *value)
{
    // As above: what is remembered now holds by its tag.
    count_learning();
    // The function's globals: its module's namespace, an exact dict.
    assert(value != nullptr && PyDict_CheckExact(globals));
    const std::uint64_t version = version_of(globals);
    // Only a value that the namespace itself holds, in a namespace whose
    // lookups cannot run Python code.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *held = nullptr;
    PyObject *found = nullptr;
    while (PyDict_Next(globals, &pos, &key, &held)) {
        if (!PyUnicode_CheckExact(key)) {
            return;
        }
        if (key == name || (found == nullptr && PyUnicode_Compare(key, name) == 0)) {
            found = held;
        }
    }
    if (found != value) {
        return;
    }
    globals_ = globals;
    version_ = version;
    value_ = value;
}

}  // namespace graph
