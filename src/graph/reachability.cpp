// find_unreachable_nodes: breadth-first search from the entry points over
// internal edges, where every member of an edge's THRU range counts as a
// neighbour of the edge's source; the result lists, in source order, the
// names of `ordered_procedures` that the search did not reach.
//
// Invariants: `adj` is complete before the search starts; `reachable` is
// the only record of progress, so a name may be queued several times but is
// expanded once; every object in use is held by a Ref of this pass while
// caller code (attribute reads, `in`, hashing, iterators) can run.
#include "constants.hpp"
#include "lookup.hpp"
#include "passes.hpp"
#include "ref.hpp"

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
    Ref it = Ref::steal(PyObject_GetIter(nodes));
    if (!it) {
        return -1;
    }
    for (;;) {
        Ref name = Ref::steal(PyIter_Next(it.get()));
        if (!name) {
            return PyErr_Occurred() ? -1 : 0;
        }
        Ref neighbours = Ref::steal(PyList_New(0));
        if (!neighbours || PyDict_SetItem(adj, name.get(), neighbours.get()) < 0) {
            return -1;
        }
    }
}

// Appends `name` to adj[edge.source], reading `source` afresh.
// Returns 0, or -1 with AttributeError, KeyError or MemoryError set.
int
append_neighbour(PyObject *adj, PyObject *edge, PyObject *name)
{
    Ref source = Ref::steal(PyObject_GetAttr(edge, names.source));
    if (!source) {
        return -1;
    }
    Ref neighbours = Ref::steal(PyObject_GetItem(adj, source.get()));
    if (!neighbours) {
        return -1;
    }
    return PyList_Append(neighbours.get(), name);
}

// Adds the neighbours one edge contributes. Returns 0, or -1 with an
// exception set and *line set to the failing step's line.
int
add_edge(PassCall &call, PyObject *adj, PyObject *nodes, PyObject *edge, int *line)
{
    *line = kInternal;
    Ref edge_type = Ref::steal(PyObject_GetAttr(edge, names.edge_type));
    if (!edge_type) {
        return -1;
    }
    Ref internal = Ref::steal(lookup_module_name(call.globals, names.INTERNAL_EDGE_TYPES));
    if (!internal) {
        return -1;
    }
    int is_internal = PySequence_Contains(internal.get(), edge_type.get());
    if (is_internal <= 0) {
        return is_internal;
    }
    Ref source = Ref::steal(PyObject_GetAttr(edge, names.source));
    if (!source) {
        return -1;
    }
    int known = PyDict_Contains(adj, source.get());
    if (known <= 0) {
        return known;
    }

    *line = kTargetTest;
    Ref target = Ref::steal(PyObject_GetAttr(edge, names.target));
    if (!target) {
        return -1;
    }
    int target_is_node = PySequence_Contains(nodes, target.get());
    if (target_is_node < 0) {
        return -1;
    }
    if (target_is_node) {
        *line = kAppendTarget;
        Ref source_again = Ref::steal(PyObject_GetAttr(edge, names.source));
        if (!source_again) {
            return -1;
        }
        Ref neighbours = Ref::steal(PyObject_GetItem(adj, source_again.get()));
        if (!neighbours) {
            return -1;
        }
        Ref target_again = Ref::steal(PyObject_GetAttr(edge, names.target));
        if (!target_again || PyList_Append(neighbours.get(), target_again.get()) < 0) {
            return -1;
        }
    }

    *line = kRangeMembers;
    Ref members = Ref::steal(PyObject_GetAttr(edge, names.range_members));
    if (!members) {
        return -1;
    }
    Ref member_iter = Ref::steal(PyObject_GetIter(members.get()));
    if (!member_iter) {
        return -1;
    }
    for (;;) {
        *line = kRangeMembers;
        Ref member = Ref::steal(PyIter_Next(member_iter.get()));
        if (!member) {
            return PyErr_Occurred() ? -1 : 0;
        }
        *line = kMemberTest;
        int member_is_node = PySequence_Contains(nodes, member.get());
        if (member_is_node < 0) {
            return -1;
        }
        if (member_is_node) {
            *line = kAppendMember;
            if (append_neighbour(adj, edge, member.get()) < 0) {
                return -1;
            }
        }
    }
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
            int line = 0;
            if (add_edge(call, adj.get(), nodes, edge.get(), &line) < 0) {
                return call.fail(line);
            }
        }
    }

    Ref reachable = Ref::steal(PySet_New(nullptr));
    if (!reachable) {
        return call.fail(kReachableSet);
    }
    Ref deque_type = Ref::steal(lookup_module_name(call.globals, names.deque));
    if (!deque_type) {
        return call.fail(kQueue);
    }
    Ref queue = Ref::steal(PyObject_CallOneArg(deque_type.get(), entry_points));
    if (!queue) {
        return call.fail(kQueue);
    }
    deque_type = Ref();
    for (;;) {
        int pending = PyObject_IsTrue(queue.get());
        if (pending < 0) {
            return call.fail(kQueueTruth);
        }
        if (!pending) {
            break;
        }
        Ref node = Ref::steal(PyObject_CallMethodNoArgs(queue.get(), names.popleft));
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
        int is_node = PySequence_Contains(nodes, node.get());
        if (is_node < 0) {
            return call.fail(kVisited);
        }
        if (!is_node) {
            continue;
        }
        if (PySet_Add(reachable.get(), node.get()) < 0) {
            return call.fail(kMarkReachable);
        }
        Ref no_neighbours = Ref::steal(PyList_New(0));
        if (!no_neighbours) {
            return call.fail(kNeighbours);
        }
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(adj.get(), node.get(), &found) < 0) {
            return call.fail(kNeighbours);
        }
        Ref neighbours = found ? Ref::steal(found) : std::move(no_neighbours);
        // The list is the pass's own, but hashing a neighbour can run
        // caller code, so its length is read afresh at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(neighbours.get()); i++) {
            Ref neighbour = Ref::borrow(PyList_GET_ITEM(neighbours.get(), i));
            int known = PySet_Contains(reachable.get(), neighbour.get());
            if (known < 0) {
                return call.fail(kNeighbourTest);
            }
            if (known) {
                continue;
            }
            Ref appended = Ref::steal(
                PyObject_CallMethodOneArg(queue.get(), names.append, neighbour.get()));
            if (!appended) {
                return call.fail(kEnqueue);
            }
        }
    }

    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return call.fail(kResult);
    }
    Ref name_iter = Ref::steal(PyObject_GetIter(ordered_procedures));
    if (!name_iter) {
        return call.fail(kResult);
    }
    for (;;) {
        Ref name = Ref::steal(PyIter_Next(name_iter.get()));
        if (!name) {
            if (PyErr_Occurred()) {
                return call.fail(kResult);
            }
            break;
        }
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
    return result.release();
}

}  // namespace graph
