// The keyword constructor of construct.hpp.
#include "construct.hpp"

#include <cstring>

#include "attributes.hpp"
#include "constants.hpp"
#include "ref.hpp"

namespace graph {

namespace {

constexpr Py_ssize_t max_keywords = 8;

// Returns the __init__ that the type's init slot would find on `type`,
// borrowed from its class dict, if it is a Python function; otherwise NULL.
PyObject *
python_init(PyTypeObject *type)
{
    bool failed = false;
    Ref found = find_in_mro(type, names.dunder_init, &failed);
    if (failed || !found || !PyFunction_Check(found.get())) {
        return nullptr;
    }
    return found.get();  // the class dict keeps it while the version tag holds
}

}  // namespace

bool
KeywordConstructor::eligible(PyObject *callable)
{
    if (!PyType_Check(callable)) {
        return false;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    if (type == type_ && type->tp_version_tag == version_ && version_ != 0) {
        return init_ != nullptr;
    }
    type_ = type;
    version_ = 0;
    init_ = nullptr;
    // type.__call__ under the plain metaclass, object.__new__, and an
    // __init__ of the class's own (a Python function, so that the type's
    // init slot is the one that calls it).
    if (Py_TYPE(callable) != &PyType_Type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)
        || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
        || type->tp_new != PyBaseObject_Type.tp_new || type->tp_init == nullptr
        || type->tp_init == PyBaseObject_Type.tp_init
        || !PyUnstable_Type_AssignVersionTag(type)) {
        return false;
    }
    const unsigned int version = type->tp_version_tag;
    PyObject *init = python_init(type);
    if (type->tp_version_tag != version) {
        return false;
    }
    version_ = version;
    init_ = init;
    return init_ != nullptr;
}

PyObject *
KeywordConstructor::call(PyObject *callable, PyObject *const *values, PyObject *kwnames)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    if (count > max_keywords || !eligible(callable)) {
        return PyObject_Vectorcall(callable, values, 0, kwnames);
    }
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return nullptr;
    }
    // The generic call enters the recursion guard for the class's call.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    // object.__new__ takes no notice of the keywords here, since the class
    // has an __init__ of its own.
    Ref instance = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    PyObject *result = nullptr;
    if (instance && PyObject_TypeCheck(instance.get(), type)) {
        if (Py_TYPE(instance.get()) == type && type->tp_version_tag == version_ && init_ != nullptr) {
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
            result = returned ? instance.release() : nullptr;
        }
        else {
            // The class changed while the instance was made: initialise it
            // exactly as type.__call__ would, through the current init slot.
            Ref keywords = Ref::steal(PyDict_New());
            bool ok = static_cast<bool>(keywords);
            for (Py_ssize_t i = 0; ok && i < count; i++) {
                ok = PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), values[i]) == 0;
            }
            initproc init = Py_TYPE(instance.get())->tp_init;
            if (ok && (init == nullptr || init(instance.get(), no_args.get(), keywords.get()) == 0)) {
                result = instance.release();
            }
        }
    }
    else if (instance) {
        result = instance.release();  // not an instance of the class: returned as is
    }
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace graph
