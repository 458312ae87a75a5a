// Resolving a module-level name the way Python code in the module would.
//
// A pass looks a model name up at every use: first in the module's
// namespace, then among the builtins, so a rebinding in the namespace takes
// effect at the next lookup. To make a repeated lookup cheap, a dict
// watcher on the module's namespace counts its changes: a `ModuleName`
// remembers where it found its value together with that count, and while
// the count is unchanged the namespace provably still maps the name to the
// same object. The remembered value is borrowed from the namespace (never
// kept alive by the cache) and is only handed out after that check. Values
// found among the builtins are not remembered.
#pragma once

#include <Python.h>

#include <cstdint>

namespace graph {

// Remembers the `builtins` module for name lookups (module execution sets
// it; it is never released).
void set_builtins_module(PyObject *builtins);

// Starts counting the changes of the module's namespace. If the
// interpreter has no watcher to spare, lookups simply go uncached.
void watch_namespace(PyObject *globals);

// Returns a new reference to the value of `name`, or NULL with an exception
// set: NameError "name '...' is not defined" when neither the namespace nor
// the builtins bind it, or whatever the lookup itself raised.
PyObject *lookup_module_name(PyObject *globals, PyObject *name);

// The number of changes made to the watched namespace so far; 0 while no
// namespace is watched.
std::uint64_t namespace_changes();

// One module-level name, looked up at every use (see above).
class ModuleName {
  public:
    explicit ModuleName(PyObject *name) noexcept : name_(name) {}

    // Same as lookup_module_name(globals, name).
    PyObject *
    get(PyObject *globals)
    {
        if (value_ != nullptr && globals == globals_ && changes_ == namespace_changes()) {
            return Py_NewRef(value_);
        }
        return get_slow(globals);
    }

  private:
    PyObject *get_slow(PyObject *globals);

    PyObject *name_;
    PyObject *globals_ = nullptr;  // identity only
    PyObject *value_ = nullptr;    // borrowed from globals_
    std::uint64_t changes_ = 0;
};

}  // namespace graph
