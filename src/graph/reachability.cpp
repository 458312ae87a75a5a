// find_unreachable_nodes: breadth-first search from the entry points over
// internal edges, where every member of an edge's THRU range counts as a
// neighbour of the edge's source; the result lists, in source order, the
// names of `ordered_procedures` that the search did not reach.
//
// Invariants: `adj` is complete before the search starts; `reachable` is
// the only record of progress, so a name may be queued several times but is
// expanded once; every object in use is held by a Ref of this pass while
// caller code (attribute reads, `in`, hashing, iterators) can run. As in
// the Python statement of the pass, the loop variables (`name`, `edge`,
// `member`, `node`, `neighbor`) keep their objects until rebound, the last
// ones until the pass returns, and temporaries go when Python's would.
#include "facade.hpp"
#include "pass_sites.hpp"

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

// The objects one call works with, and the function's sites; the locals
// in the order Python would release them.
struct ReachabilityCall {
    ReachabilitySites &at;

    Ref adj{};
    Ref name{};
    Ref edge{};
    Ref member{};
    Ref reachable{};
    WorkQueue queue{};
    Ref node{};
    Ref neighbor{};

    ~ReachabilityCall() { release_in_order(adj, name, edge, member, reachable, node, neighbor); }
};

// `for name in nodes: adj[name] = []`. Returns 0, or -1 with an exception set.
int
make_adjacency(ReachabilityCall &pass, PyObject *nodes)
{
    ForLoop loop;
    if (loop.start(nodes) < 0) {
        return -1;
    }
    while (loop.next(pass.name)) {
        Ref neighbours = Ref::steal(PyList_New(0));
        if (!neighbours || PyDict_SetItem(pass.adj.get(), pass.name.get(), neighbours.get()) < 0) {
            return -1;
        }
    }
    return loop.raised() ? -1 : 0;
}

// `adj[edge.source].append(value)`, with `source` read afresh. The list is
// the pass's own, so the method call is PyList_Append after the call's
// recursion check. Returns 0, or -1 with an exception set.
int
append_neighbour(PassCall &call, ReachabilityCall &pass, PyObject *value)
{
    Ref neighbours;
    {
        Ref source = pass.at.source.get(pass.edge.get());
        neighbours = source ? Ref::steal(PyObject_GetItem(pass.adj.get(), source.get())) : Ref();
        if (!neighbours) {
            return -1;
        }
    }
    if (recursion_check(call, method_call) < 0) {
        return -1;
    }
    return PyList_Append(neighbours.get(), value);
}

// The neighbours one edge contributes.
// Returns 0, or -1 with the failing step's line recorded.
int
add_edge(PassCall &call, ReachabilityCall &pass, PyObject *nodes)
{
    PyObject *edge = pass.edge.get();
    {
        Ref edge_type = pass.at.edge_type.get(edge);
        if (!edge_type) {
            return call.error_status_at(kInternal);
        }
        Ref internal = pass.at.internal_edge_types.get(call);
        if (!internal) {
            return call.error_status_at(kInternal);
        }
        const int is_internal = contains(internal.get(), edge_type.get());
        release_in_order(edge_type, internal);
        if (is_internal < 0) {
            return call.error_status_at(kInternal);
        }
        if (!is_internal) {
            return 0;
        }
    }
    {
        Ref source = pass.at.source.get(edge);
        if (!source) {
            return call.error_status_at(kInternal);
        }
        const int known = contains(pass.adj.get(), source.get());
        if (known < 0) {
            return call.error_status_at(kInternal);
        }
        if (!known) {
            return 0;
        }
    }
    int target_is_node;
    {
        Ref target = pass.at.target.get(edge);
        if (!target) {
            return call.error_status_at(kTargetTest);
        }
        target_is_node = contains(nodes, target.get());
        if (target_is_node < 0) {
            return call.error_status_at(kTargetTest);
        }
    }
    if (target_is_node) {
        Ref neighbours;
        {
            Ref source = pass.at.source.get(edge);
            neighbours = source ? Ref::steal(PyObject_GetItem(pass.adj.get(), source.get())) : Ref();
            if (!neighbours) {
                return call.error_status_at(kAppendTarget);
            }
        }
        Ref target = pass.at.target.get(edge);
        if (!target || recursion_check(call, method_call) < 0
            || PyList_Append(neighbours.get(), target.get()) < 0) {
            return call.error_status_at(kAppendTarget);
        }
        release_in_order(neighbours, target);
    }

    ForLoop member_loop;
    {
        // The iterator holds the members; the value itself is a temporary.
        Ref members = pass.at.range_members.get(edge);
        if (!members || member_loop.start(members.get()) < 0) {
            return call.error_status_at(kRangeMembers);
        }
    }
    while (member_loop.next(pass.member)) {
        const int member_is_node = contains(nodes, pass.member.get());
        if (member_is_node < 0) {
            return call.error_status_at(kMemberTest);
        }
        if (member_is_node && append_neighbour(call, pass, pass.member.get()) < 0) {
            return call.error_status_at(kAppendMember);
        }
    }
    return member_loop.raised() ? call.error_status_at(kRangeMembers) : 0;
}

