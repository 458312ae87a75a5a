// Module-level name lookup, as Python code in the module makes it.
#include <cassert>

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
    // A plain member of the exact (and immutable) NameError type: storing
    // it cannot fail.
    [[maybe_unused]] const int stored = PyObject_SetAttr(exc.get(), names.name, name);
    assert(stored == 0);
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
    found = PyObject_GetOptionalAttr(call.builtins, name, &value);
    if (found == 0) {
        raise_name_error(name);
    }
    return Ref::steal(value);
}

}  // namespace graph
