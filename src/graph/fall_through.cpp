// build_fall_through_edges: the implicit edge from each paragraph that ends
// without a terminator to the paragraph after it in source order.
//
// Invariants: the number of positions is fixed by one length taken before
// the first position; every name, node and model object is held by a Ref of
// this pass while any caller code can run; the names FlowEdge and
// FlowEdgeType are looked up afresh for every edge built.
#include "attributes.hpp"
#include "constants.hpp"
#include "construct.hpp"
#include "containers.hpp"
#include "lookup.hpp"
#include "passes.hpp"
#include "ref.hpp"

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

// Returns a new reference to ordered_procedures[index] after the name type
// check, or NULL with an exception set.
PyObject *
read_name(PyObject *ordered_procedures, Py_ssize_t index)
{
    Ref name = Ref::steal(subscript_index(ordered_procedures, index));
    if (!name || check_paragraph_name(name.get()) < 0) {
        return nullptr;
    }
    return name.release();
}

}  // namespace

PyObject *
build_fall_through_edges(PassCall &call, PyObject *const *args)
{
    PyObject *nodes = args[0];
    PyObject *edges = args[1];
    PyObject *ordered_procedures = args[2];
    PyObject *terminating_paragraphs = args[3];

    ModuleName flow_edge_name(names.FlowEdge);
    ModuleName flow_edge_type_name(names.FlowEdgeType);
    ClassAttribute fall_through_member(names.FALL_THROUGH);
    KeywordConstructor make_edge;
    InstanceAttribute node_location(names.location);

    const Py_ssize_t n = PyObject_Size(ordered_procedures);
    if (n < 0) {
        return call.fail(kLength);
    }
    for (Py_ssize_t i = 0; i < n - 1; i++) {
        Ref current = Ref::steal(read_name(ordered_procedures, i));
        if (!current) {
            return call.fail(kCurrent);
        }
        Ref next_proc = Ref::steal(read_name(ordered_procedures, i + 1));
        if (!next_proc) {
            return call.fail(kNext);
        }
        Ref node = Ref::steal(call_get(nodes, names.get, current.get()));
        if (!node) {
            return call.fail(kNodeGet);
        }
        int has_node = PyObject_IsTrue(node.get());
        if (has_node < 0) {
            return call.fail(kNodeTruth);
        }
        if (!has_node) {
            continue;
        }
        int terminates = contains(terminating_paragraphs, current.get());
        if (terminates < 0) {
            return call.fail(kTerminates);
        }
        if (terminates) {
            continue;
        }
        Ref flow_edge = Ref::steal(flow_edge_name.get(call.globals));
        if (!flow_edge) {
            return call.fail(kFlowEdge);
        }
        Ref flow_edge_type = Ref::steal(flow_edge_type_name.get(call.globals));
        if (!flow_edge_type) {
            return call.fail(kFallThrough);
        }
        Ref fall_through = Ref::steal(fall_through_member.get(flow_edge_type.get()));
        if (!fall_through) {
            return call.fail(kFallThrough);
        }
        Ref location = Ref::steal(node_location.get(node.get()));
        if (!location) {
            return call.fail(kLocation);
        }
        PyObject *keyword_values[] = {current.get(), next_proc.get(),
                                      fall_through.get(), location.get()};
        Ref edge = Ref::steal(make_edge.call(flow_edge.get(), keyword_values,
                                             names.flow_edge_kwnames));
        if (!edge) {
            return call.fail(kFlowEdge);
        }
        if (call_append(edges, names.append, edge.get()) < 0) {
            return call.fail(kAppend);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace graph
