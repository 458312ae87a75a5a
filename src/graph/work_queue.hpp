// The breadth-first work queue of the reachability pass.
//
// The queue is whatever the module-level name `deque` makes of the entry
// points, used through its truth value, popleft() and append(). When that
// name is the standard collections.deque, whose methods nobody can
// override, the same first-in first-out behaviour is kept in a queue of our
// own instead, which saves a method call per step; the entry points are
// consumed exactly as deque() consumes them (one pass of the iterator
// protocol). Like the deque, it stores its items in fixed-size blocks and
// frees each block once it has been consumed, so it never holds more
// memory than a deque of the same length.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace graph {

// Remembers the standard deque type if `candidate` is it (module execution
// passes what it imported as `deque`).
void remember_standard_deque(PyObject *candidate);

class WorkQueue {
  public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;
    ~WorkQueue();

    // queue = factory(entry_points). Returns 0, or -1 with an exception set.
    int start(PyObject *factory, PyObject *entry_points);

    // bool(queue): 1, 0, or -1 with an exception set.
    int non_empty();

    // queue.popleft(): a new reference, or NULL with an exception set.
    PyObject *pop_left();

    // queue.append(item): 0, or -1 with an exception set.
    int append(PyObject *item);

  private:
    static constexpr int block_items = 64;
    struct Block {
        Block *next;
        PyObject *items[block_items];  // owned references in the live range
    };

    int push(PyObject *item);

    Ref queue_;  // the caller-visible queue, when one is used
    // Our own FIFO: items live from (head_, head_index_) up to
    // (tail_, tail_index_), block by block.
    Block *head_ = nullptr;
    Block *tail_ = nullptr;
    int head_index_ = 0;
    int tail_index_ = 0;
};

}  // namespace graph
