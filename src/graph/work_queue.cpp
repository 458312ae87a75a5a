// The reachability pass's work queue; see work_queue.hpp.
#include "work_queue.hpp"

#include <cstring>

#include "constants.hpp"
#include "containers.hpp"

namespace graph {

namespace {
// Strong, kept for the process (the module's namespace binds it anyway).
PyObject *standard_deque = nullptr;
}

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

WorkQueue::~WorkQueue()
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
WorkQueue::push(PyObject *item)
{
    if (tail_ == nullptr || tail_index_ == block_items) {
        auto *block = static_cast<Block *>(PyMem_Malloc(sizeof(Block)));
        if (block == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        block->next = nullptr;
        if (tail_ == nullptr) {
            head_ = block;
            head_index_ = 0;
        }
        else {
            tail_->next = block;
        }
        tail_ = block;
        tail_index_ = 0;
    }
    tail_->items[tail_index_++] = Py_NewRef(item);
    return 0;
}

int
WorkQueue::start(PyObject *factory, PyObject *entry_points)
{
    if (factory != standard_deque) {
        queue_ = Ref::steal(PyObject_CallOneArg(factory, entry_points));
        return queue_ ? 0 : -1;
    }
    ForLoop loop;
    if (loop.start(entry_points) < 0) {
        return -1;
    }
    while (Ref item = loop.next()) {
        if (push(item.get()) < 0) {
            return -1;
        }
    }
    return loop.failed() ? -1 : 0;
}

int
WorkQueue::non_empty()
{
    if (queue_) {
        return PyObject_IsTrue(queue_.get());
    }
    return head_ != nullptr && (head_ != tail_ || head_index_ < tail_index_);
}

PyObject *
WorkQueue::pop_left()
{
    if (queue_) {
        return PyObject_CallMethodNoArgs(queue_.get(), names.popleft);
    }
    PyObject *item = head_->items[head_index_++];  // the reference passes to the caller
    if (head_index_ == block_items) {
        Block *next = head_->next;
        PyMem_Free(head_);
        head_ = next;
        head_index_ = 0;
        if (head_ == nullptr) {
            tail_ = nullptr;
            tail_index_ = 0;
        }
    }
    return item;
}

int
WorkQueue::append(PyObject *item)
{
    if (queue_) {
        Ref result = Ref::steal(PyObject_CallMethodOneArg(queue_.get(), names.append, item));
        return result ? 0 : -1;
    }
    return push(item);
}

}  // namespace graph
