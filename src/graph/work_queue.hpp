// Shortcut family QUEUE: the reachability pass's work queue kept in a
// first-in first-out queue of our own when the module-level name `deque`
// is the standard collections.deque.
//
// The C deque's type is immutable and its methods are its own, so
// `deque(entry_points)`, `bool(queue)`, `queue.popleft()` and
// `queue.append(x)` do exactly what a FIFO does: the entry points are
// consumed as deque() consumes them (one pass of the iterator protocol,
// StopIteration ending it, any other error propagated), items come out in
// the order they went in, each reference handed on as popleft() hands it
// on. What the generic calls add is kept: the call of the class and each
// method call make the interpreter's recursion check (the facade's
// recursion_check). Like the deque,
// the queue stores its items in fixed-size blocks, frees each block once
// it has been consumed, and releases what is left from the front to the
// back when it is dropped.
#pragma once

#include <Python.h>

#include <cassert>

#include "ref.hpp"

namespace graph {

// Remembers the standard deque type if `candidate` is it (module execution
// passes what it imported as `deque`).
void remember_standard_deque(PyObject *candidate);

class OwnFifo {
  public:
    OwnFifo() = default;
    OwnFifo(const OwnFifo &) = delete;
    OwnFifo &operator=(const OwnFifo &) = delete;
    ~OwnFifo();

    // Whether `factory` is the standard deque, which this queue replaces.
    static bool replaces(PyObject *factory);

    // Queues the items of `entry_points`. 0, or -1 with an exception set.
    int start(PyObject *entry_points);

    int
    non_empty() const
    {
        // Both ends are set together; a block's live range is in bounds.
        assert((head_ == nullptr) == (tail_ == nullptr));
        assert(0 <= head_index_ && head_index_ <= block_items && 0 <= tail_index_ && tail_index_ <= block_items);
        // In one block, nothing is read that was not written.
        assert(head_ != tail_ || head_index_ <= tail_index_);
        return head_ != nullptr && (head_ != tail_ || head_index_ < tail_index_);
    }

    // The front item (the queue's reference), or an empty Ref with an
    // exception set.
    Ref pop_left();

    // 0, or -1 with an exception set.
    int append(PyObject *item);

  private:
    static constexpr int block_items = 64;
    static_assert(block_items > 0, "a block holds at least one item");
    struct Block {
        Block *next;
        PyObject *items[block_items];  // owned references in the live range
    };

    int push(PyObject *item);

    // Items live from (head_, head_index_) up to (tail_, tail_index_),
    // block by block.
    Block *head_ = nullptr;
    Block *tail_ = nullptr;
    int head_index_{};
    int tail_index_{};
};

}  // namespace graph
