// The module name cache of module_name.hpp.
#include "shortcuts.hpp"
#if GRAPH_SHORTCUT_NAMES

#include "module_name.hpp"

namespace graph {

void
ModuleNameCache::remember(PyObject *globals, PyObject *name, PyObject *value)
{
    value_ = nullptr;
    if (value == nullptr || !PyDict_CheckExact(globals)) {
        return;
    }
    const std::uint64_t version = version_of(globals);
    // Only a value that the namespace itself holds, in a namespace whose
    // lookups cannot run Python code.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *held = nullptr;
    PyObject *found = nullptr;
    while (PyDict_Next(globals, &pos, &key, &held)) {
        if (!PyUnicode_CheckExact(key)) {
            return;
        }
        if (key == name || (found == nullptr && PyUnicode_Compare(key, name) == 0)) {
            found = held;
        }
    }
    if (found != value) {
        return;
    }
    globals_ = globals;
    version_ = version;
    value_ = value;
}

}  // namespace graph

#endif  // GRAPH_SHORTCUT_NAMES
