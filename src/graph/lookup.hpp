// Resolving a module-level name the way Python code in the module would.
//
// A pass looks a model name up at every use: first in the module's
// namespace, then among the builtins. Nothing is cached, so a rebinding in
// the namespace takes effect at the next lookup.
#pragma once

#include <Python.h>

namespace graph {

// Remembers the `builtins` module for name lookups (module execution sets
// it; it is never released).
void set_builtins_module(PyObject *builtins);

// Returns a new reference to the value of `name`, or NULL with an exception
// set: NameError "name '...' is not defined" when neither the namespace nor
// the builtins bind it, or whatever the lookup itself raised.
PyObject *lookup_module_name(PyObject *globals, PyObject *name);

}  // namespace graph
