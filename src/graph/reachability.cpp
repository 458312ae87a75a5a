// find_unreachable_nodes: breadth-first search from the entry points over
// internal edges, where every member of an edge's THRU range counts as a
// neighbour of the edge's source; the result lists, in source order, the
// names of `ordered_procedures` that the search did not reach.
//
// Invariants: `adj` is complete before the search starts; `reachable` is
// the only record of progress, so a name may be queued several times but is
// expanded once; every object in use is held by a Ref of this pass while
// caller code (attribute reads, `in`, hashing, iterators) can run.
#include "attributes.hpp"
#include "constants.hpp"
#include "containers.hpp"
#include "lookup.hpp"
#include "passes.hpp"
#include "ref.hpp"
#include "work_queue.hpp"

namespace graph {

namespace {

enum Line : int {
    kAdjacency = 97,
    kIterateEdges = 98,
    kInternal = 99,
    kTargetTest = 100,
    kAppendTarget = 101,
    kRangeMembers = 102,
    kMemberTest = 103,
    kAppendMember = 104,
    kReachableSet = 106,
    kQueue = 107,
    kQueueTruth = 109,
    kPopLeft = 110,
    kVisited = 111,
    kMarkReachable = 113,
    kNeighbours = 114,
    kNeighbourTest = 115,
    kEnqueue = 116,
    kResult = 118,
};

// Gives every name yielded by `nodes` a fresh empty neighbour list.
// Returns 0, or -1 with an exception set.
int
make_adjacency(PyObject *adj, PyObject *nodes)
{
    ForLoop loop;
    if (loop.start(nodes) < 0) {
        return -1;
    }
    while (Ref name = loop.next()) {
        Ref neighbours = Ref::steal(PyList_New(0));
        if (!neighbours || PyDict_SetItem(adj, name.get(), neighbours.get()) < 0) {
            return -1;
        }
    }
    return loop.failed() ? -1 : 0;
}

// The attribute caches of one call.
struct EdgeReads {
    InstanceAttribute edge_type{names.edge_type};
    InstanceAttribute source{names.source};
    InstanceAttribute target{names.target};
    InstanceAttribute range_members{names.range_members};
    ModuleName internal_edge_types{names.INTERNAL_EDGE_TYPES};
};

// adj[source] for the pass's own dict: a new reference, or NULL with
// KeyError(source) set (or the error of hashing / comparing the key).
PyObject *
neighbours_of(PyObject *adj, PyObject *source)
{
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(adj, source, &found) == 0) {
        // What dict subscription raises: the key wrapped in a 1-tuple, so
        // that a tuple key is not taken as the exception's arguments.
        Ref args = Ref::steal(PyTuple_Pack(1, source));
        if (args) {
            PyErr_SetObject(PyExc_KeyError, args.get());
        }
    }
    return found;
}

// Appends `name` to adj[edge.source], reading `source` afresh.
// Returns 0, or -1 with AttributeError, KeyError or MemoryError set.
int
append_neighbour(EdgeReads &reads, PyObject *adj, PyObject *edge, PyObject *name)
{
    Ref source = Ref::steal(reads.source.get(edge));
    if (!source) {
        return -1;
    }
    Ref neighbours = Ref::steal(neighbours_of(adj, source.get()));
    if (!neighbours) {
        return -1;
    }
    return PyList_Append(neighbours.get(), name);
}

// Adds the neighbours one edge contributes. Returns 0, or -1 with an
// exception set and *line set to the failing step's line.
int
add_edge(PassCall &call, EdgeReads &reads, PyObject *adj, PyObject *nodes, PyObject *edge,
         int *line)
{
    *line = kInternal;
    Ref edge_type = Ref::steal(reads.edge_type.get(edge));
    if (!edge_type) {
        return -1;
    }
    Ref internal = Ref::steal(reads.internal_edge_types.get(call.globals));
    if (!internal) {
        return -1;
    }
    int is_internal = contains(internal.get(), edge_type.get());
    if (is_internal <= 0) {
        return is_internal;
    }
    Ref source = Ref::steal(reads.source.get(edge));
    if (!source) {
        return -1;
    }
    int known = PyDict_Contains(adj, source.get());
    if (known <= 0) {
        return known;
    }

    *line = kTargetTest;
    Ref target = Ref::steal(reads.target.get(edge));
    if (!target) {
        return -1;
    }
    int target_is_node = contains(nodes, target.get());
    if (target_is_node < 0) {
        return -1;
    }
    if (target_is_node) {
        *line = kAppendTarget;
        Ref source_again = Ref::steal(reads.source.get(edge));
        if (!source_again) {
            return -1;
        }
        Ref neighbours = Ref::steal(neighbours_of(adj, source_again.get()));
        if (!neighbours) {
            return -1;
        }
        Ref target_again = Ref::steal(reads.target.get(edge));
        if (!target_again || PyList_Append(neighbours.get(), target_again.get()) < 0) {
            return -1;
        }
    }

    *line = kRangeMembers;
    Ref members = Ref::steal(reads.range_members.get(edge));
    if (!members) {
        return -1;
    }
    ForLoop member_loop;
    if (member_loop.start(members.get()) < 0) {
        return -1;
    }
    while (Ref member = member_loop.next()) {
        *line = kMemberTest;
        int member_is_node = contains(nodes, member.get());
        if (member_is_node < 0) {
            return -1;
        }
        if (member_is_node) {
            *line = kAppendMember;
            if (append_neighbour(reads, adj, edge, member.get()) < 0) {
                return -1;
            }
        }
    }
    *line = kRangeMembers;
    return member_loop.failed() ? -1 : 0;
}

}  // namespace

