// The interned text constants of constants.hpp.
#include "constants.hpp"

namespace graph {

Constants names;

int
init_constants()
{
    // Interned strings are kept by the interpreter's interning table as
    // well; our references keep them for the life of the process. Every
    // execution of the module that gets this far (one succeeds per process;
    // an earlier one may have failed later on) makes each afresh in place of
    // what an earlier one made: the same interned strings, an equal tuple.
#define GRAPH_MAKE_NAME(field, text)                                          \
    Py_XSETREF(names.field, PyUnicode_InternFromString(text));                \
    if (names.field == nullptr) {                                             \
        return -1;                                                            \
    }
    GRAPH_INTERNED_NAMES(GRAPH_MAKE_NAME)
#undef GRAPH_MAKE_NAME
    Py_XSETREF(names.flow_edge_kwnames, PyTuple_Pack(flow_edge_keyword_count, names.source, names.target,
                                                     names.edge_type, names.location));
    if (names.flow_edge_kwnames == nullptr) {
        return -1;
    }
    return 0;
}

}  // namespace graph
