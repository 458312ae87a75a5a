// Module-level name lookup: namespace first, then builtins.
#include "lookup.hpp"

namespace graph {

namespace {

PyObject *builtins_module = nullptr;  // strong, kept for the process
PyObject *watched_namespace = nullptr;  // identity only; the live module keeps it
std::uint64_t changes = 0;

// Called by the interpreter before any change of the watched namespace
// (and only of that dict). It must not fail or run Python code.
int
count_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    changes++;
    return 0;
}

}  // namespace

void
set_builtins_module(PyObject *builtins)
{
    if (builtins_module == nullptr) {
        Py_INCREF(builtins);
        builtins_module = builtins;
    }
}

void
watch_namespace(PyObject *globals)
{
    if (watched_namespace != nullptr) {
        return;
    }
    int watcher = PyDict_AddWatcher(count_change);
    if (watcher < 0 || PyDict_Watch(watcher, globals) < 0) {
        PyErr_Clear();
        return;
    }
    changes = 1;
    watched_namespace = globals;
}

std::uint64_t
namespace_changes()
{
    return changes;
}

PyObject *
lookup_module_name(PyObject *globals, PyObject *name)
{
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found != 0) {
        return value;  // found, or NULL with the lookup's own error
    }
    found = PyObject_GetOptionalAttr(builtins_module, name, &value);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject *
ModuleName::get_slow(PyObject *globals)
{
    value_ = nullptr;
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(globals, name_, &value);
    if (found > 0 && globals == watched_namespace) {
        // The count is read after the lookup: a lookup runs no Python code
        // for an exact-str key in a dict of str keys, but even if a key's
        // __eq__ changed the namespace, the count read now covers it.
        globals_ = globals;
        value_ = value;
        changes_ = changes;
    }
    if (found != 0) {
        return value;
    }
    return lookup_module_name(globals, name_);
}

}  // namespace graph
