// Module-level name lookup, as Python code in the module makes it.
#include "facade.hpp"

namespace graph {

namespace {

// NameError "name '...' is not defined" with its `name` attribute set, as
// the interpreter raises it for a global name (the attribute offers "Did
// you mean" hints when the traceback is printed).
void
raise_name_error(PyObject *name)
{
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (PyObject_SetAttr(exc.get(), names.name, name) < 0) {
        PyErr_Clear();  // the NameError goes on without the attribute, as in ceval
    }
    PyErr_SetRaisedException(exc.release());
}

}  // namespace

Ref
lookup_module_name(const PassCall &call, PyObject *name)
{
    PyObject *value = nullptr;
    int found = PyDict_GetItemRef(call.globals, name, &value);
    if (found != 0) {
        return Ref::steal(value);  // found, or NULL with the lookup's own error
    }
    // Then the builtins module's dict, as the interpreter's global lookup
    // reads it: not an attribute read of the module, which would call a
    // __getattr__ bound among the builtins.
    Ref builtins = Ref::borrow(PyModule_GetDict(call.builtins));
    found = PyDict_GetItemRef(builtins.get(), name, &value);
    if (found == 0) {
        raise_name_error(name);
    }
    return Ref::steal(value);
}

}  // namespace graph
