// Traceback entries for failures inside the module.
//
// Native code has no frames of its own, so the module adds one entry per
// failure, as a Python function would appear: a function name, the file
// "wendlestock/analysis/program_flow/graph" and the line of the failing
// step, in a frame whose globals are the module's namespace.
#pragma once

#include <Python.h>

namespace graph {

// Adds one entry on top of the pending exception's traceback. Must be
// called with an exception set; leaves that exception set, whatever
// happens. If the entry cannot be built, the exception goes on without it.
void add_traceback_entry(const char *function_name, int line, PyObject *globals);

}  // namespace graph