PyObject *
find_unreachable_nodes(PassCall &call, PyObject *const *args)
{
    PyObject *nodes = args[0];
    PyObject *edges = args[1];
    PyObject *ordered_procedures = args[2];
    PyObject *entry_points = args[3];

    Ref adj = Ref::steal(PyDict_New());
    if (!adj || make_adjacency(adj.get(), nodes) < 0) {
        return call.fail(kAdjacency);
    }
    {
        EdgeReads reads;
        ForLoop edge_loop;
        if (edge_loop.start(edges) < 0) {
            return call.fail(kIterateEdges);
        }
        while (Ref edge = edge_loop.next()) {
            int line = 0;
            if (add_edge(call, reads, adj.get(), nodes, edge.get(), &line) < 0) {
                return call.fail(line);
            }
        }
        if (edge_loop.failed()) {
            return call.fail(kIterateEdges);
        }
    }

    Ref reachable = Ref::steal(PySet_New(nullptr));
    if (!reachable) {
        return call.fail(kReachableSet);
    }
    WorkQueue queue;
    {
        Ref deque_type = Ref::steal(lookup_module_name(call.globals, names.deque));
        if (!deque_type || queue.start(deque_type.get(), entry_points) < 0) {
            return call.fail(kQueue);
        }
    }
    for (;;) {
        int pending = queue.non_empty();
        if (pending < 0) {
            return call.fail(kQueueTruth);
        }
        if (!pending) {
            break;
        }
        Ref node = Ref::steal(queue.pop_left());
        if (!node) {
            return call.fail(kPopLeft);
        }
        int seen = PySet_Contains(reachable.get(), node.get());
        if (seen < 0) {
            return call.fail(kVisited);
        }
        if (seen) {
            continue;
        }
        int is_node = contains(nodes, node.get());
        if (is_node < 0) {
            return call.fail(kVisited);
        }
        if (!is_node) {
            continue;
        }
        if (PySet_Add(reachable.get(), node.get()) < 0) {
            return call.fail(kMarkReachable);
        }
        // adj.get(node, []): the empty default matters only when adj has
        // no entry, so it is made only then.
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(adj.get(), node.get(), &found) < 0) {
            return call.fail(kNeighbours);
        }
        Ref neighbours = found ? Ref::steal(found) : Ref::steal(PyList_New(0));
        if (!neighbours) {
            return call.fail(kNeighbours);
        }
        // The list is the pass's own, but hashing a neighbour can run
        // caller code, so its length is read afresh at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(neighbours.get()); i++) {
            Ref neighbour = Ref::borrow(PyList_GET_ITEM(neighbours.get(), i));
            int known = PySet_Contains(reachable.get(), neighbour.get());
            if (known < 0) {
                return call.fail(kNeighbourTest);
            }
            if (!known && queue.append(neighbour.get()) < 0) {
                return call.fail(kEnqueue);
            }
        }
    }

    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return call.fail(kResult);
    }
    ForLoop name_loop;
    if (name_loop.start(ordered_procedures) < 0) {
        return call.fail(kResult);
    }
    while (Ref name = name_loop.next()) {
        if (check_paragraph_name(name.get()) < 0) {
            return call.fail(kResult);
        }
        int reached = PySet_Contains(reachable.get(), name.get());
        if (reached < 0) {
            return call.fail(kResult);
        }
        if (!reached && PyList_Append(result.get(), name.get()) < 0) {
            return call.fail(kResult);
        }
    }
    if (name_loop.failed()) {
        return call.fail(kResult);
    }
    return result.release();
}

}  // namespace graph
