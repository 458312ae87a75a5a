// Argument binding for the module's functions.
#include "binding.hpp"

#include <algorithm>

namespace graph {

namespace {

// Raises the count error; returns -1.
int
raise_count_error(const ParameterList &params, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 params.function_name, "exactly", params.count,
                 "s", given);
    return -1;
}

// Returns 1 if the keyword `key` names the parameter `name`, 0 if not, or
// -1 with an exception set (only a str subclass's __eq__ can raise).
int
keyword_matches(PyObject *name, PyObject *key)
{
    // `name == key` (true at once for the same object): for an exact str,
    // str's own comparison; a subclass may define its own equality (the
    // parameter's name is the left operand).
    return PyObject_RichCompareBool(name, key, Py_EQ);
}

// Returns the index in [first, last) of the parameter that `key` names,
// `last` if none does, or -1 with an exception set.
Py_ssize_t
find_parameter(const ParameterList &params, PyObject *key, Py_ssize_t first,
               Py_ssize_t last)
{
    for (Py_ssize_t i = first; i < last; i++) {
        int match = keyword_matches(params.names[i], key);
        if (match < 0) {
            return -1;
        }
        if (match) {
            return i;
        }
    }
    return last;
}

}  // namespace

int
bind_arguments(const ParameterList &params, PyObject *const *args,
               Py_ssize_t nargs, PyObject *kwnames, PyObject **bound)
{
    const Py_ssize_t count = params.count;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) {
        if (nargs != count) {
            return raise_count_error(params, nargs);
        }
        std::copy_n(args, count, bound);
        return 0;
    }
    if (nargs > count) {
        return raise_count_error(params, nargs);
    }
    // The positional arguments, then nothing bound yet.
    std::fill(std::copy_n(args, nargs, bound), bound + count, nullptr);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         params.function_name);
            return -1;
        }
        Py_ssize_t index = find_parameter(params, key, nargs, count);
        if (index < 0) {
            return -1;
        }
        if (index < count) {
            bound[index] = args[nargs + k];
            continue;
        }
        index = find_parameter(params, key, 0, nargs);
        if (index < 0) {
            return -1;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         params.function_name, key);
        }
        else {
            PyErr_Format(PyExc_TypeError,
                         "%s() got an unexpected keyword argument '%U'",
                         params.function_name, key);
        }
        return -1;
    }
    for (Py_ssize_t i = nargs; i < count; i++) {
        if (bound[i] == nullptr) {
            return raise_count_error(params, i);
        }
    }
    return 0;
}

}  // namespace graph
