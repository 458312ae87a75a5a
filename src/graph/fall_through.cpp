// build_fall_through_edges: the implicit edge from each paragraph that ends
// without a terminator to the paragraph after it in source order.
//
// Invariants: the number of positions is fixed by one length taken before
// the first position; every name, node and model object is held by a Ref of
// this pass while any caller code can run; the names FlowEdge and
// FlowEdgeType are looked up afresh for every edge built. The locals of
// the Python statement of the pass (`current`, `next_proc`, `node`,
// `edge`) keep their objects as long as Python's would: each until it is
// rebound, the last ones until the pass returns.
#include <iterator>

#include "constants.hpp"
#include "facade.hpp"
#include "pass_sites.hpp"

namespace graph {

namespace {

// Source lines of the steps, as tracebacks report them.
enum Line : int {
    kLength = 26,
    kCurrent = 27,
    kNext = 28,
    kNodeGet = 30,
    kNodeTruth = 31,
    kTerminates = 47,
    kAppend = 50,
    kFlowEdge = 51,
    kFallThrough = 54,
    kLocation = 55,
};

// The objects one call works with, and the function's sites.
struct FallThroughCall {
    FallThroughSites &at;

    Ref current{};
    Ref next_proc{};
    Ref node{};
    Ref edge{};

    ~FallThroughCall() { release_in_order(current, next_proc, node, edge); }
};

// `var = ordered_procedures[index]`, then the name type check.
// Returns 0, or -1 with an exception set.
int
read_name(PyObject *ordered_procedures, Py_ssize_t index, Ref &var)
{
    Ref name = subscript_index(ordered_procedures, index);
    if (!name) {
        return -1;
    }
    var = std::move(name);
    return check_paragraph_name(var.get());
}

// `edge = FlowEdge(source=current, target=next_proc,
//                  edge_type=FlowEdgeType.FALL_THROUGH, location=node.location)`
// Returns 0, or -1 with the failing step's line recorded.
int
build_edge(PassCall &call, FallThroughCall &pass)
{
    Ref flow_edge = pass.at.flow_edge_name.get(call);
    if (!flow_edge) {
        return call.error_status_at(kFlowEdge);
    }
    Ref fall_through;
    {
        Ref flow_edge_type = pass.at.flow_edge_type_name.get(call);
        if (!flow_edge_type) {
            return call.error_status_at(kFallThrough);
        }
        fall_through = pass.at.fall_through_member.get(flow_edge_type.get());
        if (!fall_through) {
            return call.error_status_at(kFallThrough);
        }
    }
    Ref location = pass.at.node_location.get(pass.node.get());
    if (!location) {
        return call.error_status_at(kLocation);
    }
    PyObject *keyword_values[] = {pass.current.get(), pass.next_proc.get(), fall_through.get(),
                                  location.get()};
    static_assert(std::size(keyword_values) == flow_edge_keyword_count);
    Ref edge = pass.at.make_edge.call(flow_edge.get(), keyword_values, names.flow_edge_kwnames);
    // The call's operands go in Python's order: the class, then the values.
    release_in_order(flow_edge, fall_through, location);
    if (!edge) {
        return call.error_status_at(kFlowEdge);
    }
    pass.edge = std::move(edge);
    return 0;
}

}  // namespace

PyObject *
build_fall_through_edges(PassCall &call, PyObject *const *args)
{
    PyObject *nodes = args[0];
    PyObject *edges = args[1];
    PyObject *ordered_procedures = args[2];
    PyObject *terminating_paragraphs = args[3];

    FallThroughCall pass{.at = call.sites.fall_through};
    const Py_ssize_t n = PyObject_Size(ordered_procedures);
    if (n < 0) {
        return call.error_at(kLength);
    }
    for (Py_ssize_t i = 0; i < n - 1; i++) {
        if (read_name(ordered_procedures, i, pass.current) < 0) {
            return call.error_at(kCurrent);
        }
        if (read_name(ordered_procedures, i + 1, pass.next_proc) < 0) {
            return call.error_at(kNext);
        }
        Ref node = call_get(nodes, pass.current.get());
        if (!node) {
            return call.error_at(kNodeGet);
        }
        pass.node = std::move(node);
        const int has_node = PyObject_IsTrue(pass.node.get());
        if (has_node < 0) {
            return call.error_at(kNodeTruth);
        }
        if (!has_node) {
            continue;
        }
        const int terminates = contains(terminating_paragraphs, pass.current.get());
        if (terminates < 0) {
            return call.error_at(kTerminates);
        }
        if (terminates) {
            continue;
        }
        if (build_edge(call, pass) < 0) {
            return nullptr;
        }
        if (call_append(call, edges, pass.edge.get()) < 0) {
            return call.error_at(kAppend);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace graph
