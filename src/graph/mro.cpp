// The MRO walk of mro.hpp.
#include "mro.hpp"

namespace graph {

namespace {

// Whether looking an exact str up in `dict` can run Python code: only a key
// of another type (a str subclass with its own __eq__) can. The dicts of
// immutable types cannot be given such a key from Python code.
bool
lookup_may_run_code(PyTypeObject *owner, PyObject *dict)
{
    if (owner->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Ref
find_in_mro(PyTypeObject *type, PyObject *name, bool *failed)
{
    // A ready type's MRO is a tuple of classes (type.mro() results are
    // checked), each with an exact dict; the tuple is held while it is used.
    Ref mro = Ref::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base_type = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        // Heap types carry their dict; static built-in types keep theirs
        // with the interpreter, where PyType_GetDict finds it.
        Ref dict = base_type->tp_dict != nullptr ? Ref::borrow(base_type->tp_dict)
                                                 : Ref::steal(PyType_GetDict(base_type));
        if (lookup_may_run_code(base_type, dict.get())) {
            *failed = true;
            return Ref();
        }
        // With exact str keys only, the lookup runs no code.
        PyObject *found = nullptr;
        const int rc = PyDict_GetItemRef(dict.get(), name, &found);
        if (rc < 0) {
            PyErr_Clear();  // the generic call will meet the same failure and raise it
            *failed = true;
            return Ref();
        }
        if (rc > 0) {
            return Ref::steal(found);
        }
    }
    return Ref();
}

unsigned int
version_of(PyTypeObject *type)
{
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        return 0;
    }
    return type->tp_version_tag;
}

}  // namespace graph
