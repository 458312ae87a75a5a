// compute_convergence_nodes: each branch decision converges at the target
// of its parent procedure's FALL_THROUGH edge, or nowhere (None).
//
// Invariants: `edges` is read to its end before `branch_nodes` is touched;
// the map, both iterators and the current item are owned by this pass, so
// caller code run by attribute reads, comparisons or hashing cannot free
// them; FlowEdgeType is looked up afresh for every edge.
#include "attributes.hpp"
#include "constants.hpp"
#include "containers.hpp"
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

// The attribute caches of one call.
struct EdgeReads {
    InstanceAttribute edge_type{names.edge_type};
    InstanceAttribute target{names.target};
    InstanceAttribute source{names.source};
    ClassAttribute fall_through{names.FALL_THROUGH};
    ModuleName flow_edge_type{names.FlowEdgeType};
    InstanceAttribute parent_proc{names.parent_proc};
    InstanceAttribute convergence_node{names.convergence_node};
};

// `bool(left == right)`: 1, 0, or -1 with an exception set.
int
equal(PyObject *left, PyObject *right)
{
    // Two objects whose types both compare with object's own __eq__ (as
    // enum members do) are equal exactly when they are the same object:
    // that is what the comparison returns, and it runs no Python code.
    const richcmpfunc by_identity = PyBaseObject_Type.tp_richcompare;
    if (Py_TYPE(left)->tp_richcompare == by_identity
        && Py_TYPE(right)->tp_richcompare == by_identity) {
        return left == right;
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    if (!result) {
        return -1;
    }
    if (result.get() == Py_True) {
        return 1;
    }
    if (result.get() == Py_False || result.get() == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(result.get());
}

// Returns 1 if `edge` is a FALL_THROUGH edge, 0 if not, -1 with an error.
int
is_fall_through(PassCall &call, EdgeReads &reads, PyObject *edge)
{
    Ref edge_type = Ref::steal(reads.edge_type.get(edge));
    if (!edge_type) {
        return -1;
    }
    Ref flow_edge_type = Ref::steal(reads.flow_edge_type.get(call.globals));
    if (!flow_edge_type) {
        return -1;
    }
    Ref member = Ref::steal(reads.fall_through.get(flow_edge_type.get()));
    if (!member) {
        return -1;
    }
    return equal(edge_type.get(), member.get());
}

// Stores edge.target under edge.source (target read first).
// Returns 0, or -1 with an exception set.
int
record_fall_through(EdgeReads &reads, PyObject *fall_through, PyObject *edge)
{
    Ref target = Ref::steal(reads.target.get(edge));
    if (!target) {
        return -1;
    }
    Ref source = Ref::steal(reads.source.get(edge));
    if (!source) {
        return -1;
    }
    return PyDict_SetItem(fall_through, source.get(), target.get());
}

// Sets bn.convergence_node from the map. Returns 0, or -1 with an error.
int
converge(EdgeReads &reads, PyObject *fall_through, PyObject *branch)
{
    Ref parent = Ref::steal(reads.parent_proc.get(branch));
    if (!parent) {
        return -1;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(fall_through, parent.get(), &found) < 0) {
        return -1;
    }
    Ref target = found ? Ref::steal(found) : Ref::borrow(Py_None);
    return reads.convergence_node.set(branch, target.get());
}

}  // namespace

PyObject *
compute_convergence_nodes(PassCall &call, PyObject *const *args)
{
    PyObject *edges = args[0];
    PyObject *branch_nodes = args[1];

    EdgeReads reads;
    Ref fall_through = Ref::steal(PyDict_New());
    if (!fall_through) {
        return call.fail(kMap);
    }
    {
        ForLoop edge_loop;
        if (edge_loop.start(edges) < 0) {
            return call.fail(kIterateEdges);
        }
        while (Ref edge = edge_loop.next()) {
            int matches = is_fall_through(call, reads, edge.get());
            if (matches < 0) {
                return call.fail(kEdgeType);
            }
            if (matches && record_fall_through(reads, fall_through.get(), edge.get()) < 0) {
                return call.fail(kStore);
            }
        }
        if (edge_loop.failed()) {
            return call.fail(kIterateEdges);
        }
    }

    ForLoop branch_loop;
    if (branch_loop.start(branch_nodes) < 0) {
        return call.fail(kIterateBranches);
    }
    while (Ref branch = branch_loop.next()) {
        if (converge(reads, fall_through.get(), branch.get()) < 0) {
            return call.fail(kBranch);
        }
    }
    if (branch_loop.failed()) {
        return call.fail(kIterateBranches);
    }
    Py_RETURN_NONE;
}

}  // namespace graph
