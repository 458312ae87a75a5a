// The interned text constants of constants.hpp.
#include "constants.hpp"

namespace graph {

Constants names;

namespace {
bool constants_ready = false;
}

int
init_constants()
{
    if (constants_ready) {
        return 0;
    }
    // Interned strings are kept by the interpreter's interning table as
    // well; our references keep them for the life of the process.
    // After a failed attempt, each is made again in place of what the
    // attempt made.
#define GRAPH_MAKE_NAME(field, text)                                          \
    Py_XSETREF(names.field, PyUnicode_InternFromString(text));                \
    if (names.field == nullptr) {                                             \
        return -1;                                                            \
    }
    GRAPH_INTERNED_NAMES(GRAPH_MAKE_NAME)
#undef GRAPH_MAKE_NAME
    Py_XSETREF(names.flow_edge_kwnames, PyTuple_Pack(4, names.source, names.target,
                                                     names.edge_type, names.location));
    if (names.flow_edge_kwnames == nullptr) {
        return -1;
    }
    constants_ready = true;
    return 0;
}

}  // namespace graph
