// Shortcut family CONSTRUCTOR: calling a model class with keyword
// arguments, `FlowEdge(source=..., target=..., edge_type=..., location=...)`,
// without packing the keywords into a dict.
//
// For a class whose instances are made by object.__new__ and set up by an
// __init__ written in Python, under the plain `type` metaclass, the generic
// call (_PyObject_MakeTpCall) enters the recursion check, packs the
// keywords into a dict and calls type.__call__: object.__new__ (which
// ignores the arguments, since the class has its own __init__), then the
// init slot, which looks __init__ up on the type and calls it with the
// instance and the dict, unpacked again into the same keyword names in
// the same order. This helper makes the same calls without the dict:
// object.__new__ through the type's tp_new slot, then the class's __init__
// with the instance and the caller's keyword names and values, and raises
// what the init slot raises when __init__ returns anything but None. What
// __init__ sees, the order of events, the result and every error are those
// of the generic call.
//
// What the class was found to be is remembered with its version tag, which
// every change that could matter renews (assigning __init__ or __new__,
// which also resets the slots; a base changing; __abstractmethods__); the
// metaclass of a class under the plain `type` metaclass cannot be
// reassigned, since `type` is immutable. The class is checked against the
// tag at every call, and nothing between that check and the call of
// __init__ runs Python code.
#pragma once

#include <Python.h>

#include "constants.hpp"
#include "ref.hpp"

namespace graph {

class KeywordConstructor {
  public:
    // The class's __init__ (borrowed from the class dict, which holds it
    // while no Python code runs) when `callable(**keywords)` is a call this
    // helper makes; NULL (no exception) when the generic call must be made.
    PyObject *applicable_init(PyObject *callable);

    // The call, for a callable and the __init__ applicable_init gave: a new
    // reference, or an empty Ref with an exception set.
    static Ref construct(PyObject *callable, PyObject *init, PyObject *const *values,
                         PyObject *kwnames);

  private:
    // construct()'s room for keyword values: the module's keyword call
    // passes no more.
    static constexpr Py_ssize_t max_keywords = flow_edge_keyword_count;

    // Nothing learnt yet; afterwards, a type that was found applicable, its
    // tag then, and its __init__.
    PyTypeObject *type_ = nullptr;  // identity only
    unsigned int version_{};
    PyObject *init_ = nullptr;  // borrowed from the class dict while version_ holds
};

}  // namespace graph
