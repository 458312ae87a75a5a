// The own work queue of work_queue.hpp.
#include "work_queue.hpp"

#include <cassert>
#include <cstring>

namespace graph {

namespace {

// Strong, kept for the process (the module's namespace binds it anyway).
PyObject *standard_deque = nullptr;

}  // namespace

void
remember_standard_deque(PyObject *candidate)
{
    // The C deque, whatever the build makes of it (a static or an
    // immutable heap type): no Python code can change its methods.
    if (standard_deque == nullptr && PyType_Check(candidate)) {
        auto *type = reinterpret_cast<PyTypeObject *>(candidate);
        if ((type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)
            && std::strcmp(type->tp_name, "collections.deque") == 0) {
            standard_deque = Py_NewRef(candidate);
        }
    }
}

bool
OwnFifo::replaces(PyObject *factory)
{
    return factory == standard_deque && standard_deque != nullptr;
}

OwnFifo::~OwnFifo()
{
    while (head_ != nullptr) {
        const int end = head_ == tail_ ? tail_index_ : block_items;
        for (int i = head_index_; i < end; i++) {
            Py_DECREF(head_->items[i]);
        }
        Block *next = head_->next;
        PyMem_Free(head_);
        head_ = next;
        head_index_ = 0;
    }
}

int
OwnFifo::push(PyObject *item)
{
    if (tail_ == nullptr || tail_index_ == block_items) {
        auto *block = static_cast<Block *>(PyMem_Malloc(sizeof(Block)));
        if (block == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        block->next = nullptr;
        if (tail_ == nullptr) {
            // An index of 0 as the queue starts, and as pop_left leaves it
            // when it frees the last block.
            assert(head_ == nullptr && head_index_ == 0);
            head_ = block;
        }
        else {
            tail_->next = block;
        }
        tail_ = block;
        tail_index_ = 0;
    }
    assert(tail_index_ < block_items);
    tail_->items[tail_index_++] = Py_NewRef(item);
    return 0;
}

int
OwnFifo::start(PyObject *entry_points)
{
    assert(PyErr_Occurred() == nullptr && head_ == nullptr);
    // deque() runs its consumption inside the call's recursion check.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return -1;
    }
    // Whatever ends the consumption early (the iterator raising, or an
    // item that cannot be stored) leaves its exception set.
    Ref iterator = Ref::steal(PyObject_GetIter(entry_points));
    if (iterator) {
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            if (push(item.get()) < 0) {
                break;
            }
        }
    }
    Py_LeaveRecursiveCall();
    return PyErr_Occurred() ? -1 : 0;
}

Ref
OwnFifo::pop_left()
{
    // The pass pops only after non_empty() said there was an item (and
    // nothing else can take one from this queue).
    assert(non_empty());
    Ref item = Ref::steal(head_->items[head_index_++]);  // the queue's reference
    if (head_index_ == block_items) {
        Block *next = head_->next;
        PyMem_Free(head_);
        head_ = next;
        head_index_ = 0;
        if (head_ == nullptr) {
            tail_ = nullptr;  // the next push starts a block, and its index
        }
    }
    return item;
}

int
OwnFifo::append(PyObject *item)
{
    return push(item);
}

}  // namespace graph
