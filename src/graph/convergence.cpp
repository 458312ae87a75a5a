// compute_convergence_nodes: each branch decision converges at the target
// of its parent procedure's FALL_THROUGH edge, or nowhere (None).
//
// Invariants: `edges` is read to its end before `branch_nodes` is touched;
// the map, both iterators and the current item are owned by this pass, so
// caller code run by attribute reads, comparisons or hashing cannot free
// them; FlowEdgeType is looked up afresh for every edge. As in the Python
// statement of the pass, `edge` and `bn` keep their last item until the
// pass returns, and every temporary goes when Python's would.
#include "facade.hpp"
#include "pass_sites.hpp"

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

// The objects one call works with, and the function's sites.
struct ConvergenceCall {
    ConvergenceSites &at;

    Ref map{};
    Ref edge{};
    Ref bn{};

    ~ConvergenceCall() { release_in_order(map, edge, bn); }
};

// `edge.edge_type == FlowEdgeType.FALL_THROUGH`: 1, 0, or -1.
int
is_fall_through(PassCall &call, ConvergenceCall &pass)
{
    Ref edge_type = pass.at.edge_type.get(pass.edge.get());
    if (!edge_type) {
        return -1;
    }
    Ref member;
    {
        Ref flow_edge_type = pass.at.flow_edge_type.get(call);
        if (!flow_edge_type) {
            return -1;
        }
        member = pass.at.fall_through.get(flow_edge_type.get());
        if (!member) {
            return -1;
        }
    }
    return is_equal(call, std::move(edge_type), std::move(member));
}

// `fall_through[edge.source] = edge.target` (the value is read first).
// Returns 0, or -1 with an exception set.
int
record_fall_through(ConvergenceCall &pass)
{
    Ref target = pass.at.target.get(pass.edge.get());
    if (!target) {
        return -1;
    }
    Ref source = pass.at.source.get(pass.edge.get());
    if (!source) {
        return -1;
    }
    const int status = PyDict_SetItem(pass.map.get(), source.get(), target.get());
    // STORE_SUBSCR's order, value then key. (Once the interpreter has
    // specialised the statement to STORE_SUBSCR_DICT, a failed store
    // releases the key first: Python itself has both orders.)
    release_in_order(target, source);
    return status;
}

// `bn.convergence_node = fall_through.get(bn.parent_proc)`: the map is the
// pass's own exact dict, so its lookup is that of dict.get, and what is left
// of the method call is its recursion check, made once the argument is read.
// Returns 0, or -1 with an exception set.
int
converge(PassCall &call, ConvergenceCall &pass)
{
    Ref found;
    {
        Ref parent = pass.at.parent_proc.get(pass.bn.get());
        if (!parent || recursion_check(call, method_call) < 0) {
            return -1;
        }
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(pass.map.get(), parent.get(), &value) < 0) {
            return -1;
        }
        found = value != nullptr ? Ref::steal(value) : Ref::borrow(Py_None);
    }
    return pass.at.convergence_node.set(pass.bn.get(), found.get());
}

}  // namespace

PyObject *
compute_convergence_nodes(PassCall &call, PyObject *const *args)
{
    PyObject *edges = args[0];
    PyObject *branch_nodes = args[1];

    ConvergenceCall pass{.at = call.sites.convergence};
    pass.map = Ref::steal(PyDict_New());
    if (!pass.map) {
        return call.error_at(kMap);
    }
    {
        ForLoop edge_loop;
        if (edge_loop.start(edges) < 0) {
            return call.error_at(kIterateEdges);
        }
        while (edge_loop.next(pass.edge)) {
            const int matches = is_fall_through(call, pass);
            if (matches < 0) {
                return call.error_at(kEdgeType);
            }
            if (matches && record_fall_through(pass) < 0) {
                return call.error_at(kStore);
            }
        }
        if (edge_loop.raised()) {
            return call.error_at(kIterateEdges);
        }
    }

    ForLoop branch_loop;
    if (branch_loop.start(branch_nodes) < 0) {
        return call.error_at(kIterateBranches);
    }
    while (branch_loop.next(pass.bn)) {
        if (converge(call, pass) < 0) {
            return call.error_at(kBranch);
        }
    }
    if (branch_loop.raised()) {
        return call.error_at(kIterateBranches);
    }
    Py_RETURN_NONE;
}

}  // namespace graph