// Expands `node`: queues each neighbour not yet reachable.
// Returns 0, or -1 with the failing step's line recorded.
int
expand(PassCall &call, ReachabilityCall &pass)
{
    // adj.get(node, []): the empty default matters only when adj has no
    // entry, so it is made only then.
    ForLoop neighbour_loop;
    {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(pass.adj.get(), pass.node.get(), &found) < 0) {
            return call.error_status_at(kNeighbours);
        }
        Ref neighbours = found ? Ref::steal(found) : Ref::steal(PyList_New(0));
        if (!neighbours || neighbour_loop.start(neighbours.get()) < 0) {
            return call.error_status_at(kNeighbours);
        }
    }
    while (neighbour_loop.next(pass.neighbor)) {
        const int known = contains(pass.reachable.get(), pass.neighbor.get());
        if (known < 0) {
            return call.error_status_at(kNeighbourTest);
        }
        if (!known && pass.queue.append(call, pass.neighbor.get()) < 0) {
            return call.error_status_at(kEnqueue);
        }
    }
    return neighbour_loop.raised() ? call.error_status_at(kNeighbours) : 0;
}

}  // namespace

PyObject *
find_unreachable_nodes(PassCall &call, PyObject *const *args)
{
    PyObject *nodes = args[0];
    PyObject *edges = args[1];
    PyObject *ordered_procedures = args[2];
    PyObject *entry_points = args[3];

    ReachabilityCall pass{.at = call.sites.reachability};
    pass.adj = Ref::steal(PyDict_New());
    if (!pass.adj || make_adjacency(pass, nodes) < 0) {
        return call.error_at(kAdjacency);
    }
    {
        ForLoop edge_loop;
        if (edge_loop.start(edges) < 0) {
            return call.error_at(kIterateEdges);
        }
        while (edge_loop.next(pass.edge)) {
            if (add_edge(call, pass, nodes) < 0) {
                return nullptr;
            }
        }
        if (edge_loop.raised()) {
            return call.error_at(kIterateEdges);
        }
    }

    pass.reachable = Ref::steal(PySet_New(nullptr));
    if (!pass.reachable) {
        return call.error_at(kReachableSet);
    }
    {
        Ref deque_type = lookup_module_name(call, names.deque);
        if (!deque_type || pass.queue.start(deque_type.get(), entry_points) < 0) {
            return call.error_at(kQueue);
        }
    }
    for (;;) {
        const int pending = pass.queue.non_empty();
        if (pending < 0) {
            return call.error_at(kQueueTruth);
        }
        if (!pending) {
            break;
        }
        Ref popped = pass.queue.pop_left(call);
        if (!popped) {
            return call.error_at(kPopLeft);
        }
        pass.node = std::move(popped);
        const int seen = contains(pass.reachable.get(), pass.node.get());
        if (seen < 0) {
            return call.error_at(kVisited);
        }
        if (seen) {
            continue;
        }
        const int is_node = contains(nodes, pass.node.get());
        if (is_node < 0) {
            return call.error_at(kVisited);
        }
        if (!is_node) {
            continue;
        }
        if (PySet_Add(pass.reachable.get(), pass.node.get()) < 0) {
            return call.error_at(kMarkReachable);
        }
        if (expand(call, pass) < 0) {
            return nullptr;
        }
    }

    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return call.error_at(kResult);
    }
    ForLoop name_loop;
    if (name_loop.start(ordered_procedures) < 0) {
        return call.error_at(kResult);
    }
    while (name_loop.next(pass.name)) {
        if (check_paragraph_name(pass.name.get()) < 0) {
            return call.error_at(kResult);
        }
        const int reached = contains(pass.reachable.get(), pass.name.get());
        if (reached < 0) {
            return call.error_at(kResult);
        }
        if (!reached && PyList_Append(result.get(), pass.name.get()) < 0) {
            return call.error_at(kResult);
        }
    }
    if (name_loop.raised()) {
        return call.error_at(kResult);
    }
    return result.release();
}

}  // namespace graph
