// The module's function type: a plain function over Python objects that
// introspects like a function written in Python (name, docstring,
// annotations, signature, binding through a class, pickling by reference).
#pragma once

#include <Python.h>

#include "passes.hpp"

namespace graph {

inline constexpr Py_ssize_t max_parameters = 4;

// What one public function is; one static record per function.
struct FunctionSpec {
    const char *name;
    const char *traceback_name;  // GRAPH_MODULE_NAME ".<name>"
    const char *doc;
    int definition_line;         // reported for binding errors
    Py_ssize_t parameter_count;
    const char *parameters[max_parameters];
    // One annotation per parameter, then the return annotation.
    const char *annotations[max_parameters + 1];
    PassBody body;
};

// Readies the function type. Returns 0, or -1 with an exception set.
int ready_function_type();

// Returns a new function object for `spec` whose globals are `globals` and
// whose name lookups fall back to the module `builtins` (as a Python
// function keeps the builtins its globals had when it was made), or NULL
// with an exception set.
PyObject *new_function(const FunctionSpec &spec, PyObject *globals, PyObject *builtins);

}  // namespace graph
