// The module: its definition, the create and exec slots, and PyInit_graph.
//
// Process-wide state, all of it written during import only:
//  - here, the interpreter that first asked for the module (the module may
//    live in one interpreter per process) and the live module, kept for the
//    rest of the process once execution has begun on it (re-importing or
//    reloading returns it and runs nothing again);
//  - the interned text constants (constants.cpp) and the function type
//    (function.cpp), made once by the first execution that gets that far;
//  - with the work-queue shortcut, the standard deque type, remembered
//    when execution imports it (work_queue.cpp);
//  - with the inline-values shortcut, whether its self-check passed
//    (inline_values.cpp), decided by every execution before any pass can
//    run.
// Calls write none of it. What the shortcuts learn lives in the function
// objects (pass_sites.hpp), and so per interpreter.
#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <type_traits>

#include "constants.hpp"
#include "function.hpp"
#include "passes.hpp"
#include "ref.hpp"
#include "traceback.hpp"
#include "shortcuts.hpp"
#include "work_queue.hpp"
#include "inline_values.hpp"

namespace graph {

namespace {

constexpr const char init_traceback_name[] = "init " GRAPH_MODULE_NAME;

int64_t recorded_interpreter = -1;
PyObject *live_module = nullptr;  // strong once set

// ---- The public functions ------------------------------------------------

constexpr FunctionSpec build_fall_through_edges_spec = {
    .name = "build_fall_through_edges",
    .traceback_name = GRAPH_MODULE_NAME ".build_fall_through_edges",
    .doc =
        "Build fall-through edges between sequential paragraphs.\n"
        "\n"
        "    In COBOL, when a paragraph finishes without a GO TO or STOP RUN,\n"
        "    execution falls through to the next paragraph. This adds those\n"
        "    implicit edges unless the paragraph ends with a terminator.\n"
        "    ",
    .definition_line = 14,
    .parameter_count = 4,
    .parameters = {"nodes", "edges", "ordered_procedures", "terminating_paragraphs"},
    .annotations = {"dict[str, FlowNode]", "list[FlowEdge]", "list[str]", "set[str]", "None"},
    .body = build_fall_through_edges,
};

constexpr FunctionSpec compute_convergence_nodes_spec = {
    .name = "compute_convergence_nodes",
    .traceback_name = GRAPH_MODULE_NAME ".compute_convergence_nodes",
    .doc =
        "Set convergence_node on each branch decision.\n"
        "\n"
        "    The convergence node is the paragraph that execution reaches after all\n"
        "    arms of the branch complete.  For the common case this is the paragraph\n"
        "    that follows the branch's parent procedure in source order (i.e. the\n"
        "    target of the parent's FALL_THROUGH edge).  Called after\n"
        "    :func:`build_fall_through_edges` so those edges are already present.\n"
        "    ",
    .definition_line = 60,
    .parameter_count = 2,
    .parameters = {"edges", "branch_nodes", nullptr, nullptr},
    .annotations = {"list[FlowEdge]", "list[BranchNode]", "None", nullptr, nullptr},
    .body = compute_convergence_nodes,
};

constexpr FunctionSpec find_unreachable_nodes_spec = {
    .name = "find_unreachable_nodes",
    .traceback_name = GRAPH_MODULE_NAME ".find_unreachable_nodes",
    .doc =
        "Find nodes not reachable from any entry point via internal edges.\n"
        "\n"
        "    Uses breadth-first search from all known entry points. Nodes that\n"
        "    cannot be reached are returned as unreachable, in source order.\n"
        "\n"
        "    THRU ranges (``PERFORM A THRU C``, SORT/MERGE procedure ranges) execute\n"
        "    every paragraph the range physically spans, so each ``range_members``\n"
        "    entry counts as a neighbor of the edge's source. Without this, an\n"
        "    intermediate member whose fall-through edge from the preceding member is\n"
        "    suppressed (e.g. the predecessor contains a GO TO) was falsely reported\n"
        "    unreachable even though the range provably executes it.\n"
        "    ",
    .definition_line = 79,
    .parameter_count = 4,
    .parameters = {"nodes", "edges", "ordered_procedures", "entry_points"},
    .annotations = {"dict[str, FlowNode]", "list[FlowEdge]", "list[str]", "list[str]", "list[str]"},
    .body = find_unreachable_nodes,
};

// A spec's arrays are sized for the widest function, exactly: parameters,
// then one annotation more (the return's).
static_assert(std::max({build_fall_through_edges_spec.parameter_count,
                        compute_convergence_nodes_spec.parameter_count,
                        find_unreachable_nodes_spec.parameter_count})
              == max_parameters);
static_assert(std::extent_v<decltype(FunctionSpec::parameters)> == max_parameters
              && std::extent_v<decltype(FunctionSpec::annotations)> == max_parameters + 1);

// ---- Creation --------------------------------------------------------------

// Copies spec.<from> to the module's namespace as <to>; a missing attribute
// is skipped. Returns 0, or -1 with an exception set.
int
copy_spec_attribute(PyObject *spec, PyObject *namespace_, const char *from,
                    const char *to, bool allow_none)
{
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found <= 0) {
        return found;
    }
    Ref owned = Ref::steal(value);
    if (!allow_none && value == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(namespace_, to, value);
}

// Returns a new reference to the module, or NULL with an exception set.
PyObject *
graph_create(PyObject *spec, PyModuleDef *)
{
    // The current interpreter's ID (which only a NULL interpreter lacks).
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    assert(current >= 0);
    if (recorded_interpreter == -1) {
        recorded_interpreter = current;
    }
    else if (recorded_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (live_module != nullptr) {
        // The host sets the state pointer of the module a create slot
        // returns to NULL, and execution then allocates a fresh state: free
        // the live module's current one (the byte a zero-size state takes)
        // rather than lose it at every re-import.
        PyMem_Free(PyModule_GetState(live_module));
        return Py_NewRef(live_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *namespace_ = PyModule_GetDict(module.get());
    if (namespace_ == nullptr
        || copy_spec_attribute(spec, namespace_, "loader", "__loader__", true) < 0
        || copy_spec_attribute(spec, namespace_, "origin", "__file__", true) < 0
        || copy_spec_attribute(spec, namespace_, "parent", "__package__", true) < 0
        || copy_spec_attribute(spec, namespace_, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- Execution -------------------------------------------------------------

// Issues the RuntimeWarning for an interpreter of another minor version
// than GRAPH_COMPILE_MAJOR.GRAPH_COMPILE_MINOR, the one the build believes
// it is for (CMakeLists.txt defines them). Returns 0, or -1 when the
// warning filters made it an exception.
int
check_interpreter_version()
{
    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (runtime_major == GRAPH_COMPILE_MAJOR && runtime_minor == GRAPH_COMPILE_MINOR) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  GRAPH_COMPILE_MAJOR, GRAPH_COMPILE_MINOR, module_qualified_name,
                  "does not match", runtime_major, runtime_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// `from <module_name> import <names...>` at `level`, binding each name in
// `namespace_` as soon as it is read. Returns 0, or -1 with an exception set.
int
import_names(PyObject *namespace_, PyObject *module_name, int level,
             PyObject *const *requested, Py_ssize_t count, Ref *last_bound = nullptr)
{
    Ref fromlist = Ref::steal(PyList_New(count));
    if (!fromlist) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyList_SET_ITEM(fromlist.get(), i, Py_NewRef(requested[i]));
    }
    // The namespace as locals too, as a module-level statement's frame
    // passes them; the import machinery reads only the globals (for the
    // package a relative import starts from).
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(
        module_name, namespace_, namespace_, fromlist.get(), level));
    if (!module) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = requested[i];
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A submodule not yet set as an attribute of its package.
            PyErr_Clear();
            Ref package = Ref::steal(PyObject_GetAttr(module.get(), names.dunder_name));
            Ref full_name = package ? Ref::steal(PyUnicode_FromFormat("%S.%S", package.get(), name))
                                    : Ref();
            if (full_name) {
                value = Ref::steal(PyImport_GetModule(full_name.get()));
            }
        }
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return -1;
        }
        if (PyDict_SetItem(namespace_, name, value.get()) < 0) {
            return -1;
        }
        if (last_bound != nullptr) {
            *last_bound = std::move(value);
        }
    }
    return 0;
}

// Creates a function for `spec` and binds it under its name.
// Returns 0, or -1 with an exception set.
int
register_function(PyObject *namespace_, PyObject *builtins, const FunctionSpec &spec)
{
    Ref function = Ref::steal(new_function(spec, namespace_, builtins));
    if (!function) {
        return -1;
    }
    return PyDict_SetItemString(namespace_, spec.name, function.get());
}

// Fills the namespace: registers the module in sys.modules, imports deque
// and the model names, binds the three functions and `__test__`. Each step
// reports the source line of its statement on failure. Returns 0, or -1
// with an exception set and *line set to that line.
int
populate_namespace(PyObject *module, PyObject *namespace_, PyObject *builtins, int *line)
{
    *line = 1;
    PyObject *modules = PyImport_GetModuleDict();
    int registered = PyDict_Contains(modules, names.qualified_module_name);
    if (registered < 0
        || (!registered && PyDict_SetItem(modules, names.qualified_module_name, module) < 0)) {
        return -1;
    }

    *line = 8;
    Ref deque;
    if (import_names(namespace_, names.collections, 0, &names.deque, 1, &deque) < 0) {
        return -1;
    }
    if constexpr (takes(Family::queue)) {
        // The object just bound, not a second lookup: that would compare the
        // name with the namespace's keys once more than the binding did.
        remember_standard_deque(deque.get());
    }
    *line = 10;
    if (import_names(namespace_, names.edges, 1, &names.INTERNAL_EDGE_TYPES, 1) < 0) {
        return -1;
    }
    *line = 11;
    PyObject *model_names[] = {names.BranchNode, names.FlowEdge, names.FlowEdgeType,
                               names.FlowNode};
    if (import_names(namespace_, names.models, 1, model_names, 4) < 0) {
        return -1;
    }

    const FunctionSpec *functions[] = {&build_fall_through_edges_spec,
                                       &compute_convergence_nodes_spec,
                                       &find_unreachable_nodes_spec};
    for (const FunctionSpec *spec : functions) {
        *line = spec->definition_line;
        if (register_function(namespace_, builtins, *spec) < 0) {
            return -1;
        }
    }

    *line = 1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(namespace_, names.dunder_test, test.get()) < 0) {
        return -1;
    }
    return 0;
}

// Where the build takes the inline-values shortcut, its self-check decides,
// before any pass can run, whether the family serves this process.
// Returns 0, or -1 with an exception set.
int
check_inline_values()
{
    if constexpr (takes(Family::inline_values) && takes(Family::instance_attribute)) {
        return inline_values::self_check();
    }
    return 0;
}

// Whether a step of the execution failed. Each step returns 0 with no
// exception pending, or -1 with one set.
bool
step_failed(int status)
{
    assert(status == 0 || status == -1);
    assert((status < 0) == (PyErr_Occurred() != nullptr));
    return status < 0;
}

// The exec slot. Returns 0, or -1 with an exception set.
int
graph_exec(PyObject *module)
{
    if (live_module != nullptr) {
        if (live_module == module) {
            return 0;  // a reload: the module is complete already
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'graph' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    live_module = Py_NewRef(module);

    PyObject *namespace_ = PyModule_GetDict(module);
    Ref builtins = namespace_ ? Ref::steal(PyImport_AddModuleRef("builtins")) : Ref();
    if (!builtins || step_failed(PyObject_SetAttrString(module, "__builtins__", builtins.get()))
        || step_failed(check_interpreter_version()) || step_failed(init_constants())
        || step_failed(ready_function_type()) || step_failed(check_inline_values())) {
        Py_CLEAR(live_module);
        return -1;
    }

    int line = 0;
    if (populate_namespace(module, namespace_, builtins.get(), &line) < 0) {
        add_traceback_entry(init_traceback_name, line, namespace_);
        Py_CLEAR(live_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot graph_slots[] = {
    {.slot = Py_mod_create, .value = reinterpret_cast<void *>(graph_create)},
    {.slot = Py_mod_exec, .value = reinterpret_cast<void *>(graph_exec)},
    {},  // the end
};

PyModuleDef graph_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "graph",
    .m_doc = "Whole-graph post-passes for program flow analysis.\n"
    "\n"
    "Runs after statement scanning: implicit fall-through edges between\n"
    "sequential paragraphs, branch convergence nodes, and reachability from the\n"
    "entry points.\n",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = graph_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace graph

PyMODINIT_FUNC
PyInit_graph()
{
    return PyModuleDef_Init(&graph::graph_module);
}
