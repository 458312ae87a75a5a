// Module-level name lookup: namespace first, then builtins.
#include "lookup.hpp"

namespace graph {

namespace {
PyObject *builtins_module = nullptr;  // strong, kept for the process
}

void
set_builtins_module(PyObject *builtins)
{
    if (builtins_module == nullptr) {
        Py_INCREF(builtins);
        builtins_module = builtins;
    }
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

}  // namespace graph
