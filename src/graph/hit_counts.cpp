// The hit counts of the counting build (shortcuts.hpp), and the two C
// functions through which the tests read them (ctypes on the module's
// shared object); and the inline-values self-check with a fault planted
// (inline_values.hpp), for the tests that hold it to account. Only the
// counting build exports them.
#include <Python.h>

#include "inline_values.hpp"
#include "shortcuts.hpp"

#include <cstring>

namespace graph {

unsigned long long hit_counts[counter_count] = {};

}  // namespace graph

#if GRAPH_COUNT_HITS
// The hits of `family` (a name of graph::counter_names) since the module was
// loaded or the counts were last reset; all ones for an unknown name.
extern "C" __attribute__((visibility("default"))) unsigned long long
graph_shortcut_hits(const char *family)
{
    for (unsigned i = 0; i < graph::counter_count; i++) {
        if (std::strcmp(family, graph::counter_names[i]) == 0) {
            return graph::hit_counts[i];
        }
    }
    return ~0ull;
}

extern "C" __attribute__((visibility("default"))) void
graph_shortcut_hits_reset(void)
{
    for (unsigned long long &count : graph::hit_counts) {
        count = 0;
    }
}

// The inline-values self-check, or its step called `step` (nullptr: every
// step), run with the fault called `fault` planted in the family's
// unchecked read and write: 1 (agree), 0 (a difference), or -1 with an
// exception set (ValueError for a name that is no fault's or no step's).
// The family's switch, and the fault in its reads and writes, stay as they
// are. Call it with the GIL held (ctypes.PyDLL).
extern "C" __attribute__((visibility("default"))) int
graph_inline_values_check(const char *fault, const char *step)
{
    namespace iv = graph::inline_values;
    iv::Fault planted = iv::Fault::none;
    if (fault == nullptr || !iv::fault_named(fault, planted)) {
        PyErr_Format(PyExc_ValueError, "no planted fault is called %s", fault != nullptr ? fault : "NULL");
        return -1;
    }
    int only_step = -1;
    if (step != nullptr) {
        for (int i = 0; iv::step_name(i) != nullptr; i++) {
            if (std::strcmp(step, iv::step_name(i)) == 0) {
                only_step = i;
            }
        }
        if (only_step < 0) {
            PyErr_Format(PyExc_ValueError, "the self-check has no step called %s", step);
            return -1;
        }
    }
    const int verdict = iv::check_with_fault(planted, only_step);
    // The check's own contract: -1 exactly when an exception is set.
    if (verdict >= 0 && PyErr_Occurred() != nullptr) {
        PyObject *raised = PyErr_GetRaisedException();
        PyErr_Format(PyExc_SystemError, "the self-check answered %d with %R set", verdict, raised);
        Py_DECREF(raised);
        return -1;
    }
    if (verdict < 0 && PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the self-check answered -1 with no exception set");
    }
    return verdict;
}

// The name of fault number `index` (0 is "none"), or NULL past the last.
extern "C" __attribute__((visibility("default"))) const char *
graph_inline_values_fault(int index)
{
    namespace iv = graph::inline_values;
    return index >= 0 && index < iv::fault_count ? iv::fault_names[index].name : nullptr;
}

// The name of the self-check's step number `index`, in the order it runs
// them, or NULL past the last.
extern "C" __attribute__((visibility("default"))) const char *
graph_inline_values_step(int index)
{
    return graph::inline_values::step_name(index);
}
#endif
