// The function type. One instance per public function, created once by
// module execution; instances hold immutable data, the module's namespace,
// which they share with the module (hence GC support), and the sites of
// their pass (pass_sites.hpp), which hold no reference.
#include "function.hpp"

#include <cassert>
#include <cstddef>
#include <new>

#include "binding.hpp"
#include "constants.hpp"
#include "pass_sites.hpp"
#include "ref.hpp"
#include "stack_guard.hpp"
#include "traceback.hpp"

namespace graph {

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    PyObject *parameter_names[max_parameters];  // interned
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *globals;
    PyObject *builtins;  // where the passes' name lookups fall back to
    PyObject *code;  // describes the parameters to signature inspection
    PyObject *weakreflist;
    PassSites sites;  // what the pass's shortcuts have learnt
};

Function *
as_function(PyObject *self)
{
    return reinterpret_cast<Function *>(self);
}

PyObject *
function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames)
{
    Function *self = as_function(callable);
    const FunctionSpec &spec = *self->spec;
    // Callers keep `self` and the arguments alive for the call, but caller
    // code run by a pass could drop the module's last reference to its
    // namespace, so the pass works on references of its own.
    Ref globals = Ref::borrow(self->globals);
    // Caller objects can call back into the module, from a pass or from the
    // binding (a str subclass's __eq__); the guard refuses before the C
    // stack runs out, whatever the build's frame sizes.
    PassDepth level;
    if (level.enter() < 0) {
        add_traceback_entry(spec.traceback_name, spec.definition_line, globals.get());
        return nullptr;
    }
    PyObject *bound[max_parameters] = {};
    ParameterList params{spec.name, self->parameter_names, spec.parameter_count};
    if (bind_arguments(params, args, PyVectorcall_NARGS(nargsf), kwnames, bound) < 0) {
        add_traceback_entry(spec.traceback_name, spec.definition_line, globals.get());
        return nullptr;
    }
    // `bound` borrows from `args`, which the caller holds until we return
    // (the vectorcall protocol; a call through a tuple or a dict of keywords
    // holds that tuple, or the array it unpacked the dict into): like a
    // Python function's parameters, which its frame takes over from the
    // caller's stack, each argument has the caller's references alone.
    // The interpreter's C recursion budget counts our levels too, so that
    // a recursion mixing the passes with the interpreter's own C recursion
    // (repr, comparison) stays within it.
    if (Py_EnterRecursiveCall(recursion_suffix)) {
        add_traceback_entry(spec.traceback_name, spec.definition_line, globals.get());
        return nullptr;
    }
    Ref builtins = Ref::borrow(self->builtins);
    PassCall call{globals.get(), builtins.get(), PyThreadState_Get(), self->sites};
    PyObject *result = spec.body(call, bound);
    Py_LeaveRecursiveCall();
    // A pass fails with its exception set and its line recorded, or
    // succeeds with none set.
    assert(result == nullptr ? PyErr_Occurred() != nullptr && call.failed_line > 0
                             : PyErr_Occurred() == nullptr);
    if (result == nullptr) {
        add_traceback_entry(spec.traceback_name, call.failed_line, globals.get());
    }
    return result;
}

int
function_traverse(PyObject *self, visitproc visit, void *arg)
{
    Function *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    for (PyObject *p : f->parameter_names) {
        Py_VISIT(p);
    }
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->code);
    return 0;
}

int
function_clear(PyObject *self)
{
    Function *f = as_function(self);
    for (PyObject *&p : f->parameter_names) {
        Py_CLEAR(p);
    }
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->code);
    return 0;
}

void
function_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject *
function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Read through an instance, a function binds to it as a Python function
// does; read through the class (obj is NULL or None) it is itself.
PyObject *
function_descr_get(PyObject *self, PyObject *obj, PyObject *)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// Pickling by reference: the qualified name, looked up in __module__.
PyObject *
function_reduce(PyObject *self, PyObject *)
{
    return Py_NewRef(as_function(self)->qualname);
}

PyObject *
get_field(PyObject *self, void *offset)
{
    auto *field = reinterpret_cast<PyObject **>(
        reinterpret_cast<char *>(self) + reinterpret_cast<std::ptrdiff_t>(offset));
    return Py_NewRef(*field);
}

PyObject *
get_none(PyObject *, void *)
{
    Py_RETURN_NONE;
}

#define GRAPH_FIELD(member) \
    reinterpret_cast<void *>(static_cast<std::ptrdiff_t>(offsetof(Function, member)))

