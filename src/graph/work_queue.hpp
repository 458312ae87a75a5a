// The breadth-first work queue of the reachability pass.
//
// The queue is whatever the module-level name `deque` makes of the entry
// points, used through its truth value, popleft() and append(). When that
// name is the standard collections.deque, whose methods nobody can
// override, the same first-in first-out behaviour is kept in a buffer of
// our own instead, which saves a method call per step; the entry points
// are consumed exactly as deque() consumes them (one pass of the iterator
// protocol).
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
    int push(PyObject *item);

    Ref queue_;                  // the caller-visible queue, when used
    PyObject **items_ = nullptr;  // our own FIFO: owned references in [head_, tail_)
    Py_ssize_t head_ = 0;
    Py_ssize_t tail_ = 0;
    Py_ssize_t capacity_ = 0;
};

}  // namespace graph
