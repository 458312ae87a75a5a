// The keyword constructor of keyword_constructor.hpp.
#include "shortcuts.hpp"
#if GRAPH_SHORTCUT_CONSTRUCTOR

#include "keyword_constructor.hpp"

#include <cstring>

#include "constants.hpp"
#include "mro.hpp"

namespace graph {

bool
KeywordConstructor::applies(PyObject *callable, PyObject *kwnames)
{
    if (!PyType_Check(callable) || PyTuple_GET_SIZE(kwnames) > max_keywords) {
        return false;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    if (type == type_ && version_ != 0 && type->tp_version_tag == version_) {
        return init_ != nullptr;
    }
    type_ = type;
    version_ = 0;
    init_ = nullptr;
    // type.__call__ under the plain metaclass, object.__new__, and an
    // __init__ of the class's own (so that the init slot is the one that
    // looks it up and calls it).
    if (Py_TYPE(callable) != &PyType_Type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)
        || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
        || type->tp_new != PyBaseObject_Type.tp_new || type->tp_init == nullptr
        || type->tp_init == PyBaseObject_Type.tp_init) {
        return false;
    }
    const unsigned int version = version_of(type);
    if (version == 0) {
        return false;
    }
    bool failed = false;
    Ref init = find_in_mro(type, names.dunder_init, &failed);
    if (failed || !init || !PyFunction_Check(init.get()) || type->tp_version_tag != version) {
        return false;
    }
    version_ = version;
    init_ = init.get();  // the class dict keeps it while the version tag holds
    return true;
}

Ref
KeywordConstructor::construct(PyObject *callable, PyObject *const *values, PyObject *kwnames)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return Ref();
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return Ref();
    }
    Ref instance = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    Ref result;
    if (instance && !PyObject_TypeCheck(instance.get(), type)) {
        result = std::move(instance);  // not an instance of the class: returned as is
    }
    else if (instance && Py_TYPE(instance.get()) == type && type->tp_version_tag == version_
             && init_ != nullptr) {
        Ref init = Ref::borrow(init_);  // __init__ may rebind itself on the class
        PyObject *stack[1 + max_keywords];
        stack[0] = instance.get();
        std::memcpy(stack + 1, values, count * sizeof(PyObject *));
        Ref returned = Ref::steal(PyObject_Vectorcall(init.get(), stack, 1, kwnames));
        if (returned && returned.get() != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                         Py_TYPE(returned.get())->tp_name);
            returned = Ref();
        }
        if (returned) {
            result = std::move(instance);
        }
    }
    else if (instance) {
        // The class changed while the instance was made: initialise it
        // exactly as type.__call__ would, through the current init slot.
        Ref keywords = Ref::steal(PyDict_New());
        bool ok = static_cast<bool>(keywords);
        for (Py_ssize_t i = 0; ok && i < count; i++) {
            ok = PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), values[i]) == 0;
        }
        initproc init = Py_TYPE(instance.get())->tp_init;
        if (ok && (init == nullptr || init(instance.get(), no_args.get(), keywords.get()) == 0)) {
            result = std::move(instance);
        }
    }
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace graph

#endif  // GRAPH_SHORTCUT_CONSTRUCTOR
