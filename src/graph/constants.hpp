// Interned text constants and the few objects the module keeps for the life
// of the process.
//
// Every identifier the module uses as a namespace key, parameter name,
// attribute, method or keyword name is interned, so that dictionary lookups
// and keyword matching mostly compare pointers. The constants are created
// once, by the first module execution that gets that far, and never freed.
#pragma once

#include <Python.h>

// The module's fully qualified name, as a string literal to build others from.
#define GRAPH_MODULE_NAME "wendlestock.analysis.program_flow.graph"

namespace graph {

#define GRAPH_INTERNED_NAMES(X)                                               \
    /* exception attributes (NameError.name, AttributeError.name/.obj) */    \
    X(name, "name")                                                           \
    X(obj, "obj")                                                             \
    /* module and class keys */                                               \
    X(dunder_name, "__name__")                                                \
    X(dunder_test, "__test__")                                                \
    X(dunder_init, "__init__")                                                \
    X(qualified_module_name, GRAPH_MODULE_NAME)                               \
    /* imported modules and names */                                          \
    X(collections, "collections")                                             \
    X(models, "models")                                                       \
    X(deque, "deque")                                                         \
    X(INTERNAL_EDGE_TYPES, "INTERNAL_EDGE_TYPES")                             \
    X(BranchNode, "BranchNode")                                               \
    X(FlowEdge, "FlowEdge")                                                   \
    X(FlowEdgeType, "FlowEdgeType")                                           \
    X(FlowNode, "FlowNode")                                                   \
    X(edges, "edges")                                                         \
    /* model attributes, methods and keywords */                              \
    X(get, "get")                                                             \
    X(append, "append")                                                       \
    X(popleft, "popleft")                                                     \
    X(location, "location")                                                   \
    X(FALL_THROUGH, "FALL_THROUGH")                                           \
    X(source, "source")                                                       \
    X(target, "target")                                                       \
    X(edge_type, "edge_type")                                                 \
    X(range_members, "range_members")                                         \
    X(parent_proc, "parent_proc")                                             \
    X(convergence_node, "convergence_node")

struct Constants {
#define GRAPH_DECLARE_NAME(field, text) PyObject *field;
    GRAPH_INTERNED_NAMES(GRAPH_DECLARE_NAME)
#undef GRAPH_DECLARE_NAME

    // ("source", "target", "edge_type", "location"): the keyword names of
    // the FlowEdge call, in call order.
    PyObject *flow_edge_kwnames;
};

// How many keywords the FlowEdge call passes: the most of any call the
// module makes by keyword.
inline constexpr Py_ssize_t flow_edge_keyword_count = 4;

// Valid after a successful `init_constants`; never freed.
extern Constants names;

// Creates the constants unless an earlier call already did.
// Returns 0, or -1 with an exception set.
int init_constants();

// The module's fully qualified name, as its functions report it.
inline constexpr const char module_qualified_name[] = GRAPH_MODULE_NAME;

// The file name of every traceback entry the module adds.
inline constexpr const char source_file_name[] = "wendlestock/analysis/program_flow/graph";

}  // namespace graph
