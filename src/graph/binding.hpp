// Binding the arguments of a vectorcall to a fixed list of parameters.
//
// Every parameter is positional-or-keyword and required. The rules are
// those of a Python function with the same parameters; the messages of the
// errors are the module's own (the test suite pins them). A keyword is
// matched by identity first (call sites intern their keyword names), then
// by its characters.
#pragma once

#include <Python.h>

namespace graph {

struct ParameterList {
    const char *function_name;  // for the error messages
    PyObject *const *names;     // interned, in order
    Py_ssize_t count;
};

// Fills bound[0 .. params.count) with borrowed pointers into `args`.
// Returns 0, or -1 with an exception set (TypeError, or whatever comparing
// a keyword of a str subclass raised). On failure nothing is retained.
int bind_arguments(const ParameterList &params, PyObject *const *args,
                   Py_ssize_t nargs, PyObject *kwnames, PyObject **bound);

}  // namespace graph
