// Calling a model class with keyword arguments: `FlowEdge(source=...,
// target=..., edge_type=..., location=...)`.
//
// For a class whose instances are made by object.__new__ and set up by an
// __init__ written in Python, under the plain `type` metaclass, the generic
// call packs the keywords into a dict, which type.__call__ passes to
// __new__ and __init__, and which the call of the Python __init__ unpacks
// again. This helper makes the same calls without the detour: it runs
// object.__new__ through the type's tp_new slot and then calls the
// class's __init__ function with the instance and the same keyword names
// and values, checks that it returned None, and raises what type.__call__
// raises otherwise. What __init__ sees, the order of events, the result and
// every error are those of the generic call. The class is re-examined at
// every call, by its version tag, and after the instance is allocated
// (allocation may run a collection, and a finalizer may change the class);
// anything else goes through PyObject_Vectorcall.
#pragma once

#include <Python.h>

namespace graph {

class KeywordConstructor {
  public:
    // Same as PyObject_Vectorcall(callable, values, 0, kwnames): a new
    // reference, or NULL with an exception set.
    PyObject *call(PyObject *callable, PyObject *const *values, PyObject *kwnames);

  private:
    // Whether `callable` is a class this helper may construct, now.
    bool eligible(PyObject *callable);

    PyTypeObject *type_ = nullptr;  // identity only
    unsigned int version_ = 0;
    PyObject *init_ = nullptr;  // borrowed from the class dict while version_ holds
};

}  // namespace graph
