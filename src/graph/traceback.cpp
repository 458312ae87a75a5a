// Building a synthetic frame for a traceback entry.
#include "traceback.hpp"

#include <frameobject.h>

#include "constants.hpp"
#include "ref.hpp"

namespace graph {

void
add_traceback_entry(const char *function_name, int line, PyObject *globals)
{
    // The frame is built with no exception pending, so that any failure
    // here cannot disturb the one being reported.
    PyObject *raised = PyErr_GetRaisedException();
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
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
    if (frame) {
        // On failure PyTraceBack_Here leaves the original exception set.
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

}  // namespace graph