PyGetSetDef function_getset[] = {
    {"__name__", get_field, nullptr, nullptr, GRAPH_FIELD(name)},
    {"__qualname__", get_field, nullptr, nullptr, GRAPH_FIELD(qualname)},
    {"__module__", get_field, nullptr, nullptr, GRAPH_FIELD(module)},
    {"__doc__", get_field, nullptr, nullptr, GRAPH_FIELD(doc)},
    {"__annotations__", get_field, nullptr, nullptr, GRAPH_FIELD(annotations)},
    {"__globals__", get_field, nullptr, nullptr, GRAPH_FIELD(globals)},
    {"__code__", get_field, nullptr, nullptr, GRAPH_FIELD(code)},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {},  // the end
};

#undef GRAPH_FIELD

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {},  // the end
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakreflist), Py_READONLY, nullptr},
    {},  // the end
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    // No Py_tp_doc: the type would store it as __doc__ over the getter.
    {},  // the end
};

PyType_Spec function_type_spec = {
    GRAPH_MODULE_NAME ".pass_function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL
        | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION
        | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Created once, by the first module execution that needs it; never freed.
PyTypeObject *function_type = nullptr;

// Returns a new annotations dict, or NULL with an exception set.
PyObject *
make_annotations(const FunctionSpec &spec, PyObject *const *parameter_names)
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i <= spec.parameter_count; i++) {
        Ref value = Ref::steal(PyUnicode_FromString(spec.annotations[i]));
        if (!value) {
            return nullptr;
        }
        PyObject *key = i < spec.parameter_count ? parameter_names[i] : nullptr;
        int stored = key != nullptr
                         ? PyDict_SetItem(annotations.get(), key, value.get())
                         : PyDict_SetItemString(annotations.get(), "return", value.get());
        if (stored < 0) {
            return nullptr;
        }
    }
    return annotations.release();
}

// Returns a new code object with the function's parameters as its
// arguments, for signature inspection; NULL with an exception set.
PyObject *
make_signature_code(const FunctionSpec &spec, PyObject *const *parameter_names)
{
    Ref empty = Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(source_file_name, spec.name, spec.definition_line)));
    if (!empty) {
        return nullptr;
    }
    Ref varnames = Ref::steal(PyTuple_New(spec.parameter_count));
    if (!varnames) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < spec.parameter_count; i++) {
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(parameter_names[i]));
    }
    Ref count = Ref::steal(PyLong_FromSsize_t(spec.parameter_count));
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!count || !replace || !kwargs || !no_args
        || PyDict_SetItemString(kwargs.get(), "co_argcount", count.get()) < 0
        || PyDict_SetItemString(kwargs.get(), "co_nlocals", count.get()) < 0
        || PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), no_args.get(), kwargs.get());
}

}  // namespace

int
ready_function_type()
{
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_type_spec));
        if (function_type == nullptr && !PyErr_Occurred()) {
            // CPython 3.13.0's PyType_FromSpec has a failure path that
            // sets no exception (when it cannot copy the type's name).
            PyErr_NoMemory();
        }
    }
    return function_type == nullptr ? -1 : 0;
}

PyObject *
new_function(const FunctionSpec &spec, PyObject *globals, PyObject *builtins)
{
    Ref self = Ref::steal(reinterpret_cast<PyObject *>(
        PyObject_GC_New(Function, function_type)));
    if (!self) {
        return nullptr;
    }
    Function *f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    for (PyObject *&p : f->parameter_names) {
        p = nullptr;
    }
    f->name = f->qualname = f->module = f->doc = nullptr;
    f->annotations = f->code = nullptr;
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(builtins);
    f->weakreflist = nullptr;
    new (&f->sites) PassSites();  // trivially destructible: dealloc needs nothing for it
    PyObject_GC_Track(self.get());

    for (Py_ssize_t i = 0; i < spec.parameter_count; i++) {
        f->parameter_names[i] = PyUnicode_InternFromString(spec.parameters[i]);
        if (f->parameter_names[i] == nullptr) {
            return nullptr;
        }
    }
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = Py_XNewRef(f->name);
    f->module = PyUnicode_InternFromString(module_qualified_name);
    f->doc = PyUnicode_FromString(spec.doc);
    if (!f->name || !f->module || !f->doc) {
        return nullptr;
    }
    f->annotations = make_annotations(spec, f->parameter_names);
    if (!f->annotations) {
        return nullptr;
    }
    f->code = make_signature_code(spec, f->parameter_names);
    if (!f->code) {
        return nullptr;
    }
    return self.release();
}

}  // namespace graph
