// Shortcut family NAMES: a module-level name remembered while the module's
// namespace is unchanged.
//
// Python code in the module looks a global name up in the namespace dict,
// then among the builtins, every time (the interpreter itself caches the
// answer per dict version). This cache remembers a value found in the
// namespace together with the dict's version tag, which the interpreter
// gives a new value at every change of the dict (a store, even of the same
// value, a deletion, a clear, an update); while the tag is the same, the
// dict provably maps the name to the same value, and a lookup would find
// it again. A lookup runs no Python code only when every key of the dict
// is an exact str (a key of a subclass can have its own __eq__, whose
// answer may change without any change of the dict), so nothing is
// remembered from a namespace that holds any other key. Values found among
// the builtins are not remembered.
//
// The value is borrowed from the namespace, which holds it while the tag
// is unchanged; the cache lives for one pass call.
#pragma once

#include <Python.h>

#include <cstdint>

namespace graph {

class ModuleNameCache {
  public:
    // A new reference to the remembered value, or NULL (no exception):
    // make the lookup.
    PyObject *
    try_get(PyObject *globals)
    {
        if (value_ != nullptr && globals == globals_ && version_of(globals) == version_) {
            return Py_NewRef(value_);
        }
        value_ = nullptr;
        return nullptr;
    }

    // Called after a lookup of `name` gave `value` (NULL: it failed).
    void remember(PyObject *globals, PyObject *name, PyObject *value);

  private:
    // The dict's version tag. Deprecated since 3.12 as a public version
    // number, but still renewed at every change of the dict in 3.13
    // (checked by the test suite); this module is built for 3.13 only.
    static std::uint64_t
    version_of(PyObject *dict)
    {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
    }

    PyObject *globals_ = nullptr;  // identity only
    std::uint64_t version_ = 0;
    PyObject *value_ = nullptr;  // borrowed from globals_
};

}  // namespace graph
