// The three whole-graph passes, as the function objects call them.
//
// A pass receives its bound arguments (borrowed; the caller keeps them
// alive for the call) and returns a new reference, or NULL with an
// exception set after recording the source line of the failing step with
// `call.error_at(line)`, which the function object reports in the traceback
// entry.
#pragma once

#include <Python.h>

#include <cassert>

namespace graph {

struct PassSites;  // pass_sites.hpp

struct PassCall {
    PyObject *globals;      // the module's namespace, for name lookups
    PyObject *builtins;     // the module bound as `__builtins__` when the functions were made
    PyThreadState *tstate;  // the calling thread's
    PassSites &sites;       // the function object's
    int failed_line{};  // set by error_at or error_status_at before a pass fails

    // Records the failing step's line and returns NULL; `return
    // call.error_at(n);` in a pass body, with the exception already set.
    PyObject *
    error_at(int line)
    {
        assert(PyErr_Occurred());
        failed_line = line;
        return nullptr;
    }

    // The same for helpers that return an int status (-1).
    int
    error_status_at(int line)
    {
        assert(PyErr_Occurred());
        failed_line = line;
        return -1;
    }
};

using PassBody = PyObject *(*)(PassCall &call, PyObject *const *args);

// (nodes, edges, ordered_procedures, terminating_paragraphs) -> None
PyObject *build_fall_through_edges(PassCall &call, PyObject *const *args);

// (edges, branch_nodes) -> None
PyObject *compute_convergence_nodes(PassCall &call, PyObject *const *args);

// (nodes, edges, ordered_procedures, entry_points) -> list of names
PyObject *find_unreachable_nodes(PassCall &call, PyObject *const *args);

// Paragraph names read from `ordered_procedures` must be exactly str or
// None. Returns 0, or -1 with TypeError "Expected str, got <type>" set.
inline int
check_paragraph_name(PyObject *name)
{
    if (PyUnicode_CheckExact(name) || name == Py_None) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "str",
                 Py_TYPE(name)->tp_name);
    return -1;
}

}  // namespace graph
