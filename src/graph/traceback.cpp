// Building a synthetic frame for a traceback entry.
//
// Invariant: whatever fails here, the exception pending on entry is the one
// pending on exit, with no other exception set as its context or in its
// place; only its traceback may have gained the entry.
#include "traceback.hpp"

#include <frameobject.h>

#include <cassert>

#include "constants.hpp"
#include "ref.hpp"

namespace graph {

void
add_traceback_entry(const char *function_name, int line, PyObject *globals)
{
    assert(PyErr_Occurred() && line > 0);
    // The frame is built with no exception pending, so that a failure here
    // cannot chain itself to the one being reported.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    // An empty code object maps its first instruction to `line`, which is
    // what the frame reports as its current line.
    Ref code = Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(source_file_name, function_name, line)));
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject *>(
            PyFrame_New(PyThreadState_Get(),
                        reinterpret_cast<PyCodeObject *>(code.get()), globals,
                        nullptr)));
    }
    if (!frame) {
        PyErr_SetRaisedException(raised.release());  // in place of that failure, which it releases
        return;
    }
    // PyTraceBack_Here works on the pending exception; when it cannot make
    // the entry it sets MemoryError with ours as its context instead, so
    // that one is dropped and ours raised again as it was. The MemoryError
    // may be the interpreter's preallocated instance, which outlives this
    // call: it must not keep ours as its context.
    PyErr_SetRaisedException(Py_NewRef(raised.get()));
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get())) < 0) {
        // Failing, PyTraceBack_Here always leaves that MemoryError set.
        Ref failure = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(failure.get(), nullptr);
        PyErr_SetRaisedException(raised.release());
    }
}

}  // namespace graph
