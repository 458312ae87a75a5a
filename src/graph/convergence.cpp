// compute_convergence_nodes: each branch decision converges at the target
// of its parent procedure's FALL_THROUGH edge, or nowhere (None).
//
// Invariants: `edges` is read to its end before `branch_nodes` is touched;
// the map, both iterators and the current item are owned by this pass, so
// caller code run by attribute reads, comparisons or hashing cannot free
// them; FlowEdgeType is looked up afresh for every edge.
#include "constants.hpp"
#include "lookup.hpp"
#include "passes.hpp"
#include "ref.hpp"

namespace graph {

namespace {

enum Line : int {
    kMap = 71,
    kIterateEdges = 72,
    kEdgeType = 73,
    kStore = 74,
    kIterateBranches = 75,
    kBranch = 76,
};

// Returns 1 if `edge` is a FALL_THROUGH edge, 0 if not, -1 with an error.
int
is_fall_through(PassCall &call, PyObject *edge)
{
    Ref edge_type = Ref::steal(PyObject_GetAttr(edge, names.edge_type));
    if (!edge_type) {
        return -1;
    }
    Ref flow_edge_type = Ref::steal(lookup_module_name(call.globals, names.FlowEdgeType));
    if (!flow_edge_type) {
        return -1;
    }
    Ref member = Ref::steal(PyObject_GetAttr(flow_edge_type.get(), names.FALL_THROUGH));
    if (!member) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(edge_type.get(), member.get(), Py_EQ));
    if (!equal) {
        return -1;
    }
    if (equal.get() == Py_True) {
        return 1;
    }
    if (equal.get() == Py_False || equal.get() == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(equal.get());
}

// Stores edge.target under edge.source (target read first).
// Returns 0, or -1 with an exception set.
int
record_fall_through(PyObject *fall_through, PyObject *edge)
{
    Ref target = Ref::steal(PyObject_GetAttr(edge, names.target));
    if (!target) {
        return -1;
    }
    Ref source = Ref::steal(PyObject_GetAttr(edge, names.source));
    if (!source) {
        return -1;
    }
    return PyDict_SetItem(fall_through, source.get(), target.get());
}

// Sets bn.convergence_node from the map. Returns 0, or -1 with an error.
int
converge(PyObject *fall_through, PyObject *branch)
{
    Ref parent = Ref::steal(PyObject_GetAttr(branch, names.parent_proc));
    if (!parent) {
        return -1;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(fall_through, parent.get(), &found) < 0) {
        return -1;
    }
    Ref target = found ? Ref::steal(found) : Ref::borrow(Py_None);
    return PyObject_SetAttr(branch, names.convergence_node, target.get());
}

}  // namespace

PyObject *
compute_convergence_nodes(PassCall &call, PyObject *const *args)
{
    PyObject *edges = args[0];
    PyObject *branch_nodes = args[1];

    Ref fall_through = Ref::steal(PyDict_New());
    if (!fall_through) {
        return call.fail(kMap);
    }
    Ref edge_iter = Ref::steal(PyObject_GetIter(edges));
    if (!edge_iter) {
        return call.fail(kIterateEdges);
    }
    for (;;) {
        Ref edge = Ref::steal(PyIter_Next(edge_iter.get()));
        if (!edge) {
            if (PyErr_Occurred()) {
                return call.fail(kIterateEdges);
            }
            break;
        }
        int matches = is_fall_through(call, edge.get());
        if (matches < 0) {
            return call.fail(kEdgeType);
        }
        if (matches && record_fall_through(fall_through.get(), edge.get()) < 0) {
            return call.fail(kStore);
        }
    }
    edge_iter = Ref();

    Ref branch_iter = Ref::steal(PyObject_GetIter(branch_nodes));
    if (!branch_iter) {
        return call.fail(kIterateBranches);
    }
    for (;;) {
        Ref branch = Ref::steal(PyIter_Next(branch_iter.get()));
        if (!branch) {
            if (PyErr_Occurred()) {
                return call.fail(kIterateBranches);
            }
            break;
        }
        if (converge(fall_through.get(), branch.get()) < 0) {
            return call.fail(kBranch);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace graph
