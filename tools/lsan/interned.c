/* A helper of the sanitizer run (tools/run-asan-tests.sh), loaded by its
 * sitecustomize into every interpreter of the run; not part of the module.
 *
 * CPython 3.13 never frees an immortal interned string, and at exit the
 * interning dictionary that pointed to them is gone, so LeakSanitizer
 * would report every one of them. Just before the interpreter finalizes,
 * ignore_interned() tells LeakSanitizer to ignore exactly the strings in
 * that dictionary: the interpreter's by-design leak, found by what it is
 * rather than by where it was allocated, so that a string leaked by the
 * module is still reported. Each interpreter has its own dictionary, and
 * each runs this at its own exit. */
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include "internal/pycore_interp.h"

extern void __lsan_ignore_object(const void *p) __attribute__((weak));

static PyObject *
ignore_interned(PyObject *Py_UNUSED(module), PyObject *Py_UNUSED(unused))
{
    PyInterpreterState *interp = PyInterpreterState_Get();
    PyObject *interned = interp->cached_objects.interned_strings;
    Py_ssize_t pos = 0, count = 0;
    PyObject *key, *value;
    if (__lsan_ignore_object == NULL || interned == NULL || !PyDict_Check(interned)) {
        return PyLong_FromSsize_t(-1);
    }
    while (PyDict_Next(interned, &pos, &key, &value)) {
        __lsan_ignore_object(key);
        count++;
    }
    return PyLong_FromSsize_t(count);
}

static PyMethodDef methods[] = {
    {"ignore_interned", ignore_interned, METH_NOARGS,
     "Makes LeakSanitizer ignore every interned string; returns how many."},
    {NULL, NULL, 0, NULL},
};

// No state: fit for every interpreter, subinterpreters with their own GIL
// (and their own interned strings) included.
static PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_lsan_interned", NULL, 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__lsan_interned(void)
{
    return PyModuleDef_Init(&definition);
}
