// The keyword constructor of keyword_constructor.hpp.
#include "keyword_constructor.hpp"

#include <cassert>
#include <cstring>

#include "constants.hpp"
#include "mro.hpp"
#include "shortcuts.hpp"

namespace graph {

PyObject *
KeywordConstructor::applicable_init(PyObject *callable)
{
    // A class whose call is type.__call__: of the plain metaclass.
    if (Py_TYPE(callable) != &PyType_Type) {
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    // Only learnt facts are stored (never a tag of 0), and no type is the
    // initial null.
    if (type == type_ && type->tp_version_tag == version_) {
        assert(init_ != nullptr);
        return init_;
    }
    // Learning afresh. What was learnt before stays in place until this
    // succeeds: it is a fact about its type under its tag, true while that
    // tag holds, whichever type is called now.
    count_learning();
    // object.__new__ (which itself refuses an abstract class, with
    // type.__call__'s message).
    if (type->tp_new != PyBaseObject_Type.tp_new) {
        return nullptr;
    }
    const unsigned int version = version_of(type);
    if (version == 0) {
        return nullptr;
    }
    bool failed = false;
    Ref init = find_in_mro(type, names.dunder_init, &failed);
    if (failed) {
        return nullptr;
    }
    // The walk ran no code (find_in_mro gives up on any dict where it
    // could), so the class is as it was when its tag was read; and object,
    // last on every MRO, has an __init__.
    assert(init && type->tp_version_tag == version);
    // The first __init__ on the MRO a Python function: only a heap class's
    // dict can hold one, and then the init slot is the one that looks
    // __init__ up and calls it (object's own is a slot wrapper).
    if (!PyFunction_Check(init.get())) {
        return nullptr;
    }
    type_ = type;
    version_ = version;
    init_ = init.get();  // the class dict keeps it while the version tag holds
    return init_;
}

Ref
KeywordConstructor::construct(PyObject *callable, PyObject *init_found, PyObject *const *values,
                              PyObject *kwnames)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    assert(count <= max_keywords && PyFunction_Check(init_found) && PyType_Check(callable));
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return Ref();
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return Ref();
    }
    // object.__new__ runs no Python code (allocating an object only
    // schedules a collection, for the interpreter's next check between
    // bytecodes), so the class is still the one examined and the instance
    // is of that very class, as type.__call__ requires before it calls the
    // init slot.
    Ref instance = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    Ref result;
    if (instance) {
        Ref init = Ref::borrow(init_found);  // __init__ may rebind itself on the class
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
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace graph
